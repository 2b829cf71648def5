"""Data differential statistics against library baselines measured in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_data_differential.py [rows] [cols]

1. Moment table: the native per-column pass against pandas
   select_dtypes().agg(mean, var, skew, kurt) (the table's four statistics).
2. Moment significance: the native pass plus vectorised p-values against
   scipy's ttest_ind(axis=0) and a per-column bartlett, skew and kurtosis.
3. CV table: native against numpy formulas per column.
4. Fisher target correlations: native pairwise-complete Pearson against a
   per-feature dropna copy and Series.corr.
"""
import sys
import time
import warnings

import numpy as np
import pandas as pd
from scipy.stats import bartlett, kurtosis, skew, ttest_ind

from quor_lumbrel.engine.rca.data_diff.data_differential import DataDifferential as DD
from quor_lumbrel.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
COLS = int(sys.argv[2]) if len(sys.argv) > 2 else 200


def timed(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def frame(seed):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(ROWS, COLS))
    data[rng.random(size=data.shape) < 0.01] = np.nan
    df = pd.DataFrame(data, columns=[f"c{i}" for i in range(COLS)])
    df["target"] = rng.normal(size=ROWS)
    return df


def baseline_moments(df):
    t = df.drop(columns="target").select_dtypes("number").agg(["mean", "var", "skew", "kurt"]).T
    t["kurt"] += 3
    return t


def baseline_significance(c, p):
    c, p = c.drop(columns="target"), p.drop(columns="target")
    ttest_ind(c, p, axis=0, equal_var=False, nan_policy="omit")
    for col in c.columns:
        a, b = c[col].dropna(), p[col].dropna()
        bartlett(a, b), skew(a, bias=False), skew(b, bias=False), kurtosis(a, bias=False), kurtosis(b, bias=False)


def baseline_cv(c, p):
    out = []
    for col in sorted(set(c.columns) & set(p.columns) - {"target"}):
        a, b = c[col].dropna(), p[col].dropna()
        out.append((a.std(ddof=1) / a.mean(), b.std(ddof=1) / b.mean()))
    return out


def baseline_fisher(c, p):
    for df in (c, p):
        for col in df.columns.difference(["target"]):
            d = df[["target", col]].dropna()
            d["target"].corr(d[col])


def main():
    warnings.simplefilter("ignore")
    c, p = frame(0), frame(1)
    logic = DetailedComparisonLogic({})
    rows = [
        ("moment table", lambda: DD.calc_moments(c, exclude_col="target"), lambda: baseline_moments(c)),
        ("moment significance", lambda: logic.diff_moments_significance(c, p), lambda: baseline_significance(c, p)),
        ("cv table", lambda: DD.diff_cv(c, p, exclude_col="target"), lambda: baseline_cv(c, p)),
        ("fisher target corr", lambda: DD.diff_target_corr_fisher(c, p), lambda: baseline_fisher(c, p)),
    ]
    print(f"{ROWS} rows x {COLS} columns")
    for name, ours, base in rows:
        t_ours, t_base = timed(ours), timed(base, repeat=1)
        print(f"{name:22s} native {t_ours:8.3f} s  baseline {t_base:8.3f} s  ratio {t_base / t_ours:6.1f}x")


if __name__ == "__main__":
    main()
