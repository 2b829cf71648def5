import collections
import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.stats as ss

from quor_lumbrel.engine.anomaly_detection.core.base_test import BaseTest
from quor_lumbrel.engine.anomaly_detection.detectors import univariate_tests as ut

ANOMALY_TAIL = ["lower_bound", "upper_bound", "outlier_indices", "outlier_values", "outlier_count"]


@pytest.fixture
def mixed():
    return pd.DataFrame({"v": [1, 2, 3, 4, 100], "s": list("abcde"), "d": pd.date_range("2020-01-01", periods=5),
                         "b": [True, False, True, True, True]}, index=list("pqrst"))


# ------------------------------------------------------------------ contract

def test_base_test_contract():
    with pytest.raises(TypeError):
        BaseTest("anomaly")

    class Half(BaseTest):
        def run_test(self, data):
            return {}

    with pytest.raises(TypeError):
        Half("anomaly")

    class Full(Half):
        def __init__(self, kind):
            super().__init__(test_type=kind)

        def get_relevant_columns(self, data):
            return []

    assert Full("regularity").test_type == "regularity"
    for bad in ("Anomaly", "outlier", None):
        with pytest.raises(ValueError, match=r"^test_type must be either 'anomaly' or 'regularity'$"):
            Full(bad)


@pytest.mark.parametrize(
    "cls, params",
    [
        (ut.ZScoreTest, ["test_type", "threshold"]), (ut.IQRTest, ["test_type"]), (ut.MADTest, ["test_type", "threshold"]),
        (ut.MedianMADTest, []), (ut.DateRangeTest, ["test_type", "date_range_threshold_years"]),
        (ut.DominantTypeTest, ["mostly_threshold"]), (ut.TypeCheckTest, []), (ut.PositiveValueTest, ["pattern_threshold"]),
        (ut.MissingValuesTest, []),
    ],
)
def test_constructor_parameters_are_configuration_keys(cls, params):
    assert list(inspect.signature(cls).parameters) == params
    assert issubclass(cls, BaseTest)
    with pytest.raises(TypeError):
        cls(unknown=1)


def test_kinds_and_runs_leave_the_test_unchanged(mixed):
    z = ut.ZScoreTest(test_type="regularity")
    assert not hasattr(z, "test_type") and "test_type" not in z.run_test(mixed)["v"]
    assert ut.MADTest(test_type="whatever").run_test(mixed)["v"]["outlier_count"] == 1
    assert ut.MedianMADTest().test_type == "regularity" and ut.DateRangeTest(test_type="x").test_type == "anomaly"
    first = ut.IQRTest().run_test(mixed)
    second = ut.IQRTest().run_test(pd.DataFrame({"v": [1.0]}))
    assert first["v"]["outlier_count"] == 1 and second["v"]["outlier_count"] == 0
    assert ut.IQRTest().run_test(pd.DataFrame({"s": ["a"]})) == {}


def test_run_test_asks_the_instance_for_its_columns(mixed):
    class OnlyB(ut.IQRTest):
        def get_relevant_columns(self, data):
            return ["b"]

    assert list(OnlyB().run_test(mixed)) == ["b"]


@pytest.mark.parametrize("cls", [ut.ZScoreTest, ut.IQRTest, ut.MADTest, ut.MedianMADTest, ut.DateRangeTest,
                                 ut.DominantTypeTest, ut.PositiveValueTest, ut.MissingValuesTest])
@pytest.mark.parametrize("shape", [tuple, pd.Index, iter])
def test_overridden_columns_may_come_as_any_iterable(mixed, cls, shape):
    class Some(cls):
        def get_relevant_columns(self, data):
            return shape(super().get_relevant_columns(data))

    assert Some().run_test(mixed) == cls().run_test(mixed)


# ---------------------------------------------------------- outlier tests

