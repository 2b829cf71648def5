"""A drift between the training and the test frames, traced over real sockets
(scan -> test -> rca, and run_dsa) up the lineage of both frames: a change
planted on the test frame is found at its line, and its twin planted on the
training frame at its own. The code-fix agent's LLM is the agent library's
FunctionModel (`stub_agent_client`), which answers with the first region it is
given."""
import json
import textwrap

import pytest

from ..conftest import stub_agent_client

# Line 8 is where the change is planted; every other line is the same in both scripts.
SCRIPT = textwrap.dedent("""\
    import numpy as np
    import pandas as pd
    from sklearn.linear_model import LinearRegression
    raw = pd.DataFrame({"carat": np.random.default_rng(0).uniform(0.2, 2.0, 240), "depth": [60.0 + i % 5 for i in range(240)]})
    feats = raw.assign(price=raw.carat * 3000.0 + raw.depth)
    train = feats.iloc[:120]
    test = feats.iloc[120:]
    {planted}
    X_train = train[["carat", "depth"]]
    y_train = train["price"]
    X_test = test[["carat", "depth"]]
    y_test = test["price"]
    model = LinearRegression().fit(X_train, y_train)
    preds = model.predict(X_test)
""")

PLANTED = {
    "test": "test = test.assign(carat=test.carat * 1.6)",
    "train": "train = train.assign(carat=train.carat * 1.6)",
    "clean": "test = test.assign(carat=test.carat * 1.0)",
}


@pytest.fixture(scope="module")
def daemon(tmp_path_factory):
    base = tmp_path_factory.mktemp("both_frames")
    client, _ = stub_agent_client(base)
    try:
        client.start()
        yield client, base
    finally:
        client.close()


def drift_test(daemon, side):
    client, base = daemon
    script = base / f"planted_{side}.py"
    script.write_text(SCRIPT.replace("{planted}", PLANTED[side]))
    assert script.read_text().splitlines()[7] == PLANTED[side]
    [*_, recommendations] = client.request(
        {"action": "scan", "path": {"file": str(script), "workspace": str(base)}}, timeout=120)
    assert recommendations["type"] == "recommendations", recommendations
    [rec] = [r for r in recommendations["result"] if r["content"]["alias"] == "scan_drift_metrics"]
    [tested] = client.request({"action": "test", "test_id": rec["test_id"], "path": str(script),
                               "line_no": rec["line_no"], "test_config": rec["content"]}, timeout=120)
    assert tested["type"] == "test_result", tested
    return script, rec, tested["result"]


def drift_rca(daemon, side, action="rca"):
    client, _ = daemon
    script, rec, tested = drift_test(daemon, side)
    assert "carat" in {issue["feature"] for issue in tested["result"]["issues"]}
    replies = client.request({"action": action, "test_id": rec["test_id"], "path": str(script),
                              "test_config": rec["content"], "rca_config": tested["rca_config"]}, timeout=300)
    assert replies[0]["type"] == "rca_result" and replies[0]["result"]["state"] == "completed", replies
    return [r["result"] for r in replies]


@pytest.mark.parametrize("side, root", [
    ("test", 'Dataset with variable names "X_train" (created on line 9) compared with '
             'Dataset with variable names "test" (created on line 8).'),
    ("train", 'Dataset with variable names "train" (created on line 8) compared with '
              'Dataset with variable names "X_test" (created on line 11).'),
])
def test_the_drift_is_traced_to_the_planted_line(daemon, side, root):
    [result] = drift_rca(daemon, side)
    lines = result["interpretation"].split(" \n\n")[1].split("\n")
    [carat] = [i for i, line in enumerate(lines) if 'for feature "carat"' in line]
    # The root-cause context's description: its model line, then its two frames.
    assert lines[carat].endswith(' is at Model with variable names "{\'model\'}" (created on line 13)')
    assert lines[carat + 1] == root, result["interpretation"]
    # Both frames' lineage was walked: each side's node tested a context.
    nodes = {key.split(" - ")[0] for key in result["result"]}
    assert nodes == {"check", "base", "comparison"}, sorted(result["result"])
    # The subgraph holds the statement of the planted line.
    labels = {o["label"] for o in json.loads(result["rca_subgraph"])["objects"]}
    assert f"{side}.assign" in labels, labels


def test_the_clean_twin_shows_no_drift_on_the_feature(daemon):
    _, _, tested = drift_test(daemon, "clean")
    assert "carat" not in {issue["feature"] for issue in tested["result"]["issues"]}


@pytest.mark.parametrize("side", ["test", "train"])
def test_the_code_fix_rewrites_the_planted_statement(daemon, side):
    _, fix = drift_rca(daemon, side, "run_dsa")
    # The fix is asked for the frame the walk moved to the cause: the planted
    # statement, not a statement of the other frame's lineage.
    assert (fix["original"], fix["originalStartLine"]) == (PLANTED[side], 8), fix


def test_every_failed_test_of_two_frames_is_traced_to_the_end(daemon):
    # Concept drift reads the base frame's features in the comparison frame: a
    # walk of the comparison side keeps the two on the same features.
    client, base = daemon
    script = base / "planted_every.py"
    script.write_text(SCRIPT.replace("{planted}", PLANTED["test"]))
    [*_, recommendations] = client.request(
        {"action": "scan", "path": {"file": str(script), "workspace": str(base)}}, timeout=120)
    traced = set()
    for rec in recommendations["result"]:
        if "comparison_dataset" not in rec["content"]["parameters"]:
            continue
        [tested] = client.request({"action": "test", "test_id": rec["test_id"], "path": str(script),
                                   "line_no": rec["line_no"], "test_config": rec["content"]}, timeout=120)
        if tested["type"] != "test_result" or tested["result"]["rca_config"] is None:
            continue
        [reply] = client.request({"action": "rca", "test_id": rec["test_id"], "path": str(script),
                                  "test_config": rec["content"], "rca_config": tested["result"]["rca_config"]},
                                 timeout=300)
        assert reply["type"] == "rca_result", reply
        traced.add(rec["content"]["alias"])
    assert {"scan_drift_metrics", "scan_concept_drift_metrics"} <= traced
