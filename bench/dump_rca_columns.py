"""Prints what the drift search reports on tables of many columns, so that two builds can be compared line
for line (a speed change must leave every segment, issue and aggregate as it was).

Run: PYTHONPATH=build/dev-build/dev python bench/dump_rca_columns.py [widths] > dump.txt
(widths default "50,200")

Tables (`columns_frame`, shared with bench_rca_columns.py): 2,000 + 2,000 rows of numbers, the comparison's
first column shifted where the second is positive, searched with the library guide's call
(`scan_drift_metrics_rca(minimum_segment_size=500)`, the default measures):
  numbers    `width` numeric columns;
  mixed      40 numeric columns, one of them with missing values, and an integer-coded category of 6
             values whose shares move in the same rows: a categorical score feature and a column holding
             NaN.
"""
import sys
import warnings

import numpy as np
import pandas as pd

WIDTHS = [int(w) for w in sys.argv[1].split(",")] if len(sys.argv) > 1 else [50, 200]


def columns_frame(rng, rows, width, shifted, category=False, gaps=False):
    """`width` numeric columns n0.. (n0 moved by 0.8 where n1 > 0 in the comparison), a 0/1 target t; with
    `category` an integer category c of 6 values (its values 0 and 1 more common where n1 > 0 in the
    comparison); with `gaps` 3 % of n2 missing. Built in one go, not a column at a time."""
    cols = {f"n{i}": rng.normal(size=rows) for i in range(width)}
    moved = cols["n1"] > 0
    if shifted:
        cols["n0"] = cols["n0"] + 0.8 * moved
    if category:
        c = rng.integers(0, 6, rows)
        if shifted:
            c = np.where(moved & (rng.random(rows) < 0.5), rng.integers(0, 2, rows), c)
        cols["c"] = c
    if gaps:
        cols["n2"] = np.where(rng.random(rows) < 0.03, np.nan, cols["n2"])
    cols["t"] = (cols["n3"] + rng.normal(size=rows) > 0).astype(int)
    return pd.DataFrame(cols)


def main():
    warnings.simplefilter("ignore")
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    from dump_rca_scans import dump, library
    from quor_lumbrel.core.datasets import SimpleDatasetBuilder

    project = library("dump")

    def pair(base, later, cats):
        make = lambda f: SimpleDatasetBuilder.dataset(features=f, label="t", cat_col=cats, register_creation=False)
        return project.snapshots.create(name="pair", model=None, dataset=make(base), comparison_dataset=make(later))

    for width in WIDTHS:
        rng = np.random.default_rng(width)
        snap = pair(columns_frame(rng, 2000, width, False), columns_frame(rng, 2000, width, True), [])
        dump(f"numbers {width} columns", snap.scan_drift_metrics_rca(minimum_segment_size=500))
    rng = np.random.default_rng(3)
    base = columns_frame(rng, 2000, 40, False, category=True, gaps=True)
    later = columns_frame(rng, 2000, 40, True, category=True, gaps=True)
    dump("mixed 40 columns", pair(base, later, ["c"]).scan_drift_metrics_rca(minimum_segment_size=500))


if __name__ == "__main__":
    main()
