import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.datasets import DatasetSegment as S
from quor_lumbrel.core.datasets.dataprofile import FeatureType
from quor_lumbrel.core.datasets.pandas import SimplePandasDataset


def dataset(x, y=None, **kinds):
    y = pd.Series([0] * len(x), name="y") if y is None else y
    return SimplePandasDataset(x_train=x, y_train=y, feature_names=list(x), target_name="y", **kinds)


@pytest.fixture
def parts():
    return SimplePandasDataset(
        x_train=pd.DataFrame({"a": [1., 2., 3.]}), y_train=pd.Series([0, 1, 0], name="y"),
        x_valid=pd.DataFrame({"a": [4., 5., 7.]}), y_valid=pd.Series([1, 1, 0], name="y"),
        prediction_train=pd.Series([0, 0, 1], name="p"), prediction_valid=pd.Series([1, 0, 0], name="p"),
        x_test=pd.DataFrame({"a": [6.]}), y_test=pd.Series([0], name="y"), prediction_test=pd.Series([1], name="p"),
        feature_names=["a"], continuous_features=["a"], target_name="y", prediction_name="p")


# ---- kind checks, whole frame ----------------------------------------------------------------


def test_kind_checks_and_whole_frame(parts):
    assert parts.is_continuous_feature("a") and not parts.is_categorical_feature("a")
    assert not parts.is_id_feature("q") and not parts.is_date_feature("q")
    assert parts.is_target_continuous() is (not parts.is_target_categorical())
    assert parts.is_numerical("y") and parts.is_numerical("p")
    with pytest.raises(KeyError):
        parts.is_numerical("q")
    frame = parts.to_dataframe()
    assert frame is not parts.to_dataframe() and str(frame["y"].dtype) == "Int64"
    assert parts.get_dataset_history() is parts.history


# ---- metric pieces and statistics -------------------------------------------------------------


def test_metric_pieces_are_aligned_and_renumbered(parts):
    x, p, y, e = parts.get_metric_calculation_params("a > 4.5")
    assert x["a"].tolist() == [5.0, 7.0] and p.tolist() == [0, 0] and y.tolist() == [1, 0] and e is None
    assert x.index.tolist() == p.index.tolist() == y.index.tolist() == [0, 1]
    x, p, y, _ = parts.get_metric_calculation_params("a > 100")
    assert len(x) == len(p) == len(y) == 0
    with pytest.raises(NameError):
        parts.get_metric_calculation_params("y == 1")


def test_statistics(parts):
    assert parts.get_feature_categories("y", S.VALIDATION) == (0, 1)
    assert parts.get_feature_categories("nothing") == ()
    assert parts.all_identical("y", S.TRAINING, "a > 1.5") is False
    assert parts.all_identical("a", S.TESTING) is True
    with pytest.raises(ValueError, match="Unknown feature q"):
        parts.all_identical("q")
    assert parts.median("a", S.VALIDATION) == 5.0 and parts.mean("a", S.TRAINING) == 2.0
    assert parts.quantiles("a", [0.5, 0.25], S.TRAINING) == [2.0, 1.5]
    assert parts.feature_min("a") == 1.0 and parts.feature_max("a", S.VALIDATION, "a < 6") == 5.0
    assert np.isnan(parts.median("a", S.ALL, "a > 100"))
    assert np.isclose(parts.feature_combined_std(parts, "a"), np.std([1, 2, 3, 4, 5, 7, 6] * 2))

    class Other:
        data_backend = "spark"
    with pytest.raises(ValueError, match="Incompatible dataset backends"):
        parts.feature_combined_std(Other(), "a")


def test_categories_put_missing_values_last():
    d = dataset(pd.DataFrame({"a": [2.0, np.nan, 1.0]}), categorical_features=["a"])
    cats = d.get_feature_categories("a")
    assert cats[:2] == (1.0, 2.0) and np.isnan(cats[2])
    assert dataset(pd.DataFrame({"a": [np.nan, np.nan]}), categorical_features=["a"]).all_identical("a")


