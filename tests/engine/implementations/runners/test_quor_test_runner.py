"""The test runner: the direct road for state-based tests, the library road's
guards, and what follows a run (log, telemetry, RCA recommendation)."""
import datetime as dt
import importlib.util
import json

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.engine.implementations.rca import QuorRCARecommender
from quor_lumbrel.engine.implementations.runners import QuorV1ContextAwareRunner as Runner
from quor_lumbrel.engine.interfaces.runners import AbstractRunner, ContextAwareAbstractRunner
from quor_lumbrel.engine.rca import RCAConfigTestPool
from quor_lumbrel.engine.telemetry import BaseTelemetry

LIBRARY = importlib.util.find_spec("quor_lumbrel.core.projects") is not None


class Recorder(BaseTelemetry):
    def __init__(self, fail=False):
        self.events, self.fail = [], fail

    def event(self, event_type, label):
        self.events.append((event_type, label))
        if self.fail:
            raise ConnectionError("dashboard down")


@pytest.fixture
def outliers(scan):
    return scan.state(pd.DataFrame({"x": [0.0] * 10 + [100.0], "s": list("abcdefghijk")}), "df")


def test_z_score_runs_directly_on_the_state(scan, outliers, test_config):
    config = test_config("z_score", "univariate", {"dataset": outliers.object_id, "threshold": 3.0})
    before = dt.datetime.now(dt.timezone.utc)
    r1, r2 = (Runner(code_scan_results=scan.result).run(test_config=config, line_no=99) for _ in "12")
    seg, issues, summary = r1.result
    assert seg is None and issues["value"].tolist() == [[100.0]] and summary["metric"].tolist() == [None]
    assert (r1.test_name, r1.test_ran, r1.test, r1.rca_config, r1.project, r1.pipeline) == (
        "z_score", True, config, None, None, None)
    assert before <= r1.test_started <= r1.test_finished and r1.test_started.tzinfo is not None
    assert r1.run_id != r2.run_id and r1.run_id.version == 4
    assert r1.test_params == config.parameters == {"dataset": outliers.object_id, "threshold": 3.0}


def test_alias_names_the_run_and_name_the_missing_test(scan, outliers, test_config):
    config = test_config("z_score", "univariate", {"dataset": outliers.object_id}, alias="z_score")
    assert Runner(scan.result).run(test_config=config).test_name == "z_score"
    with pytest.raises(NotImplementedError, match="^Test: zz is not implemented$"):
        Runner(scan.result).run(test_config=test_config("zz", "univariate", {"dataset": 1}, alias="nope"))
    with pytest.raises(KeyError, match="dataset"):
        Runner(scan.result).run(test_config=test_config("z_score", "univariate", {}))
    with pytest.raises(AttributeError):    # an object id of no state: the test gets None
        Runner(scan.result).run(test_config=test_config("z_score", "univariate", {"dataset": 12345}))
    with pytest.raises(TypeError):
        Runner(scan.result).run(test_config=test_config("z_score", "univariate",
                                                        {"dataset": outliers.object_id, "features": ["x"]}))


def test_a_state_based_test_bound_to_a_whole_context_gets_only_its_own_settings(scan, outliers, test_config):
    """An analysis binds every object id of its context to each node test; the z-score test takes the
    data state and its threshold alone, and the result still records every parameter."""
    params = {"dataset": outliers.object_id, "dataset_label": outliers.object_id,
              "comparison_dataset": outliers.object_id, "comparison_dataset_label": None, "model": 7,
              "threshold": 3.0}
    r = Runner(scan.result).run(test_config=test_config("z_score", "univariate", params))
    assert r.test_ran and r.result[1]["value"].tolist() == [[100.0]] and r.test_params == params


def test_logic_test_through_the_runner_gets_its_settings(scan, test_config):
    d = scan.state(pd.DataFrame({"a": [0, 2, 0, np.nan], "b": [5, 1, 1, 5]}), "d")
    config = test_config("pandas_logic_test", "data_patterns",
                         {"dataset": d.object_id, "rule_logic": "a > 1 or b < 2", "threshold": 9})
    _, issues, summary = Runner(scan.result).run(test_config=config).result
    assert len(issues) == 2 and summary["issues_found"].tolist() == [2]


