"""Recommendations for the states of a real scan, ranked as the daemon ranks them."""
import sys
from pathlib import Path

import pytest

import quor_lumbrel.engine.implementations.test_recommenders as recommenders_pkg
from quor_lumbrel.engine.entities.test_config import Category
from quor_lumbrel.engine.test_pool import ConfigTestPool

sys.path.insert(0, str(Path(__file__).parents[3]))
from padded_texts import PADDINGS, PLACES, padded  # noqa: E402

DebuggerCodeScanner = pytest.importorskip(
    "quor_lumbrel.engine.implementations.scanner.code_scanner").DebuggerCodeScanner

SCRIPT = '''import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
def clean(frame):
    out = frame.dropna()
    return out
raw = pd.DataFrame({"age": [25, 32, 47, 51, 38, 29, 44, 36, 58],
                    "income": [40.0, 52.5, None, 61.0, 48.0, 39.5, 70.0, 45.0, 80.0],
                    "city": ["paris", "oslo", "lisbon", "paris", "seoul", "oslo", "lisbon", "paris", "seoul"],
                    "label": [0, 1, 1, 0, 1, 0, 1, 0, 1]})
df = clean(raw)
X = df[["age", "income"]]
y = df["label"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
model = LogisticRegression()
model.fit(X_train, y_train)
preds = model.predict(X_test)
acc = model.score(X_test, y_test)
'''

GENERAL_ONE_COLUMN = ["scan_missing_data", "scan_outliers", "scan_sparsity"]
GENERAL_TABLE = ["scan_missing_data", "scan_duplicate_rows", "scan_outliers", "scan_sparsity"]


@pytest.fixture(scope="module")
def scanned():
    import sklearn  # noqa: F401  (loaded before the scan, as in a warm session)

    result = DebuggerCodeScanner().scan_code(SCRIPT, {"__file__": "pipeline.py"})
    assert result.scan_errors is None
    repo = recommenders_pkg.RecommenderRepository(
        recommenders=[getattr(recommenders_pkg, n) for n in recommenders_pkg.__all__ if n != "RecommenderRepository"],
        test_pool_config=ConfigTestPool())
    recommended = {}
    for state in result.candidate_test_states:
        (name,) = state.names
        recommended[name] = (state, repo.recommend(state))
    return result, recommended


def test_every_candidate_gets_its_tests(scanned):
    _, rec = scanned
    aliases = {name: [t.alias for t in tests] for name, (_, tests) in rec.items()}
    table = ["scan_distribution_change"] + GENERAL_TABLE + ["mixed_datatypes_unique_integers", "z_score"]
    labels = ["scan_distribution_change"] + GENERAL_ONE_COLUMN + ["z_score"]
    assert aliases == {
        # The city names hold no separator, so no separators test.
        "raw": GENERAL_TABLE + ["mixed_datatypes_unique_integers", "mixed_datatypes_capitalisation",
                                "mixed_datatypes_encoding", "z_score"],
        "X": table, "X_train": table, "X_test": table,
        "y": labels, "y_train": labels, "y_test": labels,
        "model": ["scan_accuracy_metrics", "scan_drift_metrics", "scan_target_drift_metrics",
                  "scan_concept_drift_metrics"],
        "preds": GENERAL_ONE_COLUMN + ["z_score"],
    }


def test_bindings_follow_the_lineage_and_the_model_links(scanned):
    _, rec = scanned
    ids = {name: state.object_id for name, (state, _) in rec.items()}
    dist = {name: next(t for t in tests if t.alias == "scan_distribution_change")
            for name, (_, tests) in rec.items() if name in ("X_test", "y")}
    # Compared with the table as loaded, not with the frame the split was cut from.
    assert dist["X_test"].parameters["comparison_dataset"] == ids["raw"]
    assert dist["X_test"].parameters["features"] == ["age", "income"]
    assert dist["y"].parameters["features"] == ["label"]
    accuracy, drift = rec["model"][1][:2]
    # The outcome labels are the model's classes: the second of two is the favourable one.
    assert accuracy.parameters == {"dataset": ids["X_test"], "dataset_label": ids["y_test"],
                                   "model": ids["model"], "positive_outcome_label": 1, "negative_outcome_label": 0}
    assert drift.parameters == {"dataset": ids["X_train"], "dataset_label": ids["y_train"],
                                "comparison_dataset": ids["X_test"], "comparison_dataset_label": ids["y_test"],
                                "model": ids["model"]}
    assert drift.metadata["parameters"]["comparison_dataset"]["names"] == ["X_test"]
    duplicate_rows = next(t for t in rec["raw"][1] if t.alias == "scan_duplicate_rows")
    assert duplicate_rows.parameters["features"] == ["age"]


def test_ranks(scanned):
    result, rec = scanned
    ranked = sorted(((t.get_test_rank(result), name, t) for name, (_, tests) in rec.items() for t in tests),
                    key=lambda r: r[0])
    assert [name for rank, name, _ in ranked if rank == 1] == ["model"] * 4
    for rank, name, test in ranked:
        if test.category == Category.GENERAL:
            assert rank == (3 if name in ("X_train", "X_test", "y_train", "y_test") else 4), (name, test.alias)
        elif test.category != Category.MODEL:
            assert rank == 4


LOANS = '''import pandas as pd
df = pd.DataFrame({"amount": [1.0, None, 3.5, 4.0, 2.5, 9.0], "grade": ["a", "b", "a", "c", "b", "a"]})
a = df.dropna()
b = a.head(100)
c = pd.concat([a, b])
'''
def recommended(text, origin=None):
    """The daemon's recommendations for the text scanned as a script, their data named by state and their lines
    those of the unpadded text."""
    import json
    import re

    from quor_lumbrel.engine.daemons import utils

    origin = origin or {}
    result = DebuggerCodeScanner().scan_code(text, {"__file__": "pipeline.py"})
    assert result.scan_errors is None
    names = {}
    for s in result.values:
        seen = f"{sorted(s.names)} at {origin.get(s.line_no, s.line_no)}"
        names[s.object_id] = names[str(s.state_id)] = seen

    def clean(v, key=None):
        if isinstance(v, dict):
            return {k: clean(x, k) for k, x in v.items()}
        if isinstance(v, list):
            return [clean(x) for x in v]
        if key == "line_no":
            return origin.get(v, v)
        if key == "code_line":
            n = int(re.match(r"Line (\d+):", v).group(1))
            return re.sub(r"^Line \d+:", f"Line {origin.get(n, n)}:", v)
        if key == "test_id":
            return re.sub(r"__[0-9a-f-]{36}$", "", v)
        if isinstance(v, (int, str)) and not isinstance(v, bool) and v in names:
            return names[v]
        return v

    records = utils.generate_recommendations(recommender_repository=utils.default_test_recommender_repo_factory(),
                                             scan_results=result)
    return sorted(json.dumps(clean(r), sort_keys=True, default=repr) for r in records)


@pytest.fixture(scope="module")
def unpadded_recommendations():
    return {"loans": recommended(LOANS), "pipeline": recommended(SCRIPT)}


@pytest.mark.parametrize("total", [999, 1001])
@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("padding", PADDINGS)
@pytest.mark.parametrize("script", ["loans", "pipeline"])
def test_a_long_text_run_in_parts_gets_the_recommendations_of_the_short_one(unpadded_recommendations, script,
                                                                            padding, place, total):
    text, origin = padded({"loans": LOANS, "pipeline": SCRIPT}[script], PADDINGS[padding], place, total)
    assert recommended(text, origin) == unpadded_recommendations[script]
