"""Histogram and category-count kernels (src/kernels/histogram.h) against numpy and pandas."""
import math

import numpy as np
import pandas as pd
import pytest

import quor_lumbrel._toolkit_kernels as tk

RNG = np.random.default_rng(23)


@pytest.mark.parametrize("values", [
    np.array([5.0]),
    np.array([1.0, 2.0]),
    np.sort(RNG.normal(size=101)),
    np.sort(RNG.integers(-1000, 1000, 57)),
    np.array([-np.inf, 0.0, 1.0]),
    np.array([0.0, 1.0, np.inf]),
], ids=lambda v: f"{v.dtype}-{len(v)}")
@pytest.mark.parametrize("q", [0.0, 0.1, 0.25, 0.5, 0.7, 0.99, 1.0])
def test_lerp_at_is_numpys_linear_percentile(values, q):
    with np.errstate(invalid="ignore"):
        # at q = 1 the largest value (numpy's vectorised interpolation gives NaN there beside an infinite minimum)
        want = float(values[-1]) if q == 1.0 else float(np.percentile(values, q * 100))
    got = tk.lerp_at(values, q)
    assert (math.isnan(got) and math.isnan(want)) or got == want


@pytest.mark.parametrize("a, b, ints", [
    (RNG.normal(size=100), RNG.normal(size=80) + 1, False),
    (RNG.integers(-50, 50, 100), RNG.integers(0, 200, 30), True),
    (np.array([3.0]), np.array([3.0]), False),  # no span: every edge the value
    (np.array([], dtype=float), np.array([1.0, 2.0]), False),
])
@pytest.mark.parametrize("bins", [1, 3, 10])
def test_equal_width_edges_span_both_samples(a, b, ints, bins):
    edges = tk.equal_width_edges(a, b, bins, ints)
    both = np.concatenate([a, b]).astype(float)
    assert len(edges) == bins + 1
    assert edges[0] == both.min() and edges[-1] == both.max()
    steps = np.diff(edges)
    assert (steps >= 0).all()
    np.testing.assert_allclose(steps, (both.max() - both.min()) / bins, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("low, high", [(-1.5e308, 1.7e308), (-np.finfo(float).max, np.finfo(float).max),
                                       (-1e308, 1e308)])
@pytest.mark.parametrize("bins", [1, 4, 10])
def test_equal_width_edges_of_a_range_beyond_the_largest_float_stay_finite_and_even(low, high, bins):
    a, b = np.array([low, 0.0]), np.array([high])
    with np.errstate(over="ignore"):
        assert np.isinf(high - low)
    edges = tk.equal_width_edges(a, b, bins, False)
    assert edges[0] == low and edges[-1] == high and np.isfinite(edges).all()
    # the edges of the same samples halved, doubled back
    np.testing.assert_allclose(edges / 2, np.linspace(low / 2, high / 2, bins + 1), rtol=1e-12)


def test_equal_width_edges_of_two_empty_samples_are_zero_and_with_nan_none():
    assert tk.equal_width_edges(np.array([], float), np.array([], float), 2).tolist() == [0.0, 0.0, 0.0]
    assert len(tk.equal_width_edges(np.array([1.0, np.nan]), np.array([2.0]), 2)) == 0


@pytest.mark.parametrize("values, edges", [
    (RNG.normal(size=50), np.linspace(-2, 2, 9)),
    (RNG.normal(size=20_000), np.linspace(-3, 3, 51)),  # the cell table's path
    (RNG.normal(size=20_000), np.array([-3.0, -0.1, 0.0, 0.0001, 2.9, 3.0])),  # uneven
    (np.array([0.0, 1.0, 2.0, 3.0, np.nan, np.inf, -np.inf]), np.array([0.0, 1.0, 2.0, 3.0])),  # right edge in
    (np.arange(100, dtype=np.int64), np.array([0.0, 10.0, 99.0])),
    (np.array([1.0, 1.0]), np.array([1.0, 1.0])),  # one empty-width bin
    (np.array([], dtype=float), np.array([0.0, 1.0])),
], ids=lambda v: f"{v.dtype}-{len(v)}")
def test_bin_counts_match_np_histogram(values, edges):
    want, _ = np.histogram(values[np.isfinite(values.astype(float))], bins=edges)
    assert tk.bin_counts(values, edges).tolist() == want.tolist()


def expected_counts(a, b):
    order = pd.unique(pd.Series(np.concatenate([a, b]).astype(float)))
    ca = [int(np.sum((a == k) | (np.isnan(k) & np.isnan(a.astype(float))))) for k in order]
    cb = [int(np.sum((b == k) | (np.isnan(k) & np.isnan(b.astype(float))))) for k in order]
    return ca, cb


@pytest.mark.parametrize("a, b, as_double, dense", [
    (np.array([3, 1, 3, 2]), np.array([2, 5, 5]), False, True),
    (RNG.integers(-5, 5, 300), RNG.integers(0, 9, 200), False, True),
    (np.array([0, 2**40, 0]), np.array([2**40]), False, True),  # too wide for the table
    (RNG.integers(-5, 5, 300), RNG.integers(0, 9, 200), False, False),
    (np.array([1.5, np.nan, 1.5, -0.0]), np.array([0.0, np.nan, 2.5]), True, True),
    (np.array([], dtype=np.int64), np.array([4, 4]), False, True),
])
def test_category_counts_in_order_of_first_appearance(a, b, as_double, dense):
    ca, cb, used_dense = tk.category_counts(a, b, as_double, dense)
    assert (ca.tolist(), cb.tolist()) == expected_counts(a, b)
    wide = len(a) + len(b) and (max(np.max(a, initial=0), np.max(b, initial=0)) - min(np.min(a, initial=0), np.min(b, initial=0))) >= 1 << 16
    assert used_dense is bool(dense and not as_double and not wide)


@pytest.mark.parametrize("call", [
    lambda big: tk.bin_counts(big["x"], np.linspace(-3, 3, 21)),
    lambda big: tk.category_counts(big["i"], big["i"]),
    lambda big: tk.equal_width_edges(big["x"], big["x"], 10),
], ids=["bin_counts", "category_counts", "equal_width_edges"])
def test_kernels_let_other_threads_run(call, ran_beside):
    big = {"x": RNG.normal(size=3_000_000), "i": RNG.integers(0, 50, 3_000_000)}
    assert ran_beside(lambda: call(big)) > 0
