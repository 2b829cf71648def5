"""The segment trees' per-bucket scorers against NumPy and SciPy.

`quor_lumbrel._toolkit_tree_kernels` hands NumPy arrays to the kernels of
src/kernels/tree_scores.h: the Pearson moment sweep of the standalone trees,
the side sums behind the mask trees' Pearson and rate scores, and the count
tables of the concept-drift tree. Each is compared with the same quantity
formed from the side rows directly.
"""
import gc
import warnings

import numpy as np
import pytest
from scipy.spatial.distance import jensenshannon
from scipy.stats import entropy

import quor_lumbrel._toolkit_tree_kernels as tk

NAN = np.nan
RNG = np.random.default_rng(7)


def corr(a, b):
    """np.corrcoef's r, NaN under two rows or for a constant side."""
    a, b = np.asarray(a, float), np.asarray(b, float)
    if len(a) < 2:
        return NAN
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        return float(np.corrcoef(a, b)[0, 1])


def sides(column, cut, continuous):
    """Row flags of the two sides: "<= cut" / "> cut" (no missing value on either), or "== cut" / the rest."""
    column = np.asarray(column, float)
    with np.errstate(invalid="ignore"):
        if continuous:
            return column <= cut, column > cut
        left = column == cut
        return left, ~left


def same(got, want, rel=1e-9):
    got, want = np.asarray(got, float), np.asarray(want, float)
    assert got.shape == want.shape
    assert np.array_equal(np.isnan(got), np.isnan(want)), (got, want)
    ok = ~np.isnan(want)
    np.testing.assert_allclose(got[ok], want[ok], rtol=rel, atol=1e-12)


# ---- Pearson moment sweep of the standalone proxy and correlation trees ----------------------------

def pearson_split(feat, target, column, cut, min_samples, priv=None, unpriv=None):
    left, right = sides(column, cut, True)
    if left.sum() < 2 or right.sum() < 2:
        return 0.0
    best = 0.0
    for side in (left, right):
        if priv is None:
            if side.sum() <= min_samples:
                continue
            s = abs(corr(feat[side], target[side]))
        else:
            p, u = side & priv, side & unpriv
            s = abs(corr(feat[p], target[p]) - corr(feat[u], target[u]))
            if side.sum() < min_samples:
                continue
        if not np.isnan(s):
            best = max(best, s)
    return best


def sweep_data(kind, n=120):
    rng = np.random.default_rng(3)
    column = rng.normal(size=n).round(1)
    feat = rng.normal(size=n)
    target = feat * (column > 0) + rng.normal(scale=0.5, size=n)
    if kind == "constant side":
        feat[column <= 0] = 1.5  # one side of most cuts is constant: its r is NaN
    elif kind == "ties":
        column = rng.integers(0, 4, n).astype(float)
    elif kind == "one value":
        column = np.full(n, 2.0)
    elif kind == "flags":
        feat = rng.integers(0, 2, n).astype(float)
    return feat, target, column


@pytest.mark.parametrize("kind", ["plain", "constant side", "ties", "one value", "flags"])
@pytest.mark.parametrize("groups", [False, True])
@pytest.mark.parametrize("min_samples", [2, 30])
def test_pearson_sweep_is_the_exact_best_split(kind, groups, min_samples):
    feat, target, column = sweep_data(kind)
    priv = np.arange(len(feat)) % 3 != 0 if groups else None
    unpriv = ~priv if groups else None
    cands = np.unique(np.quantile(column, np.linspace(0.05, 0.95, 19)))
    cands = np.append(cands, NAN)  # a NaN cut selects no row: 0.0
    got = np.array(tk.pearson_sweep(feat, target, column, cands, min_samples, False, priv, unpriv))
    want = np.array([pearson_split(feat, target, column, c, min_samples, priv, unpriv) for c in cands])
    kept = ~np.isnan(got)
    # every score given is exact; a candidate is left out only when it cannot be the best
    np.testing.assert_allclose(got[kept], want[kept], rtol=1e-12, atol=0)
    assert kept[want >= want.max() - 1e-9].all()
    assert got[kept].max() == pytest.approx(want.max(), rel=1e-12, abs=0)


