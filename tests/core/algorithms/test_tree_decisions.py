import typing
from types import SimpleNamespace as N

import numpy as np
import pandas as pd
import pytest
from sklearn.preprocessing import LabelEncoder

from quor_lumbrel.core.algorithms.abstract_decision_tree import QuorBaseDecisionTree
from quor_lumbrel.core.algorithms.segment_types import SegmentSummary, SegmentSummaryDict


class T(QuorBaseDecisionTree):
    def calculate_score(self, n):
        return 0.0

    def score_split(self, n, split_feature, split_function, split_value, split_symbol):
        return None


X = pd.DataFrame({"age": [20.5, 30, 40, 50, 60, 70.], "level": [1., 5, 10, 20, 80, 100], "region": list("ABCDAB"),
                  "grade": [1, 2, 3, 4, 5, 6], "city": ["a"] * 6})
Y = pd.DataFrame({"t": [0, 1] * 3})


@pytest.fixture(scope="module")
def tree():
    return T(X, Y, continuous=["age", "level"], categorical=["region", "grade"], threshold=0.5)


def neq(feature, values):
    return " and ".join(f"`{feature}` != {v}" for v in values)


@pytest.mark.parametrize("rule,simplified", [
    ('`age` > 30.5 and `region` == "A" and `age` <= 60.0 and `age` > 40.25',
     '40.25 < `age` <= 60.0 and `region`  == "A"'),
    ("`grade` != 1 and `age` <= 35 and `grade` != 2", "`age` <= 35.0 and not `grade` in [1, 2]"),
    (neq("grade", range(1, 5)), "`grade` in [5, 6]"),
    (neq("grade", range(1, 6)), "`grade` == 6"),
    (neq("grade", [2, 2]), "`grade` != 2"),
    ('`region` != "A" and `region` != "C" and `region` != "B"', 'not `region` in ["A", "B", "C"]'),
    ('`region` != "B" and `region` == "D" and `region` == "C"', '`region`  == "D"'),
    ("`level` > 7.25 and `level` > 10.5 and `level` <= 100.0 and `level` <= 80.0", "10.5 < `level` <= 80.0"),
    ("`grade` != 10 and `grade` != 9", "not `grade` in [10, 9]"),
    ("`city` == 101 and `age` > 18", "`age` > 18.0"),
    ("`age` <= 0.00001", "`age` <= 1e-05"),
    ("", ""),
])
def test_simplification(tree, rule, simplified):
    assert tree.simplify_segment_name(rule) == simplified
    assert tree.simplify_segment_name(rule, quote_cat=True) == simplified


def test_simplification_never_inverts_a_quoted_exclusion():
    x = pd.DataFrame({"c": ["A"] * 4, "n": [1, 2, 3, 4]})
    t = T(x, Y.iloc[:4], categorical=["c", "n"])
    assert t.simplify_segment_name('`c` != "A"') == '`c` != "A"'
    assert t.simplify_segment_name('`c` != "A" and `c` != "B"') == 'not `c` in ["A", "B"]'
    # excluding every known (bare) category leaves none
    assert t.simplify_segment_name(neq("n", range(1, 5))) == "`n` in []"


@pytest.mark.parametrize("value", ['say "hi"', "a`b", "back\\slash", "x and y", "two\nlines"])
def test_text_values_are_quoted_safely(value):
    x = pd.DataFrame({"q": [value, "other"], "n": [1, 2]})
    t = T(x, Y.iloc[:2], categorical=["q", "n"])
    name = t.get_real_name("q", value)
    assert name.count('"') == 2 and "`" not in name and "\n" not in name
    rule = f"`n` != 2 and `q` == {name}"
    assert t.simplify_segment_name(rule) == f"`n` == 1 and `q`  == {name}"
    assert x.query(f"`q` == {name}")["q"].tolist() == [value]