def test_worked_example(mixed):
    r = ut.IQRTest().run_test(mixed)
    assert list(r) == ["v", "b"]                        # bool selected, text and dates not
    v = r["v"]
    assert list(v) == ["test", "q1", "q3", "iqr"] + ANOMALY_TAIL
    assert (v["test"], v["q1"], v["q3"], v["iqr"], v["lower_bound"], v["upper_bound"]) == (
        "IQR Test", 2.0, 4.0, 2.0, -1.0, 7.0)
    assert (v["outlier_indices"], v["outlier_values"], v["outlier_count"]) == (["t"], [100], 1)
    m = ut.MADTest().run_test(mixed)["v"]
    assert list(m) == ["test", "median", "mad"] + ANOMALY_TAIL
    assert (m["median"], m["mad"], m["lower_bound"], m["upper_bound"], m["outlier_indices"]) == (3.0, 1.0, 0.0, 6.0, ["t"])
    mm = ut.MedianMADTest().run_test(mixed)["v"]
    assert list(mm) == ["test", "test_type", "median", "mad", "pattern_detected", "lower_bound", "upper_bound",
                        "occurence"]
    assert mm["mad"] == pytest.approx(ss.median_abs_deviation(mixed.v, scale="normal"))
    assert mm["lower_bound"] == pytest.approx(1.5174, abs=1e-4) and mm["pattern_detected"] is True
    assert mm["occurence"] == 1.0
    z = ut.ZScoreTest().run_test(mixed)["v"]
    assert list(z) == ["test", "mean", "std", "threshold"] + ANOMALY_TAIL + ["z_scores", "p_values"]
    assert (z["mean"], z["std"]) == (mixed.v.mean(), mixed.v.std()) and z["outlier_count"] == 0
    assert z["z_scores"][4] == pytest.approx(1.788, abs=1e-3)


def test_zscore_against_the_libraries():
    df = pd.DataFrame({"v": [0] * 10 + [11], "f": [0.5, np.nan] + [1.0] * 9, "c": [7] * 11})
    r = ut.ZScoreTest().run_test(df)
    v = r["v"]
    assert v["outlier_indices"] == [10] and v["outlier_values"] == [11]
    z = (df.v - df.v.mean()) / df.v.std()
    assert v["z_scores"] == pytest.approx(z.tolist())
    assert v["p_values"] == pytest.approx((2 * (1 - ss.norm.cdf(z.abs()))).tolist(), rel=1e-12)
    assert v["p_values"][10] == pytest.approx(0.00257, abs=1e-5)
    f = r["f"]
    assert np.isnan(f["z_scores"][1]) and np.isnan(f["p_values"][1]) and len(f["z_scores"]) == 11
    c = r["c"]
    assert c["outlier_count"] == 0 and all(np.isnan(c["z_scores"])) and c["lower_bound"] == c["upper_bound"] == 7
    # with n - 1 as divisor no |z| of ten values reaches 3
    assert ut.ZScoreTest().run_test(pd.DataFrame({"v": [0] * 9 + [10]}))["v"]["outlier_count"] == 0
    one = ut.ZScoreTest().run_test(pd.DataFrame({"v": [1.0, np.nan]}))["v"]
    assert np.isnan(one["std"]) and one["outlier_count"] == 0


@pytest.mark.parametrize("dtype", ["float32", "float64", "int64", "bool"])
def test_zscores_are_pandas_own_in_the_column_s_precision(dtype):
    base = pd.Series([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 40, 3])
    s = (base / 3).astype(dtype) if dtype.startswith("float") else base.astype(dtype)
    r = ut.ZScoreTest(threshold=2.5).run_test(pd.DataFrame({"v": s}))["v"]
    z = (s - s.mean()) / s.std()
    assert r["z_scores"] == z.tolist()  # exactly: a float32 column rounds every step to float32
    assert r["outlier_indices"] == s.index[z.abs() > 2.5].tolist()


@pytest.mark.parametrize("cls", [ut.IQRTest, ut.MADTest])
def test_zero_spread_and_bounds_are_inside(cls):
    r = cls().run_test(pd.DataFrame({"v": [5, 5, 5, 5, 9]}))["v"]
    assert (r["lower_bound"], r["upper_bound"], r["outlier_values"]) == (5, 5, [9])
    on_bound = cls().run_test(pd.DataFrame({"v": [1, 2, 3, 4, 7]}))["v"]  # IQR: upper fence 7; MAD: 3 + 3 * 1 = 6
    assert on_bound["outlier_values"] == ([] if cls is ut.IQRTest else [7])


