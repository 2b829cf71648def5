"""Categorical-data tests pair a state with each direct parent that shares a categorical column."""
import pandas as pd
import pytest

from quor_lumbrel.engine.entities.scanner import UnstructuredState
from quor_lumbrel.engine.entities.test_config import Category
from quor_lumbrel.engine.implementations.test_recommenders import CategoricalDataTestRecommender

N = 60


def categorical(column_values, **extra):
    data = {name: [values[i % len(values)] for i in range(N)] for name, values in column_values.items()}
    data.update({k: list(v) for k, v in extra.items()})
    return pd.DataFrame(data)


@pytest.fixture
def cat_templates(template):
    return [template(n, Category.CATEGORICAL_DATA, feature_type=["categorical"],
                     metadata={"from_template": True}, parameters={"dataset": None, "alpha": 0.05})
            for n in ("chi2", "new_categories", "frequencies")]


def test_each_template_against_each_sharing_parent(catalogue, cat_templates, data_state, state_record):
    p1 = data_state(categorical({"city": ["paris", "oslo"]}, amount=range(N)), names=("left",), line_no=2)
    p2 = data_state(categorical({"city": ["lima", "oslo"], "tier": ["a", "b"]}), names=("right",), line_no=3)
    p3 = data_state(categorical({"tier": ["a", "b"]}, amount=range(N)), names=("other",), line_no=4)
    state = data_state(categorical({"city": ["paris", "lima"]}), names=("merged",), line_no=5, parents=[p1, p2, p3])
    cat = catalogue(cat_templates)
    tests = CategoricalDataTestRecommender(cat.pool).recommend(state)
    assert [t.name for t in tests] == ["chi2", "chi2", "new_categories", "new_categories",
                                       "frequencies", "frequencies"]
    for group in (tests[0:2], tests[2:4], tests[4:6]):
        assert {t.parameters["comparison_dataset"] for t in group} == {p1.object_id, p2.object_id}
    by_parent = {p.object_id: p for p in (p1, p2)}
    for t in tests:
        parent = by_parent[t.parameters["comparison_dataset"]]
        assert t.parameters == {"dataset": state.object_id, "alpha": 0.05,
                                "comparison_dataset": parent.object_id}
        assert t.metadata == {"parameters": {"dataset": state_record(state),
                                             "comparison_dataset": state_record(parent)}}
    assert cat.unchanged()


@pytest.mark.parametrize("state_frame,parent_frame", [
    (categorical({"city": ["a", "b"]}), categorical({"town": ["a", "b"]})),
    # "code" is categorical in the parent but unique numbers in the state.
    (pd.DataFrame({"code": [float(i) + 0.5 for i in range(N)]}), categorical({"code": ["x", "y"]})),
    (categorical({"city": ["a", "b"]}), pd.DataFrame({"city": [f"c{i}" for i in range(N)]})),
], ids=["other-name", "not-categorical-in-state", "not-categorical-in-parent"])
def test_parents_without_a_shared_categorical_column_get_nothing(catalogue, cat_templates, data_state,
                                                                 state_frame, parent_frame):
    parent = data_state(parent_frame, names=("p",))
    state = data_state(state_frame, parents=[parent])
    assert CategoricalDataTestRecommender(catalogue(cat_templates).pool).recommend(state) == []


def test_no_parents_or_no_templates(catalogue, cat_templates, data_state):
    assert CategoricalDataTestRecommender(catalogue(cat_templates).pool).recommend(
        data_state(categorical({"city": ["a", "b"]}))) == []
    state = data_state(categorical({"city": ["a", "b"]}), parents=[data_state(categorical({"city": ["a"]}))])
    assert CategoricalDataTestRecommender(catalogue([]).pool).recommend(state) == []


def test_parents_that_hold_no_data_are_passed_over(catalogue, cat_templates, data_state):
    # A frame built from an agent's answer has that answer as a parent.
    answer = UnstructuredState(value={"city": "paris"}, line_no=1, func_stack=("main",), names={"answer"})
    table = data_state(categorical({"city": ["paris", "oslo"]}), names=("table",))
    state = data_state(categorical({"city": ["paris", "lima"]}), parents=[table])
    state.parent.add(answer)
    tests = CategoricalDataTestRecommender(catalogue(cat_templates).pool).recommend(state)
    assert [t.parameters["comparison_dataset"] for t in tests] == [table.object_id] * 3


def test_unbound_template_comes_back_as_is(catalogue, template, data_state):
    tmpl = template("report", Category.CATEGORICAL_DATA, parameters={"alpha": 0.1}, metadata={"m": 1})
    parent = data_state(categorical({"city": ["a", "b"]}), names=("p",))
    state = data_state(categorical({"city": ["a", "c"]}), parents=[parent])
    (test,) = CategoricalDataTestRecommender(catalogue([tmpl]).pool).recommend(state, target_state=[parent])
    assert test.model_dump() == tmpl.model_dump() and test is not tmpl
