"""Condition masks and segment data of a pandas dataset, as a segment search asks for them.

A search-like workload over a dataset of 10^6 rows: for each of C candidate
conditions (thresholds on two features, alone and joined by "and"), the row
count of the segment, three feature columns and the target within it, as a
tree asks while scoring a split; then the same candidates once more (a tree
revisits its best candidates). The dataset answers from its mask cache (32
masks per segment) and its memos (128 results per operation); the baselines
are plain pandas:

  eval each time   every question evaluates the condition with DataFrame.eval
  query each time  every question selects with DataFrame.query
  hand-cached      one DataFrame.eval per candidate, its mask reused by hand

Ratios are baseline / dataset (above 1: the dataset is faster), in one run.

    PYTHONPATH=build/dev-build/dev python bench/bench_dataset_masks.py [rows] [conditions]
"""
import sys
import time

import numpy as np
import pandas as pd

from quor_lumbrel.core.datasets import DatasetSegment
from quor_lumbrel.core.datasets.pandas import SimplePandasDataset

FEATURES = ["a", "b", "c"]


def conditions(count, rng):
    out = []
    for i in range(count):
        t, u = np.round(rng.normal(size=2), 3)
        out.append(f"a > {t}" if i % 3 == 0 else f"b <= {u}" if i % 3 == 1 else f"a > {t} and b <= {u}")
    return out


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    rng = np.random.default_rng(3)
    x = pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows), "c": rng.integers(0, 50, rows)})
    y = pd.Series(rng.integers(0, 2, rows), name="y")
    ds, build = timed(lambda: SimplePandasDataset(x_train=x, y_train=y, feature_names=FEATURES,
                                                  continuous_features=FEATURES, target_name="y"))
    frame = ds._all_data
    conds = conditions(count, rng)
    revisit = conds[-20:]  # the most recent candidates, still within the mask cache

    def with_dataset():
        total = 0
        for cond in conds + revisit:
            total += ds.filter_count(cond, DatasetSegment.ALL)
            for f in FEATURES + ["y"]:
                total += len(ds.get_segment_data(f, DatasetSegment.ALL, cond))
        return total

    def eval_each_time():
        total = 0
        for cond in conds + revisit:
            total += int(frame.eval(cond).sum())
            for f in FEATURES + ["y"]:
                total += len(frame[f][frame.eval(cond)])
        return total

    def query_each_time():
        total = 0
        for cond in conds + revisit:
            total += len(frame.query(cond))
            for f in FEATURES + ["y"]:
                total += len(frame.query(cond)[f])
        return total

    def hand_cached():
        total = 0
        for cond in conds + revisit:
            mask = frame.eval(cond)
            total += int(mask.sum())
            for f in FEATURES + ["y"]:
                total += len(frame[f][mask])
        return total

    expected, t_ds = timed(with_dataset)
    print(f"rows {rows:,}, candidate conditions {count} (+{len(revisit)} revisited), "
          f"5 questions each; dataset built in {build:.2f} s")
    print(f"{'dataset (mask cache + memos)':32s} {t_ds:8.2f} s")
    for name, fn in [("eval each time", eval_each_time), ("query each time", query_each_time),
                     ("hand-cached eval", hand_cached)]:
        got, t = timed(fn)
        assert got == expected, name
        print(f"{name:32s} {t:8.2f} s   ratio {t / t_ds:5.2f}")

    # The hot part of a search: questions repeated for conditions already seen.
    for cond in revisit:
        ds.filter_count(cond, DatasetSegment.ALL)
    _, t_hit = timed(lambda: [ds.get_segment_data(f, DatasetSegment.ALL, c) for c in revisit for f in FEATURES])
    _, t_miss = timed(lambda: [frame[f][frame.eval(c)] for c in revisit for f in FEATURES])
    print(f"repeated questions ({len(revisit) * len(FEATURES)}): dataset {t_hit * 1e3:.2f} ms, "
          f"eval each time {t_miss * 1e3:.1f} ms, ratio {t_miss / t_hit:.0f}")


if __name__ == "__main__":
    main()
