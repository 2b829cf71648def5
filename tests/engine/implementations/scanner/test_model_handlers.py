import sys

import pytest


@pytest.fixture(scope="module")
def mh(scanner_cls):
    from quor_lumbrel.engine.implementations.scanner import model_handlers

    return model_handlers


@pytest.fixture(scope="module")
def entities(scanner_cls):
    import quor_lumbrel.engine.entities.scanner as entities

    return entities


class Model:
    """A model of the user's code: every call leaves its frame behind."""

    def fit(self, X, y):
        self.frame = sys._getframe()
        return self

    def predict(self, X, x=None):
        self.frame = sys._getframe()
        return X

    def evaluate(self, x, y=None):
        self.frame = sys._getframe()
        return 0.0


class Pairs:
    """(features, labels) pairs that offer map, like a dataset of examples."""

    def __init__(self, features, labels):
        self.parts = [features, labels]

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return self.parts[i]

    def map(self, fn):
        return fn(*self.parts)


@pytest.fixture
def setup(entities):
    import pandas as pd
    from quor_lumbrel.engine.implementations.scanner.scan_results import CodeScannerResult

    results = CodeScannerResult()
    model = Model()
    state = entities.ModelState(value=model, line_no=1, func_stack=("main",))
    results.add_result(state)
    frames = {n: pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]}) for n in ["train", "test", "other"]}
    frames.update({n: pd.Series([0, 1, 0], name=n) for n in ["y_train", "y_test"]})
    return results, model, state, frames


def test_module_surface(mh):
    assert mh.BINARY_PARAM_LENGTH == 2
    assert mh.__doc__ == "Helper functions for handling model-related operations in the scanner engine."


def test_fit_links_roles_and_replaces(mh, entities, setup):
    results, model, state, f = setup
    model.fit(f["train"], f["y_train"])
    mh.handle_model_fit(frame=model.frame, scan_results=results)
    assert state.training_dataset.value is f["train"] and state.training_labels.value is f["y_train"]
    assert state.training_dataset.datastate_type == entities.DataStateType.DATASET
    assert state.training_labels.datastate_type == entities.DataStateType.LABELS
    model.fit(f["other"], None)
    mh.handle_model_fit(frame=model.frame, scan_results=results)
    assert state.training_dataset.value is f["other"] and state.training_labels is None


def test_fit_splits_a_pair_with_map_but_not_a_two_row_table(mh, setup):
    results, model, state, f = setup
    model.fit(Pairs(f["train"], f["y_train"]), None)
    mh.handle_model_fit(frame=model.frame, scan_results=results)
    assert state.training_dataset.value is f["train"] and state.training_labels.value is f["y_train"]
    two_rows = f["other"].head(2)
    model.fit(two_rows, None)
    mh.handle_model_fit(frame=model.frame, scan_results=results)
    assert state.training_dataset.value is two_rows and state.training_labels is None


def test_predict_once_per_dataset_and_labels_found(mh, entities, setup):
    results, model, state, f = setup
    labels = entities.DataStateFactory.create_datastate(value=f["y_test"], line_no=2, func_stack=("main",))
    labels.names.add("y_test")
    results.add_result(labels)
    for _ in range(2):
        model.predict(f["test"], x=f["other"])   # "X" wins over "x"
        mh.handle_model_predict(frame=model.frame, scan_results=results)
    assert [s.value for s in state.validation_dataset] == [f["test"]]
    assert state.validation_labels == [labels]
    assert labels.datastate_type == entities.DataStateType.LABELS