def test_real_names(tree):
    assert [tree.get_real_name("age", 3.0), tree.get_real_name("grade", 3), tree.get_real_name("level", 1e16),
            tree.get_real_name("region", "F")] == ["3.0", "3", "1e+16", '"F"']
    enc = LabelEncoder().fit(["A", "B", "C"])
    t = T(pd.DataFrame({"r": [0, 1, 2, 0]}), Y.iloc[:4], categorical=["r"], encoders={"r": enc})
    assert t.get_real_name("r", 2.7) == '"C"' and t.cat_sets["r"] == {"A", "B", "C"}
    assert T(pd.DataFrame({"r": [0, 1]}), Y.iloc[:2], categorical=["r"], encoders={}).get_real_name("r", 1) == "1"


def node(score, k=5, depth=1, children=()):
    return N(score=score, number_of_samples=k, depth=depth, child_indices=list(children))


@pytest.mark.parametrize("options,score,k,depth,stops,valid", [
    ({}, 0.7, 5, 1, True, True),
    ({}, 0.5, 5, 1, False, False),
    ({}, None, 5, 1, True, False),
    ({}, float("nan"), 5, 1, True, False),
    ({}, float("inf"), 5, 1, True, True),
    ({}, 0.7, 1, 1, True, False),
    ({"min_samples": 3}, 0.4, 3, 1, False, False),
    ({"max_depth": 3}, 0.1, 5, 3, True, False),
    ({"max_depth": 3}, 0.1, 5, 2, False, False),
    ({"find_most_granular": True}, 0.7, 5, 1, False, True),
    ({"maximize": False}, 0.3, 5, 1, True, True),
    ({"maximize": False}, 0.5, 5, 1, False, False),
    ({"maximize": False}, float("-inf"), 5, 1, True, True),
])
def test_stop_and_validity(options, score, k, depth, stops, valid):
    t = T(X, Y, continuous=["age"], categorical=["region"], threshold=0.5, **options)
    n = node(score, k, depth)
    assert (t.stop_split(n), t.exceeds_threshold(n), t.is_node_segment_valid(n)) == (stops, valid, valid)


@pytest.mark.parametrize("maximize,a,b,better", [
    (True, 0.6, None, True), (True, None, None, False), (True, None, 0.1, False), (True, 0.6, 0.6, False),
    (True, 0.7, 0.6, True), (False, 0.5, 0.6, True), (False, 0.7, 0.6, False),
])
def test_better_split_score(maximize, a, b, better):
    assert T(X, Y, continuous=["age"], maximize=maximize).better_split_score(a, b) is better


def test_has_valid_children_searches_below_only(tree):
    tree.nodes[:] = [node(0.1, children=[1]), node(0.2, children=[2]), node(0.9)]
    assert tree.has_valid_children(tree.nodes[0]) and not tree.has_valid_children(tree.nodes[2])
    tree.nodes[2].score = 0.1
    assert not tree.has_valid_children(tree.nodes[0])
    tree.nodes[:] = []


def test_column_kinds_and_guess():
    t = T(X, Y, continuous=["age", "level"])
    assert sorted(t.categorical) == ["city", "grade", "region"]
    cat, cont = T.guess_categorical_continuous(X, list(X.columns))
    assert set(cat) == {"region", "city"} and set(cont) == {"age", "level", "grade"}


def test_segment_summary_record():
    s = SegmentSummary(np.ones(2, bool), 0.5, 2, 4)
    assert (s.raw_business_rule, s.parent_business_rule, len(s), SegmentSummary._fields[-2:]) == (
        "", None, 6, ("raw_business_rule", "parent_business_rule"))
    assert SegmentSummary.__module__ == "quor_lumbrel.core.algorithms.segment_types"
    assert SegmentSummaryDict.__args__[1] is SegmentSummary
    hints = typing.get_type_hints(SegmentSummary)
    assert hints["business_rule_or_mask"] == typing.Optional[typing.Union[str, list, np.ndarray]]
    assert (hints["score"], hints["number_of_samples"], hints["parent_business_rule"]) == (
        typing.Any, int, typing.Optional[str])