def test_after_the_run_log_then_telemetry_then_recommendation(scan, outliers, test_config, storage):
    pool = RCAConfigTestPool(json.dumps([{"test_name": "z_score", "test_version": "2.0.0", "rca_config": {
        "tests": {"nodes": {"A": ["z_score"]}, "config": {"A": {"z_score": {}}},
                  "config_overrides": {"A": {"z_score": {"threshold": "threshold"}}}},
        "rca": {"graph": [["A", "T"]], "default_entrypoint": "A"}}}]))
    telemetry = Recorder()
    runner = Runner(scan.result, QuorRCARecommender(rca_test_pool=pool), telemetry)
    config = test_config("z_score", "univariate", {"dataset": outliers.object_id, "threshold": 2.9})
    r = runner.run(test_config=config, logs_storage=storage)
    assert r.rca_config.tests.config["A"]["z_score"] == {"threshold": 2.9}
    assert telemetry.events == [("test", "z_score")]
    [row] = storage.get(run_id=r.run_id.bytes)
    assert row.result["issues"] == [{"name": "z score outlier", "feature": "x", "value": [100.0]}]
    clean = scan.state(pd.DataFrame({"x": [1.0, 2.0]}), "clean")
    r = runner.run(test_config=test_config("z_score", "univariate", {"dataset": clean.object_id}))
    assert r.rca_config is None and len(storage.get()) == 1


def test_a_failure_after_the_store_reaches_the_caller_and_the_log_stays(scan, outliers, test_config, storage):
    runner = Runner(scan.result, telemetry=Recorder(fail=True))
    with pytest.raises(ConnectionError):
        runner.run(test_config=test_config("z_score", "univariate", {"dataset": outliers.object_id}),
                   logs_storage=storage)
    assert [row.test_name for row in storage.get()] == ["z_score"]


def test_a_failing_test_is_neither_stored_nor_reported(scan, test_config, storage):
    telemetry = Recorder()
    with pytest.raises(AttributeError):
        Runner(scan.result, telemetry=telemetry).run(
            test_config=test_config("z_score", "univariate", {"dataset": None}), logs_storage=storage)
    assert storage.get() == [] and telemetry.events == []


def test_filtered_data_of_a_state(scan):
    s = scan.state(pd.DataFrame({"a": [1], "b": [2], "c": [3]}), "f")
    f = Runner._get_filtered_dataframe_or_series
    for metadata, columns in [
        ({"dataset": {"features": ["b", "a", "zz"]}}, ["a", "b"]),
        ({"dataset": {"features": []}}, []),
        ({"dataset": {"features": ("a",)}}, ["a", "b", "c"]),
        ({"dataset": {"features": "a"}}, ["a", "b", "c"]),
        ({"dataset": {"names": ["f"]}}, ["a", "b", "c"]),
        ({"other": {"features": ["a"]}}, ["a", "b", "c"]),
        ([{"features": ["a"]}], ["a", "b", "c"]),
        (None, ["a", "b", "c"]),
    ]:
        assert list(f(metadata, s, "dataset").columns) == columns
    assert len(f({"dataset": {"features": []}}, s, "dataset")) == 1


@pytest.mark.parametrize("parameters", [{}, {"dataset": 0}, {"dataset": ""}, {"dataset": None}, {"dataset": 424242}])
def test_no_dataset_without_a_scanned_state(scan, parameters):
    assert Runner._construct_v1_dataset(code_scan_results=scan.result, dataset_features_name="dataset",
                                        dataset_label_name="dataset_label", parameters=parameters,
                                        parameters_metadata=None) is None


@pytest.mark.skipif(LIBRARY, reason="the library's projects and snapshots are installed")
def test_library_tests_fail_clearly_while_the_library_road_is_missing(scan, outliers, test_config, storage):
    telemetry = Recorder()
    config = test_config("scan_duplicate_rows", "general", {"dataset": outliers.object_id}, alias="dup_demo")
    with pytest.raises(RuntimeError, match='^Test "dup_demo" runs through the library'):
        Runner(scan.result, telemetry=telemetry).run(test_config=config, logs_storage=storage)
    assert storage.get() == [] and telemetry.events == []


def test_runner_interfaces_are_abstract():
    for abstract in (AbstractRunner, ContextAwareAbstractRunner):
        with pytest.raises(TypeError):
            abstract()
    assert issubclass(Runner, ContextAwareAbstractRunner)


@pytest.fixture
def features_and_labels(scan):
    x = pd.DataFrame({"a": np.arange(100), "b": np.arange(100) * 2.0, "c": np.arange(100) % 2})
    return scan.state(x, "X"), scan.state(pd.Series(np.arange(100) % 3, name="t"), "y")


