"""Feature drift of a messy table against its clipped twin, this build beside another.

The table: 50,000 + 50,000 rows of 8 numbers, 5 % of the cells NaN and 2 %
+inf or -inf. Its clipped twin holds the same values with each infinity
replaced by the smallest or largest finite value of its column over both
datasets, which the binned measures read the same (both tables give equal
psi and Jensen-Shannon values, checked here). Timed:
`scan_drift_metrics(drift_measures=["psi", "jensen_shannon"])` on a snapshot
of each table (datasets and snapshots built outside the timing), the median
of several rounds; ratio messy / clipped (the target is at most 1.5).

Each build runs in a child interpreter of its own, the builds alternating
round by round, so one run compares them on the same machine load:

    python bench/bench_messy_drift.py [PYTHONPATH of the other build] [rounds]

Without another build only this one is timed.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROWS, COLUMNS = 50_000, 8


def tables():
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(0)
    names = [f"x{i}" for i in range(COLUMNS)]

    def side(shift):
        values = rng.normal(size=(ROWS, COLUMNS)) + shift
        values[rng.random((ROWS, COLUMNS)) < 0.05] = np.nan
        odd = rng.random((ROWS, COLUMNS)) < 0.02
        values[odd] = np.where(rng.random(odd.sum()) < 0.5, np.inf, -np.inf)
        return values

    base, later = side(0.0), side(0.2)
    both = np.concatenate([base, later])
    lo, hi = np.nanmin(np.where(np.isinf(both), np.nan, both), 0), np.nanmax(np.where(np.isinf(both), np.nan, both), 0)
    clip = lambda v: np.where(np.isposinf(v), hi, np.where(np.isneginf(v), lo, v))
    frame = lambda v: pd.DataFrame(v, columns=names).assign(t=rng.integers(0, 2, ROWS))
    return {"messy": (frame(base), frame(later)), "clipped": (frame(clip(base)), frame(clip(later)))}


def worker(rounds):
    """Times both tables in this interpreter; prints their medians and values as JSON."""
    import logging

    logging.disable(logging.WARNING)
    from quor_lumbrel.core import projects
    from quor_lumbrel.core.datasets import SimpleDatasetBuilder
    from quor_lumbrel.core.db.models import session

    session._dsn = f"sqlite:///{tempfile.mkdtemp()}/bench.sqlite"
    session._engine = session._Session = None
    session.__dict__["__migrated"] = False
    project = projects.open("messy drift")
    names = [f"x{i}" for i in range(COLUMNS)]
    make = lambda f: SimpleDatasetBuilder.dataset(features=f, label="t", cat_col=["t"], cont_col=names,
                                                  register_creation=False)
    snapshots = {kind: project.snapshots.create(name=kind, dataset=make(a), comparison_dataset=make(b), model=None)
                 for kind, (a, b) in tables().items()}
    times, values = {k: [] for k in snapshots}, {}
    for _ in range(rounds):
        for kind, snap in snapshots.items():
            start = time.perf_counter()
            _, issues, _ = snap.scan_drift_metrics(drift_measures=["psi", "jensen_shannon"])
            times[kind].append(time.perf_counter() - start)
            values[kind] = sorted(zip(issues.feature, [m.__name__ for m in issues.measure], issues.measure_value))
    print(json.dumps({"median": {k: statistics.median(v) for k, v in times.items()},
                      "same": values["messy"] == values["clipped"], "issues": len(values["messy"])}))


def run(path, rounds):
    env = dict(os.environ, PYTHONPATH=path)
    out = subprocess.run([sys.executable, __file__, "--worker", str(rounds)], env=env, capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if sys.argv[1:2] == ["--worker"]:
        return worker(int(sys.argv[2]))
    here = os.environ.get("PYTHONPATH", "")
    other = sys.argv[1] if len(sys.argv) > 1 else None
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    builds = {"this build": here} | ({"other build": other} if other else {})
    results = {name: [] for name in builds}
    for _ in range(3):  # the builds alternate, each child timing `rounds` rounds
        for name, path in builds.items():
            results[name].append(run(path, rounds))
    print(f"{ROWS:,} + {ROWS:,} rows x {COLUMNS} numbers, 5 % NaN, 2 % +-inf; "
          "scan_drift_metrics(psi, jensen_shannon), median seconds")
    print(f"{'build':<12} {'messy':>8} {'clipped':>8} {'ratio':>6}  same values as the clipped twin")
    for name, runs in results.items():
        messy = statistics.median(r["median"]["messy"] for r in runs)
        clipped = statistics.median(r["median"]["clipped"] for r in runs)
        print(f"{name:<12} {messy:8.3f} {clipped:8.3f} {messy / clipped:6.2f}  {all(r['same'] for r in runs)}")


if __name__ == "__main__":
    main()
