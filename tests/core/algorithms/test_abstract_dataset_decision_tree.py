import logging
import math

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.algorithms.abstract_dataset_decision_tree import (BaseDecisionTree, QuorBaseDecisionTree,
                                                                         SplitMode, TreeNode)
from quor_lumbrel.core.datasets import DatasetSegment


class DS:
    """A dataset over DataFrame.eval offering what the trees ask of a dataset."""

    def __init__(s, df, feats, cat, cont, parts=None):
        s.df, s.all_feature_names, s.feature_names, s.categorical_features, s.continuous_features = df, feats, feats, cat, cont
        s.number_of_samples = len(df)
        s.number_of_training_samples, s.number_of_validation_samples, s.number_of_testing_samples = parts or (0, 0, 0)
        s.conditions = []

    def rows(s, c):
        s.conditions.append(c)
        return s.df[s.df.eval(c)] if c else s.df

    def is_categorical_feature(s, f): return f in s.categorical_features
    def is_continuous_feature(s, f): return f in s.continuous_features
    def is_numerical(s, f): return pd.api.types.is_numeric_dtype(s.df[f])
    def filter_count(s, condition, dataset_segment=None): return len(s.rows(condition))
    def get_feature_categories(s, name, dataset_segment=None, mask=""):
        return sorted(s.rows(mask)[name].unique(), key=lambda v: (isinstance(v, float) and math.isnan(v), v))
    def all_identical(s, name, dataset_segment=None, mask=""): return s.rows(mask)[name].nunique(dropna=False) == 1
    def quantiles(s, name, quantile_vals, dataset_segment=None, mask=""):
        return [s.rows(mask)[name].quantile(q) for q in quantile_vals]
    def median(s, name, dataset_segment=None, mask=""): return s.rows(mask)[name].median()
    def feature_max(s, name, dataset_segment=None, mask=""): return s.rows(mask)[name].max()
    def mean(s, name, dataset_segment=None, mask=""): return s.rows(mask)[name].mean()


class MeanDT(QuorBaseDecisionTree):
    def _m(s, c):
        r = s.x.rows(c)
        return len(r), (float(r.t.mean()) if len(r) else None)

    def calculate_score(s, anode):
        return s._m(anode.x_mask)[1]

    def score_split(s, anode, split_value, split_feature, split_symbol):
        left = " and ".join(filter(None, [anode.x_mask, s.clause(split_feature, split_symbol, split_value)]))
        right = " and ".join(filter(None, [anode.x_mask, s.clause(split_feature, {"==": "!=", "<=": ">"}[split_symbol],
                                                                   split_value)]))
        (nl, sl), (nr, sr) = s._m(left), s._m(right)
        return (nl, nr), None, (sl, sr), (None if None in (sl, sr) else max(sl, sr))

    def clause(s, f, op, v):
        return s.create_split_node(TreeNode(s.x, number_of_samples=0), v, op, f).x_mask


DF = pd.DataFrame({"age": [20, 25, 30, 35, 40, 45, 50, 55], "g": [0, 1] * 4, "t": [0] * 4 + [1] * 4})
DOT = ('digraph {\n labelloc="t"\n label="Abstract Decision Tree"\n0 [label = "score = 0.5000\nsize = 8", color = blue, shape=circle]\n'
       '0 -> 1 [label = "`age` <= 37.5"]\n0 -> 2 [label = "`age` > 37.5"]\n2 [label = "score = 1.0000\nsize = 4", color = red, shape=circle]\n'
       '1 [label = "score = 0.0000\nsize = 4", color = blue, shape=circle]\n\n}')


def ds(df=DF, cat=("g",), cont=("age",)):
    feats = [c for c in df.columns if c != "t"]
    return DS(df, feats, list(cat), list(cont))


def test_end_to_end():
    tree = MeanDT(ds(), threshold=0.9, max_depth=1)
    assert tree.continuous_split_mode is SplitMode.PERCENTILES and tree.dataset_segment is DatasetSegment.ALL
    tree.build_decision_tree()
    assert [(n.x_mask, n.score, n.number_of_samples) for n in tree.nodes] == [("", 0.5, 8), ("`age` <= 37.5", 0.0, 4),
                                                                              ("`age` > 37.5", 1.0, 4)]
    sg = tree.get_segments()
    assert list(sg) == ["`age` > 37.5"] and sg["`age` > 37.5"].business_rule_or_mask is None
    assert sg["`age` > 37.5"].total_number_of_samples == 8 and sg["`age` > 37.5"].parent_business_rule == ""
    assert tree.as_dot() == DOT
    with pytest.raises(ValueError, match="^Unknown segment 2$"):
        MeanDT(tree.x, dataset_segment=2)