# ---- profiles and histograms ------------------------------------------------------------------


def reference_profile(d, group_by=None):
    """The record-by-record formulation: one selection per group value."""
    data = d._all_data
    out = []
    selections = [(None, data)] if group_by is None else [
        (v, data[data[group_by].isna()] if pd.isna(v) else data[data[group_by] == v])
        for v in data[group_by].unique()]
    for value, rows in selections:
        cond = None
        if group_by is not None:
            cond = f'"{group_by}" = ' + (f'"{value}"' if isinstance(value, str) else str(value))
        for name in data.columns:
            kind = FeatureType.Continuous if name == "y" and not d._target_categorical else (
                FeatureType.Categorical if name == "y" or d.is_categorical_feature(name) else
                FeatureType.Continuous if d.is_continuous_feature(name) else
                FeatureType.ID if d.is_id_feature(name) else FeatureType.Date)
            out.append(d.get_feature_profile(name, rows[name].tolist(), kind, condition=cond))
    return out


def same_record(a, b):
    def same(x, y):
        return (pd.isna(x) and pd.isna(y)) or x == y
    return all(same(getattr(a, f), getattr(b, f)) for f in
               ("feature", "condition", "type", "minimum", "maximum", "distinct_values", "missing_values",
                "missing_values_percentage"))


@pytest.fixture
def mixed():
    rng = np.random.default_rng(7)
    n = 300
    x = pd.DataFrame({
        "num": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n).round(2)),
        "cnt": rng.integers(0, 9, n),
        "cat": rng.choice(["u", "v", "w", None], n),
        "grp": np.where(rng.random(n) < 0.05, np.nan, rng.integers(1, 4, n).astype(float)),
        "key": rng.integers(0, 50, n),
        "day": pd.to_datetime("2020-01-01") + pd.to_timedelta(rng.integers(0, 40, n), unit="D"),
        "txt": rng.choice([1, "a", 2.5], n).astype(object),
    })
    return dataset(x, y=pd.Series(rng.integers(0, 2, n), name="y"), continuous_features=["num", "cnt", "grp"],
                   categorical_features=["cat", "txt"], id_features=["key"], date_features=["day"])


@pytest.mark.parametrize("group_by", [None, "cat", "grp", "cnt"])
def test_data_profile_equals_the_per_selection_formulation(mixed, group_by):
    got = mixed.generate_data_profile(group_by=group_by).feature_profiles
    want = reference_profile(mixed, group_by)
    assert len(got) == len(want)
    assert all(same_record(a, b) for a, b in zip(got, want))


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_date_profile_in_any_time_unit(unit):
    days = pd.Series([pd.Timestamp("1970-01-02"), pd.NaT, pd.Timestamp("1970-01-01 00:00:01")]).astype(f"datetime64[{unit}]")
    d = dataset(pd.DataFrame({"d": days}), date_features=["d"])
    record = d.generate_data_profile().feature_profiles[0]
    assert (record.minimum, record.maximum, record.missing_values) == (10**9, 86_400 * 10**9, 1)


TIMES = pd.Series(pd.to_datetime(["2022-01-01 00:00:00.000001", None, "2022-03-27 01:30:00.123457",
                                   "2022-06-01 12:00:00.000003"]))


