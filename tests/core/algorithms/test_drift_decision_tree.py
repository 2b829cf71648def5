import logging
import math

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.algorithms import QuorDriftDecisionTreePandas as D
from quor_lumbrel.core.measures import DriftMeasure, drift_measure, jensen_shannon, kolmogorov_smirnov
from quor_lumbrel.core.measures import psi as psi_measure


def psi(e, a):
    return sum((p - q) * math.log(p / q) for p, q in zip(e, a))


G = ["a"] * 50 + ["b"] * 50
X = pd.DataFrame({"g": G, "v": (["p"] * 25 + ["q"] * 25) * 2})
Y = pd.DataFrame({"g": G, "v": ["p"] * 25 + ["q"] * 25 + ["p"] * 45 + ["q"] * 5})


def test_end_to_end_against_the_psi_formula():
    t = D(X, Y, "v", categorical=["g", "v"], min_samples=10, is_categorical=True)
    t.build_decision_tree()
    assert math.isclose(t.nodes[0].score, psi([.5, .5], [.7, .3])) and len(t.nodes) == 3
    segs = t.get_segments(simplify=False)
    assert list(segs) == ['`g` != "a"']
    s = segs['`g` != "a"']
    assert math.isclose(s.score, psi([.9, .1], [.5, .5]))
    assert (s.number_of_samples, s.total_number_of_samples) == (50, 100)
    assert t.get_title() == "Feature [v] Drift RCA Decision Tree"
    assert not t.is_split_feature("v") and t.disjoint_mask
    assert not D(X, Y, "v", split_on_features=["g", "v"]).is_split_feature("v")


class Recording:
    """A drift measure that records its calls and scores by the first argument's length."""

    def __init__(self, values=None):
        self.calls, self.values = [], values or {}

    def __call__(self, a, b, **kwargs):
        self.calls.append((list(a), list(b), kwargs))
        return DriftMeasure("rec", self.values.get(len(a), float(len(a))))


def test_argument_order_and_kwargs_reach_every_call():
    x = pd.DataFrame({"c": [1.0, 2, 3, 4, 5, 6], "s": [10, 11, 12, 13, 14, 15]})
    y = pd.DataFrame({"c": [1.0, 2, 3, 4, 5, 6], "s": [20, 21, 22, 23, 24, 25]})
    m = Recording()
    t = D(x, y, "s", measure=m, continuous=["c", "s"], breakpoints=[1, 2], max_depth=1)
    root = _root(t)
    assert root.score == 6.0
    assert m.calls[0] == ([10, 11, 12, 13, 14, 15], [20, 21, 22, 23, 24, 25], {"breakpoints": [1, 2]})
    m.calls.clear()
    t.score_split(root, "c", np.less_equal, 3.0, "<=")
    assert m.calls[0][:2] == ([20, 21, 22], [10, 11, 12])  # comparison values first
    assert m.calls[1][:2] == ([23, 24, 25], [13, 14, 15])


def _root(t):
    t.build_decision_tree()
    return t.nodes[0]


@pytest.mark.parametrize("n_left, min_samples, scores, maximize, expected", [
    (3, 5, {3: 9.0, 37: 1.0}, True, 1.0),     # only the right side is large enough
    (3, 5, {3: 0.1, 37: 1.0}, False, 1.0),
    (37, 5, {37: 9.0, 3: 1.0}, True, 9.0),    # only the left side
    (3, 50, {3: 2.0, 37: 1.0}, True, 2.0),    # both small: the better one
    (3, 50, {3: 2.0, 37: 1.0}, False, 1.0),
    (3, 2, {3: 1.0, 37: 1.0}, True, 1.0),     # tie keeps left
    (1, 2, {}, True, None),                   # fewer than 2 rows on a side
    (39, 2, {}, True, None),
])
def test_side_choice(n_left, min_samples, scores, maximize, expected):
    x = pd.DataFrame({"c": np.arange(40.0), "s": np.zeros(40)})
    t = D(x, x.copy(), "s", measure=Recording(scores), continuous=["c", "s"], min_samples=min_samples,
          maximize=maximize)
    t.build_decision_tree()
    assert t.score_split(t.nodes[0], "c", np.less_equal, float(n_left - 1), "<=") == expected


def test_a_side_without_comparison_rows_gives_way():
    x = pd.DataFrame({"g": ["a"] * 10 + ["b"] * 10, "v": ["p", "q"] * 10})
    y = pd.DataFrame({"g": ["b"] * 20, "v": ["p"] * 15 + ["q"] * 5})
    t = D(x, y, "v", categorical=["g", "v"], is_categorical=True)
    t.build_decision_tree()
    right = psi([.75, .25], [.5, .5])
    assert math.isclose(t.score_split(t.nodes[0], "g", np.equal, "a", "=="), right)


def test_missing_split_values_are_on_neither_side():
    # the right child is "c > v", which no missing value passes; its score must cover exactly those rows
    c = [1.0, 2, 3, 4, np.nan, np.nan]
    x = pd.DataFrame({"c": c, "s": [0, 0, 1, 1, 5, 5]})
    m = Recording()
    t = D(x, x.copy(), "s", measure=m, continuous=["c", "s"], min_samples=2)
    t.build_decision_tree()
    m.calls.clear()
    t.score_split(t.nodes[0], "c", np.less_equal, 2.0, "<=")
    assert m.calls[1][0] == [1, 1]


def test_debug_records(caplog):
    t = D(X, Y, "v", categorical=["g", "v"], min_samples=10, is_categorical=True)
    with caplog.at_level(logging.DEBUG, logger="QuorDriftDecisionTree"):
        t.build_decision_tree()
    texts = [r.getMessage() for r in caplog.records if r.name == "QuorDriftDecisionTree"]
    assert "g == a = 50 members not g == a = 50 members" in texts
    assert any(s.startswith("Score for feature v where not (g == a is ") for s in texts)


def test_max_tree_depth_limits_depth():
    rng = np.random.default_rng(0)
    x = pd.DataFrame({"a": rng.normal(size=300), "b": rng.normal(size=300), "s": rng.normal(size=300)})
    y = x.assign(s=x.s + x.a)
    free = D(x, y, "s", continuous=["a", "b", "s"], threshold=10.0, min_samples=5)
    free.build_decision_tree()
    capped = D(x, y, "s", continuous=["a", "b", "s"], threshold=10.0, min_samples=5, max_tree_depth=1)
    capped.build_decision_tree()
    assert max(n.depth for n in free.nodes) > 1 and max(n.depth for n in capped.nodes) == 1


@pytest.mark.parametrize("measure", [psi_measure, jensen_shannon, kolmogorov_smirnov])
@pytest.mark.parametrize("binning", ["categories", "number categories", "number categories, missing",
                                     "huge integer categories", "breakpoints", "own rows", "own rows, infinities"])
@pytest.mark.parametrize("min_samples, maximize", [(2, True), (30, True), (30, False)])
def test_binned_sweep_matches_the_hook(request, hooked, measure, binning, min_samples, maximize):
    # "own rows": no breakpoints, so every side is binned on its own rows, as the measure bins two samples;
    # with infinities, each side reads them as its own finite extremes
    if binning == "number categories, missing" and min_samples == 2 and measure is psi_measure:
        request.applymarker(pytest.mark.xfail(strict=True, reason="two splits tie up to rounding; the sweep sums the "
                                              "missing-value category in another place than the measure, so the "
                                              "last digit picks the other one"))
    from .conftest import same_tree

    rng = np.random.default_rng(11)
    n = 500
    x = pd.DataFrame({"a": rng.normal(size=n).round(2), "k": rng.integers(0, 4, n), "c": rng.choice(list("pqr"), n)})
    x.loc[rng.choice(n, 12), "a"] = np.nan
    y = x.sample(frac=1.0, random_state=1).reset_index(drop=True)
    if binning == "categories":
        x["s"], y["s"] = rng.choice(list("uvw"), n), np.where(y.k > 1, "u", rng.choice(list("uvw"), n))
        extra = {"is_categorical": True}
    elif binning.startswith("number categories"):  # both zeros one category; all missing values another
        levels = np.array([0.0, -0.0, 1.5, 2.0] + ([np.nan] if "missing" in binning else []))
        x["s"], y["s"] = rng.choice(levels, n), np.where(y.k > 1, 1.5, rng.choice(levels, n))
        extra = {"is_categorical": True}
    elif binning == "huge integer categories":  # 2**53 and 2**53 + 1 are one double, two categories
        levels = np.array([2**53, 2**53 + 1, 7], dtype=np.int64)
        x["s"], y["s"] = rng.choice(levels, n), np.where(y.k > 1, levels[1], rng.choice(levels, n))
        extra = {"is_categorical": True}
    else:
        x["s"], y["s"] = rng.normal(size=n), rng.normal(size=n) + (y.k > 1)
        extra = {"breakpoints": np.linspace(-2.5, 3.5, 9)} if binning == "breakpoints" else {}
        if binning.startswith("own rows"):
            x.loc[rng.choice(n, 15), "s"], y.loc[rng.choice(n, 7), "s"] = np.nan, np.nan
        if binning == "own rows, infinities":
            y.loc[rng.choice(n, 25), "s"], x.loc[rng.choice(n, 6), "s"] = np.inf, -np.inf
            x.loc[x.k == 3, "s"] = np.where(rng.random(int((x.k == 3).sum())) < 0.5, np.inf, x.s[x.k == 3])
    kw = dict(categorical=["k", "c"], continuous=["a"], min_samples=min_samples, maximize=maximize,
              threshold=50.0 if maximize else -1.0, max_depth=3, find_most_granular=True,
              split_on_features=["a", "k", "c"], measure=measure, **extra)
    a, b = D(x, y, "s", **kw), hooked(D)(x, y, "s", **kw)
    a.build_decision_tree()
    b.build_decision_tree()
    assert len(a.nodes) > 3
    same_tree(a, b, rel=1e-9)


