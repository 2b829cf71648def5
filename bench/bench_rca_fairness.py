"""The individual-fairness root-cause search on a table of numbers and text codes, against a random forest
fit and predict on the same table, measured in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_rca_fairness.py [shape,shape,...] [rounds]
(shapes by name, "10k" and "20k" by default; 1 round by default)

Data: `rows` rows of 8 standard-normal numbers x0..x7, text columns of a few values drawn uniformly,
a 0/1 group g and a 0/1 target y = (x0 + 0.5 x1 - 0.8 g [c10 = v1] + noise > 0); the text columns,
g and y are given as categorical columns (a customer or product table with codes beside its numbers).
  10k   10,000 rows, text columns c10 and c20 (10 and 20 values);
  20k   20,000 rows, text columns c10, c500 and c5000 (10, 500 and 5,000 values).
Search: `scan_bias_metrics_rca(metric_filter=["individual_fairness"])` of a snapshot of the table as a
bias dataset (protected g, privileged 1) with the library's random forest preset, fitted before the round,
in a SQLite library in a temporary folder.
Baseline: scikit-learn's RandomForestClassifier(100 trees, all cores) fitted on the table (text as
codes) and predicting it, timed just before the search, so the ratio compares two figures taken under
the same load.

Targets: within 25x the forest at 10k; within 40x the forest at 20k.

Prints one line per round and shape: seconds, ratio to the forest, segments and issues, 1-minute load.
"""
import os
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier

SHAPES = {"10k": (10_000, (10, 20)), "20k": (20_000, (10, 500, 5_000))}


def table(rows, text_values, seed=0):
    """The search's table: numbers, text columns c<values>, the group g and the target y."""
    rng = np.random.default_rng(seed)
    cols = {f"x{i}": rng.normal(size=rows) for i in range(8)}
    for values in text_values:
        names = np.array([f"v{k}" for k in range(values)], dtype=object)
        cols[f"c{values}"] = names[rng.integers(0, values, rows)]
    f = pd.DataFrame(cols)
    f["g"] = rng.integers(0, 2, rows)
    logit = f.x0 + 0.5 * f.x1 - 0.8 * f.g * (f.c10 == "v1")
    f["y"] = (logit + rng.normal(size=rows) > 0).astype(int)
    return f


def snapshot(project, frame):
    """A snapshot of `frame` as a bias dataset with the library's random forest, fitted."""
    from quor_lumbrel.core.biasparams import BiasParams
    from quor_lumbrel.core.datasets import BiasDatasetBuilder
    from quor_lumbrel.core.models import DefaultRandomForestClassifier

    cats = [c for c in frame.columns if c.startswith("c")] + ["g", "y"]
    bp = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    ds = BiasDatasetBuilder.dataset(frame, label="y", bias_params=bp, cat_col=cats, register_creation=False)
    model = DefaultRandomForestClassifier()
    model.fit(ds.features_training, ds.target_training)
    return project.snapshots.create(name="fairness", dataset=ds, model=model, bias_params=bp)


def search(snap):
    return snap.scan_bias_metrics_rca(metric_filter=["individual_fairness"])


def forest_seconds(frame):
    x = frame.drop(columns="y").apply(
        lambda c: c if pd.api.types.is_numeric_dtype(c) else pd.factorize(c, sort=True)[0])
    x, y = x.to_numpy(), frame.y.to_numpy()
    start = time.perf_counter()
    RandomForestClassifier(n_estimators=100, n_jobs=-1, random_state=0).fit(x, y).predict(x)
    return time.perf_counter() - start


def main():
    warnings.simplefilter("ignore")
    picked = sys.argv[1].split(",") if len(sys.argv) > 1 else list(SHAPES)
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    from quor_lumbrel.core.db.models import session as session_module

    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    from quor_lumbrel.core import projects

    project = projects.open("bench")
    print(f"{os.cpu_count()} cores, {rounds} rounds", flush=True)
    for r in range(rounds):
        for name in picked:
            rows, values = SHAPES[name]
            frame = table(rows, values)
            snap = snapshot(project, frame)
            t_base = forest_seconds(frame)
            start = time.perf_counter()
            out = search(snap)
            t_scan = time.perf_counter() - start
            print(f"round {r + 1} {name} ({rows} rows, text columns of {'/'.join(map(str, values))} values): "
                  f"search {t_scan:7.2f} s  forest {t_base:5.2f} s  {t_scan / t_base:6.1f}x  "
                  f"segments/issues {len(out[0])}/{len(out[1])}  load {os.getloadavg()[0]:.1f}", flush=True)


if __name__ == "__main__":
    main()
