import math
from types import SimpleNamespace as N

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS, proxy_calculation_for_type
from quor_lumbrel.core.config import quor_config
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from quor_lumbrel.core.db.models import Scan, ScanStatus
from quor_lumbrel.core.snapshots.snapshot_scans.abstract_scan import output_to_dataframe
from quor_lumbrel.core.snapshots.snapshot_scans.duplicate_row_scans import DatasetDuplicateRowScan as DR
from quor_lumbrel.core.snapshots.snapshot_scans.missing_data_scans import MissingDataScan as MD
from quor_lumbrel.core.snapshots.snapshot_scans.missing_unknown_feature_scan import (
    MissingUnknownFeatureCategoryScan as MU, find_missing_and_unknown_categoies)
from quor_lumbrel.core.snapshots.snapshot_scans.outlier_scans import OutlierScan as OS, calculate_outliers_per_feature
from quor_lumbrel.core.snapshots.snapshot_scans.sparsity_scans import SparsityScan as SP
from quor_lumbrel.core.snapshots.types import SnapshotScanType as T


def mk(df, **k):
    return SimpleDatasetBuilder.dataset(features=df, label="t", register_creation=False, **k)


def snap(ds, comparison=None):
    return N(name="s", dataset=ds, comparison_dataset=comparison, significant_features=[])


@pytest.fixture(scope="module")
def mixed():
    df = pd.DataFrame({"a": [0.0] * 100 + [100.0], "m": [np.nan] * 70 + [1.0] * 31, "g": ["u", "v"] * 50 + ["u"],
                       "t": [0, 1] * 50 + [1]})
    return mk(df, cat_col=["g"], cont_col=["a", "m"])


@pytest.mark.parametrize("cls, name, kind, params", [
    (MD, "scan_missing_data", T.MISSING_DATA, {"threshold": 0.6, "features": None}),
    (MU, "missing_or_unknown_feature_category", T.MISSING_DATA, {"features": None}),
    (DR, "scan_duplicate_rows", T.DUPLICATE_ROWS, {"features": None}),
    (OS, "outlier_scan", T.OUTLIER, {"threshold": 3.0, "features": None}),
    (SP, "scan_sparsity", T.SPARSITY, {"threshold": 0.9}),
])
def test_class_layout(cls, name, kind, params):
    assert (cls.get_scan_name(), cls.log.name, cls.get_scan_type()) == (name, name, kind)
    first = cls.get_scan_parameters()
    assert first == params
    first["x"] = 1
    assert cls.get_scan_parameters() == params


def test_missing_data_counts_null_and_zero(mixed):
    s = snap(mixed)
    mm = MD.calculate_missing_data_statistics(snapshot=s)
    assert mm == {"a": 100 / 101, "m": 70 / 101, "g": 0.0, "t": 50 / 101} and list(mm)[-1] == "t"
    r = MD.execute(snapshot=s)
    assert [(i.name, i.feature, i.measure_value) for i in r.issues] == [
        ("missing_data_above_threshold", "a", 100 / 101), ("missing_data_above_threshold", "m", 70 / 101)]
    ag = r.aggregate_issues[0]
    assert (ag.total_issues_tested, ag.issues_found, ag.features, tuple(ag.threshold)) == (4, 2, {"a", "m"}, (0, 0.6))
    assert MD.execute(snapshot=s, threshold=100 / 101).issues == []   # strictly above
    assert list(MD.calculate_missing_data_statistics(snapshot=s, features=["t", "g"])) == ["g", "t"]
    assert MD.calculate_missing_data_statistics(snapshot=s, features=[]) == {}


@pytest.mark.parametrize("values, expected", [
    (pd.Series([True, False, False, True]), 0.5),
    (pd.Series(["0", "x", None, "y"]), 0.25),                  # text "0" is not zero
    (pd.Series([0, 1, None, 2], dtype="Int64"), 0.5),
    (pd.Series([0, 1, None, 0, 2, 3], dtype=object), 0.5),
    (pd.Series(["a", None, "b", "a"], dtype="category"), 0.25),
    (pd.Series([0, 1, 0, 2]).astype("category"), 0.5),
    (pd.Series(pd.to_datetime(["2020-01-01", None, "2021-01-01", "2022-01-01"])), 0.25),
])
def test_missing_fraction_by_column_kind(values, expected):
    ds = mk(pd.DataFrame({"c": values, "t": [1] * len(values)}))
    assert math.isclose(MD.calculate_missing_data_statistics(snapshot=snap(ds))["c"], expected)


