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


class Unreadable:
    """A model whose classes cannot be read."""

    @property
    def classes_(self):
        raise RuntimeError("not today")

    def fit(self, X, y):
        return self

    def predict(self, X):
        return X


def fitted(kind, target):
    from sklearn.linear_model import LinearRegression, LogisticRegression
    from sklearn.tree import DecisionTreeClassifier

    X = pd.DataFrame({"age": range(len(target))})
    return {"logistic": LogisticRegression, "tree": DecisionTreeClassifier,
            "linear": LinearRegression}[kind]().fit(X, target)


OUTCOMES = "positive_outcome_label", "negative_outcome_label"


@pytest.mark.parametrize("model, labels, outcomes", [
    # A classifier's classes: the second of two is the favourable outcome, as in scikit-learn's binary metrics.
    (lambda: fitted("logistic", [0, 1, 1, 0]), [0, 1, 1, 0], (1, 0)),
    (lambda: fitted("logistic", ["no", "yes", "yes", "no"]), ["no", "yes", "yes", "no"], ("yes", "no")),
    (lambda: fitted("logistic", [False, True, True, False]), [False, True, True, False], (True, False)),
    # Of more classes, the last is the favourable outcome and the first the other.
    (lambda: fitted("tree", ["mid", "low", "high", "mid"]), ["mid", "low", "high", "mid"], ("mid", "high")),
    # Without classes, the training labels' values: whole numbers count as classes.
    (lambda: None, [0.0, 1.0, 1.0, float("nan")], (1.0, 0.0)),
    (lambda: None, ["b", "a", None, "b"], ("b", "a")),
    # A continuous target, or one of a single value, gets no test that weighs outcomes.
    (lambda: fitted("linear", [0.5, 1.5, 2.25, 3.0]), [0.5, 1.5, 2.25, 3.0], None),
    (lambda: None, [0.5, 1.5, 2.25, 3.0], None),
    (lambda: None, [7, 7, 7, 7], None),
    # A target that cannot be read leaves the labels to the test's defaults.
    (Unreadable, [0, 1, 1, 0], (None, None)),
])
def test_outcome_labels_are_values_of_the_models_target(catalogue, template, model_state, data_state,
                                                        model, labels, outcomes):
    from sklearn.linear_model import LogisticRegression

    pool = catalogue([
        template("accuracy", Category.MODEL, datasets=1, models=1,
                 parameters={"dataset": None, "dataset_label": None, "model": None, **dict.fromkeys(OUTCOMES)}),
        template("drift", Category.MODEL, datasets=2, models=1),
    ])
    frame = pd.DataFrame({"age": [25.0, 32.0, 47.0, 51.0]})
    state = model_state(model() or LogisticRegression())
    state.training_dataset = data_state(frame, names=("X",))
    state.training_labels = data_state(pd.Series(labels, name="y"), names=("y",))
    state.validation_dataset.append(data_state(frame, names=("X_test",)))
    state.validation_labels.append(data_state(pd.Series(labels, name="y"), names=("y_test",)))
    tests = ModelTestRecommender(pool.pool).recommend(state)
    if outcomes is None:
        assert [t.name for t in tests] == ["drift"]
    else:
        assert [t.name for t in tests] == ["accuracy", "drift"]
        got = tuple(tests[0].parameters[k] for k in OUTCOMES)
        assert got == outcomes and [type(v) for v in got] == [type(v) for v in outcomes]
    assert pool.unchanged()