def _frames(rng, n, text_score):
    """Mixed frames (object tables): a shift of the score on one group, some missing split values, ties."""
    x = pd.DataFrame({"a": rng.normal(size=n).round(1), "k": rng.integers(0, 4, n), "c": rng.choice(list("pqr"), n)})
    x.loc[rng.choice(n, 9), "a"] = np.nan
    y = x.sample(frac=1.0, random_state=2).reset_index(drop=True)
    if text_score:
        x["s"] = rng.choice(list("uvw"), n)
        y["s"] = np.where(y.c == "p", "u", rng.choice(list("uvw"), n))
    else:
        x["s"] = rng.normal(size=n).round(2)
        y["s"] = rng.normal(size=n).round(2) + 1.5 * (y.c == "p")
    return x, y


def _assert_candidates_score_as_their_splits(fast, node, feature, values, cands, symbol, split, maximize):
    """The candidates' scores of one sweep equal each split's own score (a minimised measure may leave out a
    candidate that cannot be the best)."""
    scores = fast._score_candidates(node, feature, values, cands, symbol)
    assert scores is not None
    want = [fast.score_split(node, feature, split, c, symbol) for c in cands]
    present = [w for w in want if w is not None and w == w]
    for got, w in zip(scores, want):
        if got is not None or maximize:
            assert _same_value(got, w)
        else:
            assert w is None or w > min(present)


def _same_value(got, want):
    if want is None or got is None:
        return got is None and want is None
    return (got != got and want != want) or got == pytest.approx(want, rel=1e-12, abs=0)


@pytest.mark.parametrize("measure", [psi_measure, jensen_shannon, kolmogorov_smirnov])
@pytest.mark.parametrize("text_score", [False, True])
def test_node_scores_are_the_measure_and_scipy_values(measure, text_score):
    from scipy.spatial.distance import jensenshannon
    from scipy.stats import ks_2samp

    x, y = _frames(np.random.default_rng(5), 400, text_score)
    edges = np.linspace(-3, 4, 8)
    extra = {"is_categorical": True} if text_score else {"breakpoints": edges}
    t = D(x, y, "s", categorical=["k", "c"], continuous=["a"], min_samples=20, threshold=50.0, max_depth=3,
          measure=measure, **extra)
    t.build_decision_tree()
    assert len(t.nodes) > 3
    for node in t.nodes:
        xs, ys = t.get_x_masked_feature(node, "s"), t.get_y_masked_feature(node, "s")
        assert _same_value(node.score, measure(xs, ys, **extra).value)
        if text_score:
            cats = sorted(set(xs) | set(ys))
            e = np.array([list(xs).count(c) for c in cats]) / len(xs)
            a = np.array([list(ys).count(c) for c in cats]) / len(ys)
        else:
            e = np.histogram(xs.astype(float), edges)[0] / len(xs)
            a = np.histogram(ys.astype(float), edges)[0] / len(ys)
        if measure is kolmogorov_smirnov:
            codes = {v: i for i, v in enumerate(sorted(set(xs) | set(ys)))}
            as_numbers = (lambda v: np.array([codes[c] for c in v])) if text_score else (lambda v: v.astype(float))
            want = ks_2samp(as_numbers(xs), as_numbers(ys)).pvalue
        elif measure is jensen_shannon:
            want = jensenshannon(e, a)
        else:
            want = psi(np.where(e == 0, 1e-4, e), np.where(a == 0, 1e-4, a))
        assert node.score == pytest.approx(want, rel=1e-9, abs=1e-300)


def _clipped(xs, ys):
    """The two samples with -inf and +inf replaced by their smallest and largest finite value together."""
    xs, ys = np.asarray(xs, dtype=float), np.asarray(ys, dtype=float)
    both = np.concatenate([xs, ys])
    finite = both[np.isfinite(both)]
    return np.clip(xs, finite.min(), finite.max()), np.clip(ys, finite.min(), finite.max())


# Bins of each node's own rows over a float64 score read straight off the
# frame: missing values, a group whose scores are all one value, a few +inf
# (and -inf) in one variant (read as the node's finite extremes), a shift
# planted on one group.
@pytest.mark.parametrize("measure", [psi_measure, jensen_shannon, kolmogorov_smirnov])
@pytest.mark.parametrize("with_inf", [False, True])
def test_node_scores_binned_on_their_own_rows_are_the_measures(measure, with_inf):
    rng = np.random.default_rng(11)
    n = 600
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "s": rng.normal(size=n)})
    y = pd.DataFrame({"a": rng.normal(size=n), "b": rng.normal(size=n), "s": rng.normal(size=n)})
    y.loc[y.a > 0.5, "s"] += 2.0
    for f in (x, y):
        f.loc[f.b < -1.0, "s"] = 0.25
        f.loc[rng.choice(n, 30, replace=False), "s"] = np.nan
    if with_inf:
        y.loc[rng.choice(n, 30, replace=False), "s"] = np.inf
        x.loc[rng.choice(n, 5, replace=False), "s"] = -np.inf
    t = D(x, y, "s", continuous=["a", "b"], min_samples=40, threshold=50.0, max_depth=3, measure=measure)
    t.build_decision_tree()
    assert len(t.nodes) > 3
    for node in t.nodes:
        xs, ys = t.get_x_masked_feature(node, "s"), t.get_y_masked_feature(node, "s")
        assert _same_value(node.score, measure(xs, ys).value)
        if with_inf and measure is not kolmogorov_smirnov:
            present = lambda v: v[~np.isnan(np.asarray(v, dtype=float))]
            assert _same_value(node.score, measure(*_clipped(present(xs), present(ys))).value)


@pytest.mark.parametrize("text_score", [False, True])
@pytest.mark.parametrize("maximize", [False, True])
def test_kolmogorov_smirnov_candidates_match_the_measure_per_side(hooked, text_score, maximize):
    # Smallest p-values are searched with candidates passed over by a lower bound: every score given
    # must be the hook's, the passed-over ones (None) must lose to the best, and the best must be the same.
    rng = np.random.default_rng(8)
    x, y = _frames(rng, 3000, text_score)
    y.loc[rng.choice(3000, 4), "k"] = 9  # a category without base rows
    kw = dict(categorical=["k", "c"], continuous=["a"], min_samples=100, maximize=maximize, measure=kolmogorov_smirnov,
              threshold=-1.0 if not maximize else 2.0, max_depth=2)
    fast, slow = D(x, y, "s", **kw), hooked(D)(x, y, "s", **kw)
    fast.build_decision_tree()
    slow.build_decision_tree()
    from .conftest import same_tree

    same_tree(fast, slow, rel=1e-12)
    for node in fast.nodes[:3]:
        for feature, symbol, split in (("a", "<=", np.less_equal), ("k", "==", np.equal), ("c", "==", np.equal)):
            values = fast.get_x_masked_feature(node, feature)
            cands = np.unique(values.astype(float) if feature == "a" else values)
            cands = np.quantile(cands[~np.isnan(cands)], [0.1, 0.3, 0.5, 0.9]) if feature == "a" else cands
            _assert_candidates_score_as_their_splits(fast, node, feature, values, cands, symbol, split, maximize)


