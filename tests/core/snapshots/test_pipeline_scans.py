"""Snapshot scans that run the library's pipelines, in a real library
database: each stores one scan record and returns the pipelines' findings."""
import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core import projects
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from quor_lumbrel.core.db.models.scan import ScanStatus
from quor_lumbrel.core.models import DefaultLogisticRegression

BP = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def leaky(rows=400, seed=0, leak="a"):
    """`leak` follows the target almost exactly; `n` is noise; `g` is the group."""
    rng = np.random.default_rng(seed)
    t = np.arange(rows) % 2
    x = pd.DataFrame({"a": rng.normal(size=rows), "n": rng.normal(size=rows), "g": np.arange(rows) // 2 % 2, "t": t})
    if leak:
        x[leak] = t + rng.normal(0, .05, rows)
    return x


def stored_scans(snapshot):
    return [(s.type, s.status) for s in snapshot.get_all_scans()]


def test_leakage_scan_finds_the_feature_that_gives_the_target_away(library):
    # The leakage pipeline tests only groups of at least 1000 rows.
    dataset = BiasDatasetBuilder.dataset(leaky(rows=2500), label="t", bias_params=BP, register_creation=False)
    project = projects.open("leaks")
    snapshot = project.snapshots.create(name="s", dataset=dataset, model=DefaultLogisticRegression(), bias_params=BP)
    segments, issues, aggregates = snapshot.scan_leakage()
    assert len(segments) == 1
    assert ("target_leakage_issue", "a") in set(zip(issues["name"], issues["feature"]))
    assert "n" not in set(issues["feature"])
    assert stored_scans(snapshot) == [("LEAKAGE SOURCES", ScanStatus.COMPLETED)]
    # Only bias datasets qualify; refused before any record is made.
    plain = SimpleDatasetBuilder.dataset(features=leaky(), label="t", register_creation=False)
    other = project.snapshots.create(name="plain", dataset=plain, model=None)
    with pytest.raises(ValueError, match=r"does  not contain an appropriate dataset for this scan\.$"):
        other.scan_leakage()
    assert other.get_all_scans() == []


@pytest.fixture
def comparison(library):
    # `a` leaks in both datasets, `n` only in the base one.
    base = SimpleDatasetBuilder.dataset(features=leaky().assign(n=lambda x: x.t + .01 * x.n), label="t",
                                        register_creation=False)
    later = SimpleDatasetBuilder.dataset(features=leaky(seed=1), label="t", register_creation=False)
    return projects.open("compare").snapshots.create(name="c", dataset=base, comparison_dataset=later, model=None)


def test_leakage_comparison_reports_what_leaks_only_in_the_base_dataset(comparison):
    segments, issues, aggregates = comparison.scan_target_leakage_comparison()
    assert len(segments) == 1
    assert list(issues["name"]) == ["target_leakage_comparison_issue"] and list(issues["feature"]) == ["n"]
    [aggregate] = aggregates.to_dict("records")
    assert (aggregate["name"], aggregate["issues_found"], aggregate["total_issues_tested"]) == (
        "target_leakage_comparison_issue", 1, 2)
    assert tuple(aggregate["threshold"]) == (0.0, 0.9) and aggregate["features"] == {"n"}
    assert stored_scans(comparison) == [("LEAKAGE SOURCES", ScanStatus.COMPLETED)]


def with_text(x, seed, leak):
    """Adds `k`, two text values: noise, or the target spelled out when `leak` is "k"
    (with a few values missing for "k?"); "a" makes the numeric `a` leak instead."""
    rng = np.random.default_rng(seed + 10)
    x["k"] = np.where(rng.random(len(x)) < .5, "u", "v")
    if leak == "a":
        x["a"] = x.t + rng.normal(0, .05, len(x))
    elif leak:
        x["k"] = np.where(x.t == 1, "v", "u")
        if leak == "k?":
            x["k"] = x["k"].where(np.arange(len(x)) % 50 != 7)
    return x


@pytest.mark.parametrize("leak, found", [("a", ["a"]), ("k", ["k"]), ("k?", ["k"]), (None, [])])
def test_leakage_comparison_with_a_two_valued_text_feature(library, leak, found):
    base = SimpleDatasetBuilder.dataset(features=with_text(leaky(leak=None), 0, leak), label="t",
                                        register_creation=False)
    later = SimpleDatasetBuilder.dataset(features=with_text(leaky(seed=1, leak=None), 1, None), label="t",
                                         register_creation=False)
    snapshot = projects.open("text").snapshots.create(name=f"t{leak}", dataset=base, comparison_dataset=later,
                                                      model=None)
    segments, issues, aggregates = snapshot.scan_target_leakage_comparison()
    assert len(segments) == 1 and (list(issues["feature"]) if len(issues) else []) == found
    assert stored_scans(snapshot) == [("LEAKAGE SOURCES", ScanStatus.COMPLETED)]


@pytest.mark.parametrize("change, message", [
    ({"categorical_categorical_measure": "Cramersv"}, 'categorical/categorical correlation measure "Cramersv"'),
    ({"comparison_dataset": None}, "^The comparison leakage scan requires two datasets$"),
])
def test_leakage_comparison_refuses_before_recording(comparison, change, message):
    kwargs = dict(change)
    if "comparison_dataset" in kwargs:
        comparison.comparison_dataset = kwargs.pop("comparison_dataset")
    with pytest.raises(ValueError, match=message):
        comparison.scan_target_leakage_comparison(**kwargs)
    assert comparison.get_all_scans() == []


@pytest.fixture
def biased(library):
    dataset = BiasDatasetBuilder.dataset(leaky(rows=600, leak=None), label="t", bias_params=BP, register_creation=False)
    return projects.open("bias").snapshots.create(name="b", dataset=dataset, model=DefaultLogisticRegression(),
                                                  bias_params=BP)


def test_bias_source_scan_stores_its_pipelines_and_returns_the_groups(biased):
    segments, issues, aggregates = biased.scan_bias_sources(nr_groups=3, minimum_segment_size=10)
    assert len(segments) >= 1 and len(aggregates) >= 1
    assert stored_scans(biased) == [("BIAS SOURCES", ScanStatus.COMPLETED)]


@pytest.mark.parametrize("auto", [False, True])
def test_bias_source_scan_takes_its_default_size_as_a_share_of_the_rows(library, auto):
    # 1,234 training rows: the default minimum size, 2 % of them, is 24.68 rows
    dataset = BiasDatasetBuilder.dataset(leaky(rows=1542, leak=None), label="t", bias_params=BP,
                                         register_creation=False)
    assert dataset.number_of_training_samples * 0.02 % 1
    snapshot = projects.open("share").snapshots.create(name="s", dataset=dataset, model=DefaultLogisticRegression(),
                                                       bias_params=BP)
    segments, issues, aggregates = snapshot.scan_bias_sources(auto=auto)
    assert len(segments) and len(aggregates)
    assert stored_scans(snapshot) == [("BIAS SOURCES", ScanStatus.COMPLETED)]


def test_bias_source_scan_checks_dataset_and_measures(biased, library):
    with pytest.raises(ValueError, match='^Unable to find continuous/continuous correlation  measure "Pearsons"$'):
        biased.scan_bias_sources(continuous_continuous_measure="Pearsons")
    assert stored_scans(biased) == []  # refused before the scan starts and before any model is fitted
    plain = SimpleDatasetBuilder.dataset(features=leaky(), label="t", register_creation=False)
    other = projects.open("bias").snapshots.create(name="plain", dataset=plain, model=None)
    with pytest.raises(ValueError, match=r"does  not contain an appropriate dataset for this scan\.$"):
        other.scan_bias_sources()
    assert other.get_all_scans() == []


@pytest.fixture
def drifted(library):
    rng = np.random.default_rng(0)
    x = pd.DataFrame({"a": rng.normal(size=600), "b": rng.normal(size=600)})
    x["t"] = (x.a > 0).astype(int)
    base = SimpleDatasetBuilder.dataset(features=x, label="t", register_creation=False)
    later = x.assign(a=x.a + 3 * (x.b > 0))       # `a` drifts where b is positive
    later["t"] = 1 - later.t                      # and the target's relation to it turns round
    comparison = SimpleDatasetBuilder.dataset(features=later, label="t", register_creation=False)
    model = DefaultLogisticRegression()
    model.fit(base.features_training, base.target_training)
    return projects.open("drift").snapshots.create(name="d", dataset=base, comparison_dataset=comparison, model=model)


@pytest.mark.parametrize("method", ["scan_drift_metrics_rca", "scan_target_drift_metrics_rca",
                                    "scan_concept_drift_metrics_rca", "scan_accuracy_metrics_rca"])
def test_root_cause_scans_store_one_pipeline_run(drifted, method):
    segments, issues, aggregates = getattr(drifted, method)()
    scan_type = {"scan_concept_drift_metrics_rca": "CONCEPT DRIFT METRICS RCA",
                 "scan_accuracy_metrics_rca": "ACCURACY METRICS RCA"}.get(method, "DRIFT METRICS RCA")
    assert stored_scans(drifted) == [(scan_type, ScanStatus.COMPLETED)]
    assert len(segments)
    if method == "scan_drift_metrics_rca":
        assert "a" in set(issues["feature"])


@pytest.mark.parametrize("method, kwargs, error, message", [
    ("scan_drift_metrics_rca", {"drift_measures": ["no_such_measure"]}, ValueError,
     r"^No appplicable drift measures available\.$"),
    ("scan_concept_drift_metrics_rca", {"concept_drift_measures": ["nope"]}, ValueError,
     r"^No appplicable concept drift measures available\.$"),
    ("scan_drift_metrics_rca", {"min_segment_size": 5}, TypeError, "min_segment_size"),
])
def test_drift_root_cause_scans_refuse_their_arguments_before_the_scan(drifted, method, kwargs, error, message):
    with pytest.raises(error, match=message):
        getattr(drifted, method)(**kwargs)
    assert drifted.get_all_scans() == []
    # The next scan of the snapshot is still the first one.
    drifted.scan_target_drift_metrics_rca(drift_measures=["no_such_measure", "psi"])
    assert [(s.name, s.status) for s in drifted.get_all_scans()] == [("Scan 1", ScanStatus.COMPLETED)]


def test_root_cause_scans_refused_before_the_scan_leave_no_record(drifted, comparison):
    drifted.model = None
    with pytest.raises(ValueError, match="no model and the dataset has no predictions"):
        drifted.scan_accuracy_metrics_rca()
    with pytest.raises(ValueError, match=r"\(class .*\) does  not contain an appropriate dataset"):
        drifted.scan_bias_metrics_rca()
    drifted.comparison_dataset = None
    with pytest.raises(ValueError, match="^Unable to run RCA on concept drift scan on a snapshot  that does not have"):
        drifted.scan_concept_drift_metrics_rca()
    assert drifted.get_all_scans() == []


def test_bias_root_cause_scan_runs_on_the_snapshot_bias_parameters(biased):
    biased.model.fit(biased.dataset.features_training, biased.dataset.target_training)
    segments, issues, aggregates = biased.scan_bias_metrics_rca(minimum_segment_size=20)
    assert len(segments) and stored_scans(biased) == [("BIAS METRICS RCA", ScanStatus.COMPLETED)]


@pytest.fixture
def pair(library):
    rng = np.random.default_rng(0)
    x = pd.DataFrame({"a": rng.normal(size=300), "b": rng.integers(0, 3, 300).astype(float)})
    x["t"] = (x.a > 0).astype(int)
    project = projects.open("pair")
    make = lambda name, frame: project.snapshots.create(
        name=name, dataset=SimpleDatasetBuilder.dataset(features=frame, label="t", register_creation=False), model=None)
    return make("base", x), make("moved", x.assign(a=x.a + 10))


def test_fingerprint_scan_compares_the_other_snapshot_with_this_one(pair):
    base, moved = pair
    results = {}
    for snapshot, other in ((base, base), (moved, base)):
        segments, issues, aggregates = snapshot.scan_fingerprints(other)
        results[snapshot.name] = set(issues["feature"]) if len(issues) else set()
        assert stored_scans(snapshot)[-1] == ("DATA ISSUES", ScanStatus.COMPLETED)
    assert "a" in results["moved"] and "a" not in results["base"]


def test_fingerprint_scan_with_a_snapshot_read_back_from_the_store_is_refused_and_stored_failed(pair):
    base, moved = pair
    listed = {s.name: s for s in projects.open("pair").snapshots.get_all()}
    assert listed["base"].dataset is None and listed["moved"].dataset is None  # the store keeps no data
    other = "Unable convert other snapshot dataset into a pandas dataframe."
    for snapshot, against, message in [(moved, listed["base"], other),
                                       (listed["moved"], base, "Unable convert base snapshot dataset into a pandas "
                                                               "dataframe."),
                                       (listed["moved"], listed["base"], other)]:
        with pytest.raises(ValueError) as info:
            snapshot.scan_fingerprints(against)
        assert str(info.value) == message
    # the listed snapshot is the same stored snapshot: all three scans are its, each ended failed
    assert stored_scans(moved) == [("DATA ISSUES", ScanStatus.FAILED)] * 3
    assert all(scan.end_time is not None for scan in moved.get_all_scans())
    segments, issues, _ = moved.scan_fingerprints(base)  # the snapshots in hand still compare
    assert "a" in set(issues["feature"])


def test_data_change_scan_validates_this_data_against_the_other_profile(gx, pair):
    base, moved = pair
    _, same, _ = base.scan_data_changes(base)
    _, changed, _ = moved.scan_data_changes(base, margin=0.0)
    assert len(changed) > len(same)
    assert stored_scans(moved) == [("DATA ISSUES", ScanStatus.COMPLETED)]


def dated(rng, start, rows=120):
    """`a` normal, `t` 0/1 and a time column `d` over 200 days from `start`, NaT on its first 4 rows."""
    x = pd.DataFrame({"a": rng.normal(size=rows), "t": rng.integers(0, 2, rows)})
    x["d"] = pd.Timestamp(start) + pd.to_timedelta(rng.integers(0, 200, rows), unit="D")
    x.loc[:3, "d"] = pd.NaT
    return x


@pytest.mark.parametrize("kinds", [{"cont_col": ["a", "d"]}, {"cat_col": ["t"]}], ids=["cont_col", "cat_col"])
def test_data_change_scan_compares_a_time_column_as_times_and_stores_its_rows(gx, library, kinds):
    """A time column kinded continuous is profiled by its earliest and latest times, checked against them
    as times, and its missing times counted as missing; the stored rows keep no time in their number
    columns."""
    from quor_lumbrel.core.db.models import IssueAggregate, Scan as ScanRecord

    rng = np.random.default_rng(5)
    base, later = dated(rng, "2022-01-01"), dated(rng, "2022-03-01")
    project = projects.open("dated")
    make = lambda name, frame: project.snapshots.create(
        name=name, dataset=SimpleDatasetBuilder.dataset(features=frame, label="t", register_creation=False, **kinds),
        model=None)
    before, after = make("before", base), make("after", later)
    _, issues, aggregates = after.scan_data_changes(before)
    assert stored_scans(after) == [("DATA ISSUES", ScanStatus.COMPLETED)]

    rows = {(r["name"], *r["features"]): r for r in aggregates.to_dict("records")}
    between = rows[("expect_column_values_to_be_between", "d")]
    earliest, latest = base.d.min(), base.d.max()
    assert tuple(between["threshold"]) == (earliest, latest)
    outside = int(((later.d < earliest) | (later.d > latest)).sum())
    assert outside > 0 and between["issues_found"] == outside
    not_null = rows[("expect_column_values_to_not_be_null", "d")]
    assert (not_null["issues_found"], not_null["total_issues_tested"]) == (4, len(later))
    found = issues[issues["feature"] == "d"]["name"].value_counts().to_dict()
    assert found == {"expect_column_values_to_be_between": outside, "expect_column_values_to_not_be_null": 4}

    session = library.get_session()
    [scan] = session.query(ScanRecord).filter_by(snapshot_id=after.id).all()
    stored = {(r.issue_name, tuple(r.params)): r for r in session.query(IssueAggregate).filter_by(scan_id=scan.id)}
    assert {(name, params[0]) for name, params in stored} == set(rows)
    for (name, column), aggregate in rows.items():
        row = stored[(name, (column,))]
        assert (row.issues_tested_count, row.issues_found_count) == (aggregate["total_issues_tested"],
                                                                     aggregate["issues_found"])
    dates, numbers = stored[("expect_column_values_to_be_between", ("d",))], stored[
        ("expect_column_values_to_be_between", ("a",))]
    assert (dates.lower_threshold, dates.upper_threshold) == (None, None)
    assert (numbers.lower_threshold, numbers.upper_threshold) == pytest.approx((base.a.min(), base.a.max()))
    stored_issues = [r for r in scan.issues if r.feature == "d" and r.issue == "expect_column_values_to_be_between"]
    assert len(stored_issues) == outside
    assert all((r.lower_threshold, r.upper_threshold) == (None, None) for r in stored_issues)


def test_data_change_scan_checks_a_column_the_other_snapshot_holds_no_value_of_for_missing_values_only(gx, library):
    rng = np.random.default_rng(6)
    empty = lambda x: x.assign(n=np.nan, d=pd.Series(pd.NaT, index=x.index, dtype="datetime64[ns]"))
    base, later = empty(dated(rng, "2022-01-01")), dated(rng, "2022-01-01").assign(n=1.0)
    project = projects.open("empty columns")
    make = lambda name, frame: project.snapshots.create(
        name=name, dataset=SimpleDatasetBuilder.dataset(features=frame, label="t", register_creation=False,
                                                        cont_col=["a", "n", "d"]), model=None)
    before, after = make("before", base), make("after", later)
    _, issues, aggregates = after.scan_data_changes(before)
    assert stored_scans(after) == [("DATA ISSUES", ScanStatus.COMPLETED)]
    checked = {(r["name"], *r["features"]): (r["total_issues_tested"], r["issues_found"])
               for r in aggregates.to_dict("records")}
    assert ("expect_column_values_to_be_between", "a") in checked
    assert not {("expect_column_values_to_be_between", c) for c in ("n", "d")} & set(checked)
    # all missing in the base: any share of missing values passes, and the missing ones are still listed
    assert checked[("expect_column_values_to_not_be_null", "n")] == (len(later), 0)
    assert checked[("expect_column_values_to_not_be_null", "d")] == (len(later), 4)


def test_expectation_scan_and_validator(gx, pair):
    base, _ = pair
    validator = base.get_validator()
    assert base.get_validator() is validator
    suite = [{"expect_column_values_to_be_between": {"column": "a", "min_value": 100, "max_value": 200}}]
    _, issues, _ = base.scan_expectations(json_suite=suite)
    assert len(issues)
    with pytest.raises(ValueError, match="Scan requires either"):
        base.scan_expectations()              # nothing to check against
    assert sorted(s.status.value for s in base.get_all_scans()) == ["completed", "failed"]
