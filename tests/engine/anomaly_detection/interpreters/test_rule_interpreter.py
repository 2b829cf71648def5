from types import SimpleNamespace as NS

import pandas as pd
import pydantic
import pytest
from niaarm import Feature, Rule

from quor_lumbrel.engine.anomaly_detection.interpreters import RuleInterpreter
from quor_lumbrel.engine.anomaly_detection.interpreters.interpreters import BaseInterpreter
from quor_lumbrel.engine.entities.test_config import Category, EntityTest, FeatureType

AGE = Feature("age", "int", 18, 30)
INCOME = Feature("income", "float", 1000.0, 5000.0)
DATA = pd.DataFrame({"age": [20, 25, 40, 22], "income": [2000.0, 9000.0, 9000.0, 2500.0]})


def rule(support=0.25, confidence=0.9, fitness=0.5, antecedent=(AGE,), consequent=(INCOME,)):
    return NS(antecedent=list(antecedent), consequent=list(consequent), support=support, confidence=confidence,
              fitness=fitness)


def test_construction():
    it = RuleInterpreter()
    assert isinstance(it, BaseInterpreter)
    assert (it.results, it.data, it.version) == ({}, None, "2.0.0")
    assert RuleInterpreter(DATA, version="2.1.0").data is DATA


def test_a_mined_rule_becomes_a_data_pattern_test_that_flags_its_violations():
    mined = Rule([AGE], [INCOME], fitness=0.5, transactions=DATA)
    [test] = RuleInterpreter().interpret([mined])
    assert isinstance(test, EntityTest)
    assert test.name == test.alias == "pandas_logic_test" and test.category == Category.DATA_PATTERNS
    assert test.parameters == {"rule_logic": "not ((18 <= `age` <= 30)) or ((1000.0 <= `income` <= 5000.0))"}
    assert test.description == (
        "When (age >= 18 & age <= 30), expect (income >= 1000.0 & income <= 5000.0). "
        f"Confidence: {mined.confidence}, Support: {mined.support}."
    )
    assert test.feature_type == [FeatureType.CATEGORICAL, FeatureType.NUMERICAL]
    assert (test.number_of_datasets_required, test.number_of_models_required, test.active) == (1, 0, True)
    assert str(test.version) == "2.0.0"
    assert not hasattr(test, "type")
    # what the data-pattern test runs: the rows inside the antecedent that break the consequent
    assert list(DATA.query("not (" + test.parameters["rule_logic"] + ")").index) == [1]


@pytest.mark.parametrize(
    "rules, kept",
    [
        ([], 0),
        ([rule(support=0.1, fitness=0.1)], 1),                  # both thresholds inclusive
        ([rule(support=0.09, fitness=None)], 0),                # fitness not read when support fails
        ([rule(fitness=0.05)], 0),
        ([rule()] * 12, 9),
    ],
)
def test_filter_and_cut_to_nine(rules, kept):
    assert len(RuleInterpreter().interpret(rules)) == kept


def test_cut_keeps_the_first_nine_in_order_and_thresholds_are_keywords():
    rules = [rule(confidence=i / 100) for i in range(1, 13)]
    tests = RuleInterpreter().interpret(rules, min_support=0.2, min_fitness=0.4)
    assert [t.description.split("Confidence: ")[1] for t in tests] == [
        f"{i / 100}, Support: 0.25." for i in range(1, 10)
    ]
    assert RuleInterpreter().interpret(rules, min_support=0.3) == []


def test_every_passing_rule_is_built_so_a_bad_one_past_the_ninth_fails_the_call():
    bad = rule(antecedent=[Feature("f", "bool", 0, 1)])
    with pytest.raises(ValueError, match=r"^Unsupported feature type: bool$"):
        RuleInterpreter().interpret([rule()] * 10 + [bad])
    with pytest.raises(pydantic.ValidationError):
        RuleInterpreter(version="nope").interpret([rule()])


def test_interpret_goes_through_the_instance():
    class Tagged(RuleInterpreter):
        def generate_test_logic_from_rule(self, r):
            return ("tagged", r.support)

    assert Tagged().interpret([rule(support=0.5)]) == [("tagged", 0.5)]


@pytest.mark.parametrize(
    "features, text",
    [
        ([AGE], "(age >= 18 & age <= 30)"),
        ([INCOME], "(income >= 1000.0 & income <= 5000.0)"),
        ([Feature("city", "cat", categories=["Paris", "Lyon"])], '(city in ["Paris", "Lyon"])'),
        ([Feature("grade", "cat", categories=[1, 2])], "(grade in [1, 2])"),
        ([Feature("col", "cat")], "(col in [])"),
        ([Feature("c'n", "cat", categories=["O'Hara"])], '(c"n in ["O"Hara"])'),
        ([Feature("c'n", "int", 1, 2)], "(c'n >= 1 & c'n <= 2)"),
        ([AGE, Feature("city", "cat", categories=["x"])], '(age >= 18 & age <= 30) & (city in ["x"])'),
        ([], ""),
    ],
)
def test_condition_text(features, text):
    assert RuleInterpreter()._parse_antecedent_to_pandas_condition(features) == text


