"""The segment trees' split kernels against NumPy and SciPy.

`quor_lumbrel._toolkit_tree_kernels` hands NumPy arrays to the kernels of
src/kernels/tree_splits.h through the same glue the trees use.
"""
import sys
import threading
import time

import numpy as np
import pytest
from scipy.stats import ks_2samp

import quor_lumbrel._toolkit_tree_kernels as tk

NAN, INF = np.nan, np.inf

COLUMNS = {
    "floats": np.array([0.5, 2.0, NAN, -1.0, 2.0, INF, 3.5, -INF]),
    "ints": np.array([3, 1, 2, 2, 0, 5, 1, 4], dtype=np.int64),
    "bools": np.array([True, False, True, True, False, False, True, False]),
    "one value": np.full(8, 7.0),
    "all missing": np.full(8, NAN),
}
CANDIDATES = {"cuts": np.array([-1.0, 1.0, 2.0, 4.0]), "one": np.array([2.0]), "with nan": np.array([0.0, 2.0, NAN]),
              "none": np.array([], dtype=float)}


def expected_buckets(col, cands, continuous):
    col, cands = np.asarray(col, float), np.asarray(cands, float)
    present = cands[~np.isnan(cands)]
    out = []
    for v in col:
        if np.isnan(v):
            out.append(-1)
        elif continuous:
            out.append(int(np.searchsorted(present, v, side="left")))
        else:
            hit = np.flatnonzero(present == v)
            out.append(int(hit[0]) if len(hit) else -1)
    return out


# Cuts are quantiles of present values: a missing candidate is only ever a category.
@pytest.mark.parametrize("col, cands, continuous", [
    (col, cands, continuous) for col in COLUMNS for cands in CANDIDATES for continuous in (True, False)
    if not (continuous and np.isnan(CANDIDATES[cands]).any())])
def test_buckets_and_side_sums(col, cands, continuous):
    column, candidates = COLUMNS[col], CANDIDATES[cands]
    assert tk.buckets(column, candidates, continuous) == expected_buckets(column, candidates, continuous)
    weights = np.arange(1.0, len(column) + 1)
    lw, ln, rw, rn = tk.side_weights(column, candidates, continuous, weights)
    values = column.astype(float)
    for i, c in enumerate(candidates):
        if continuous:
            left, right = values <= c, values > c  # a missing value is on neither side
        else:
            left = values == c
            right = ~left
        assert (lw[i], ln[i]) == (weights[left].sum(), left.sum())
        assert (rw[i], rn[i]) == (weights[right].sum(), right.sum())


# Every length of candidate list up to past a few powers of two, with values on
# each cut, between cuts, beyond both ends, infinite, missing and signed zero:
# the search must land where NumPy's left search does for each of them.
@pytest.mark.parametrize("count", [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100])
@pytest.mark.parametrize("continuous", [True, False])
def test_buckets_for_every_candidate_count(count, continuous):
    cuts = np.cumsum(np.random.default_rng(count).uniform(0.1, 2.0, count)) - count / 2
    between = (cuts[:-1] + cuts[1:]) / 2
    column = np.r_[cuts, between, cuts[0] - 1, cuts[-1] + 1, INF, -INF, NAN, 0.0, -0.0, np.nextafter(cuts, INF),
                   np.nextafter(cuts, -INF)]
    np.random.default_rng(1).shuffle(column)
    assert tk.buckets(column, cuts, continuous) == expected_buckets(column, cuts, continuous)
    with_zero = np.union1d(cuts, [0.0])
    assert tk.buckets(column, with_zero, continuous) == expected_buckets(column, with_zero, continuous)