def test_pearson_sweep_argument_order_and_empty_candidates():
    feat, target, column = sweep_data("plain")
    cands = np.array([-0.5, 0.0, 0.5])
    a = tk.pearson_sweep(feat, target, column, cands, 2, True)
    b = tk.pearson_sweep(feat, target, column, cands, 2, False)
    assert np.allclose(np.nan_to_num(a, nan=-1), np.nan_to_num(b, nan=-1), rtol=1e-12)
    assert tk.pearson_sweep(feat, target, column, np.array([], float), 2, False) == []
    with pytest.raises(ValueError, match="missing"):
        tk.pearson_sweep(np.r_[feat[:-1], NAN], target, column, cands, 2, False)


# ---- side sums of the mask trees' Pearson scores ------------------------------------------------------

COLUMN = np.array([0.5, 2.0, NAN, -1.0, 2.0, 3.5, 1.0, 2.0, -1.0, 0.0, 3.5, 1.0])
# Cuts of a continuous column come from its present values; only "==" meets a NaN candidate (it equals no row).
CUTS = {"cuts": np.array([-1.0, 0.5, 2.0]), "one": np.array([1.0]), "with nan": np.array([0.0, 2.0, NAN]),
        "none": np.array([], float)}


def cases(continuous):
    return [k for k in CUTS if not (continuous and k == "with nan")]


CUT_CASES = [(k, c) for c in (True, False) for k in cases(c)]


@pytest.mark.parametrize("cuts, continuous", CUT_CASES)
@pytest.mark.parametrize("weights", ["all rows", "a group", "no row"])
def test_pearson_sides_are_np_corrcoef(cuts, continuous, weights):
    rng = np.random.default_rng(11)
    x, y = rng.normal(size=len(COLUMN)), rng.normal(size=len(COLUMN))
    w = {"all rows": None, "a group": (np.arange(len(x)) % 2).astype(float), "no row": np.zeros(len(x))}[weights]
    left, right = tk.pearson_sides(COLUMN, CUTS[cuts], continuous, x, y, w)
    sel = np.ones(len(x), bool) if w is None else w.astype(bool)
    want_l, want_r = [], []
    for c in CUTS[cuts]:
        l, r = sides(COLUMN, c, continuous)
        want_l.append(corr(x[l & sel], y[l & sel]))
        want_r.append(corr(x[r & sel], y[r & sel]))
    same(left, want_l)
    same(right, want_r)


def test_pearson_sides_of_a_constant_side_are_nan():
    x = np.array([1.0, 1.0, 1.0, 2.0, 3.0, 5.0])
    y = np.array([3.0, 1.0, 2.0, 2.0, 7.0, 5.0])
    column = np.array([0.0, 0.0, 0.0, 1.0, 1.0, 1.0])
    left, right = tk.pearson_sides(column, np.array([0.0]), True, x, y)
    assert np.isnan(left[0]) and right[0] == pytest.approx(corr(x[3:], y[3:]), rel=1e-12)


# ---- rate metrics of the mask metric tree ---------------------------------------------------------------

def rate(pred, label, kind, outcome):
    if kind == "accuracy":
        hits, counted = pred == label, np.ones(len(pred), bool)
    elif kind == "positive":
        hits = (pred == outcome) if outcome is not None else np.zeros(len(pred), bool)
        counted = np.ones(len(pred), bool)
    else:
        counted = (label == outcome) if outcome is not None else np.zeros(len(pred), bool)
        hits = counted & (pred == label)
    return hits.sum() / counted.sum() if counted.sum() else NAN


@pytest.mark.parametrize("kind, outcome", [("accuracy", None), ("positive", 1), ("positive", None),
                                           ("true_positive", 1), ("true_negative", 0), ("true_positive", 7)])
