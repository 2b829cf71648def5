"""The daemon's road from a scanned script to a code fix, over real sockets:
scan -> test -> get_logs -> rca -> run_dsa. Test logs go to the daemon's own
engine database (SQLite under the test's folder); the code-fix agent's LLM is
the agent library's FunctionModel, installed in the daemon process at start-up
(`stub_agent_client`)."""
import base64
import datetime as dt
import sqlite3
import textwrap

import pytest

from ..conftest import stub_agent_client

SCRIPT = textwrap.dedent("""\
    import pandas as pd

    raw = pd.DataFrame({'amount': [1.0] * 20 + [500.0], 'count': list(range(21))})
    clean = raw.dropna()
""")

@pytest.fixture(scope="module")
def road(tmp_path_factory):
    base = tmp_path_factory.mktemp("road")
    script = base / "script.py"
    script.write_text(SCRIPT)
    client, home = stub_agent_client(base)
    try:
        client.start()
        [*_, recommendations] = client.request(
            {"action": "scan", "path": {"file": str(script), "workspace": str(base)}}, timeout=120)
        assert recommendations["type"] == "recommendations"
        client.script, client.home = str(script), home
        client.recommended = recommendations["result"]
        yield client
    finally:
        client.close()


def recommended(road, alias, line_no):
    [rec] = [r for r in road.recommended if r["content"]["alias"] == alias and r["line_no"] == line_no]
    return rec


def run_test(road, rec, config=None):
    return road.request({"action": "test", "test_id": rec["test_id"], "path": road.script,
                         "line_no": rec["line_no"], "test_config": config or rec["content"]})


@pytest.fixture(scope="module")
def z_result(road):
    [reply] = run_test(road, recommended(road, "z_score", 4))
    return reply


def test_test_publishes_the_result_with_its_rca_plan(road, z_result):
    assert z_result["type"] == "test_result" and z_result["filename"] == road.script
    result = z_result["result"]
    assert result["test_name"] == "z_score" and result["test_ran"] is True
    assert result["result"]["issues"] == [{"name": "z score outlier", "feature": "amount", "value": [500.0]}]
    assert result["rca_config"]["tests"]["nodes"] == {"check": ["z_score"]}
    assert result["rca_config"]["tests"]["config"]["check"]["z_score"] == {"threshold": 3.0}


def test_logs_are_in_the_engine_database_and_read_back_in_every_form(road, z_result):
    run_id = z_result["result"]["run_id"]
    db = sqlite3.connect(road.home / "engine.db")
    stored = [bytes(r[0]) for r in db.execute("SELECT run_id FROM test_logs WHERE test_name = 'z_score'")]
    assert bytes.fromhex(run_id.replace("-", "")) in stored
    [reply] = road.request({"action": "get_logs", "query_args": {"run_id": run_id}})
    [log] = reply["result"]
    assert reply["type"] == "test_logs" and log["test_name"] == "z_score"
    assert log["result"]["issues"][0]["value"] == [500.0]
    started = dt.datetime.fromisoformat(log["test_started"])
    same = [
        {"run_id": log["run_id"]},                                             # the log's own Ascii85 form
        {"run_id_in": [run_id, "00000000-0000-4000-8000-000000000000"]},  # an id of no log
        {"test_started_ge": log["test_started"], "test_started_le": log["test_finished"]},
        {"test_started_ge": (started - dt.timedelta(seconds=1)).astimezone(
            dt.timezone(dt.timedelta(hours=2))).isoformat(), "test_name": "z_score"},
        {"test_started_ge": z_result["result"]["test_started"], "run_id": run_id},  # the test result's own form
    ]
    for query in same:
        [reply] = road.request({"action": "get_logs", "query_args": query})
        assert [r["run_id"] for r in reply["result"]] == [log["run_id"]], query
    assert base64.a85decode(log["run_id"]) == bytes.fromhex(run_id.replace("-", ""))
    [reply] = road.request({"action": "get_logs", "query_args": {"test_started_gt": log["test_finished"],
                                                                 "run_id": run_id}})
    assert reply["result"] == []
    # The run id is written as Ascii85 (the test log's stored form) and accepted in both forms.
    assert road.request({"action": "get_logs", "query_args": {"test_name_like": "z%"}}) == [
        {"type": "request_error", "action": "get_logs",
         "result": "TypeError: get() got unexpected keyword argument 'test_name_like': the log store's filters are "
                   "a column (run_id, test_name, test_params, test_started, test_finished, result, project, "
                   "pipeline), alone or followed by one of _eq, _ge, _gt, _le, _lt, _between, _in"}]


