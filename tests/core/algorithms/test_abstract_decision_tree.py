import logging
import math
import re

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.algorithms.abstract_decision_tree import BaseDecisionTree, QuorBaseDecisionTree, TreeNode
from quor_lumbrel.core.algorithms.segment_types import SegmentSummary


class MeanTree(QuorBaseDecisionTree):
    """Scores a segment by the mean of y's column t, a split by its better side."""

    def calculate_score(self, anode):
        t = self.get_y_masked_feature(anode, "t")
        return float(t.mean()) if len(t) else None

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        m = np.asarray(split_function(self.get_x_masked_feature(anode, split_feature), split_value), bool)
        t = self.get_y_masked_feature(anode, "t")
        return None if m.all() or not m.any() else float(max(t[m].mean(), t[~m].mean()))


class Recorder(QuorBaseDecisionTree):
    """Records every candidate the search offers; scores come from a table."""

    def __init__(self, *args, scores=None, **kw):
        super().__init__(*args, **kw)
        self.seen, self.scores = [], scores or {}

    def calculate_score(self, anode):
        return 0.0

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        self.seen.append((split_feature, split_value, split_symbol))
        return self.scores.get((split_feature, float(split_value)), 0.0)


AGES = pd.DataFrame({"age": [20, 25, 30, 35, 40, 45, 50, 55], "g": [0, 1] * 4})
TARGET = pd.DataFrame({"t": [0] * 4 + [1] * 4})


def grown(x=AGES, y=TARGET, cls=MeanTree, **kw):
    kw.setdefault("continuous", ["age"])
    kw.setdefault("categorical", ["g"])
    tree = cls(x, y, **kw)
    tree.build_decision_tree()
    return tree


# ---- nodes --------------------------------------------------------------------------------------

def test_tree_node_defaults_and_masks():
    n = TreeNode()
    assert n.x_mask == [] and n.y_mask is n.x_mask and n.x_int_mask == [] and n.y_int_mask == []
    assert (n.number_of_samples, n.depth, n.segment_name, n.parent_index, n.score, n.isleaf()) == (0, 0, "", -1, None, True)
    m = np.array([True, False, True])
    n = TreeNode(x_mask=m, depth=2, segment_name="r", colour="ignored")
    assert n.y_mask is m and n.x_int_mask == [0, 2] and n.y_int_mask == [0, 2] and n.number_of_samples == 2
    n = TreeNode(x_mask=np.zeros(3, bool), y_mask=np.ones(3, bool))
    assert n.number_of_samples == 0 and n.y_int_mask == [0, 1, 2]
    assert TreeNode(x_mask=[1, 0, 1]).x_int_mask == [0, 2]


@pytest.mark.parametrize("mask", [
    np.array([True, False, True, True]),
    np.zeros(5, bool),
    np.ones(3, bool),
    np.array([], bool),
    np.frombuffer(bytes([0, 2, 1, 0, 255]), dtype=bool),   # any byte but 0 is true
    np.array([True, False, True, False, False, True])[::2],  # not contiguous
    np.array([[True, False], [False, True]]).ravel(),
    np.random.default_rng(5).random(1000) < 0.5,                           # blocks of sixteen and a tail
    np.frombuffer(bytes([0] * 16 + [7] + [0] * 15 + [1] * 16 + [0, 3]), dtype=bool),
    np.ones(48, bool),
], ids=["some", "none", "all", "empty", "bytes", "strided", "raveled", "long", "long bytes", "long all"])
def test_node_rows_are_the_masks_true_positions(mask):
    n = TreeNode(x_mask=mask)
    assert n.x_int_mask == np.flatnonzero(mask).tolist() and n.number_of_samples == np.count_nonzero(mask)
    t = MeanTree(pd.DataFrame({"v": np.arange(float(len(mask)))}), pd.DataFrame({"t": np.zeros(len(mask))}),
                 continuous=["v"], categorical=[""])
    assert t.get_x_masked_feature(n, "v").tolist() == np.flatnonzero(mask).astype(float).tolist()


# ---- the abstract base --------------------------------------------------------------------------

