"""Single-dataset data-issue checks (ordering, missing ids, duplicates) against pandas code.

  pipeline   IdentifySoloDatasetIssuesPipeline: the dataset's check operations
             find the offending rows and their record ids on the column
             buffers; the steps turn each row into an Issue
  pandas     boolean masks (isna, column comparison), DataFrame.duplicated
             (keep=False), record ids by string concatenation of columns,
             one Issue per offending row

10^6 rows x 20 columns by default, with 1% of the rows breaking each check.
Both sides give the same issues (checked here). Ratio = pandas / pipeline
(above 1: the pipeline is faster), measured in one run.

    PYTHONPATH=build/dev-build/dev python bench/bench_data_issue_checks.py [rows]
"""
import sys
import time

import numpy as np
import pandas as pd

from quor_lumbrel.core.datasets.pandas import SimplePandasDataset
from quor_lumbrel.core.issues import Issue
from quor_lumbrel.core.pipelines.data_issues_pipeline import IdentifySoloDatasetIssuesPipeline

NAN = (np.nan, np.nan)


def build(rows, seed=0):
    rng = np.random.default_rng(seed)
    share = max(1, rows // 100)
    x = pd.DataFrame({"a": np.arange(rows), "b": np.arange(rows) * 2.0,
                      "start": rng.uniform(0, 1, rows), "end": rng.uniform(1, 2, rows)})
    for i in range(16):
        x[f"f{i}"] = rng.normal(size=rows)
    x.loc[rng.choice(rows, share, replace=False), "b"] = np.nan
    x.loc[rng.choice(rows, share, replace=False), "start"] = 3.0
    # duplicate pairs: `share` rows copy the features of their predecessor
    dup = rng.choice(np.arange(1, rows, 2), share // 2, replace=False)
    feats = [c for c in x if c not in ("a", "b")]
    x.loc[dup, feats] = x.loc[dup - 1, feats].to_numpy()
    ds = SimplePandasDataset(x_train=x, y_train=pd.Series(np.zeros(rows), name="y"), feature_names=list(x),
                             target_name="y", id_features=["a", "b"], continuous_features=feats)
    return x, ds, feats


def record_texts(frame, ids):
    text = None
    for name in ids:
        piece = name + "=" + frame[name].astype(object).map(str)
        text = piece if text is None else text + "|" + piece
    return text


def pandas_checks(x, feats):
    issues = []
    bad = x[x["start"] > x["end"]]
    for value, rec in zip(bad["start"], record_texts(bad, ["a", "b"])):
        issues.append(Issue(name="order_violation", feature="start", segment="all", value=value, threshold=NAN, record=rec))
    for name, others in (("a", ["b"]), ("b", ["a"])):
        gone = x[x[name].isna()]
        for rec in record_texts(gone, others):
            issues.append(Issue(name="missing_id", feature=name, segment="all", value=None, threshold=NAN, record=rec))
    dups = x[x.duplicated(subset=feats, keep=False)]
    values = dups[feats].itertuples(index=False, name=None)
    for value, rec in zip(values, record_texts(dups, ["a", "b"])):
        issues.append(Issue(name="duplicate_record", feature=None, segment="all", value=value, threshold=NAN, record=rec))
    return issues


def pipeline_checks(ds):
    p = IdentifySoloDatasetIssuesPipeline(ds, orderings=[("start", "end")], issue_storage_limit=10**9)
    p.run()
    return p.issues


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - start


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    x, ds, feats = build(rows)
    ours, t_ours = timed(lambda: pipeline_checks(ds))
    theirs, t_theirs = timed(lambda: pandas_checks(x, feats))
    key = lambda i: (i.name, i.feature, str(i.record))
    assert sorted(map(key, ours)) == sorted(map(key, theirs)), "the two sides disagree"
    print(f"{rows} rows x {x.shape[1] + 1} columns, {len(ours)} issues")
    print(f"  pipeline {t_ours:8.3f} s")
    print(f"  pandas   {t_theirs:8.3f} s")
    print(f"  ratio    {t_theirs / t_ours:8.2f}")


if __name__ == "__main__":
    main()
