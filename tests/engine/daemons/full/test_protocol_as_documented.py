"""The replies as the protocol guide (docs/protocol.md) describes them to client
authors, checked on a real daemon over its sockets: the lineage graph joined
by `_gvid`, a recommendation's fields, `test` and `rca` fed from the replies
before them, and the paths that are refused."""
import datetime as dt
import fcntl
import json
import sqlite3
import subprocess
import sys
import textwrap
import threading
import uuid

import pytest
import zmq

from ..conftest import ide_client

SCRIPT = textwrap.dedent("""\
    import pandas as pd


    def widen(frame):
        out = frame.assign(double=frame['amount'] * 2)
        return out


    raw = pd.DataFrame({'amount': [1.0] * 20 + [500.0], 'count': list(range(21))})
    clean = raw.dropna()
    wide = widen(clean)
""")


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    base = tmp_path_factory.mktemp("protocol")
    home = base / "home"
    home.mkdir()
    script = base / "script.py"
    script.write_text(SCRIPT)
    client = ide_client.DaemonClient(ide_client.isolated_env(str(home)), cwd=str(home))
    try:
        client.start()
        replies = client.request({"action": "scan", "path": {"file": str(script), "workspace": str(base)}},
                                 timeout=120)
        client.replies_of_scan = {r["type"]: r for r in replies}
        client.script, client.base = str(script), base
        yield client
    finally:
        client.close()


def test_lineage_is_a_json_text_of_objects_and_edges_joined_by_gvid(session):
    lineage = session.replies_of_scan["df_lineage"]
    assert lineage["filename"] == session.script and lineage["scan_error"] is None
    graph = json.loads(lineage["result"])
    assert set(graph) == {"objects", "edges"}
    by_gvid = {o["_gvid"]: o for o in graph["objects"]}
    assert len(by_gvid) == len(graph["objects"])
    assert all({"name", "label"} <= set(o) for o in graph["objects"])
    for edge in graph["edges"]:
        assert edge["tail"] in by_gvid and edge["head"] in by_gvid
    clusters = [o for o in graph["objects"] if "nodes" in o]
    assert clusters and all(set(c["nodes"]) <= set(by_gvid) and "bgcolor" in c for c in clusters)
    states = {o["label"] for o in graph["objects"] if o.get("shape") == "circle"}
    calls = {o["label"] for o in graph["objects"] if o.get("shape") == "diamond"}
    assert {"raw", "clean", "wide"} <= states and "raw.dropna" in calls
    # data flows tail to head: raw -> raw.dropna -> clean
    label = {g: o["label"] for g, o in by_gvid.items()}
    flow = {(label[e["tail"]], label[e["head"]]) for e in graph["edges"]}
    assert {("raw", "raw.dropna"), ("raw.dropna", "clean")} <= flow
    [widen] = [o for o in clusters if o["label"] == "widen"]
    assert {label[g] for g in widen["nodes"]} >= {"frame", "out"}


def test_recommendations_carry_the_documented_fields(session):
    reply = session.replies_of_scan["recommendations"]
    assert reply["msg"] == "Scanned " + session.script and reply["filename"] == session.script
    recs = reply["result"]
    assert recs and [r["rank"] for r in recs] == sorted(r["rank"] for r in recs)
    for rec in recs:
        assert {"test_id", "quor_api", "description", "line_no", "code_line", "rank", "content"} <= set(rec)
        assert rec["code_line"].startswith(f"Line {rec['line_no']}: ")
        assert {"name", "alias", "category", "parameters", "metadata"} <= set(rec["content"])


def test_test_then_rca_fed_from_the_replies_before_them(session):
    [rec] = [r for r in session.replies_of_scan["recommendations"]["result"]
             if r["content"]["alias"] == "z_score" and "raw" in r["code_line"]]
    [tested] = session.request({"action": "test", "test_id": rec["test_id"], "path": session.script,
                                "line_no": rec["line_no"], "test_config": rec["content"]})
    assert tested["type"] == "test_result" and tested["filename"] == session.script
    result = tested["result"]
    assert {"test_id", "run_id", "test_name", "test_params", "test_started", "test_finished", "test_ran",
            "result", "pipeline", "project", "rca_config"} <= set(result)
    assert len(result["test_started"]) == 14 and result["test_started"].isdigit()
    [rca] = session.request({"action": "rca", "test_id": rec["test_id"], "path": session.script,
                             "test_config": rec["content"], "rca_config": result["rca_config"]}, timeout=120)
    assert rca["type"] == "rca_result" and rca["result"]["state"] == "completed"
    assert {"test_id", "interpretation", "result", "rca_subgraph"} <= set(rca["result"])
    assert set(json.loads(rca["result"]["rca_subgraph"])) == {"objects", "edges"}