def test_threshold_equal_to_a_z_score_is_not_an_outlier():
    df = pd.DataFrame({"v": [-1.0, 1.0]})      # z = -0.7071..., 0.7071...
    z = abs(ut.ZScoreTest().run_test(df)["v"]["z_scores"][0])
    assert ut.ZScoreTest(threshold=z).run_test(df)["v"]["outlier_count"] == 0


def test_missing_values_never_outliers_and_mad_uses_the_present_values():
    df = pd.DataFrame({"v": [1.0, 2.0, 3.0, 4.0, 100.0, np.nan]})
    assert ut.IQRTest().run_test(df)["v"]["outlier_indices"] == [4]
    mad = ut.MADTest().run_test(df)["v"]
    assert mad["mad"] == 1.0 and mad["outlier_indices"] == [4]
    mm = ut.MedianMADTest().run_test(df)["v"]
    assert mm["mad"] == pytest.approx(ss.median_abs_deviation(df.v, scale="normal", nan_policy="omit"))
    assert mm["pattern_detected"] is True
    empty = ut.MedianMADTest().run_test(pd.DataFrame({"v": [np.nan, np.nan]}))["v"]
    assert empty["pattern_detected"] is False and empty["occurence"] == 0.0


@pytest.mark.parametrize("values", [[np.inf, -np.inf], [np.inf, -np.inf, 1.0], [np.inf, 1.0, 2.0], [np.inf, np.inf, 1.0]])
def test_mad_of_infinite_values_is_the_libraries(values):
    s = pd.Series(values)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        mad = ut.MADTest().run_test(pd.DataFrame({"v": s}))["v"]["mad"]
        scaled = ut.MedianMADTest().run_test(pd.DataFrame({"v": s}))["v"]["mad"]
        expected = np.median(np.abs(s - s.median())), ss.median_abs_deviation(s, scale="normal")
    np.testing.assert_equal((mad, scaled), expected)


def test_no_rows():
    df = pd.DataFrame({"v": pd.Series([], dtype=float)})
    for cls in (ut.ZScoreTest, ut.IQRTest, ut.MADTest):
        r = cls().run_test(df)["v"]
        assert (r["outlier_indices"], r["outlier_values"], r["outlier_count"]) == ([], [], 0)
        assert np.isnan(r["lower_bound"])
    z = ut.ZScoreTest().run_test(df)["v"]
    assert z["z_scores"] == [] == z["p_values"]


@pytest.mark.filterwarnings("ignore:.*too small:RuntimeWarning")  # SciPy's, for the Arrow column
@pytest.mark.parametrize("dtype", ["Int64", "Float64", "double[pyarrow]"])
@pytest.mark.parametrize("values", [[], [None, None]])
def test_masked_and_arrow_columns_without_values(dtype, values):
    # their statistics are pandas' missing marker, which must not stop the run
    df = pd.DataFrame({"v": pd.array(values, dtype=dtype)})
    for cls in (ut.ZScoreTest, ut.IQRTest, ut.MADTest):
        r = cls().run_test(df)["v"]
        assert (r["outlier_indices"], r["outlier_count"]) == ([], 0)
    z = ut.ZScoreTest().run_test(df)["v"]
    assert len(z["z_scores"]) == len(values) and all(np.isnan(z["z_scores"] + z["p_values"]))
    mm = ut.MedianMADTest().run_test(df)["v"]
    assert (mm["pattern_detected"], mm["occurence"]) == (False, 0.0)


def test_arrow_column_zscores_are_floats_with_nan_where_missing():
    s = pd.Series([0.0] * 10 + [11.0, None], dtype="double[pyarrow]")
    z = ut.ZScoreTest().run_test(pd.DataFrame({"v": s}))["v"]
    plain = ut.ZScoreTest().run_test(pd.DataFrame({"v": s.astype("float64")}))["v"]
    assert z["z_scores"][:11] == pytest.approx(plain["z_scores"][:11]) and np.isnan(z["z_scores"][11])
    assert np.isnan(z["p_values"][11]) and z["outlier_indices"] == plain["outlier_indices"] == [10]


