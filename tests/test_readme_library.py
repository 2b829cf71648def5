"""The library guide's snippets run as written, on small CSV files."""
import json
import re
from pathlib import Path

import numpy as np
import pandas as pd

LIBRARY_GUIDE = Path(__file__).resolve().parents[1] / "docs" / "library.md"


def library_snippets():
    return re.findall(r"```python\n(.*?)```", LIBRARY_GUIDE.read_text(), re.S)


def write_files(folder):
    rng = np.random.default_rng(0)
    n = 40
    loans = pd.DataFrame({"income": rng.normal(50, 10, n).round(2), "region": rng.choice(["north", "south"], n),
                          "default": [0, 1] * (n // 2)})
    loans.to_csv(folder / "loans.csv", index=False)
    loans.iloc[:30].to_csv(folder / "train.csv", index=False)
    loans.iloc[30:].to_csv(folder / "valid.csv", index=False)
    (folder / "run.json").write_text(json.dumps({"dataset": {"label": "default", "random_seed": 7}}))
    pd.DataFrame({"user_id": ["u1", "u1", "u2"], "item_id": ["i1", "i2", "i1"], "recommendation_score": [.9, .4, .7],
                  "engagement_score": [1, 0, 1]}).to_csv(folder / "scores.csv", index=False)
    pd.DataFrame({"item_id": ["i1", "i2"], "genre": ["drama", "comedy"]}).to_csv(folder / "items.csv", index=False)
    pd.DataFrame({"item_id": ["i1", "i2"], "e0": [.1, .2], "e1": [.3, .4]}).to_csv(folder / "embeddings.csv",
                                                                                   index=False)
    pd.DataFrame({"date": pd.date_range("2024-01-01", periods=5).strftime("%Y-%m-%d"),
                  "sales": [3.0, 4.0, 2.0, 5.0, 6.0]}).to_csv(folder / "sales.csv", index=False)


def test_library_snippets_run(tmp_path, monkeypatch, capsys):
    from quor_lumbrel.core.db.models import session as session_module
    # The library database of the example: a fresh SQLite file.
    monkeypatch.setattr(session_module, "_dsn", f"sqlite:///{tmp_path}/library.db")
    monkeypatch.setattr(session_module, "_engine", None)
    monkeypatch.setattr(session_module, "_Session", None)
    monkeypatch.setitem(session_module.__dict__, "__migrated", False)
    snippets = library_snippets()
    assert snippets
    write_files(tmp_path)
    monkeypatch.chdir(tmp_path)
    namespace = {}
    for code in snippets:
        exec(compile(code, str(LIBRARY_GUIDE), "exec"), namespace)
    assert namespace["ds"].name == "loans" and namespace["ds"].number_of_training_samples == 24
    assert namespace["recs"].number_of_users == 2 and namespace["emb"].number_of_items == 2
    assert namespace["ts"].id.startswith("ts_")
    out = capsys.readouterr().out
    assert out.splitlines()[0] == "32 8 True"
    assert "accuracy_below_threshold" in out and "issues_found" in out
    assert "1 {'moments': 'Significant difference in moments', 'cv': 'Significant difference in CV'}" in out
    scans = [(s.name, s.type, s.status.value) for s in namespace["snapshot"].get_all_scans()]
    assert sorted(scans) == [("Scan 1", "ACCURACY METRICS", "completed"), ("Scan 2", "DISTRIBUTION_CHANGE", "completed"),
                             ("Scan 3", "MIXED_DATATYPES", "completed"), ("Scan 4", "DRIFT METRICS", "completed"),
                             ("Scan 5", "DRIFT METRICS RCA", "completed")]
    again = namespace["projects"].open("loans", create_if_missing=False)
    assert again.id == namespace["project"].id and again.snapshots.get_by_name("baseline") == namespace["snapshot"]


def readme_selections():
    """Every column selection the library guide's snippets make on a result frame, by frame."""
    found = {}
    for code in library_snippets():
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
