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
