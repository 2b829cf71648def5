"""Model tests bound to the model and to the data linked to it."""
import pandas as pd
import pytest

from quor_lumbrel.engine.entities.test_config import Category
from quor_lumbrel.engine.implementations.test_recommenders import ModelTestRecommender


@pytest.fixture
def linked(model_state, data_state):
    """A model fitted on (Dt, Lt) and evaluated on (D1, L1) and (D2, L2)."""
    frame = pd.DataFrame({"age": [25.0, 32.0, 47.0, 51.0], "label": [0, 1, 1, 0]})

    def data(name, line):
        return data_state(frame.copy(), names=(name,), line_no=line)

    model = model_state()
    states = {n: data(n, i + 20) for i, n in enumerate(["Dt", "Lt", "D1", "L1", "D2", "L2"])}
    model.training_dataset, model.training_labels = states["Dt"], states["Lt"]
    model.validation_dataset.extend([states["D1"], states["D2"]])
    model.validation_labels.extend([states["L1"], states["L2"]])
    return model, states


@pytest.fixture
def model_pool(catalogue, template):
    return catalogue([
        template("accuracy", Category.MODEL, datasets=1, models=1, parameters={"threshold": 0.8}),
        template("unused", Category.MODEL, datasets=1, models=0),
        template("drift", Category.MODEL, datasets=2, models=1, metadata={"kept": "yes"}),
        template("no_data", Category.MODEL, datasets=0, models=1),
    ])


def bindings(test):
    keys = ("model", "dataset", "dataset_label", "comparison_dataset", "comparison_dataset_label")
    return {k: test.parameters[k] for k in keys if k in test.parameters}


def test_worked_example(model_pool, linked, state_record):
    model, s = linked
    tests = ModelTestRecommender(model_pool.pool).recommend(model, target_state=s["D1"])
    ids = {n: st.object_id for n, st in s.items()}
    assert [(t.name, bindings(t)) for t in tests] == [
        ("accuracy", {"model": model.object_id, "dataset": ids["D1"], "dataset_label": ids["L1"]}),
        ("accuracy", {"model": model.object_id, "dataset": ids["D2"], "dataset_label": ids["L2"]}),
        ("drift", {"model": model.object_id, "dataset": ids["Dt"], "dataset_label": ids["Lt"],
                   "comparison_dataset": ids["D1"], "comparison_dataset_label": ids["L1"]}),
        ("drift", {"model": model.object_id, "dataset": ids["Dt"], "dataset_label": ids["Lt"],
                   "comparison_dataset": ids["D2"], "comparison_dataset_label": ids["L2"]}),
    ]
    assert tests[0].parameters["threshold"] == 0.8
    assert tests[0].metadata == {"parameters": {"model": state_record(model), "dataset": state_record(s["D1"]),
                                                "dataset_label": state_record(s["L1"])}}
    assert tests[3].metadata == {"kept": "yes", "parameters": {
        "model": state_record(model), "dataset": state_record(s["Dt"]), "dataset_label": state_record(s["Lt"]),
        "comparison_dataset": state_record(s["D2"]), "comparison_dataset_label": state_record(s["L2"])}}
    assert all(t.get_test_rank(None) == 1 for t in tests)
    again = ModelTestRecommender(model_pool.pool).recommend(model)
    assert [bindings(t) for t in again] == [bindings(t) for t in tests]
    assert model_pool.unchanged()


def test_non_model_state_and_model_free_catalogue(model_pool, catalogue, template, linked):
    model, s = linked
    assert ModelTestRecommender(model_pool.pool).recommend(s["D1"]) == []
    only_free = catalogue([template("unused", Category.MODEL, datasets=1, models=0)])
    assert ModelTestRecommender(only_free.pool).recommend(model) == []
    assert ModelTestRecommender(catalogue([]).pool).recommend(model) == []


def test_missing_links(model_pool, model_state, linked):
    _, s = linked
    rec = ModelTestRecommender(model_pool.pool)
    fitted = model_state()
    fitted.training_dataset, fitted.training_labels = s["Dt"], s["Lt"]
    assert rec.recommend(fitted) == []

    uneven = model_state()
    uneven.validation_dataset.extend([s["D1"], s["D2"]])
    uneven.validation_labels.append(s["L1"])
    tests = rec.recommend(uneven)
    assert [(t.name, t.parameters["dataset"], t.parameters["dataset_label"]) for t in tests] == [
        ("accuracy", s["D1"].object_id, s["L1"].object_id)]

    unlabelled = model_state()
    unlabelled.validation_dataset.append(s["D1"])
    assert rec.recommend(unlabelled) == []

    half_trained = model_state()
    half_trained.training_dataset = s["Dt"]
    half_trained.validation_dataset.append(s["D1"])
    half_trained.validation_labels.append(s["L1"])
    assert [t.name for t in rec.recommend(half_trained)] == ["accuracy"]
