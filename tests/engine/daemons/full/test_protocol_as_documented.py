"""The replies as the README's protocol section describes them to client
authors, checked on a real daemon over its sockets: the lineage graph joined
by `_gvid`, a recommendation's fields, `test` and `rca` fed from the replies
before them, and the paths that are refused."""
import json
import textwrap

import pytest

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