def test_missing_data_threshold_from_configuration(mixed, tmp_path):
    cfg = tmp_path / "c.json"
    cfg.write_text('{"scan_missing_data": {"threshold": 0.65}}')
    with quor_config(str(cfg)):
        assert [i.feature for i in MD.execute(snapshot=snap(mixed)).issues] == ["a", "m"]
        assert [i.feature for i in MD.execute(snapshot=snap(mixed), threshold=0.9).issues] == ["a"]


def test_outliers_and_sparsity(mixed):
    s = snap(mixed)
    c = calculate_outliers_per_feature(mixed, 3.0)
    assert (c["a"], c["m"]) == (1, 0)
    [i] = OS.execute(snapshot=s).issues
    assert (i.name, i.feature, i.measure_value, tuple(i.threshold)) == ("zscore_above_threshold", "a", 1, (0, 3.0))
    assert math.isclose(SP.calculate_sparsity_density(s), 220 / 404)
    assert SP.execute(snapshot=s).issues == []
    r = SP.execute(snapshot=s, threshold=0.5)
    assert math.isclose(r.issues[0].measure_value, 220 / 404)
    assert (r.aggregate_issues[0].total_issues_tested, r.aggregate_issues[0].issues_found) == (1, 1)


def test_outlier_count_matches_scipy_zscore():
    from scipy import stats
    rng = np.random.default_rng(3)
    x = rng.standard_t(2, size=2000)
    x[::97] = np.nan
    y = rng.integers(-50, 50, size=2000).astype("int64")
    ds = mk(pd.DataFrame({"x": x, "y": y, "t": rng.normal(size=2000)}), cont_col=["x", "y"])
    got = calculate_outliers_per_feature(ds, 2.5, features=["t", "y", "x", "nope"])
    assert list(got) == [*ds.continuous_features, "t"]   # candidate order kept
    for name, v in [("x", x), ("y", y.astype(float)), ("t", ds.target.to_numpy())]:
        z = np.abs(stats.zscore(v, nan_policy="omit"))
        assert got[name] == int(np.nansum(z > 2.5))


def test_infinite_values_are_outliers_and_hide_no_other():
    # `x` holds a planted outlier beside two infinities; `y` only an infinity
    rng = np.random.default_rng(4)
    x, y = rng.uniform(-1, 1, 300), rng.uniform(-1, 1, 300)
    x[[5, 7, 9]] = [100.0, np.inf, -np.inf]
    y[11] = np.inf
    ds = mk(pd.DataFrame({"x": x, "y": y, "t": [0, 1] * 150}), cont_col=["x", "y"])
    assert calculate_outliers_per_feature(ds, 3.0, features=["x", "y"]) == {"x": 3, "y": 1}


def test_outliers_constant_and_empty_columns():
    ds = mk(pd.DataFrame({"k": [5.0] * 10, "e": [np.nan] * 10, "t": list("ab") * 5}), cont_col=["k", "e"])
    assert calculate_outliers_per_feature(ds, 0.0) == {"k": 0, "e": 0}


def test_handlers_by_exact_type_and_their_result_checks():
    ds = mk(pd.DataFrame({"x": [0.0, 1.0], "t": [1, 0]}))
    Sub = type("SubDataset", (type(ds),), {})
    ds.__class__ = Sub
    if True:
        for name, cls, ok, bad, call, msg in [
            ("sparsity", SP, 0.25, 1, lambda: SP.calculate_sparsity_density(snap(ds)),
             "Sparsity density calculation must be a float. Handler h returned a <class 'int'>."),
            ("missing_data", MD, {"q": 1.0}, [1], lambda: MD.calculate_missing_data_statistics(snapshot=snap(ds)),
             "Missing data calculation must return a dictionary. Handler h returned a <class 'list'>."),
            ("get_outliers_by_zscore", OS, {"q": 2}, (1,), lambda: calculate_outliers_per_feature(ds, 3.0),
             "Outlier calculation must return a dictionary. Handler h returned a <class 'tuple'>."),
        ]:
            for value in (ok, bad):
                def h(*a, **k):
                    return value
                proxy_calculation_for_type(name, Sub)(h)
                try:
                    if value is ok:
                        assert call() == ok
                    else:
                        with pytest.raises(ValueError) as e:
                            call()
                        assert str(e.value) == msg
                finally:
                    GENERIC_CALCULATION_HANDLERS.pop(name, None)