def test_bases_are_abstract_and_keep_their_bodies():
    with pytest.raises(TypeError):
        BaseDecisionTree(AGES, TARGET)
    with pytest.raises(TypeError):
        QuorBaseDecisionTree(AGES, TARGET)

    class Partial(QuorBaseDecisionTree):
        def calculate_score(self, anode):
            return super().calculate_score(anode)

    with pytest.raises(TypeError):
        Partial(AGES, TARGET)

    class Concrete(BaseDecisionTree):
        pass

    for name in ("is_categorical", "is_continuous", "calculate_score", "better_split_score", "score_split_categorical",
                 "score_split_continuous", "stop_split", "get_real_name", "is_node_segment_valid", "exceeds_threshold"):
        setattr(Concrete, name, getattr(BaseDecisionTree, name))
    Concrete.__abstractmethods__ = frozenset()
    t = Concrete(AGES, TARGET.iloc[:3], min_samples=3, colour="x")
    assert (t.number_of_samples, t.number_of_features, t.x_columns, t.nodes) == (8, 2, ["age", "g"], [])
    assert t.logger.name == "Concrete" and t.get_title() == "Abstract Decision Tree" and t.is_split_feature("nope")
    assert t.better_split_score(2, 1) and not t.better_split_score(1, 1) and not t.better_split_score(1, 2)
    assert not t.better_split_score(math.nan, 1) and not t.better_split_score(1, math.nan)
    with pytest.raises(TypeError):
        t.better_split_score(1, None)
    assert t.get_real_name("age", 35.0) == "35.0" and t.get_real_name("sex", "F") == "F"
    node = TreeNode(x_mask=np.array([True, True, False]))
    assert t.stop_split(node) and not t.stop_split(TreeNode(x_mask=np.ones(3, bool)))
    assert t.simplify_segment_name("`a` <= 1") == "`a` <= 1" and t.is_node_segment_valid(node)


# ---- accessors ------------------------------------------------------------------------------------

def test_accessors_select_rows_and_share_a_memo():
    t = grown(max_depth=1)
    node = t.nodes[2]
    a = t.get_x_masked_feature(node, "age")
    assert a.tolist() == [40, 45, 50, 55] and t.get_x_masked_feature(node, "age") is a
    assert t.get_x_masked_feature(node).tolist() == a.tolist() and t.get_x_masked_feature(node) is not a
    assert t.get_x_masked(node).shape == (4, 2) and t.get_y_masked(node).ravel().tolist() == [1, 1, 1, 1]
    with pytest.raises(ValueError):
        t.get_x_masked_feature(node, "missing")
    assert t.get_x_masked_feature(node, "g").tolist() == [0, 1, 0, 1]
    others = [TreeNode(x_mask=np.ones(8, bool)) for _ in range(32)]
    for o in others:
        t.get_x_masked_feature(o, "age")
    again = t.get_x_masked_feature(node, "age")
    assert again is not a and again.tolist() == a.tolist()
    empty = TreeNode(x_mask=np.zeros(8, bool))
    assert t.get_x_masked(empty).shape == (0, 2) and len(t.get_x_masked_feature(empty, "g")) == 0


# A node's row positions are kept while its mask holds the same flags: a
# mask changed in place or replaced selects the rows it now selects, for every
# column not read before.
@pytest.mark.parametrize("change", ["in place", "replaced", "y in place"])
def test_accessors_follow_a_changed_mask(change):
    x = pd.DataFrame({c: np.arange(8) * (i + 1) for i, c in enumerate("abcd")})
    t = MeanTree(x, x.copy(), continuous=list("abcd"), categorical=[], disjoint_mask=True)
    node = TreeNode(x_mask=np.array([True, False] * 4), y_mask=np.array([True, False] * 4))
    assert t.get_x_masked_feature(node, "a").tolist() == [0, 2, 4, 6]
    assert t.get_y_masked_feature(node, "a").tolist() == [0, 2, 4, 6]
    flags = np.array([False, True] * 4)
    if change == "in place":
        node.x_mask[:] = flags
    elif change == "replaced":
        node.x_mask = flags
    else:
        node.y_mask[:] = flags
    moved_x, moved_y = change != "y in place", change == "y in place"
    assert t.get_x_masked_feature(node, "b").tolist() == ([2, 6, 10, 14] if moved_x else [0, 4, 8, 12])
    assert t.get_y_masked_feature(node, "b").tolist() == ([2, 6, 10, 14] if moved_y else [0, 4, 8, 12])
    assert t.get_x_masked(node)[:, 2].tolist() == ([3, 9, 15, 21] if moved_x else [0, 6, 12, 18])


# The masked columns keep the table's dtype and values, whatever its width.
@pytest.mark.parametrize("dtype", [np.int8, np.uint16, np.int32, np.int64, np.float16, np.float32, np.float64, np.bool_])
def test_masked_columns_keep_their_dtype(dtype):
    values = (np.arange(10) % 7).astype(dtype)
    x = pd.DataFrame({"v": values, "w": values[::-1]})
    t = MeanTree(x, x.copy(), continuous=["w"], categorical=["v"])
    mask = np.array([True, False, False, True, True, False, True, True, False, True])
    for j, column in enumerate("vw"):
        got = t.get_x_masked_feature(TreeNode(x_mask=mask), column)
        want = x.to_numpy()[:, j][mask]
        assert got.dtype == want.dtype == np.dtype(dtype) and got.tolist() == want.tolist()


def test_mixed_frames_keep_values_per_column():
    x = pd.DataFrame({"age": [20.0, 25.0, 30.0, 35.0], "sex": ["F", "M", "F", "M"]})
    t = grown(x, pd.DataFrame({"t": [1, 0, 1, 0]}), continuous=["age"], categorical=["sex"], max_depth=1)
    assert t.x.dtype == object
    assert [n.segment_name for n in t.nodes] == ["", '`sex` == "F"', '`sex` != "F"']
    assert t.get_x_masked_feature(t.nodes[1], "age").tolist() == [20.0, 30.0]