@pytest.mark.parametrize("times", [
    TIMES.astype("datetime64[us]"), TIMES.astype("datetime64[ns]") + pd.Timedelta(1), TIMES.astype("datetime64[s]"),
    TIMES.dt.tz_localize("Europe/Paris"), TIMES.dt.tz_localize("UTC").dt.tz_convert("Asia/Kolkata"),
    TIMES.astype("timestamp[us][pyarrow]"), TIMES.dt.tz_localize("UTC").astype("timestamp[us, tz=UTC][pyarrow]"),
], ids=["us", "odd ns", "s", "Paris", "Kolkata", "arrow", "arrow UTC"])
def test_date_profile_counts_whole_nanoseconds_of_the_instants_in_utc(times):
    d = dataset(pd.DataFrame({"d": times, "g": [1, 1, 2, 2]}), date_features=["d"], categorical_features=["g"])
    present = times.dropna()
    utc = lambda t: t.tz_convert("UTC").tz_localize(None) if t.tzinfo is not None else t
    since = lambda t: (utc(t) - pd.Timestamp("1970-01-01")).value
    record = d.generate_data_profile().feature_profiles[0]
    assert (record.minimum, record.maximum, record.missing_values) == (since(present.min()), since(present.max()), 1)
    assert type(record.minimum) is int
    assert same_record(record, d.get_feature_profile("d", times.tolist(), FeatureType.Date))
    by_group = [r for r in d.generate_data_profile(group_by="g").feature_profiles if r.feature == "d"]
    assert [(r.minimum, r.maximum) for r in by_group] == [(since(present.iloc[0]),) * 2,
                                                          (since(present.iloc[1]), since(present.iloc[2]))]


def test_profile_values():
    a = [1., np.nan, 3., 4., np.nan, 6., 7., 8., 9., 10.]
    d = dataset(pd.DataFrame({"a": a, "b": list("xyxyxyxyxz")}), y=pd.Series([0, 1] * 5, name="y"),
                continuous_features=["a"], categorical_features=["b"])
    p = d.generate_data_profile()
    fa = p.feature_profiles[0]
    assert [r.feature for r in p.feature_profiles] == ["a", "b", "y"] and p.hash == d.overall_checksum
    assert (fa.minimum, fa.maximum, fa.distinct_values, fa.missing_values, fa.missing_values_percentage) == \
        (1., 10., 10, 2, .2)
    g = d.generate_data_profile(group_by="b")
    assert [r.condition for r in g.feature_profiles][::3] == ['"b" = "x"', '"b" = "y"', '"b" = "z"']
    dt = d.get_feature_profile("t", [pd.Timestamp("1970-01-01 00:00:01"), pd.Timestamp("1970-01-02")],
                               FeatureType.Date)
    assert (dt.minimum, dt.maximum) == (10**9, 86_400 * 10**9)


def test_profile_of_a_grouping_column_with_missing_values():
    d = dataset(pd.DataFrame({"g": ["A", None, "A"], "v": [1.0, 2.0, 3.0]}),
                categorical_features=["g"], continuous_features=["v"])
    records = d.generate_data_profile(group_by="g").feature_profiles
    missing = [r for r in records if r.feature == "v" and r.condition in ('"g" = None', '"g" = nan')]
    assert len(missing) == 1 and missing[0].minimum == 2.0
    empty = SimplePandasDataset(x_train=pd.DataFrame({"v": pd.Series([], dtype=float)}), feature_names=["v"],
                                continuous_features=["v"])
    assert empty.generate_data_profile().feature_profiles[0].missing_values_percentage == 0.0


@pytest.mark.parametrize("values, bins, labels, counts", [
    (["x", "y", "x", None], 15, ["x", "y"], [2, 1]),
    ([1, 2, 3], 15, ["1", "2", "3"], [1, 1, 1]),
    ([0.5, 1.5, 2.5], 3, ["0.5", "1.17", "1.83"], [1, 1, 1]),
    ([np.nan, np.nan], 15, [], []),
])
def test_histogram(values, bins, labels, counts):
    d = dataset(pd.DataFrame({"a": values}), categorical_features=["a"])
    assert d.histogram("a", bins=bins) == [labels, counts]