def test_description_writes_numbers_in_full():
    t = RuleInterpreter().generate_test_logic_from_rule(
        rule(antecedent=[], confidence=0.8333333333333334, support=1e-05))
    assert t.description == ("When , expect (income >= 1000.0 & income <= 5000.0). "
                             "Confidence: 0.8333333333333334, Support: 1e-05.")
    assert str(RuleInterpreter(version="2.1.0").generate_test_logic_from_rule(rule()).version) == "2.1.0"


def test_conditional_expectations_one_per_consequent_feature():
    city = Feature("city", "cat", categories=["Paris", "Lyon"])
    none_cats = Feature("tag", "cat")
    exps = RuleInterpreter()._generate_expectations_from_rule(rule(consequent=[INCOME, city, none_cats]))
    between, in_set, nulls = exps
    assert between.name == "expect_column_values_to_be_between" and between.category == Category.GREAT_EXPECTATIONS
    assert between.parameters == {"column": "income", "min_value": 1000.0, "max_value": 5000.0, "strict_min": False,
                                  "strict_max": False, "row_condition": "(age >= 18 & age <= 30)",
                                  "condition_parser": "pandas"}
    assert between.description == (
        "When (age >= 18 & age <= 30), expect income to satisfy the condition. Condition -> value_set: "
        "min-> 1000.0, max-> 5000.0 \nConfidence: 0.9, Support: 0.25.")
    assert between.feature_type == [FeatureType.NUMERICAL]
    assert in_set.name == "expect_column_values_to_be_in_set" and in_set.feature_type == [FeatureType.CATEGORICAL]
    assert in_set.parameters["value_set"] == ["Paris", "Lyon"]
    assert "value_set: ['Paris', 'Lyon']\nConfidence: 0.9" in in_set.description
    assert nulls.parameters["value_set"] is None and "value_set: None\nConfidence" in nulls.description
    with pytest.raises(ValueError, match="^Unsupported feature type: date$"):
        RuleInterpreter()._create_conditional_expectation(Feature("d", "date"), "", rule())


def test_generated_test_runs_as_the_data_pattern_test_on_a_scanned_frame():
    import quor_lumbrel.engine.entities.scanner  # noqa: F401  registers the data-state classes
    from quor_lumbrel.engine.entities.scanner.datastate_factory import DataStateFactory

    frame = pd.DataFrame({"odd age": [20, 25, 40, 22], "quote": ['say "hi"', "x", "x", 'say "hi"']})
    mined = Rule([Feature("odd age", "int", 18, 30)], [Feature("quote", "cat", categories=['say "hi"'])],
                 fitness=0.5, transactions=frame)
    [test] = RuleInterpreter().interpret([mined])
    state = DataStateFactory.create_datastate(line_no=1, value=frame, names={"frame"})
    _, issues, summary = test.test(dataset=state, **test.parameters)
    assert issues["name"].tolist() == ["Data Pattern Violation"]
    assert summary["issues_found"].item() == 1


ODD = pd.DataFrame({"men's 100m": [9.6, 10.2, 11.5, 12.4], "home town": ["O'Hara", "Lyon", "O'Hara", 'a"b\\c'],
                    "x`y": [1, 2, 3, 4], "age": [20, 25, 40, 22]})


@pytest.mark.parametrize(
    "antecedent, rows",
    [
        ([Feature("men's 100m", "float", 9.5, 11.0)], [0, 1]),
        ([Feature("home town", "cat", categories=["O'Hara"])], [0, 2]),
        ([Feature("home town", "cat", categories=['a"b\\c', "Lyon"])], [1, 3]),
        ([Feature("x`y", "int", 2, 3), AGE], [1]),
        ([AGE], [0, 1, 3]),
    ],
)
def test_row_condition_is_a_query_the_expectation_library_can_run(antecedent, rows):
    [config] = RuleInterpreter()._generate_expectations_from_rule(rule(antecedent=antecedent))
    condition = config.parameters["row_condition"]
    assert config.parameters["condition_parser"] == "pandas"
    assert list(ODD.query(condition).index) == rows
    assert config.description.startswith(f"When {condition}, expect income")
    if all(f.name.isidentifier() for f in antecedent):  # plain labels keep the condition text
        assert condition == RuleInterpreter()._parse_antecedent_to_pandas_condition(antecedent)
