"""The drift search on tables of many columns, against a random forest fit and predict on the same rows,
measured in the same run; and the search narrowed by `features=`.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_rca_columns.py [widths] [narrowed]
(widths default "50,200,400,1000"; narrowed default 1000, 0 skips it)

Data (dump_rca_columns.columns_frame): 2,000 + 2,000 rows of `width` numeric columns, the comparison's
first column shifted by 0.8 where the second is positive.

Each width, in a child process that reports its time and its peak resident memory
(`resource.getrusage`): `scan_drift_metrics_rca(minimum_segment_size=500)` with the default measures
(psi, Jensen-Shannon, Kolmogorov-Smirnov), every column a scored feature and a split column. Baseline:
scikit-learn's RandomForestClassifier(100 trees, all cores) fitted on the base frame and predicting it,
timed just before each search.

Narrowed: on `narrowed` columns with three shifted columns (n0 where n1 > 0, n2 by 0.6 everywhere, n4
where n5 < 0), the search with `features=["n0", "n2", "n4"]`: its time and whether each shifted column
has an issue.

Oracle: every issue of the searches of up to 200 columns and of the narrowed one is checked against the
measure on the segment's rows, `DataFrame.query(business_rule)` of each frame and the measure on those
values, computed with SciPy (`ks_2samp`) and NumPy (psi and Jensen-Shannon on the histogram
calculator's bins).
"""
import os
import sys

import numpy as np

from dump_rca_scans import forest_seconds_on, json_child

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTHS = [int(w) for w in sys.argv[1].split(",")] if len(sys.argv) > 1 else [50, 200, 400, 1000]
NARROWED = int(sys.argv[2]) if len(sys.argv) > 2 else 1000

CHILD = r"""
import json, resource, sys, tempfile, time, warnings
import numpy as np
warnings.simplefilter("ignore")
sys.path.insert(0, {here!r})
from dump_rca_columns import columns_frame
from dump_rca_scans import library
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
width, narrowed, oracle = {width}, {narrowed}, {oracle}
rng = np.random.default_rng(width)
base, later = columns_frame(rng, 2000, width, False), columns_frame(rng, 2000, width, True)
kw = dict(minimum_segment_size=500)
if narrowed:
    later["n2"] = later["n2"] + 0.6
    later.loc[later["n5"] < 0, "n4"] += 0.8
    kw["features"] = ["n0", "n2", "n4"]
make = lambda f: SimpleDatasetBuilder.dataset(features=f, label="t", register_creation=False)
snap = library("bench").snapshots.create(name="pair", model=None, dataset=make(base),
                                               comparison_dataset=make(later))
start = time.perf_counter()
segments, issues, aggregates = snap.scan_drift_metrics_rca(**kw)
seconds = time.perf_counter() - start
checked = 0
if oracle:
    from dump_rca_scans import checked_issues
    checked = checked_issues(segments, issues, base, later)
found = sorted(set(issues["feature"]))
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
print(json.dumps(dict(seconds=seconds, peak_mb=peak, segments=len(segments), issues=len(issues), checked=checked,
                      found=found)))
"""


def child(width, narrowed=False, oracle=False):
    return json_child(CHILD.format(here=HERE, width=width, narrowed=narrowed, oracle=oracle))


def forest_seconds(width):
    sys.path.insert(0, HERE)
    from dump_rca_columns import columns_frame

    f = columns_frame(np.random.default_rng(width), 2000, width, False)
    return forest_seconds_on(f.drop(columns="t").to_numpy(), f.t.to_numpy())


def main():
    print(f"2,000 + 2,000 rows, {os.cpu_count()} cores")
    for width in WIDTHS:
        base = forest_seconds(width)
        got = child(width, oracle=width <= 200)
        load = os.getloadavg()[0]
        print(f"{width:5d} columns: {got['seconds']:7.1f} s, forest {base:5.2f} s, {got['seconds'] / base:5.1f}x, "
              f"{got['seconds'] / width / width * 1e3:.3f} ms per feature and column, peak {got['peak_mb']:.0f} MB, "
              f"segments/issues {got['segments']}/{got['issues']}, oracle-checked issues {got['checked']}, "
              f"load {load:.1f}", flush=True)
    if NARROWED:
        got = child(NARROWED, narrowed=True, oracle=True)
        print(f"features=['n0', 'n2', 'n4'] of {NARROWED} columns: {got['seconds']:.2f} s, issues on {got['found']}, "
              f"oracle-checked issues {got['checked']}, peak {got['peak_mb']:.0f} MB", flush=True)


if __name__ == "__main__":
    main()
