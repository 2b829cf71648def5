"""The Spark histogram and two-sample KS handlers against NumPy and SciPy on
the same values, directly and through the drift measures that dispatch to them."""
import math

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

import quor_lumbrel.spark.calculation_handlers as sch  # noqa: E402
from quor_lumbrel.core.measures.drift_measures import jensen_shannon, kolmogorov_smirnov, psi  # noqa: E402
from scipy.stats import ks_2samp, kstwobign  # noqa: E402

H = sch.spark_histogram_handler


@pytest.fixture(scope="module")
def num(spark):
    return lambda xs: spark.createDataFrame([(None if x is None else float(x),) for x in xs], "v double")


@pytest.fixture(scope="module")
def cat(spark):
    return lambda xs: spark.createDataFrame([(x,) for x in xs], "v string")


def test_numeric_buckets_match_numpy_and_count_the_maximum(num):
    rng = np.random.default_rng(3)
    a, b = rng.normal(0, 1, 300), rng.normal(0.5, 1.5, 200)
    ex, nw = H(num(a), num(b), number_of_bins=7)
    edges = np.linspace(min(a.min(), b.min()), max(a.max(), b.max()), 8)
    for got, sample in [(ex, a), (nw, b)]:
        counts = np.histogram(sample, bins=edges)[0]   # NumPy's last bin holds its upper edge too
        assert got == pytest.approx(counts / counts.sum())
    # A {0, 1} feature keeps its ones (the maximum is the last breakpoint).
    ex, nw = H(num([0, 0, 1, 1]), num([0, 1, 1, 1]))
    assert (ex[0], ex[-1], nw[0], nw[-1]) == pytest.approx((0.5, 0.5, 0.25, 0.75))


def test_given_breakpoints_use_only_the_ends(num):
    e, n = num([0, 1, 4.9, 5, 7, 10, None, -1]), num([2, 6, 6, 9.99, 11])
    ex, nw = H(e, n, breakpoints=[0, 3, 10], number_of_bins=50)
    assert ex == pytest.approx([0.5, 0.5]) and nw == pytest.approx([0.25, 0.75])
    assert all(type(x) is np.float64 for x in ex)
    assert psi(e, n, is_categorical=False, breakpoints=[0, 3, 10]).value == pytest.approx(
        0.25 * np.log(2) - 0.25 * np.log(0.5 / 0.75))