def build(scan, parameters, metadata=None, names=("dataset", "dataset_label")):
    return Runner._construct_v1_dataset(code_scan_results=scan.result, dataset_features_name=names[0],
                                        dataset_label_name=names[1], parameters=parameters,
                                        parameters_metadata=metadata)


def test_a_label_state_puts_every_row_in_validation(scan, features_and_labels):
    x, y = features_and_labels
    ds = build(scan, {"dataset": x.object_id, "dataset_label": y.object_id}, {"dataset": {"features": ["b", "a", "zz"]}})
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (0, 100, 0)
    assert ds.target_name == "t" and list(ds.all_feature_names) == ["a", "b"]
    # the comparison pair reads its own parameters and metadata entries
    ds = build(scan, {"comparison_dataset": x.object_id, "comparison_dataset_label": y.object_id},
               {"comparison_dataset": {"features": ["a"]}}, ("comparison_dataset", "comparison_dataset_label"))
    assert list(ds.all_feature_names) == ["a"] and ds.number_of_validation_samples == 100


@pytest.mark.parametrize("label, target", [("c", "c"), (None, "c"), ("absent", None)])
def test_without_a_label_state_rows_split_80_20_with_seed_2(scan, features_and_labels, label, target):
    x, _ = features_and_labels
    params = {"dataset": x.object_id} if label is None else {"dataset": x.object_id, "label": label}
    if label == "absent":   # a label parameter naming no state: built from the features alone
        params = {"dataset": x.object_id, "dataset_label": 987654321}
        target = "c"
    first, second = build(scan, params), build(scan, params)
    assert (first.number_of_training_samples, first.number_of_validation_samples) == (80, 20)
    assert first.target_name == target and first.target_validation.equals(second.target_validation)


@pytest.mark.parametrize("parameters, metadata, message, caught", [
    ({"label": 5}, None, "Failed to parse dataset to quor 1.x format", TypeError),
    ({"label": "nope"}, None, "Dataset issue with the raw dataset", Exception),
    ({}, {"dataset": ["features"]}, "Failed to parse dataset to quor 1.x format", AttributeError),
])
def test_conversion_failures_are_wrapped(scan, features_and_labels, parameters, metadata, message, caught):
    x, _ = features_and_labels
    with pytest.raises(Exception) as e:
        build(scan, {"dataset": x.object_id, **parameters}, metadata)
    assert type(e.value) is Exception  # the runner reports a failed step as a plain Exception of (head, cause)
    head, inner = e.value.args[0]
    assert type(e.value) is Exception and str(head) == message and isinstance(inner, caught)
    assert e.value.__context__ is inner
    if parameters.get("label") == 5:
        assert str(inner) == "Dataset label (name) has unknown type '<class 'int'>'"


def test_duplicate_columns_are_a_dataset_issue(scan):
    x = scan.state(pd.DataFrame({"a": [1, 2, 3], "t": [0, 1, 0]}), "x")
    t = scan.state(pd.Series([0, 1, 0], name="t"), "t")
    with pytest.raises(Exception) as e:
        build(scan, {"dataset": x.object_id, "dataset_label": t.object_id})
    assert type(e.value) is Exception  # the runner reports a failed step as a plain Exception of (head, cause)
    assert str(e.value.args[0][0]) == "Dataset issue with the raw dataset"


def test_a_model_that_cannot_be_wrapped_fails_with_the_model_message(scan, test_config):
    import quor_lumbrel.engine.entities.scanner as states

    model = states.ModelState.model_construct(line_no=1, value=None, names={"m"})
    scan.result.add_result(model)
    config = test_config("scan_accuracy_metrics", "model", {"model": model.object_id})
    with pytest.raises(Exception) as e:
        Runner(scan.result).run(test_config=config)
    assert type(e.value) is Exception  # the runner reports a failed step as a plain Exception of (head, cause)
    head, inner = e.value.args[0]
    assert str(head) == "Failed to parse model to quor 1.x format" and e.value.__context__ is inner
    assert str(inner) == "model_architecture or model_fitted must be provided"
    assert config.parameters == {"model": model.object_id}


