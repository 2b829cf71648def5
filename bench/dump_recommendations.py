"""Prints every recommendation the daemon makes for a set of scripts: for each,
in the order the daemon publishes them, the rank, the test, the code line and
the whole configuration. Object ids and state ids are replaced by the place of
their state in the scan result and test ids lose their random part, so that two
builds' output can be compared as text (a speed change must leave it byte for
byte as it was). The scripts: the example pipeline, the scripts of the tests
that scan and recommend, a few lineages of merges, joins, dropped and re-added
columns and models, and the wide scripts of bench/bench_wide_scripts.py at
small sizes. A state's parents are a set whose order follows the addresses of
the values, which differ from one process to the next; the dump hands the
recommenders each parent set as an ordered view, in the order of the states in
the scan result, so that the order they find ancestors in is the same in every
run.

    PYTHONPATH=build/dev-build/dev python bench/dump_recommendations.py > new.txt
    PYTHONPATH=../other/build/dev-build/dev python bench/dump_recommendations.py > old.txt

With --pad N, every script is scanned with N lines put in (comment lines
before its first line, `pass` lines spread between its top-level statements,
or `pass` lines after its last, as --pad-place says), which takes each past
the length where a text runs in parts; the lines of the dump are given back
as those of the unpadded script, so the dump equals the unpadded one.
"""
import argparse
import ast
import json
import os
import re
import sys
import tempfile
import textwrap

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from bench_wide_scripts import wide_script  # noqa: E402

TEST_SCRIPTS = [
    "tests/engine/implementations/test_recommenders/test_recommendations_after_a_scan.py",
    "tests/engine/daemons/full/test_data_test_road.py",
    "tests/engine/daemons/full/test_protocol_as_documented.py",
]

LINEAGES = {
    "merge and concat": '''
import numpy as np
import pandas as pd
rng = np.random.default_rng(3)
left = pd.DataFrame({"id": range(40), "x": rng.normal(size=40), "g": rng.integers(0, 3, 40)})
right = pd.DataFrame({"id": range(40), "y": rng.normal(size=40), "h": rng.choice(["u", "v"], 40)})
both = left.merge(right, on="id")
more = both.assign(z=both.x * both.y)
stacked = pd.concat([more, more.head(5)])
means = stacked.groupby("g", as_index=False)[["x", "y"]].mean()
''',
    "dropped and re-added": '''
import pandas as pd
raw = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [5, 6, 7, 8], "c": ["p", "q", "p", "q"]})
step1 = raw.drop(columns=["b"])
step2 = step1.assign(b=step1.a * 2)
step3 = step2.assign(d=step2.b + 1).drop(columns=["a"])
step4 = step3.join(raw[["a"]])
final = step4.rename(columns={"d": "e"})
''',
    "categories and dates": '''
import pandas as pd
raw = pd.DataFrame({"when": ["2024-01-0%d" % (i % 9 + 1) for i in range(60)],
                    "kind": ["red", "blue", "green"] * 20,
                    "code": ["A-1", "B-2", "C-3", "D-4"] * 15,
                    "mail": ["x%d@example.org" % i for i in range(60)],
                    "n": list(range(60))})
typed = raw.assign(when=pd.to_datetime(raw.when))
kinds = typed[typed.kind != "red"]
counts = kinds.groupby("kind").size().reset_index(name="rows")
''',
    "two chains and a model": '''
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
rng = np.random.default_rng(0)
a = pd.DataFrame({"f%d" % i: rng.normal(size=60) for i in range(4)})
b = pd.DataFrame({"k": rng.integers(0, 2, 60), "f9": rng.normal(size=60)})
for i in range(3):
    a = a.assign(**{"s%d" % i: a["f%d" % i] * 2})
    b = b.assign(**{"t%d" % i: b.f9 + i})
data = pd.concat([a, b], axis=1)
X = data.drop(columns=["k"])
y = data["k"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.3, random_state=1)
model = LogisticRegression(max_iter=200).fit(X_train, y_train)
''',
}

WIDE = [("add", 5), ("add", 20), ("add", 40), ("rewrite", 10), ("rewrite", 40)]


def script_of(path):
    """The text of the module-level SCRIPT of a test file."""
    with open(os.path.join(ROOT, path)) as f:
        tree = ast.parse(f.read())
    for node in tree.body:
        if isinstance(node, ast.Assign) and [getattr(t, "id", None) for t in node.targets] == ["SCRIPT"]:
            value = node.value
            if isinstance(value, ast.Call):  # textwrap.dedent("...")
                return textwrap.dedent(ast.literal_eval(value.args[0]))
            return ast.literal_eval(value)
    raise LookupError(f"no SCRIPT in {path}")


