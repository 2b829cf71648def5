"""The scanner builds its source trees without astroid's inference transforms.

Those transforms (the plugins for dataclasses, named tuples, enums, typing and
the like) only prepare answers for inference; the scan reads the tree's
statements, names, lines and source text. Each script below is scanned in a
fresh process twice, once as the scanner parses and once with the transforms
applied, and the two reports must agree state by state and in the lineage graph.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "..", "..", "examples")

DATACLASS_FRAMES = """\
from dataclasses import dataclass, field
import pandas as pd
from sklearn.datasets import load_iris


@dataclass
class Split:
    frame: pd.DataFrame
    label: str = "target"
    columns: list = field(default_factory=list)

    def features(self) -> pd.DataFrame:
        return self.frame.drop(columns=[self.label])


def load() -> pd.DataFrame:
    return load_iris(as_frame=True).frame


def clean(df: pd.DataFrame) -> pd.DataFrame:
    out = df.dropna()
    return out.reset_index(drop=True)


data = clean(load())
split = Split(data, columns=list(data.columns))
X = split.features()
y = data[split.label]
"""

PLUGIN_SHAPES = """\
import enum
import typing
from collections import namedtuple
from functools import partial

import numpy as np
import pandas as pd


class Kind(enum.Enum):
    RAW = "raw"
    CLEAN = "clean"


Pair = namedtuple("Pair", "left right")


class Row(typing.NamedTuple):
    key: int
    value: float


def scaled(frame: pd.DataFrame, by: float) -> pd.DataFrame:
    return frame.assign(value=frame["value"] * by)


raw = pd.DataFrame([Row(i, i * 0.5) for i in range(20)])
halve = partial(scaled, by=0.5)
half = halve(raw)
pair = Pair(raw, half)
merged = pd.merge(pair.left, pair.right, on="key", suffixes=("_raw", "_half"))
merged["kind"] = [Kind.RAW.value if i % 2 else Kind.CLEAN.value for i in range(len(merged))]
wide = merged.assign(sample_id=np.arange(len(merged)), kind_code=merged["kind"].map({"raw": 0, "clean": 1}))
"""

LOOPS_AND_FUNCTIONS = """\
import pandas as pd

frames = []
for part in range(3):
    chunk = pd.DataFrame({"part": [part] * 4, "x": range(4)})
    frames.append(chunk)
whole = pd.concat(frames, ignore_index=True)


def summarise(frame):
    grouped = frame.groupby("part")
    return grouped.agg(total=("x", "sum"))


summary = summarise(whole)
"""

RAISES = """\
import pandas as pd

frame = pd.DataFrame({"a": [1, 2, None]})
filled = frame.fillna(0)
missing = filled["b"]
"""

# Runs in a fresh process: scans each script and prints what the scan reports,
# with the per-process identifiers (state ids, frame hashes) numbered in order
# of appearance.
REPORTER = textwrap.dedent("""\
    import json, re, sys
    import astroid, pandas, sklearn.linear_model
    from quor_lumbrel.engine.implementations.scanner import ast_parser
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    if sys.argv[1] == "transformed":
        def transformed(code, **ignored):
            transformed.calls += 1
            return astroid.parse(code)
        transformed.calls = 0
        ast_parser.parse = transformed

    IDS = re.compile(r"[0-9a-f]{32}|(?<=,)[0-9a-f]{16}\\b|[0-9a-f]{8}(?:-[0-9a-f]{4}){3}-[0-9a-f]{12}")

    def numbered(text):
        seen = {}
        return IDS.sub(lambda m: seen.setdefault(m.group(0), f"<{len(seen)}>"), text)

    def state_row(s):
        mapping = s.parent_func_mapping
        return [type(s).__name__, s.state_name, sorted(s.names), list(s.func_stack), s.line_no,
                None if s.node is None else s.node.as_string(),
                sorted(str(p.state_name) for p in s.parent),
                None if mapping is None else mapping.function_name]

    reports = []
    for path in sys.argv[2:]:
        with open(path) as f:
            source = f.read()
        result = DebuggerCodeScanner().scan_code(source, scan_globals={"__file__": path})
        errors = result.scan_errors
        reports.append({
            "states": [state_row(s) for s in result.values],
            "graph": json.loads(result.create_full_lineage_graph(graph_format="json")),
            "error": None if not errors else [errors["type"], errors["message"]],
        })
    if sys.argv[1] == "transformed":
        assert transformed.calls >= len(reports), transformed.calls
    print(numbered(json.dumps(reports)))
""")


def reports(mode, paths):
    env = {**os.environ, "PYTHONHASHSEED": "0", "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", REPORTER, mode, *paths], env=env, capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def scripts(tmp_path_factory):
    folder = tmp_path_factory.mktemp("scripts")
    paths = {}
    for name, text in [("dataclass_frames", DATACLASS_FRAMES), ("plugin_shapes", PLUGIN_SHAPES),
                       ("loops_and_functions", LOOPS_AND_FUNCTIONS), ("raises", RAISES)]:
        path = folder / f"{name}.py"
        path.write_text(text)
        paths[name] = str(path)
    paths["pipeline_example"] = os.path.abspath(os.path.join(EXAMPLES, "pipeline_script.py"))
    return paths


@pytest.fixture(scope="module")
def both(scripts):
    names = list(scripts)
    paths = [scripts[n] for n in names]
    return dict(zip(names, reports("plain", paths))), dict(zip(names, reports("transformed", paths)))


@pytest.mark.parametrize("name", ["dataclass_frames", "plugin_shapes", "loops_and_functions", "raises",
                                  "pipeline_example"])
def test_scan_reports_the_same_without_the_transforms(both, name):
    plain, transformed = both
    assert plain[name]["states"], "the script left no state to compare"
    assert plain[name] == transformed[name]


def test_the_scripts_report_what_they_hold(both):
    plain, _ = both
    assert plain["raises"]["error"][0] == "KeyError"
    named = {row[1] for row in plain["dataclass_frames"]["states"]}
    assert {"data", "X", "y"} <= named
    assert any(row[7] == "merged.assign" for row in plain["plugin_shapes"]["states"] if row[1] == "wide")