def test_kolmogorov_smirnov_of_texts_with_gaps_is_swept_and_equals_the_measure(hooked):
    # A text score column with None and NaN cells (a tail number left blank): the test leaves them out,
    # as the measure does, and the sweep reads the rest by rank instead of calling the measure per side.
    rng = np.random.default_rng(9)
    x, y = _frames(rng, 3000, True)
    for f in (x, y):
        f["s"] = f["s"].astype(object)
        f.loc[rng.choice(3000, 60, replace=False), "s"] = None
        f.loc[rng.choice(3000, 30, replace=False), "s"] = np.nan
    kw = dict(categorical=["k", "c"], continuous=["a"], min_samples=100, measure=kolmogorov_smirnov, threshold=-1.0,
              max_depth=2)
    fast, slow = D(x, y, "s", **kw), hooked(D)(x, y, "s", **kw)
    fast.build_decision_tree()
    slow.build_decision_tree()
    from .conftest import same_tree

    same_tree(fast, slow, rel=1e-12)
    for node in fast.nodes:
        xs, ys = fast.get_x_masked_feature(node, "s"), fast.get_y_masked_feature(node, "s")
        assert _same_value(node.score, kolmogorov_smirnov(xs, ys).value)
    node = fast.nodes[0]
    values = fast.get_x_masked_feature(node, "c")
    cands = np.unique(values)
    scores = fast._score_candidates(node, "c", values, cands, "==")
    assert scores is not None and len(scores) == len(cands)  # swept, not left to the measure per side


@pytest.mark.parametrize("maximize, min_samples", [(False, 2), (False, 30), (True, 30)])
def test_kolmogorov_smirnov_over_a_many_valued_text_category_keeps_the_hooks_tree(hooked, maximize, min_samples):
    # An id-like text column of a few rows a value (and values of one row, and missing ones): each value is
    # a candidate whose right side is the node less its few rows. The tree must be the hook's, split by split.
    rng = np.random.default_rng(12)
    n = 1500
    ids = np.array([f"id{k:03d}" for k in range(300)], dtype=object)
    x = pd.DataFrame({"a": rng.normal(size=n).round(1), "id": ids[rng.integers(0, 300, n)]})
    y = pd.DataFrame({"a": rng.normal(size=n).round(1), "id": ids[rng.integers(0, 300, n)]})
    x.loc[:9, "id"] = [f"once{k}" for k in range(10)]
    y.loc[rng.choice(n, 20, replace=False), "id"] = None
    x["s"] = rng.normal(size=n).round(2)
    y["s"] = rng.normal(size=n).round(2) + 1.2 * y.id.isin(ids[:30])
    y.loc[rng.choice(n, 15, replace=False), "s"] = np.nan
    kw = dict(categorical=["id"], continuous=["a"], min_samples=min_samples, maximize=maximize,
              threshold=2.0 if maximize else -1.0, max_depth=2, measure=kolmogorov_smirnov)
    fast, slow = D(x, y, "s", **kw), hooked(D)(x, y, "s", **kw)
    fast.build_decision_tree()
    slow.build_decision_tree()
    from .conftest import same_tree

    assert len(fast.nodes) > 1
    same_tree(fast, slow, rel=1e-12)


@pytest.mark.parametrize("min_samples", [2, 400])
@pytest.mark.parametrize("seed", [1, 2])
def test_kolmogorov_smirnov_search_among_close_candidates_keeps_the_hooks_split(hooked, seed, min_samples):
    # A score that drifts a little more with every step of `a`: neighbouring thresholds have p-values within
    # small factors of each other, so most counts are cut short once they show their p-value above the best.
    # The split, its score and every score given must still be the hook's.
    rng = np.random.default_rng(seed)
    n = 1500
    x = pd.DataFrame({"a": rng.uniform(0, 10, n).round(1), "k": rng.integers(0, 6, n)})
    y = pd.DataFrame({"a": rng.uniform(0, 10, n).round(1), "k": rng.integers(0, 6, n)})
    x["s"] = rng.normal(size=n)
    y["s"] = rng.normal(size=n) + 0.06 * y.a + 0.1 * (y.k == 3)
    kw = dict(categorical=["k"], continuous=["a"], min_samples=min_samples, maximize=False, threshold=-1.0,
              max_depth=2, measure=kolmogorov_smirnov)
    fast, slow = D(x, y, "s", **kw), hooked(D)(x, y, "s", **kw)
    fast.build_decision_tree()
    slow.build_decision_tree()
    from .conftest import same_tree

    assert len(fast.nodes) > 1
    same_tree(fast, slow, rel=1e-12)
    root = fast.nodes[0]
    values = fast.get_x_masked_feature(root, "a").astype(float)
    cands = np.unique(values)
    scores = fast._score_candidates(root, "a", values, cands, "<=")
    want = [fast.score_split(root, "a", np.less_equal, c, "<=") for c in cands]
    best = min(w for w in want if w is not None and w == w)
    assert min(s for s in scores if s is not None) == best
    for got, w in zip(scores, want):
        if got is not None:
            assert _same_value(got, w)
        else:
            assert w is None or w > best


@pytest.mark.parametrize("maximize, min_samples", [(False, 2), (False, 3000), (True, 2)])
def test_kolmogorov_smirnov_node_scores_after_their_parents_search_are_the_measures_to_the_bit(maximize, min_samples):
    # A child's own score repeats the count of its parent's winning side: whichever side wins (left or right,
    # both sides counting or one), and on sides over 10,000 rows (SciPy's asymptotic value), every node's
    # score must be SciPy's p-value of the node's own rows, the same bits.
    from scipy.stats import ks_2samp

    rng = np.random.default_rng(21)
    n = 12_500
    x = pd.DataFrame({"a": rng.uniform(0, 10, n).round(2), "k": rng.integers(0, 5, n)})
    y = pd.DataFrame({"a": rng.uniform(0, 10, n).round(2), "k": rng.integers(0, 5, n)})
    x["s"] = rng.normal(size=n)
    y["s"] = rng.normal(size=n) + 0.5 * (y.a > 8.5) + 0.3 * (y.k == 2) - 0.4 * (y.a < 1)
    t = D(x, y, "s", categorical=["k"], continuous=["a"], min_samples=min_samples, maximize=maximize,
          threshold=2.0 if maximize else -1.0, max_depth=3, measure=kolmogorov_smirnov)
    t.build_decision_tree()
    assert len(t.nodes) >= 7
    for node in t.nodes:
        xs, ys = t.get_x_masked_feature(node, "s"), t.get_y_masked_feature(node, "s")
        want = ks_2samp(xs.astype(float), ys.astype(float)).pvalue
        assert node.score == want and type(node.score) is type(want), node.segment_name


def _column_frames(n, drift_in, seed, shift=0.5, n_y=None, same=False, nan_category=False):
    """Four continuous split columns and a category; the comparison's score drifts where `drift_in` is positive.
    `same`: f3 repeats f1 (exact ties across columns); `nan_category`: no base score value in category 0."""
    rng = np.random.default_rng(seed)

    def part(rows):
        f = pd.DataFrame({f"f{j}": rng.normal(size=rows).round(2) for j in range(4)})
        f["k"] = rng.integers(0, 4, rows)
        if same:
            f["f3"] = f["f1"]
        f["s"] = rng.normal(size=rows).round(3)
        return f

    x, y = part(n), part(n_y or n)
    y["s"] += shift * (y[drift_in] > 0)
    if nan_category:
        x.loc[x.k == 0, "s"] = np.nan
    return x, y


COLUMN_FRAMES = {
    "winner in a late column": (lambda: _column_frames(1500, "f3", 20), 2),
    "winner in an early column": (lambda: _column_frames(1500, "f0", 21), 2),
    "exact ties across columns": (lambda: _column_frames(1200, "f1", 22, same=True), 2),
    "NaN sides": (lambda: _column_frames(900, "f2", 23, nan_category=True), 2),
    "large min_samples": (lambda: _column_frames(1500, "f2", 24), 300),
}


def _ks_tree(cls, x, y, min_samples, **extra):
    kw = dict(continuous=["f0", "f1", "f2", "f3"], categorical=["k"], min_samples=min_samples, maximize=False,
              threshold=-1.0, max_depth=2, measure=kolmogorov_smirnov)
    t = cls(x, y, "s", **{**kw, **extra})
    t.build_decision_tree()
    return t


