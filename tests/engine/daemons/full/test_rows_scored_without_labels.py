"""A script that scores new rows it holds no labels for, through the daemon over
real sockets. Its twin scores held-out rows with their labels: the accuracy
test is recommended for them and equals scikit-learn's figures. The new rows
get no model test (there is nothing to pair them with), whether the model has
one feature (a one-column frame, never taken as its own labels) or two, and
scoring them before the held-out rows leaves those rows paired with their own
labels. Every model test that a scan recommends runs."""
import pytest
from sklearn.metrics import accuracy_score, recall_score

from .test_model_test_road import REPORT_ALL, run

HEAD = """\
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
rng = np.random.default_rng(11)
loans = pd.DataFrame({"income": rng.normal(50, 10, 200), "age": rng.normal(40, 9, 200)})
loans["default"] = (loans.income + rng.normal(0, 5, 200) < 50).astype(int)
train, test = loans.iloc[:150], loans.iloc[150:]
"""
FEATURES = {"one_feature": ["income"], "two_features": ["income", "age"]}
NEW_ROWS = "X_new = pd.DataFrame({{c: rng.normal(50, 10, 30) for c in {cols!r}}})\npred_new = clf.predict(X_new)\n"
HELD_OUT = "pred = clf.predict(X_test)\n"


def script(cols, scored):
    """Fits on the training part; `scored` names what is predicted, in order: "new" rows, "held_out" rows."""
    text = (HEAD + f"X_train, y_train = train[{cols!r}], train['default']\n"
            f"X_test, y_test = test[{cols!r}], test['default']\nclf = LogisticRegression().fit(X_train, y_train)\n")
    for what in scored:
        text += NEW_ROWS.format(cols=cols) if what == "new" else HELD_OUT
    return text


# name: what the script predicts, in order
CASES = {"held_out": ["held_out"], "new_rows": ["new"], "new_then_held_out": ["new", "held_out"],
         "held_out_then_new": ["held_out", "new"]}


@pytest.fixture(scope="module")
def scanned(shared_daemon, tmp_path_factory):
    base = tmp_path_factory.mktemp("scored_without_labels")
    done = {}

    def scan(features, case):
        if (features, case) not in done:
            text = script(FEATURES[features], CASES[case])
            path = base / f"{features}_{case}.py"
            path.write_text(text)
            replies = shared_daemon.request({"action": "scan", "path": {"file": str(path), "workspace": str(base)}},
                                            timeout=180)
            assert replies[-1]["type"] == "recommendations", replies[-1]
            [lineage] = [r for r in replies if r["type"] == "df_lineage"]
            assert lineage["scan_error"] is None, lineage["scan_error"]
            done[features, case] = (str(path), text, replies[-1]["result"])
        return done[features, case]

    return scan


def bound(rec):
    """The variable names of the data a model test is bound to, by parameter."""
    return {k: v["names"] for k, v in rec["content"]["metadata"]["parameters"].items() if k != "model"}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("features", list(FEATURES))
def test_only_rows_with_labels_get_model_tests(shared_daemon, scanned, features, case):
    path, text, recs = scanned(features, case)
    model_recs = [r for r in recs if "model" in r["content"]["parameters"]]
    held_out = "held_out" in CASES[case]
    # The new rows are in no model test, as data or as labels; the held-out rows are, with their own labels.
    assert all("X_new" not in names for rec in model_recs for names in bound(rec).values())
    accuracy = [r for r in model_recs if r["content"]["alias"] == "scan_accuracy_metrics"]
    assert [bound(r) for r in accuracy] == ([{"dataset": ["X_test"], "dataset_label": ["y_test"]}] if held_out else [])
    for rec in model_recs:
        if rec["content"]["alias"] != "scan_accuracy_metrics":
            assert bound(rec) == {"dataset": ["X_train"], "dataset_label": ["y_train"],
                                  "comparison_dataset": ["X_test"], "comparison_dataset_label": ["y_test"]}
        assert run(shared_daemon, path, rec)["test_ran"] is True
    if not held_out:
        assert model_recs == []
        return
    [rec] = accuracy
    result = run(shared_daemon, path, rec, REPORT_ALL["scan_accuracy_metrics"])
    ns = {}
    exec(compile(text, path, "exec"), ns)
    y_true, preds = ns["y_test"], ns["clf"].predict(ns["X_test"])
    expected = {"accuracy": accuracy_score(y_true, preds),
                "true_pos_rate": recall_score(y_true, preds, labels=[1], average=None)[0],
                "true_neg_rate": recall_score(y_true, preds, labels=[0], average=None)[0]}
    got = {i["metric"]: i["metric_value"] for i in result["result"]["issues"]}
    assert got == pytest.approx(expected, abs=1e-9), (got, expected)
