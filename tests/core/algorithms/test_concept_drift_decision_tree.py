import math
from collections import Counter

import numpy as np
import pandas as pd
import pytest
from scipy.stats import entropy

from quor_lumbrel.core.algorithms import QuorConceptDriftDecisionTree as C

F, H = ["a"] * 20 + ["b"] * 20, ["x", "y"] * 20
REF = pd.DataFrame({"f": F, "h": H, "t": ([0] * 10 + [1] * 10) * 2})
CUR = REF.assign(t=[0] * 18 + [1] * 2 + [0] * 10 + [1] * 10)
CATS = ["f", "h", "t"]


def test_scores_against_scipy_entropy():
    t = C(REF, CUR, "f", "t", categorical=CATS)
    t.build_decision_tree()
    assert math.isclose(t.nodes[0].score, entropy([.5, .5], [.9, .1]))
    assert t.get_title() == "Concept Drift for feature f RCA Decision Tree"
    assert not t.is_split_feature("t") and not t.is_split_feature("f") and t.is_split_feature("h")


def test_no_drift_scores_zero_and_stops():
    t = C(REF, REF.copy(), "f", "t", categorical=CATS)
    t.build_decision_tree()
    assert t.nodes[0].score == 0.0 and len(t.nodes) == 1


def test_counters_and_conditionals():
    t = C(REF, CUR, "f", "t", categorical=CATS)
    v = np.array([0.0] * 91 + list(range(1, 10)))
    assert dict(t.get_counter_values(v, v, is_categorical=False)[0]) == {10: 100}
    counter, classes = t.get_counter_values(np.array(["b", "b"]), np.array(["a", "b", "c"]))
    assert list(counter) == ["a", "b", "c"] and dict(counter) == {"a": 0, "b": 2, "c": 0}
    mx = C.calculate_conditionals(Counter({0: 1, 1: 1}), Counter({"a": 2, "b": 0}), [0, 1], ["a", "a"])
    assert list(mx[:, 0]) == [.5, .5] and np.isnan(mx[:, 1]).all()


@pytest.mark.parametrize("bins", [1, 4, 10])
def test_numeric_bins_match_numpy(bins):
    rng = np.random.default_rng(2)
    allv = rng.normal(size=200)
    t = C(REF, CUR, "f", "t", categorical=CATS, number_of_bins=bins)
    counter, classes = t.get_counter_values(allv[:50], allv, is_categorical=False)
    edges = np.quantile(allv, np.arange(bins) / bins)
    expected = np.digitize(allv[:50], edges)
    assert classes == list(expected)
    assert dict(counter) == dict(Counter(expected.tolist())) and list(counter) == sorted(counter)


def test_numeric_feature_compares_matching_bins():
    # the reference rows fill bins 1-4 of x, the current rows only bins 3-4: bins are paired by
    # their number, never by position, and the target is counted by category for a text target
    rng = np.random.default_rng(4)
    xr, xc = rng.uniform(0, 4, 400), rng.uniform(2, 4, 400)
    tr = np.where(xr > 3, "yes", "no")
    tc = np.where(xc > 3, "no", "yes")
    ref = pd.DataFrame({"x": xr, "g": rng.integers(0, 2, 400), "t": tr})
    cur = pd.DataFrame({"x": xc, "g": rng.integers(0, 2, 400), "t": tc})
    tree = C(ref, cur, "x", "t", categorical=["g", "t"], continuous=["x"], number_of_bins=4, threshold=100.0)
    score = tree._score_masked_segment(_root(tree))
    edges = np.quantile(np.concatenate([xr, xc]), np.arange(4) / 4)
    br, bc = np.digitize(xr, edges), np.digitize(xc, edges)
    best = 0.0
    for b in sorted(set(br) & set(bc)):
        p = [np.mean(tr[br == b] == k) for k in ("no", "yes")]
        q = [np.mean(tc[bc == b] == k) for k in ("no", "yes")]
        best = max(best, entropy(p, q))
    assert score == pytest.approx(best)


def _root(t):
    t.build_decision_tree()
    return t.nodes[0]