@pytest.mark.parametrize("features", [["a", "g", "t"], ("a", "g", "t"), np.array(["a", "g", "t"]),
                                      pd.Index(["a", "g", "t"])])
def test_duplicates_record_and_counts(features):
    ds = mk(pd.DataFrame({"a": [1, 2, 3, 4, 5, 6, 7, 8, 9, 1], "g": list("xyxyxyxyxx"), "t": [0, 1, 0, 1, 0, 1, 0, 1, 0, 0]}),
            cat_col=["g"], cont_col=["a"])
    r = DR.execute(snapshot=N(name="s", dataset=ds), features=features)
    [i] = r.issues
    assert (i.name, i.value, i.segment, tuple(i.threshold), i.record) == (
        "duplicate_row_issue", 2, "all", (0, 1), "Pandas(a=1, g='x', t=0, duplicate_count=2)")
    ag = r.aggregate_issues[0]
    assert (ag.issues_found, ag.total_issues_tested, ag.segments) == (1, 10, {"all"})
    seg, iss, agg = output_to_dataframe(r)
    assert list(iss.columns)[:4] == ["name", "feature", "segment", "measure"] and len(iss) == 1


def test_duplicates_over_one_column_named_by_its_text():
    ds = mk(pd.DataFrame({"ab": [1, 1, 2], "a": [5, 6, 7], "b": [5, 5, 7], "t": [0, 1, 0]}), cont_col=["ab", "a", "b"])
    [i] = DR.execute(snapshot=N(name="s", dataset=ds), features="ab").issues
    assert i.record == "Pandas(ab=1, a=2, b=2, t=2, duplicate_count=2)"


def test_duplicates_with_missing_values_categories_and_limit():
    df = pd.DataFrame({"a": [1.0, np.nan, np.nan, 2.0, 2.0, 3.0, 3.0, 3.0], "g": list("pqqrrsss"),
                       "t": [0, 1, 1, 0, 0, 1, 1, 1]})
    df["g"] = df["g"].astype("category").cat.add_categories(["unused"])
    ds = mk(df, cat_col=["g"], cont_col=["a"])
    r = DR.execute(snapshot=N(name="s", dataset=ds), features=None, issue_storage_limit=10)
    # the rows missing a compared value repeat no one, as the dataset's own check
    # (pandas or Spark) leaves them out; an unused category gives no zero-count case
    assert [i.value for i in r.issues] == [2, 3]
    r = DR.execute(snapshot=N(name="s", dataset=ds), features=None, issue_storage_limit=1)
    assert len(r.issues) == 1 and r.aggregate_issues[0].issues_found == 2


def test_duplicates_of_a_wide_table_are_pandas_groups_of_its_complete_rows():
    # 300 compared columns (the case frame holds one column per compared column): the cases are pandas'
    # groups of the duplicated rows that miss no compared value, their records in column order.
    rng = np.random.default_rng(4)
    df = pd.DataFrame({f"n{i}": rng.integers(0, 2, 40).astype(float) for i in range(300)})
    df.iloc[30:36] = df.iloc[[0, 0, 1, 2, 2, 2]].to_numpy()
    df.iloc[36] = df.iloc[3].to_numpy()
    df.iloc[[3, 36], 7] = np.nan  # a pair that repeats, missing a value: no group
    df["t"] = 0
    ds = mk(df, cont_col=[f"n{i}" for i in range(300)])
    r = DR.execute(snapshot=N(name="s", dataset=ds), features=None, issue_storage_limit=10)
    complete = df.dropna()
    want = complete[complete.duplicated(keep=False)].groupby(list(df.columns)).size()
    assert [i.value for i in r.issues] == want.tolist() == [4, 3, 2]
    first = r.issues[0].record
    assert first.startswith("Pandas(n0=") and first.endswith(", t=0.0, duplicate_count=4)") and first.count("=") == 302


