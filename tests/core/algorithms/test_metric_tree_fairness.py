"""The individual-fairness difference of every candidate of a metric tree's node, scored at once.

Each candidate's score is checked against scikit-learn called directly on the rows of each side and
group (its scaler fitted on them, ten neighbours from its ball tree), and whole trees against the
per-candidate path through the metric itself.
"""
import numpy as np
import pandas as pd
import pytest
import sklearn
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

from quor_lumbrel.core.algorithms import QuorMetricDecisionTreePandas as M
from quor_lumbrel.core.algorithms.abstract_decision_tree import TreeNode
from quor_lumbrel.core.metrics.bias.metrics import individual_fairness

from .conftest import same_tree  # noqa: E402


def oracle(x, pred):
    """1 - mean |pred - mean pred of the ten nearest rows| on these rows alone; NaN below ten rows."""
    if len(x) < 10:
        return float("nan")
    scaled = StandardScaler().fit_transform(np.asarray(x, dtype=float))
    idx = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)[1]
    p = np.asarray(pred, dtype=float)
    return float(1.0 - np.mean(np.abs(p - p[idx].mean(axis=1))))


def frame(kind, n=600, seed=3):
    rng = np.random.default_rng(seed)
    sex = rng.integers(0, 2, n)
    if kind == "mixed":
        x = pd.DataFrame({"sex": sex, "age": rng.normal(40, 10, n), "c": rng.integers(0, 4, n),
                          "w": rng.normal(size=n) * 1e6 + 3e7})
    elif kind == "integers":  # many rows at equal distances
        x = pd.DataFrame({"sex": sex, "a": rng.integers(0, 3, n), "b": rng.integers(0, 3, n),
                          "c": rng.integers(0, 2, n).astype(np.int8)})
    elif kind == "constant column":
        x = pd.DataFrame({"sex": sex, "age": rng.normal(40, 10, n), "k": np.full(n, 7.5)})
    elif kind == "one feature":
        x = pd.DataFrame({"sex": sex})
        x["age"] = rng.normal(40, 10, n)
        x = x[["age"]].assign(sex=sex)
    elif kind == "many values":  # a side without one value: the node's neighbours hold for most of its rows
        x = pd.DataFrame({"sex": sex, "age": rng.normal(40, 10, n), "w": rng.normal(size=n),
                          "c": rng.integers(0, 150, n)})
    elif kind == "many values, ties":  # the same, with many rows at equal distances
        x = pd.DataFrame({"sex": sex, "a": rng.integers(0, 3, n), "b": rng.integers(0, 4, n),
                          "c": rng.integers(0, 150, n)})
    elif kind == "small groups":  # few privileged rows: many sides under ten rows
        x = pd.DataFrame({"sex": (rng.random(n) < 0.04).astype(int), "age": rng.normal(40, 10, n)})
    else:
        raise ValueError(kind)
    age = x["age"] if "age" in x else x["a"] * 10.0
    pred = np.where((age > 42) & (x["sex"] == 0), 1, rng.integers(0, 2, n))
    return x, pd.DataFrame({"o": rng.integers(0, 2, n)}), pred


CATEGORIES = ("sex", "c", "a", "b", "t", "u", "f")


def tree(x, y, pred, cls=M, **more):
    kw = dict(metric=individual_fairness, predictions=pred, protected=x["sex"].to_numpy(), use_metric_diff=True,
              privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0,
              categorical=[c for c in x if c in CATEGORIES], continuous=[c for c in x if c not in CATEGORIES],
              maximize=False, threshold=2.0,
              min_samples=12, max_depth=3)
    kw.update(more)
    return cls(x, y, **kw)


def asked(t, root, features):
    out = []
    for f in features:
        values = t.get_x_masked_feature(root, f)
        if f in t.categorical:
            present = pd.unique(values[pd.notna(values)])
            try:  # an object table's number column reaches the scorer as the numbers of its typed copy
                values, cands = np.asarray(values, dtype=float), np.unique(np.asarray(present, dtype=float))
            except (TypeError, ValueError):  # text: its values
                cands = np.array(sorted(present), dtype=object)
            out.append((f, values, cands, "=="))
        else:
            values = np.asarray(values, dtype=float)
            out.append((f, values, np.unique(np.nanquantile(values, np.linspace(0.05, 0.95, 12))), "<="))
    return out


KINDS = ["mixed", "integers", "constant column", "one feature", "small groups", "many values", "many values, ties"]


