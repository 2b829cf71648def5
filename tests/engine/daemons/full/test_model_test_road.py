"""The model road of ordinary scikit-learn scripts through the daemon, over real
sockets: every model test a scan recommends runs with the `test` action, its
figures equal scikit-learn's and SciPy's on the same rows, and the root-cause
search of every failed drift, target-drift and concept-drift test ends with a
result naming lines of the script. Each script is scanned as a file and as the
same text in notebook cells.

The scripts fit their models on values no variable holds (`df.y.values`,
`.astype(int)`, `np.ravel(df[['y']])`, `X.values`), through a pipeline and a
column transformer, on text classes, yes/no classes and a continuous target;
the named twins hold the same data in variables and give the same answers."""
import json
import re
import textwrap

import numpy as np
import pytest
from scipy.stats import ks_2samp
from sklearn.metrics import accuracy_score, recall_score

# Two numeric features and a binary target, split by position into 180 and 60 rows.
HEAD = """\
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
rng = np.random.default_rng(0)
a, b = rng.normal(size=240), rng.normal(size=240)
df = pd.DataFrame({"a": a, "b": b, "y": (a + b + rng.normal(size=240) > 0).astype(int)})
train = df.iloc[:180]
test = df.iloc[180:]
X_train = train[["a", "b"]]
X_test = test[["a", "b"]]
y_test = test["y"]
"""


def script(text):
    return textwrap.dedent(text)


def drifted_split(shifted, features, target="y", rows=200, estimator="LogisticRegression"):
    """The end of a script whose frame `full` is split by position after `rows`, the test part's column
    `shifted` moved up, and a model fitted on the training part and scoring the test part."""
    return (f"train = full.iloc[:{rows}]\ntest = full.iloc[{rows}:]\ntest = test.assign({shifted}=test.{shifted} + 3)\n"
            f"X_train, y_train = train[{features!r}], train[{target!r}]\n"
            f"X_test, y_test = test[{features!r}], test[{target!r}]\n"
            f"model = {estimator}().fit(X_train, y_train)\npreds = model.predict(X_test)\n")


