"""SIGINT to the daemon while a scanned script runs ends that script only, and a
library scan run as a daemon test agrees with the same scan run from the library."""
import os
import signal
import time

import pytest

PONG = {"type": "pong", "result": None}

FOREVER = {
    "printing": "n = 0\nwhile True:\n    n += 1\n    print('tick', n)\n",
    "silent loop": "print('tick')\nwhile True:\n    pass\n",
    "sleeping": "import time\nprint('tick')\ntime.sleep(10 ** 6)\n",
}


def wait_for(daemon, start, predicate, timeout=60):
    deadline = time.monotonic() + timeout
    while not any(predicate(line) for line in daemon.lines[start:]):
        assert daemon.proc.poll() is None, daemon.stderr
        assert time.monotonic() < deadline, daemon.lines[-5:]
        time.sleep(0.02)


@pytest.mark.parametrize("name", list(FOREVER))
def test_sigint_ends_a_script_that_never_ends_and_the_daemon_answers_on(shared_daemon, tmp_path, name):
    daemon = shared_daemon
    path = tmp_path / "forever.py"
    path.write_text(FOREVER[name])
    start = len(daemon.lines)
    daemon.send({"action": "scan", "path": {"file": str(path), "workspace": str(tmp_path)}})
    wait_for(daemon, start, lambda line: line.startswith("tick"))
    os.kill(daemon.proc.pid, signal.SIGINT)
    [failure] = daemon.recv_until("scan_failure", 60)
    assert failure["filename"] == str(path) and failure["result"] == "KeyboardInterrupt()"
    assert failure["traceback"][-1] == "KeyboardInterrupt\n"
    daemon.send({"action": "ping"})
    assert daemon.recv() == PONG
    # The scanner serves the next scan, and the state of the first one is gone.
    path.write_text("import pandas as pd\ndf = pd.DataFrame({'a': [1, 2]})\n")
    replies = daemon.request({"action": "scan", "path": {"file": str(path), "workspace": str(tmp_path)}}, 120)
    assert replies[0]["type"] == "df_lineage" and replies[0]["scan_error"] is None
    assert daemon.proc.poll() is None


def test_sigint_while_idle_still_ends_the_daemon(daemon):
    os.kill(daemon.proc.pid, signal.SIGINT)
    assert daemon.proc.wait(30) != 0
    assert "KeyboardInterrupt" in daemon.stderr or daemon.proc.returncode == -signal.SIGINT


# 200 distinct rows; rows 0-19 repeated twice more (20 cases of 3 equal rows);
# rows 20-24 repeated with another amount: they share only their id, plan and region
# (SHARED_IDS has those alone).
DUPLICATES = """\
import pandas as pd
rows = pd.DataFrame({'customer_id': list(range(200)), 'plan': ['a', 'b'] * 100,
                     'region': ['x'] * 200, 'amount': [float(i) for i in range(200)]})
TWIN
"""
PLANTED = "data = pd.concat([rows, rows.iloc[:20], rows.iloc[:20], rows.iloc[20:25].assign(amount=-1.0)], ignore_index=True)"
SHARED_IDS = "data = pd.concat([rows, rows.iloc[20:25].assign(amount=-1.0)], ignore_index=True)"


def duplicate_issues(daemon, tmp_path, twin):
    path = tmp_path / f"dups_{len(twin)}.py"
    path.write_text(DUPLICATES.replace("TWIN", twin))
    *_, recommendations = daemon.request({"action": "scan", "path": {"file": str(path),
                                                                      "workspace": str(tmp_path)}}, 120)
    [rec] = [r for r in recommendations["result"]
             if r["content"]["alias"] == "scan_duplicate_rows" and r["line_no"] == 4]
    assert rec["content"]["parameters"]["features"] == ["customer_id"]  # the recommender's identifiers
    [reply] = daemon.request({"action": "test", "test_id": rec["test_id"], "path": str(path),
                              "line_no": rec["line_no"], "test_config": rec["content"]}, 120)
    assert reply["type"] == "test_result", reply
    return reply["result"]["result"]


def test_duplicate_rows_through_the_daemon_compare_the_identifiers(shared_daemon, tmp_path):
    """The recommended test compares the id columns it was given: rows 0-24 each repeat an id."""
    result = duplicate_issues(shared_daemon, tmp_path, PLANTED)
    issues = result["issues"]
    assert [i["value"] for i in issues] == [3] * 20 + [2] * 5
    assert issues[0]["record"] == "Pandas(customer_id=0, plan=3, region=3, amount=3, duplicate_count=3)"
    assert issues[24]["record"] == "Pandas(customer_id=24, plan=2, region=2, amount=2, duplicate_count=2)"
    [summary] = result["issue_summary"]
    assert summary["issues_found"] == 25 and summary["total_issues_tested"] == 245
    # rows that share only their id, plan and region still repeat an id
    shared_ids = duplicate_issues(shared_daemon, tmp_path, SHARED_IDS)
    assert [i["value"] for i in shared_ids["issues"]] == [2] * 5
    assert shared_ids["issue_summary"][0]["issues_found"] == 5


@pytest.mark.parametrize("features, values, first", [
    (["customer_id"], [3] * 20 + [2] * 5, "Pandas(customer_id=0, plan=3, region=3, amount=3, duplicate_count=3)"),
    (None, [3] * 20, "Pandas(customer_id=0, plan='a', region='x', amount=0.0, duplicate_count=3)"),
])
def test_the_library_scan_on_the_same_rows_agrees(isolated, features, values, first):
    """Given the daemon's identifiers the library scan finds the daemon's cases; by default it compares
    every column."""
    import pandas as pd
    from quor_lumbrel.core import projects
    from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder

    namespace = {}
    exec(DUPLICATES.replace("TWIN", PLANTED), namespace)
    dataset = SimpleDatasetBuilder.dataset(features=namespace["data"])
    snapshot = projects.open(name="dups").snapshots.create(name="dups", dataset=dataset, model=None)
    _, issues, aggregates = snapshot.scan_duplicate_rows(**({} if features is None else {"features": features}))
    assert list(issues["value"]) == values
    assert issues["record"].iloc[0] == first
    assert isinstance(aggregates, pd.DataFrame)