@pytest.mark.parametrize("text, mixed", [("str", False), (object, False), (object, True)],
                         ids=["arrow text", "one object column", "object columns"])
def test_typed_text_columns_share_equal_texts_and_leave_the_frame_alone(text, mixed):
    # An Arrow text column's to_numpy() makes a str per cell; the typed copy keeps one object per text.
    # An all-object frame's to_numpy() may be its own block: its cells stay the frame's own objects.
    cells = ["v" + str(i % 3) for i in range(40)]
    cells[5], cells[9] = None, float("nan")
    x = pd.DataFrame({"c": pd.Series(cells, dtype=text)})
    if mixed:
        x["d"] = pd.Series([("w%d" % (i % 2)) if i % 7 else 1.5 for i in range(40)], dtype=object)
    if text is object:
        assert (x.dtypes == object).all()
    before = {name: [id(v) for v in x[name].to_numpy()] for name in x.columns} if text is object else None
    want = {name: x[name].to_numpy().tolist() for name in x.columns}
    t = MeanTree(x, pd.DataFrame({"t": np.arange(40) % 2}), categorical=list(x.columns))
    for j, name in enumerate(x.columns):
        typed = t._x_typed[j]
        got = typed.tolist()
        assert len(got) == len(want[name])
        assert all(g == w or (g != g and w != w) or (g is None and w is None) for g, w in zip(got, want[name]))
        assert [type(g) for g in got] == [type(w) for w in want[name]]
        texts = [g for g in got if isinstance(g, str)]
        assert len({id(g) for g in texts}) == len(set(texts))
    if before is not None:
        assert {name: [id(v) for v in x[name].to_numpy()] for name in x.columns} == before
    mask = np.arange(40) % 4 == 0
    assert t.get_x_masked_feature(TreeNode(x_mask=mask), "c").tolist()[:2] == [want["c"][0], want["c"][4]]


def test_grown_nodes_give_their_rows_after_growth():
    # growth lets a node's own row positions go once it is done with it; its rows are still its masks'
    t = grown(max_depth=3, min_samples=2)
    assert len(t.nodes) > 3
    for n in t.nodes:
        assert n.x_int_mask == np.flatnonzero(n.x_mask).tolist() == n.y_int_mask
        assert n.number_of_samples == len(n.x_int_mask)
        assert t.get_x_masked_feature(n, "age").tolist() == AGES.age[n.x_mask].tolist()


@pytest.mark.parametrize("x", [
    pd.DataFrame({"age": [20.5, 25.0, 30.0, 35.0, 40.0, 45.0], "n": [1, 2, 3, 4, 5, 6],
                  "sex": ["F", "M", None, "M", "F", "M"]}),
    pd.DataFrame({"age": [20.5, 25.0, 30.0, 35.0, 40.0, 45.0], "n": [1, 2, 3, 4, 5, 6]}),
], ids=["mixed", "numbers"])
def test_trees_over_shared_frames_read_the_table_they_read_alone(x):
    # while frames are shared a tree makes its table x only where it is read; what it reads is the same
    y = pd.DataFrame({"t": [1.0, 0.0, 1.0, 0.0, 1.0, 1.0]})
    kinds = dict(continuous=["age", "n"], categorical=["sex"] if "sex" in x else [], max_depth=2)

    def read(t):
        t.build_decision_tree()
        node = t.nodes[-1]
        cells = {c: t.get_x_masked_feature(node, c) for c in x.columns}
        return ([(n.segment_name, n.score, n.number_of_samples) for n in t.nodes],
                {c: (v.dtype, [(type(e), e) for e in v.tolist()]) for c, v in cells.items()},
                (t.number_of_samples, t.number_of_features), t.get_x_masked(node).tolist())

    from quor_lumbrel.core.algorithms import abstract_decision_tree as adt

    alone = MeanTree(x, y, **kinds)
    want = read(alone)
    adt._share_frames([x, y], True)
    try:
        shared = [MeanTree(x, y, **kinds) for _ in range(2)]
        got = [read(t) for t in shared]
        tables = [t.x for t in shared]
    finally:
        adt._share_frames([x, y], False)
    assert got == [want, want]
    assert tables[0].dtype == alone.x.dtype and tables[0].tolist() == alone.x.tolist() and tables[1] is tables[0]
    replaced = MeanTree(x, y, **kinds)
    replaced.x = alone.x[:, :1]
    assert replaced.x.shape == (6, 1) and replaced.number_of_samples == 6


# ---- the split search ------------------------------------------------------------------------------

