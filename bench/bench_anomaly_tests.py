"""Anomaly and regularity tests against the same work written with pandas,
NumPy and SciPy whole-column calls, measured in one run (ratio = baseline /
ours; above 1 means the test is faster).

    PYTHONPATH=build/dev-build/dev python bench/bench_anomaly_tests.py
"""
import timeit

import numpy as np
import pandas as pd
import scipy.stats as ss

from quor_lumbrel.engine.anomaly_detection.detectors import (
    CorrelationTest,
    DominantTypeTest,
    IQRTest,
    MADTest,
    MahalanobisFeatureDetector,
    ZScoreTest,
)


def best(fn, number=3):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def outliers(col, lo, hi, data):
    mask = (col < lo) | (col > hi)
    labels = data.index[mask].tolist()
    return labels, data.loc[labels, col.name].tolist()


def zscore_baseline(data):
    out = {}
    for c in data:
        s = data[c]
        m, sd = s.mean(), s.std()
        z = (s - m) / sd
        p = 2 * (1 - ss.norm.cdf(z.abs()))
        idx = data.index[z.abs() > 3].tolist()
        out[c] = (idx, data.loc[idx, c].tolist(), z.tolist(), p.tolist())
    return out


def iqr_baseline(data):
    out = {}
    for c in data:
        s = data[c]
        q1, q3 = s.quantile(0.25), s.quantile(0.75)
        out[c] = outliers(s, q1 - 1.5 * (q3 - q1), q3 + 1.5 * (q3 - q1), data)
    return out


def mad_baseline(data):
    out = {}
    for c in data:
        s = data[c]
        med = s.median()
        mad = np.nanmedian(np.abs(s - med))
        out[c] = outliers(s, med - 3 * mad, med + 3 * mad, data)
    return out


def dominant_baseline(data):
    out = {}
    for c in data:
        counts = data[c].dropna().apply(type).value_counts()
        out[c] = (counts.idxmax().__name__, counts.max(), pd.api.types.infer_dtype(data[c]))
    return out


def correlation_baseline(data):
    cols = list(data)
    return [ss.spearmanr(data[a], data[b])[0] for i, a in enumerate(cols) for b in cols[i + 1:]]


def mahalanobis_baseline(data):
    mean = data.mean(axis=0)
    inv = np.linalg.inv(np.cov(data, rowvar=False))
    diff = data - mean
    return np.sqrt(np.einsum("ij,ij->i", np.dot(diff, inv), diff))


def main():
    rng = np.random.default_rng(0)
    n = 200_000
    numbers = pd.DataFrame(rng.normal(size=(n, 4)), columns=list("abcd"))
    numbers.iloc[::97, 0] = np.nan
    mixed = pd.DataFrame({"o": pd.Series(rng.choice([1, 2.5, "x", None], n), dtype=object)})
    wide = pd.DataFrame(rng.normal(size=(2_000, 40)))
    det = MahalanobisFeatureDetector()
    inv = np.linalg.inv(np.cov(numbers.dropna(), rowvar=False))
    cases = [
        ("z-score, 4 x 200k", lambda: ZScoreTest().run_test(numbers), lambda: zscore_baseline(numbers)),
        ("IQR, 4 x 200k", lambda: IQRTest().run_test(numbers), lambda: iqr_baseline(numbers)),
        ("MAD, 4 x 200k", lambda: MADTest().run_test(numbers), lambda: mad_baseline(numbers)),
        ("dominant type, object 200k", lambda: DominantTypeTest().run_test(mixed), lambda: dominant_baseline(mixed)),
        ("spearman, 40 cols x 2k", lambda: CorrelationTest().run_test(wide), lambda: correlation_baseline(wide)),
        ("mahalanobis distances, 4 x 200k",
         lambda: det._compute_mahalanobis_distance(numbers.fillna(0), numbers.mean(), inv),
         lambda: mahalanobis_baseline(numbers.fillna(0))),
    ]
    print(f"{'case':34} {'ours ms':>9} {'baseline ms':>12} {'ratio':>7}")
    for name, ours, base in cases:
        t_ours, t_base = best(ours), best(base)
        print(f"{name:34} {t_ours * 1e3:9.2f} {t_base * 1e3:12.2f} {t_base / t_ours:7.2f}")


if __name__ == "__main__":
    main()
