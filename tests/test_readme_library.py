"""Every Python block of the README and of the guides runs as written: the blocks of each document in order, as a
user pastes them into one fresh interpreter, in a fresh folder holding a copy of the shipped data files
(examples/data), with fresh per-user folders (so the library database and the daemon's .env are new)."""
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

ROOT = Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
LIBRARY_GUIDE = ROOT / "docs" / "library.md"
SPARK_GUIDE = ROOT / "docs" / "spark.md"
PROTOCOL_GUIDE = ROOT / "docs" / "protocol.md"


def blocks(document, language="python"):
    return re.findall(rf"^```{language}\n(.*?)^```", document.read_text(), re.S | re.M)


DATA = ROOT / "examples" / "data"


def copy_data(folder):
    """The shipped data files, copied into the folder as the pages say (``cp examples/data/* .``)."""
    for file in DATA.iterdir():
        if file.is_file():
            shutil.copy(file, folder / file.name)


# Runs in the fresh interpreter: the blocks in order in one namespace, then a
# probe that prints what the test checks as the last line, in JSON.
RUNNER = """
import json, sys
blocks, probe = json.load(open(sys.argv[1]))
namespace = {"__name__": "__main__"}
for i, code in enumerate(blocks):
    exec(compile(code, f"{sys.argv[2]}, block {i + 1}", "exec"), namespace)
print()
exec("import json\\n" + probe, namespace)
"""


def run_document(root, document, probe, drop=()):
    # the user's folder holds the shipped data alone; the runner and the per-user folders lie beside it
    folder = root / "walk"
    folder.mkdir()
    copy_data(folder)
    (root / "blocks.json").write_text(json.dumps([blocks(document), probe]))
    (root / "runner.py").write_text(RUNNER)
    home = root / "home"
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QUOR_") and not k.endswith("_API_KEY") and k not in drop}
    env.update(HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_CONFIG_HOME=str(home / "config"),
               XDG_CACHE_HOME=str(home / "cache"), PYTHONUNBUFFERED="1")
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    run = subprocess.run([sys.executable, str(root / "runner.py"), str(root / "blocks.json"), document.name],
                         cwd=folder, capture_output=True, text=True, timeout=600, env=env)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    lines = run.stdout.splitlines()
    return lines[:-1], json.loads(lines[-1])


def test_the_readmes_walks_run(tmp_path):
    out, facts = run_document(tmp_path, README, """
print(json.dumps({"scans": [(s.name, s.type, s.status.value) for s in snapshot.get_all_scans()],
                  "tested": answer["type"], "status": daemon.returncode, "changed": sorted(set(issues.feature))}))
""")
    assert out[0] == "{'type': 'pong', 'result': None}"
    assert re.fullmatch(r"\d+ objects, \d+ edges", out[1])
    assert "test_result scan_accuracy_metrics 0 issues" in out and "the daemon ended with status 0" in out
    assert facts == {"scans": [["Scan 1", "ACCURACY METRICS", "completed"],
                               ["Scan 2", "DISTRIBUTION_CHANGE", "completed"]],
                     "tested": "test_result", "status": 0, "changed": ["income"]}


def test_the_library_guides_blocks_run(tmp_path):
    out, facts = run_document(tmp_path, LIBRARY_GUIDE, """
again = projects.open("loans", create_if_missing=False)
print(json.dumps({"name": ds.name, "training": ds.number_of_training_samples, "users": recs.number_of_users,
                  "items": emb.number_of_items, "ts": ts.id,
                  "scans": sorted([s.name, s.type, s.status.value] for s in snapshot.get_all_scans()),
                  "reopened": again.id == project.id and again.snapshots.get_by_name("baseline") == snapshot,
                  "advice": sorted(results["analyze_numerical_outlier_recommendations"])}))
""")
    assert out[0] == "1600 400 True"
    text = "\n".join(out)
    assert "accuracy_below_threshold" in text and "issues_found" in text
    # the income cut the pipeline makes is the step where the training data changed
    assert "1 {'moments': 'Significant difference in moments', 'cv': 'Significant difference in CV'}" in out
    assert "income For feature 'income': Minimum threshold for outliers: 19.500000000000004, Maximum threshold " \
           "for outliers: 81.1." in out
    assert facts["name"] == "loans" and facts["training"] == 1200 and facts["ts"].startswith("ts_")
    assert (facts["users"], facts["items"]) == (50, 10)
    # the handlers' block: the event's own handler, then the global one with the event first; a create asked for
    # a profile announces one per feature (the announcements after the commit come in no promised order)
    start = out.index("creating profiled")
    end = out.index("True False", start)
    assert out[start:start + 2] == ["creating profiled", "SNAPSHOT_CREATED Snapshot"]
    assert sorted(out[start + 2:end]) == sorted(["SUMMARY_CREATED ChartSubmission", "DB_RECORD_CREATED Snapshot",
                                                 *["DATA_PROFILE_CREATED DataFeatureProfile"] * 3])
    assert facts["scans"] == [["Scan 1", "ACCURACY METRICS", "completed"],
                              ["Scan 2", "DISTRIBUTION_CHANGE", "completed"],
                              ["Scan 3", "MIXED_DATATYPES", "completed"], ["Scan 4", "DRIFT METRICS", "completed"],
                              ["Scan 5", "DRIFT METRICS RCA", "completed"]]
    assert facts["reopened"] and facts["advice"] == ["default", "income"]