def _identical(a, b):
    """The same segments with the same scores, bit for bit."""
    assert [n.segment_name for n in a.nodes] == [n.segment_name for n in b.nodes]
    assert [repr(n.score) for n in a.nodes] == [repr(n.score) for n in b.nodes]


class _PerColumn(D):
    """The candidate scorer replaced (by itself): the node's columns are searched one by one."""

    def _score_candidates(self, *args):
        return super()._score_candidates(*args)


class _OwnComparison(D):
    """better_split_score replaced (by the same rule): every candidate of every column is scored."""

    def better_split_score(self, ascore1, ascore2):
        return super().better_split_score(ascore1, ascore2)


@pytest.mark.parametrize("name", list(COLUMN_FRAMES))
def test_one_search_over_a_nodes_columns_grows_the_per_column_and_the_hooks_tree(hooked, name):
    make, min_samples = COLUMN_FRAMES[name]
    x, y = make()
    fast = _ks_tree(D, x, y, min_samples)
    assert len(fast.nodes) > 1
    for other in (_PerColumn, _OwnComparison, hooked(D)):
        _identical(fast, _ks_tree(other, x, y, min_samples))
    if name == "exact ties across columns":  # of two equal columns the first one's split is kept
        assert "f3" not in " ".join(n.segment_name for n in fast.nodes)
        assert "f1" in " ".join(n.segment_name for n in fast.nodes)


@pytest.mark.parametrize("name", list(COLUMN_FRAMES))
def test_node_column_scores_hold_every_candidate_that_can_win_or_tie(name):
    # Against the hook per candidate: a score given is the hook's; a candidate passed over (None) scores
    # above the node's best over all columns; every candidate at most that best, or NaN, has its score.
    make, min_samples = COLUMN_FRAMES[name]
    x, y = make()
    t = _ks_tree(D, x, y, min_samples, max_depth=1)
    for node in t.nodes[:2]:
        columns, want = [], []
        for feature, symbol, split in (("f0", "<=", np.less_equal), ("f3", "<=", np.less_equal),
                                       ("k", "==", np.equal), ("f1", "<=", np.less_equal)):
            values = t.get_x_masked_feature(node, feature)
            cands = np.unique(values) if symbol == "==" else np.unique(np.quantile(values, np.linspace(0.02, 0.98, 30)))
            columns.append((feature, values, cands, symbol))
            want.append([t.score_split(node, feature, split, c, symbol) for c in cands])
        got = t._score_columns(node, columns)
        present = [w for col in want for w in col if w is not None and w == w]
        best = min(present)
        assert min(g for col in got for g in col if g is not None and g == g) == best
        for g_col, w_col in zip(got, want):
            for g, w in zip(g_col, w_col):
                if w is not None and (w != w or w <= best):
                    assert _same_value(g, w)
                else:
                    assert g is None


def test_node_column_scores_are_left_to_the_columns_where_the_search_is_not_for_the_smallest():
    x, y = _column_frames(300, "f1", 25)
    columns = [("f0", x.f0.to_numpy(), np.array([-0.5, 0.0, 0.5]), "<=")]
    for cls, kw in ((D, dict(maximize=True, threshold=2.0)), (_OwnComparison, {}), (_PerColumn, {})):
        t = _ks_tree(cls, x, y, 2, max_depth=0, **kw)
        assert t._score_columns(t.nodes[0], columns) is None


# psi and Jensen-Shannon score every candidate, binned three ways. The frames' nodes hold 3,000 values x 5
# split columns, so their columns are scored on the helper threads; the small frames' on one.
BINNINGS = {"own rows": {}, "breakpoints": {"breakpoints": np.linspace(-2.5, 3.5, 9)},
            "categories": {"is_categorical": True}}


def _binned_frames(n, binning, seed=27):
    x, y = _column_frames(n, "f2", seed)
    if binning == "categories":
        x["s"], y["s"] = x.s.round().clip(-2, 2), y.s.round().clip(-2, 2)
    else:
        x.loc[x.index[::97], "s"] = np.nan  # missing score values on a few rows
    return x, y


def _binned_tree(cls, x, y, measure, binning, min_samples, maximize):
    return _ks_tree(cls, x, y, min_samples, measure=measure, maximize=maximize, threshold=-1.0 if maximize else 50.0,
                    find_most_granular=True, **BINNINGS[binning])


@pytest.mark.parametrize("measure", [psi_measure, jensen_shannon])
@pytest.mark.parametrize("binning", list(BINNINGS))
@pytest.mark.parametrize("min_samples, maximize", [(2, True), (300, True), (2, False)])
def test_binned_node_columns_on_threads_grow_the_per_column_and_the_hooks_tree(hooked, measure, binning, min_samples,
                                                                             maximize):
    from .conftest import same_tree

    x, y = _binned_frames(1500, binning)
    fast = _binned_tree(D, x, y, measure, binning, min_samples, maximize)
    assert len(fast.nodes) > 3
    _identical(fast, _binned_tree(_PerColumn, x, y, measure, binning, min_samples, maximize))
    same_tree(fast, _binned_tree(hooked(D), x, y, measure, binning, min_samples, maximize), rel=1e-9)


@pytest.mark.parametrize("measure", [psi_measure, jensen_shannon])
@pytest.mark.parametrize("binning", list(BINNINGS))
@pytest.mark.parametrize("rows", [150, 1500])
def test_binned_node_column_scores_are_each_columns_own(measure, binning, rows):
    # One list per column, equal (repr, so type and bits) to the column's own candidate scores, in column order;
    # the same on one thread (150 rows) and on many (1,500).
    x, y = _binned_frames(rows, binning, seed=28)
    t = _binned_tree(D, x, y, measure, binning, 2, True)
    scored = []
    for node in t.nodes[:3]:
        columns = []
        for feature, symbol in (("f0", "<="), ("k", "=="), ("f3", "<="), ("f1", "<="), ("f2", "<=")):
            values = t.get_x_masked_feature(node, feature)
            cands = np.unique(values) if symbol == "==" else np.unique(np.quantile(values, np.linspace(0.02, 0.98, 30)))
            columns.append((feature, values, cands, symbol))
        got = t._score_columns(node, columns)
        want = [t._score_candidates(node, *column) for column in columns]
        assert got is not None and len(got) == len(columns)
        assert [repr(g) for g in got] == [repr(w) for w in want]
        scored.append(sum(v is not None for column in got for v in column))
    assert len(t.nodes) > 1 and scored[0] > 100


def test_node_search_over_ten_thousand_rows_takes_scipys_automatic_p_values():
    # The root's sides hold more than 10,000 base rows: SciPy's p-values, called back from the helper threads.
    x, y = _column_frames(10_400, "f2", 26, n_y=600)
    kw = dict(max_depth=1)
    fast, per_column = _ks_tree(D, x, y, 2, **kw), _ks_tree(_PerColumn, x, y, 2, **kw)
    assert len(fast.nodes) > 1
    _identical(fast, per_column)


FORKED_SEARCH = """
import os, time, numpy as np, pandas as pd
from quor_lumbrel.core.algorithms import QuorDriftDecisionTreePandas as D
from quor_lumbrel.core.measures import kolmogorov_smirnov, psi
rng = np.random.default_rng(0)
x = pd.DataFrame({{f"f{{j}}": rng.normal(size=3000) for j in range(3)}})
y = pd.DataFrame({{f"f{{j}}": rng.normal(size=3000) for j in range(3)}})
x["s"], y["s"] = rng.normal(size=3000), rng.normal(size=3000) + 0.5 * (y.f1 > 0)
def grow():
    t = D(x, y, "s", continuous=["f0", "f1", "f2"], min_samples=2, max_depth=2, **{kw})
    t.build_decision_tree()
    return [n.segment_name for n in t.nodes]
before = grow()
# A helper thread may still hold the pool's lock just after a search: fork
# right then, many times; a child that has not finished in 20 s hung.
codes = set()
for _ in range(20):
    grow()
    pid = os.fork()
    if pid == 0:
        os._exit(0 if grow() == before else 3)
    for _ in range(2000):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            codes.add(os.waitstatus_to_exitcode(status))
            break
        time.sleep(0.01)
    else:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        codes.add("hung")
print(*sorted(map(str, codes)), grow() == before, len(before) > 1)
"""