@pytest.mark.parametrize("values, cuts", [
    ([1, 2, 3, 4, 5, 6, 7, 8], [2.75, 4.5, 6.25]),
    ([1, 2, 3, 4], [2.5]),
    ([1, 5, 5], [11 / 3]),
    ([1, 2, 5], [2.0]),
    ([1.0, 2.0, 3.0, np.nan, 4.0], [2.2]),       # the missing value is not a cut point
])
def test_continuous_cut_points(values, cuts):
    x = pd.DataFrame({"v": values})
    t = Recorder(x, pd.DataFrame({"t": [0] * len(values)}), continuous=["v"], categorical=[""])
    t.find_best_split(TreeNode(x_mask=np.ones(len(values), bool)))
    assert [s[1] for s in t.seen] == pytest.approx(cuts) and {s[2] for s in t.seen} == {"<="}


def test_cut_points_match_numpy_quantiles_exactly():
    rng = np.random.default_rng(3)
    for values in (rng.normal(size=1000), rng.integers(0, 50, 777), rng.exponential(size=250).astype(np.float32)):
        x = pd.DataFrame({"v": values})
        t = Recorder(x, pd.DataFrame({"t": np.zeros(len(values))}), continuous=["v"], categorical=[""])
        t.find_best_split(TreeNode(x_mask=np.ones(len(values), bool)))
        step = max(2 / len(values), 0.01)
        fractions = [i * step for i in range(1, int(1 / step))]
        expected = np.unique(np.quantile(values, fractions))
        assert np.array_equal(np.array([s[1] for s in t.seen]), expected)


def test_categorical_candidates_and_ties():
    x = pd.DataFrame({"c": [3.0, 1.0, np.nan, 1.0], "d": [5, 6, 5, 6]})
    t = Recorder(x, pd.DataFrame({"t": [0] * 4}), categorical=["c", "d"], continuous=["z"],
                 scores={("c", 3.0): 2.0, ("d", 5.0): 2.0, ("d", 6.0): 2.0})
    best = t.find_best_split(TreeNode(x_mask=np.ones(4, bool)))
    vals = [v for f, v, _ in t.seen if f == "c"]
    assert vals[:2] == [1.0, 3.0] and math.isnan(vals[2])
    assert best == ("c", 3.0, 2.0)     # a tie keeps the earlier column


def _offered(values, kind, caplog=None, min_samples=2):
    """The candidate values the search offers for one column `v` (with debug lines when caplog is given)."""
    x = pd.DataFrame({"v": values})
    kinds = dict(categorical=["v"], continuous=[""]) if kind == "cat" else dict(continuous=["v"], categorical=[""])
    t = Recorder(x, pd.DataFrame({"t": np.zeros(len(x))}), min_samples=min_samples, **kinds)
    if caplog is None:
        t.find_best_split(TreeNode(x_mask=np.ones(len(x), bool)))
    else:
        with caplog.at_level(logging.DEBUG, logger="Recorder"):
            t.find_best_split(TreeNode(x_mask=np.ones(len(x), bool)))
    return [s[1] for s in t.seen]


def _bits(vals):
    return [(type(v).__name__, np.float64(v).tobytes() if isinstance(v, (float, np.floating)) else v) for v in vals]


# The distinct values of a categorical column, ascending with one NaN last in
# the column's dtype: the same values, bit for bit, with and without debug
# lines (which follow every column's own sort).
@pytest.mark.parametrize("values", [
    [3.0, 1.0, np.nan, 1.0, np.nan, 2.5],
    [0.0, -0.0, 1.0, 0.0, 2.0],                # signed zeros: one value, the sort's
    [1.0, 1.0, -0.0, 0.0, 1.0],
    [-0.0, -0.0, 5.0],
    [0.0, 1.0, np.inf, -np.inf, 1.0],
    list(range(70)) * 2,                       # more values than read in one pass
    [2**62, 2**62 + 1, -5, 2**62],             # integers doubles cannot tell apart
    [2**63 - 1, -2**63, 0],                    # a range wider than the integers hold
    [9007199254740993.0, 3.0, -1e16],           # beyond the doubles' whole numbers
    [2.5, 1.0, 2.5, -3.25],
    [np.nan, np.nan, 1.0],
    [np.nan, np.nan],
    np.array([7, 3, 3, 7, 1], dtype=np.int32),
    np.array([1.5, 0.5, np.nan, 0.5], dtype=np.float32),
], ids=["nan", "signed zeros", "negative zero seen first", "negative zero", "infinities", "many", "huge integers", "widest integers",
                              "huge doubles", "fractions", "one value and missing", "all missing", "int32", "float32"])
def test_categorical_candidates_are_the_sorted_distinct_values(values, caplog):
    fast = _offered(values, "cat")
    expected = np.unique(np.asarray(values))
    if np.issubdtype(expected.dtype, np.floating) and np.isnan(expected).any():
        expected = np.append(expected[~np.isnan(expected)], np.nan)
    if len(expected) < 2:
        expected = []  # one value: no split
    assert len(fast) == len(expected)
    assert all((a == b) or (np.isnan(a) and np.isnan(b)) for a, b in zip(fast, expected))
    assert _bits(fast) == _bits(_offered(values, "cat", caplog))