def test_the_spark_guides_blocks_run(tmp_path):
    pytest.importorskip("pyspark")
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        pytest.skip("Java is not installed: Spark runs in a JVM (scripts/common.sh installs it from Debian)")
    # PYSPARK_PYTHON left unset, as in a user's shell: the block sets it, so the workers run the driver's Python
    # and the map column is refused with the library's text (another python3 first on PATH fails otherwise)
    _, facts = run_document(tmp_path, SPARK_GUIDE, """
tagged = spark.createDataFrame([(1.0, 0, {"a": 1})], "x double, y int, tags map<string,int>")
try:
    SimpleSparkDatasetBuilder.dataset(tagged, label="y", name="tagged")
    refused = None
except ValueError as error:
    refused = str(error)
print(json.dumps({"name": dataset.name, "label": dataset.target_name, "rows": frame.count(), "refused": refused}))
spark.stop()
""", drop=("PYSPARK_PYTHON", "PYSPARK_DRIVER_PYTHON"))
    assert facts["refused"].startswith("Column tags has the type map<string,int>, which a Spark dataset cannot hold")
    assert {k: facts[k] for k in ("name", "label", "rows")} == {"name": "base", "label": "y", "rows": 400}


def test_the_shipped_data_is_what_its_generator_writes(tmp_path):
    # the files the pages read come from the seeded script they name, and the firewall file is the guide's document
    shipped = sorted(f.name for f in DATA.iterdir() if f.is_file() and f.name != "make_data.py")
    generator = {"__name__": "make_data", "__file__": str(DATA / "make_data.py")}
    exec(compile((DATA / "make_data.py").read_text(), "make_data.py", "exec"), generator)
    generator["main"](tmp_path)       # the script's own run writes beside it; this one into the temp folder
    made = sorted(f.name for f in tmp_path.iterdir())
    assert made == shipped
    for name in shipped:
        assert (tmp_path / name).read_bytes() == (DATA / name).read_bytes(), name
    [firewall] = blocks(LIBRARY_GUIDE, "yaml")
    assert (DATA / "firewall.yaml").read_text() == firewall


def test_the_protocol_guide_has_no_python_to_run():
    # its requests are JSON; the README's walk through the daemon is the client to paste
    assert blocks(PROTOCOL_GUIDE) == []


def readme_selections():
    """Every column selection the README's and the library guide's snippets make on a result frame, by frame."""
    found = {}
    for code in blocks(README) + blocks(LIBRARY_GUIDE):
        for frame, columns in re.findall(r"\b(segments|issues|aggregates)\[\[([^\]]*)\]\]", code):
            found.setdefault(frame, set()).add(tuple(re.findall(r'"([^"]+)"', columns)))
    return found


def test_the_readmes_selections_work_on_a_clean_result(module_library):
    from quor_lumbrel.core import projects
    from quor_lumbrel.core.datasets.builders import SimpleDatasetBuilder
    selections = readme_selections()
    assert ("name", "feature") in selections["issues"]
    rng = np.random.default_rng(1)
    loans = pd.DataFrame({"income": rng.normal(50, 10, 400), "north": rng.integers(0, 2, 400)})
    loans["default"] = loans.north
    ds = SimpleDatasetBuilder.dataset(features=loans, label="default", cat_col=["north", "default"],
                                      register_creation=False)
    from quor_lumbrel.core.models import DefaultRandomForestClassifier
    snapshot = projects.open("clean loans").snapshots.create(name="clean", dataset=ds, comparison_dataset=ds,
                                                             model=DefaultRandomForestClassifier())
    results = {"scan_accuracy_metrics": snapshot.scan_accuracy_metrics(thresholds={"accuracy": (0.9, 1.0)}),
               "scan_distribution_change": snapshot.scan_distribution_change(),
               "scan_drift_metrics": snapshot.scan_drift_metrics()}
    for scan, (segments, issues, aggregates) in results.items():
        assert len(issues) == 0, scan
        frames = {"segments": segments, "issues": issues, "aggregates": aggregates}
        for frame, wanted in selections.items():
            for columns in wanted:
                assert list(frames[frame][list(columns)].columns) == list(columns), (scan, frame)