def scripts():
    with open(os.path.join(ROOT, "examples", "pipeline_script.py")) as f:
        yield "examples/pipeline_script.py", f.read()
    for path in TEST_SCRIPTS:
        yield path, script_of(path)
    yield from LINEAGES.items()
    for kind, n in WIDE:
        yield f"wide {kind} N={n}", wide_script(n, kind)


def pad(text, n, place):
    """The text with n lines put in at the place, and the line of the unpadded text each padded line comes from."""
    lines = text.splitlines()
    if place == "before":
        gaps = [0]
    elif place == "after":
        gaps = [len(lines)]
    else:
        gaps = sorted({node.end_lineno for node in ast.parse(text).body})
    each, extra = divmod(n, len(gaps))
    origin = list(range(1, len(lines) + 1))
    for k, gap in enumerate(sorted(gaps, reverse=True)):
        count = each + (extra if k == 0 else 0)
        lines[gap:gap] = ["# padding" if place == "before" else "pass"] * count
        origin[gap:gap] = [None] * count
    return "\n".join(lines) + "\n", dict(enumerate(origin, start=1))


def unpadded_lines(value, origin):
    """The record with its line numbers those of the unpadded script."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            if k == "line_no" and isinstance(v, int) and not isinstance(v, bool):
                v = origin.get(v, v)
            elif k == "code_line" and isinstance(v, str):
                m = re.match(r"Line (\d+):", v)
                if m:
                    v = f"Line {origin.get(int(m.group(1)), int(m.group(1)))}:" + v[m.end():]
            out[k] = unpadded_lines(v, origin)
        return out
    if isinstance(value, list):
        return [unpadded_lines(x, origin) for x in value]
    return value


def order_parents(result, reverse=False):
    """Whether a state has several parents."""
    states = list(result.values)
    place = {id(s): i for i, s in enumerate(states)}
    several = False
    for s in states:
        parents = sorted(s.parent, key=lambda p: place.get(id(p), len(states)), reverse=reverse)
        s.parent = dict.fromkeys(parents).keys()
        several = several or len(parents) > 1
    return several


def normalised(records, result, origin=None):
    states = list(result.values)
    objects, ids = {}, {}
    for i, s in enumerate(states):
        objects.setdefault(s.object_id, f"<object of state {i}>")
        ids[str(s.state_id)] = f"<state {i}>"

    def clean(v):
        if isinstance(v, dict):
            return {k: clean(x) for k, x in v.items()}
        if isinstance(v, (list, tuple)):
            return [clean(x) for x in v]
        if isinstance(v, int) and not isinstance(v, bool) and v in objects:
            return objects[v]
        if isinstance(v, str) and v in ids:
            return ids[v]
        return v

    for rec in records:
        rec = dict(rec)
        rec["test_id"] = re.sub(r"__[0-9a-f-]{36}$", "__<uuid>", rec["test_id"])
        if origin:
            rec = unpadded_lines(rec, origin)
        yield json.dumps(clean(rec), default=repr)


def scanned(scanner, texts):
    """(name, scan result) of each (name, text): the text scanned as a script file, as the daemon scans it."""
    from quor_lumbrel.engine.daemons import utils

    with tempfile.TemporaryDirectory() as folder:
        for name, text in texts:
            path = os.path.join(folder, "script.py")
            with open(path, "w") as f:
                f.write(text)
            cwd = os.getcwd()
            os.chdir(folder)
            try:
                result = utils.scan_file(code_scanner=scanner, path=path)
            finally:
                os.chdir(cwd)
            assert not result.scan_errors, (name, result.scan_errors)
            yield name, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pad", type=int, default=0, help="lines put in every script")
    ap.add_argument("--pad-place", choices=["before", "between", "after"], default="between")
    args = ap.parse_args()
    import pandas  # noqa: F401
    import sklearn  # noqa: F401
    from quor_lumbrel.engine.daemons import utils

    scanner = utils.default_code_scanner_factory(None)
    repository = utils.default_test_recommender_repo_factory()
    origins = {}

    def texts():
        for name, text in scripts():
            if args.pad:
                text, origins[name] = pad(text, args.pad, args.pad_place)
            yield name, text

    for name, result in scanned(scanner, texts()):
        for reverse in (False, True):
            if not order_parents(result, reverse) and reverse:
                break
            records = utils.generate_recommendations(recommender_repository=repository, scan_results=result)
            order = ", parents in reverse order" if reverse else ""
            print(f"== {name}{order}: {len(result.values)} states, {len(records)} recommendations")
            for line in normalised(records, result, origins.get(name)):
                print(line)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
