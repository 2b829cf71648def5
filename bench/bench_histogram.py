"""Default histogram handler and correlation helpers against their NumPy/pandas baselines.

Each row times the library call and the baseline that computes the same result
on 10^6 values in the same run (best of several repeats) and prints the ratio
baseline / library (above 1: the library is faster).

    PYTHONPATH=build/dev-build/dev python bench/bench_histogram.py
"""
import collections
import time

import numpy as np
import pandas as pd

from quor_lumbrel.core import calculation_handlers as ch
from quor_lumbrel.core import utils

N = 1_000_000
REPEATS = 7


def best(fn):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def numpy_bins(e, n, bins):
    combined = np.concatenate([e, n])
    edges = ch.scale_range(np.arange(0, bins + 1) / bins * 100, combined.min(), combined.max())
    edges[-1] = combined.max()
    return np.histogram(e, edges)[0] / len(e), np.histogram(n, edges)[0] / len(n)


def numpy_quantiles(e, n, bins):
    combined = np.concatenate([e, n])
    edges = np.percentile(combined, np.arange(0, bins + 1) / bins * 100)
    return np.histogram(e, edges)[0] / len(e), np.histogram(n, edges)[0] / len(n)


def pandas_categorical(e, n):
    ce, cn = pd.Series(e).value_counts(sort=False), pd.Series(n).value_counts(sort=False)
    order = pd.unique(np.concatenate([e, n]))
    return (ce.reindex(order, fill_value=0) / len(e)).tolist(), (cn.reindex(order, fill_value=0) / len(n)).tolist()


def counter_categorical(e, n):
    ce, cn = collections.Counter(e), collections.Counter(n)
    order = collections.Counter(np.concatenate([e, n]))
    return [ce[v] / len(e) for v in order], [cn[v] / len(n) for v in order]


def main():
    rng = np.random.default_rng(7)
    e = rng.normal(size=N)
    n = rng.normal(0.1, 1.1, size=N)
    ei, ni = rng.integers(0, 50, size=N), rng.integers(0, 60, size=N)
    es, ns = ei.astype(str).astype(object), ni.astype(str).astype(object)
    bins = 21
    frame = pd.DataFrame({f"c{i}": rng.normal(size=N) if i % 2 else rng.integers(0, 10 ** (i % 7), N)
                          for i in range(8)})
    rows = [
        ("numeric 'bins' (float64)", lambda: ch.default_histogram_handler(e, n, bins),
         "np.histogram", lambda: numpy_bins(e, n, bins)),
        ("numeric 'quantiles' (float64)", lambda: ch.default_histogram_handler(e, n, bins, "quantiles"),
         "np.percentile + np.histogram", lambda: numpy_quantiles(e, n, bins)),
        ("categorical (int64)", lambda: ch.default_histogram_handler(ei, ni, is_categorical=True),
         "value_counts", lambda: pandas_categorical(ei, ni)),
        ("categorical (object str)", lambda: ch.default_histogram_handler(es, ns, is_categorical=True),
         "value_counts", lambda: pandas_categorical(es, ns)),
        ("safecorrcoef (float64)", lambda: utils.safecorrcoef(e, n),
         "np.unique + np.corrcoef", lambda: (len(np.unique(e)), len(np.unique(n)), np.corrcoef(e, n)[0, 1])),
        ("guess_cont_cat_col (8 columns)", lambda: utils.guess_cont_cat_col(frame, list(frame.columns)),
         "DataFrame.nunique(dropna=False)", lambda: frame.nunique(dropna=False)),
    ]
    print(f"{'operation':32} {'library ms':>10} {'baseline':>32} {'baseline ms':>11} {'ratio':>6}")
    for name, lib, base_name, base in rows:
        t_lib, t_base = best(lib), best(base)
        print(f"{name:32} {t_lib * 1e3:10.1f} {base_name:>32} {t_base * 1e3:11.1f} {t_base / t_lib:6.1f}")
    small_e, small_n = ei[:100_000], ni[:100_000]
    t_lib = best(lambda: ch.default_histogram_handler(small_e, small_n, is_categorical=True))
    t_base = best(lambda: counter_categorical(small_e, small_n))
    print(f"{'categorical (int64, 10^5)':32} {t_lib * 1e3:10.1f} {'collections.Counter':>32} {t_base * 1e3:11.1f} "
          f"{t_base / t_lib:6.1f}")


if __name__ == "__main__":
    main()