# name: (script, target column, model variable, twin script or None)
CASES = {
    "values": (HEAD + "model = LogisticRegression().fit(X_train, train.y.values)\npreds = model.predict(X_test)\n",
               "y", "model",
               HEAD + "y_train = train.y.values\nmodel = LogisticRegression().fit(X_train, y_train)\n"
                      "preds = model.predict(X_test)\n"),
    "astype": (HEAD.replace("> 0).astype(int)", "> 0)").replace('y_test = test["y"]', 'y_test = test["y"].astype(int)')
               + "model = LogisticRegression().fit(X_train, train.y.astype(int))\npreds = model.predict(X_test)\n",
               "y", "model",
               HEAD.replace("> 0).astype(int)", "> 0)").replace('y_test = test["y"]', 'y_test = test["y"].astype(int)')
               + "y_train = train.y.astype(int)\nmodel = LogisticRegression().fit(X_train, y_train)\n"
                 "preds = model.predict(X_test)\n"),
    "ravel": (HEAD + 'model = LogisticRegression().fit(X_train, np.ravel(train[["y"]]))\npreds = model.predict(X_test)\n',
              "y", "model",
              HEAD + 'y_train = np.ravel(train[["y"]])\nmodel = LogisticRegression().fit(X_train, y_train)\n'
                     "preds = model.predict(X_test)\n"),
    "x_values": (HEAD + 'model = LogisticRegression().fit(X_train.values, train["y"].values)\n'
                        "preds = model.predict(X_test.values)\n",
                 "y", "model",
                 HEAD + 'Xa = X_train.values\nya = train["y"].values\nXt = X_test.values\n'
                        "model = LogisticRegression().fit(Xa, ya)\npreds = model.predict(Xt)\n"),
    "pipeline": (HEAD + "from sklearn.pipeline import make_pipeline\nfrom sklearn.preprocessing import StandardScaler\n"
                        'y_train = train["y"]\n'
                        "pipe = make_pipeline(StandardScaler(), LogisticRegression()).fit(X_train, y_train)\n"
                        "preds = pipe.predict(X_test)\n",
                 "y", "pipe", None),
    "column_transformer": (script("""\
        import numpy as np
        import pandas as pd
        from sklearn.compose import ColumnTransformer
        from sklearn.ensemble import RandomForestClassifier
        from sklearn.pipeline import Pipeline
        from sklearn.preprocessing import OneHotEncoder
        rng = np.random.default_rng(1)
        a, city = rng.normal(size=240), rng.choice(["oslo", "paris", "rome"], size=240)
        df = pd.DataFrame({"a": a, "city": city, "y": ((a > 0) ^ (city == "rome")).astype(int)})
        train = df.iloc[:180]
        test = df.iloc[180:]
        X_train, y_train = train[["a", "city"]], train["y"]
        X_test, y_test = test[["a", "city"]], test["y"]
        encode = ColumnTransformer([("city", OneHotEncoder(), ["city"])], remainder="passthrough")
        forest = Pipeline([("encode", encode), ("forest", RandomForestClassifier(n_estimators=20, random_state=0))])
        forest.fit(X_train, y_train)
        preds = forest.predict(X_test)
    """), "y", "forest", None),
    "text_classes": (script("""\
        import numpy as np
        import pandas as pd
        from sklearn.tree import DecisionTreeClassifier
        rng = np.random.default_rng(2)
        a, b = rng.normal(size=240), rng.normal(size=240)
        score = a + b + rng.normal(scale=0.5, size=240)
        df = pd.DataFrame({"a": a, "b": b, "grade": np.where(score > 0.7, "high", np.where(score < -0.7, "low", "mid"))})
        train = df.iloc[:180]
        test = df.iloc[180:]
        X_train, y_train = train[["a", "b"]], train["grade"]
        X_test, y_test = test[["a", "b"]], test["grade"]
        model = DecisionTreeClassifier(max_depth=2, random_state=0).fit(X_train, y_train)
        preds = model.predict(X_test)
    """), "grade", "model", None),
    "yes_no": (script("""\
        import numpy as np
        import pandas as pd
        from sklearn.linear_model import LogisticRegression
        rng = np.random.default_rng(3)
        a, b = rng.normal(size=240), rng.normal(size=240)
        df = pd.DataFrame({"a": a, "b": b, "churn": np.where(a - b + rng.normal(size=240) > 0.3, "yes", "no")})
        train = df.iloc[:180]
        test = df.iloc[180:]
        X_train, y_train = train[["a", "b"]], train["churn"]
        X_test, y_test = test[["a", "b"]], test["churn"]
        model = LogisticRegression().fit(X_train, y_train)
        preds = model.predict(X_test)
    """), "churn", "model", None),
    # A regressor; the test prices are shifted, so the target drifts.
    "regressor": (script("""\
        import numpy as np
        import pandas as pd
        from sklearn.linear_model import LinearRegression
        rng = np.random.default_rng(4)
        a, b = rng.normal(size=240), rng.normal(size=240)
        full = pd.DataFrame({"a": a, "b": b, "price": 3.0 * a - b + rng.normal(size=240)})
    """) + drifted_split("price", ["a", "b"], "price", 180, "LinearRegression"), "price", "model", None),
    # Concept drift on b and c, where c is made after the split's source frame.
    "assign": (script("""\
        import numpy as np
        import pandas as pd
        from sklearn.linear_model import LogisticRegression
        rng = np.random.default_rng(5)
        b = rng.normal(size=300)
        df = pd.DataFrame({"b": b, "y": (b + rng.normal(scale=0.3, size=300) > 0).astype(int)})
        full = df.assign(c=df.b * 2)
    """) + drifted_split("b", ["b", "c"]), "y", "model", None),
    # The same through a merge whose other input lacks the tenure column.
    "merge": (script("""\
        import numpy as np
        import pandas as pd
        from sklearn.linear_model import LogisticRegression
        rng = np.random.default_rng(6)
        tenure = rng.normal(size=300)
        people = pd.DataFrame({"id": np.arange(300), "age": rng.normal(size=300)})
        accounts = pd.DataFrame({"id": np.arange(300), "tenure": tenure,
                                 "y": (tenure + rng.normal(scale=0.3, size=300) > 0).astype(int)})
        full = people.merge(accounts, on="id")
    """) + drifted_split("tenure", ["age", "tenure"]), "y", "model", None),
}