# Too few rows for quantiles (the minimum size over half the rows): the one
# cut is NumPy's median of the present values, or their mean when the median
# is the largest value; bit for bit.
@pytest.mark.parametrize("values", [
    [1.0, 2.0, 4.0, 8.0, 16.0],
    [1.0, 2.0, 4.0, 8.0],
    [0.1, 0.7, np.nan, 0.2, 0.3],
    [5, 1, 9, 3],
    [2**53 + 1, 3, 2**53 + 3, 7],
    [-0.0, 0.0, -0.0, 1.0],
    [-1.0, -0.0, 0.0, 2.0],
    [-0.0, -1.0, 1.0],
    [1.0, 3.0, 3.0, 3.0],
    [0.1, 0.2, 0.2, 0.2],
], ids=["odd", "even", "missing", "integers", "huge integers", "zero middle", "signed zero middle", "negative zero middle",
        "median is the largest", "mean rounds"])
def test_cut_of_few_rows_is_numpys_median(values):
    present = np.asarray(values)
    if np.issubdtype(present.dtype, np.floating):
        present = present[~np.isnan(present)]
    expected = np.median(present)
    if expected == np.max(present):
        expected = np.mean(present)
    got = _offered(values, "cont", min_samples=len(values))
    assert _bits(got) == _bits([np.float64(expected)])


class Shifted(MeanTree):
    """Reads its split columns shifted by one: its candidates are not the frame's."""

    def get_x_masked_feature(self, anode, afeature=None):
        return super().get_x_masked_feature(anode, afeature) + 1


# Trees over shared frames keep each column's candidates per row set for the
# trees after them (every root holds all rows, and trees that split alike meet
# the same rows again) and read a large node's sorted values off each
# column's order: each tree still comes out as grown alone, whatever its
# minimum size, column kinds, accessor or signed zeros.
def test_trees_over_shared_frames_grow_as_alone():
    from quor_lumbrel.core.algorithms import abstract_decision_tree as adt

    rng = np.random.default_rng(5)
    n = 400
    x = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 6, n).astype(float), "c": rng.integers(0, 3, n),
                      "d": np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n)),
                      "z": rng.choice([-0.0, 0.0, 0.0, 1.5, -2.0], n)})
    y = pd.DataFrame({"t": (x.a + x.c + (x.z == 0) + rng.normal(size=n) > 1).astype(float)})
    kinds = dict(continuous=["a", "d", "z"], categorical=["b", "c"], max_depth=3, min_samples=10, threshold=0.95)
    cases = [(MeanTree, kinds), (MeanTree, dict(kinds, min_samples=60)), (MeanTree, dict(kinds, min_samples=150)),
             (MeanTree, dict(kinds, continuous=["a", "b", "d"], categorical=["c", "z"])),
             (MeanTree, dict(kinds, continuous=["c"], categorical=["a", "b"], max_depth=2)),
             (Shifted, kinds), (MeanTree, dict(kinds, split_on_features=["b", "d"]))]

    def grow(cls, kw):
        t = cls(x, y, **kw)
        t.build_decision_tree()
        return [(n.segment_name, n.score, n.number_of_samples) for n in t.nodes]

    alone = [grow(cls, kw) for cls, kw in cases]
    assert all(len(nodes) > 3 for nodes in alone)
    adt._share_frames([x, y], True)
    try:
        shared = [grow(cls, kw) for cls, kw in cases + cases]
    finally:
        adt._share_frames([x, y], False)
    assert shared == alone + alone
    assert [grow(cls, kw) for cls, kw in cases] == alone


class ListedTree(MeanTree):
    """The same name tests as the tree's own, as methods of a subclass (asked for every column)."""

    def is_split_feature(self, c): return c in self.split_on_features
    def is_categorical(self, c): return c in self.categorical
    def is_continuous(self, c): return c in self.continuous


class FirstOnly(MeanTree):
    def is_split_feature(self, c): return c == "c1"


# A wide table's trees test the names of their own lists once per node, not a scan of each list per column:
# the same trees as a subclass asking its methods for every column, and a method of a subclass is still asked.
def test_wide_tables_split_on_the_columns_the_name_lists_give():
    rng = np.random.default_rng(8)
    n = 300
    x = pd.DataFrame({**{f"c{i}": rng.normal(size=n) for i in range(30)},
                      **{f"k{i}": rng.integers(0, 4, n) for i in range(10)}})
    y = pd.DataFrame({"t": (x.c1 + (x.k2 == 1) + x.c7 + rng.normal(size=n) > 1).astype(float)})
    kinds = dict(continuous=[f"c{i}" for i in range(30)], categorical=[f"k{i}" for i in range(10)], max_depth=3,
                 min_samples=20, threshold=0.99)

    def grow(cls, **kw):
        t = cls(x, y, **dict(kinds, **kw))
        t.build_decision_tree()
        return [(n.segment_name, n.score, n.number_of_samples) for n in t.nodes]

    for kw in ({}, {"split_on_features": ["c7", "k2", "k5", "c20"]}, {"categorical": ["k2"]}):
        own = grow(MeanTree, **kw)
        assert len(own) > 3 and own == grow(ListedTree, **kw)
        named = {c for name, _, _ in own for c in re.findall(r"\b[ck]\d+\b", name)}
        assert named <= set(kw.get("split_on_features", x.columns)) and named
    nodes = grow(FirstOnly)
    assert len(nodes) > 1 and {c for name, _, _ in nodes for c in re.findall(r"\b[ck]\d+\b", name)} == {"c1"}