# Labels 0..19 of the rows 100..119, scored in the order of `rows` (positions into those rows):
# name: (index of the scored rows, labels as the state holds them, the labels the rows get)
ROWS = np.arange(20)
SORTED = np.argsort(ROWS % 7, kind="stable")   # a reordering, as sort_values makes one
PAIRINGS = {
    # both pandas, the same labels in another order: by index
    "sorted": (100 + SORTED, pd.Series(ROWS, index=100 + ROWS, name="t"), SORTED),
    "same_order": (100 + ROWS, pd.Series(ROWS, index=100 + ROWS, name="t"), ROWS),
    "text_labels": (np.array([f"r{i}" for i in SORTED]), pd.Series(ROWS, index=[f"r{i}" for i in ROWS], name="t"),
                    SORTED),
    # otherwise row by row, as given
    "other_rows": (200 + SORTED, pd.Series(ROWS, index=100 + ROWS, name="t"), ROWS),
    "repeated_labels": (np.repeat(np.arange(10), 2)[SORTED], pd.Series(ROWS, index=np.repeat(np.arange(10), 2),
                                                                         name="t"), ROWS),
    "array_labels": (SORTED, ROWS, ROWS),          # an array's rows are numbered 0..19, but it has no row labels
}


@pytest.mark.parametrize("name", list(PAIRINGS))
def test_labels_are_paired_with_the_rows_by_index_where_both_are_pandas_over_the_same_rows(scan, name):
    index, labels, expected = PAIRINGS[name]
    x = scan.state(pd.DataFrame({"a": np.arange(20) * 1.5}, index=index), "X")
    y = scan.state(labels, "y")
    ds = build(scan, {"dataset": x.object_id, "dataset_label": y.object_id})
    assert ds.target_validation.tolist() == list(expected)
    assert ds.features_validation["a"].tolist() == list(np.arange(20) * 1.5)   # the rows keep their order
    assert x.value.index.tolist() == list(index)                               # the states are left as they were


# A column of 30 rows: its values, and its NumPy twin (the same numbers in a NumPy column) or None for a column
# of no numbers
NAN = np.nan
COLUMNS = {
    "Float64": (pd.array([1.5, None, 3.0] * 10, dtype="Float64"), np.array([1.5, NAN, 3.0] * 10)),
    "Int64": (pd.array([1, 2, 3] * 10, dtype="Int64"), np.array([1, 2, 3] * 10)),
    "Int64_missing": (pd.array([1, None, 3] * 10, dtype="Int64"), np.array([1, NAN, 3] * 10)),
    "UInt8": (pd.array([1, 2, 3] * 10, dtype="UInt8"), np.array([1, 2, 3] * 10, dtype="uint8")),
    "Float32": (pd.array([1.5, None, 3.0] * 10, dtype="Float32"), np.array([1.5, NAN, 3.0] * 10, dtype="float32")),
    "float64_arrow": (pd.array([1.5, None, 3.0] * 10, dtype="float64[pyarrow]"), np.array([1.5, NAN, 3.0] * 10)),
    "int64_arrow_missing": (pd.array([1, None, 3] * 10, dtype="int64[pyarrow]"), np.array([1, NAN, 3] * 10)),
    "int64_arrow": (pd.array(np.arange(30), dtype="int64[pyarrow]"), np.arange(30)),
    "boolean": (pd.array([True, None, False] * 10, dtype="boolean"), None),
    "bool_arrow": (pd.array([True, None, False] * 10, dtype="bool[pyarrow]"), None),
    "string": (pd.array(["a", None, "b"] * 10, dtype="string"), None),
    "float64": (np.array([1.5, NAN, 3.0] * 10), None),
}


@pytest.mark.parametrize("name", list(COLUMNS))
def test_the_scans_that_read_values_get_nullable_and_arrow_numbers_as_their_numpy_twin(scan, name):
    values, twin = COLUMNS[name]
    labels = scan.state(pd.Series(np.arange(30) % 2, name="t"), "t")

    def dataset(column, numbers_as_numpy):
        state = scan.state(pd.DataFrame({"v": column, "w": np.arange(30.0)}), "f")
        made = Runner._construct_v1_dataset(code_scan_results=scan.result, dataset_features_name="dataset",
                                            dataset_label_name="dataset_label", parameters_metadata=None,
                                            parameters={"dataset": state.object_id, "dataset_label": labels.object_id},
                                            numbers_as_numpy=numbers_as_numpy)
        assert state.value["v"].dtype == column.dtype      # the scanned frame is left as it was
        return made

    read, as_is = dataset(values, True), dataset(values, False)
    expected = as_is if twin is None else dataset(twin, False)
    assert sorted(read.continuous_features) == sorted(expected.continuous_features)
    assert sorted(read.categorical_features) == sorted(expected.categorical_features)
    assert read.features_validation.equals(expected.features_validation)
    if twin is not None:
        # every other test reads the column's dtype: an extension dtype is a category
        assert "v" in as_is.categorical_features and "v" in read.continuous_features
