"""Result frames of a snapshot scan: 500 segments whose masks cover 100,000 rows
each, turned into the three frames by the snapshot module's `output_to_dataframe`
against the plain pandas formulation (`pd.DataFrame(records)` for each list),
measured in the same run. Both must give identical frames.

Masks are measured in two forms: Python lists of bools (what the segment
builders produce) and NumPy bool arrays.

    PYTHONPATH=build/dev-build/dev python bench/bench_result_frames.py [segments] [rows]
"""
import gc
import os
import sys
import tempfile
import time

os.environ.setdefault("QUOR_LUMBREL_DSN", "sqlite:///" + tempfile.mkdtemp() + "/bench.db")

import numpy as np
import pandas as pd

from quor_lumbrel.core.issues import Issue, IssueAggregate, Segment
from quor_lumbrel.core.snapshots.snapshots import output_to_dataframe


def records(n_segments, n_rows, as_array):
    rng = np.random.default_rng(0)
    segments, issues = [], []
    for i in range(n_segments):
        bits = rng.random(n_rows) < 0.3
        mask = bits if as_array else bits.tolist()
        seg = Segment(name=f"s{i}", business_rule=f"f{i % 7} > {i}", mask=mask, tags={"bench", f"t{i % 3}"},
                      number_of_samples=int(bits.sum()), total_number_of_samples=n_rows)
        segments.append(seg)
        issues.append(Issue(name="drift_issue", feature=f"f{i % 7}", segment=seg, metric="accuracy",
                            metric_value=0.5, threshold=(0.0, 0.9), value=0.95))
    aggregates = [IssueAggregate(name="drift_issue", metric="accuracy", features={f"f{i}" for i in range(7)},
                                 segments=[s.name for s in segments], total_issues_tested=n_segments,
                                 issues_found=n_segments, threshold=(0.0, 0.9))]
    return segments, issues, aggregates


def plain(output):
    return tuple(pd.DataFrame(part) for part in output[:3])


def timed(fn, output, repeats):
    best, result = float("inf"), None
    for _ in range(repeats):
        result = None
        gc.collect()
        start = time.perf_counter()
        result = fn(output)
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    n_segments = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    n_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    print(f"{n_segments} segments x {n_rows} rows, best of 3")
    for as_array in (False, True):
        output = records(n_segments, n_rows, as_array)
        t_native, ours = timed(output_to_dataframe, output, 3)
        t_plain, theirs = timed(plain, output, 3)
        for a, b in zip(ours, theirs):
            pd.testing.assert_frame_equal(a, b)
        kind = "NumPy masks" if as_array else "list masks "
        print(f"{kind}: output_to_dataframe {t_native:8.3f} s   pd.DataFrame(records) {t_plain:8.3f} s"
              f"   ratio {t_plain / t_native:6.1f}x")
        del output, ours, theirs


if __name__ == "__main__":
    main()
