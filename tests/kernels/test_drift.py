"""Drift kernels (src/kernels/shares.h, two_sample_ks.h) against numpy and SciPy."""
import math

import numpy as np
import pytest
from scipy import special, stats
from scipy.spatial import distance

import quor_lumbrel._toolkit_kernels as tk

RNG = np.random.default_rng(5)


def expected_psi(e, a):
    e = np.where(np.asarray(e, float) == 0, 0.0001, e)
    a = np.where(np.asarray(a, float) == 0, 0.0001, a)
    return float(sum((x - y) * math.log(x / y) for x, y in zip(e, a)))


@pytest.mark.parametrize("e, a", [
    ([0.2, 0.3, 0.5], [0.25, 0.25, 0.5]),
    ([0.0, 0.5, 0.5], [0.5, 0.5, 0.0]),  # empty bins count as 0.0001
    ([1.0], [1.0]),
    ([], []),
    (RNG.dirichlet(np.ones(20)), RNG.dirichlet(np.ones(20))),
])
def test_psi_sums_the_bin_terms_in_bin_order(e, a):
    assert tk.psi(np.asarray(e, float), np.asarray(a, float)) == pytest.approx(expected_psi(e, a), rel=1e-14, abs=0)


@pytest.mark.parametrize("x, y", [
    (0.5, 0.25), (0.0, 0.3), (0.0, 0.0), (0.3, 0.0), (-0.1, 0.5), (0.5, -0.1),
    (np.nan, 0.5), (0.5, np.nan), (np.inf, 1.0), (1.0, np.inf), (np.inf, np.inf),
])
def test_rel_entr_matches_scipy(x, y):
    want = float(special.rel_entr(x, y))
    got = tk.rel_entr(x, y)
    assert (math.isnan(got) and math.isnan(want)) or got == want


@pytest.mark.parametrize("p, q", [
    ([0.2, 0.3, 0.5], [0.25, 0.25, 0.5]),
    ([1.0, 0.0], [0.0, 1.0]),  # disjoint: sqrt(ln 2)
    ([2.0, 6.0, 2.0], [1.0, 1.0, 1.0]),  # scaled to sum 1 first
    ([0.5, 0.5], [0.5, 0.5]),
    (RNG.dirichlet(np.ones(30)), RNG.dirichlet(np.ones(30))),
    (np.arange(1, 6, dtype=np.int64), np.arange(5, 0, -1, dtype=np.int64)),
])
def test_jensen_shannon_matches_scipy(p, q):
    want = distance.jensenshannon(np.asarray(p, float), np.asarray(q, float))
    assert tk.js_of_shares(np.asarray(p), np.asarray(q)) == pytest.approx(want, rel=1e-12, abs=1e-15)


def order_keys(values):
    """Order keys computed by numpy: the unsigned order of the keys is the order of the values."""
    values = np.asarray(values)
    if values.dtype.kind == "f":
        bits = (values.astype(np.float64) + 0.0).view(np.uint64)  # -0.0 + 0.0 is 0.0
        sign = np.uint64(1 << 63)
        return np.where(bits & sign, ~bits, bits | sign)
    return values.astype(np.int64).view(np.uint64) ^ np.uint64(1 << 63)


@pytest.mark.parametrize("values", [
    np.array([], dtype=float),
    np.array([3.0]),
    np.array([0.0, -0.0, -1.5, np.inf, -np.inf, 1e-310, -1e-310, 2.0]),
    RNG.normal(size=255),
    RNG.normal(size=256),  # the radix sort's smallest input
    RNG.normal(size=70_000) * 1e3,
    RNG.normal(size=5_000).round(0),  # few distinct values: digits of many passes agree
    RNG.integers(-2**62, 2**62, size=3000),
    RNG.integers(-5, 5, size=3000).astype(np.int8),
    RNG.integers(0, 2**32 - 1, size=3000, dtype=np.uint32),
], ids=lambda v: f"{v.dtype}-{len(v)}")
def test_sorted_keys_are_the_sorted_order_keys(values):
    got = tk.sorted_keys(values)
    assert got.tolist() == np.sort(order_keys(values)).tolist()