@pytest.mark.parametrize("dtype", ["Int64", "Float64", "float32", "uint8"])
def test_other_numeric_dtypes(dtype):
    df = pd.DataFrame({"v": pd.Series([1, 2, 3, 4, 100] * 3 + [None if dtype[0] in "IF" else 1], dtype=dtype)})
    for cls in (ut.ZScoreTest, ut.IQRTest, ut.MADTest):
        r = cls().run_test(df)["v"]
        assert r["outlier_count"] == len(r["outlier_indices"]) and 15 not in r["outlier_indices"]
    assert ut.IQRTest().run_test(df)["v"]["outlier_indices"] == [4, 9, 14]


# ---------------------------------------------------------- date range

def test_date_range():
    d = pd.to_datetime(["2000-01-01"] * 3 + ["2029-12-24", "2029-12-25", None])
    for unit in ("ns", "s"):
        r = ut.DateRangeTest().run_test(pd.DataFrame({"d": d.as_unit(unit), "x": range(6)}, index=list("abcdef")))
        assert list(r) == ["d"]
        dr = r["d"]
        assert list(dr) == ["test", "median_date"] + ANOMALY_TAIL and "test_type" not in dr
        assert (dr["lower_bound"], dr["upper_bound"]) == (pd.Timestamp("1970-01-08"), pd.Timestamp("2029-12-24"))
        assert dr["outlier_indices"] == ["e"] and dr["outlier_values"] == [pd.Timestamp("2029-12-25")]
    one = ut.DateRangeTest(date_range_threshold_years=1)
    assert one.date_range_threshold_days == 365
    tz = pd.DataFrame({"d": pd.date_range("2020-01-01", periods=3, tz="Europe/Paris").append(
        pd.DatetimeIndex([pd.Timestamp("2024-01-01", tz="Europe/Paris")]))})
    assert one.run_test(tz)["d"]["outlier_indices"] == [3]
    # dates past what 64-bit nanoseconds hold, in a coarser unit: compared as pandas compares them
    far = pd.Series(np.array(["2900-01-01"] * 3 + ["2929-12-25", "2929-12-26", "1500-01-01"], dtype="datetime64[s]"))
    r = ut.DateRangeTest().run_test(pd.DataFrame({"d": far}))["d"]
    assert r["outlier_indices"] == far.index[(far < r["lower_bound"]) | (far > r["upper_bound"])].tolist() == [4, 5]
    nat = ut.DateRangeTest().run_test(pd.DataFrame({"d": pd.to_datetime([None, None])}))["d"]
    assert nat["median_date"] is pd.NaT and nat["lower_bound"] is pd.NaT and nat["outlier_count"] == 0


# ---------------------------------------------------------- value types

def test_dominant_type():
    df = pd.DataFrame({"o": pd.Series([1, 2, "a"], dtype=object), "f": [1.5, np.nan, 2.5],
                       "t": ["x", "y", None], "d": pd.date_range("2020", periods=3), "b": [True, False, True],
                       "c": pd.Series(["a", 1, "a"], dtype="category")})
    r = ut.DominantTypeTest().run_test(df)
    o = r["o"]
    assert list(o) == ["test", "test_type", "dominant_type", "dominant_type_count", "dominant_type_percentage",
                       "total_values", "pattern_detected", "occurence"]
    assert (o["dominant_type"], o["dominant_type_count"], o["total_values"], o["pattern_detected"]) == ("int", 2, 3, False)
    assert o["dominant_type_percentage"] == pytest.approx(66.6667, abs=1e-3) == o["occurence"]
    assert [(r[c]["dominant_type"], r[c]["total_values"]) for c in "ftdbc"] == [
        ("float", 2), ("str", 2), ("Timestamp", 3), ("bool", 3), ("str", 3)]
    # the same answer as pandas gives, ties going to the first type seen
    s = pd.Series(["b", 1, "a", 2], dtype=object)
    assert ut.DominantTypeTest().run_test(s.to_frame("s"))["s"]["dominant_type"] == \
        s.dropna().apply(type).value_counts().idxmax().__name__
    at = ut.DominantTypeTest().run_test(pd.DataFrame({"o": pd.Series([1, 2, 3, 4, "a"], dtype=object)}))["o"]
    assert at["dominant_type_percentage"] == 80.0 and at["pattern_detected"] is True