def test_unmeasurable_segments_are_not_no_drift():
    ref = pd.DataFrame({"f": ["a"] * 10, "h": ["x", "y"] * 5, "t": [0, 1] * 5})
    cur = pd.DataFrame({"f": ["b"] * 10, "h": ["x", "y"] * 5, "t": [0, 1] * 5})
    with pytest.raises(ValueError, match="cannot be measured"):
        C(ref, cur, "f", "t", categorical=CATS).build_decision_tree()
    t = C(REF, CUR, "f", "t", categorical=CATS)
    root = _root(t)
    empty = np.zeros(40, bool)
    assert t._score_masked_segment(root, (empty, ~empty)) is None


def oracle(ref, cur):
    """Largest KL divergence of P(t | f) over the categories of f with rows on both sides."""
    best = None
    for c in sorted(set(ref.f) & set(cur.f)):
        classes = sorted(set(REF.t))
        p = [np.mean(ref.t[ref.f == c] == k) for k in classes]
        q = [np.mean(cur.t[cur.f == c] == k) for k in classes]
        best = entropy(p, q) if best is None else max(best, entropy(p, q))
    return best


@pytest.mark.parametrize("feature, value, symbol, function", [("h", "x", "==", np.equal), ("h", "y", "==", np.equal)])
def test_split_scores_against_the_oracle(feature, value, symbol, function):
    t = C(REF, CUR, "f", "t", categorical=CATS, min_samples=2)
    root = _root(t)
    left_r, left_c = function(REF[feature], value), function(CUR[feature], value)
    sides = [oracle(REF[left_r], CUR[left_c]), oracle(REF[~left_r], CUR[~left_c])]
    assert t.score_split(root, feature, function, value, symbol) == pytest.approx(max(sides))
    assert t.nodes[0].score == pytest.approx(oracle(REF, CUR))


def test_max_tree_depth():
    rng = np.random.default_rng(0)
    n = 400
    ref = pd.DataFrame({"a": rng.integers(0, 4, n), "b": rng.integers(0, 4, n), "f": rng.integers(0, 2, n),
                        "t": rng.integers(0, 2, n)})
    cur = ref.assign(t=np.where(ref.a + ref.b > 3, 1 - ref.t, ref.t))
    kw = dict(categorical=["a", "b", "f", "t"], threshold=50.0, min_samples=5)
    free, capped = C(ref, cur, "f", "t", **kw), C(ref, cur, "f", "t", max_tree_depth=1, **kw)
    free.build_decision_tree()
    capped.build_decision_tree()
    assert max(n.depth for n in free.nodes) > 1 and max(n.depth for n in capped.nodes) == 1


class Counted(C):
    """Replaces get_counter_values, so every segment is binned through the hooks."""

    def get_counter_values(self, values, all_values, is_categorical=True):
        return super().get_counter_values(values, all_values, is_categorical)


@pytest.mark.parametrize("measure", ["kl_divergence", "jensen_shannon_distance", "earth_mover_distance"])
@pytest.mark.parametrize("score_feature, categorical", [("x", ["g", "t"]), ("g", ["g", "t"]), ("x", ["g"])])
def test_one_pass_scores_match_the_hooks(score_feature, categorical, measure):
    from .conftest import same_tree

    rng = np.random.default_rng(9)
    n = 600
    ref = pd.DataFrame({"x": rng.normal(size=n), "g": rng.integers(0, 3, n), "k": rng.integers(0, 4, n),
                        "t": rng.integers(0, 2, n)})
    ref.loc[rng.choice(n, 10), "x"] = np.nan
    cur = ref.assign(t=np.where((ref.k > 1) & (ref.x > 0), 1 - ref.t, ref.t), x=ref.x + 0.3)
    from quor_lumbrel.core import measures

    kw = dict(categorical=categorical + ["k"], continuous=[c for c in ("x", "g", "t") if c not in categorical],
              threshold=100.0, min_samples=20, max_depth=3, measure=getattr(measures, measure))
    a, b = C(ref, cur, score_feature, "t", **kw), Counted(ref, cur, score_feature, "t", **kw)
    a.build_decision_tree()
    b.build_decision_tree()
    assert len(a.nodes) > 3
    same_tree(a, b, rel=0)
    if measure != "kl_divergence":  # a node's score is of the type the measure's value is
        assert [type(n.score) for n in a.nodes] == [type(n.score) for n in b.nodes]
    # every candidate of a column in one pass, each equal to the per-candidate hook
    for node in a.nodes[:3]:
        for feature, symbol, split in (("k", "==", np.equal), ("x", "<=", np.less_equal)):
            if feature == score_feature or not a.is_split_feature(feature):
                continue
            values = a.get_x_masked_feature(node, feature)
            cands = np.array([0.0, 1.0, 2.0, 3.0]) if feature == "k" else np.array([-0.5, 0.0, 0.7])
            got = a._score_candidates(node, feature, values, cands, symbol)
            want = [a.score_split(node, feature, split, c, symbol) for c in cands]
            assert got is not None and len(got) == len(want)
            for g, w in zip(got, want):
                assert (g is None and w is None) or g == w or (g != g and w != w)