@pytest.mark.parametrize("kw", ["dict(maximize=False, threshold=-1.0, measure=kolmogorov_smirnov)",
                                "dict(maximize=True, threshold=-1.0, find_most_granular=True, measure=psi)"])
def test_a_process_forked_after_a_node_search_searches_as_well(run_fresh, kw):
    # The search's helper threads stay in the parent: a forked child does the work on its own thread.
    proc = run_fresh(FORKED_SEARCH.format(kw=kw))
    assert proc.stdout.split() == ["0", "True", "True"]


def test_a_registered_measure_is_called_per_side():
    calls = []

    def counted(expected_dist, new_dist, is_categorical=False):
        calls.append(len(expected_dist))
        return psi_measure(expected_dist, new_dist, is_categorical=is_categorical).value

    own = drift_measure(counted)
    from quor_lumbrel.core.measures import drift_measures

    drift_measures.DRIFT_MEASURES.remove(own)
    x, y = _frames(np.random.default_rng(3), 200, True)
    kw = dict(categorical=["k", "c"], continuous=["a"], min_samples=20, threshold=50.0, max_depth=1, is_categorical=True)
    a, b = D(x, y, "s", measure=own, **kw), D(x, y, "s", measure=psi_measure, **kw)
    a.build_decision_tree()
    b.build_decision_tree()
    from .conftest import same_tree

    same_tree(a, b, rel=1e-12)
    assert len(calls) > 20


def test_shared_frames_are_converted_once_and_only_while_shared():
    from quor_lumbrel.core.algorithms import abstract_decision_tree as adt

    x, y = _frames(np.random.default_rng(4), 50, False)
    kw = dict(categorical=["k", "c"], continuous=["a"], breakpoints=np.linspace(-3, 4, 8))
    adt._share_frames([x, y], True)
    try:
        a, b = D(x, y, "s", **kw), D(x, y, "s", measure=jensen_shannon, **kw)
        assert a.x is b.x and a.y is b.y and a._y_typed is b._y_typed
    finally:
        adt._share_frames([x, y], False)
    x.loc[0, "s"] = 99.0
    c = D(x, y, "s", **kw)
    assert c.x is not a.x and c.x[0, list(x.columns).index("s")] == 99.0


def _text_frames(rng, n):
    """Many-valued texts with None and NaN cells and values only one frame holds, a column mixing numbers and
    texts, and a score shifted in a tenth of the texts."""
    names = np.array([f"v{k:02d}" for k in range(40)], dtype=object)
    x = pd.DataFrame({"a": rng.normal(size=n).round(1), "t": names[rng.integers(0, 39, n)],
                      "m": np.array([1.5, "p", "q", 2], dtype=object)[rng.integers(0, 4, n)]})
    y = pd.DataFrame({"a": rng.normal(size=n).round(1), "t": names[rng.integers(1, 40, n)],
                      "m": np.array([1.5, "p", "q", 2], dtype=object)[rng.integers(0, 4, n)]})
    for f in (x, y):
        f.loc[rng.choice(n, 7), "t"] = None
        f.loc[rng.choice(n, 5), "t"] = np.nan
    x["s"] = rng.normal(size=n).round(2)
    y["s"] = rng.normal(size=n).round(2) + 1.5 * y.t.isin(names[:4])
    return x, y


@pytest.mark.parametrize("measure", [psi_measure, jensen_shannon, kolmogorov_smirnov])
def test_trees_over_shared_frames_split_text_columns_as_alone(measure):
    # While frames are shared, text columns are read through codes made once: every node, score and mask
    # must come out as without them.
    from quor_lumbrel.core.algorithms import abstract_decision_tree as adt

    x, y = _text_frames(np.random.default_rng(11), 900)
    ks = measure is kolmogorov_smirnov
    kw = dict(categorical=["t", "m"], continuous=["a"], min_samples=15, max_depth=4, measure=measure,
              threshold=-1.0 if ks else 50.0, maximize=not ks)

    def grown():
        tree = D(x, y, "s", **kw)
        tree.build_decision_tree()
        return [(n.segment_name, float(n.score), int(n.x_mask.sum()), int(n.y_mask.sum()),
                 n.x_mask.tobytes(), n.y_mask.tobytes()) for n in tree.nodes]

    alone = grown()
    assert any("`t` ==" in name for name, *_ in alone)
    adt._share_frames([x, y], True)
    try:
        shared = [grown(), grown()]
    finally:
        adt._share_frames([x, y], False)
    assert shared == [alone, alone]


# Trees of every native scorer grown on several threads at once (their sweeps
# and counts run without the interpreter lock on large nodes, so the threads
# interleave): each tree comes out as it does alone. In a child process: a
# cache shared by the threads crashed the interpreter.
THREADED_TREES = """
import sys, threading, numpy as np, pandas as pd
from quor_lumbrel.core.algorithms import QuorDriftDecisionTreePandas as D
from quor_lumbrel.core.measures import jensen_shannon, kolmogorov_smirnov, psi
measure = {{"psi": psi, "jensen_shannon": jensen_shannon, "kolmogorov_smirnov": kolmogorov_smirnov}}["{measure}"]
extra = {{"breakpoints": np.linspace(-3, 4, 8)}} if "{binning}" == "breakpoints" else {{}}
rng = np.random.default_rng(8)
n = 6000
x = pd.DataFrame({{"a": rng.normal(size=n), "b": rng.normal(size=n), "k": rng.integers(0, 4, n)}})
y = x.sample(frac=1.0, random_state=3).reset_index(drop=True)
frames = [(x.assign(s=rng.normal(size=n)), y.assign(s=rng.normal(size=n) + shift * (y.k == 1)))
          for shift in (0.2, 0.5, 0.8)]
ks = measure is kolmogorov_smirnov
kw = dict(categorical=["k"], continuous=["a", "b"], min_samples=300, max_depth=3, measure=measure,
          threshold=-1.0 if ks else 50.0, maximize=not ks, **extra)
def grown(pair):
    tree = D(*pair, "s", **kw)
    tree.build_decision_tree()
    return [(node.segment_name, float(node.score)) for node in tree.nodes]
alone = [grown(pair) for pair in frames]
together = [None] * len(frames)
threads = [threading.Thread(target=lambda i=i: together.__setitem__(i, grown(frames[i]))) for i in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(together == alone, min(len(nodes) for nodes in alone) > 3)
"""


@pytest.mark.parametrize("measure, binning", [("psi", "own rows"), ("jensen_shannon", "own rows"),
                                              ("kolmogorov_smirnov", "values"), ("psi", "breakpoints")])
def test_trees_grown_on_threads_at_once_come_out_as_alone(run_fresh, measure, binning):
    proc = run_fresh(THREADED_TREES.format(measure=measure, binning=binning), check=False)
    assert proc.returncode == 0 and proc.stdout.split() == ["True", "True"], proc.stderr[-2000:]


# Trees growing on threads over shared frames while another thread stops and
# starts sharing them: what is kept of the frames is read in place by the node
# searches (across their work off the lock too), so it must outlive every
# search that began while it was kept. Each tree comes out as it does alone.
UNSHARED_MIDWAY = """
import threading, numpy as np, pandas as pd
from quor_lumbrel.core.algorithms import QuorDriftDecisionTreePandas as D
from quor_lumbrel.core.algorithms import abstract_decision_tree as adt
from quor_lumbrel.core.measures import kolmogorov_smirnov, psi
rng = np.random.default_rng(5)
n, width = 3000, 40
x = pd.DataFrame(rng.normal(size=(n, width)), columns=[f"c{j}" for j in range(width)])
y = pd.DataFrame(rng.normal(size=(n, width)), columns=x.columns)
y["c0"] += 0.8 * (y["c1"] > 0)
def grown(measure, feature):
    ks = measure is kolmogorov_smirnov
    tree = D(x, y, feature, continuous=list(x.columns), min_samples=300, max_depth=3, measure=measure,
             threshold=-1.0 if ks else 50.0, maximize=not ks)
    tree.build_decision_tree()
    return [(node.segment_name, float(node.score)) for node in tree.nodes]
jobs = [(m, f) for m in (psi, kolmogorov_smirnov) for f in ("c0", "c2", "c3")]
alone = [grown(*job) for job in jobs]
stop = threading.Event()
def toggle():
    while not stop.is_set():
        adt._share_frames([x, y], False)
        adt._share_frames([x, y], True)
adt._share_frames([x, y], True)
toggler = threading.Thread(target=toggle)
toggler.start()
together = [None] * len(jobs)
threads = [threading.Thread(target=lambda i=i: together.__setitem__(i, [grown(*jobs[i]) for _ in range(3)]))
           for i in range(len(jobs))]
for t in threads:
    t.start()
for t in threads:
    t.join()
stop.set()
toggler.join()
adt._share_frames([x, y], False)
print(together == [[nodes] * 3 for nodes in alone], min(len(nodes) for nodes in alone) > 3)
"""