def test_defaults_segments_and_abstractness():
    x = DS(DF, ["age", "g"], ["g"], ["age"], parts=(60, 20, 20))
    t = MeanDT(x)
    assert (t.threshold, t.min_samples, t.max_depth, t.maximize, t.find_most_granular, t.stop_min_threshold,
            t.stop_max_threshold, t.disjoint_mask, t.config, t.cat_sets, t.y) == (0.5, 2, -1, True, False, None, None,
                                                                                 False, {}, {}, None)
    assert t.split_on_features == ["age", "g"] and t.num_dtypes == ["age", "g"] and t.logger.name == "MeanDT"
    for seg, n in [(DatasetSegment.ALL, 8), (DatasetSegment.VALIDATION, 20), (DatasetSegment.TRAINING, 60)]:
        assert MeanDT(x, dataset_segment=seg).number_of_samples == n
    assert MeanDT(x, disjoint_mask=True).disjoint_mask and MeanDT(x, split_on_features=[]).is_split_feature("g") is False
    with pytest.raises(TypeError):
        BaseDecisionTree(x)
    assert SplitMode.MEDIAN.value == 1 and SplitMode.MEDIAN != 1
    node = TreeNode(x)
    assert (node.x_mask, node.y_dataset, node.y_mask, node.number_of_samples, node.isleaf()) == ("", None, None, 8, True)
    assert TreeNode(x, number_of_samples=7).number_of_samples == 7
    assert TreeNode(x, "`age` > 100").number_of_samples == 0


@pytest.mark.parametrize("a, b, s1, s2, want", [
    (None, 0.3, None, None, False), (0.3, None, None, None, True), (None, None, None, None, False),
    (0.7, 0.3, None, None, True), (0.3, 0.7, None, None, False),
    (0.5, 0.5, (40, 60), (10, 90), True), (0.5, 0.5, (10, 90), (40, 60), False),
    (0.5, 0.5, (50, 50), (60, 40), True), (0.5, 0.5, (40, 60), (60, 40), False), (0.5, 0.5, None, (1, 2), False),
    (0.1, math.nan, None, None, True), (math.nan, 0.1, None, None, False),
])
def test_better_split_score(a, b, s1, s2, want):
    assert MeanDT(ds()).better_split_score(a, b, s1, s2) is want


@pytest.mark.parametrize("score, kw, depth, rows, stop", [
    (0.5, {}, 0, 8, False), (0.51, {}, 0, 8, True), (0.51, {"find_most_granular": True}, 0, 8, False),
    (None, {}, 0, 8, True), (math.nan, {}, 0, 8, True), (math.inf, {"maximize": False}, 0, 8, True),
    (1.0, {"stop_max_threshold": 1.0, "threshold": 2}, 0, 8, True), (0.2, {"stop_min_threshold": 0.3}, 0, 8, False),
    (0.2, {}, 0, 1, True), (0.2, {"min_samples": 0}, 0, 0, False), (0.2, {"max_depth": 3}, 3, 8, True),
    (0.2, {"max_depth": 3}, 2, 8, False),
])
def test_stop_split(score, kw, depth, rows, stop):
    t = MeanDT(ds(), **kw)
    node = TreeNode(t.x, depth=depth, number_of_samples=rows)
    node.score = score
    assert t.stop_split(node) is stop


def test_search_candidates_and_modes(caplog):
    df = pd.DataFrame({"v": [1.0, 2, 3, 4, 5, 6, 7, 8, 9, 10], "t": [0] * 5 + [1] * 5})
    t = MeanDT(ds(df, cat=(), cont=("v",)), cont_split_mode=SplitMode.MEDIAN)
    root = TreeNode(t.x)
    with caplog.at_level(logging.DEBUG, logger="MeanDT"):
        best = t.find_best_split(root)
    assert best[2:4] == ("v", 5.5) and best[0] == (5, 5) and best[5] == (0.0, 1.0)
    assert "Quantiles = [0.5]" in caplog.messages
    assert any(m.startswith("Testing split on continuous column v using SplitMode.MEDIAN") for m in caplog.messages)
    t = MeanDT(ds(pd.DataFrame({"v": [1.0, 5, 5], "t": [0, 1, 1]}), cat=(), cont=("v",)))
    assert t.find_best_split(TreeNode(t.x))[3] == pytest.approx(11 / 3)


