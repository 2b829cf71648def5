"""Segment rules, plain and simplified, select exactly their segment's rows.

The drift trees of both kinds are grown on data whose categories and column
names hold the characters a rule must quote (double and single quotes,
backticks, backslashes, the word "and", blanks) and missing categories. The drift is planted in two of the hostile categories, so
the trees split on them, exclude several of them along one path and so make
lists in their simplified rules. Every rule of `get_all_segments`, simplified
and as written, is read back through `DataFrame.query` and compared with the
rows the tree itself counted for the segment. The EDA tree's rules, plain and
simplified, are held to the same on text categories.
"""
import numpy as np
import pandas as pd
import pytest

import quor_lumbrel.core.algorithms as A
from quor_lumbrel.core.algorithms.eda_decisiontree import QuorEDADecisionTree
from quor_lumbrel.core.datasets import SimpleDatasetBuilder

VALUES = {
    "quotes": ['a"b', "o'k", "plain", "q\"'r"],
    "backticks and backslashes": ["x`y", "b\\s", "plain", "\\`"],
    "blanks and the word and": ["x and y", " lead", "plain", "and"],
}
NAMES = ["c", "d's", 'c"q', "a`b", "x and y", "not"]
N = 900


def frames(values, name, missing=False):
    rng = np.random.default_rng(7)
    pool = values + ([None] if missing else [])

    def frame(drift):
        f = pd.DataFrame({name: rng.choice(np.array(pool, dtype=object), N), "n's": rng.choice([1, 2, 3, 4], N)})
        planted = f[name].isin(values[:2]) | (f[name].isna() if missing else False)
        p = np.where(planted & drift, 0.9, 0.5)
        f["s"] = np.where(rng.random(N) < p, "u", "v")
        return f

    return frame(False), frame(True)


def rows(frame, rule):
    return frame.query(rule).index.tolist()


def dataset(frame):
    return SimpleDatasetBuilder.dataset(features=frame.assign(t=np.arange(N) % 2), label="t",
                                        cat_col=[c for c in frame.columns if c != "t"], register_creation=False)


def grown_mask_tree(base, comparison, name):
    t = A.QuorDriftDecisionTreePandas(base, comparison, "s", is_categorical=True, categorical=[name, "n's", "s"],
                                      min_samples=10, max_depth=5)
    t.build_decision_tree()
    return t, lambda summary: np.flatnonzero(summary.business_rule_or_mask).tolist()


def grown_dataset_tree(base, comparison, name):
    t = A.QuorDriftDecisionTreeDataset(base_dataset=dataset(base), comparison_dataset=dataset(comparison),
                                       score_feature="s", is_categorical=True, min_samples=10, max_depth=5)
    t.build_decision_tree()
    conditions = {n.segment_name: n.x_mask for n in t.nodes}

    def own(summary):
        # the rows of the node's condition, which the dataset itself counted
        found = rows(base, conditions[summary.raw_business_rule])
        assert len(found) == summary.number_of_samples
        return found

    return t, own


TREES = {"mask": grown_mask_tree, "dataset": grown_dataset_tree}


@pytest.mark.parametrize("tree", list(TREES))
@pytest.mark.parametrize("kind, name", [(kind, name) for kind in VALUES for name in NAMES])
def test_rules_select_their_segment(tree, kind, name):
    base, comparison = frames(VALUES[kind], name, missing=True)
    t, own = TREES[tree](base, comparison, name)
    lists = 0
    for simplify in (False, True):
        segments = t.get_all_segments(simplify=simplify)
        assert len(segments) > 4
        for rule, summary in segments.items():
            if rule == "all":
                continue
            lists += " in [" in rule
            assert rows(base, rule) == own(summary), rule
    assert lists  # the data makes exclusion lists, the form that must quote its elements


def test_a_missing_category_is_named_by_the_missing_value_test():
    base, comparison = frames(VALUES["quotes"], "c", missing=True)
    t = A.QuorDriftDecisionTreeDataset(base_dataset=dataset(base), comparison_dataset=dataset(comparison),
                                       score_feature="s", is_categorical=True, min_samples=10)
    root = t.nodes[0] if t.nodes else A.abstract_dataset_decision_tree.TreeNode(t.x, number_of_samples=N)
    for symbol, name in (("==", "`c` != `c`"), ("!=", "`c` == `c`")):
        node = t.create_split_node(root, np.nan, symbol, "c")
        assert node.segment_name == node.x_mask == name
    assert t.simplify_segment_name("`c` != `c` and `c` != \"a\"") == "`c` != `c`"
    assert t.simplify_segment_name("`c` == `c` and `c` != \"a\"") == "`c` != \"a\" and `c` == `c`"
    assert t.simplify_segment_name("`c` == `c`") == "`c` == `c`"


def mask_tree():
    x = pd.DataFrame({"age": [1.0], "grade": [1], "sex": ["F"], 'a"b': [1.0]})
    return A.QuorMetricDecisionTreePandas(x, pd.DataFrame({"t": [0]}), predictions=np.array([0]),
                                          categorical=["grade", "sex"], continuous=["age", 'a"b'])