def test_trees_over_frames_unshared_midway_come_out_as_alone(run_fresh):
    proc = run_fresh(UNSHARED_MIDWAY, check=False)
    assert proc.returncode == 0 and proc.stdout.split() == ["True", "True"], proc.stderr[-2000:]


def _many_valued_frames(score):
    """A node whose split column `c` has 120 text values: values of one row, values only the base or only the
    comparison holds (a side without rows), missing cells; the score is a 150-value text category, numbers on
    fixed bins, or numbers binned on each side's own rows."""
    rng = np.random.default_rng(31)
    n = 900
    names = np.array([f"c{k:03d}" for k in range(120)], dtype=object)
    x = pd.DataFrame({"c": names[rng.integers(0, 100, n)]})
    y = pd.DataFrame({"c": names[rng.integers(0, 110, n)]})  # c100..c109: comparison rows only
    x.loc[:9, "c"] = names[110:120]  # c110..c119: one base row each, no comparison row
    x.loc[rng.choice(n, 20), "c"], y.loc[rng.choice(n, 15), "c"] = None, None
    if score == "text":
        levels = np.array([f"s{k:03d}" for k in range(150)], dtype=object)
        x["s"] = levels[rng.integers(0, 150, n)]
        y["s"] = np.where(y.c.isin(names[:30]), levels[rng.integers(0, 20, n)], levels[rng.integers(0, 150, n)])
        extra = {"is_categorical": True}
    else:
        x["s"] = rng.normal(size=n)
        y["s"] = rng.normal(size=n) + np.where(y.c.isin(names[:30]), 1.0, 0.0)
        x.loc[rng.choice(n, 12), "s"], y.loc[rng.choice(n, 8), "s"] = np.nan, np.nan
        y.loc[y.c == "c050", "s"] = np.nan  # a side with comparison rows but no comparison value
        extra = {"breakpoints": np.linspace(-3.0, 3.0, 13)} if score == "breakpoints" else {}
    return x, y, extra


def _formula(measure, e, a, extra):
    """psi or scipy's Jensen-Shannon distance of two samples (comparison first) on the histogram's bins; None
    for an empty sample."""
    from scipy.spatial.distance import jensenshannon

    from collections import Counter

    e, a = pd.Series(e).dropna().to_numpy(), pd.Series(a).dropna().to_numpy()
    if len(e) == 0 or len(a) == 0:
        return None
    if "is_categorical" in extra:
        ce, ca = Counter(e), Counter(a)
        cats = sorted(set(ce) | set(ca))
        he, ha = np.array([ce[c] for c in cats], float), np.array([ca[c] for c in cats], float)
    else:
        edges = extra.get("breakpoints")
        if edges is None:
            both = np.r_[e, a]
            edges = np.linspace(both.min(), both.max(), max(10, round(1 + 3.322 * np.log10(len(both)))) + 1)
        he, ha = np.histogram(e, edges)[0].astype(float), np.histogram(a, edges)[0].astype(float)
    if measure is jensen_shannon:
        return float(jensenshannon(he, ha))
    pe, pa = he / len(e), ha / len(a)
    pe, pa = np.where(pe == 0, 1e-4, pe), np.where(pa == 0, 1e-4, pa)
    return float(np.sum((pe - pa) * np.log(pe / pa)))


def _chosen(left, right, nl, nr, m, maximize):
    if nl < 2 or nr < 2:
        return None
    if (nl >= m) != (nr >= m):
        return left if nl >= m else right
    if left is None or right is None:
        return right if left is None else left
    return right if (right > left if maximize else right < left) else left


@pytest.mark.parametrize("measure", [psi_measure, jensen_shannon])
@pytest.mark.parametrize("score", ["text", "breakpoints", "own rows"])
@pytest.mark.parametrize("min_samples, maximize", [(2, True), (2, False), (40, True), (40, False)])
def test_many_valued_category_candidates_are_the_measure_on_their_sides(measure, score, min_samples, maximize):
    # Every candidate value's score is the measure called on its two sides (the value's rows, and the rest:
    # other values and missing cells) and the formula (NumPy, SciPy) on the sides' bins; the sums run over
    # the bins in another order, so they agree to rounding. Missing score values are no values of a side:
    # the shares are of the values there, as the measure counts them.
    x, y, extra = _many_valued_frames(score)
    t = D(x, y, "s", categorical=["c"], min_samples=min_samples, maximize=maximize, measure=measure,
          threshold=50.0 if maximize else -1.0, max_depth=1, **extra)
    root = _root(t)
    assert root.score == pytest.approx(measure(x.s, y.s, **extra).value, rel=1e-12)
    assert root.score == pytest.approx(_formula(measure, x.s, y.s, extra), rel=1e-12)
    values = t.get_x_masked_feature(root, "c")
    cands = np.array(sorted(set(x.c.dropna()) | set(y.c.dropna())), dtype=object)
    got = t._score_candidates(root, "c", values, cands, "==")
    assert len(got) == len(cands) == 120
    kwargs = dict(extra)
    xc, yc, xs, ys = x.c.to_numpy(), y.c.to_numpy(), x.s.to_numpy(), y.s.to_numpy()
    for value, g in zip(cands, got):
        lx, ly, rx, ry = xs[xc == value], ys[yc == value], xs[~(xc == value)], ys[~(yc == value)]
        sides = [measure(ly, lx, **kwargs).value if len(lx) and len(ly) else None,
                 measure(ry, rx, **kwargs).value if len(rx) and len(ry) else None]
        want = _chosen(*sides, len(lx), len(rx), min_samples, maximize)
        assert (g is None) == (want is None), value
        if g is not None:
            assert type(g) is float and g == pytest.approx(want, rel=1e-12, abs=1e-15), value
        formula = _chosen(_formula(measure, ly, lx, extra), _formula(measure, ry, rx, extra), len(lx), len(rx),
                          min_samples, maximize)
        assert (g is None) == (formula is None)
        if g is not None:
            assert g == pytest.approx(formula, rel=1e-12, abs=1e-15)
    assert sum(g is not None for g in got) > 80


def _numpy_bytes_held():
    """Bytes of NumPy data buffers alive once garbage is collected (tracemalloc must be tracing)."""
    import gc
    import tracemalloc

    gc.collect()
    numpy_domain = 389047
    return sum(t.size for t in tracemalloc.take_snapshot().traces if t.domain == numpy_domain)


@pytest.mark.parametrize("measure", [psi_measure, jensen_shannon, kolmogorov_smirnov])
@pytest.mark.parametrize("score, extra", [("a", {}), ("c", {"is_categorical": True}), ("k", {})])
def test_a_grown_tree_leaves_none_of_its_nodes_columns_behind(measure, score, extra):
    # A mixed frame (an object table): every column a node reads is an object array of the node's rows, which
    # the float64 readers turn down. Trees grown and dropped one after another must not add up what they read.
    import tracemalloc

    rng = np.random.default_rng(3)
    n = 600
    words = np.array([f"w{k}" for k in range(40)], dtype=object)
    x = pd.DataFrame({"c": rng.choice(words, n), "a": rng.normal(size=n), "k": rng.integers(0, 5, n)})
    y = pd.DataFrame({"c": rng.choice(words, n), "a": rng.normal(size=n), "k": rng.integers(0, 5, n)})
    y.loc[y.c.isin(words[:8]), "a"] += 2

    def grow():
        t = D(x, y, score, categorical=["c", "k"], continuous=["a"], min_samples=30, measure=measure, **extra)
        t.build_decision_tree()
        return len(t.nodes)

    grow()  # imports and one-time set-ups, untraced
    tracemalloc.start()
    try:
        grow()
        first = _numpy_bytes_held()
        assert all(grow() >= 1 for _ in range(3))
        # less than one column of the table's rows (a tree left behind held many)
        assert _numpy_bytes_held() - first < 8 * n
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("texts", [
    ["9", "10", "1e3", "-Infinity", " 7 ", "1_0"],   # texts float() reads: the measure reads them as numbers
    ["9", "10", "INF", "2E1", "٣", "+1e-1"],        # (an exponent and inf in either case, a non-ASCII digit)
    ["9", "10", "v9", "inf.", "n0", "e"],            # texts float() refuses, holding only its letters or some
    ["v09", "w10", "x1", "z", "Q", "k2"],            # texts with letters no number holds
])
def test_kolmogorov_smirnov_of_texts_reads_number_texts_as_the_measure_does(texts):
    rng = np.random.default_rng(21)
    x, y = _frames(rng, 1500, False)
    x["s"] = np.array(texts, dtype=object)[rng.integers(0, len(texts), 1500)]
    y["s"] = np.where(y.c == "p", texts[0], np.array(texts, dtype=object)[rng.integers(0, len(texts), 1500)])
    t = D(x, y, "s", categorical=["k", "c"], continuous=["a"], min_samples=60, measure=kolmogorov_smirnov,
          maximize=False, threshold=-1.0, max_depth=2)
    t.build_decision_tree()
    assert len(t.nodes) > 2
    for node in t.nodes:
        xs, ys = t.get_x_masked_feature(node, "s"), t.get_y_masked_feature(node, "s")
        assert _same_value(node.score, kolmogorov_smirnov(xs, ys).value)


