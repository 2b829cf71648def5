import inspect

import pandas as pd
import pytest
from niaarm import Feature, Rule

from quor_lumbrel.engine.anomaly_detection.core import rule_utils
from quor_lumbrel.engine.anomaly_detection.core.rule_utils import feature_to_logical_str, rule_to_logical_expression


@pytest.mark.parametrize(
    "feature, text",
    [
        (Feature("city", "cat", categories=["x", "y"]), '`city` in ["x", "y"]'),
        (Feature("city", "cat", categories=["x"]), '`city` == "x"'),
        (Feature("code", "cat", categories=[3]), "`code` == 3"),
        (Feature("grade", "cat", categories=[1, 2]), "`grade` in [1, 2]"),
        (Feature("age", "int", 18, 40.5), "18 <= `age` <= 40.5"),
        (Feature("w", "float", 0.1, 2.0), "0.1 <= `w` <= 2.0"),
        (Feature("w", "anything", 1e-05, 3), "1e-05 <= `w` <= 3"),
        # non-ASCII: kept in a single literal, JSON-escaped in a list
        (Feature("n", "cat", categories=["é"]), '`n` == "é"'),
        (Feature("n", "cat", categories=["é", "a"]), '`n` in ["\\u00e9", "a"]'),
    ],
)
def test_feature_text(feature, text):
    assert feature_to_logical_str(feature) == text


def test_rule_text_is_an_implication_over_parenthesised_features():
    city = Feature("city", "cat", categories=["x", "y"])
    age = Feature("age", "int", 18, 40.5)
    code = Feature("code", "cat", categories=[3])
    assert rule_to_logical_expression(Rule([city, age], [code])) == (
        'not ((`city` in ["x", "y"]) and (18 <= `age` <= 40.5)) or ((`code` == 3))'
    )
    assert rule_to_logical_expression(Rule([], [])) == "not () or ()"


def test_rule_text_runs_as_a_query_and_keeps_the_rows_that_satisfy_the_rule():
    rule = Rule([Feature("age", "int", 18, 30)], [Feature("city", "cat", categories=["Paris", "Lyon"])])
    df = pd.DataFrame({"age": [20, 25, 40, 18], "city": ["Paris", "Rome", "Rome", "Lyon"]})
    kept = df.query(rule_to_logical_expression(rule))
    assert list(kept.index) == [0, 2, 3]
    assert list(df.query("not (" + rule_to_logical_expression(rule) + ")").index) == [1]


@pytest.mark.parametrize(
    "name, category",
    [
        ("plain", 'say "hi"'),          # a double quote inside a single text category
        ("plain", "back\\slash"),
        ("odd`name", "x"),             # a backquote inside a column name
        ("with space", "O'Hara"),
    ],
)
def test_names_and_single_categories_are_quoted_so_the_query_means_the_rule(name, category):
    df = pd.DataFrame({name: [category, "other"]})
    text = feature_to_logical_str(Feature(name, "cat", categories=[category]))
    assert list(df.query(text).index) == [0]


def test_failures_reach_the_caller():
    with pytest.raises(IndexError):
        feature_to_logical_str(Feature("c", "cat", categories=[]))
    import numpy as np

    with pytest.raises(TypeError):
        feature_to_logical_str(Feature("c", "cat", categories=[np.int64(1), np.int64(2)]))
    assert feature_to_logical_str(Feature("c", "cat", categories=[np.int64(1)])) == "`c` == 1"
    with pytest.raises(AttributeError):
        rule_to_logical_expression(object())


def test_module_surface():
    assert rule_utils.__doc__.startswith("Niaarm Rules Utility functions.")
    assert inspect.signature(rule_to_logical_expression).parameters.keys() == {"arule"}
    assert inspect.signature(feature_to_logical_str).parameters.keys() == {"afeature"}
    assert rule_to_logical_expression.__doc__.startswith("Convert a given association rule")
    assert rule_utils.Feature is Feature and rule_utils.Rule is Rule