def test_logic_test_and_a_bad_rule(road):
    rec = recommended(road, "z_score", 3)
    config = dict(rec["content"], name="pandas_logic_test", alias="pandas_logic_test", category="data_patterns",
                  parameters={"dataset": rec["content"]["parameters"]["dataset"], "rule_logic": "amount < 100"})
    [reply] = run_test(road, rec, config)
    assert reply["type"] == "test_result"
    assert reply["result"]["result"]["issue_summary"][0]["issues_found"] == 1
    config["parameters"]["rule_logic"] = "amount.__class__ == 1"
    [reply] = run_test(road, rec, config)
    assert reply["type"] == "test_failure"
    assert reply["result"].startswith("rule_logic must be an expression over the columns of the data")


def test_rca_walks_to_the_root_cause(road, z_result):
    rec = recommended(road, "z_score", 4)
    [reply] = road.request({"action": "rca", "test_id": rec["test_id"], "path": road.script,
                            "test_config": rec["content"], "rca_config": z_result["result"]["rca_config"]})
    assert reply["type"] == "rca_result" and reply["result"]["state"] == "completed"
    assert sorted(k.split(",")[0] for k in reply["result"]["result"]) == [
        "check - Base Dataset = clean", "check - Base Dataset = raw"]
    assert 'is at Dataset with variable names "raw" (created on line 3)' in reply["result"]["interpretation"]


def test_run_dsa_fixes_the_whole_statement_of_the_root_cause(road, z_result):
    rec = recommended(road, "z_score", 4)
    replies = road.request({"action": "run_dsa", "test_id": rec["test_id"], "path": road.script,
                            "test_config": rec["content"], "rca_config": z_result["result"]["rca_config"]})
    assert [r["type"] for r in replies] == ["rca_result", "dsa_result"], replies[-1]
    fix = replies[1]["result"]
    statement = SCRIPT.splitlines()[2]
    assert fix["original"] == statement and fix["code_fix"] == statement.replace("500.0", "50.0")
    assert (fix["originalStartLine"], fix["originalStartColumn"], fix["originalEndLine"],
            fix["originalEndColumn"]) == (3, 0, 3, len(statement) + 1)
    assert fix["state"] == "completed" and fix["test_id"] == rec["test_id"]


def test_library_tests_answer_with_a_failure_while_snapshots_are_missing(road):
    rec = recommended(road, "scan_missing_data", 3)
    [reply] = run_test(road, rec)
    if reply["type"] == "test_result":   # the library's projects and snapshots are installed
        return
    assert reply["type"] == "test_failure" and reply["test_id"] == rec["test_id"]
    assert "runs through the library's datasets, models, projects and snapshots" in reply["result"]


def test_a_test_results_own_times_find_its_log(road, z_result):
    # a test result gives its times as DDMMYYYYHHMMSS; the stored log keeps microseconds
    result = z_result["result"]
    started, finished = result["test_started"], result["test_finished"]
    for query in ({"test_started_between": [started, finished]}, {"test_started": started},
                  {"test_started_eq": started, "test_finished_le": finished},
                  {"test_finished_ge": finished, "test_started_le": started},
                  {"test_started_between": [started, started]}):
        [reply] = road.request({"action": "get_logs", "query_args": dict(query, run_id=result["run_id"])})
        assert len(reply["result"]) == 1, query
    for query in ({"test_started_gt": started}, {"test_started_lt": started}, {"test_finished_gt": finished}):
        [reply] = road.request({"action": "get_logs", "query_args": dict(query, run_id=result["run_id"])})
        assert reply["result"] == [], query


