"""Detector kernels (src/kernels/robust.h, zscore.h, correlation_matrix.h,
mahalanobis.h, distinct.h) against numpy, SciPy and pandas."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import quor_lumbrel._toolkit_kernels as tk

RNG = np.random.default_rng(17)


@pytest.mark.parametrize("values", [
    np.array([3.0]),
    np.array([4.0, 1.0]),
    np.array([5.0, 1.0, 3.0]),
    np.array([2.0, 2.0, 2.0, 9.0]),
    RNG.normal(size=101),
    RNG.normal(size=100),
    np.array([-np.inf, 0.0, np.inf]),
    np.array([1.0, np.inf]),
    np.arange(10, dtype=np.int64),
    np.array([True, False, True, True]),
], ids=lambda v: f"{v.dtype}-{len(v)}")
def test_median_is_numpys(values):
    assert tk.median(values) == np.median(values.astype(float))


def test_median_of_nothing_is_nan():
    assert math.isnan(tk.median(np.array([], dtype=float)))


@pytest.mark.parametrize("values, center", [
    (RNG.normal(size=51), 0.1),
    (np.array([1.0, 2.0, 3.0, 4.0, 100.0]), 3.0),
    (np.array([1.0, 1.0, 1.0]), 1.0),
    (np.array([1.0, np.inf]), np.inf),  # inf - inf: NaN, as numpy's median gives
    (np.arange(8, dtype=np.int32), 3.5),
])
def test_median_deviation_matches_scipy(values, center):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = float(np.median(np.abs(values.astype(float) - center)))
    got = tk.median_deviation(values, center)
    assert (math.isnan(got) and math.isnan(want)) or got == want
    if center == np.median(values):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            scipys = float(stats.median_abs_deviation(values.astype(float)))
        assert (math.isnan(got) and math.isnan(scipys)) or got == scipys


@pytest.mark.parametrize("values", [
    RNG.normal(size=200),
    np.array([1.0, np.nan, 2.0, 50.0, 2.5]),
    np.arange(30, dtype=np.int64),
    np.array([True, False, True]),
    pd.array([1, None, 3, 40], dtype="Int64"),
], ids=lambda v: str(v.dtype))
def test_zscores_match_pandas_and_scipys_normal(values):
    s = pd.Series(values, dtype="float64")
    mean, sd = float(s.mean()), float(s.std())
    z, p, hits = tk.zscores(values, mean, sd, 1.5)
    want = ((s - mean) / sd).to_numpy()
    np.testing.assert_array_equal(np.isnan(z), np.isnan(want))
    np.testing.assert_allclose(z[~np.isnan(z)], want[~np.isnan(want)], rtol=0, atol=0)
    np.testing.assert_allclose(p[~np.isnan(p)], 2 * (1 - stats.norm.cdf(np.abs(want[~np.isnan(want)]))),
                               rtol=1e-9, atol=1e-15)
    assert hits.tolist() == np.flatnonzero(np.abs(np.nan_to_num(want, nan=0.0)) > 1.5).tolist()
    assert tk.zscore_hits(values, mean, sd, 1.5).tolist() == hits.tolist()


def test_zscores_of_a_float32_column_round_as_pandas_does():
    values = (RNG.normal(size=50) * 1000).astype(np.float32)
    s = pd.Series(values)
    mean, sd = float(s.mean()), float(s.std())
    z, _, _ = tk.zscores(values, mean, sd, 3.0, single=True)
    assert z.tolist() == ((s - np.float32(mean)) / np.float32(sd)).astype(float).tolist()


@pytest.mark.parametrize("mean, sd", [(2.0, 0.0), (np.nan, 1.0)])
def test_zscores_without_spread_or_mean_flag_nothing_undefined(mean, sd):
    values = np.array([2.0, 2.0, 3.0])
    z, p, hits = tk.zscores(values, mean, sd, 3.0)
    if sd == 0.0:
        assert math.isnan(z[0]) and math.isinf(z[2]) and hits.tolist() == [2]
    else:
        assert np.isnan(z).all() and hits.tolist() == []


@pytest.mark.parametrize("values", [
    np.array([3.0, 1.0, 2.0]),
    np.array([1.0, 2.0, 2.0, 3.0, 2.0]),
    RNG.integers(0, 5, 100).astype(float),
    np.array([-np.inf, 0.0, np.inf, 0.0]),
    np.array([], dtype=float),
], ids=lambda v: str(len(v)))
def test_average_ranks_match_scipy_rankdata(values):
    assert tk.average_ranks(values).tolist() == stats.rankdata(values, method="average").tolist()


@pytest.mark.parametrize("ranked", [False, True], ids=["pearson", "spearman"])
def test_pair_correlations_match_pandas_corr(ranked):
    frame = RNG.normal(size=(200, 4))
    frame[:, 1] += frame[:, 0]
    frame[:, 3] = np.round(frame[:, 3])  # ties
    got = tk.pair_correlations(frame, ranked)
    want = pd.DataFrame(frame).corr(method="spearman" if ranked else "pearson").to_numpy()
    for i in range(4):
        for j in range(i + 1, 4):
            assert got[i, j] == pytest.approx(want[i, j], rel=1e-12, abs=1e-14)
    assert (np.tril(got) == 0).all()


def test_pair_correlations_of_identical_columns_are_clipped_to_one():
    col = RNG.normal(size=1000)
    got = tk.pair_correlations(np.column_stack([col, col, -col]))
    assert got[0, 1] <= 1.0 and got[0, 1] == pytest.approx(1.0) and got[0, 2] >= -1.0


@pytest.mark.parametrize("frame", [
    np.column_stack([np.arange(5.0), np.full(5, 2.0)]),  # constant column
    np.column_stack([np.arange(5.0), [1.0, np.inf, 2.0, 3.0, 4.0]]),
], ids=["constant", "inf"])
def test_pair_correlations_refuse_columns_without_a_finite_spread(frame):
    assert tk.pair_correlations(frame) is None


def test_mahalanobis_matches_numpys_formula():
    data = RNG.normal(size=(300, 3)) @ np.array([[1.0, 0.3, 0.0], [0.0, 1.0, 0.5], [0.0, 0.0, 1.0]])
    data[7, 1] = np.nan
    mean = np.nanmean(data, axis=0)
    inv = np.linalg.inv(np.cov(data[~np.isnan(data).any(axis=1)], rowvar=False))
    diff = data - mean
    want = np.sqrt(np.einsum("ij,ij->i", diff @ inv, diff))
    got = tk.mahalanobis(data, mean, inv)
    assert math.isnan(got[7])
    np.testing.assert_allclose(np.delete(got, 7), np.delete(want, 7), rtol=1e-12)


@pytest.mark.parametrize("values, fewer", [
    (np.array([], dtype=float), True),
    (np.array([1.0]), True),
    (np.array([np.nan, np.nan]), True),  # every NaN counts as one value
    (np.array([np.nan, 1.0]), False),
    (np.array([0.0, -0.0]), True),
    (np.array([2, 2, 2], dtype=np.int8), True),
    (np.array([2, 2, 3], dtype=np.uint16), False),
    (np.array([True, True]), True),
    (np.array([True, False]), False),
])
def test_fewer_than_two_distinct(values, fewer):
    assert tk.fewer_than_two_distinct(values) is fewer


@pytest.mark.parametrize("values, rows, ratio", [
    (np.zeros(5000), 5000, 0.001),  # 1 of 5000 < 0.001
    (np.arange(5000) % 5, 5000, 0.001),  # 5 of 5000 reaches it
    (np.array([np.nan] * 3000 + [1.0] * 3000), 6000, 0.001),
    (RNG.normal(size=100), 100, 0.5),
    (np.arange(10, dtype=np.int64), 10, 1.5),
])
def test_distinct_below_share_counts_distinct_values(values, rows, ratio):
    distinct = len(pd.unique(values))
    assert tk.distinct_below_share(values, rows, ratio) is (distinct / rows < ratio)


@pytest.mark.parametrize("x, y", [
    (RNG.normal(size=100), RNG.normal(size=100)),
    (np.arange(10, dtype=np.int64), np.arange(10, dtype=np.float32) ** 2),
    (np.arange(10, dtype=float), np.arange(10, dtype=float)),
    (np.array([1.0, np.nan, 3.0]), np.array([1.0, 2.0, 3.0])),
], ids=["normal", "mixed", "perfect", "nan"])
def test_pearson_extended_matches_numpy_corrcoef(x, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = float(np.corrcoef(x.astype(float), y.astype(float))[0, 1])
    got = tk.pearson_extended(x, y)
    assert (math.isnan(got) and math.isnan(want)) or got == pytest.approx(want, rel=1e-14)
    assert -1.0 <= got <= 1.0 or math.isnan(got)


@pytest.mark.parametrize("call", [
    lambda big: tk.median(big["x"]),
    lambda big: tk.median_deviation(big["x"], 0.0),
    lambda big: tk.zscores(big["x"], 0.0, 1.0, 3.0),
    lambda big: tk.average_ranks(big["x"]),
    lambda big: tk.mahalanobis(big["m"], np.zeros(3), np.eye(3)),
    lambda big: tk.distinct_below_share(big["x"], len(big["x"]), 2.0),
], ids=["median", "median_deviation", "zscores", "average_ranks", "mahalanobis", "distinct"])
def test_kernels_let_other_threads_run(call, ran_beside):
    big = {"x": RNG.normal(size=2_000_000), "m": RNG.normal(size=(1_000_000, 3))}
    assert ran_beside(lambda: call(big)) > 0