OUTCOMES = ("positive_outcome_label", "negative_outcome_label")
MODEL_TESTS = ["scan_accuracy_metrics", "scan_drift_metrics", "scan_target_drift_metrics", "scan_concept_drift_metrics"]
# Thresholds no figure meets, so that every figure is reported as an issue.
REPORT_ALL = {
    "scan_accuracy_metrics": {"thresholds": {m: [1.5, 2.0] for m in ("accuracy", "true_pos_rate", "true_neg_rate")}},
    "scan_drift_metrics": {"thresholds": {"kolmogorov_smirnov": [1.5, 2.0]}, "drift_measures": ["kolmogorov_smirnov"],
                           "ignore_lower_threshold": False},
    "scan_target_drift_metrics": {"thresholds": {"kolmogorov_smirnov": [1.5, 2.0]},
                                  "drift_measures": ["kolmogorov_smirnov"], "ignore_lower_threshold": False},
}


def notebook(text):
    """The script as notebook cells: one cell per statement line."""
    cells = [{"cell_type": "code", "metadata": {}, "outputs": [], "execution_count": None, "source": line}
             for line in text.splitlines()]
    return json.dumps({"cells": cells, "metadata": {}, "nbformat": 4, "nbformat_minor": 5})


@pytest.fixture(scope="module")
def scans(shared_daemon, tmp_path_factory):
    """Scans a script once per (name, form) and keeps the replies."""
    base = tmp_path_factory.mktemp("model_road")
    done = {}

    def scan(name, form="script", text=None):
        key = (name, form, text)
        if key not in done:
            text_ = text or CASES[name][0]
            path = base / (f"{name}_{len(done)}.py" if form == "script" else f"{name}_{len(done)}.ipynb")
            path.write_text(text_ if form == "script" else notebook(text_))
            replies = shared_daemon.request({"action": "scan", "path": {"file": str(path), "workspace": str(base)}},
                                            timeout=180)
            assert replies[-1]["type"] == "recommendations", replies[-1]
            [lineage] = [r for r in replies if r["type"] == "df_lineage"]
            assert lineage["scan_error"] is None, lineage["scan_error"]
            done[key] = (str(path), lineage, replies[-1]["result"])
        return done[key]

    return scan


def model_recs(recs):
    return [r for r in recs if "model" in r["content"]["parameters"]]


def run(daemon, path, rec, extra=None):
    config = json.loads(json.dumps(rec["content"]))
    config["parameters"].update(extra or {})
    [reply] = daemon.request({"action": "test", "test_id": rec["test_id"], "path": path, "line_no": rec["line_no"],
                              "test_config": config}, timeout=180)
    assert reply["type"] == "test_result", reply
    return reply["result"]


def figures(result):
    return sorted((i["name"], i["feature"], i["metric"], i["measure"], i["metric_value"], i["measure_value"])
                  for i in result["result"]["issues"])


def column_of(feature, columns):
    """The script's column behind a test's feature: an array's columns are numbered from 1."""
    by_position = re.fullmatch(r"ndarray_\S+_col(\d+)", feature)
    return columns[int(by_position.group(1)) - 1] if by_position else feature


def user_data(name):
    """The script's own values, from running its text here: the rows the tests must see."""
    text, target, model, _ = CASES[name]
    ns = {}
    exec(compile(text, name, "exec"), ns)
    return ns, ns[model], ns["train"][target], ns["y_test"]


