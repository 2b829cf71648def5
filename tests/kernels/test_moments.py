"""Moment kernels (src/kernels/moments.h) against numpy, SciPy and pandas."""
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import quor_lumbrel._toolkit_kernels as tk

RNG = np.random.default_rng(3)


def close(got, want, rel=1e-12):
    if isinstance(want, float) and math.isnan(want):
        return math.isnan(got)
    return got == pytest.approx(want, rel=rel, abs=1e-12)


@pytest.mark.parametrize("values", [
    RNG.normal(size=100),
    RNG.exponential(size=1000) * 1e4,
    np.array([1.0, 2.0, 4.0, 8.0, 16.0]),
    np.array([1.0, 2.0, 3.0]),  # n = 3: skewness corrected, kurtosis biased
    np.array([1.0, 5.0]),  # n = 2: both biased
    np.arange(50, dtype=np.int64),
    np.arange(40, dtype=np.int16) % 7,
    np.array([True, False, False, True, True]),
    RNG.normal(size=200).astype(np.float32),
], ids=lambda v: f"{v.dtype}-{len(v)}")
def test_moments_match_numpy_and_scipy(values):
    x = values.astype(np.float64)
    m = tk.moments(values)
    assert m["n"] == len(x)
    assert m["mean"] == np.mean(x)  # numpy's pairwise sum: the same bits
    assert close(m["var"], float(np.var(x, ddof=1)))
    assert close(m["m2"], float(np.var(x)))
    assert close(m["skew"], float(stats.skew(x, bias=False)), rel=1e-9)
    assert close(m["kurt"], float(stats.kurtosis(x, bias=False, fisher=False)), rel=1e-9)


@pytest.mark.parametrize("values, n", [
    (np.array([1.0, np.nan, 3.0, np.nan, 8.0]), 3),
    (np.array([np.nan, np.nan]), 0),
    (np.array([], dtype=float), 0),
    (np.array([np.inf, 1.0, 2.0]), 3),
])
def test_moments_skip_nan_values(values, n):
    m = tk.moments(values)
    present = values[~np.isnan(values)]
    assert m["n"] == n
    if n:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert close(m["mean"], float(np.mean(present)))
    else:
        assert math.isnan(m["mean"]) and math.isnan(m["var"])


@pytest.mark.parametrize("value, n", [(0.1, 7), (3.0, 1000), (-1e300, 3), (0.1, 1000)])
def test_constant_columns_have_no_spread_and_no_shape(value, n):
    m = tk.moments(np.full(n, value))
    assert m["flat"] and m["mean"] == value and m["var"] == 0.0
    assert math.isnan(m["skew"]) and math.isnan(m["kurt"])


def test_one_value_has_a_mean_and_nothing_else():
    m = tk.moments(np.array([4.0]))
    assert m["n"] == 1 and m["mean"] == 4.0
    assert math.isnan(m["var"]) and math.isnan(m["skew"])


def test_without_higher_moments_only_count_mean_and_variance():
    m = tk.moments(RNG.normal(size=50), higher=False)
    assert not math.isnan(m["var"]) and math.isnan(m["m3"]) and math.isnan(m["m4"])


def test_strided_columns_read_their_own_values():
    frame = RNG.normal(size=(300, 3))
    col = frame[:, 1]
    assert tk.moments(col)["mean"] == np.mean(np.ascontiguousarray(col))


@pytest.mark.parametrize("x, y", [
    (RNG.normal(size=200), RNG.normal(size=200)),
    (np.array([1.0, 2.0, np.nan, 4.0, 5.0]), np.array([2.0, np.nan, 3.0, 8.0, 10.0])),
    (np.arange(30, dtype=np.int64), (np.arange(30) % 4).astype(float)),
], ids=["normal", "gaps", "ints"])
def test_complete_pearson_matches_pandas_over_complete_rows(x, y):
    r, n = tk.complete_pearson(x, y)
    keep = ~(np.isnan(x.astype(float)) | np.isnan(y.astype(float)))
    assert n == int(keep.sum())
    assert close(r, float(pd.Series(x.astype(float)).corr(pd.Series(y.astype(float)))))


@pytest.mark.parametrize("x, y", [
    (np.full(10, 0.1), np.arange(10.0)),  # constant side
    (np.array([1.0, np.nan]), np.array([1.0, 2.0])),  # one pair
    (np.array([], dtype=float), np.array([], dtype=float)),
])
def test_complete_pearson_without_spread_or_pairs_is_nan(x, y):
    r, _ = tk.complete_pearson(x, y)
    assert math.isnan(r)


@pytest.mark.parametrize("call", [
    lambda big: tk.moments(big["x"]),
    lambda big: tk.complete_pearson(big["x"], big["y"]),
], ids=["moments", "complete_pearson"])
def test_kernels_let_other_threads_run(call, ran_beside):
    big = {"x": RNG.normal(size=3_000_000), "y": RNG.normal(size=3_000_000)}
    assert ran_beside(lambda: call(big)) > 0
