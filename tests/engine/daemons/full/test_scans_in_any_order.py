"""One daemon, many scripts, as the IDE drives it: `scan`, `test` of every recommendation with its content
unchanged, `rca` of every test with issues. A script's lineage, recommendations, figures and root causes are
the same whichever scripts the daemon scanned before it (from another path, or from the same path before an
edit) as when it is the first scan of a fresh daemon, in the plain daemon and in the IPython one."""
import ast
import json
import re
import textwrap

import pytest

from ..conftest import ide_client

SCRIPTS = {
    # A tuple statement of masked frames: the mask's own operators return values too.
    "masked_split": textwrap.dedent("""\
        import pandas as pd
        df = pd.DataFrame({'temp': [1.0, 2, 3, 4, 5, 6], 'rain': [0, 1, 0, 1, 0, 1]})
        cut = df['temp'] > 3
        train, test = df[~cut], df[cut]
        X_train, y_train = train[['temp']], train['rain']
        X_test, y_test = test[['temp']], test['rain']
    """),
    "position_split": textwrap.dedent("""\
        import numpy as np
        import pandas as pd
        rng = np.random.default_rng(3)
        houses = pd.DataFrame({'size': rng.normal(size=40), 'rooms': rng.integers(1, 6, 40)})
        train, test = houses.iloc[:30], houses.iloc[30:]
        X_train, y_train = train[['size']], train['rooms']
        X_test, y_test = test[['size']], test['rooms']
    """),
    "user_functions": textwrap.dedent("""\
        import pandas as pd
        def load_a():
            loaded = pd.DataFrame({'a': [1.0, 2, 3, 40]})
            return loaded
        def load_b():
            frame = pd.DataFrame({'b': [3.0, 4, 5, 6]})
            return frame
        def split(frame):
            return frame.head(2), frame.tail(2)
        x, y = load_a(), load_b()
        first, last = split(x)
    """),
    # A model scored on a frame made by `assign`, its test part drifted.
    "assigned_features": textwrap.dedent("""\
        import numpy as np
        import pandas as pd
        from sklearn.linear_model import LogisticRegression
        rng = np.random.default_rng(0)
        a, b = rng.normal(size=120), rng.normal(size=120)
        df = pd.DataFrame({'a': a, 'b': b, 'y': (a + b + rng.normal(size=120) > 0).astype(int)})
        train, test = df.iloc[:80], df.iloc[80:]
        test = test.assign(b=test.b + 3)
        X_train, y_train = train[['a', 'b']], train['y']
        X_test, y_test = test[['a', 'b']], test['y']
        clf = LogisticRegression().fit(X_train, y_train)
        X_eval = X_test.assign(a=X_test.a * 1.5)
        preds = clf.predict(X_eval)
    """),
}


def every_ordered_pair(names):
    """An order of scans in which each script follows each other one (a circuit through every ordered pair)."""
    left = {n: [m for m in names if m != n] for n in names}
    stack, order = [names[0]], []
    while stack:
        if left[stack[-1]]:
            stack.append(left[stack[-1]].pop())
        else:
            order.append(stack.pop())
    return order[::-1]


def without_ids(text):
    """A text without the object ids and state ids that differ from run to run."""
    return re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|\b\d{9,}\b", "#", text)


def lineage_of(reply):
    graph = json.loads(reply["result"])
    labels = {o["_gvid"]: o["label"] for o in graph["objects"]}
    return (sorted(labels.values()), sorted((labels[e["tail"]], labels[e["head"]]) for e in graph.get("edges", [])),
            reply["scan_error"])