@pytest.mark.parametrize("form", ["script", "notebook"])
@pytest.mark.parametrize("name", list(CASES))
def test_every_recommended_model_test_runs_on_the_scripts_data(shared_daemon, scans, name, form):
    path, _, recs = scans(name, form)
    ns, model, y_train, y_test = user_data(name)
    continuous = name == "regressor"
    recommended = [r["content"]["alias"] for r in model_recs(recs)]
    # One model, the one the script fits: a pipeline's own step gets no tests of its own.
    assert recommended == [t for t in MODEL_TESTS if not (continuous and t == "scan_accuracy_metrics")]
    assert {r["content"]["metadata"]["parameters"]["model"]["names"][0] for r in model_recs(recs)} == {CASES[name][2]}
    n_lines = len(CASES[name][0].splitlines())
    for rec in model_recs(recs):
        alias = rec["content"]["alias"]
        assert 1 <= rec["line_no"] <= n_lines
        result = run(shared_daemon, path, rec, REPORT_ALL.get(alias))
        issues = result["result"]["issues"]
        if alias == "scan_accuracy_metrics":
            # The outcome labels are the model's classes: the last favourable, the first not.
            params = rec["content"]["parameters"]
            classes = list(model.classes_)
            assert (params["positive_outcome_label"], params["negative_outcome_label"]) == (classes[-1], classes[0])
            preds = model.predict(ns["X_test"])
            expected = {"accuracy": accuracy_score(y_test, preds),
                        "true_pos_rate": recall_score(y_test, preds, labels=[classes[-1]], average=None)[0],
                        "true_neg_rate": recall_score(y_test, preds, labels=[classes[0]], average=None)[0]}
            got = {i["metric"]: i["metric_value"] for i in issues}
            assert got == pytest.approx(expected, abs=1e-9), (got, expected)
        elif alias == "scan_drift_metrics":
            columns = list(ns["X_train"].columns)
            numeric = [f for f in columns if ns["X_train"][f].dtype.kind in "fi"]
            got = {column_of(i["feature"], columns): i["measure_value"] for i in issues}
            got = {f: v for f, v in got.items() if f in numeric}
            expected = {f: ks_2samp(ns["X_train"][f], ns["X_test"][f]).pvalue for f in numeric}
            assert got == pytest.approx(expected, abs=1e-9)
        elif alias == "scan_target_drift_metrics" and y_test.dtype.kind in "biuf":
            [issue] = issues
            expected = ks_2samp(np.asarray(y_train, float), np.asarray(y_test, float)).pvalue
            assert issue["measure_value"] == pytest.approx(expected, abs=1e-9)
        else:
            assert result["test_ran"] is True
            # An array's columns are named after their position.
            features = {i["feature"] for i in issues if not re.fullmatch(r"ndarray_\S+_col\d+", i["feature"])}
            assert features <= set(ns["X_train"].columns) | {CASES[name][1]}


@pytest.mark.parametrize("form", ["script", "notebook"])
@pytest.mark.parametrize("name", list(CASES))
def test_every_failed_model_test_is_traced_to_lines_of_the_script(shared_daemon, scans, name, form):
    path, _, recs = scans(name, form)
    n_lines = len(CASES[name][0].splitlines())
    traced = set()
    for rec in model_recs(recs):
        alias = rec["content"]["alias"]
        result = run(shared_daemon, path, rec)
        if not result["result"]["issues"]:
            continue
        # An accuracy test's walk runs with its outcome labels: without them
        # a target of text classes would be refused.
        if alias == "scan_accuracy_metrics":
            check = result["rca_config"]["tests"]["config"]["check"]["scan_accuracy_metrics"]
            assert {k: check[k] for k in OUTCOMES} == {k: rec["content"]["parameters"][k] for k in OUTCOMES}
        [reply] = shared_daemon.request({"action": "rca", "test_id": rec["test_id"], "path": path,
                                         "test_config": rec["content"], "rca_config": result["rca_config"]},
                                        timeout=300)
        assert reply["type"] == "rca_result", reply
        text = reply["result"]["interpretation"]
        lines = [int(n) for n in re.findall(r"created on line (\d+)", text)]
        assert lines and all(1 <= n <= n_lines for n in lines), text
        traced.add(alias)
    planted = {"regressor": {"scan_target_drift_metrics"}, "assign": {"scan_concept_drift_metrics"},
               "merge": {"scan_concept_drift_metrics"},
               # Its shallow tree finds too few of the first class ("high").
               "text_classes": {"scan_accuracy_metrics"}}
    assert planted.get(name, set()) <= traced


