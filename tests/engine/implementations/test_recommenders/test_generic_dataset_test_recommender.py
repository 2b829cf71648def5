"""General tests for one dataset, filtered by the template's condition."""
import pandas as pd
import pytest

from quor_lumbrel.engine.entities.test_config import Category
from quor_lumbrel.engine.implementations.test_recommenders import GenericDatasetTestRecommender


def general(template, name, min_features=None, min_ids=None, **kw):
    condition = None
    if min_features is not None or min_ids is not None:
        condition = {"number_of_datasets_required": 1, "number_of_models_required": 0,
                     "minimum_number_of_dataset_features": min_features or 0}
        if min_ids is not None:
            condition["minimum_number_of_dataset_id_features"] = min_ids
    return template(name, Category.GENERAL, condition=condition, **kw)


def names(tests):
    return [t.name for t in tests]


def test_none_state_reads_no_catalogue():
    assert GenericDatasetTestRecommender(None).recommend(None) == []


def test_only_single_dataset_model_free_templates(catalogue, template, data_state, model_state, frame,
                                                  state_record):
    cat = catalogue([
        general(template, "rows", parameters={"dataset": None, "min_rows": 10}, metadata={"note": 1}),
        general(template, "two", datasets=2),
        general(template, "with_model", models=1),
        general(template, "none", datasets=0),
    ])
    rec = GenericDatasetTestRecommender(cat.pool)
    state = data_state(frame, names=("df",), line_no=7)
    (test,) = rec.recommend(state)
    assert test.name == "rows"
    assert test.parameters == {"dataset": state.object_id, "min_rows": 10}
    assert test.metadata == {"note": 1, "parameters": {"dataset": state_record(state)}}
    assert rec.recommend(model_state()) == []
    assert cat.unchanged()


def test_template_without_condition_fits_a_state_without_columns(catalogue, template, data_state):
    cat = catalogue([general(template, "any")])
    assert names(GenericDatasetTestRecommender(cat.pool).recommend(data_state(pd.DataFrame()))) == ["any"]


@pytest.mark.parametrize("columns,expected", [(2, []), (3, ["wide"]), (4, ["wide"])])
def test_minimum_number_of_features(catalogue, template, data_state, columns, expected):
    cat = catalogue([general(template, "wide", min_features=3)])
    frame = pd.DataFrame({f"c{i}": [1.5, 2.5] for i in range(columns)})
    assert names(GenericDatasetTestRecommender(cat.pool).recommend(data_state(frame))) == expected


def test_id_features_condition(catalogue, template, data_state, frame):
    cat = catalogue([
        general(template, "ids", min_ids=2),
        general(template, "no_ids_needed", min_ids=0),
        general(template, "unbound", min_ids=1, parameters={"k": 1}),
    ])
    rec = GenericDatasetTestRecommender(cat.pool)
    state = data_state(frame)
    assert state.id_features == ["customer_id"]
    ids, plain, unbound = rec.recommend(state)
    # One identifier column meets a minimum of two.
    assert ids.parameters == {"dataset": state.object_id, "features": ["customer_id"]}
    assert plain.parameters == {"dataset": state.object_id}
    assert unbound.parameters == {"k": 1} and unbound.metadata == {}
    no_ids = data_state(pd.DataFrame({"x": [1.0, 2.0, 3.0]}))
    assert names(rec.recommend(no_ids)) == ["no_ids_needed"]


def test_duplicates_dropped_and_catalogue_order_kept(catalogue, template, data_state, frame):
    order = [f"g{i:02d}" for i in range(24)]
    templates = [general(template, n) for n in order]
    cat = catalogue(templates + templates[5:9])
    assert names(GenericDatasetTestRecommender(cat.pool).recommend(data_state(frame))) == order