def test_categories_missing_and_unknown():
    b = mk(pd.DataFrame({"g": list("ab") * 10, "t": [0, 1] * 10}), cat_col=["g"])
    c = mk(pd.DataFrame({"g": list("bc") * 10, "t": [0, 1] * 10}), cat_col=["g"])
    r = MU.execute(snapshot=N(name="s", dataset=b, comparison_dataset=c), features=["g"])
    assert [(i.name, i.feature, i.value) for i in r.issues] == [("Missing Category", "g", "a"),
                                                                 ("Unknown Category", "g", "c")]
    assert [(x.name, x.total_issues_tested, x.issues_found) for x in r.aggregate_issues] == [
        ("Missing Category", 2, 1), ("Unknown Category", 2, 1)]
    assert r.segments[0].is_global and r.segments[0].number_of_samples == 20
    res, counts = find_missing_and_unknown_categoies(snapshot=N(dataset=b, comparison_dataset=c))
    assert counts["g"] == (2, 2) and res["g"] == ({"a"}, {"c"})
    with pytest.raises(ValueError, match="no comparison dataset"):
        MU.execute(snapshot=N(name="s", dataset=b, comparison_dataset=None))


class StubDataset:
    """What the snapshot-created handler reads of a dataset."""
    all_feature_names, target_name, prediction_name, has_predictions = ["g"], "t", "pred", False
    date_feature_names, id_feature_names = [], []
    name, id, overall_checksum = "d", "ds-d", "c0ffee"

    def histogram(self, feature_name, bins=15):
        return [[feature_name], [bins]]


@pytest.fixture
def snap_in_db(session):
    from quor_lumbrel.core.db.events import Events, handle_event
    from quor_lumbrel.core.snapshot_stage import SnapshotStage, SnapshotStatus
    project = N(id=None, name="p", _selection_criteria=None, run_validated=False)
    handle_event(Events.PROJECT_CREATED, project)
    s = N(id=None, name="s", dataset=StubDataset(), comparison_dataset=None, model=None, project=project,
          stage=SnapshotStage.PRE_PRODUCTION, status=SnapshotStatus.INITIAL, significant_features=[],
          pipeline_id=None, run_id=None, generate_data_profiles=False, bias_params=None)
    handle_event(Events.SNAPSHOT_CREATED, s)
    s.dataset = mk(pd.DataFrame({"g": list("ab") * 5 + ["a"], "t": [0, 1] * 5 + [0]}), cat_col=["g"])
    return s


def test_scans_store_results_and_failures(session, snap_in_db):
    segs, issues, aggs = DR.scan(snap_in_db)
    assert list(issues["name"]) == ["duplicate_row_issue"] * 2 and list(aggs["issues_found"]) == [2]
    with pytest.raises(ValueError, match="no comparison dataset"):
        MU.scan(snap_in_db)
    session.expire_all()
    assert sorted(r.status.name for r in session.query(Scan).all()) == ["COMPLETED", "FAILED"]


def test_other_back_ends_need_a_handler():
    from quor_lumbrel.core.datasets.backend import DataBackend
    ds = mk(pd.DataFrame({"x": [0.0, 1.0], "t": [1, 0]}), cont_col=["x"])
    ds.__class__ = type("SparkLike", (type(ds),), {"data_backend": property(lambda self: DataBackend.SPARK)})
    s = snap(ds)
    for call, msg in [(lambda: SP.calculate_sparsity_density(s), "No sparsity calculation handler for DataBackend.SPARK."),
                      (lambda: MD.calculate_missing_data_statistics(snapshot=s),
                       "No missing calculation handler for DataBackend.SPARK."),
                      (lambda: calculate_outliers_per_feature(ds, 3.0), "No feature outlier handler for DataBackend.SPARK.")]:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == msg


def test_empty_dataset_gives_nan_fractions_and_no_issue():
    ds = mk(pd.DataFrame({"x": [0.0, 1.0], "t": [1, 0]}), cont_col=["x"])
    empty = N(name="s", dataset=N(**{k: getattr(ds, k) for k in ("target_name", "data_backend")},
                                  all_features=ds.all_features.iloc[:0], target=ds.target.iloc[:0]),
              comparison_dataset=None, significant_features=[])
    assert all(math.isnan(v) for v in MD.calculate_missing_data_statistics(snapshot=empty).values())
    assert MD.execute(snapshot=empty).aggregate_issues[0].total_issues_tested == 2
    assert math.isnan(SP.calculate_sparsity_density(empty)) and SP.execute(snapshot=empty).issues == []
