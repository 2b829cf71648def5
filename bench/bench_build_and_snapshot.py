"""What a user waits for before the first scan: building two datasets and the snapshot over them.

1. `SimpleDatasetBuilder.dataset` on two frames of `rows` x 100 numeric
   features (a base and a drifted copy) against scikit-learn's
   `train_test_split` of the same frames (the split the builder makes).
   Beside it, the dataset checksum of the same rows alone (`hash_pandas_df`
   of both frames' feature columns and label column): every dataset stores
   it, the MD5 digest of every row's text, so building cannot take less.
2. `projects.open(...).snapshots.create(...)` with those datasets (it stores
   the datasets and the per-feature histograms of both) against the drift
   scan that follows it on the same snapshot.

Rounds alternate library and baseline; each line gives the range over the
rounds. Ratios are library / baseline (above 1: the library takes longer).

    PYTHONPATH=build/dev-build/dev python bench/bench_build_and_snapshot.py [rows] [rounds]
"""
import os
import sys
import tempfile
import time

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split

os.environ.setdefault("QUOR_LUMBREL_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

from quor_lumbrel.core import projects  # noqa: E402
from quor_lumbrel.core.datasets.builders import SimpleDatasetBuilder  # noqa: E402
from quor_lumbrel.core.datasets.utils import hash_pandas_df  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def frames(rows, seed, features=100):
    rng = np.random.default_rng(seed)
    base = pd.DataFrame(rng.normal(size=(rows, features)), columns=[f"f{i}" for i in range(features)])
    base["label"] = rng.integers(0, 2, rows)
    later = base.copy()
    later["f1"] += 0.5
    return base, later


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    build, split, checksum, create, scan = [], [], [], [], []
    for r in range(rounds):
        # new values each round: stored histograms are keyed by the data's checksum
        base, later = frames(rows, r)
        # The split's parts are dropped as they are made, as the builder's are
        # not: kept alive, they would leave the builder's copies to fresh
        # memory pages (page faults) that the split itself does not pay.
        t, _ = timed(lambda: [train_test_split(f, test_size=0.2, random_state=2) and None for f in (base, later)])
        split.append(t)
        t, (a, b) = timed(lambda: [SimpleDatasetBuilder.dataset(features=f, label="label", cat_col=["label"])
                                   for f in (base, later)])
        build.append(t)
        t, _ = timed(lambda: [(hash_pandas_df(f.drop(columns="label")), hash_pandas_df(f[["label"]]))
                              for f in (base, later)])
        checksum.append(t)
        project = projects.open(f"bench-{os.getpid()}-{r}")
        t, snapshot = timed(lambda: project.snapshots.create(name="s", dataset=a, comparison_dataset=b, model=None))
        create.append(t)
        t, _ = timed(lambda: snapshot.scan_drift_metrics())
        scan.append(t)
        print(f"round {r + 1}: split {split[-1]:.2f} s, build {build[-1]:.2f} s, checksums {checksum[-1]:.2f} s, "
              f"snapshot {create[-1]:.2f} s, scan {scan[-1]:.2f} s", flush=True)

    def span(xs):
        return f"{min(xs):.2f}-{max(xs):.2f} s"

    def ratio(xs, ys):
        rs = [x / y for x, y in zip(xs, ys)]
        return f"{min(rs):.1f}-{max(rs):.1f}x"

    print(f"{rows} rows x 100 features, {rounds} rounds, load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"build two datasets    {span(build)}  train_test_split {span(split)}  ratio {ratio(build, split)}")
    print(f"  their checksums alone {span(checksum)}  ratio to the split {ratio(checksum, split)}  "
          f"building less the checksums {ratio([b - c for b, c in zip(build, checksum)], split)}")
    print(f"create the snapshot   {span(create)}  drift scan {span(scan)}  ratio {ratio(create, scan)}")


if __name__ == "__main__":
    main()