def test_nan_score_does_not_block_better_candidates():
    x = pd.DataFrame({"v": np.arange(8.0)})
    t = Recorder(x, pd.DataFrame({"t": [0] * 8}), continuous=["v"], categorical=[""],
                 scores={("v", 1.75): math.nan, ("v", 3.5): 0.3, ("v", 5.25): 0.2})
    assert t.find_best_split(TreeNode(x_mask=np.ones(8, bool)))[1] == 3.5
    assert t.better_split_score(0.1, math.nan) and not t.better_split_score(math.nan, 0.1)
    assert t.better_split_score(0.1, None) and not t.better_split_score(None, 0.1)
    t.maximize = False
    assert t.better_split_score(0.1, 0.2) and not t.better_split_score(0.3, 0.2)


@pytest.mark.parametrize("maximize", [True, False])
def test_the_search_keeps_the_comparisons_choice_whatever_the_scores_type(maximize):
    # NaN first, then a NumPy float and a later float that ties it: the earlier of the tie wins either way;
    # a comparison replaced on the object itself is asked instead (here ties go to the later candidate).
    x = pd.DataFrame({"v": np.arange(8.0)})
    scores = {("v", 1.75): math.nan, ("v", 3.5): np.float64(0.3), ("v", 5.25): 0.3}
    t = Recorder(x, pd.DataFrame({"t": [0] * 8}), continuous=["v"], categorical=[""], scores=scores, maximize=maximize)
    root = TreeNode(x_mask=np.ones(8, bool))
    assert t.find_best_split(root)[1] == 3.5
    t.better_split_score = lambda a, b: b is None or (a == a and (b != b or a >= b))
    assert t.find_best_split(root)[1] == 5.25


@pytest.mark.parametrize("maximize", [True, False])
def test_a_candidate_without_a_score_never_wins(maximize):
    # None (a candidate a variant's search passed over) loses to any score and never becomes the best itself.
    x = pd.DataFrame({"v": np.arange(8.0)})
    root = TreeNode(x_mask=np.ones(8, bool))
    scores = {("v", 1.75): None, ("v", 3.5): 0.3, ("v", 5.25): None}
    t = Recorder(x, pd.DataFrame({"t": [0] * 8}), continuous=["v"], categorical=[""], scores=scores, maximize=maximize)
    assert t.find_best_split(root)[1] == 3.5
    t = Recorder(x, pd.DataFrame({"t": [0] * 8}), continuous=["v"], categorical=[""], maximize=maximize,
                 scores=dict.fromkeys(scores))
    assert t.find_best_split(root) is None


def test_skipped_and_constant_columns_give_no_split(caplog):
    x = pd.DataFrame({"a": [1, 1, 1], "b": [1, 2, 3], "c": ["x", "y", "z"]})
    t = Recorder(x, pd.DataFrame({"t": [0] * 3}), continuous=["a", "b"], categorical=["c"], split_on_features=["a"])
    with caplog.at_level(logging.DEBUG, logger="Recorder"):
        assert t.find_best_split(TreeNode(x_mask=np.ones(3, bool))) is None
    assert "No split" in caplog.messages and not any("colummn b" in m for m in caplog.messages)


# ---- growth, lists and drawing ---------------------------------------------------------------------

class TwoLevel(BaseDecisionTree):
    """Splits age at the root and sex below the left child, as a worked example."""

    def is_categorical(self, c): return c == "sex"
    def is_continuous(self, c): return c == "age"
    def calculate_score(self, anode): return anode.number_of_samples / 10
    def better_split_score(self, a, b): return a is not None and b is None
    def score_split_categorical(self, anode, v, f): return 1.0 if anode.depth == 1 and "<=" in anode.segment_name else None
    def score_split_continuous(self, anode, v, f): return 1.0 if anode.depth == 0 else None
    def stop_split(self, anode): return anode.depth >= 2
    def get_real_name(self, f, v): return super().get_real_name(f, v)
    def is_node_segment_valid(self, anode): return super().is_node_segment_valid(anode)
    def exceeds_threshold(self, anode): return anode.score is not None and anode.score > 0.25


