import logging

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp
from sklearn.preprocessing import LabelEncoder

from quor_lumbrel.core.algorithms.eda_decisiontree import (
    BaseEDADecisionTree,
    QuorBaseEDADecisionTree,
    QuorEDADecisionTree,
)

COLUMNS = ["segment", "sample_size", "distance", "pvalue", "segment_mask"]


@pytest.fixture
def colours():
    y = np.r_[100.0 + np.arange(20), 2.0 * np.arange(20), 2.0 * np.arange(20) + 1]
    x = pd.DataFrame({"colour": ["red"] * 20 + ["blue"] * 20 + ["green"] * 20})
    return x, y


def test_tree_segments_and_summary(colours, caplog):
    x, y = colours
    with caplog.at_level(logging.DEBUG):
        t = QuorEDADecisionTree(x, y, min_samples=2, categorical=["colour"])
    assert (t.score, t.significance) == (0.0, 1.0)
    assert [c.segment_name for c in t.children] == ['colour == "red"', 'colour != "red"']
    assert list(t.get_segments(simplify=False)) == ['colour == "red"', 'colour != "red"',
                                                    'colour != "red" and colour == "blue"']
    assert "Scoring for split at feature colour at value red is 0.6666666666666666" in [
        r.getMessage() for r in caplog.records]
    s = t.get_demographic_summary(merge_subsegments=False)
    assert list(s.columns) == COLUMNS
    assert s.segment.tolist() == ['colour == "red"', 'colour == "blue"', 'colour != "red"']
    assert s.sample_size.tolist() == [20, 20, 40] and list(s.index) == [0, 1, 2]
    assert np.allclose(s.distance, [2 / 3, 0.35, 1 / 3])
    assert all(r.pvalue == ks_2samp(y, y[r.segment_mask]).pvalue for r in s.itertuples())
    m = t.get_demographic_summary()  # blue lies inside "!= red" and adds nothing significant
    assert m.segment.tolist() == ['colour == "red"', 'colour != "red"'] and list(m.index) == [0, 1]


def test_summary_without_valid_segments():
    x = pd.DataFrame({"c": list("abab")})
    t = QuorEDADecisionTree(x, np.array([1.0, 2.0, 1.0, 2.0]), categorical=["c"])
    for merge in (True, False):
        s = t.get_demographic_summary(merge_subsegments=merge)
        assert list(s.columns) == COLUMNS and len(s) == 0


@pytest.mark.parametrize("pvalue, kept", [(0.05, True), (0.5, False)])
def test_consolidation_threshold(colours, pvalue, kept):
    x, y = colours

    def metric(a, b):  # the tree's own tests use SciPy; nested pairs get a scripted p-value
        return ks_2samp(a, b) if len(a) == len(y) else (0.1, pvalue)

    t = QuorEDADecisionTree(x, y, min_samples=2, categorical=["colour"], distance_metric=metric)
    assert ('colour == "blue"' in set(t.get_demographic_summary().segment)) is kept


def test_two_segments_with_the_same_mask_are_both_dropped():
    # a known trait of consolidation: the default test gives p = 1 for equal samples
    x = pd.DataFrame({"c": ["a"] * 10 + ["b"] * 10})
    y = np.r_[np.zeros(10), np.ones(10)]

    class Twice(QuorEDADecisionTree):
        def get_segments(self, simplify=True):
            segs = super().get_segments(simplify)
            first = next(iter(segs.items()))
            return {**segs, "copy": first[1]}

    t = Twice(x, y, min_samples=2, categorical=["c"], threshold=0.5)
    assert len(t.get_segments()) == 3
    assert "copy" not in set(t.get_demographic_summary().segment)


# ---- native statistic ------------------------------------------------------------------------