@pytest.mark.parametrize("values, gaps, bins", [(723, 0, 10), (724, 0, 11), (723, 300, 10), (1447, 2, 11)])
def test_default_bucket_count_follows_the_combined_count_of_values(num, values, gaps, bins):
    """Sturges' count of both samples' values: nulls and NaN (half of the gaps each, all in the second sample)
    count for no value, as on pandas."""
    missing = [None, float("nan")] * (gaps // 2)
    assert len(H(num(range(400)), num(list(range(values - 400)) + missing))[0]) == bins


@pytest.mark.parametrize("values, expected", [
    ([1.0] * 5, "last"),                     # one distinct value: counted, in the last bucket
    ([None, None], "empty"),                 # no number at all
    ([], "empty"),                           # no rows at all
    ([1.0, float("nan"), 3.0], "finite"),    # NaN is neither a bound nor counted
])
def test_degenerate_samples(num, values, expected):
    ex, nw = H(num(values), num(values))
    if expected == "empty":
        assert ex == nw == []
    elif expected == "last":
        assert ex[-1] == nw[-1] == 1.0 and sum(ex) == 1.0
    else:
        assert ex == pytest.approx([0.5] + [0.0] * 8 + [0.5])


def test_quantiles_and_other_bucket_types(num):
    values = num(range(100))
    ex, _ = H(values, values, number_of_bins=4, bucket_type="quantiles")
    assert len(ex) == 4 and sum(ex) == pytest.approx(1.0)
    ex, _ = H(num([10, 20, 30, 200]), num([50]), number_of_bins=4, bucket_type="fixed")   # 0 to 100 whatever the data
    assert ex == pytest.approx([2 / 3, 1 / 3, 0, 0])


def test_categorical_shares_align_categories(cat):
    ex, nw = H(cat(["a", "a", "b", None]), cat(["b", "c"]), is_categorical=True, breakpoints=[0, 1])
    pairs = sorted((round(e, 9), round(n, 9)) for e, n in zip(ex, nw))
    assert pairs == sorted([(round(2 / 3, 9), 0.0), (round(1 / 3, 9), 0.5), (0.0, 0.5)])
    ex, nw = H(cat([None]), cat(["b"]), is_categorical=True)
    assert ex == [] and nw == [1.0]
    assert jensen_shannon(cat(["a", "b"]), cat(["a", "b"]), is_categorical=True).value == pytest.approx(0.0)


def test_numeric_histogram_edges_and_safe_names(spark):
    frame = spark.createDataFrame([(1.0,), (2.5,), (4.0,), (9.0,)], "`we``ird) col` double")
    edges, counts = sch.computeNumericHistogram(df=frame, value_col="we`ird) col", max_val=4.0, min_val=1.0, bins=3)
    assert edges == pytest.approx([1, 2, 3, 4]) and counts == [1, 1, 1]
    grid = np.array([0.0, 50.0, 100.0])
    assert sch.scale_range(grid, 2, 4) == [2.0, 3.0, 4.0] and grid.tolist() == [2.0, 3.0, 4.0]
    assert sch.id_func(grid) is grid


def test_ks_matches_scipy(num):
    d, p = sch.spark_ks_2samp(num([1, 2]), num([3, 4]))
    assert d == 1.0 and p == pytest.approx(0.0970269, abs=1e-6)
    d, p = sch.spark_ks_2samp(num([1, 2, 3]), num([2, 3, 4]))
    assert d == pytest.approx(1 / 3) and p == pytest.approx(0.976213, abs=1e-5)
    assert sch.spark_ks_2samp(num([1, 1, 2]), num([1, 1, 2])) == (0.0, 1.0)
    rng = np.random.default_rng(0)
    a, b = rng.integers(0, 30, 400).astype(float), rng.integers(3, 33, 250).astype(float)
    A = num(list(a) + [None, float("nan")])                  # null and NaN leave the sample and the count
    d, p = sch.spark_ks_2samp(A, num(b))
    en = np.sqrt(400 * 250 / 650.0)
    assert d == pytest.approx(ks_2samp(a, b).statistic)
    assert p == pytest.approx(kstwobign.sf((en + .12 + .11 / en) * d))
    assert kolmogorov_smirnov(A, num(b)).value == pytest.approx(p)


@pytest.mark.parametrize("first, second", [([None], [1, 2]), ([1, 2], []), ([], [])])
def test_ks_refuses_an_empty_sample(num, first, second):
    # Never a p-value of 1.0 ("no drift") for a sample that has no values: the test refuses it, and the
    # measure gives NaN for it, as it does on pandas.
    with pytest.raises(ValueError, match="must not be empty"):
        sch.spark_ks_2samp(num(first), num(second))
    assert np.isnan(kolmogorov_smirnov(num(first), num(second)).value)
    assert np.isnan(kolmogorov_smirnov(pd.Series(first, dtype=float), pd.Series(second, dtype=float)).value)


def test_ks_reads_the_first_column_by_name(spark):
    df1 = spark.createDataFrame([(1.0, 9.0), (2.0, 9.0)], "v double, w double")
    df2 = spark.createDataFrame([(3.0,), (4.0,)], "v double")
    assert sch.spark_ks_2samp(df1, df2)[0] == 1.0
    assert math.isclose(sch.spark_ks_2samp(df2, df1)[0], 1.0)


@pytest.mark.parametrize("name", ["sepal.length", "a`b", "two words", "`", "x.`y`.z"])
def test_ks_takes_any_column_name_whole(spark, name):
    # A dot or a backquote is part of the name, never a path or a quote.
    a, b = [1.0, 2.0, 3.0, None], [2.0, 3.0, 4.0, float("nan")]
    frame = lambda xs: spark.createDataFrame([(x,) for x in xs], f"`{name.replace('`', '``')}` double")
    assert sch.spark_ks_2samp(frame(a), frame(b)) == pytest.approx(sch.spark_ks_2samp(
        spark.createDataFrame([(x,) for x in a], "v double"), spark.createDataFrame([(x,) for x in b], "v double")))


def ecdf_gap(a, b):
    """The largest distance between the two samples' empirical distributions, in the test's own arithmetic:
    each sample's rows at or below every value of either sample over its rows, as doubles."""
    a, b = np.sort(np.asarray(a)), np.sort(np.asarray(b))
    points = np.concatenate([a, b])
    return float(np.max(np.abs(np.searchsorted(a, points, side="right") / len(a)
                               - np.searchsorted(b, points, side="right") / len(b))))


def ks_cases():
    from decimal import Decimal

    rng = np.random.default_rng(11)
    x = rng.normal(size=1500)
    x[:40], x[40:60], x[60:70], x[70:75] = 0.0, -0.0, np.inf, -np.inf
    y = rng.normal(0.1, 1.2, 1100)
    y[:30] = 0.0
    return [
        ("full-precision doubles, zeros of both signs, infinities", "double", x.tolist(), y.tolist()),
        ("integers with many ties", "int", [int(v) for v in rng.integers(0, 12, 2000)],
         [int(v) for v in rng.integers(2, 14, 700)]),
        ("longs past 2^53", "bigint", [2**53 + int(v) for v in rng.integers(-300, 300, 900)],
         [2**53 + int(v) for v in rng.integers(-250, 350, 800)]),
        ("decimals", "decimal(10,3)", [Decimal(int(v)).scaleb(-3) for v in rng.integers(-5000, 5000, 800)],
         [Decimal(int(v)).scaleb(-3) for v in rng.integers(-4000, 6000, 600)]),
        ("one sample wholly above the other", "double", rng.normal(size=500).tolist(),
         (rng.normal(size=400) + 20).tolist()),
        ("one value each", "double", [1.0], [2.0]),
        ("texts", "string", [f"t{v:02d}" for v in rng.integers(0, 30, 600)], [f"t{v:02d}" for v in rng.integers(5, 35, 500)]),
    ]


@pytest.mark.parametrize("case, kind, a, b", ks_cases(), ids=[c[0] for c in ks_cases()])
def test_ks_statistic_is_the_empirical_distributions_largest_gap(spark, case, kind, a, b):
    """The statistic is the largest gap between the two empirical distributions to the last digit, whatever the
    values' type and however the values fall into the ranges the test orders apart (ties, both zeros,
    infinities, a range without a value of one sample); it is SciPy's ks_2samp statistic, and the p-value the
    asymptotic one at that statistic. Nulls leave both samples."""
    frame = lambda xs: spark.createDataFrame([(v,) for v in xs + [None]], f"v {kind}")
    d, p = sch.spark_ks_2samp(frame(a), frame(b))
    assert d == ecdf_gap(a, b)
    if kind != "string":
        assert d == pytest.approx(ks_2samp(np.array(a, dtype=float), np.array(b, dtype=float)).statistic, rel=1e-12)
    en = np.sqrt(len(a) * len(b) / float(len(a) + len(b)))
    assert p == kstwobign.sf((en + 0.12 + 0.11 / en) * d)
    assert sch.spark_ks_2samp(frame(b), frame(a)) == (d, p)