def test_growth_order_rules_and_lists():
    x = pd.DataFrame({"age": [20.0, 30.0, 40.0, 50.0], "sex": ["F", "M", "F", "M"]})
    t = TwoLevel(x, pd.DataFrame({"t": [0, 1, 0, 1]}))
    t.build_decision_tree()
    rules = [n.segment_name for n in t.nodes]
    assert rules == ["", "`age` <= 35.0", "`age` > 35.0", "`age` <= 35.0 and `sex` == F", "`age` <= 35.0 and `sex` != F"]
    assert t.nodes[0].child_indices == [1, 2] and t.nodes[1].child_indices == [3, 4]
    assert [n.parent_index for n in t.nodes] == [-1, 0, 0, 1, 1] and [n.depth for n in t.nodes] == [0, 1, 1, 2, 2]
    al = t.get_all_segments(include_segments_below_min=True)
    assert list(al) == ["all", rules[2], rules[1], rules[4], rules[3]]
    assert al["all"].parent_business_rule is None and al[rules[1]].parent_business_rule == ""
    assert isinstance(al["all"], SegmentSummary) and al[rules[3]].raw_business_rule == rules[3]
    assert list(t.get_segments()) == [rules[2], rules[4], rules[3]]          # the leaves
    assert list(t.get_all_segments()) == ["all"]     # 2-row children are not above min_samples, so their subtrees go too
    dot = t.as_dot()
    assert dot.index('0 -> 1') < dot.index("\n2 [") < dot.index("\n1 [") < dot.index("1 -> 3") < dot.index("\n4 [") < dot.index("\n3 [")
    assert '1 -> 3 [label = "`sex` == F"]' in dot and '3 [label = "score = 0.1000\nsize = 1", color=blue, shape=square]' in dot
    t.build_decision_tree()
    assert [n.segment_name for n in t.nodes] == rules


def test_unscored_nodes_and_empty_tree_in_dot():
    t = grown(max_depth=1)
    assert t.as_dot().count("->") == 2
    fresh = MeanTree(AGES, TARGET, continuous=["age"], categorical=["g"], title="x")
    assert fresh.get_segments() == {} and fresh.get_all_segments() == {}
    assert fresh.as_dot() == 'digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n\n}'
    t.nodes[1].score = None
    assert '1 [label = "score = None\n size = 4", color = blue,shape=circle]' in t.as_dot()


def test_quoted_values_are_escaped_in_edge_labels():
    x = pd.DataFrame({"sex": ["F", "M", "F", "M"]})
    t = grown(x, pd.DataFrame({"t": [1, 0, 1, 0]}), categorical=["sex"], continuous=["z"], max_depth=1)
    assert '0 -> 1 [label = "`sex` == \\"F\\""]' in t.as_dot()


def test_disjoint_masks_split_both_frames():
    x = pd.DataFrame({"age": [1.0, 2.0, 3.0, 4.0]})
    y = pd.DataFrame({"age": [1.0, 4.0, 4.0], "t": [0, 1, 1]})
    t = grown(x, y, cls=Recorder, continuous=["age"], categorical=["q"], max_depth=1, disjoint_mask=True)
    assert t.disjoint_mask and t.config == {"disjoint_mask": True}
    left = t.nodes[1]
    assert left.x_mask.tolist() == [True, True, False, False] and left.y_mask.tolist() == [True, False, False]
    assert left.number_of_samples == 2 and left.y_int_mask == [0]


def test_missing_split_values_are_reported(caplog):
    x = pd.DataFrame({"age": [1.0, 2.0, np.nan, 3.0, 4.0]})
    with caplog.at_level(logging.WARNING):
        t = grown(x, pd.DataFrame({"t": [0, 0, 1, 1, 1]}), cls=Recorder, continuous=["age"], categorical=["q"], max_depth=1)
    left, right = t.nodes[1], t.nodes[2]
    assert left.number_of_samples + right.number_of_samples == 4
    assert any("1 rows" in r.message and "neither child" in r.message for r in caplog.records)


# ---- the scored mask tree ----------------------------------------------------------------------------

def test_feature_kinds_are_completed_or_guessed():
    x = pd.DataFrame({"age": np.linspace(0, 1, 2000), "sex": ["F", "M"] * 1000, "city": ["a"] * 2000})
    y = pd.DataFrame({"t": np.zeros(2000)})
    t = MeanTree(x, y)
    assert set(t.categorical) == {"sex", "city"} and list(t.continuous) == ["age"]
    t = MeanTree(x, y, continuous=["age"])
    assert set(t.categorical) == {"sex", "city"} and t.continuous == ["age"]
    t = MeanTree(x, y, categorical=["sex"])
    assert set(t.continuous) == {"age", "city"}
    t = MeanTree(x, y, categorical=[""], continuous=["age", "nope"])
    assert set(t.categorical) == {"sex", "city"} and t.continuous == ["age", "nope"]
    assert t.split_on_features == ["age", "sex", "city"] and t.config == {}