def _table(n, seed):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.integers(0, 5, n).astype(float), "b": rng.choice(list("pqrs"), n),
                      "c": rng.normal(size=n).round(1)})
    x.loc[::23, "c"] = np.nan
    x.loc[::31, "b"] = None
    y = rng.integers(0, 6, n) + (x.b == "p") * 2.0
    return x, y


@pytest.mark.parametrize("seed", [0, 1])
def test_native_statistic_matches_scipy(seed):
    x, y = _table(300, seed)
    kw = dict(min_samples=5, categorical=["b"], continuous=["a", "c"])
    native = QuorEDADecisionTree(x, y, **kw)
    scipy_run = QuorEDADecisionTree(x, y, distance_metric=lambda a, b: ks_2samp(a, b), **kw)

    def walk(t):
        out, stack = [], [t]
        while stack:
            node = stack.pop()
            out.append((node.segment_name, node.split_column, repr(node.split_item), node.score))
            stack.extend(node.children)
        return out

    assert len(walk(native)) > 5
    assert walk(native) == walk(scipy_run)
    for a, b in zip(native.children, scipy_run.children):  # the split scores themselves, bit for bit
        assert a.find_best_split()[0] == b.find_best_split()[0]


def test_split_scores_are_side_statistics():
    x, y = _table(120, 4)
    t = QuorEDADecisionTree(x, y, build=False, categorical=["b"], continuous=["a", "c"])
    col = x.a.to_numpy()
    expected = max(ks_2samp(y, y[col <= 2.0]).statistic, ks_2samp(y, y[col > 2.0]).statistic)
    assert t.score_split_continuous(2.0, 0) == expected
    assert t.score_split_categorical(np.nan, 1) == 0.0
    assert t.score_split_continuous(np.nan, 2) == 0.0


# ---- mends -------------------------------------------------------------------------------------


def test_an_empty_child_is_never_tested():
    samples = []

    def metric(a, b):
        assert len(b) > 0
        samples.append(len(b))
        return ks_2samp(a, b)

    x = pd.DataFrame({"c": pd.Series([None, "a", "b", "a", "b", "c"], dtype=object)})
    t = QuorEDADecisionTree(x, np.arange(6.0), min_samples=1, categorical=["c"], distance_metric=metric)
    assert samples and t.get_demographic_summary(merge_subsegments=False) is not None
    nodes, stack = 0, [t]
    while stack:
        node = stack.pop()
        assert node.number_of_samples > 0
        nodes += 1
        stack.extend(node.children)
    assert nodes > 1


def test_deep_growth_has_no_recursion_limit():
    n = 1500

    class Peel(QuorEDADecisionTree):
        def find_best_split(self):
            v = np.sort(self.x_mask.v.to_numpy())
            return (1.0, 0, v[-2]) if len(v) > 1 else (-np.inf, None, None)

    t = Peel(pd.DataFrame({"v": np.arange(float(n))}), np.zeros(n), min_samples=1, continuous=["v"],
             distance_metric=lambda a, b: (0.0, 1.0))
    depth, node = 0, t
    while node.children:
        node, depth = node.children[0], depth + 1
    assert depth == n - 1


@pytest.mark.parametrize("column, value", [
    ("dept", "R and D"), ("dept", 'say "hi"'), ("my col", "x"), ("my col", 'a \\ "b" and c'),
])
def test_awkward_names_survive_simplification(column, value):
    x = pd.DataFrame({column: [value] * 6 + ["other"] * 6, "n": np.arange(12.0)})
    y = np.r_[np.zeros(6), np.ones(6) * 10]
    t = QuorEDADecisionTree(x, y, min_samples=2, categorical=[column], continuous=["n"], threshold=0.5)
    raw = t.get_segments(simplify=False)
    simple = t.get_segments()
    assert len(raw) == len(simple) > 0
    for short in simple:
        assert short == t.simplify_segment_name(short)  # simplified names read back unchanged
    equal, other = t.children
    name = column if column.isidentifier() else f"`{column}`"  # bare only where the evaluator reads it bare
    assert equal.segment_name.startswith(name + " == ") and other.segment_name.startswith(name + " != ")
    assert t.simplify_segment_name(equal.segment_name) == equal.segment_name
    # the exclusion reads back as the one remaining category
    assert t.simplify_segment_name(other.segment_name) != other.segment_name
    assert t.simplify_segment_name(other.segment_name).startswith(name + " == ")
    for node in (equal, other):
        assert x.query(node.segment_name).index.tolist() == np.flatnonzero(node.mask).tolist()


