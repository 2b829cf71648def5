"""The runner's library road against a stand-in for the library's projects.

A small stand-in module takes the place of `quor_lumbrel.core.projects` where a
test needs to see exactly what the runner hands the library: a project records
the snapshots made on it, and a snapshot records the scans called on it.
Datasets and models are the library's own. The last test runs the real
projects and snapshots against a SQLite library database."""
import sys
import textwrap
import types

import pandas as pd
import pytest

from quor_lumbrel.engine.implementations.runners import QuorV1ContextAwareRunner as Runner

TRIPLE = (pd.DataFrame({"name": ["global"], "mask": [[True]]}), pd.DataFrame({"name": ["i"], "feature": ["a"]}),
          pd.DataFrame({"name": ["s"], "metric": [len], "issues_found": [1]}))


class Validator:
    def __init__(self):
        self.calls = []

    def expect_table_row_count_to_be_between(self, **settings):
        self.calls.append(settings)

    def save_expectation_suite(self, **settings):     # writes a file: never named by a request
        self.calls.append(settings)


class Snapshot:
    def __init__(self, **made):
        self.made, self.calls, self.validator = made, [], Validator()

    def scan_duplicate_rows(self, features=None):
        self.calls.append(("scan_duplicate_rows", {"features": features}))
        return TRIPLE

    def scan_target_leakage(self, label=None):
        self.calls.append(("scan_target_leakage", {"label": label}))
        return TRIPLE

    def scan_outliers(self, **settings):
        self.calls.append(("scan_outliers", settings))
        return TRIPLE[:2]

    def delete_everything(self, **settings):
        self.calls.append(("delete_everything", settings))
        return TRIPLE

    def get_validator(self):
        return self.validator

    def scan_expectations(self, validator):
        self.calls.append(("scan_expectations", {"validator": validator}))
        return TRIPLE


@pytest.fixture
def projects(monkeypatch):
    made = {}

    class Snapshots:
        def __init__(self):
            self.all = []

        def create(self, name, dataset=None, comparison_dataset=None, model=None):
            self.all.append(Snapshot(name=name, dataset=dataset, comparison_dataset=comparison_dataset, model=model))
            return self.all[-1]

    def open_project(name, create_if_missing=True):
        return made.setdefault(name, types.SimpleNamespace(name=name, snapshots=Snapshots()))

    module = types.ModuleType("quor_lumbrel.core.projects")
    module.open = open_project
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return made


@pytest.fixture
def frame_state(scan):
    return scan.state(pd.DataFrame({"a": [1, 2, 3, 1], "b": list("abca"), "t": [0, 1, 0, 0]}), "dup")


def test_each_run_adds_a_snapshot_and_calls_the_named_scan(scan, projects, frame_state, test_config, storage):
    config = test_config("scan_duplicate_rows", "general", {"dataset": frame_state.object_id, "features": ["a"]},
                         alias="dup_demo")
    runner = Runner(scan.result)
    r1, r2 = runner.run(test_config=config, logs_storage=storage), runner.run(test_config=config)
    assert r1.run_id != r2.run_id and r1.test_ran and r1.result[1] is TRIPLE[1]
    snapshots = projects["dup_demo"].snapshots.all
    assert len(snapshots) == 2 and snapshots[0].made["name"] == "dup_demo"
    assert snapshots[0].calls == [("scan_duplicate_rows", {"features": ["a"]})]
    base = snapshots[0].made["dataset"]
    assert (base.number_of_training_samples, base.number_of_validation_samples, base.target_name) == (3, 1, "t")
    assert snapshots[0].made["comparison_dataset"] is None and snapshots[0].made["model"] is None
    # stored with the issue summary formatted (functions by name) and without masks
    [row] = storage.get(run_id=r1.run_id.bytes)
    assert row.result["issue_summary"] == [{"name": "s", "metric": "len", "issues_found": 1}]
    assert row.result["segments"] == [{"name": "global"}]


@pytest.mark.parametrize("name", ["delete_everything", "get_validator", "__init__", "scan_nope"])
def test_only_snapshot_scans_can_be_named(scan, projects, frame_state, test_config, name):
    config = test_config(name, "general", {"dataset": frame_state.object_id}, alias="nope_alias")
    with pytest.raises(ValueError, match='^Unable to find appropriate test for "nope_alias"$'):
        Runner(scan.result).run(test_config=config)
    [snapshot] = projects["nope_alias"].snapshots.all      # made before the failure
    assert snapshot.calls == []


def test_label_reaches_only_scans_that_take_it(scan, projects, frame_state, test_config):
    params = {"dataset": frame_state.object_id, "label": "t"}
    Runner(scan.result).run(test_config=test_config("scan_target_leakage", "general", params, alias="leak"))
    Runner(scan.result).run(test_config=test_config("scan_duplicate_rows", "general", params, alias="dup"))
    assert projects["leak"].snapshots.all[0].calls == [("scan_target_leakage", {"label": "t"})]
    assert projects["dup"].snapshots.all[0].calls == [("scan_duplicate_rows", {"features": None})]
    with pytest.raises(ValueError, match="expected 3"):
        Runner(scan.result).run(test_config=test_config("scan_outliers", "general", {"dataset": frame_state.object_id}))


@pytest.mark.parametrize("alias, ran", [("expect_table_row_count_to_be_between", True), ("expect_nothing", False),
                                        ("save_expectation_suite", False)])