TIME_NEEDS = "needs a time: ISO text, or DDMMYYYYHHMMSS in UTC as a test result gives it"
RUN_ID_NEEDS = "needs a run id: UUID text, or the Ascii85 text of a stored log's run_id"


@pytest.mark.parametrize("query, says", [
    ({"test_started_between": ["01012026000000"]}, "'test_started_between' needs a list of two values: from and to"),
    ({"test_finished_between": "01012026000000"}, "'test_finished_between' needs a list of two values: from and to"),
    ({"test_name_in": "z_score"}, "'test_name_in' needs a list of values"),
    ({"run_id": "not a run"}, f"'run_id' {RUN_ID_NEEDS}"),
    ({"run_id": "abc"}, f"'run_id' {RUN_ID_NEEDS}"),            # Ascii85 text, but of no run id
    ({"run_id_in": ["00000000-0000-0000-0000-000000000000", 7]}, f"'run_id_in' {RUN_ID_NEEDS}"),
    ({"test_started_ge": "yesterday"}, f"'test_started_ge' {TIME_NEEDS}"),
    ({"test_finished": 20260101}, f"'test_finished' {TIME_NEEDS}"),
    ({"test_started_le": ["01012026000000"]}, "'test_started_le' needs one time, not a list"),
])
def test_get_logs_filters_that_cannot_be_read_say_what_they_need(road, query, says):
    assert road.request({"action": "get_logs", "query_args": query}) == [
        {"type": "request_error", "result": f"ValueError: The filter {says}", "action": "get_logs"}]


def test_a_recommendation_from_before_a_rescan_says_to_scan_again(road, tmp_path):
    script = tmp_path / "rescanned.py"
    script.write_text(SCRIPT)
    scan = {"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}}
    [*_, before] = road.request(scan, timeout=120)
    [*_, after] = road.request(scan, timeout=120)
    says = (f"The data this test names (its dataset) is no longer in the latest scan of {script}: "
            "scan the file again and run a test that the new scan recommends")
    for old in before["result"]:
        [reply] = road.request({"action": "test", "test_id": old["test_id"], "path": str(script),
                                "line_no": old["line_no"], "test_config": old["content"]})
        assert reply == {"type": "test_failure", "result": says, "test_id": old["test_id"], "filename": str(script)}
    old = before["result"][0]
    [reply] = road.request({"action": "rca", "test_id": old["test_id"], "path": str(script),
                            "test_config": old["content"], "rca_config": {}})
    assert reply["type"] == "rca_failure" and reply["result"]["result"] == says
    # what the latest scan recommends runs
    new = after["result"][0]
    [reply] = road.request({"action": "test", "test_id": new["test_id"], "path": str(script),
                            "line_no": new["line_no"], "test_config": new["content"]})
    assert reply["type"] == "test_result"


@pytest.mark.parametrize("path, says", [
    ("/never/scanned.py", "The 'path' of run_dsa must name a scanned file, spelled as its scan's 'path.file' was; "
                          "/never/scanned.py was never scanned"),
    ({"file": "/never/scanned.py"}, "The 'path' of run_dsa must be the scanned file's path as text, not an object"),
])
def test_run_dsa_of_a_path_that_names_no_scan_says_what_it_needs(road, z_result, path, says):
    rec = recommended(road, "z_score", 4)
    replies = road.request({"action": "run_dsa", "test_id": rec["test_id"], "path": path,
                            "test_config": rec["content"], "rca_config": z_result["result"]["rca_config"]})
    assert replies == [{"type": "dsa_failure", "result": {"state": "error", "result": says, "test_id": rec["test_id"]},
                        "filename": path}]
