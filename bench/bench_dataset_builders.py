"""Dataset builders and the embeddings checksum against the same work done directly.

1. `SimpleDatasetBuilder.dataset` (validation, kind guess, seeded split, the
   dataset's construction and checksums) against the bare steps a user would
   write: `train_test_split` and `iloc` on the frame, no checks, no dataset.
   The ratio says what the builder's checks and the dataset cost on top.
2. The embeddings checksum, which writes every vector as text, for vectors
   NumPy prints whole (up to 1000 values) and for longer ones written value by
   value, against `hash_pandas_df` of the frame of vectors as NumPy prints
   them (shortened beyond 1000 values: the text the checksum no longer uses).

Ratios are library / baseline (above 1: the library takes longer), measured in
the same run.

    PYTHONPATH=build/dev-build/dev python bench/bench_dataset_builders.py [rows]
"""
import sys
import time

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split

from quor_lumbrel.core.datasets.builders import SimpleDatasetBuilder
from quor_lumbrel.core.datasets.pandas import PandasEmbeddingsDataset
from quor_lumbrel.core.datasets.utils import hash_pandas_df


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def direct_split(frame):
    rest, valid = train_test_split(list(range(len(frame))), test_size=0.2, random_state=2)
    x, y = frame.drop(columns="t"), frame["t"]
    return x.iloc[rest], y.iloc[rest], x.iloc[valid], y.iloc[valid]


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"a": rng.normal(size=n), "b": rng.integers(0, 1000, n),
                          "g": rng.choice(["u", "v", "w"], n), "t": rng.integers(0, 2, n)})
    t_lib = best(lambda: SimpleDatasetBuilder.dataset(features=frame, label="t"), 3)
    t_base = best(lambda: direct_split(frame), 3)
    print(f"dataset() on {n} rows: {t_lib:.3f}s, train_test_split + iloc {t_base:.3f}s, ratio {t_lib / t_base:.1f}")

    items = 2000
    for dims in (64, 1536):
        wide = pd.DataFrame(rng.normal(size=(items, dims))).assign(item_id=[f"i{i}" for i in range(items)])
        ds = PandasEmbeddingsDataset(wide)
        t_lib = best(lambda: ds.checksum, 3)
        t_base = best(lambda: hash_pandas_df(ds.data), 3)
        print(f"embeddings checksum, {items} items x {dims}: {t_lib:.3f}s, "
              f"printed-form hash {t_base:.3f}s, ratio {t_lib / t_base:.2f}")


if __name__ == "__main__":
    main()
