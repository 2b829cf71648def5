"""The data-pattern test: rows that break a rule over the columns, and the check of the rule."""
import logging

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.engine.implementations.quor_tests.python.data_patterns_logic import PandasLogicTest

ISSUE_COLUMNS = ["name", "feature", "segment", "measure", "measure_value", "metric", "metric_value", "threshold",
                 "value", "record", "error_overview", "impact_analysis", "recommended_actions", "potential_causes"]


def test_violating_rows_become_issues(scan, caplog):
    data = scan.state(pd.DataFrame({"a": [0, 2, 0, np.nan], "b": [5, 1, 1, 5]}), "d")
    with caplog.at_level(logging.INFO):
        seg, issues, summary = PandasLogicTest()(dataset=data, rule_logic="a > 1 or b < 2", threshold=9)
    assert seg.iloc[0][["name", "business_rule", "is_global", "number_of_samples", "total_number_of_samples"]
                       ].tolist() == ["global", "a > 1 or b < 2", True, 4, 0]
    assert list(issues.columns) == ISSUE_COLUMNS
    assert issues["name"].tolist() == ["Data Pattern Violation"] * 2
    assert issues["threshold"].tolist() == [(1.0, 1.0)] * 2 and set(issues["feature"]) == {"all"}
    # the NaN row violates: the comparison is false, its negation true
    assert issues["record"].tolist() == ["(0, a    0.0\nb    5\nName: 0, dtype: float64)",
                                          "(3, a    NaN\nb    5\nName: 3, dtype: float64)"]
    assert summary.iloc[0][["name", "total_issues_tested", "issues_found", "threshold"]].tolist() == [
        "Data Pattern Violation", 4, 2, (1.0, 1.0)]
    assert "Found 2 rows which violate data pattern." in caplog.messages


@pytest.mark.parametrize("frame, rule", [
    (pd.DataFrame({"a": pd.Series([], dtype=float)}), "a > 1"),
    (pd.DataFrame({"a": [2, 3]}), "a > 1"),
])
def test_no_violation_gives_an_empty_issues_table(scan, frame, rule):
    seg, issues, summary = PandasLogicTest()(dataset=scan.state(frame, "d"), rule_logic=rule)
    assert issues.shape == (0, 0)
    assert (seg["number_of_samples"].item(), summary["total_issues_tested"].item(),
            summary["issues_found"].item()) == (len(frame), len(frame), 0)


def test_records_show_labels_and_values_of_every_kind(scan):
    frame = pd.DataFrame({"n": pd.array([1, None], dtype="Int64"), "s": ["x y", None], "ok": [True, False],
                          "big": [1e20, 2.5]}, index=["r1", "r2"])
    _, issues, _ = PandasLogicTest()(dataset=scan.state(frame, "d"), rule_logic="ok == False")
    assert issues["record"].tolist() == ["('r1', n    1\ns    x y\nok    True\nbig    1e+20\nName: r1, dtype: object)"]
    _, issues, _ = PandasLogicTest()(dataset=scan.state(frame, "d"), rule_logic="ok == True")
    assert issues["record"].tolist() == ["('r2', n    <NA>\ns    NaN\nok    False\nbig    2.5\nName: r2, dtype: object)"]



@pytest.mark.parametrize("frame", [
    pd.DataFrame({"a": [1, 2], "b": [3, 4]}),
    pd.DataFrame({"a": [1.5, 2.5], "b": [3, 4]}, index=["p", "q"]),
    pd.DataFrame({"a": [1, 2], "s": ["x", "y"]}, index=[10, 20]),
])
def test_record_ends_with_the_name_line_pandas_prints(scan, frame):
    _, issues, _ = PandasLogicTest()(dataset=scan.state(frame, "d"), rule_logic="a < 0")
    expected = [str(row).splitlines()[-1] + ")" for _, row in frame.iterrows()]
    assert [r.splitlines()[-1] for r in issues["record"]] == expected