@pytest.mark.parametrize("cuts, continuous", [("cuts", True), ("with nan", False)])
@pytest.mark.parametrize("groups", [False, True])
def test_rate_sides_are_the_side_rates(kind, outcome, cuts, continuous, groups):
    rng = np.random.default_rng(5)
    n = len(COLUMN)
    pred, label = rng.integers(0, 2, n).astype(float), rng.integers(0, 2, n).astype(float)
    priv = np.arange(n) % 3 == 0 if groups else None
    unpriv = np.arange(n) % 3 == 1 if groups else None
    cands = CUTS[cuts]
    nl, nr, left, right = tk.rate_sides(COLUMN, cands, continuous, pred, label, kind, outcome, priv, unpriv)
    want = {"nl": [], "nr": [], "l": [], "r": []}
    for c in cands:
        l, r = sides(COLUMN, c, continuous)
        want["nl"].append(int(l.sum()))
        want["nr"].append(int(r.sum()))
        for key, side in (("l", l), ("r", r)):
            if groups:
                with np.errstate(all="ignore"):
                    v = rate(pred[side & priv], label[side & priv], kind, outcome) - \
                        rate(pred[side & unpriv], label[side & unpriv], kind, outcome)
            else:
                v = rate(pred[side], label[side], kind, outcome)
            want[key].append(v)
    assert nl == want["nl"] and nr == want["nr"]
    same(left, want["l"], rel=1e-15)
    same(right, want["r"], rel=1e-15)


def test_the_counterfactual_difference_is_nan_on_both_sides():
    n = len(COLUMN)
    flags = np.arange(n) % 2 == 0
    nl, nr, left, right = tk.rate_sides(COLUMN, CUTS["cuts"], True, np.ones(n), np.ones(n), "counterfactual", 1,
                                        flags, ~flags)
    assert np.isnan(left).all() and np.isnan(right).all() and nl == [2, 4, 9]


def test_rate_sides_refuse_bad_calls():
    n = len(COLUMN)
    with pytest.raises(ValueError, match="unknown rate"):
        tk.rate_sides(COLUMN, CUTS["one"], True, np.ones(n), np.ones(n), "recall")
    with pytest.raises(ValueError):
        tk.rate_sides(COLUMN, CUTS["one"], True, np.ones(n), np.ones(n - 1), "accuracy")
    with pytest.raises(ValueError, match="ascending"):
        tk.rate_sides(COLUMN, np.array([2.0, 1.0]), True, np.ones(n), np.ones(n), "accuracy")


# ---- count tables of the concept-drift tree ------------------------------------------------------------

def table_score(cx, cy, target_cat, distance):
    """Largest distance over the feature classes both tables hold, of P(target class | feature class)."""
    if cx.sum() == 0 or cy.sum() == 0:
        return None
    seen = np.ones(cx.shape[0], bool) if target_cat else (cx.sum(axis=1) + cy.sum(axis=1)) > 0
    best = None
    for c in range(cx.shape[1]):
        fx, fy = cx[:, c].sum(), cy[:, c].sum()
        if fx == 0 or fy == 0:
            continue
        d = distance(cx[seen, c] / fx, cy[seen, c] / fy)
        best = d if best is None or not best > d else best
    return best


DISTANCES = {"kl": entropy, "js": lambda p, q: jensenshannon(p, q)}
TABLES = {
    "plain": (np.array([[3, 1, 0], [2, 4, 5]]), np.array([[1, 1, 2], [4, 2, 3]])),
    "a target class unseen": (np.array([[3, 1], [0, 0], [2, 4]]), np.array([[1, 1], [0, 0], [4, 2]])),
    "no common feature class": (np.array([[3, 0], [2, 0]]), np.array([[0, 1], [0, 2]])),
    "zero share on one side": (np.array([[3, 2], [0, 4]]), np.array([[1, 1], [2, 3]])),
    "empty": (np.zeros((2, 2)), np.array([[1, 1], [2, 3]])),
    "one cell": (np.array([[5.0]]), np.array([[2.0]])),
}


@pytest.mark.parametrize("table", list(TABLES))
@pytest.mark.parametrize("measure", list(DISTANCES))
@pytest.mark.parametrize("target_cat", [True, False])
def test_table_score_is_scipys_distance(table, measure, target_cat):
    cx, cy = (np.asarray(t, float) for t in TABLES[table])
    T, F = cx.shape
    got = tk.concept_table_score(cx.ravel(), cy.ravel(), T, F, target_cat, measure)
    with np.errstate(all="ignore"):
        want = table_score(cx, cy, target_cat, DISTANCES[measure])
    if want is None:
        assert got is None
    elif np.isinf(want):
        assert got == want
    else:
        assert got == pytest.approx(want, rel=1e-12, abs=1e-15)