def test_conditions_quote_values_and_handle_missing_categories():
    df = pd.DataFrame({"name": ["O'Neil", "a\\b", None, "x", "x"], "flag": [True, False, True, True, False],
                       "t": [1, 0, 1, 0, 0]})
    x = ds(df, cat=("name", "flag"), cont=())
    t = MeanDT(x)
    root = TreeNode(x)
    for value in ["O'Neil", "a\\b", None, np.nan]:
        child = t.create_split_node(root, value, "==", "name")
        want = df["name"].isna().sum() if value is None or value != value else (df["name"] == value).sum()
        assert child.number_of_samples == want
        assert t.create_split_node(root, value, "!=", "name").number_of_samples == 5 - want
    assert t.create_split_node(root, np.True_, "==", "flag").x_mask == "`flag` == True"
    child = t.create_split_node(root, "O'Neil", "==", "name")
    assert child.x_mask == "`name` == 'O\\'Neil'" and child.segment_name == '`name` == "O\'Neil"'
    assert t.create_split_node(root, "a'\nb", "==", "name").number_of_samples == 0
    assert t.create_split_node(root, np.int64(0), "==", "name").x_mask == "`name` == 0"
    t.build_decision_tree()
    assert all(n.number_of_samples >= 0 for n in t.nodes)


def test_backtick_columns_are_split_on_with_the_backtick_doubled():
    df = pd.DataFrame({"a`b": [1, 2, 3, 4], "t": [0, 0, 1, 1]})
    t = MeanDT(ds(df, cat=(), cont=("a`b",)))
    assert t.find_best_split(TreeNode(t.x, number_of_samples=4)) is not None
    child = t.create_split_node(TreeNode(t.x, number_of_samples=4), 2, "<=", "a`b")
    assert child.x_mask == "`a``b` <= 2" and child.segment_name == "`a``b` <= 2"
    assert child.number_of_samples == 2 and df.query(child.x_mask).index.tolist() == [0, 1]


def test_growth_order_lists_and_missing_rows(caplog):
    df = pd.DataFrame({"age": [20.0, 30.0, np.nan, 40.0, 50.0, 60.0, 70.0, 80.0],
                       "sex": ["F", "M", "F", "M", "F", "M", "F", "M"], "t": [0, 1, 0, 0, 1, 1, 1, 1]})
    t = MeanDT(ds(df, cat=("sex",), cont=("age",)), threshold=2, max_depth=2, min_samples=1)
    with caplog.at_level(logging.WARNING):
        t.build_decision_tree()
    kids = [t.nodes[i] for i in t.nodes[0].child_indices]
    assert sum(k.number_of_samples for k in kids) == 7 and any("neither child" in m for m in caplog.messages)
    depth_first = [n.depth for n in t.nodes]
    assert depth_first[:3] == [0, 1, 1] and t.nodes[3].parent_index == 1
    al = t.get_all_segments(simplify=False, include_segments_below_min=True)
    assert list(al)[0] == "all" and list(al)[1] == t.nodes[2].segment_name
    assert len(t.get_segments()) == 0 and t.has_valid_children(t.nodes[0]) is False


def test_real_names_encoders_and_simplification():
    from sklearn.preprocessing import LabelEncoder
    x2 = DS(pd.DataFrame({"age": [1.0], "sex": ["F"], "city": ["NY"], "grade": [1], "id": [5]}),
            ["age", "sex", "city", "grade", "id"], ["sex", "city", "grade"], ["age"])
    t2 = MeanDT(x2)
    for rule, want in {'`age` <= 50.5 and `sex` == "F" and `age` > 20.0 and `age` <= 35.5': '20.0 < `age` <= 35.5 and `sex`  == "F"',
                       '`age` <= 35': '`age` <= 35.0', '`sex` != "F" and `sex` != "M"': 'not `sex` in ["F", "M"]',
                       '`id` == 5 and `age` <= 3.5': '`age` <= 3.5', '': '',
                       '`city` == "New York" and `age` <= 1e20': '`age` <= 1e+20 and `city`  == "New York"'}.items():
        assert t2.simplify_segment_name(rule) == want
    t2.cat_sets = {"grade": {1, 2, 3, 4, 5}}
    assert t2.simplify_segment_name("`grade` != 1 and `grade` != 2 and `grade` != 3") == "`grade` in [4, 5]"
    assert t2.simplify_segment_name("`grade` != 1 and `grade` != 2") == "not `grade` in [1, 2]"
    assert t2.get_real_name("sex", "F") == '"F"' and t2.get_real_name("age", 35.0) == "35.0"
    enc = LabelEncoder().fit(["F", "M"])
    x3 = DS(pd.DataFrame({"s": [0, 1, 1], "k": [2.0, 3.0, 3.0]}), ["s", "k"], ["s", "k"], [])
    t3 = MeanDT(x3, encoders={"s": enc})
    assert t3.cat_sets == {"s": {"F", "M"}, "k": {2, 3}} and t3.get_real_name("s", 1.0) == '"M"'
    assert MeanDT(x3, encoders={}).get_real_name("s", 1) == "1"
    with pytest.raises(ValueError):
        MeanDT(DS(pd.DataFrame({"s": ["a", "b"]}), ["s"], ["s"], []), encoders={})