def seen(daemon, path, text):
    """Everything the IDE shows of one scan of `text` at `path`, without the ids of the run."""
    path.write_text(text)
    replies = daemon.request({"action": "scan", "path": {"file": str(path), "workspace": str(path.parent)}},
                             timeout=180)
    assert [r["type"] for r in replies] == ["df_lineage", "recommendations"], replies
    lineage, recs = replies
    recommended, figures, causes = [], [], []
    for rec in recs["result"]:
        names = {k: (v["names"], v["line_no"]) for k, v in rec["content"]["metadata"]["parameters"].items()}
        recommended.append((rec["content"]["alias"], rec["code_line"], rec["line_no"], sorted(names.items())))
        [reply] = daemon.request({"action": "test", "test_id": rec["test_id"], "path": str(path),
                                  "line_no": rec["line_no"], "test_config": rec["content"]}, timeout=180)
        assert reply["type"] == "test_result", reply
        result = reply["result"]
        figures.append((rec["content"]["alias"], result["test_ran"], without_ids(json.dumps(result["result"]["issues"]))))
        if result["result"]["issues"]:
            [cause] = daemon.request({"action": "rca", "test_id": rec["test_id"], "path": str(path),
                                      "test_config": rec["content"], "rca_config": result["rca_config"]}, timeout=300)
            assert cause["type"] == "rca_result", cause
            causes.append((rec["content"]["alias"], without_ids(cause["result"]["interpretation"])))
    return {"lineage": lineage_of(lineage), "recommendations": sorted(recommended), "figures": sorted(figures),
            "root causes": sorted(causes)}


@pytest.fixture(scope="module")
def first_scans(any_daemon, tmp_path_factory):
    """Each script as the first scan of a daemon of the same kind, started for it alone."""
    out = {}
    for name, text in SCRIPTS.items():
        base = tmp_path_factory.mktemp(f"fresh-{name}")
        home = base / "home"
        home.mkdir()
        with ide_client.DaemonClient(ide_client.isolated_env(str(home)), cwd=str(base),
                                     python=any_daemon.python) as fresh:
            fresh.start(120)
            out[name] = seen(fresh, base / f"{name}.py", text)
    return out


def test_a_scan_is_the_same_after_any_other(any_daemon, first_scans, tmp_path):
    order = every_ordered_pair(list(SCRIPTS))
    assert {(a, b) for a, b in zip(order, order[1:])} == {(a, b) for a in SCRIPTS for b in SCRIPTS if a != b}
    for i, name in enumerate(order):
        # every other scan rewrites the path of the scan before it
        path = tmp_path / (f"{order[i - 1]}_{i - 1}.py" if i % 2 else f"{name}_{i}.py")
        after = order[i - 1] if i else None
        assert seen(any_daemon, path, SCRIPTS[name]) == first_scans[name], (name, "after", after)


def test_the_masked_split_is_drawn_and_recommended_as_its_text_reads(first_scans):
    text = SCRIPTS["masked_split"]
    bound = {}  # name: (line, the text of its own value element)
    for stmt in ast.parse(text).body:
        if isinstance(stmt, ast.Assign) and isinstance(stmt.targets[0], ast.Tuple):
            for target, value in zip(stmt.targets[0].elts, stmt.value.elts):
                bound[target.id] = (stmt.lineno, ast.unparse(value))
    scan = first_scans["masked_split"]
    _, edges, _ = scan["lineage"]
    for name, (_, element) in bound.items():
        # the element's operation leads to the name, and only there
        assert {head for tail, head in edges if tail == element} == {name}, (name, edges)
        reads = {n.id for n in ast.walk(ast.parse(element)) if isinstance(n, ast.Name)}
        assert {tail for tail, head in edges if head == element} == reads, (element, edges)
    for alias, code_line, line_no, params in scan["recommendations"]:
        names, _ = dict(params)["dataset"]
        if names[0] in bound:
            line, element = bound[names[0]]
            assert (code_line, line_no) == (f"Line {line}: {names[0]} = {element}", line), alias
    assert {dict(p)["dataset"][0][0] for _, _, _, p in scan["recommendations"]} >= {"X_train", "y_train", "X_test",
                                                                                    "y_test"}
