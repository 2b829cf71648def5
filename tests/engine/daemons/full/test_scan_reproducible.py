"""What a scan publishes over the sockets does not depend on the process: the
same script gives the same lineage graph in daemons with different hash seeds,
and notebooks are read in both forms that a cell's source may take."""
import json
import re
import textwrap

from ..conftest import ide_client

WINE = textwrap.dedent("""\
    import numpy as np
    import pandas as pd
    from sklearn.datasets import load_wine

    wine = load_wine(as_frame=True).frame
    wine = wine.assign(sample_id=np.arange(len(wine)), target_name=wine['target'].map({0: 'a', 1: 'b', 2: 'c'}))
    features = wine.drop(columns=['target_name'])


    def summarise(frame):
        grouped = frame.groupby('target')
        return grouped.mean()


    summary = summarise(features)
""")

# State ids, function ids and frame hashes name objects of one process.
IDS = re.compile(r"[0-9a-f]{32}|(?<=,)[0-9a-f]{16}\b|[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}")


def numbered(text):
    seen = {}
    return IDS.sub(lambda m: seen.setdefault(m.group(0), f"<{len(seen)}>"), text)


def scan(client, path, folder):
    replies = client.request({"action": "scan", "path": {"file": str(path), "workspace": str(folder)}}, timeout=180)
    [lineage] = [r for r in replies if r["type"] == "df_lineage"]
    return lineage


def test_same_script_same_graph_in_every_process(tmp_path):
    seeds = ("0", "1", "2")
    script = tmp_path / "wine.py"
    script.write_text(WINE)
    graphs = []
    for seed in seeds:
        home = tmp_path / f"home{seed}"
        home.mkdir()
        env = ide_client.isolated_env(str(home), {"PYTHONHASHSEED": seed})
        with ide_client.DaemonClient(env, cwd=str(tmp_path)) as client:
            client.start()
            lineage = scan(client, script, tmp_path)
            client.stop()
        assert lineage["scan_error"] is None
        graphs.append(numbered(lineage["result"]))
    assert graphs[1:] == graphs[:1] * (len(graphs) - 1)
    labels = [o.get("label") for o in json.loads(graphs[0])["objects"]]
    # the call that made the second frame is named after the first operation of the statement
    assert "wine.assign" in labels and "np.arange" not in labels


def notebook(cells):
    return json.dumps({"cells": cells, "metadata": {}, "nbformat": 4, "nbformat_minor": 5})


def test_notebook_cells_of_both_source_forms_are_scanned(daemon, tmp_path):
    path = tmp_path / "analysis.ipynb"
    path.write_text(notebook([
        {"cell_type": "markdown", "metadata": {}, "source": "# Prices"},
        {"cell_type": "code", "metadata": {}, "outputs": [], "execution_count": None,
         "source": "import pandas as pd\nraw = pd.DataFrame({'price': [1.0, 2.0, None]})"},
        {"cell_type": "code", "metadata": {}, "outputs": [], "execution_count": None,
         "source": ["clean = raw.dropna()\n", "total = clean['price'].sum()"]},
    ]))
    lineage = scan(daemon, path, tmp_path)
    assert lineage["filename"] == str(path) and lineage["scan_error"] is None
    labels = {o.get("label") for o in json.loads(lineage["result"])["objects"]}
    assert {"raw", "clean", "raw.dropna"} <= labels


def test_notebook_cell_of_another_shape_is_a_scan_failure_that_says_so(daemon, tmp_path):
    path = tmp_path / "broken.ipynb"
    path.write_text(notebook([{"cell_type": "code", "metadata": {}, "outputs": [], "source": 7}]))
    [failure] = daemon.request({"action": "scan", "path": {"file": str(path), "workspace": str(tmp_path)}})
    assert failure["type"] == "scan_failure" and failure["filename"] == str(path)
    assert failure["result"] == (f"A code cell's \"source\" in {path} must be a text or a list of texts, not int")