SAMPLES = [
    (RNG.normal(size=40), RNG.normal(size=55) + 0.3),
    (RNG.normal(size=300), RNG.normal(size=300)),  # equal sizes
    (RNG.integers(0, 5, 500).astype(float), RNG.integers(0, 6, 400).astype(float)),  # heavy ties
    (np.array([1.0]), np.array([2.0])),
    (np.array([1.0, 1.0]), np.array([1.0, 1.0])),  # identical: 0
    (np.array([-np.inf, 0.0, np.inf]), np.array([0.0, -0.0, 5.0])),
    (RNG.integers(-100, 100, 700), RNG.integers(-100, 100, 800).astype(np.int32)),
    (RNG.integers(0, 100, 200), RNG.normal(size=100) * 50),  # ints pooled with floats compare as floats
    (np.array([True, False, True]), np.array([False, False])),
    (RNG.normal(size=80_000), RNG.normal(size=90_000) * 1.01),  # both sorted on threads of their own
]


@pytest.mark.parametrize("a, b", SAMPLES, ids=lambda v: f"{v.dtype}-{len(v)}")
def test_ks_statistic_equals_scipys_to_the_last_bit(a, b):
    want = stats.ks_2samp(a.astype(float) if a.dtype == bool else a, b.astype(float) if b.dtype == bool else b).statistic
    assert tk.ks_statistic(a, b) == want


@pytest.mark.parametrize("a, b", [s for s in SAMPLES if max(len(s[0]), len(s[1])) <= 1000],
                         ids=lambda v: f"{v.dtype}-{len(v)}")
def test_ks_exact_p_equals_scipys_exact_p_value(a, b):
    a, b = a.astype(float), b.astype(float)
    result = stats.ks_2samp(a, b, method="exact")
    got = tk.ks_exact_p(result.statistic, len(a), len(b))
    assert got is not None and got == pytest.approx(result.pvalue, rel=1e-12, abs=1e-300)


@pytest.mark.parametrize("d, n1, n2", [(0.0, 5, 7), (1.0, 3, 3), (1.0, 4, 9), (0.5, 10, 10)])
def test_ks_exact_p_at_the_ends_of_the_statistic(d, n1, n2):
    p = tk.ks_exact_p(d, n1, n2)
    assert p is not None and 0.0 <= p <= 1.0
    if d == 0.0:
        assert p == 1.0


@pytest.mark.parametrize("d, n1, n2", [(-0.5, 5, 7), (1.5, 5, 7), (np.nan, 5, 5), (-1.0, 4, 4)])
def test_ks_exact_p_has_no_value_for_a_statistic_outside_zero_to_one(d, n1, n2):
    assert tk.ks_exact_p(d, n1, n2) is None


@pytest.mark.parametrize("call", [
    lambda big: tk.ks_statistic(big["x"], big["y"]),
    lambda big: tk.sorted_keys(big["x"]),
    lambda big: tk.psi(big["x"], big["y"]),
    lambda big: tk.js_of_shares(np.abs(big["x"]), np.abs(big["y"])),
], ids=["ks_statistic", "radix_sort", "psi", "js"])
def test_kernels_let_other_threads_run(call, ran_beside):
    big = {"x": RNG.normal(size=2_000_000), "y": RNG.normal(size=2_000_000)}
    assert ran_beside(lambda: call(big)) > 0


def test_kolmogorov_smirnov_measure_lets_other_threads_run(ran_beside):
    from quor_lumbrel.core.measures import drift_measures
    a, b = RNG.normal(size=2_000_000), RNG.normal(size=2_000_000) + 0.01
    assert ran_beside(lambda: drift_measures.kolmogorov_smirnov(a, b)) > 0
