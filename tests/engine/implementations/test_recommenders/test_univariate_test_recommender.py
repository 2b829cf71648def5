"""Univariate tests for a data state with at least one numeric column."""
import pandas as pd
import pytest

from quor_lumbrel.engine.entities.test_config import Category
from quor_lumbrel.engine.implementations.test_recommenders import UnivariateTestRecommender


def uni(template, name, **kw):
    return template(name, Category.UNIVARIATE, **kw)


def test_none_state_reads_no_catalogue():
    assert UnivariateTestRecommender(None).recommend(None) == []


def test_numeric_state_gets_one_test_per_single_dataset_template(catalogue, template, data_state, state_record):
    cat = catalogue([
        uni(template, "z_score", parameters={"dataset": None, "threshold": 3}),
        uni(template, "pair", datasets=2),
        uni(template, "none", datasets=0),
        uni(template, "iqr", parameters={"dataset": 7, "k": 1.5},
            metadata={"parameters": {"other": {"names": ["x"]}}, "note": "kept"}),
    ])
    state = data_state(pd.DataFrame({"city": ["a", "b"], "amount": [1.0, 2.0]}), names=("sales",), line_no=4)
    tests = UnivariateTestRecommender(cat.pool).recommend(state, target_state=state)
    assert [t.name for t in tests] == ["z_score", "iqr"]
    z, iqr = tests
    assert z.parameters == {"dataset": state.object_id, "threshold": 3}
    assert z.metadata == {"parameters": {"dataset": state_record(state)}}
    assert iqr.parameters == {"dataset": state.object_id, "k": 1.5}
    assert iqr.metadata == {"parameters": {"other": {"names": ["x"]}, "dataset": state_record(state)},
                            "note": "kept"}
    assert state_record(state) == {"names": ["sales"], "line_no": 4, "state_id": str(state.state_id)}
    assert "features" not in z.parameters
    assert cat.unchanged()


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"city": ["a", "b"], "word": ["x", "y"]}),
    pd.DataFrame(),
], ids=["text-only", "no-columns"])
def test_states_without_numeric_column_get_nothing(catalogue, template, data_state, frame):
    cat = catalogue([uni(template, "z_score")])
    assert UnivariateTestRecommender(cat.pool).recommend(data_state(frame)) == []


def test_empty_category_gives_nothing(catalogue, template, data_state, frame):
    cat = catalogue([template("general", Category.GENERAL)])
    assert UnivariateTestRecommender(cat.pool).recommend(data_state(frame)) == []


def test_duplicates_dropped_and_catalogue_order_kept(catalogue, template, data_state, frame):
    names = [f"t{i:02d}" for i in range(24)]
    templates = [uni(template, n) for n in names]
    cat = catalogue(templates + templates[::2])
    state = data_state(frame)
    for _ in range(3):
        assert [t.name for t in UnivariateTestRecommender(cat.pool).recommend(state)] == names