# A category split of a many-valued column: each candidate's right side, the
# node less its rows, is scored from the node's counts, and a text column of
# shared frames is read through its codes. Every candidate's score must be the
# per-candidate hook's, and every tree as grown through the hooks, with the
# target a category (every target class kept) or a number (the classes a side
# holds, one of them only in a few rows), missing texts and texts one frame
# lacks, and missing numbers in a numeric split column of the text table.
@pytest.mark.filterwarnings("ignore:invalid value encountered in less_equal:RuntimeWarning")  # NaN through the hooks
@pytest.mark.parametrize("measure", ["kl_divergence", "jensen_shannon_distance", "earth_mover_distance"])
@pytest.mark.parametrize("score_feature, categorical", [("x", ["w", "k", "t"]), ("x", ["w", "k"]), ("k", ["w", "k"])])
def test_many_valued_category_sides_match_the_hooks(score_feature, categorical, measure):
    from quor_lumbrel.core import measures
    from quor_lumbrel.core.algorithms import abstract_decision_tree as adt

    from .conftest import same_tree

    rng = np.random.default_rng(21)
    n = 1500
    names = np.array([f"v{k:02d}" for k in range(60)], dtype=object)

    def frame(shifted):
        f = pd.DataFrame({"x": rng.normal(size=n).round(1), "w": names[rng.integers(0 if shifted else 1, 60, n)],
                          "k": rng.integers(0, 4, n), "t": rng.integers(0, 3, n)})
        f.loc[rng.choice(n, 6), "t"] = 5  # a target class held by a few rows
        f.loc[rng.choice(n, 9), "w"] = None
        f.loc[rng.choice(n, 7), "x"] = np.nan
        if shifted:
            moved = f.w.isin(names[:6])
            f.loc[moved, "t"] = (f.loc[moved, "t"] + 1) % 3
        return f

    ref, cur = frame(False), frame(True)
    kw = dict(categorical=categorical, continuous=[c for c in ("x", "k", "t") if c not in categorical],
              threshold=100.0, min_samples=15, max_depth=3, measure=getattr(measures, measure))

    def grown(cls):
        t = cls(ref, cur, score_feature, "t", **kw)
        t.build_decision_tree()
        return t

    hooked = grown(Counted)
    # (a category score feature: a tree of a few nodes, its candidates checked below)
    assert score_feature != "x" or any("`w` ==" in node.segment_name for node in hooked.nodes)
    same_tree(grown(C), hooked, rel=0)
    adt._share_frames([ref, cur], True)
    try:
        t = grown(C)
        same_tree(t, hooked, rel=0)
        for node in t.nodes[:4]:
            values = t.get_x_masked_feature(node, "w")
            cands = np.array(names[:20].tolist() + ["absent"], dtype=object)
            got = t._score_candidates(node, "w", values, cands, "==")
            want = [t.score_split(node, "w", np.equal, c, "==") for c in cands]
            assert got is not None and len(got) == len(want)
            for g, w in zip(got, want):
                assert (g is None and w is None) or g == w or (g != g and w != w)
    finally:
        adt._share_frames([ref, cur], False)