def test_histogram_of_many_values_and_of_unknown_names():
    d = dataset(pd.DataFrame({"a": np.linspace(0, 1, 1000)}), continuous_features=["a"])
    labels, counts = d.histogram("a")
    assert len(labels) == 15 and sum(counts) == 1000 and labels[0] == "-0.0"
    assert len(d.histogram("a", bins=5)[0]) == 5
    assert d.histogram("y") == [["0"], [1000]]
    with pytest.raises(ValueError, match="No feature, protected feature, prediction or target q in dataset."):
        d.histogram("q")


def _pandas_histogram(column, bins):
    """The histogram as pandas' own value_counts makes it (the reference for the native count)."""
    from quor_lumbrel.core.datasets.utils import str_index
    present = column.to_frame().convert_dtypes().iloc[:, 0].dropna()
    distinct = present.unique().tolist()
    encoded = len(distinct) <= 100 and all(float(v) == int(v) for v in distinct)
    counts = present.value_counts(bins=len(distinct) if encoded else bins, sort=False)
    return [[str_index(i, encoded) for i in counts.index], [int(c) for c in counts.tolist()]]


_rng = np.random.default_rng(5)


@pytest.mark.parametrize("values", [
    _rng.normal(size=500),
    np.where(_rng.random(500) < 0.1, np.nan, _rng.normal(1e6, 3, 500)),
    _rng.integers(-40, 40, 500),
    _rng.integers(0, 10**12, 500),
    np.full(50, 7.0),
    np.full(50, -3),
    np.array([0.0, -0.0, 1.0, 2.0]),
    _rng.random(300).astype(np.float32),
    pd.array([1, None, 3, 3, 250], dtype="Int64"),
    pd.array([0.25, None, 0.75], dtype="Float64"),
    np.arange(200, dtype=np.uint16),
    np.arange(50) * 2.0,
], ids=["normal", "nan-large", "small-ints", "big-ints", "constant", "constant-int", "signed-zero", "float32",
        "nullable-int", "nullable-float", "uint", "whole-floats"])
@pytest.mark.parametrize("bins", [15, 4, np.int64(7)])
def test_numeric_histogram_equals_pandas_value_counts(values, bins):
    column = pd.Series(values, name="a")
    d = dataset(pd.DataFrame({"a": column}), continuous_features=["a"])
    assert d.histogram("a", bins=bins) == _pandas_histogram(column, bins)


def _scaled_columns():
    rng = np.random.default_rng(11)
    for i in range(60):
        scale = 10.0 ** rng.integers(-9, 13)
        values = rng.normal(rng.normal() * scale, scale, rng.integers(2, 40))
        if i % 3 == 0:
            values = np.round(values)
        if i % 5 == 0:
            values = values.astype(np.int64)
        yield pd.Series(values, name="a"), int(rng.integers(1, 30))


@pytest.mark.parametrize("column, bins", list(_scaled_columns()))
def test_numeric_histogram_bounds_at_every_scale(column, bins):
    d = dataset(pd.DataFrame({"a": column}), continuous_features=["a"])
    assert d.histogram("a", bins=bins) == _pandas_histogram(column, bins)


def test_histogram_leaves_infinite_values_out(caplog):
    values = np.r_[np.linspace(0, 1, 100), [np.inf, -np.inf]]
    d = dataset(pd.DataFrame({"a": values}), continuous_features=["a"])
    with caplog.at_level("WARNING"):
        labels, counts = d.histogram("a")
    assert [labels, counts] == _pandas_histogram(pd.Series(values[:100]), 15)
    assert "a: 2 infinite value(s) left out" in caplog.text
    only = dataset(pd.DataFrame({"a": [np.inf, np.nan]}), continuous_features=["a"])
    assert only.histogram("a") == [[], []]


# ---- integrity checks -----------------------------------------------------------------------


