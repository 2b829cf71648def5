"""The first scan of a script in a fresh process, against the script's own run.

A daemon scans a script once, in a process that has scanned nothing yet: what
the first scan pays beyond the run (parsing the source, loading the tracer)
is what the user waits for. For each script it starts fresh processes that
import the data libraries, run the script untraced, then scan it once, and
prints the untraced time, the first scan's time and their ratio (medians over
--repeat processes):
  plain trees    the scanner as it is: source trees built without astroid's
                 inference transforms
  transformed    the same scan with the trees built with the transforms (the
                 statement parser's `parse` replaced by astroid.parse with its
                 defaults): the baseline, measured in the same run
The dataclass scripts show the difference: astroid's dataclass plugin infers
the field annotations, and one typed with a pandas frame makes it build
pandas' own modules as trees.

    PYTHONPATH=build/dev-build/dev python bench/first_scan.py [--repeat N] [--only TEXT]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

from scan_overhead import SCRIPTS as OVERHEAD_SCRIPTS

DATACLASS_FRAMES = '''
from dataclasses import dataclass, field
import numpy as np
import pandas as pd


@dataclass
class Split:
    frame: pd.DataFrame
    label: str = "target"
    columns: list = field(default_factory=list)

    def features(self) -> pd.DataFrame:
        return self.frame.drop(columns=[self.label])


@dataclass
class Scaler:
    mean: pd.Series
    std: pd.Series

    def apply(self, frame: pd.DataFrame) -> pd.DataFrame:
        return (frame - self.mean) / self.std


rng = np.random.default_rng(0)
data = pd.DataFrame(rng.normal(size=(20000, 6)), columns=list("abcdef"))
data["target"] = (data["a"] > 0).astype(int)
split = Split(data, columns=list(data.columns))
X = split.features()
scaler = Scaler(X.mean(), X.std())
scaled = scaler.apply(X)
y = data[split.label]
'''

SCRIPTS = [("dataclass over pandas frames", DATACLASS_FRAMES)] + [
    (name, text) for name, text in OVERHEAD_SCRIPTS
    if name in ("dataclass-heavy", "pandas/scikit-learn pipeline", "pandas merge + random forest")]

CHILD = '''
import json, sys, time
import numpy, pandas, sklearn.linear_model, sklearn.ensemble, sklearn.model_selection, sklearn.preprocessing
import astroid
from quor_lumbrel.engine.implementations.scanner import ast_parser
from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

mode, path = sys.argv[1], sys.argv[2]
if mode == "transformed":
    ast_parser.parse = lambda code, **ignored: astroid.parse(code)
with open(path) as f:
    source = f.read()
start = time.perf_counter()
exec(compile(source, path, "exec"), {"__name__": "__main__", "__file__": path})
plain = time.perf_counter() - start
scanner = DebuggerCodeScanner()
start = time.perf_counter()
scanner.scan_code(source, scan_globals={"__file__": path})
scan = time.perf_counter() - start
print(json.dumps({"plain": plain, "scan": scan}))
'''


def one(mode, path):
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    out = subprocess.run([sys.executable, "-c", CHILD, mode, path], env=env, capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    print(f"{'script':<32} {'mode':<12} {'untraced s':>10} {'first scan s':>12} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as folder:
        for name, text in SCRIPTS:
            if args.only and args.only not in name:
                continue
            path = os.path.join(folder, "script.py")
            with open(path, "w") as f:
                f.write(text)
            ratios = {}
            for mode in ("plain trees", "transformed"):
                runs = [one(mode.split()[0], path) for _ in range(args.repeat)]
                plain = statistics.median(r["plain"] for r in runs)
                scan = statistics.median(r["scan"] for r in runs)
                ratios[mode] = statistics.median(r["scan"] / r["plain"] for r in runs)
                print(f"{name:<32} {mode:<12} {plain:>10.3f} {scan:>12.3f} {ratios[mode]:>6.2f}x")
            print(f"{'':<32} {'gain':<12} {'':>10} {'':>12} "
                  f"{ratios['transformed'] / ratios['plain trees']:>6.2f}x")


if __name__ == "__main__":
    main()
