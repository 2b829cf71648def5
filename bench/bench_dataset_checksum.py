"""Dataset checksum (hash_pandas_df) against the plain row-by-row recipe and pandas' own hashing.

Each frame has 10^6 rows. The library call and the plain transcription of the
row recipe (the reference the tests compare against) must give the same
integer; pandas.util.hash_pandas_object is a different hash, timed only as the
speed of pandas' vectorised hashing. Ratios are baseline / library (above 1:
the library is faster), measured in the same run.

    PYTHONPATH=build/dev-build/dev python bench/bench_dataset_checksum.py [rows]
"""
import os
import sys
import time

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "core", "datasets"))
from checksum_reference import reference_hash_pandas_df  # noqa: E402

from quor_lumbrel.core.datasets.utils import hash_pandas_df  # noqa: E402


def best(fn, repeats):
    result, times = None, []
    for _ in range(repeats):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return result, min(times)


def frames(n, rng):
    words = np.array(["alpha", "beta", "gamma", "délta", "日本", "x|y"], dtype=object)
    yield "int64 x3", pd.DataFrame({c: rng.integers(-(10**9), 10**9, n) for c in "abc"})
    yield "int + float", pd.DataFrame({"i": rng.integers(0, 1000, n), "f": rng.normal(0, 1e3, n),
                                       "g": rng.random(n)})
    yield "object: text, int, float", pd.DataFrame({"s": pd.Series(words[rng.integers(0, 6, n)], dtype=object),
                                                    "i": rng.integers(0, 99, n),
                                                    "f": np.where(rng.random(n) < 0.1, np.nan, rng.random(n))})
    yield "str column, int, float", pd.DataFrame({"s": pd.Series(words[rng.integers(0, 6, n)], dtype="str"),
                                                  "i": rng.integers(0, 99, n), "f": rng.random(n)})
    yield "timestamps", pd.DataFrame({"t": pd.to_datetime(rng.integers(0, 2 * 10**9, n), unit="s"),
                                      "u": pd.to_datetime(rng.integers(0, 2 * 10**18, n), unit="ns")})


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = np.random.default_rng(11)
    print(f"{'frame (' + str(n) + ' rows)':28} {'library':>9} {'recipe':>9} {'ratio':>7} {'pandas hash':>12} {'ratio':>7}")
    for label, df in frames(n, rng):
        ours, t_ours = best(lambda: hash_pandas_df(df), 3)
        ref, t_ref = best(lambda: reference_hash_pandas_df(df), 1)
        assert ours == ref, label
        _, t_pd = best(lambda: int(pd.util.hash_pandas_object(df, index=False).sum()), 3)
        print(f"{label:28} {t_ours:8.3f}s {t_ref:8.2f}s {t_ref / t_ours:6.0f}x {t_pd:11.3f}s {t_pd / t_ours:6.2f}x")


if __name__ == "__main__":
    main()