# Cut lists whose spacing strains a search that looks a value's place up in
# equal cells over the cuts' range: cuts crowded a few ulps apart beside wide
# gaps, a range too wide to subtract, subnormal cuts, an infinite end, and
# columns far beyond the cuts (where (value - first cut) overflows).
def crowded(n):
    return np.r_[1.0 + np.arange(n // 2) * np.spacing(1.0), np.linspace(2.0, 1e6, n - n // 2)]


CUT_SPREADS = {
    "crowded beside wide gaps": crowded(40),
    "one crowded cell and one far cut": np.r_[np.arange(30) * np.spacing(1.0) + 1.0, 1e300],
    "range too wide to subtract": np.r_[-1e308, np.linspace(-1.0, 1.0, 10), 1e308],
    "subnormal": np.arange(1, 21) * 5e-324,
    "tiny range, huge values": np.arange(12) * np.spacing(1e300) + 1e300,
    "infinite first cut": np.r_[-INF, np.linspace(0.0, 5.0, 12)],
    "infinite last cut": np.r_[np.linspace(0.0, 5.0, 12), INF],
    "even quantiles": np.quantile(np.random.default_rng(5).normal(size=5000), np.arange(1, 50) / 50),
}


@pytest.mark.parametrize("spread", list(CUT_SPREADS))
@pytest.mark.parametrize("continuous", [True, False])
@pytest.mark.filterwarnings("ignore:overflow")
def test_buckets_for_cuts_spread_any_way(spread, continuous):
    cuts = np.unique(CUT_SPREADS[spread])
    finite = cuts[np.isfinite(cuts)]
    column = np.r_[cuts, np.nextafter(cuts, INF), np.nextafter(cuts, -INF), (finite[:-1] + finite[1:]) / 2,
                   INF, -INF, NAN, 0.0, -0.0, -1e308, 1e308, 5e-324, -5e-324,
                   finite[0] + np.random.default_rng(0).uniform(0, 1, 200) * (finite[-1] / 2 - finite[0] / 2) * 2,
                   np.random.default_rng(1).normal(size=200) * 1e300]
    np.random.default_rng(2).shuffle(column)
    assert tk.buckets(column, cuts, continuous) == expected_buckets(column, cuts, continuous)


def test_candidates_out_of_order_are_refused():
    assert tk.buckets(np.arange(3.0), np.array([2.0, 1.0]), True) is None
    assert tk.buckets(np.arange(3.0), np.array([1.0, 1.0]), False) is None


@pytest.mark.parametrize("column, step", [
    (np.arange(100.0), 0.1), (np.r_[np.arange(10.0), NAN, NAN], 0.25), (np.array([1, 1, 1, 2, 2, 9]), 0.2),
    (np.array([3.0, 1.0]), 0.5), (np.array([5.0]), 0.01), (np.array([0.1, 0.7, 0.2, 0.9, 0.4]), 0.3),
])
def test_cuts_are_numpy_quantiles_of_the_present_values(column, step):
    present = column[~np.isnan(column)]
    k = int(np.floor(1 / step))
    fractions = [i * step for i in range(1, k)]
    want = np.unique(np.quantile(present, fractions)).tolist() if fractions else [float(np.median(present))]
    assert tk.cuts(column, step) == want


def skew(priv, unpriv, pos, sel):
    p, u = priv & sel, unpriv & sel
    rate = lambda g: pos[g].mean() if g.any() else 0.0
    return abs(rate(u) - rate(p))


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_skew_sweep_and_categories(seed):
    rng = np.random.default_rng(seed)
    n = 60
    group = rng.integers(0, 3, n)  # 2: in neither group
    priv, unpriv, pos = group == 0, group == 1, rng.random(n) < 0.4
    values = rng.integers(0, 8, n).astype(float)
    values[rng.random(n) < 0.1] = NAN
    cands = np.array([1.0, 3.5, 6.0, NAN])
    got = tk.skew_sweep(priv, unpriv, pos, values, cands)
    for c, g in zip(cands, got):
        if np.isnan(c):
            assert g == 0.0
        else:
            want = max(0.0, skew(priv, unpriv, pos, values <= c), skew(priv, unpriv, pos, values > c))
            assert g == pytest.approx(want, abs=1e-15)
    codes = np.where(np.isnan(values), -1, values).astype(int)
    want = max(skew(priv, unpriv, pos, codes == c) for c in range(8))
    assert tk.skew_by_code(priv, unpriv, pos, codes, 8) == pytest.approx(want, abs=1e-15)


@pytest.mark.parametrize("target", [
    np.array([3.0, 1.0, 2.0, 2.0, 5.0, 0.5, 4.0, 2.0, 1.0, 3.0]),
    np.arange(10) % 3,
    np.array([True, False] * 5),
])
def test_ks_split_is_scipys_statistic(target):
    mask = np.array([True] * 8 + [False] * 2)
    rows = np.flatnonzero(mask)
    side = np.array([1, 2, 1, 0, 2, 2, 1, 2])
    want = max(ks_2samp(target, target[rows[side == s]]).statistic for s in (1, 2))
    assert tk.ks_split(target, mask, side) == want
    assert tk.ks_split(target, mask, np.array([1, 2, 2, 2, 2, 2, 2, 2])) == 0.0  # a side of one row


def test_wrong_lengths_are_refused():
    with pytest.raises(ValueError, match="weights has length 2, expected 3"):
        tk.side_weights(np.arange(3.0), np.array([1.0]), True, np.ones(2))
    with pytest.raises(ValueError, match="column has length 4, expected 3"):
        tk.skew_sweep(np.ones(3, bool), np.ones(3, bool), np.ones(3, bool), np.arange(4.0), np.array([1.0]))


def test_the_sweep_lets_go_of_the_interpreter_lock():
    # A second thread counts, giving the lock back after every step; with a
    # switch interval far longer than the test, the interpreter never takes
    # the lock from the main thread, so the count can move between the two
    # ticks only while the sweep runs without the lock, however slow or fast
    # the machine is.
    count, stop = [0], threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    t = threading.Thread(target=counter)
    t.start()
    try:
        column = np.random.default_rng(0).random(2_000_000)
        moved = 0
        for _ in range(20):
            before, after, ok = tk.ticks_around_sweep(column, np.linspace(0, 1, 64), lambda: count[0])
            assert ok
            moved += after > before
        assert moved > 0
    finally:
        stop.set()
        t.join()
        sys.setswitchinterval(old)