@pytest.mark.parametrize("action", ["test", "rca"])
def test_the_scan_object_as_path_is_refused(session, action):
    rec = session.replies_of_scan["recommendations"]["result"][0]
    path = {"file": session.script, "workspace": str(session.base)}
    [reply] = session.request({"action": action, "test_id": rec["test_id"], "path": path,
                               "line_no": rec["line_no"], "test_config": rec["content"], "rca_config": None})
    assert reply["type"] == f"{action}_failure"
    words = reply["result"] if action == "test" else reply["result"]["result"]
    assert words == "unhashable type: 'dict'"


def test_a_relative_file_is_not_found(session):
    [reply] = session.request({"action": "scan", "path": {"file": "script.py", "workspace": str(session.base)}})
    assert reply["type"] == "scan_failure"
    assert reply["result"] == "[Errno 2] No such file or directory: 'script.py'"


def test_llm_status_fields(session):
    [reply] = session.request({"action": "get_llm_status"})
    assert reply == {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False}


# ---------------------------------------------------------------- what a client in any language needs

MODULE = "quor_lumbrel.engine.daemons.full.daemon"
LLM_OFF = {"type": "llm_enabled", "llm_enabled": False, "llm_provider": False, "llm_key": False}


# A taken publish port (status 1 and its line): test_daemon.test_publish_port_in_use_ends_start_up.


@pytest.mark.parametrize("xdg", [True, False])
def test_the_user_data_folder_follows_the_environment(tmp_path, xdg):
    home = tmp_path / "home"
    env = ide_client.isolated_env(str(home))
    if not xdg:
        env = {k: v for k, v in env.items() if not k.startswith("XDG_")}
    # a usage error ends the daemon once its .env is made
    subprocess.run([sys.executable, "-m", MODULE, "--publish-port", "x"], capture_output=True, env=env,
                   timeout=60, cwd=tmp_path)
    folder = home / "data" if xdg else home / ".local" / "share"
    assert (folder / "quor_lumbrel" / ".env").is_file()


def test_the_data_folders_and_the_engine_dsn_of_a_running_daemon(session):
    home = session.base / "home"
    assert (home / "data" / "quor_lumbrel" / ".env").is_file()
    assert any((home / "config" / "quor_lumbrel").iterdir())          # the anonymous id
    rec = recommendation(session, "z_score", "raw")
    [tested] = run(session, rec)
    db = sqlite3.connect(home / "engine.db")                          # QUOR_DSN of ide_client.isolated_env
    stored = [bytes(r[0]) for r in db.execute("SELECT run_id FROM test_logs")]
    db.close()
    assert uuid.UUID(tested["result"]["run_id"]).bytes in stored


def test_requests_sent_after_the_first_pong_are_served_once_the_loop_runs(tmp_path):
    client = ide_client.DaemonClient(ide_client.isolated_env(str(tmp_path)), cwd=str(tmp_path))
    real_wait = client.wait_line
    client.wait_line = lambda text, *a, **k: None if text == "QUOR Grelvane Waiting" else real_wait(text, *a, **k)
    try:
        assert client.start() == {"type": "pong", "result": None}
        client.send({"action": "get_llm_status"})
        client.send({"action": "ping"})
        assert client.recv_until("pong") == [LLM_OFF, {"type": "pong", "result": None}]
        lines = client.lines
        assert lines.index("QUOR Grelvane Waiting") < lines.index("Received Message 'get_llm_status'")
    finally:
        client.close()