@pytest.mark.parametrize("name, feature, root_line", [
    # c is made on line 7: the frame before it lacks c, so c's walk ends at `full`.
    ("assign", "c", 7),
    # tenure comes from `accounts` (line 7); `people` lacks it.
    ("merge", "tenure", 7),
])
def test_a_parent_without_a_feature_ends_that_features_walk(shared_daemon, scans, name, feature, root_line):
    path, _, recs = scans(name)
    [rec] = [r for r in model_recs(recs) if r["content"]["alias"] == "scan_concept_drift_metrics"]
    result = run(shared_daemon, path, rec)
    assert feature in {i["feature"] for i in result["result"]["issues"]}
    [reply] = shared_daemon.request({"action": "rca", "test_id": rec["test_id"], "path": path,
                                     "test_config": rec["content"], "rca_config": result["rca_config"]}, timeout=300)
    assert reply["type"] == "rca_result", reply
    text = reply["result"]["interpretation"]
    [root] = [para for para in text.split("Root cause of issue")[1:] if f'for feature "{feature}"' in para]
    # The last context that still shows the issue on the feature, within the lineage that has it.
    comparison = root.split(" compared with ")[1]
    assert int(re.search(r"created on line (\d+)", comparison).group(1)) >= root_line, root


@pytest.mark.parametrize("name", [n for n, case in CASES.items() if case[3]])
def test_the_named_twin_gives_the_same_answers(shared_daemon, scans, name):
    path, lineage, recs = scans(name)
    twin_path, twin_lineage, twin_recs = scans(name, "script", CASES[name][3])
    assert [r["content"]["alias"] for r in model_recs(recs)] == [r["content"]["alias"] for r in model_recs(twin_recs)]
    for rec, twin in zip(model_recs(recs), model_recs(twin_recs)):
        extra = REPORT_ALL.get(rec["content"]["alias"])
        assert figures(run(shared_daemon, path, rec, extra)) == figures(run(shared_daemon, twin_path, twin, extra))
    # The data the model holds without a name stays out of the lineage and gets no tests of its own.
    states = [o["label"] for o in json.loads(lineage["result"])["objects"] if o.get("shape") == "circle"]
    assert all(states), states
    twin_states = [o["label"] for o in json.loads(twin_lineage["result"])["objects"] if o.get("shape") == "circle"]
    assert set(states) <= set(twin_states)
    tested = {r["content"]["parameters"]["dataset"] for r in recs if "model" not in r["content"]["parameters"]}
    unnamed = {r["content"]["parameters"][k] for r in model_recs(recs) for k, meta in
               r["content"]["metadata"]["parameters"].items() if k != "model" and not meta["names"]}
    assert unnamed and not unnamed & tested


def test_a_model_test_of_an_earlier_scan_is_refused_after_a_rescan(shared_daemon, tmp_path):
    path = tmp_path / "rescanned.py"
    path.write_text(CASES["values"][0])
    scan = {"action": "scan", "path": {"file": str(path), "workspace": str(tmp_path)}}
    [*_, before] = shared_daemon.request(scan, timeout=180)
    [*_, after] = shared_daemon.request(scan, timeout=180)
    [old] = [r for r in model_recs(before["result"]) if r["content"]["alias"] == "scan_target_drift_metrics"]
    [reply] = shared_daemon.request({"action": "test", "test_id": old["test_id"], "path": str(path),
                                     "line_no": old["line_no"], "test_config": old["content"]})
    assert reply["type"] == "test_failure"
    assert reply["result"] == (f"The data this test names (its dataset) is no longer in the latest scan of {path}: "
                               "scan the file again and run a test that the new scan recommends")
    [new] = [r for r in model_recs(after["result"]) if r["content"]["alias"] == "scan_target_drift_metrics"]
    assert run(shared_daemon, str(path), new)["test_ran"] is True


# Scripts whose scored features have several one-column states of their length:
# name: (script, [(scored features, their labels as the script holds them, the labels' name in the scan or None)]).
# Two numeric features and a binary target in 300 rows, split in halves.
HALVES = """\
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
rng = np.random.default_rng(7)
a, b = rng.normal(size=300), rng.normal(size=300)
df = pd.DataFrame({"a": a, "b": b, "y": (a + b + rng.normal(size=300) > 0).astype(int)})
"""
FIT_AND_SCORE = "model = LogisticRegression().fit(X_train, y_train)\npreds = model.predict(X_test)\n"
TEST_PART = [("X_test", "y_test", "y_test")]
# Halves by position (both label parts as long as the scored rows), and a shuffled split of 225 and 75 rows.
SORTED_SPLIT = ('train, test = df.iloc[:150], df.iloc[150:]\n'
                'X_train, y_train = train[["a", "b"]], train["y"]\nX_test, y_test = test[["a", "b"]], test["y"]\n'
                "model = LogisticRegression().fit(X_train, y_train)\n")
