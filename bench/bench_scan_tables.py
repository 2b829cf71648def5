"""Conversion of a scan result into its three tables, against the plain formulation, measured in one run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_scan_tables.py [segments] [rows]

Data: SEGMENTS segments, each with a boolean row mask of ROWS entries and a tag set, plus one issue and one
aggregate per segment. Baseline: `pd.DataFrame([dataclasses.asdict(r) for r in records])` for each list,
which deep-copies every cell through the copy module. Best of REPEAT runs.
"""
import dataclasses
import sys
import timeit

import numpy as np
import pandas as pd

from quor_lumbrel.core.issues import IssueAggregate, IssueBuilder, SegmentBuilder
from quor_lumbrel.core.snapshots.snapshot_scans.abstract_scan import output_to_dataframe
from quor_lumbrel.core.snapshots.snapshot_scans.scan_results import ScanResult

SEGMENTS = int(sys.argv[1]) if len(sys.argv) > 1 else 50
ROWS = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
REPEAT = 3


def best(fn):
    return min(timeit.repeat(fn, number=1, repeat=REPEAT))


def metric():
    return None


def main():
    rng = np.random.default_rng(0)
    segments, issues, aggregates = [], [], []
    for i in range(SEGMENTS):
        mask = (rng.random(ROWS) < 0.3).tolist()
        seg = (SegmentBuilder().reset().add_name(f"s{i}").add_tag({"drift", f"f{i}"}).add_business_rule(f"f{i} > 0")
               .add_mask(mask).build())
        issue = IssueBuilder().reset().add_issue_name("n").add_metric(metric, 0.2).add_segment(f"s{i}").build()
        agg = IssueAggregate(name=f"n{i}", metric=metric, threshold=(0.0, 1.0))
        agg.add_issue_found(issue)
        segments.append(seg)
        issues.append(issue)
        aggregates.append(agg)
    result = ScanResult(segments=segments, issues=issues, aggregate_issues=aggregates, metrics={})

    def plain():
        return tuple(pd.DataFrame([dataclasses.asdict(r) for r in lst]) for lst in (segments, issues, aggregates))

    ours, theirs = output_to_dataframe(result), plain()
    for a, b in zip(ours, theirs):
        assert list(a.columns) == list(b.columns) and len(a) == len(b)
    assert ours[0]["mask"][0] == segments[0].mask and ours[0]["mask"][0] is not segments[0].mask
    t_plain, t_ours = best(plain), best(lambda: output_to_dataframe(result))
    print(f"segments={SEGMENTS} rows={ROWS}: plain {t_plain:.4f} s, output_to_dataframe {t_ours:.4f} s, "
          f"ratio {t_plain / t_ours:.1f}x")


if __name__ == "__main__":
    main()