@pytest.mark.parametrize("kind", KINDS)
def test_each_candidate_scores_what_scikit_learn_gives_on_its_rows(kind):
    x, y, pred = frame(kind)
    t = tree(x, y, pred)
    root = TreeNode(x_mask=np.ones(len(x), bool))
    columns = asked(t, root, list(x.columns))
    got = t._score_columns(root, columns)
    assert got is not None
    sex = x["sex"].to_numpy()
    table = t.get_x_masked(root)  # the rows as the metric gets them (the order of columns tells ties apart)
    checked = 0
    for (feature, values, cands, symbol), scores in zip(columns, got):
        assert len(scores) == len(cands)
        v = np.asarray(values, dtype=float)
        for cand, score in zip(cands, scores):
            left = v <= cand if symbol == "<=" else v == cand
            right = ~left
            if left.sum() < 2 or right.sum() < 2:
                assert score is None
                continue
            side = {}
            for name, rows in (("left", left), ("right", right)):
                priv, unpriv = rows & (sex == 1), rows & (sex == 0)
                side[name] = oracle(table[priv], pred[priv]) - oracle(table[unpriv], pred[unpriv])
            split = np.less_equal if symbol == "<=" else np.equal
            hook = t.score_split(root, feature, split, cand, symbol)
            same = (score != score and hook != hook) or score == hook
            assert same, (feature, cand, score, hook)
            # the oracle adds its gaps in another order: the last bits may differ, the neighbours may not
            assert any(score == pytest.approx(v, rel=0, abs=1e-12) for v in side.values() if v == v) or (
                score != score and np.isnan(list(side.values())).any())
            checked += 1
    assert checked > 5


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("maximize", [False, True])
def test_the_tree_is_the_one_the_metric_gives_per_candidate(hooked, kind, maximize):
    x, y, pred = frame(kind, n=400, seed=8)
    kw = dict(maximize=maximize, threshold=2.0 if maximize else -2.0)
    a, b = tree(x, y, pred, **kw), tree(x, y, pred, cls=hooked(M), **kw)
    a.build_decision_tree()
    b.build_decision_tree()
    assert len(a.nodes) > 1
    same_tree(a, b, rel=0)
    # every node's own score (a child's comes from its parent's search) against scikit-learn on its rows
    table, sex = a.get_x_masked(TreeNode(x_mask=np.ones(len(x), bool))), x["sex"].to_numpy()
    for node in a.nodes:
        mask = np.asarray(node.x_mask, bool)
        want = oracle(table[mask & (sex == 1)], pred[mask & (sex == 1)]) - oracle(table[mask & (sex == 0)],
                                                                               pred[mask & (sex == 0)])
        assert (want != want and node.score != node.score) or node.score == pytest.approx(want, rel=0, abs=1e-12)


def spoiled(spoil, n=300, seed=4):
    """The mixed table with one thing the metric prepares per side (codes of the categories present,
    medians, finite bounds, scaling) or cannot type the same way on every side."""
    x, y, pred = frame("mixed", n=n, seed=seed)
    rng = np.random.default_rng(seed)
    if spoil == "text column":
        x["t"] = np.where(x["c"] > 1, "hi", "lo")
    elif spoil == "many words":  # the words present differ from side to side: so do their codes
        x["t"] = np.array([f"w{k:02d}" for k in range(40)], dtype=object)[rng.integers(0, 40, n)]
        x["u"] = rng.choice(["é", "z", "Z", "ß", "a b"], n)
    elif spoil == "text with gaps":
        x["t"] = np.where(x["c"] > 1, "hi", np.where(x["c"] == 0, None, "lo"))
        x.loc[::17, "t"] = np.nan
    elif spoil == "category":
        x["t"] = pd.Categorical(rng.choice(["b", "a", "c"], n), categories=["c", "b", "a"])
    elif spoil == "missing value":
        x.loc[5, "age"] = np.nan
        x.loc[::23, "w"] = np.nan
    elif spoil == "infinity":
        x.loc[7, "w"] = np.inf
        x.loc[9, "w"] = -np.inf
    elif spoil == "flag column":
        x["f"] = x["c"] > 1
    elif spoil == "huge values":
        x["w"] = x["w"] * 1e150
    elif spoil == "words and numbers":  # a side of numbers alone would be typed as numbers
        x["t"] = pd.Series(np.where(x["c"] > 1, "hi", None), dtype=object).where(x["c"] > 1, 3)
    elif spoil == "flags with gaps":
        x["f"] = np.where(x["c"] > 2, None, x["c"] > 1).astype(object)
    elif spoil == "other objects":
        x["t"] = [(k % 3,) for k in range(n)]
    else:
        raise ValueError(spoil)
    return x, y, pred