# ---- growth rules ---------------------------------------------------------------------------------


def test_names_masks_and_encoders():
    enc = LabelEncoder().fit(["north", "south"])
    x = pd.DataFrame({"region": enc.transform(["north"] * 5 + ["south"] * 5), "age": [20.0, np.nan] + [30.0] * 8})
    y = np.r_[np.zeros(5), np.ones(5)]
    t = QuorEDADecisionTree(x, y, min_samples=2, categorical=["region"], continuous=["age"], encoders={"region": enc})
    assert [c.segment_name for c in t.children] == ['region == "north"', 'region != "north"']
    assert t.config["cat_sets"] == {"region": {"north", "south"}}
    assert t.children[0].mask.tolist() == [True] * 5 + [False] * 5


def test_missing_values_in_threshold_and_category_splits():
    x = pd.DataFrame({"v": [1.0, np.nan, 2.0, 3.0, 4.0, 5.0], "c": ["a", None, "a", "b", "b", "b"]})

    class Fixed(QuorEDADecisionTree):
        def find_best_split(self):
            return (0.5, self.choice, 2.0 if self.choice == 0 else "a")

    for choice, masks in [(0, [[1, 0, 1, 0, 0, 0], [0, 0, 0, 1, 1, 1]]), (1, [[1, 0, 1, 0, 0, 0], [0, 1, 0, 1, 1, 1]])]:
        Fixed.choice = choice
        t = Fixed(x, np.arange(6.0), max_depth=1, categorical=["c"], continuous=["v"])
        assert [c.mask.astype(int).tolist() for c in t.children] == masks


def test_continuous_fallback_to_every_value(caplog):
    x = pd.DataFrame({"v": [3.0, 1.0, 2.0]})
    seen = []

    class Spy(QuorEDADecisionTree):
        def score_split_continuous(self, split_value, split_col_idx):
            if self.depth == 0:
                seen.append(float(split_value))
            return 0.0

    Spy(x, np.arange(3.0), min_samples=2, continuous=["v"])
    assert seen == [1.0, 2.0, 3.0]
    seen.clear()
    Spy(pd.DataFrame({"v": [1.0, np.nan, 2.0, 2.0]}), np.arange(4.0), min_samples=2, continuous=["v"])
    assert seen[:2] == [1.0, 2.0] and np.isnan(seen[2])


def test_configuration_defaults():
    x = pd.DataFrame({"c": list("abca"), "v": [1.0, 2, 3, 4]})
    t = QuorEDADecisionTree(x, np.arange(4.0), build=False, continuous=["v"])
    assert t.categorical == ["c"] and t.threshold == 0.05 and t.distance_metric is ks_2samp
    assert set(t.config) == {"continuous", "categorical", "distance_metric", "threshold", "cat_sets"}
    assert t.config["cat_sets"] == {"c": {"a", "b", "c"}}
    given = {"c": {"x"}}
    assert QuorEDADecisionTree(x, np.arange(4.0), build=False, continuous=["v"], cat_sets=given).config["cat_sets"] is given
    assert t.is_categorical("c") and not t.is_continuous("c") and not t.is_valid_segment()
    with pytest.raises(TypeError):
        QuorBaseEDADecisionTree(x, np.arange(4.0))
    with pytest.raises(TypeError):
        BaseEDADecisionTree(x, np.arange(4.0))


# ---- simplification ----------------------------------------------------------------------------------


