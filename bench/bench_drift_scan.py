"""Feature drift scan on wide frames against the direct NumPy/SciPy formulation.

Both sides measure, for every column, the population stability index and the
Jensen-Shannon distance on shared histogram edges and the two-sample
Kolmogorov-Smirnov p-value, then test the values against the same thresholds.
The library side is `DriftMetricScan.execute` on two datasets (issues and
aggregates built); the baseline is a loop over the columns calling
`np.histogram`, `scipy.spatial.distance.jensenshannon` and `scipy.stats.ks_2samp`.
Dataset construction is timed apart. Ratio: baseline / scan (above 1: the scan
is faster).

A second table times the concept-drift measure step (the three registered
measures per class column, maximum per feature) against a loop of
`scipy.stats.wasserstein_distance`, `jensenshannon` and `scipy.stats.entropy`
over the same conditional-probability tables (computed once, outside both).

    PYTHONPATH=build/dev-build/dev python bench/bench_drift_scan.py [rows] [columns]
"""
import logging
import sys
import time
from types import SimpleNamespace as N

import numpy as np
import pandas as pd
from scipy import stats
from scipy.spatial.distance import jensenshannon

from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
import quor_lumbrel.core.datasets.utils as U
from quor_lumbrel.core.datasets.utils import calculate_conditional_probs
from quor_lumbrel.core.measures import CONCEPT_DRIFT_MEASURES
from quor_lumbrel.core.snapshots.snapshot_scans import DriftMetricScan
from quor_lumbrel.core.snapshots.snapshot_scans import concept_drift_metrics_scan as C


def frames(rows, cols):
    rng = np.random.default_rng(0)
    base = pd.DataFrame(rng.normal(size=(rows, cols)), columns=[f"f{i}" for i in range(cols)])
    shifted = rng.normal(size=(rows, cols))
    shifted[:, ::10] += 0.5  # every tenth column drifts
    comparison = pd.DataFrame(shifted, columns=base.columns)
    base["t"] = rng.integers(0, 2, rows)
    comparison["t"] = rng.integers(0, 2, rows)
    return base, comparison


def baseline(base, comparison, features):
    flagged = []
    for f in features:
        a, b = base[f].to_numpy(), comparison[f].to_numpy()
        lo, hi = min(a.min(), b.min()), max(a.max(), b.max())
        edges = np.linspace(lo, hi, 11)
        pa = np.histogram(a, edges)[0] / len(a)
        pb = np.histogram(b, edges)[0] / len(b)
        pa_, pb_ = np.clip(pa, 1e-4, None), np.clip(pb, 1e-4, None)
        psi = float(np.sum((pb_ - pa_) * np.log(pb_ / pa_)))
        js = float(jensenshannon(pa, pb))
        p = stats.ks_2samp(a, b).pvalue
        flagged += [m for m, bad in (("psi", psi > 0.2), ("js", js > 0.1), ("ks", p < 0.05)) if bad]
    return flagged


def timed(fn, *args, **kwargs):
    start = time.perf_counter()
    value = fn(*args, **kwargs)
    return value, time.perf_counter() - start


def snapshot(base, comparison, features):
    kw = dict(label="t", register_creation=False, cont_col=features)
    return N(name="bench", dataset=SimpleDatasetBuilder.dataset(features=base, **kw),
             comparison_dataset=SimpleDatasetBuilder.dataset(features=comparison, **kw), significant_features=[])


def scan_and_baseline(rows, cols):
    """The frames, the snapshot, and the timed scan and direct loop on them."""
    base, comparison = frames(rows, cols)
    features = [c for c in base.columns if c != "t"]
    snap, build = timed(snapshot, base, comparison, features)
    result, scan = timed(DriftMetricScan.execute, snapshot=snap)
    flagged, direct = timed(baseline, base, comparison, features)
    return N(base=base, comparison=comparison, features=features, snap=snap, build=build, result=result,
             scan=scan, flagged=flagged, direct=direct)


def main():
    rows = int(float(sys.argv[1])) if len(sys.argv) > 1 else 1_000_000
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    run = scan_and_baseline(rows, cols)
    build, result, scan, flagged, direct, snap = run.build, run.result, run.scan, run.flagged, run.direct, run.snap

    print(f"{rows} rows x {cols} columns")
    print(f"datasets built          {build:8.2f} s")
    print(f"drift scan (3 measures) {scan:8.2f} s   issues {len(result.issues)}")
    print(f"numpy/scipy loop        {direct:8.2f} s   flags  {len(flagged)}")
    print(f"ratio baseline / scan   {direct / scan:8.2f}")

    tables = calculate_conditional_probs(snap.dataset, snap.comparison_dataset, number_of_bins=10)
    start = time.perf_counter()
    for _ in range(20):
        for bm, cm in tables.values():
            for i in range(bm.shape[1]):
                stats.wasserstein_distance(bm[:, i], cm[:, i])
                jensenshannon(bm[:, i], cm[:, i])
                stats.entropy(bm[:, i], cm[:, i])
    loop = (time.perf_counter() - start) / 20
    keep = U.calculate_conditional_probs
    try:  # the tables are computed once for both sides
        U.calculate_conditional_probs = lambda *a, **k: tables
        start = time.perf_counter()
        for _ in range(20):
            C.calculate_concept_drift_measures(snapshot=snap, drift_functions=list(CONCEPT_DRIFT_MEASURES),
                                               log=logging.getLogger("bench"))
        native = (time.perf_counter() - start) / 20
    finally:
        U.calculate_conditional_probs = keep
    print(f"concept-drift measures  {native * 1e3:8.2f} ms   scipy loop {loop * 1e3:8.2f} ms   "
          f"ratio {loop / native:6.1f}")


if __name__ == "__main__":
    main()