SAMPLED_SPLIT = ('X, y = df[["a", "b"]], df["y"]\n'
                 "X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)\n"
                 "model = LogisticRegression().fit(X_train, y_train)\n")
LABEL_CASES = {
    "split_frames": (HALVES + 'X, y = df[["a", "b"]], df["y"]\n'
                     "X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.5, random_state=0)\n"
                     + FIT_AND_SCORE, TEST_PART),
    "split_arrays": (HALVES + 'X, y = df[["a", "b"]].to_numpy(), df["y"].to_numpy()\n'
                     "X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.5, random_state=0)\n"
                     + FIT_AND_SCORE, TEST_PART),
    # The training labels are made first: the first state of the length.
    "halves_frames": (HALVES + "train, test = train_test_split(df, test_size=0.5, random_state=0)\n"
                      'X_train, y_train = train[["a", "b"]], train["y"]\n'
                      'X_test, y_test = test[["a", "b"]], test["y"]\n' + FIT_AND_SCORE, TEST_PART),
    "halves_arrays": (HALVES + "train, test = train_test_split(df, test_size=0.5, random_state=0)\n"
                      'X_train, y_train = train[["a", "b"]].to_numpy(), train["y"].to_numpy()\n'
                      'X_test, y_test = test[["a", "b"]].to_numpy(), test["y"].to_numpy()\n' + FIT_AND_SCORE,
                      TEST_PART),
    # No named labels of that length: the columns `df.a` and `df.b` read for the target are features of X.
    "feature_columns": (HALVES + 'X = df[["a", "b"]]\n'
                        "model = LogisticRegression().fit(X, (df.a + df.b > 0).astype(int))\n"
                        "preds = model.predict(X)\n", [("X", "(df.a + df.b > 0).astype(int)", None)]),
    # Scored on the training part first, then on the test part (225 and 75 rows).
    "scored_twice": (HALVES + 'X, y = df[["a", "b"]], df["y"]\n'
                     "X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)\n"
                     "model = LogisticRegression().fit(X_train, y_train)\n"
                     "train_acc = model.score(X_train, y_train)\ntest_acc = model.score(X_test, y_test)\n",
                     [("X_train", "y_train", "y_train")] + TEST_PART),
    # Scored on reordered rows, the script pairing them with their labels by index: the test pairs them so too,
    # the test labels (same rows, another order) chosen over the training labels of the same length.
    "sorted_rows": (HALVES + SORTED_SPLIT + 'X_eval = X_test.sort_values("a")\npreds = model.predict(X_eval)\n'
                    "acc = (preds == y_test.loc[X_eval.index]).mean()\n",
                    [("X_eval", "y_test.loc[X_eval.index]", "y_test")]),
    "sampled_rows": (HALVES + SAMPLED_SPLIT + "X_eval = X_test.sample(frac=1, random_state=0)\n"
                     "preds = model.predict(X_eval)\nacc = (preds == y_test.loc[X_eval.index]).mean()\n",
                     [("X_eval", "y_test.loc[X_eval.index]", "y_test")]),
    # Their named twins: the labels of the scored rows in a variable, in the rows' order.
    "sorted_rows_named": (HALVES + SORTED_SPLIT + 'X_eval = X_test.sort_values("a")\n'
                          "y_eval = y_test.loc[X_eval.index]\npreds = model.predict(X_eval)\n"
                          "acc = (preds == y_eval).mean()\n", [("X_eval", "y_eval", "y_eval")]),
    "sampled_rows_named": (HALVES + SAMPLED_SPLIT + "X_eval = X_test.sample(frac=1, random_state=0)\n"
                           "y_eval = y_test.loc[X_eval.index]\npreds = model.predict(X_eval)\n"
                           "acc = (preds == y_eval).mean()\n", [("X_eval", "y_eval", "y_eval")]),
    # Labels in an array have no row labels: they are paired row by row, as given, even where the scored
    # rows' labels are those of the array's positions reordered.
    "sorted_rows_array_labels": (HALVES + 'X, y = df[["a", "b"]], df["y"].to_numpy()\n'
                                 "X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, "
                                 "random_state=0)\nmodel = LogisticRegression().fit(X_train, y_train)\n"
                                 'X_eval = X_test.reset_index(drop=True).sort_values("a")\n'
                                 "preds = model.predict(X_eval)\n", [("X_eval", "y_test", "y_test")]),
    # Scored on a frame made by `assign` from a column of a feature: that column (`X_test.a`, over the scored
    # rows) is a feature, never the labels.
    "assigned_feature": (HALVES + SORTED_SPLIT + "X_eval = X_test.assign(a=X_test.a * 1.5)\n"
                         "preds = model.predict(X_eval)\n", [("X_eval", "y_test", "y_test")]),
    "assigned_only_feature": (HALVES + 'X, y = df[["a"]], df["y"]\n'
                              "X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, "
                              "random_state=0)\nmodel = LogisticRegression().fit(X_train, y_train)\n"
                              "X_eval = X_test.assign(a=X_test.a * 1.5)\npreds = model.predict(X_eval)\n",
                              [("X_eval", "y_test", "y_test")]),
}
REORDERED = ("sorted_rows", "sampled_rows")
ASSIGNED = ("assigned_feature", "assigned_only_feature")