def test_scored_fields_and_encoders():
    from sklearn.preprocessing import LabelEncoder
    enc = LabelEncoder().fit(["F", "M"])
    x = pd.DataFrame({"i": [1, 2, 3], "f": [0.5, 1.5, 2.5], "b": [True, False, True], "s": [0, 1, 1], "w": ["p", "q", "p"]})
    t = MeanTree(x, pd.DataFrame({"t": [0, 1, 1]}), categorical=["s", "w", "gone"], continuous=["f"],
                 encoders={"s": enc})
    assert t.num_dtypes == ["i", "f", "s"] and t.cat_sets == {"s": {"F", "M"}, "w": {"p", "q"}}
    assert t.get_real_name("s", 1) == '"M"' and t.get_real_name("s", 1.0) == '"M"'
    assert t.get_real_name("w", "p") == '"p"' and t.get_real_name("f", 1e16) == "1e+16" and t.get_real_name("b", True) == '"True"'
    rule = '`a` <= 1 and `w` == "x and y"'
    assert t.and_splitter.split(rule) == ["`a` <= 1", '`w` == "x and y"']
    assert t.whitespace_splitter.split('`w` == "x and y"') == ["`w`", "==", '"x and y"']


@pytest.mark.parametrize("score, kw, stop", [
    (None, {}, True),
    (0.2, {}, False),
    (0.6, {}, True),
    (0.6, {"find_most_granular": True}, False),
    (0.2, {"maximize": False}, True),
    (math.inf, {"find_most_granular": True}, True),
    (math.nan, {}, True),
    (0.2, {"max_depth": 1}, True),
    (0.2, {"min_samples": 9}, True),
])
def test_stop_rule(score, kw, stop):
    t = MeanTree(AGES, TARGET, continuous=["age"], categorical=["g"], **kw)
    node = TreeNode(x_mask=np.ones(8, bool), depth=1)
    node.score = score
    assert t.stop_split(node) is stop


def test_threshold_and_valid_children():
    t = grown(threshold=0.9, max_depth=1)
    root, left, right = t.nodes
    assert [t.exceeds_threshold(n) for n in t.nodes] == [False, False, True]
    assert t.has_valid_children(root) and not t.has_valid_children(right)
    right.score = math.nan
    assert not t.exceeds_threshold(right) and not t.has_valid_children(root)


def test_simplified_keys():
    x = pd.DataFrame({"age": [1.0], "sex": ["F"], "city": ["NY"], "grade": [1], "id": [5]})
    t = MeanTree(x, pd.DataFrame({"t": [0]}), categorical=["sex", "city", "grade"], continuous=["age"])
    assert t.simplify_segment_name('`sex` != "F"') == '`sex` != "F"'   # never inverted into "== F"
    t.cat_sets = {}
    cases = {
        '`age` <= 50.5 and `sex` == "F" and `age` > 20.0 and `age` <= 35.5': '20.0 < `age` <= 35.5 and `sex`  == "F"',
        "`age` <= 35": "`age` <= 35.0",
        "`age` > 20.0 and `age` > 30.5": "`age` > 30.5",
        '`sex` != "F" and `sex` != "M"': 'not `sex` in ["F", "M"]',
        "`id` == 5 and `age` <= 3.5": "`age` <= 3.5",
        "": "",
        '`city` == "New York" and `age` <= 1e20': '`age` <= 1e+20 and `city`  == "New York"',
    }
    for rule, want in cases.items():
        assert t.simplify_segment_name(rule) == want
    t.cat_sets = {"grade": {1, 2, 3, 4, 5}}
    assert t.simplify_segment_name("`grade` != 1 and `grade` != 2 and `grade` != 3") == "`grade` in [4, 5]"
    assert t.simplify_segment_name("`grade` != 1 and `grade` != 2") == "not `grade` in [1, 2]"
    t.cat_sets = {"grade": {1, 2, 3}}
    assert t.simplify_segment_name("`grade` != 1 and `grade` != 3") == "`grade` == 2"



class FarShifted(MeanTree):
    """Reads its split columns far above the frame's: every cut it chooses keeps all of a node's rows."""

    def get_x_masked_feature(self, anode, afeature=None):
        return super().get_x_masked_feature(anode, afeature) + 1000


# A split whose child keeps every row of its parent would be searched on the
# same rows and made again for ever: without a depth limit it is not made;
# under a limit the chain ends there as before.
@pytest.mark.parametrize("max_depth, nodes", [(-1, 1), (0, 1), (3, 7)])
def test_a_split_that_keeps_every_row_ends_the_growth(max_depth, nodes):
    x = pd.DataFrame({"v": np.arange(40.0)})
    y = pd.DataFrame({"t": (np.arange(40) % 3 == 0).astype(float)})
    t = FarShifted(x, y, continuous=["v"], categorical=[""], min_samples=2, threshold=0.95, max_depth=max_depth)
    t.build_decision_tree()
    assert len(t.nodes) == nodes
    assert all(n.number_of_samples in (0, 40) for n in t.nodes)