def _wide_frames(rows, seed, categories=True, signed_zeros=False):
    """A wide table as users bring them: numbers (the first moved where the second is positive in the
    comparison), one with gaps, one of few tied values, a constant one, an integer category and a text
    category whose shares move with the first number, and a 0/1 target. Without `categories` only the
    numbers; with `signed_zeros` one of them holds 0.0 and -0.0, and another a few inf."""
    rng = np.random.default_rng(seed)

    def frame(shifted):
        cols = {f"n{i}": rng.normal(size=rows) for i in range(30)}
        moved = cols["n1"] > 0
        if shifted:
            cols["n0"] = cols["n0"] + 0.8 * moved
        cols["gaps"] = np.where(rng.random(rows) < 0.1, np.nan, rng.normal(size=rows))
        cols["ties"] = rng.integers(0, 5, rows).astype(float)
        cols["flat"] = np.ones(rows)
        code = rng.integers(0, 5, rows)
        cols["code"] = np.where(moved & (rng.random(rows) < 0.5), 0, code) if shifted else code
        cols["text"] = np.array(["p", "q", "r", "s"])[rng.integers(0, 4, rows)]
        cols["t"] = (cols["n3"] + rng.normal(size=rows) > 0).astype(int)
        if not categories:
            del cols["code"], cols["text"]
        if signed_zeros:
            cols["zeros"] = np.where(rng.random(rows) < 0.4, np.where(rng.random(rows) < 0.5, -0.0, 0.0),
                                     rng.normal(size=rows))
            cols["infs"] = np.where(rng.random(rows) < 0.05, np.inf, rng.normal(size=rows))
        return pd.DataFrame(cols)

    return frame(False), frame(True)


def _grown_trees(monkeypatch, tree_cls, base, later, cat_col=("code", "text")):
    """Every tree the drift search grows over the two frames, node by node (segment, score to the bit, size)."""
    import quor_lumbrel.core.algorithms as algorithms
    from quor_lumbrel.core.datasets import SimpleDatasetBuilder
    from quor_lumbrel.core.pipelines import IdentifyFeatureDriftIssuesRCA

    grown = []

    class Recorded(tree_cls):
        def build_decision_tree(self):
            super().build_decision_tree()
            nodes = [(n.segment_name, repr(n.score), n.number_of_samples) for n in self.nodes]
            grown.append(((self.score_feature, self.measure.__name__, bool(self.maximize)), nodes))

    make = lambda f: SimpleDatasetBuilder.dataset(features=f, label="t", cat_col=list(cat_col),
                                                  register_creation=False)
    with monkeypatch.context() as m:
        m.setattr(algorithms, "QuorDriftDecisionTreePandas", Recorded)
        IdentifyFeatureDriftIssuesRCA(base_dataset=make(base), comparison_dataset=make(later),
                                      min_segment_size=60).run()
    return sorted(grown)


class _ColumnByColumn(D):
    """The column kinds and the typed-rows reader replaced (by themselves): a node's columns are read one at a
    time, each one's comparison rows asked of the reader."""

    def is_categorical(self, acolumn):
        return super().is_categorical(acolumn)

    def _typed_rows(self, anode, afeature, y):
        return super()._typed_rows(anode, afeature, y)


@pytest.mark.parametrize("seed", [5, 6])
def test_wide_nodes_read_at_once_grow_the_trees_of_columns_read_one_by_one(monkeypatch, seed):
    base, later = _wide_frames(300, seed)
    fast = _grown_trees(monkeypatch, D, base, later)
    assert len(fast) == 3 * (base.shape[1] - 1) and any(len(nodes) > 1 for _, nodes in fast)
    assert any("`n0`" in name or "`n1`" in name for _, nodes in fast for name, _, _ in nodes)
    assert fast == _grown_trees(monkeypatch, _ColumnByColumn, base, later)


@pytest.mark.parametrize("seed, signed_zeros", [(7, False), (8, True)])
def test_numeric_nodes_searched_as_numbers_grow_the_trees_of_the_objects_search(monkeypatch, seed, signed_zeros):
    # every split column a float column: the nodes are searched without an object per column, and must grow
    # what the search through the objects grows (gaps, ties, a constant column, inf; -0.0 beside 0.0 sends a
    # node back to the objects)
    base, later = _wide_frames(300, seed, categories=False, signed_zeros=signed_zeros)
    fast = _grown_trees(monkeypatch, D, base, later, cat_col=())
    assert len(fast) == 3 * (base.shape[1] - 1) and any(len(nodes) > 3 for _, nodes in fast)
    assert any("`n0`" in name or "`n1`" in name for _, nodes in fast for name, _, _ in nodes)
    assert fast == _grown_trees(monkeypatch, _ColumnByColumn, base, later, cat_col=())


# ---- messy score columns: infinities, missing texts, numeric and empty strings ----
# The library's measures score such columns natively; the hooked tree calls the measure on every side, and
# each node's score must be the measure's on its rows.


