"""Hellinger permutation test and feature fingerprints, against numpy/pandas baselines measured in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_distances_fingerprints.py

1. hellinger_distance (distance and 1000-subset p-value) of a segment against the whole target, against the
   numpy formulation: shuffle a mask with numpy, count values per subset with numpy.unique.
2. Fingerprint metrics of a float column (nine statistics) against calling the nine pandas statistics directly.
"""
import time

import numpy as np
import pandas as pd

from quor_lumbrel.core.pipelines.eda_pipeline import hellinger_distance
from quor_lumbrel.core.pipelines.fingerprint.fingerprint import FeatureType, generate_feature_metrics


def numpy_hellinger(a, b):
    members = np.union1d(a, b)
    p = np.array([(a == m).mean() for m in members])
    q = np.array([(b == m).mean() for m in members])
    return np.sqrt(((np.sqrt(p) - np.sqrt(q)) ** 2).sum()) / np.sqrt(2)


def numpy_hellinger_test(a, b, n=1000):
    d = numpy_hellinger(a, b)
    mask = np.zeros(len(a), bool)
    mask[:len(b)] = True
    null = np.empty(n)
    for i in range(n):
        np.random.shuffle(mask)
        null[i] = numpy_hellinger(a, a[mask])
    return d, (null >= d).mean()


def best(fn, repeat=3):
    out = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t)
    return min(out)


def main():
    rng = np.random.default_rng(0)
    for n, k in [(2000, 300), (20000, 3000), (100000, 20000)]:
        y = rng.integers(0, 4, n)
        seg = y[:k]
        native = best(lambda: hellinger_distance(y, seg))
        base = best(lambda: numpy_hellinger_test(y, seg), repeat=1)
        print(f"hellinger n={n:>6} k={k:>5}: native {native * 1e3:8.1f} ms  numpy {base * 1e3:9.1f} ms  "
              f"x{base / native:6.1f}")
    for n in [10000, 1000000]:
        s = pd.Series(rng.normal(size=n))
        ours = best(lambda: generate_feature_metrics(FeatureType.CONTINUOUS, s))
        direct = best(lambda: [s.size, s.min(), s.max(), s.mean(), s.median(), s.size - s.count(), s.sum(),
                               s.nunique(), s.std()])
        print(f"fingerprint n={n:>7}: ours {ours * 1e3:7.2f} ms  pandas {direct * 1e3:7.2f} ms  x{direct / ours:5.2f}")


if __name__ == "__main__":
    main()
