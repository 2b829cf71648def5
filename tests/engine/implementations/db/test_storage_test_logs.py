"""Test results stored as rows of the engine store's test_logs table, and read back with filters."""
import base64
import datetime as dt
import json
import uuid

import pandas as pd
import pytest
import sqlalchemy

from quor_lumbrel.engine.db.db import get_session
from quor_lumbrel.engine.entities.results import EntityTestResult
from quor_lumbrel.engine.implementations.db import SQLiteStorageTestLogs
from quor_lumbrel.engine.interfaces.db import StorageTestLogs

T0 = dt.datetime(2024, 1, 1, 12, 0, tzinfo=dt.timezone.utc)


def result(name="t", started=T0, result=None, **kw):
    return EntityTestResult(run_id=uuid.uuid4(), test_name=name, test_params={"dataset": 1, "k": [1, 2]},
                            test_started=started, result=result, **kw)


def test_one_row_per_result_with_the_result_tables_as_records(storage):
    segments = pd.DataFrame({"name": ["global"], "mask": [[True]], "number_of_samples": [4]})
    issues = pd.DataFrame({"name": ["i"], "value": [float("nan")], "when": [pd.Timestamp("2024-01-02", tz="UTC")],
                           "features": [{"x"}], "ratio": [1 / 3]})
    r = result(result=(segments, issues, pd.DataFrame()), test_finished=T0, project="p")
    storage.store(r)
    [row] = storage.get()
    assert row.run_id == r.run_id.bytes and row.test_params == {"dataset": 1, "k": [1, 2]}
    assert row.result == {
        "segments": [{"name": "global", "number_of_samples": 4}],
        "issues": [{"name": "i", "value": None, "when": 1704153600000, "features": ["x"], "ratio": 0.3333333333}],
        "issue_summary": [],
    }
    assert "mask" in segments.columns                  # the caller's table keeps its masks
    j = row.to_json()
    assert list(j) == ["run_id", "test_name", "test_params", "test_started", "test_finished", "result", "project",
                       "pipeline"]
    assert base64.a85decode(j["run_id"]) == r.run_id.bytes and (j["project"], j["pipeline"]) == ("p", None)


def true_pos_rate(y_true, y_pred):
    return 1.0


class Opaque:
    def __str__(self):
        return "opaque value"


def test_the_stored_tables_are_the_replys_tables(storage):
    # An issue names its metric by the function that computed it: the log
    # keeps its name, as the test result's own JSON does.
    issues = pd.DataFrame({"name": ["low recall"], "metric": [true_pos_rate], "value": [Opaque()],
                           "metric_value": [0.5]})
    summary = pd.DataFrame({"name": ["acc"], "metric": [true_pos_rate], "issues_found": [1]})
    r = result(result=(None, issues, summary))
    storage.store(r)
    [row] = storage.get()
    assert row.result["issues"] == [{"name": "low recall", "metric": "true_pos_rate", "value": "opaque value",
                                     "metric_value": 0.5}]
    assert row.result == json.loads(r.to_json())["result"]


@pytest.mark.parametrize("value, stored", [
    (None, None),
    ((None, pd.DataFrame(), None), {"segments": {}, "issues": [], "issue_summary": {}}),
])
def test_results_without_tables(storage, value, stored):
    storage.store(result(result=value))
    assert [row.result for row in storage.get()] == [stored]


def test_a_list_is_one_commit_and_bad_input_stores_nothing(storage):
    storage.store([result("a"), result("b")])
    storage.store([])
    assert sorted(row.test_name for row in storage.get()) == ["a", "b"]
    for bad, shown in [({"a": 1}, "dict"), ((result(),), "tuple"), (None, "NoneType")]:
        with pytest.raises(ValueError, match=rf"^'EntityTestResult' required as input, '{shown}' provided$"):
            storage.store(bad)
    with pytest.raises(AttributeError):
        storage.store([result("c"), "not a result"])
    assert len(storage.get()) == 2


def test_a_failed_commit_leaves_the_thread_session_usable(storage):
    r = result("dup")
    storage.store(r)
    with pytest.raises(sqlalchemy.exc.IntegrityError):
        storage.store(r)
    # the session is shared by every store user on the thread: it must keep working
    other = SQLiteStorageTestLogs()
    assert other.db_session is storage.db_session is get_session()
    other.store(result("after"))
    assert sorted(row.test_name for row in storage.get()) == ["after", "dup"]


@pytest.fixture
def three_logs(storage):
    rows = [result("alpha", T0), result("beta", T0 + dt.timedelta(hours=1)), result("gamma", T0 + dt.timedelta(days=1))]
    rows[2].project = "p"
    storage.store(rows)
    return rows


@pytest.mark.parametrize("filters, names", [
    ({}, ["alpha", "beta", "gamma"]),
    ({"test_name": "beta"}, ["beta"]),
    ({"test_name_eq": "beta"}, ["beta"]),
    ({"test_name_in": ["alpha", "gamma", "zz"]}, ["alpha", "gamma"]),
    ({"test_name_in": []}, []),
    ({"test_name_between": ["b", "gamma"]}, ["beta", "gamma"]),
    ({"test_name_gt": "alpha", "test_name_lt": "gamma"}, ["beta"]),
    ({"test_started_ge": T0 + dt.timedelta(minutes=30), "test_started_lt": T0 + dt.timedelta(days=1)}, ["beta"]),
    ({"test_started_le": T0}, ["alpha"]),
    ({"project": None}, ["alpha", "beta"]),
    ({"project_eq": "p"}, ["gamma"]),
])
def test_filters(storage, three_logs, filters, names):
    assert sorted(row.test_name for row in storage.get(1, 2, **filters)) == names


def test_run_id_filter_matches_the_stored_bytes(storage, three_logs):
    [row] = storage.get(run_id=three_logs[1].run_id.bytes)
    assert row.test_name == "beta"


@pytest.mark.parametrize("key", ["Test_name", "test_name_like", "in", "eq", "", "_x", "1a", "test-name",
                                 "test_params_in_x", "to_json", "metadata"])
def test_keys_outside_the_grammar_are_refused(storage, key):
    with pytest.raises(TypeError, match=rf"^get\(\) got unexpected keyword argument '{key}'$"):
        storage.get(**{key: 1})
    with pytest.raises(TypeError, match=rf"'{key}'$"):
        storage.get(test_name="a", **{key: 1})


def test_the_storage_interface_is_abstract():
    with pytest.raises(TypeError):
        StorageTestLogs()
    assert set(SQLiteStorageTestLogs.operator_map) == {"eq", "ge", "gt", "le", "lt", "between", "in"}