def _messy_numbers(rng, n, inf, boxed):
    """Frames whose score s holds NaN and infinities: "+" a few +inf in the comparison only, "+ both" in both
    frames, "+-" both signs; with `boxed` a text split column makes the tree's tables object arrays, whose
    cells the measure gets as objects. Inside k == 3 the score has no value in either frame."""
    def frame(shift):
        f = pd.DataFrame({"a": rng.normal(size=n), "k": rng.integers(0, 4, n), "s": rng.normal(size=n) + shift})
        if boxed:
            f["c"] = rng.choice(list("pqr"), n)
        f.loc[rng.choice(n, n // 25, replace=False), "s"] = np.nan
        return f
    x, y = frame(0.0), frame(0.8)
    for f in (y,) if inf == "+" else (x, y):
        f.loc[rng.choice(n, n // 40, replace=False), "s"] = np.inf
        if inf == "+-":
            f.loc[rng.choice(n, n // 80, replace=False), "s"] = -np.inf
    for f in (x, y):
        f.loc[f.k == 3, "s"] = np.nan
    return x, y


def _scores_are_the_measures(tree, feature, measure, **extra):
    """Every node's score is the measure's on its rows; a node without a finite score value is unscored."""
    for node in tree.nodes:
        xs, ys = tree.get_x_masked_feature(node, feature), tree.get_y_masked_feature(node, feature)
        values = pd.to_numeric(pd.Series(np.r_[xs, ys]), errors="coerce") if measure is not kolmogorov_smirnov else None
        if values is not None and not extra and not np.isfinite(values).any():
            assert node.score is None
        else:
            assert _same_value(node.score, measure(xs, ys, **extra).value)


@pytest.mark.parametrize("measure", [psi_measure, jensen_shannon])
@pytest.mark.parametrize("inf", ["+", "+ both", "+-"])
@pytest.mark.parametrize("boxed", [False, True])
@pytest.mark.parametrize("min_samples", [2, 40])
def test_infinite_score_values_are_binned_natively_as_the_measure_bins_them(hooked, measure, inf, boxed, min_samples):
    from .conftest import same_tree

    x, y = _messy_numbers(np.random.default_rng(12), 800, inf, boxed)
    kw = dict(categorical=["k"] + (["c"] if boxed else []), continuous=["a"], min_samples=min_samples,
              threshold=50.0, max_depth=3, find_most_granular=True, measure=measure)
    fast, slow = D(x, y, "s", **kw), hooked(D)(x, y, "s", **kw)
    fast.build_decision_tree()
    slow.build_decision_tree()
    same_tree(fast, slow, rel=0)
    _scores_are_the_measures(fast, "s", measure)
    root = fast.nodes[0]
    values = fast.get_x_masked_feature(root, "a")
    cands = np.quantile(values.astype(float), [0.2, 0.5, 0.8])
    assert fast._score_candidates(root, "a", values, cands, "<=") is not None  # swept, not the measure per side


@pytest.mark.parametrize("extra", [{}, {"number_of_bins": 8}])  # the sweeps; the measure called on every side
def test_a_segment_without_a_finite_score_value_is_unscored_and_the_search_goes_on(hooked, extra):
    from .conftest import same_tree

    x, y = _messy_numbers(np.random.default_rng(13), 800, "+ both", True)
    kw = dict(categorical=["k", "c"], continuous=["a"], min_samples=2, threshold=50.0, max_depth=2,
              find_most_granular=True, **extra)
    for cls in (D, hooked(D)):
        t = cls(x, y, "s", **kw)
        root = _root(t)
        assert t.score_split(root, "k", np.equal, 3, "==") is not None  # the other side scores
        side = cls(x[x.k == 3], y[y.k == 3], "s", **kw)
        assert _root(side).score is None
    fast, slow = D(x, y, "s", **kw), hooked(D)(x, y, "s", **kw)
    fast.build_decision_tree()
    slow.build_decision_tree()
    same_tree(fast, slow, rel=0)
    with pytest.raises(ValueError, match="Cannot derive histogram bins from two empty samples"):
        psi_measure(x.s[x.k == 3].to_numpy(), y.s[y.k == 3].to_numpy())  # the histogram's own error stays


def _messy_texts(rng, n, numeric_group):
    """Text score columns with None, NaN, empty strings, other scripts and numeric strings (all numbers
    inside k == `numeric_group`, so a side may become numbers once its missing cells are left out)."""
    words = np.array(["u", "v", "w", "", "é-u", "名v", "17", "-3.5", "1e3", " 42 "], dtype=object)
    def frame(shifted):
        f = pd.DataFrame({"a": rng.normal(size=n), "k": rng.integers(0, 4, n), "c": rng.choice(list("pqr"), n)})
        p = np.r_[np.full(6, 0.12), np.full(4, 0.07)]
        if shifted:
            p = np.r_[0.3, np.full(5, 0.06), np.full(4, 0.1)]
        s = rng.choice(words, n, p=p / p.sum())
        s[f.k.to_numpy() == numeric_group] = rng.choice(words[6:], int((f.k == numeric_group).sum()))
        gaps = rng.choice(n, n // 15, replace=False)
        s[gaps[::2]], s[gaps[1::2]] = None, np.nan
        f["s"] = s
        return f
    return frame(False), frame(True)


@pytest.mark.parametrize("measure", [psi_measure, jensen_shannon])
@pytest.mark.parametrize("min_samples", [20, 40])
def test_text_categories_with_none_and_nan_are_binned_natively(hooked, measure, min_samples):
    # None and NaN are two categories of the measure's own (every NaN one), beside empty and numeric strings
    from .conftest import same_tree

    x, y = _messy_texts(np.random.default_rng(14), 900, 0)
    kw = dict(categorical=["k", "c"], continuous=["a"], min_samples=min_samples, threshold=50.0, max_depth=3,
              find_most_granular=True, measure=measure, is_categorical=True)
    fast, slow = D(x, y, "s", **kw), hooked(D)(x, y, "s", **kw)
    fast.build_decision_tree()
    slow.build_decision_tree()
    assert len(fast.nodes) > 3
    same_tree(fast, slow, rel=1e-12)
    _scores_are_the_measures(fast, "s", measure, is_categorical=True)
    root = fast.nodes[0]
    values = fast.get_x_masked_feature(root, "c")
    assert fast._score_candidates(root, "c", values, np.unique(values), "==") is not None


@pytest.mark.parametrize("numeric_group", [0, 9])
@pytest.mark.parametrize("maximize, min_samples", [(False, 2), (False, 40), (True, 40)])
def test_kolmogorov_smirnov_of_messy_texts_is_swept_and_equals_the_measure(hooked, numeric_group, maximize,
                                                                           min_samples):
    # the test ranks texts as NumPy sorts them, and a side of numbers only (k == 0) as the numbers' str()
    from .conftest import same_tree

    x, y = _messy_texts(np.random.default_rng(15), 900, numeric_group)
    kw = dict(categorical=["k", "c"], continuous=["a"], min_samples=min_samples, maximize=maximize,
              measure=kolmogorov_smirnov, threshold=2.0 if maximize else -1.0, max_depth=3)
    fast, slow = D(x, y, "s", **kw), hooked(D)(x, y, "s", **kw)
    fast.build_decision_tree()
    slow.build_decision_tree()
    assert len(fast.nodes) > 3
    same_tree(fast, slow, rel=1e-12)
    _scores_are_the_measures(fast, "s", kolmogorov_smirnov)
    root = fast.nodes[0]
    for column in ("k", "c"):  # k == 0: a side read as numbers beside sides read as texts
        values = fast.get_x_masked_feature(root, column)
        assert fast._score_candidates(root, column, values, np.unique(values), "==") is not None


@pytest.mark.parametrize("cells, want", [
    (["17", "-3.5", None], "numbers"),           # a sample of numbers once its gap is left out
    (["17", "1e3"], "texts"),                    # no gap: the texts stay texts beside the other sample's
    (["٤٢", "\u2003 7"], "numbers"),             # other scripts' digits and spaces read as numbers
    (["é7", "", None], "texts"),
])
def test_kolmogorov_smirnov_of_a_node_reads_texts_as_the_measure_does(cells, want):
    other = ["1.5", "x", np.nan, "2"] if want == "texts" else ["1.5", "9", np.nan, "2"]
    x = pd.DataFrame({"k": [0] * len(cells), "s": pd.Series(cells, dtype=object)})
    y = pd.DataFrame({"k": [0] * len(other), "s": pd.Series(other, dtype=object)})
    t = D(x, y, "s", categorical=["k"], measure=kolmogorov_smirnov, maximize=False, threshold=-1.0)
    root = _root(t)
    assert _same_value(root.score, kolmogorov_smirnov(x.s.to_numpy(), y.s.to_numpy()).value)


@pytest.mark.parametrize("maximize", [False, True])
def test_kolmogorov_smirnov_of_mostly_numeric_texts_scores_every_side_as_the_measure(hooked, maximize):
    # numbers kept as text with a rare "n/a" and gaps: a side may be read as numbers, as texts, or with one
    # sample made numbers (its gaps left out) beside the other's texts; every candidate's score is the hook's
    from .conftest import same_tree

    rng = np.random.default_rng(16)
    n = 1200

    def frame(shift):
        f = pd.DataFrame({"a": rng.normal(size=n), "k": rng.integers(0, 6, n)})
        s = np.array([str(v) for v in np.round(rng.normal(size=n) * 10 + shift, 1)], dtype=object)
        s[rng.random(n) < 0.02] = "n/a"
        s[rng.random(n) < 0.04] = None
        f["s"] = s
        return f

    x, y = frame(0.0), frame(4.0)
    kw = dict(categorical=["k"], continuous=["a"], min_samples=30, maximize=maximize, measure=kolmogorov_smirnov,
              threshold=2.0 if maximize else -1.0, max_depth=3)
    fast, slow = D(x, y, "s", **kw), hooked(D)(x, y, "s", **kw)
    fast.build_decision_tree()
    slow.build_decision_tree()
    assert len(fast.nodes) > 3
    same_tree(fast, slow, rel=1e-12)
    _scores_are_the_measures(fast, "s", kolmogorov_smirnov)
    for node in fast.nodes[:4]:
        for feature, symbol, split in (("a", "<=", np.less_equal), ("k", "==", np.equal)):
            values = fast.get_x_masked_feature(node, feature)
            cands = np.unique(values.astype(float))
            cands = np.quantile(cands, [0.05, 0.2, 0.5, 0.8, 0.95]) if feature == "a" else cands
            _assert_candidates_score_as_their_splits(fast, node, feature, values, cands, symbol, split, maximize)