def test_dominant_type_column_without_values_does_not_stop_the_run():
    r = ut.DominantTypeTest().run_test(pd.DataFrame({"e": [np.nan, np.nan], "x": [1, 2]}))
    assert r["e"]["dominant_type"] is None and r["e"]["pattern_detected"] is False and r["e"]["total_values"] == 0
    assert r["x"]["dominant_type"] == "int"


NULLABLE_TYPES = {
    "Int64": [3, 1, 4, 1, 5, 9, 2, 6],
    "int64[pyarrow]": [3, 1, 4, 1, 5, 9, 2, 6],
    "UInt8": [3, 1, 4, 1, 5, 9, 2, 6],
    "Float64": [0.5, 1.5, 2.0, 3.25, 1.0, 2.5, 3.0, 4.0],
    "double[pyarrow]": [0.5, 1.5, 2.0, 3.25, 1.0, 2.5, 3.0, 4.0],
    "boolean": [True, False, True, True, False, True, False, True],
    "bool[pyarrow]": [True, False, True, True, False, True, False, True],
    "string": list("abcdefgh"),
    "string[pyarrow]": list("abcdefgh"),
    "timestamp[ns][pyarrow]": list(pd.date_range("2024-01-01", periods=8)),
    "object": [1, 2, "a", 3, 4.5, 5, "b", 6],
}


@pytest.mark.parametrize("gaps", ["gaps", "clean"])
@pytest.mark.parametrize("dtype", NULLABLE_TYPES)
def test_dominant_type_of_a_nullable_column_is_the_type_pandas_gives_each_present_value(dtype, gaps):
    """Gaps are no values, and each present value keeps its own type: pandas' `dropna().apply(type)`,
    the most frequent type first seen winning a tie. The clean twin gives the same."""
    values = list(NULLABLE_TYPES[dtype])
    if gaps == "gaps":
        values[1] = values[6] = pd.NA if dtype == "object" else None
    column = pd.Series(values, dtype=dtype)
    if dtype.endswith("[pyarrow]") and dtype.startswith("timestamp"):
        column = pd.Series(values).astype(dtype)
    r = ut.DominantTypeTest().run_test(column.to_frame("c"))["c"]
    types = column.dropna().apply(type).tolist()
    counts = collections.Counter(types)          # in order of first appearance
    top = max(counts, key=counts.get)
    assert (r["dominant_type"], r["dominant_type_count"], r["total_values"]) == (
        top.__name__, counts[top], len(types))
    assert r["dominant_type_percentage"] == pytest.approx(100 * counts[top] / len(types))


@pytest.mark.parametrize("dtype", ["Int64", "int64[pyarrow]", "Float64", "boolean", "string"])
def test_a_nullable_column_of_only_gaps_has_no_dominant_type(dtype):
    r = ut.DominantTypeTest().run_test(pd.Series([None] * 3, dtype=dtype).to_frame("c"))["c"]
    assert (r["dominant_type"], r["total_values"], r["pattern_detected"]) == (None, 0, False)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1, "a", "b"], ("str", True, ["int", "str"], 2 / 3, "mixed-integer")),
        (["a", None, "b"], ("str", False, ["str"], 0.0, "string")),
        ([None, np.nan], ("NoneType", False, ["NoneType"], 0, "empty")),
        ([{}, {}], ("dict", False, ["dict"], 0.0, "mixed")),
    ],
)
def test_type_check(values, expected):
    r = ut.TypeCheckTest().run_test(pd.DataFrame({"o": pd.Series(values, dtype=object), "n": range(len(values))}))
    assert list(r) == ["o"]
    rec = r["o"]
    assert list(rec) == ["primary_type", "is_mixed_type", "unique_types", "mixed_percentage", "inferred_type"]
    assert tuple(rec.values()) == (expected[0], expected[1] or expected[4] in ("mixed", "mixed-integer"),
                                   *expected[2:])
    assert type(rec["mixed_percentage"]) is type(expected[3])


def test_type_check_categorical_columns():
    r = ut.TypeCheckTest().run_test(pd.DataFrame({"c": pd.Series(["a", 1, "a"], dtype="category")}))["c"]
    assert (r["primary_type"], r["unique_types"], r["is_mixed_type"]) == ("str", ["str", "int"], True)


# ---------------------------------------------------- positive, missing