@pytest.fixture
def plain():
    x = pd.DataFrame({"colour": ["red", "blue", "green", "white", "black"],
                      "region": ["north", "south", "east", "west", "north"],
                      "size": [1.0, 2, 3, 4, 5], "age": [20.0, 30, 40, 50, 60], "n": [1, 2, 3, 1, 2]})
    return QuorEDADecisionTree(x, np.arange(5.0), build=False, categorical=["colour", "region", "n"],
                               continuous=["size", "age"],
                               cat_sets={"colour": {"red", "blue", "green", "white", "black"},
                                         "region": {"north", "south", "east"}, "n": {1, 2, 3}})


@pytest.mark.parametrize("rule, options", [
    ('colour != "red" and size <= 10.5 and colour != "blue" and size > 2 and colour != "green" and size <= 7.25',
     {'colour in ["white", "black"] and 2.0 < size <= 7.25', 'colour in ["black", "white"] and 2.0 < size <= 7.25'}),
    ('age > 30.0 and region == "north" and age > 45.5', {'age > 45.5 and region == "north"'}),
    ('colour != "red" and age <= 64.0', {'colour != "red" and age <= 64.0'}),
    ("size <= 9.0 and size <= 4.5", {"size <= 4.5"}),
    ("size <= 9", {"size <= 9.0"}),
    ("size > 0.00001", {"size > 1e-05"}),
    ('colour == "red" and colour != "blue"', {'colour == "red"'}),
    ('region != "north" and region != "south"', {'region == "east"'}),
    ('region != "north" and region != "south" and region != "east"', {"region in []"}),
    ('n != "1" and n != "2"', {'not n in ["1", "2"]', 'not n in ["2", "1"]'}),
    ('other == "x" and other2 <= 3', {""}),
])
def test_simplify(plain, rule, options):
    assert plain.simplify_segment_name(rule) in options


@pytest.mark.parametrize("rule", ['colour == "red', 'size <= big', 'colour', ""])
def test_simplify_rejects_broken_rules(plain, rule):
    with pytest.raises(ValueError):
        plain.simplify_segment_name(rule)


def test_nullable_columns_split_like_numpy_ones():
    x = pd.DataFrame({"n": pd.array([1, 2, None, 4, 5, 6], dtype="Int64"),
                      "c": pd.array(["a", "b", None, "a", "b", "a"], dtype="string")})

    class Fixed(QuorEDADecisionTree):
        def find_best_split(self):
            return (0.5, self.choice, 2.0 if self.choice == 0 else "a")

    for choice, masks in [(0, [[1, 1, 0, 0, 0, 0], [0, 0, 0, 1, 1, 1]]), (1, [[1, 0, 0, 1, 0, 1], [0, 1, 1, 0, 1, 0]])]:
        Fixed.choice = choice
        t = Fixed(x, np.arange(6.0), max_depth=1, categorical=["c"], continuous=["n"])
        assert [c.mask.astype(int).tolist() for c in t.children] == masks
    assert QuorEDADecisionTree(x, np.arange(6.0), min_samples=1, categorical=["c"], continuous=["n"]).children


def test_consolidation_gives_the_same_rows_whatever_the_test_callable():
    x, y = _table(300, 0)
    kw = dict(min_samples=5, categorical=["b"], continuous=["a", "c"], threshold=0.2)
    calls = []

    def wrapped(a, b):
        calls.append(1)
        return ks_2samp(a, b)

    tree = QuorEDADecisionTree(x, y, **kw)
    native = tree.get_demographic_summary()
    every_pair = QuorEDADecisionTree(x, y, distance_metric=wrapped, **kw).get_demographic_summary()
    assert len(calls) > 0 and 0 < len(native) < len(tree.get_segments())
    assert native.segment.tolist() == every_pair.segment.tolist()
    assert np.array_equal(native.pvalue, every_pair.pvalue)