def test_rows_scored_without_labels_leave_the_pairs_of_the_others(mh, entities, setup):
    import pandas as pd

    results, model, state, f = setup
    labels = entities.DataStateFactory.create_datastate(value=f["y_test"], line_no=2, func_stack=("main",))
    labels.names.add("y_test")
    results.add_result(labels)
    # New rows of one column and a length no labels have: not their own labels, and left unpaired.
    new = pd.DataFrame({"a": [7.0, 8.0]})
    for rows in (new, f["test"]):
        model.predict(rows)
        mh.handle_model_predict(frame=model.frame, scan_results=results)
    model.evaluate(f["other"], f["y_train"])
    mh.handle_model_evaluate(frame=model.frame, scan_results=results)
    assert [(d.value, y.value) for d, y in zip(state.validation_dataset, state.validation_labels)] == [
        (f["test"], f["y_test"]), (f["other"], f["y_train"])]
    assert [d.value for d in state.validation_dataset][2:] == [new]
    [scored] = [s for s in results.values if s.object_id == id(new)]
    assert scored.datastate_type == entities.DataStateType.DATASET and scored.names == set()


def test_predict_without_model_state_still_records_features(mh, entities, setup):
    results, _, state, f = setup
    stranger = Model()
    stranger.predict(f["test"])
    mh.handle_model_predict(frame=stranger.frame, scan_results=results)
    features = [s for s in results.values if s.object_id == id(f["test"])]
    assert features and features[0].datastate_type == entities.DataStateType.DATASET
    assert state.validation_dataset == []


class Outer(Model):
    """A model that fits and scores a step of its own on data it makes, as a pipeline does."""

    def __init__(self, step):
        self.step = step

    def fit(self, X, y):
        self.step.fit(X * 2, y)
        return super().fit(X, y)

    def predict(self, X, x=None):
        self.step.predict(X * 2)
        return super().predict(X)

    def evaluate(self, x, y=None):
        self.step.evaluate(x * 2, y)
        return super().evaluate(x, y)


def test_a_step_that_another_model_runs_links_no_data(mh, entities, setup):
    results, step, step_state, f = setup
    outer = Outer(step)
    outer_state = entities.ModelState(value=outer, line_no=2, func_stack=("main",))
    results.add_result(outer_state)
    for method, hook, args in [("fit", mh.handle_model_fit, (f["train"], f["y_train"])),
                               ("predict", mh.handle_model_predict, (f["test"],)),
                               ("evaluate", mh.handle_model_evaluate, (f["test"], f["y_test"]))]:
        getattr(outer, method)(*args)
        for m in (step, outer):
            hook(frame=m.frame, scan_results=results)
    assert step_state.training_dataset is None and step_state.training_labels is None
    assert step_state.validation_dataset == [] and step_state.validation_labels == []
    assert outer_state.training_dataset.value is f["train"] and outer_state.training_labels.value is f["y_train"]
    assert [s.value for s in outer_state.validation_dataset] == [f["test"], f["test"]]
    # The step's own data made inside the other model were never stored.
    assert {s.object_id for s in results.get_dataframes()} == {id(f[n]) for n in ("train", "y_train", "test", "y_test")}
    # Fitted by the script itself, the same step links its data.
    step.fit(f["other"], f["y_train"])
    mh.handle_model_fit(frame=step.frame, scan_results=results)
    assert step_state.training_dataset.value is f["other"]


def test_evaluate_appends_every_time(mh, setup):
    results, model, state, f = setup
    for _ in range(3):
        model.evaluate(f["test"], f["y_test"])
        mh.handle_model_evaluate(frame=model.frame, scan_results=results)
    assert len(state.validation_dataset) == 3 and len(state.validation_labels) == 3
    model.evaluate(Pairs(f["other"], f["y_train"]))
    mh.handle_model_evaluate(frame=model.frame, scan_results=results)
    assert state.validation_dataset[-1].value is f["other"] and state.validation_labels[-1].value is f["y_train"]


def test_hooks_raise_for_unreadable_input(mh, setup):
    results, model, _, _ = setup
    model.predict([[1.0, 2.0]])
    with pytest.raises(ValueError, match="^Dataset on line number: "):
        mh.handle_model_predict(frame=model.frame, scan_results=results)

    class NoLabels(Model):
        def fit(self, data):
            self.frame = sys._getframe()

    odd = NoLabels()
    results.add_result(type(next(iter(results.values)))(value=odd, line_no=1, func_stack=("main",)))
    odd.fit([1])
    with pytest.raises(KeyError):
        mh.handle_model_fit(frame=odd.frame, scan_results=results)