PREPARED = ["text column", "many words", "text with gaps", "category", "missing value", "infinity", "flag column",
            "huge values"]


@pytest.mark.parametrize("spoil", PREPARED)
def test_tables_the_metric_prepares_are_scored_at_once_as_the_metric_scores_each_side(hooked, spoil):
    x, y, pred = spoiled(spoil)
    grow = dict(maximize=True, threshold=2.0)
    t = tree(x, y, pred, **grow)
    root = TreeNode(x_mask=np.ones(len(x), bool))
    columns = asked(t, root, [f for f in ("age", "c", "t", "u", "f") if f in x])
    got = t._score_columns(root, columns)
    assert got is not None and all(scores is not None for scores in got)
    checked = 0
    for (feature, values, cands, symbol), scores in zip(columns, got):
        split = np.less_equal if symbol == "<=" else np.equal
        for cand, score in zip(cands, scores):
            hook = t.score_split(root, feature, split, cand, symbol)  # the metric itself on each side
            assert (score is None and hook is None) or (score != score and hook != hook) or score == hook
            checked += score is not None
    assert checked > 5
    b = tree(x, y, pred, cls=hooked(M), **grow)
    t.build_decision_tree()
    b.build_decision_tree()
    assert len(t.nodes) > 1
    same_tree(t, b, rel=0)
    # the searches leave out scikit-learn's finite checks on their own tables only: the caller's setting stands
    assert sklearn.get_config()["assume_finite"] is False


@pytest.mark.parametrize("spoil", ["words and numbers", "flags with gaps", "other objects"])
def test_tables_whose_sides_could_be_typed_apart_go_through_the_metric(hooked, spoil):
    x, y, pred = spoiled(spoil)
    t = tree(x, y, pred)
    root = TreeNode(x_mask=np.ones(len(x), bool))
    assert t._score_columns(root, asked(t, root, ["age"])) is None
    if spoil != "other objects":  # the metric cannot code tuples
        b = tree(x, y, pred, cls=hooked(M))
        t.build_decision_tree()
        b.build_decision_tree()
        same_tree(t, b, rel=0)


def test_a_row_set_met_again_is_taken_from_the_kept_values(hooked):
    # Two trees over the same data and predictions sharing one dictionary of kept values (as the
    # search's two trees do): the second one searches nothing again and grows the same tree as one
    # that scores every candidate through the metric.
    x, y, pred = spoiled("many words")
    kept = {}
    first, second = tree(x, y, pred, maximize=False, threshold=-2.0), tree(x, y, pred, maximize=True, threshold=2.0)
    for t in (first, second):
        t._fairness_of_rows = kept
    first.build_decision_tree()
    searched = len(kept)
    assert searched > 20
    second.build_decision_tree()
    assert len(kept) >= searched
    for t, maximize, threshold in ((first, False, -2.0), (second, True, 2.0)):
        b = tree(x, y, pred, cls=hooked(M), maximize=maximize, threshold=threshold)
        b.build_decision_tree()
        same_tree(t, b, rel=0)
    # a value kept under a row set is the one scored for it: a spoiled entry shows in the root's score
    root_sets = [k for k in kept if bin(int.from_bytes(k, "little")).count("1") == (x["sex"] == 1).sum()]
    assert root_sets
    kept[root_sets[0]] = 99.0
    third = tree(x, y, pred)
    third._fairness_of_rows = kept
    third.build_decision_tree()
    assert third.nodes[0].score > 90


def test_missing_predictions_give_nan_sides_as_the_metric_does(hooked):
    x, y, pred = frame("mixed", n=300, seed=6)
    pred = pred.astype(float)
    pred[[3, 50]] = np.nan
    a, b = tree(x, y, pred), tree(x, y, pred, cls=hooked(M))
    root = TreeNode(x_mask=np.ones(len(x), bool))
    got = a._score_columns(root, asked(a, root, ["age"]))
    assert any(s is not None and s != s for s in got[0])
    a.build_decision_tree()
    b.build_decision_tree()
    same_tree(a, b, rel=0)


def test_other_metrics_and_replaced_hooks_keep_their_own_scoring(hooked):
    from quor_lumbrel.core.metrics.bias.metrics import demographic_parity

    x, y, pred = frame("mixed", n=200)
    root = TreeNode(x_mask=np.ones(len(x), bool))
    for t in (tree(x, y, pred, metric=demographic_parity), tree(x, y, pred, use_metric_diff=False),
              tree(x, y, pred, cls=hooked(M))):
        assert t._score_columns(root, asked(t, root, ["age"])) is None
