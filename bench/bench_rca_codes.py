"""Drift and concept-drift root-cause scans of a table of numbers and many-valued text codes, against a random
forest fit and predict on the same table, measured in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_rca_codes.py [rows] [rounds] [scan,scan,...]
(the last argument picks scans by name, e.g. "drift,concept"; all by default)

Data (`codes_frame`): two frames of `rows` rows (default 20,000): 8 standard-normal numbers x0..x7, text
columns c10, c500 and c5000 of 10, 500 and 5,000 values ("v0", "v1", ...) drawn uniformly, a 0/1 group g
and a 0/1 target y = (x0 + 0.5 x1 - 0.8 g [c10 = v1] + noise > 0); inside c10 == v3 the comparison frame's
x0 moves by 2 and its y turns round. The columns c*, g and y are given as `cat_col`: the shape of a customer
or product table with codes and identifiers beside its numbers, where most of the drift search's candidates
are categories of the two wide columns.

Scans (snapshot methods with their defaults, in a SQLite library in a temporary folder):
  drift           `scan_drift_metrics_rca()`;
  drift psi+js    the same with `drift_measures=["psi", "jensen_shannon"]` (no Kolmogorov-Smirnov trees);
  concept         `scan_concept_drift_metrics_rca()`.
Baseline: scikit-learn's RandomForestClassifier(100 trees, all cores) fitted on the base frame (text columns
as their integer codes) and predicting it, timed just before each scan, so every ratio compares two figures
taken under the same load.

Prints one line per round and scan (seconds, ratio to the baseline, 1-minute load), then the range of each
ratio over the rounds.
"""
import os
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier

CATS = ["c10", "c500", "c5000", "g", "y"]


def codes_frame(rng, rows, shifted):
    cols = {f"x{i}": rng.normal(size=rows) for i in range(8)}
    for values in (10, 500, 5000):
        names = np.array([f"v{k}" for k in range(values)], dtype=object)
        cols[f"c{values}"] = names[rng.integers(0, values, rows)]
    cols["g"] = rng.integers(0, 2, rows)
    f = pd.DataFrame(cols)
    inside = f.c10 == "v3"
    if shifted:
        f.loc[inside, "x0"] += 2.0
    logit = f.x0 + 0.5 * f.x1 - 0.8 * f.g * (f.c10 == "v1")
    f["y"] = (logit + rng.normal(size=rows) > 0).astype(int)
    if shifted:
        f.loc[inside, "y"] = 1 - f.loc[inside, "y"]
    return f


def codes_pair(project, base, later):
    from quor_lumbrel.core.datasets import SimpleDatasetBuilder

    def make(f):
        return SimpleDatasetBuilder.dataset(features=f, label="y", cat_col=CATS, register_creation=False)

    return project.snapshots.create(name="codes", model=None, dataset=make(base), comparison_dataset=make(later))


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    picked = sys.argv[3].split(",") if len(sys.argv) > 3 else None
    warnings.simplefilter("ignore")
    from quor_lumbrel.core.db.models import session as session_module

    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    from quor_lumbrel.core import projects

    rng = np.random.default_rng(0)
    base, later = codes_frame(rng, rows, False), codes_frame(rng, rows, True)
    pair = codes_pair(projects.open("bench"), base, later)
    x = base.drop(columns="y").apply(lambda c: c if c.dtype.kind in "biuf" else pd.factorize(c)[0]).to_numpy()
    y = base.y.to_numpy()

    def forest():
        return RandomForestClassifier(n_estimators=100, n_jobs=-1).fit(x, y).predict(x)

    scans = {
        "drift": lambda: pair.scan_drift_metrics_rca(),
        "drift psi+js": lambda: pair.scan_drift_metrics_rca(drift_measures=["psi", "jensen_shannon"]),
        "concept": lambda: pair.scan_concept_drift_metrics_rca(),
    }
    if picked:
        scans = {name: scan for name, scan in scans.items() if name in picked}
    ratios = {name: [] for name in scans}
    loads = []
    print(f"{rows} rows: x0..x7, c10, c500, c5000, g, y; {rounds} rounds, {os.cpu_count()} cores")
    for r in range(rounds):
        for name, scan in scans.items():
            start = time.perf_counter()
            forest()
            t_base = time.perf_counter() - start
            start = time.perf_counter()
            out = scan()
            t_scan = time.perf_counter() - start
            load = os.getloadavg()[0]
            loads.append(load)
            ratios[name].append((t_scan, t_scan / t_base))
            print(f"round {r + 1} {name:14s} scan {t_scan:7.2f} s  forest {t_base:5.2f} s  {t_scan / t_base:6.1f}x  "
                  f"segments/issues {len(out[0])}/{len(out[1])}  load {load:.1f}", flush=True)
    print(f"load (1 min) {min(loads):.1f}-{max(loads):.1f}")
    for name, got in ratios.items():
        secs, xs = [s for s, _ in got], [x for _, x in got]
        print(f"{name:14s} {min(secs):.2f}-{max(secs):.2f} s, {min(xs):.1f}-{max(xs):.1f}x the forest")


if __name__ == "__main__":
    main()