def test_expectations(scan, projects, frame_state, test_config, storage, alias, ran):
    config = test_config(alias, "great_expectations", {"dataset": frame_state.object_id, "min_value": 1})
    r = Runner(scan.result).run(test_config=config, logs_storage=storage)
    assert r.test_ran is ran and r.test_finished is not None and (r.result is not None) is ran
    snapshot = projects[alias].snapshots.all[0]
    assert snapshot.validator.calls == ([{"min_value": 1}] if ran else [])
    assert len(storage.get(run_id=r.run_id.bytes)) == 1


MODEL_SCRIPT = textwrap.dedent("""
    import pandas as pd
    from sklearn.linear_model import LogisticRegression
    X_train = pd.DataFrame({"a": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], "b": [1.0, 0.0, 1.0, 0.0, 1.0, 0.0]})
    y_train = pd.Series([0, 0, 0, 1, 1, 1], name="y")
    X_valid = pd.DataFrame({"a": [0.5, 4.5, 2.5], "b": [1.0, 0.0, 1.0]})
    y_valid = pd.Series([0, 1, 1], name="y")
    model = LogisticRegression().fit(X_train, y_train)
    model.predict(X_valid)
    model.score(X_valid, y_valid)
""")


@pytest.fixture(scope="module")
def model_scan():
    import sklearn.linear_model  # noqa: F401
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    result = DebuggerCodeScanner().scan_code(MODEL_SCRIPT, {})
    [model] = result.get_models()
    return result, model


@pytest.mark.parametrize("name, base_rows, comparison_rows", [
    ("scan_drift_metrics", 6, 3),       # training versus validation: both from the model's data
    ("scan_outliers", 3, None),         # any other test: the base from the validation data, no comparison
])
def test_datasets_from_the_model(projects, model_scan, test_config, name, base_rows, comparison_rows):
    result, model = model_scan
    config = test_config(name, "model", {"model": model.object_id}, alias=f"m_{name}")
    try:
        Runner(result).run(test_config=config)
    except ValueError:
        pass   # scan_outliers of the stand-in returns two tables
    made = projects[f"m_{name}"].snapshots.all[0].made
    assert made["dataset"].number_of_validation_samples == base_rows
    if comparison_rows is None:
        assert made["comparison_dataset"] is None
    else:
        assert made["comparison_dataset"].number_of_validation_samples == comparison_rows
    assert made["model"].model_fitted is model.value


REORDERED_SCRIPT = textwrap.dedent("""
    import pandas as pd
    from sklearn.linear_model import LogisticRegression
    train = pd.DataFrame({"a": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], "b": 1.0, "y": [0, 0, 0, 1, 1, 1]},
                         index=[9, 8, 7, 6, 5, 4])
    test = pd.DataFrame({"a": [0.5, 4.5, 2.5, 3.5], "b": 1.0, "y": [0, 1, 0, 1]}, index=[10, 11, 12, 13])
    X_train, y_train = train[["a", "b"]], train["y"]
    X_test, y_test = test[["a", "b"]], test["y"]
    model = LogisticRegression().fit(X_train.sort_index(), y_train)
    X_eval = X_test.sort_values("a")
    model.predict(X_eval)
""")


@pytest.mark.parametrize("name, base_labels, comparison_labels", [
    # training versus validation: the training rows sorted by their index, the scored rows by their values
    # (row by row they would get [0, 0, 0, 1, 1, 1] and [0, 1, 0, 1])
    ("scan_drift_metrics", [1, 1, 1, 0, 0, 0], [0, 0, 1, 1]),
    ("scan_outliers", [0, 0, 1, 1], None),
])
def test_the_models_data_is_paired_with_its_labels_by_index(projects, test_config, name, base_labels,
                                                             comparison_labels):
    import sklearn.linear_model  # noqa: F401
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    result = DebuggerCodeScanner().scan_code(REORDERED_SCRIPT, {})
    [model] = result.get_models()
    assert [next(iter(s.names)) for s in model.validation_labels] == ["y_test"]
    try:
        Runner(result).run(test_config=test_config(name, "model", {"model": model.object_id}, alias=f"r_{name}"))
    except ValueError:
        pass   # scan_outliers of the stand-in returns two tables
    made = projects[f"r_{name}"].snapshots.all[0].made
    assert made["dataset"].target_validation.tolist() == base_labels
    if comparison_labels is not None:
        assert made["comparison_dataset"].target_validation.tolist() == comparison_labels


@pytest.fixture
def library_db(tmp_path, monkeypatch):
    """The library's session module pointed at a fresh SQLite file."""
    from quor_lumbrel.core.db.models import session as session_module
    monkeypatch.setattr(session_module, "_dsn", f"sqlite:///{tmp_path}/library.db")
    monkeypatch.setattr(session_module, "_engine", None)
    monkeypatch.setattr(session_module, "_Session", None)
    monkeypatch.setitem(session_module.__dict__, "__migrated", False)
    yield
    if session_module._Session is not None:
        session_module._Session.remove()
    if session_module._engine is not None:
        session_module._engine.dispose()


def test_real_projects_store_the_runner_scan(library_db, model_scan, test_config):
    from quor_lumbrel.core import projects as real_projects
    result, model = model_scan
    config = test_config("scan_accuracy_metrics", "model", {"model": model.object_id,
                                                             "thresholds": {"accuracy": [0.9, 1.0]}}, alias="acc_real")
    r = Runner(result).run(test_config=config)
    assert r.test_ran and len(r.result) == 3
    [snapshot] = real_projects.open("acc_real", create_if_missing=False).snapshots.get_all()
    assert [(s.type, s.status.value) for s in snapshot.get_all_scans()] == [("ACCURACY METRICS", "completed")]