def test_a_daemon_whose_standard_output_nobody_reads_stops_answering(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    script = tmp_path / "loud.py"
    script.write_text("for i in range(3000):\n    print('x' * 99)\n")
    ctx = zmq.Context()
    proc = None
    try:
        requests = ctx.socket(zmq.XPUB)
        subscribe_port = requests.bind_to_random_port("tcp://127.0.0.1")
        publish_port = ide_client.free_port()
        proc = subprocess.Popen([sys.executable, "-m", MODULE, "--publish-port", str(publish_port),
                                 "--subscribe-port", str(subscribe_port)], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=ide_client.isolated_env(str(home)), cwd=tmp_path)
        fcntl.fcntl(proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)     # a full pipe sooner
        replies = ctx.socket(zmq.SUB)
        replies.connect(f"tcp://127.0.0.1:{publish_port}")
        replies.subscribe(b"")
        assert requests.poll(60_000) and requests.recv() == b"\x01"
        assert replies.poll(60_000) and replies.recv_json() == {"type": "pong", "result": None}
        requests.send_json({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
        assert not replies.poll(3000), "answered although its output was not read"
        printed = []
        threading.Thread(target=lambda: printed.extend(proc.stdout), daemon=True).start()
        assert replies.poll(120_000) and replies.recv_json()["type"] == "df_lineage"
        assert printed.count(b"x" * 99 + b"\n") == 3000
    finally:
        if proc is not None:
            proc.kill()
            proc.wait()
        ctx.destroy(linger=0)


def test_a_scanned_scripts_prints_come_on_standard_output(session, tmp_path):
    script = tmp_path / "prints.py"
    script.write_text("print('first')\nprint('second')\n")
    start = len(session.lines)
    replies = session.request({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
    assert [r["type"] for r in replies] == ["df_lineage", "recommendations"]
    # the replies come over the socket, the printed lines over a pipe read on a thread of its own
    session.wait_line("Completed scan.", since=start)
    lines = session.lines[start:]
    begin = lines.index(f"Scanning Python File: {script}")
    assert lines[begin + 1:begin + 4] == ["first", "second", "Completed scan."]


def recommendation(session, alias, name):
    [rec] = [r for r in session.replies_of_scan["recommendations"]["result"]
             if r["content"]["alias"] == alias and f"{name} = " in r["code_line"]]
    return rec


def run(session, rec, config=None, path=None):
    return session.request({"action": "test", "test_id": rec["test_id"], "path": path or session.script,
                            "line_no": rec["line_no"], "test_config": config or rec["content"]})


def test_a_failed_test_has_issues_and_an_rca_plan_a_passed_one_none(session):
    rec = recommendation(session, "z_score", "raw")
    [failed] = run(session, rec)
    assert failed["result"]["result"]["issues"] and failed["result"]["rca_config"]["tests"]["nodes"]
    passing = dict(rec["content"], parameters=dict(rec["content"]["parameters"], threshold=1e9))
    [passed] = run(session, rec, passing)
    assert passed["result"]["result"]["issues"] == [] and passed["result"]["rca_config"] is None
    # the object ids name the scanned data, as the recommendation gave them
    dataset = failed["result"]["test_params"]["dataset"]
    assert type(dataset) is int and dataset == rec["content"]["parameters"]["dataset"]


def test_test_logs_records_and_their_filters(session):
    rec = recommendation(session, "z_score", "raw")
    [tested] = run(session, rec)
    run_id = tested["result"]["run_id"]
    [reply] = session.request({"action": "get_logs", "query_args": {"run_id": run_id}})
    assert list(reply) == ["type", "result"] and reply["type"] == "test_logs"
    [log] = reply["result"]
    assert list(log) == ["run_id", "test_name", "test_params", "test_started", "test_finished", "result",
                         "project", "pipeline"]
    assert dt.datetime.fromisoformat(log["test_started"]) <= dt.datetime.fromisoformat(log["test_finished"])
    assert log["result"] == tested["result"]["result"] and log["result"]["segments"] == {}
    assert (log["project"], log["pipeline"]) == (None, None)
    for query in ({"test_started_between": [log["test_started"], log["test_started"]]},   # both bounds included
                  {"test_name_in": ["nothing", "z_score"]}, {"project": None}, {"pipeline_eq": None},
                  {"test_params": tested["result"]["test_params"]}):
        [found] = session.request({"action": "get_logs", "query_args": dict(query, run_id=run_id)})
        assert [r["run_id"] for r in found["result"]] == [log["run_id"]], query
    [none] = session.request({"action": "get_logs", "query_args": {"run_id": run_id, "test_name_in": ["other"]}})
    assert none["result"] == []


def test_failure_texts_a_client_meets(session, tmp_path):
    for path in (None, 5, {"workspace": str(tmp_path)}, {"file": None}):
        request = {"action": "scan"} if path is None else {"action": "scan", "path": path}
        assert session.request(request) == [{"type": "scan_failure", "result": "No file provided", "filename": None}]
    [reply] = session.request({"action": "scan", "path": {"file": 5}})
    assert reply["result"] == "The scan's 'path.file' must be the path of the script or notebook as text, not a number"
    [reply] = session.request({"action": "scan", "path": {"file": session.script, "workspace": ["x"]}})
    assert reply["result"] == "The scan's 'path.workspace' must be the project folder as text (or null), not a list"
    never = str(tmp_path / "never.py")
    rec = recommendation(session, "z_score", "raw")
    [test] = run(session, rec, path=never)
    assert (test["type"], test["result"]) == ("test_failure", f"'{never}'")
    [rca] = session.request({"action": "rca", "test_id": rec["test_id"], "path": never,
                             "test_config": rec["content"], "rca_config": {}})
    assert (rca["type"], rca["result"]["result"]) == ("rca_failure", f"'{never}'")
    [rca] = session.request({"action": "rca", "test_id": rec["test_id"], "path": session.script,
                             "test_config": rec["content"], "rca_config": None})
    assert rca["result"]["result"].startswith("1 validation error for RCAConfig\n")


def test_tracebacks_a_list_of_lines_in_scan_failure_one_text_in_scan_error(session, tmp_path):
    broken, raising = tmp_path / "broken.py", tmp_path / "raising.py"
    broken.write_text("x = (\n")
    raising.write_text("import pandas as pd\nraw = pd.DataFrame({'a': [1]})\nraise ValueError('boom')\n")
    [failure] = session.request({"action": "scan", "path": {"file": str(broken)}})
    assert failure["type"] == "scan_failure" and len(failure["traceback"]) > 1
    assert all(type(line) is str and line.endswith("\n") for line in failure["traceback"])
    [lineage, _] = session.request({"action": "scan", "path": {"file": str(raising)}})
    error = lineage["scan_error"]
    assert (error["type"], error["message"], error["line_number"]) == ("ValueError", "boom", 3)
    assert type(error["traceback"]) is str and error["traceback"].endswith("ValueError: boom\n")


SURROGATE = (" holds a lone surrogate (an unpaired \\ud800-\\udfff escape), which is no character: "
             "send texts of whole characters")


@pytest.mark.parametrize("frame, says, action", [
    (b'{"action": "\\ud800"}', "The member 'action'", None),
    (b'{"action": "test", "test_id": "t\\udfff", "path": "/x.py"}', "The member 'test_id'", "test"),
    (b'{"action": "ping", "a": [1, {"b\\ud800": 2}]}', "A member name in 'a[1]'", "ping"),
    (b'{"action": "scan", "path": {"file": "/x\\udc80.py"}}', "The member 'path.file'", "scan"),
])
def test_a_lone_surrogate_is_refused_naming_its_member(session, frame, says, action):
    session.send_raw(frame)
    session.send({"action": "ping"})
    assert session.recv_until("pong") == [
        {"type": "request_error", "result": "ValueError: " + says + SURROGATE, "action": action},
        {"type": "pong", "result": None}]


def test_a_notebook_line_the_scanner_cannot_read_is_named_by_cell(session, tmp_path):
    notebook = tmp_path / "nb.ipynb"
    notebook.write_text(json.dumps({"cells": [
        {"cell_type": "code", "source": ["%matplotlib inline\n", "import math\n"]},
        {"cell_type": "code", "source": ["!pip list\n"]}]}))
    [reply] = session.request({"action": "scan", "path": {"file": str(notebook)}})
    assert (reply["type"], reply["result"]) == ("scan_failure", "invalid syntax (nb.ipynb, cell 2, line 1)")


MODEL_SCRIPT = textwrap.dedent("""\
    import pandas as pd
    from sklearn.linear_model import LogisticRegression
    from sklearn.model_selection import train_test_split

    frame = pd.DataFrame({"x": [float(i % 7) for i in range(80)], "label": [i % 2 for i in range(80)]})
    X_train, X_test, y_train, y_test = train_test_split(frame[["x"]], frame["label"], test_size=0.5, random_state=0)
    model = LogisticRegression().fit(X_train, y_train)
    preds = model.predict(X_test)
""")


def test_the_stored_log_keeps_an_issues_metric(session, tmp_path):
    script = tmp_path / "model.py"
    script.write_text(MODEL_SCRIPT)
    replies = session.request({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}},
                              timeout=120)
    [rec] = [r for r in replies[-1]["result"] if r["content"]["alias"] == "scan_accuracy_metrics"]
    [tested] = session.request({"action": "test", "test_id": rec["test_id"], "path": str(script),
                                "line_no": rec["line_no"], "test_config": rec["content"]}, timeout=120)
    assert tested["type"] == "test_result", tested
    issues = tested["result"]["result"]["issues"]
    assert issues and all(type(issue["metric"]) is str for issue in issues)
    [reply] = session.request({"action": "get_logs", "query_args": {"run_id": tested["result"]["run_id"]}})
    [log] = reply["result"]
    assert log["result"]["issues"] == issues
