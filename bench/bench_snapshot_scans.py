"""Overhead of the distribution-change scan over the statistics it runs, measured in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_snapshot_scans.py [rows] [features]

Data: two datasets of ROWS rows and FEATURES continuous columns (the second shifted on half of them).
Baseline: a plain loop of `scipy.stats.anderson_ksamp` and `scipy.stats.ks_2samp` over the columns of
the two frames. The scan reads each column through the datasets, calls the registered metrics, tests
the p-values and builds its issues. Best of REPEAT runs.
"""
import sys
import time
import warnings
from types import SimpleNamespace as N

import numpy as np
import pandas as pd
from scipy import stats

from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from quor_lumbrel.core.snapshots.snapshot_scans.distribution_change_snapshot import DistributionChangeMetricScan

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
FEATURES = int(sys.argv[2]) if len(sys.argv) > 2 else 20
REPEAT = 3


def best(fn):
    t = []
    for _ in range(REPEAT):
        s = time.perf_counter()
        fn()
        t.append(time.perf_counter() - s)
    return min(t)


def main():
    warnings.simplefilter("ignore")
    rng = np.random.default_rng(0)
    names = [f"f{i}" for i in range(FEATURES)]
    a = pd.DataFrame(rng.normal(size=(ROWS, FEATURES)), columns=names)
    b = pd.DataFrame(rng.normal(size=(ROWS, FEATURES)) + (np.arange(FEATURES) % 2) * 0.2, columns=names)
    a["y"] = b["y"] = rng.integers(0, 2, ROWS)
    base = SimpleDatasetBuilder.dataset(features=a, label="y", cont_col=names, register_creation=False)
    comp = SimpleDatasetBuilder.dataset(features=b, label="y", cont_col=names, register_creation=False)
    snap = N(dataset=base, comparison_dataset=comp)

    def loop():
        out = {}
        for f in names:
            try:
                ad = stats.anderson_ksamp([a[f], b[f]]).pvalue
            except ValueError:
                ad = 1.0
            out[f] = (ad, stats.ks_2samp(a[f], b[f]).pvalue)
        return out

    t_loop = best(loop)
    t_scan = best(lambda: DistributionChangeMetricScan.execute(snapshot=snap, features=None))
    found = len(DistributionChangeMetricScan.execute(snapshot=snap, features=None).issues)
    print(f"rows {ROWS}, features {FEATURES}: loop {t_loop:.3f} s, scan {t_scan:.3f} s, "
          f"overhead {100 * (t_scan / t_loop - 1):.1f}%, issues {found}")


if __name__ == "__main__":
    main()