@pytest.mark.parametrize("rule", [
    "`first name` == 'x'", "a in [1, 2] and not (b != 3)", "-a + b * 2 >= index", "a == a",
    # the shape of a mined data pattern
    'not (1.0 <= `a` <= 1.5 and `first name` in ["x", "z"]) or (`b` == 4)',
])
def test_rules_over_columns_are_accepted(scan, rule):
    frame = pd.DataFrame({"a": [1, 2], "b": [3, 4], "first name": ["x", "y"]})
    PandasLogicTest()(dataset=scan.state(frame, "d"), rule_logic=rule)


def test_a_doubled_backtick_names_a_column_holding_a_backtick(scan):
    frame = pd.DataFrame({"a`b": [1, 5], "c": [0, 0]})
    _, issues, _ = PandasLogicTest()(dataset=scan.state(frame, "d"), rule_logic="`a``b` > 2")
    assert [r.split(",")[0] for r in issues["record"]] == ["(0"]


def test_a_mined_pattern_reports_rows_matching_the_antecedent_only(scan):
    frame = pd.DataFrame({"age": [20.0, 25.0, 60.0], "city": ["north", "south", "north"], "b": [4, 5, 5]})
    rule = 'not (18.0 <= `age` <= 30.0 and `city` in ["north", "south"]) or (`b` == 4)'
    _, issues, _ = PandasLogicTest()(dataset=scan.state(frame, "d"), rule_logic=rule)
    assert [r.split(",")[0] for r in issues["record"]] == ["(1"]


@pytest.mark.parametrize("rule, why", [
    ("a.__class__ == 1", "Attribute is not allowed"),
    ("a > 1 and b.sum() > 0", "Call is not allowed"),
    ("a > @limit", "not a Python expression"),
    ("a[0] > 1", "Subscript is not allowed"),
    ("limit > 1", "unknown column limit"),
    ("`nope` > 1", "unknown column nope"),
    ("`a > 1", "unclosed backtick"),
    ("`a``b` > 1", "unknown column a`b"),
    ("(lambda: 1)() == 1", "Call is not allowed"),
    # text literals hold backticks as text, and hide no column names
    ('`a` == "x`" and `nope` > 1', "unknown column nope"),
    ("`a` == 'x` and b > 1", "not a Python expression"),
])
def test_rules_that_are_not_expressions_over_columns_are_refused(scan, rule, why):
    limit = 0  # noqa: F841  a local that "@limit" would read
    data = scan.state(pd.DataFrame({"a": [1, 2], "b": [3, 4]}), "d")
    with pytest.raises(ValueError, match="^rule_logic must be an expression over the columns of the data") as e:
        PandasLogicTest()(dataset=data, rule_logic=rule)
    assert why in str(e.value)


def test_pandas_errors_and_missing_inputs_reach_the_caller(scan):
    data = scan.state(pd.DataFrame({"a": ["x", "y"]}), "d")
    with pytest.raises(TypeError):
        PandasLogicTest()(dataset=data, rule_logic="a > 1")
    with pytest.raises(AttributeError):
        PandasLogicTest()(dataset=None, rule_logic="a > 1")
    with pytest.raises(TypeError):
        PandasLogicTest()(dataset=data)


@pytest.mark.parametrize("rule, broken", [
    ('(`c` == "s`t")', ["x", "it's", "`"]),
    ("`c` == 's`t'", ["x", "it's", "`"]),
    ("(`c` == \"it's\") or (`c` == '`')", ["s`t", "x"]),
    ('`c` in ["s`t", "x"] and `n`` m` > 0', ["it's", "`"]),
    ("(`c` == \"\\\"`\") or (`c` == 'x')", ["s`t", "it's", "`"]),  # an escaped quote does not end the literal
])
def test_a_backtick_inside_a_text_literal_is_text(scan, rule, broken):
    frame = pd.DataFrame({"c": ["s`t", "x", "it's", "`"], "n` m": [1, 1, 1, 1]})
    _, issues, _ = PandasLogicTest()(dataset=scan.state(frame, "d"), rule_logic=rule)
    assert sorted(frame.loc[~frame.eval(rule), "c"]) == sorted(broken)
    assert len(issues) == len(broken)
