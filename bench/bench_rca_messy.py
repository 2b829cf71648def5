"""The drift root-cause search on messy copies of the mixed table, against the same search on the clean table,
measured in the same process.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_rca_messy.py [rows,rows,...] [rounds] [table,table,...]
(rows default "2000,20000"; tables by name, all by default)

Data: bench_rca_codes.py's table (`codes_frame`): two frames of `rows` rows, 8 standard-normal numbers
x0..x7, text columns c10, c500 and c5000 of 10, 500 and 5,000 values, a 0/1 group g and a 0/1 target y, the
comparison's x0 moved and its y turned round inside c10 == v3; c*, g and y given as `cat_col`. Its copies hold
what users' tables hold (the same cells of both frames changed, drawn with a seed of their own):
  clean    the table as it is;
  inf      2 % of x0 is +inf;
  gaps     5 % of each text column missing, None and NaN in turn;
  texts    each text column with 5 % missing (None and NaN), 3 % empty strings, 5 % non-ASCII texts
           ("é" and "名" before the code) and 5 % numeric strings ("17", "-3.5", "1e3"; no text column is
           all numbers, so the texts stay texts);
  numbers  each text column's codes written as numbers ("12" for "v12"), 2 % "n/a" and 5 % missing: a
           segment's texts may be read as numbers, as texts, or as numbers in one frame only (the
           Kolmogorov-Smirnov test reads a sample of numbers with gaps as numbers).

Scan: `scan_drift_metrics_rca()` with its defaults (psi, Jensen-Shannon and Kolmogorov-Smirnov trees over every
feature), in a SQLite library in a temporary folder. Prints one line per round, size and table (seconds, the
ratio to the clean table's time in the same round, segments and issues found, 1-minute load), then the range of
each ratio over the rounds.
"""
import os
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_rca_codes import CATS, codes_frame  # noqa: E402

TEXTS = ["c10", "c500", "c5000"]


def messy(frame, kind, seed):
    """A copy of `frame` holding the mess `kind` (see the module's text)."""
    f = frame.copy()
    rng = np.random.default_rng(seed)
    rows = len(f)
    if kind == "inf":
        f.loc[rng.random(rows) < 0.02, "x0"] = np.inf
    elif kind in ("gaps", "texts"):
        for c in TEXTS:
            col = f[c].to_numpy(dtype=object).copy()
            draw = rng.random(rows)
            gaps = np.flatnonzero(draw < 0.05)
            col[gaps[0::2]] = None
            col[gaps[1::2]] = np.nan
            if kind == "texts":
                empty = (draw >= 0.05) & (draw < 0.08)
                col[empty] = ""
                wide = np.flatnonzero((draw >= 0.08) & (draw < 0.13))
                col[wide] = [("é" if k % 2 else "名") + col[i] for k, i in enumerate(wide)]
                numbers = np.array(["17", "-3.5", "1e3", "0", "42"], dtype=object)
                numeric = np.flatnonzero((draw >= 0.13) & (draw < 0.18))
                col[numeric] = numbers[rng.integers(0, len(numbers), len(numeric))]
            f[c] = col
    elif kind == "numbers":
        for c in TEXTS:
            col = np.array([v[1:] for v in f[c]], dtype=object)
            draw = rng.random(rows)
            col[draw < 0.02] = "n/a"
            gaps = np.flatnonzero((draw >= 0.02) & (draw < 0.07))
            col[gaps[0::2]] = None
            col[gaps[1::2]] = np.nan
            f[c] = col
    return f


def pair(project, name, base, later):
    from quor_lumbrel.core.datasets import SimpleDatasetBuilder

    def make(f):
        return SimpleDatasetBuilder.dataset(features=f, label="y", cat_col=CATS, register_creation=False)

    return project.snapshots.create(name=name, model=None, dataset=make(base), comparison_dataset=make(later))


def tables(project, rows, picked):
    rng = np.random.default_rng(0)
    base, later = codes_frame(rng, rows, False), codes_frame(rng, rows, True)
    out = {}
    for seed, kind in enumerate(["clean", "inf", "gaps", "texts", "numbers"]):
        if kind == "clean" or kind in picked:
            out[kind] = pair(project, f"{kind}{rows}", messy(base, kind, seed), messy(later, kind, 100 + seed))
    return out


def main():
    sizes = [int(r) for r in sys.argv[1].split(",")] if len(sys.argv) > 1 else [2000, 20000]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    picked = sys.argv[3].split(",") if len(sys.argv) > 3 else ["inf", "gaps", "texts", "numbers"]
    warnings.simplefilter("ignore")
    from quor_lumbrel.core.db.models import session as session_module

    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    from quor_lumbrel.core import projects

    project = projects.open("bench")
    pairs = {rows: tables(project, rows, picked) for rows in sizes}
    ratios = {}
    loads = []
    print(f"sizes {sizes}, tables {['clean'] + picked}, {rounds} rounds, {os.cpu_count()} cores", flush=True)
    for r in range(rounds):
        for rows, snaps in pairs.items():
            clean = None
            for kind, snap in snaps.items():
                start = time.perf_counter()
                out = snap.scan_drift_metrics_rca()
                secs = time.perf_counter() - start
                clean = secs if kind == "clean" else clean
                load = os.getloadavg()[0]
                loads.append(load)
                ratios.setdefault((rows, kind), []).append((secs, secs / clean))
                print(f"round {r + 1} {rows:6d} rows {kind:6s} {secs:8.2f} s  {secs / clean:5.2f}x clean  "
                      f"segments/issues {len(out[0])}/{len(out[1])}  load {load:.1f}", flush=True)
    print(f"load (1 min) {min(loads):.1f}-{max(loads):.1f}")
    for (rows, kind), got in ratios.items():
        secs, xs = [s for s, _ in got], [x for _, x in got]
        print(f"{rows:6d} rows {kind:6s} {min(secs):.2f}-{max(secs):.2f} s, {min(xs):.2f}-{max(xs):.2f}x clean")


if __name__ == "__main__":
    main()