CONCAT = textwrap.dedent("""\
    import pandas as pd
    a = pd.DataFrame({'x': [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]})
    b = pd.DataFrame({'x': [9.0, 8.0, 7.0, 6.0, 5.0, 4.0]})
    j = pd.concat([a, b])
""")


def recommended(replies):
    """The recommendations of a scan, ids aside: test ids and state ids numbered, object ids as given."""
    [recommendations] = [r for r in replies if r["type"] == "recommendations"]
    return numbered(json.dumps([{k: v for k, v in r.items() if k != "test_id"} for r in recommendations["result"]]))


def test_rescans_of_an_unchanged_script_give_the_same_answers(daemon, tmp_path):
    script = tmp_path / "concat.py"
    script.write_text(CONCAT)
    answers = set()
    compared = set()
    for _ in range(16):
        replies = daemon.request({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}},
                                 timeout=180)
        [lineage] = [r for r in replies if r["type"] == "df_lineage"]
        [recs] = [r for r in replies if r["type"] == "recommendations"]
        [dist] = [r for r in recs["result"] if r["content"]["alias"] == "scan_distribution_change"]
        compared.add(tuple(dist["content"]["metadata"]["parameters"]["comparison_dataset"]["names"]))
        # object ids are those of this scan's frames: only their places count
        answers.add((numbered(lineage["result"]), re.sub(r'"(dataset|comparison_dataset)": \d+', r'"\1": <id>',
                                                          recommended(replies))))
    # the frame of line 4 is compared with the first frame of its statement in every scan
    assert compared == {("a",)}
    assert len(answers) == 1


RCA_SCRIPT = textwrap.dedent("""\
    import pandas as pd
    raw = pd.read_csv({csv!r})
    df = raw.dropna()
    df = df[df.age > 25]
    df = df.assign(k=df.income / 1000)
    X = df[['age', 'income']]
""")


def test_one_failed_test_gives_one_root_cause_subgraph(daemon, tmp_path):
    csv = tmp_path / "d.csv"
    rows = ["age,income"] + [f"{30 + i % 20},{40000 + 250 * (i % 17)}" for i in range(60)]
    rows[10:15] = [f"{35 + i},{9000000 + i}" for i in range(5)]  # five planted outlier incomes
    rows.append("40,")
    csv.write_text("\n".join(rows) + "\n")
    script = tmp_path / "outliers.py"
    script.write_text(RCA_SCRIPT.format(csv=str(csv)))
    subgraphs, interpretations = set(), set()
    for _ in range(6):
        replies = daemon.request({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}},
                                 timeout=180)
        [recs] = [r for r in replies if r["type"] == "recommendations"]
        [rec] = [r for r in recs["result"] if r["content"]["alias"] == "scan_outliers" and r["line_no"] == 6]
        [tested] = daemon.request({"action": "test", "test_id": rec["test_id"], "path": str(script),
                                   "line_no": rec["line_no"], "test_config": rec["content"]}, timeout=120)
        assert tested["type"] == "test_result" and tested["result"]["rca_config"] is not None, tested
        [traced] = daemon.request({"action": "rca", "test_id": rec["test_id"], "path": str(script),
                                   "test_config": rec["content"], "rca_config": tested["result"]["rca_config"]},
                                  timeout=300)
        assert traced["type"] == "rca_result" and traced["result"]["state"] == "completed", traced
        subgraphs.add(numbered(traced["result"]["rca_subgraph"]))
        interpretations.add(traced["result"]["interpretation"])
    assert len(interpretations) == 1
    [subgraph] = subgraphs
    labels = [o.get("label") for o in json.loads(subgraph)["objects"] if o.get("shape") == "circle"]
    # the frames of one name are marked in the order the scan captured them
    assert [label for label in labels if label.startswith("df")] == sorted(
        label for label in labels if label.startswith("df")), labels
