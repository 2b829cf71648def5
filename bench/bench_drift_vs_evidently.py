"""Feature drift scan against Evidently's DataDriftPreset and a direct NumPy/SciPy loop.

All three sides get the same two frames (normal columns, every tenth one
shifted by 0.5 in the comparison frame):

* the scan: `DriftMetricScan.execute` on two datasets (psi, Jensen-Shannon and
  Kolmogorov-Smirnov per column, issues and aggregates built); building the
  datasets is timed apart;
* the direct loop of `bench_drift_scan.py` (`np.histogram`, `jensenshannon`,
  `ks_2samp` per column, same thresholds);
* `Report([DataDriftPreset()]).run(...)` of Evidently on the same columns, with
  its default per-column test (for numeric columns of more than 1000 rows, one
  normed Wasserstein distance). Import and frame loading are not timed.

Evidently needs an older pandas than this project, so it runs in an interpreter
of its own, never in the project's environment; the frames are handed over as
.npy files. Set EVIDENTLY_PYTHON to that interpreter, e.g.

    python3.13 -m venv /tmp/evidently-bench
    /tmp/evidently-bench/bin/pip install evidently "pandas<3"
    EVIDENTLY_PYTHON=/tmp/evidently-bench/bin/python \\
    PYTHONPATH=build/dev-build/dev python bench/bench_drift_vs_evidently.py [rows] [columns]

Without it (or when Evidently fails to import) that baseline is skipped with a
message. Its usage telemetry is switched off (DO_NOT_TRACK=1) for the run.
Ratios: baseline / scan (above 1: the scan is faster).
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def evidently_child(folder):
    """Runs in Evidently's interpreter: load the frames, time the preset."""
    import numpy as np
    import pandas as pd
    import evidently
    from evidently import Report
    from evidently.presets import DataDriftPreset

    columns = json.loads((folder / "columns.json").read_text())
    base = pd.DataFrame(np.load(folder / "base.npy"), columns=columns)
    comparison = pd.DataFrame(np.load(folder / "comparison.npy"), columns=columns)
    start = time.perf_counter()
    snapshot = Report([DataDriftPreset()]).run(current_data=comparison, reference_data=base)
    seconds = time.perf_counter() - start
    drifted = next(m["value"]["count"] for m in snapshot.dict()["metrics"]
                   if m["metric_name"].startswith("DriftedColumnsCount"))
    print(json.dumps({"seconds": seconds, "drifted": int(drifted), "version": evidently.__version__}))


def run_evidently(base, comparison, features):
    python = os.environ.get("EVIDENTLY_PYTHON")
    if not python:
        return None, "EVIDENTLY_PYTHON is not set"
    import numpy as np

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        np.save(folder / "base.npy", base[features].to_numpy())
        np.save(folder / "comparison.npy", comparison[features].to_numpy())
        (folder / "columns.json").write_text(json.dumps(features))
        env = {**os.environ, "DO_NOT_TRACK": "1"}
        env.pop("PYTHONPATH", None)
        done = subprocess.run([python, __file__, "--evidently-child", tmp], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        return None, "Evidently failed: " + (done.stderr.strip().splitlines() or ["no output"])[-1]
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def main():
    from bench_drift_scan import scan_and_baseline

    rows = int(float(sys.argv[1])) if len(sys.argv) > 1 else 1_000_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    run = scan_and_baseline(rows, cols)
    build, scan, direct, flagged = run.build, run.scan, run.direct, run.flagged
    scan_features = len({i.feature for i in run.result.issues})

    evidently, why = run_evidently(run.base, run.comparison, run.features)

    print(f"{rows} rows x {cols} columns")
    print(f"datasets built (apart)           {build:8.2f} s")
    print(f"drift scan (psi, JS, KS)         {scan:8.2f} s   drifted columns {scan_features}")
    print(f"numpy/scipy loop (same measures) {direct:8.2f} s   ratio {direct / scan:6.2f}   flags {len(flagged)}")
    if evidently is None:
        print(f"Evidently DataDriftPreset        skipped: {why}")
    else:
        print(f"Evidently {evidently['version']} DataDriftPreset {evidently['seconds']:8.2f} s   "
              f"ratio {evidently['seconds'] / scan:6.2f}   drifted columns {evidently['drifted']}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--evidently-child":
        evidently_child(Path(sys.argv[2]))
    else:
        main()