def dataset_tree():
    x = pd.DataFrame({"age": [1.0, 2.0], "grade": [1, 2], "sex": ["F", "M"], 'a"b': [1.0, 2.0], "t": [0, 1]})
    d = SimpleDatasetBuilder.dataset(features=x, label="t", cat_col=["grade", "sex"], register_creation=False)
    return A.QuorDriftDecisionTreeDataset(base_dataset=d, comparison_dataset=d, score_feature="sex",
                                          is_categorical=True)


@pytest.mark.parametrize("rule, want", [
    ("`grade` > 3 and `age` <= 5", "`age` <= 5.0"),
    ("`grade` <= 3", ""),
    ("`sex` > \"F\" and `grade` != 2", "`grade` != 2"),
])
def test_a_mask_tree_drops_a_category_column_without_equalities(rule, want):
    t = mask_tree()
    t.cat_sets = {}
    assert t.simplify_segment_name(rule) == want


def test_a_dataset_tree_refuses_a_category_column_without_equalities():
    with pytest.raises(IndexError):
        dataset_tree().simplify_segment_name("`grade` > 3 and `age` <= 5")


@pytest.mark.parametrize("make", [mask_tree, dataset_tree])
@pytest.mark.parametrize("rule, want", [
    ("`sex` != \"o'k\" and `sex` != \"a\\x22b\"", "not `sex` in [\"a\\x22b\", \"o'k\"]"),
    ("`sex` != \"b\\\\s\" and `sex` != \"x\\x60y\"", "not `sex` in [\"b\\\\s\", \"x\\x60y\"]"),
    ("`sex` == \"x and y\" and `age` > 2", "`age` > 2.0 and `sex`  == \"x and y\""),
    ("`a\"b` > 1 and `a\"b` <= 4", "1.0 < `a\"b` <= 4.0"),
])
def test_hostile_tokens_are_kept_as_written(make, rule, want):
    t = make()
    t.cat_sets = {}
    assert t.simplify_segment_name(rule) == want


def test_known_categories_reduce_bare_exclusions_only():
    t = mask_tree()
    t.cat_sets = {"grade": {1, 2, 3}, "sex": {"F"}}
    assert t.simplify_segment_name("`grade` != 1 and `grade` != 3") == "`grade` == 2"
    # a quoted exclusion is never reduced: "!= F" must not become "== F"
    assert t.simplify_segment_name('`sex` != "F"') == '`sex` != "F"'
    t.cat_sets = {"grade": {1.0, 2.0, float("nan")}}
    # the one category left is the missing one: written as the test for it
    assert t.simplify_segment_name("`grade` != 1.0 and `grade` != 2.0") == "`grade` != `grade`"


def eda_nodes(node):
    yield node
    for child in node.children:
        yield from eda_nodes(child)


@pytest.mark.parametrize("kind, name", [(kind, name) for kind in VALUES for name in NAMES])
def test_eda_tree_rules_select_their_segment(kind, name):
    rng = np.random.default_rng(3)
    values = VALUES[kind]
    x = pd.DataFrame({name: rng.choice(np.array(values, dtype=object), 600), "n's": rng.choice(["1", "2", "3"], 600)})
    y = rng.normal(0, 1, 600) + np.where(x[name].isin(values[:2]), 2.0, 0.0) + np.where(x["n's"] == "2", 1.0, 0.0)
    tree = QuorEDADecisionTree(x, y, min_samples=20, max_depth=4, categorical=[name, "n's"], continuous=[])
    lists = 0
    for node in eda_nodes(tree):
        if not node.segment_name:
            continue
        own = np.flatnonzero(node.mask).tolist()
        simplified = tree.simplify_segment_name(node.segment_name)
        lists += " in [" in simplified
        assert rows(x, node.segment_name) == rows(x, simplified) == own, simplified
    assert lists


@pytest.mark.parametrize("bounds", [
    ["5", "1e-05", "-0.0", "0.0"],
    ["inf", "-inf", "3.5"],
    ["nan", "2", "1"],
    ["1", "nan", "2"],
    ["1_000", " 7 ", "0.1"],
])
def test_continuous_bounds_merge_as_float_min_and_max_write_them(bounds):
    # Each bound read as float() reads it, the least upper and greatest lower bound picked as min() and
    # max() pick them (NaN where it comes first), written as str() writes a float.
    t = mask_tree()
    t.cat_sets = {}
    upper = " and ".join(f"`age` <= {b}" for b in bounds)
    lower = " and ".join(f"`age` > {b}" for b in bounds if b.strip() == b)
    values = [float(b) for b in bounds]
    assert t.simplify_segment_name(upper) == f"`age` <= {min(values)}"
    if lower:
        kept = [float(b) for b in bounds if b.strip() == b]
        assert t.simplify_segment_name(lower) == f"`age` > {max(kept)}"