def test_trees_over_shared_frames_read_their_own_row_classes():
    # The trees of a search over shared frames read the row classes of their own score feature, target and
    # bins (those of a tree beside them only where all three agree), and frames shared again after a change
    # in place give the classes of the values they hold then.
    from quor_lumbrel.core import measures
    from quor_lumbrel.core.algorithms import abstract_decision_tree as adt

    from .conftest import same_tree

    rng = np.random.default_rng(5)
    n = 800

    def frame(shifted):
        f = pd.DataFrame({"x": rng.normal(size=n), "z": rng.normal(size=n),
                          "w": np.array(["a", "b", "c"], dtype=object)[rng.integers(0, 3, n)], "t": rng.integers(0, 2, n)})
        if shifted:
            f.loc[f.w == "a", "t"] = 1 - f.loc[f.w == "a", "t"]
        return f

    ref, cur = frame(False), frame(True)

    def grown(feature, bins, measure):
        t = C(ref, cur, feature, "t", categorical=["w", "t"], continuous=["x", "z"], number_of_bins=bins,
              threshold=100.0, min_samples=40, max_depth=2, measure=getattr(measures, measure))
        t.build_decision_tree()
        return t

    asked = [("x", 10, "kl_divergence"), ("x", 10, "earth_mover_distance"), ("x", 4, "kl_divergence"),
             ("z", 10, "jensen_shannon_distance"), ("w", 10, "kl_divergence"), ("x", 10, "kl_divergence")]
    alone = [grown(*a) for a in asked]
    adt._share_frames([ref, cur], True)
    try:
        beside = [grown(*a) for a in asked]
    finally:
        adt._share_frames([ref, cur], False)
    for got, want in zip(beside, alone):
        assert len(want.nodes) > 1
        same_tree(got, want, rel=0)
    cur["x"] = rng.permutation(cur.x.to_numpy())  # the trees grown beside each other still hold their columns
    want = grown("x", 10, "kl_divergence")
    adt._share_frames([ref, cur], True)
    try:
        same_tree(grown("x", 10, "kl_divergence"), want, rel=0)
    finally:
        adt._share_frames([ref, cur], False)
    assert want.nodes[0].score != alone[0].nodes[0].score


def test_earth_mover_distance_of_share_lists_equals_scipy():
    # The one-pass scores use the measure's own arithmetic, for share lists of every length the target
    # classes give (the last step is NumPy's dot product, as in SciPy).
    from scipy.stats import wasserstein_distance

    rng = np.random.default_rng(3)
    ref = pd.DataFrame({"f": rng.integers(0, 2, 3000), "k": rng.integers(0, 5, 3000), "t": rng.integers(0, 40, 3000)})
    cur = ref.assign(t=np.where(ref.k > 2, (ref.t * 7) % 40, ref.t))
    from quor_lumbrel.core import measures

    for bins in (2, 5, 9, 70):
        t = C(ref, cur, "f", "t", categorical=["f", "k"], continuous=["t"], number_of_bins=bins,
              measure=measures.earth_mover_distance, min_samples=50, threshold=100.0)
        root = _root(t)
        got = t._score_candidates(root, "k", ref.k.to_numpy(), np.arange(5.0), "==")
        want = [t.score_split(root, "k", np.equal, float(c), "==") for c in range(5)]
        assert got == want
    assert wasserstein_distance([0.2, 0.8], [0.5, 0.5]) == measures.earth_mover_distance([0.2, 0.8], [0.5, 0.5]).value


def test_a_registered_concept_measure_keeps_the_per_candidate_call():
    calls = []

    from quor_lumbrel.core.measures import DriftMeasure

    def counted(expected_dist, new_dist):
        calls.append(1)
        return DriftMeasure("counted", entropy(expected_dist, new_dist))

    t = C(REF, CUR, "f", "t", categorical=CATS, measure=counted)
    assert t._score_candidates(_root(t), "h", REF.h.to_numpy(), np.array(["x", "y"], dtype=object), "==") is None
    t.build_decision_tree()
    assert len(calls) > 2