def test_duplicate_check_equals_the_grouping_formulation(mixed):
    subset = ("cat", "cnt", "grp")
    got = list(mixed.check_duplicate_row_violations(duplicate_features_subset=subset, ids=("key",)))
    joined = pd.concat([mixed.all_features, mixed.target], axis=1)
    cols = sorted(set(subset))
    joined["duplicate_count"] = joined.groupby(cols)[cols[0]].transform("count")
    want = joined.query("duplicate_count > 1").reset_index(drop=True)
    assert len(got) == len(want) > 0
    assert [row["duplicate_record_id"] for _, row in got] == [f"key={k}" for k in want["key"]]
    assert [row["cat"] for _, row in got] == want["cat"].tolist()


def test_duplicate_rows():
    k = dataset(pd.DataFrame({"k": list("ABACB")}), categorical_features=["k"])
    dup = list(k.check_duplicate_row_violations())
    assert [row["k"] for _, row in dup] == list("ABAB")
    assert [label for label, _ in dup] == [row["duplicate_record_id"] for _, row in dup] == [0, 1, 2, 3]
    assert "duplicate_count" not in dup[0][1].index
    with pytest.raises(ValueError, match="k is not a valid id feature."):
        k.check_duplicate_row_violations(ids=("k",))


def test_ordering_check():
    x = pd.DataFrame({"customer_id": [17, 18, 19, 20], "order_id": [3, 4, 5, 6], "lo": [1., 5., 2., 9.],
                      "hi": [2., 4., 2., 1.]})
    o = dataset(x, continuous_features=["lo", "hi"], id_features=["customer_id", "order_id"])
    r = list(o.check_column_ordering_violations(gt_feature="hi", lt_feature="lo"))
    assert [label for label, _ in r] == [1, 3] and r[0][1].index.tolist() == ["order_violation_id", "lo", "hi"]
    # Integer ids keep their own text although the row's other values are floats.
    assert r[0][1]["order_violation_id"] == "customer_id=18|order_id=4"
    assert [row["order_violation_id"] for _, row in
            o.check_column_ordering_violations(gt_feature="hi", lt_feature="lo", ids=())] == [1, 3]
    assert list(o.check_column_ordering_violations(gt_feature="lo", lt_feature="lo")) == []
    with pytest.raises(ValueError, match="Feature or target q does not exist."):
        o.check_column_ordering_violations(gt_feature="q", lt_feature="r")


def test_missing_ids():
    x = pd.DataFrame({"cid": [1.0, np.nan, 3.0], "oid": [7, 8, 9]})
    d = dataset(x, id_features=["cid", "oid"])
    rows = list(d.check_missing_ids(id_feature="cid"))
    assert [label for label, _ in rows] == [1] and rows[0][1]["missing_record_id"] == "oid=8"
    assert list(d.check_missing_ids(id_feature="cid", primary_ids=[]))[0][1]["missing_record_id"] == 1
    assert list(d.check_missing_ids(id_feature="cid", primary_ids=["cid"]))[0][1]["missing_record_id"] == "cid=nan"


# ---- masked selections ------------------------------------------------------------------------


@pytest.mark.parametrize("values", [
    np.array([1.5, np.nan, 3.0, -0.0, 7.25]),
    np.array([3, -1, 0, 9, 2], dtype=np.int64),
    np.array([3, 1, 0, 9, 2], dtype=np.uint8),
    np.array([True, False, True, True, False]),
    pd.array([1, None, 3, 4, 5], dtype="Int64"),
    pd.Series(list("abcde"), dtype=object),
    pd.to_datetime(["2020-01-0%d" % i for i in range(1, 6)]),
])
def test_masked_segment_data_equals_boolean_selection(values):
    x = pd.DataFrame({"v": values, "k": [1, 2, 3, 4, 5]})
    d = dataset(x, continuous_features=["k"], categorical_features=["v"])
    for segment in (S.ALL, S.TRAINING):
        got = d.get_segment_data("v", segment, "k % 2 == 1")
        want = x["v"][x["k"] % 2 == 1]
        pd.testing.assert_series_equal(got, want, check_index_type="equiv")
    pd.testing.assert_series_equal(d.get_segment_data("y", S.ALL, "k > 3"), d.target[d.target.index > 2])
