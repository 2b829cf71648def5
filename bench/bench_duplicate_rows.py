"""`scan_duplicate_rows` on wide tables, against pandas' `DataFrame.duplicated` on the same frame, measured in
the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_duplicate_rows.py [widths] [rounds]
(widths default "500,1000,2000,4000", rounds 3)

Data: 2,000 rows of `width` numeric columns and a 0/1 target, the last 20 rows copies of the first 20
(target included), so 20 cases of two rows each.

Each width: the scan on a snapshot of the dataset (all features and the target compared) and
`frame.duplicated(keep=False)` on the dataset's own frame (features and target), each the median of
`rounds` runs. Reported: both times, their ratio, and the scan's growth from the narrowest width.

Oracle: the scan's cases, each a group of rows with equal values and its row count, against pandas:
`frame[frame.duplicated(keep=False)].groupby(columns).size()`, compared as sorted lists of counts, and
the number of cases.
"""
import statistics
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

WIDTHS = [int(w) for w in sys.argv[1].split(",")] if len(sys.argv) > 1 else [500, 1000, 2000, 4000]
ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 3


def frame(width, rows=2000, copies=20, seed=0):
    rng = np.random.default_rng(seed)
    values = rng.normal(size=(rows, width))
    values[rows - copies:] = values[:copies]
    target = rng.integers(0, 2, rows)
    target[rows - copies:] = target[:copies]
    cols = {f"n{i}": values[:, i] for i in range(width)}
    cols["t"] = target
    return pd.DataFrame(cols)


def median_seconds(run):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        out = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), out


def main():
    warnings.simplefilter("ignore")
    from quor_lumbrel.core.db.models import session as session_module

    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    from quor_lumbrel.core import projects
    from quor_lumbrel.core.datasets import SimpleDatasetBuilder

    project = projects.open("bench")
    first = None
    for width in WIDTHS:
        f = frame(width)
        ds = SimpleDatasetBuilder.dataset(features=f, label="t", register_creation=False)
        snap = project.snapshots.create(name="dup", model=None, dataset=ds)
        joined = pd.concat([ds.all_features, ds.target], axis=1)
        pandas_s, flags = median_seconds(lambda: joined.duplicated(keep=False))
        scan_s, (_, issues, aggregates) = median_seconds(snap.scan_duplicate_rows)
        want = sorted(joined[flags].groupby(list(joined.columns)).size().tolist())
        got = sorted(int(v) for v in issues["value"])
        assert got == want and int(aggregates["issues_found"].iloc[0]) == len(want), (got, want)
        first = first or (width, scan_s)
        print(f"{width:5d} columns: scan {scan_s:6.2f} s, pandas duplicated {pandas_s:5.2f} s, "
              f"{scan_s / pandas_s:5.1f}x pandas; {width / first[0]:3.0f}x the columns of {first[0]}: "
              f"{scan_s / first[1]:5.1f}x the time; cases {len(got)} = pandas'", flush=True)


if __name__ == "__main__":
    main()
