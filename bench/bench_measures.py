"""Correlation, drift and metric measures against the direct NumPy/SciPy/pandas formulation.

Segment searches call a measure per candidate segment and feature, mostly on small
inputs, so two tables are printed: the cost of one call on small inputs (100 and
1000 values, microseconds, best of several repeats) and the time on 10^6 values
(milliseconds). Both sides compute the same value in the same run; the ratio is
baseline / library (above 1: the library is faster).

    PYTHONPATH=build/dev-build/dev python bench/bench_measures.py
"""
import time

import numpy as np
import pandas as pd
from scipy import stats
from scipy.spatial.distance import jensenshannon
from scipy.stats.contingency import association
from sklearn.metrics import accuracy_score

from quor_lumbrel.core import measures as M
from quor_lumbrel.core.issues import Segment
from quor_lumbrel.core.metrics import accuracy as A

REPEATS = 5


def best(fn, number):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - start) / number)
    return min(times)


def numpy_histograms(e, n):
    combined = np.concatenate([e, n])
    bins = max(10, round(1 + 3.322 * np.log10(len(combined))))
    edges = np.linspace(combined.min(), combined.max(), bins + 1)
    return np.histogram(e, edges)[0] / len(e), np.histogram(n, edges)[0] / len(n)


def numpy_psi(e, n):
    p, q = numpy_histograms(e, n)
    p, q = np.where(p == 0, 0.0001, p), np.where(q == 0, 0.0001, q)
    return float(np.sum((p - q) * np.log(p / q)))


def scipy_js(e, n):
    return jensenshannon(*numpy_histograms(e, n))


def crosstab_cramersv(x, y):
    table = pd.crosstab(pd.Series(x, name="x"), pd.Series(y, name="y"))
    return association(table.to_numpy(), method="cramer", correction=False)


def scipy_rankbiserial(x, y):
    cats, counts = np.unique(x, return_counts=True)
    best_value = None
    for i in range(len(cats)):
        for j in range(i + 1, len(cats)):
            u = stats.mannwhitneyu(y[x == cats[i]], y[x == cats[j]]).statistic
            value = 2 * u / (counts[i] * counts[j]) - 1
            if best_value is None or abs(value) > abs(best_value):
                best_value = value
    return best_value


def scipy_epsilon(x, y):
    h = stats.kruskal(*[y[x == c] for c in np.unique(x)]).statistic
    return h * (len(y) + 1) / (len(y) ** 2 - 1)


def cases(n, rng):
    e, new = rng.normal(size=n), rng.normal(0.2, 1.1, size=n)
    x = rng.choice(np.array(["a", "b", "c", "d", "e"], dtype=object), n)
    y = rng.choice(np.array(["u", "v", "w"], dtype=object), n)
    pred, label = rng.integers(0, 2, n), rng.integers(0, 2, n)
    mask = rng.random(n) < 0.3
    # Samples of unequal sizes take SciPy's exact p-value through another path than equal ones.
    longer = rng.normal(0.2, 1.1, size=n + n // 5)
    segment = Segment("s", "r", mask, set())
    return [
        ("psi (histogram + PSI)", lambda: M.psi(e, new), "np.histogram + PSI", lambda: numpy_psi(e, new)),
        ("jensen_shannon", lambda: M.jensen_shannon(e, new), "np.histogram + jensenshannon",
         lambda: scipy_js(e, new)),
        ("kolmogorov_smirnov", lambda: M.kolmogorov_smirnov(e, new), "scipy.stats.ks_2samp",
         lambda: stats.ks_2samp(e, new).pvalue),
        ("kolmogorov_smirnov, n vs 1.2 n", lambda: M.kolmogorov_smirnov(e, longer), "scipy.stats.ks_2samp",
         lambda: stats.ks_2samp(e, longer).pvalue),
        ("cramersv (object str)", lambda: M.cramersv(x, y), "pd.crosstab + association",
         lambda: crosstab_cramersv(x, y)),
        ("rankbiserial (5 categories)", lambda: M.rankbiserial(x, e), "mannwhitneyu per pair",
         lambda: scipy_rankbiserial(x, e)),
        ("epsilonSquare (5 categories)", lambda: M.epsilonSquare(x, e), "scipy.stats.kruskal",
         lambda: scipy_epsilon(x, e)),
        ("pearsons", lambda: M.pearsons(e, new), "np.corrcoef", lambda: np.corrcoef(e, new)[0, 1]),
        ("accuracy", lambda: A.accuracy(pred=pred, label=label), "sklearn accuracy_score",
         lambda: accuracy_score(label, pred)),
        ("Segment.volume", lambda: segment.volume, "np.count_nonzero", lambda: np.count_nonzero(mask)),
    ]


def table(title, n, number, unit, scale):
    rng = np.random.default_rng(7)
    print(f"\n{title}")
    print(f"{'measure':30} {'library ' + unit:>12} {'baseline':>30} {'baseline ' + unit:>13} {'ratio':>6}")
    for name, lib, base_name, base in cases(n, rng):
        t_lib, t_base = best(lib, number), best(base, number)
        print(f"{name:30} {t_lib * scale:12.1f} {base_name:>30} {t_base * scale:13.1f} {t_base / t_lib:6.1f}")


def main():
    table("per call, 100 values", 100, 200, "us", 1e6)
    table("per call, 1000 values", 1000, 100, "us", 1e6)
    table("10^6 values", 1_000_000, 1, "ms", 1e3)


if __name__ == "__main__":
    main()