def counts(classes_t, classes_f, rows, T, F):
    table = np.zeros((T, F))
    np.add.at(table, (classes_t[rows], classes_f[rows]), 1)
    return table.ravel()


@pytest.mark.parametrize("cuts, continuous", CUT_CASES)
def test_concept_sides_are_the_side_count_tables(cuts, continuous):
    rng = np.random.default_rng(2)
    F, T = 3, 2
    col_x = np.array([0.5, 2.0, NAN, -1.0, 2.0, 3.5, 1.0, 2.0, -1.0, 0.0])
    col_y = np.array([1.0, NAN, 2.0, 0.5, 0.0, -1.0, 3.5])
    fx, tx = rng.integers(0, F, len(col_x)), rng.integers(0, T, len(col_x))
    fy, ty = rng.integers(0, F, len(col_y)), rng.integers(0, T, len(col_y))
    cands = CUTS[cuts]
    got = tk.concept_sides(col_x, col_y, cands, continuous, fx, tx, fy, ty, F, T)
    assert len(got) == len(cands)
    for (nl, nr, lx, ly, rx, ry), c in zip(got, cands):
        lxs, rxs = sides(col_x, c, continuous)
        lys, rys = sides(col_y, c, continuous)
        assert (nl, nr) == (lxs.sum(), rxs.sum())
        for table, t, f, rows in ((lx, tx, fx, lxs), (rx, tx, fx, rxs), (ly, ty, fy, lys), (ry, ty, fy, rys)):
            assert table == counts(t, f, rows, T, F).tolist()


def test_concept_sides_refuse_classes_out_of_range():
    col = np.array([0.0, 1.0])
    with pytest.raises(ValueError, match="feature class"):
        tk.concept_sides(col, col, np.array([0.5]), True, np.array([0, 3]), np.array([0, 0]), np.array([0, 0]),
                         np.array([0, 0]), 2, 1)
    with pytest.raises(ValueError, match="target class"):
        tk.concept_sides(col, col, np.array([0.5]), True, np.array([0, 0]), np.array([0, 0]), np.array([0, 0]),
                         np.array([-1, 0]), 2, 1)


# ---- the interpreter lock ----------------------------------------------------------------------------

BIG = 1_000_000


@pytest.mark.parametrize("call", [
    lambda c, x, y, f: tk.pearson_sides(c, np.linspace(-1, 1, 32), True, x, y, f),
    lambda c, x, y, f: tk.rate_sides(c, np.linspace(-1, 1, 32), True, (x > 0) * 1.0, (y > 0) * 1.0, "accuracy",
                                     None, f, 1 - f),
    lambda c, x, y, f: tk.pearson_sweep(x, y, c, np.linspace(-1, 1, 8), 50, False),
    lambda c, x, y, f: tk.concept_sides(c, c, np.linspace(-1, 1, 32), True, (x > 0) * 1, (y > 0) * 1, (x > 0) * 1,
                                        (y > 0) * 1, 2, 2),
], ids=["pearson sides", "rate sides", "pearson sweep", "concept sides"])
def test_large_columns_are_scored_without_the_lock(call, ran_beside):
    c, x, y = RNG.normal(size=BIG), RNG.normal(size=BIG), RNG.normal(size=BIG)
    f = (RNG.random(BIG) < 0.5).astype(float)
    assert ran_beside(lambda: call(c, x, y, f)) > 0


def test_small_columns_keep_the_lock(ran_beside):
    # taking the lock back after a release would cost the many small calls of a search more than their work
    c, x, y = RNG.normal(size=1000), RNG.normal(size=1000), RNG.normal(size=1000)
    cuts = np.linspace(-1, 1, 32)
    # no collection meanwhile: a finalizer of earlier tests' garbage that waits on I/O lets the other thread run
    gc.collect()
    gc.disable()
    try:
        assert ran_beside(lambda: tk.pearson_sides(c, cuts, True, x, y), tries=3) == 0
    finally:
        gc.enable()

