import math

import pytest
from niaarm import Feature, Rule

from quor_lumbrel.engine.anomaly_detection.detectors import rules_engine
from quor_lumbrel.engine.anomaly_detection.detectors.rules_engine import rules_helpers as h


def num(name, lo, hi):
    return Feature(name, "float", lo, hi)


def cat(name, *values):
    return Feature(name, "cat", categories=list(values))


def rule(antecedent, consequent, confidence=0.5):
    r = Rule(antecedent, consequent)
    # the library derives confidence from its counts
    r.antecedent_count = 1000
    r.full_count = round(confidence * 1000)
    return r


X = cat("t", "x")
Y = cat("t", "y")


def test_package_exports_the_coverage_tests_only():
    assert rules_engine.__all__ == [
        "consolidate_broader_rules",
        "is_antecedent_broader",
        "is_consequent_broader",
        "is_rule_broader",
    ]
    assert rules_engine.consolidate_broader_rules is h.consolidate_broader_rules
    assert not hasattr(rules_engine, "clean_rules")


@pytest.mark.parametrize(
    "a1, a2, expected",
    [
        ([num("a", 0, 10)], [num("a", 0, 10)], True),
        ([num("a", 0, 10)], [num("a", 0, 5)], True),
        ([num("a", 0, 10)], [num("a", 2, 10)], True),
        ([num("a", 2, 10)], [num("a", 0, 10)], False),
        ([num("a", 0, 5)], [num("a", 0, 10)], False),
        ([], [num("a", 0, 1)], True),
        ([num("a", 0, 1)], [], True),
        # a missing bound, or a NaN bound, never makes a pair fail
        ([num("a", None, 1)], [num("a", 0, 10)], True),
        ([num("a", math.nan, 1)], [num("a", 0, 1)], True),
        ([cat("a", "x")], [num("a", 0, 10)], True),
        # ranges are compared column by column, whatever the order of the features
        ([num("b", 0, 1), num("a", 0, 10)], [num("a", 2, 5), num("b", 0, 1)], True),
        ([num("a", 0, 10)], [num("b", 2, 5), num("c", 1, 2)], True),
        ([num("b", 2, 5), num("c", 1, 2)], [num("a", 0, 10)], True),
        ([num("b", 2, 5)], [num("a", 0, 10), num("b", 0, 10)], False),
    ],
)
def test_antecedent_coverage(a1, a2, expected):
    assert h.is_antecedent_broader(a1, a2) is expected
    assert h.is_consequent_broader(a1, a2) is expected


def test_rule_coverage_needs_both_sides():
    wide = rule([num("a", 0, 10)], [num("c", 0, 10)])
    narrow_ant = rule([num("a", 1, 9)], [num("c", 0, 10)])
    narrow_cons = rule([num("a", 0, 10)], [num("c", 1, 2)])
    assert h.is_rule_broader(wide, narrow_ant) and not h.is_rule_broader(narrow_ant, wide)
    assert h.is_rule_broader(wide, narrow_cons) and not h.is_rule_broader(narrow_cons, wide)


def test_consolidate_keeps_only_the_broadest_of_a_chain():
    a = rule([num("x", 0, 10), num("y", 0, 1)], [X])
    b = rule([num("x", 1, 9)], [X])
    c = rule([num("x", 2, 8), num("y", 5, 6)], [X])
    rules = [a, b, c]
    assert h.consolidate_broader_rules(rules) == [a]
    assert rules == [a, b, c]


def test_consolidate_keeps_rules_that_cover_each_other_and_other_columns():
    a = rule([num("x", 0, 10)], [X])
    twin = rule([num("x", 0, 10)], [X])
    other_column = rule([num("z", 2, 5)], [X])
    rules = [a, twin, a, other_column]
    out = h.consolidate_broader_rules(rules)
    assert out == rules and out is not rules
    assert h.consolidate_broader_rules([]) == []
    single = [a]
    assert h.consolidate_broader_rules(single) == single and h.consolidate_broader_rules(single) is not single


def test_clean_rules_drops_repeats_only():
    first = rule([num("a", 0, 1), num("b", 0, 1)], [X], 0.9)
    repeat = rule([num("a", 0, 1), num("b", 0, 1)], [X], 0.7)
    reordered = rule([num("b", 0, 1), num("a", 0, 1)], [X], 0.7)
    other_consequent = rule([num("a", 0, 1), num("b", 0, 1)], [num("c", 0, 1)], 0.7)
    rules = [first, repeat, reordered, other_consequent]
    assert h.clean_rules(rules) == [first, reordered, other_consequent]
    assert rules == [first, repeat, reordered, other_consequent]
    assert h.clean_rules([]) == []


A, B = num("a", 0, 1), num("b", 0, 1)


@pytest.mark.parametrize(
    "longer_conf, consequent, kept",
    [(0.9, X, False), (0.85, X, False), (0.95, X, True), (0.5, num("z", 0, 1), True)],
)
def test_prune_drops_longer_rule_without_confidence_gain(longer_conf, consequent, kept):
    short = rule([A], [X], 0.9)
    longer = rule([A, B], [consequent], longer_conf)
    assert h.prune_redundant_rules([short, longer]) == ([short, longer] if kept else [short])


def test_prune_orders_by_antecedent_length_and_compares_items_as_sets():
    longer = rule([A, B], [X], 0.95)
    short = rule([A], [X], 0.9)
    assert h.prune_redundant_rules([longer, short]) == [short, longer]
    ab = rule([A, B], [X], 0.8)
    ba = rule([B, A], [X], 0.8)
    assert h.prune_redundant_rules([ab, ba]) == [ab]
    empty = rule([], [X], 0.9)
    other = rule([A], [Y], 0.1)
    assert h.prune_redundant_rules([ab, empty, other]) == [empty, other]


def test_errors_of_rule_access_reach_the_caller():
    with pytest.raises(AttributeError):
        h.clean_rules([rule([A], [X]), object()])
    with pytest.raises(AttributeError):
        h.consolidate_broader_rules([rule([A], [X]), object()])