def test_positive_value():
    df = pd.DataFrame({"a": [1, 2, -1, np.nan], "z": [1, 2, 3, 0], "b": [True, False, True, True],
                       "n": [np.nan] * 4, "s": list("abcd")})
    r = ut.PositiveValueTest().run_test(df)
    assert list(r) == ["a", "z", "b", "n"]
    assert list(r["a"]) == ["test", "test_type", "percentage_positive", "pattern_detected", "lower_bound",
                            "upper_bound", "occurence"]
    assert [r[c]["percentage_positive"] for c in "azbn"] == [0.5, 0.75, 0.75, 0.0]
    assert r["a"]["pattern_detected"] is False and r["a"]["lower_bound"] is None and r["a"]["upper_bound"] is None
    at = ut.PositiveValueTest(0.75).run_test(df)["z"]
    assert at["pattern_detected"] is True and at["lower_bound"] == 0 and at["occurence"] == 0.75
    assert all(rec["pattern_detected"] for rec in ut.PositiveValueTest(0).run_test(df).values())
    empty = ut.PositiveValueTest().run_test(pd.DataFrame({"a": pd.Series([], dtype=float)}))["a"]
    assert np.isnan(empty["percentage_positive"]) and empty["pattern_detected"] is False
    for bad in (-0.01, 1.01, float("nan")):
        with pytest.raises(ValueError, match="^pattern_threshold must be between 0 and 1$"):
            ut.PositiveValueTest(bad)


def test_missing_values():
    df = pd.DataFrame({"a": [1, None, 3], "n": [None] * 3, "o": pd.Series(["x", pd.NA, None], dtype=object),
                       "d": pd.to_datetime(["2020", None, "2021"]), "i": pd.Series([1, None, 2], dtype="Int64")})
    r = ut.MissingValuesTest().run_test(df)
    assert list(r["a"]) == ["test", "test_type", "missing_count", "total_count", "no_missing_values",
                            "pattern_detected", "occurence"]
    assert [tuple(r[c].values())[2:] for c in "anodi"] == [
        (1, 3, False, False, 0.0), (3, 3, False, False, 0.0), (2, 3, False, False, 0.0),
        (1, 3, False, False, 0.0), (1, 3, False, False, 0.0)]
    assert [int(v) for v in df.isnull().sum()] == [r[c]["missing_count"] for c in df]
    empty = ut.MissingValuesTest().run_test(df.iloc[:0])
    assert all(tuple(rec.values())[2:] == (0, 0, True, True, 1.0) for rec in empty.values())
    assert ut.MissingValuesTest().run_test(pd.DataFrame()) == {}


def odd_missing_object_columns():
    """Object columns whose missing cells pandas' isna finds beyond None, NaN, NA and NaT."""
    from decimal import Decimal
    nan = float("nan")
    return pd.DataFrame({
        "decimal": pd.Series([Decimal("NaN"), Decimal("1.5"), Decimal("2"), Decimal("NaN")], dtype=object),
        "datetime64": pd.Series([np.datetime64("NaT", "s"), np.datetime64("2024-01-01"), np.datetime64("NaT", "D"),
                                 np.datetime64("2024-01-02")],
                                dtype=object),
        "timedelta64": pd.Series([np.timedelta64("NaT", "s"), np.timedelta64(3, "s"), "x", np.timedelta64(4, "s")],
                                 dtype=object),
        "float32": pd.Series([np.float32("nan"), np.float32(1.0), np.float16("nan"), np.float32(2)], dtype=object),
        "complex": pd.Series([complex(nan, 0), complex(0, nan), 1 + 2j, np.complex64(complex(nan, 1))], dtype=object),
    })


@pytest.mark.parametrize("column", list(odd_missing_object_columns()))
def test_missing_cells_are_those_pandas_isna_finds(column):
    s = odd_missing_object_columns()[column]
    missing = int(s.isna().sum())
    assert 0 < missing < len(s)
    m = ut.MissingValuesTest().run_test(s.to_frame())[column]
    assert (m["missing_count"], m["no_missing_values"]) == (missing, False)
    d = ut.DominantTypeTest().run_test(s.to_frame())[column]
    present = s.dropna()
    assert d["total_values"] == len(present)
    assert d["dominant_type"] == present.apply(type).value_counts().idxmax().__name__
