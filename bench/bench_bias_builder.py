"""Building datasets with a protected column against scikit-learn's split of the same frames.

Two frames of `rows` x 40 columns (38 numeric features, a 0/1 protected column `g` and a 0/1
label), a base and a shifted copy, made as bench_build_and_snapshot.py makes its frames. Each round times, one after the other:

  split    `train_test_split` of both frames (the split the builders make), the baseline;
  simple   `SimpleDatasetBuilder.dataset` of both frames (the protected column a feature);
  bias     `BiasDatasetBuilder.dataset` of both frames with `g` as the protected column.

Every dataset stores the MD5 checksum of every row's text, so neither builder can take less
than those checksums; "checksums" times them alone (`hash_pandas_df` of each frame's feature,
label and protected columns). Ratios are builder / split in the same round.

    PYTHONPATH=build/dev-build/dev python bench/bench_bias_builder.py [rows] [rounds]
"""
import os
import sys
import tempfile
import time

import numpy as np
from sklearn.model_selection import train_test_split

os.environ.setdefault("QUOR_LUMBREL_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

from quor_lumbrel.core.biasparams import BiasParams  # noqa: E402
from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder  # noqa: E402
from quor_lumbrel.core.datasets.utils import hash_pandas_df  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_build_and_snapshot as snapshot_bench  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def frames(rows, seed):
    """The frames of bench_build_and_snapshot.py with 38 features and the same protected column in both."""
    base, later = snapshot_bench.frames(rows, seed, features=38)
    g = np.random.default_rng(seed + 1000).integers(0, 2, rows)
    for f in (base, later):
        f.insert(38, "g", g)
    return base, later


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    bp = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    got = {"split": [], "simple": [], "bias": [], "checksums": []}
    loads = []
    for r in range(rounds):
        base, later = frames(rows, r)
        pair = (base, later)
        # the parts are dropped as they are made (see bench_build_and_snapshot.py)
        got["split"].append(timed(lambda: [train_test_split(f, test_size=0.2, random_state=2) and None for f in pair]))
        got["simple"].append(timed(lambda: [SimpleDatasetBuilder.dataset(features=f, label="label",
                                                                         cat_col=["label", "g"]) for f in pair]))
        got["bias"].append(timed(lambda: [BiasDatasetBuilder.dataset(f, label="label", bias_params=bp,
                                                                     cat_col=["label", "g"]) for f in pair]))
        got["checksums"].append(timed(lambda: [(hash_pandas_df(f.drop(columns=["label", "g"])),
                                                hash_pandas_df(f[["label"]]), hash_pandas_df(f[["g"]])) for f in pair]))
        loads.append(os.getloadavg()[0])
        print(f"round {r + 1}: " + ", ".join(f"{k} {v[-1]:.2f} s" for k, v in got.items())
              + f"  load {loads[-1]:.1f}", flush=True)
    print(f"{rows} rows x 40 columns, two frames, {rounds} rounds, load {min(loads):.1f}-{max(loads):.1f} "
          f"on {os.cpu_count()} cores")
    for k in ("simple", "bias", "checksums"):
        rs = [x / y for x, y in zip(got[k], got["split"])]
        print(f"{k:10s} {min(got[k]):.2f}-{max(got[k]):.2f} s  {min(rs):.2f}-{max(rs):.2f}x the split "
              f"(median {sorted(rs)[len(rs) // 2]:.2f}x)")
    print(f"split      {min(got['split']):.2f}-{max(got['split']):.2f} s")


if __name__ == "__main__":
    main()