@pytest.mark.parametrize("name", REORDERED)
def test_the_reordered_rows_are_not_those_of_their_labels_row_by_row(name):
    # Row by row, the scored rows would meet the labels of other rows: the cases above tell the two pairings apart.
    text, [(scored, truth, _)] = LABEL_CASES[name]
    ns = {}
    exec(compile(text, name, "exec"), ns)
    preds = ns["model"].predict(ns[scored])
    assert accuracy_score(ns["y_test"].to_numpy(), preds) < accuracy_score(eval(truth, ns), preds) - 0.2


@pytest.mark.parametrize("form", ["script", "notebook"])
@pytest.mark.parametrize("name", list(LABEL_CASES))
def test_the_accuracy_test_scores_the_labels_of_the_scored_rows(shared_daemon, scans, name, form):
    text, pairs = LABEL_CASES[name]
    path, _, recs = scans(name, form, text)
    ns = {}
    exec(compile(text, name, "exec"), ns)
    accuracy = [r for r in model_recs(recs) if r["content"]["alias"] == "scan_accuracy_metrics"]
    assert [r["content"]["metadata"]["parameters"]["dataset"]["names"] for r in accuracy] == [[p[0]] for p in pairs]
    for rec, (scored, truth, label_name) in zip(accuracy, pairs):
        if label_name:
            assert rec["content"]["metadata"]["parameters"]["dataset_label"]["names"] == [label_name]
        result = run(shared_daemon, path, rec, REPORT_ALL["scan_accuracy_metrics"])
        y_true, preds = eval(truth, ns), ns["model"].predict(ns[scored])
        expected = {"accuracy": accuracy_score(y_true, preds),
                    "true_pos_rate": recall_score(y_true, preds, labels=[1], average=None)[0],
                    "true_neg_rate": recall_score(y_true, preds, labels=[0], average=None)[0]}
        got = {i["metric"]: i["metric_value"] for i in result["result"]["issues"]}
        assert got == pytest.approx(expected, abs=1e-9), (scored, got, expected)


@pytest.mark.parametrize("name", ASSIGNED)
def test_every_model_test_on_an_assigned_frame_runs_with_the_scripts_labels(shared_daemon, scans, name):
    text, _ = LABEL_CASES[name]
    path, _, recs = scans(name, "script", text)
    assert [r["content"]["alias"] for r in model_recs(recs)] == MODEL_TESTS
    for rec in model_recs(recs):
        meta = rec["content"]["metadata"]["parameters"]
        scored = "dataset" if rec["content"]["alias"] == "scan_accuracy_metrics" else "comparison_dataset"
        assert meta[scored]["names"] == ["X_eval"] and meta[scored + "_label"]["names"] == ["y_test"], meta
        result = run(shared_daemon, path, rec, REPORT_ALL.get(rec["content"]["alias"]))
        assert result["test_ran"] is True
