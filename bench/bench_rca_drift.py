"""Feature drift root-cause search, against the same search written in numpy/scipy, measured in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_rca_drift.py [rows] [depth]

Data: `rows` rows (default 10^5) x 10 features (5 numeric, 5 categorical with 6 values),
the comparison shifted on part of the rows; measures psi, jensen_shannon, kolmogorov_smirnov;
minimum segment 2 % of the base rows; trees bounded at `depth` (default 3); distances searched
above 0.2, the p-value below 0.2.

Baseline: for every scanned feature, measure and tree node, each candidate split is a boolean
mask per side, the scored column is binned with np.histogram on the side's own range and
scored with the psi formula, scipy.spatial.distance.jensenshannon or scipy.stats.ks_2samp; the
best child is grown depth first like the pipeline's trees. Candidates: every category, and
the 10 %..90 % deciles of a numeric feature. It reports the number of candidates it scored,
so the two figures can be read per candidate as well as per search.

Figures (8-core machine shared with other work, load 12-33, same run each): 10^5 rows,
depth 1: pipeline 9.4-14.4 s, numpy/scipy 29.6-43.1 s (4050 candidates), 2.6-3.8x; 3x10^4
rows, depth 1: 7.8 s vs 20.1 s (2.6x); 10^4 rows, depth 2: 17.0 s vs 23.9 s (1.4x, 6958
candidates). Before the trees scored the library's measures natively: 501 s vs 53 s, 159 s vs
16 s, 103 s vs 19 s. What is left is mostly SciPy's Kolmogorov-Smirnov p-values: the trees
try about 2x the baseline's candidates, and on samples of at most 10000 rows each p-value is
SciPy's exact lattice-path count (about 5 ms); candidates whose lower bound cannot win are
not asked for. Since each side of a candidate is binned on its own rows (the baseline likewise):
3x10^4 rows, depth 1: 10.1 s vs 17.6 s (1.8x, load about 22).
"""
import sys
import time

import numpy as np
import pandas as pd
import scipy.stats as ss
from scipy.spatial.distance import jensenshannon

from quor_lumbrel.core.datasets import SimpleDatasetBuilder
from quor_lumbrel.core.measures import jensen_shannon, kolmogorov_smirnov, psi
from quor_lumbrel.core.pipelines import IdentifyFeatureDriftIssuesRCA

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
DEPTH = int(sys.argv[2]) if len(sys.argv) > 2 else 3
rng = np.random.default_rng(0)


def frame(shift):
    cols = {f"n{i}": rng.normal(size=ROWS) for i in range(5)}
    cols.update({f"c{i}": rng.choice(list("abcdef"), ROWS) for i in range(5)})
    f = pd.DataFrame(cols)
    if shift:
        f.loc[f.c0 == "a", "n0"] += 2.0
    f["t"] = rng.integers(0, 2, ROWS)
    return f


def dataset(f):
    return SimpleDatasetBuilder.dataset(features=f, label="t", cat_col=[f"c{i}" for i in range(5)], register_creation=False)


def psi_np(e, a):
    e = np.where(e == 0, 1e-4, e / max(e.sum(), 1))
    a = np.where(a == 0, 1e-4, a / max(a.sum(), 1))
    return float(np.sum((e - a) * np.log(e / a)))


def score(kind, xb, xc, categorical):
    if kind == "ks":
        return ss.ks_2samp(xb, xc).pvalue if len(xb) and len(xc) else np.nan
    if categorical:
        cats = np.union1d(xb, xc)
        hb = np.array([(xb == c).sum() for c in cats], float)
        hc = np.array([(xc == c).sum() for c in cats], float)
    else:
        # each side binned on its own rows, as the measure bins two samples
        both = np.r_[xb, xc]
        bins = max(10, round(1 + 3.322 * np.log10(len(both))))
        edges = np.linspace(both.min(), both.max(), bins + 1)
        hb, hc = np.histogram(xb, edges)[0].astype(float), np.histogram(xc, edges)[0].astype(float)
    if kind == "psi":
        return psi_np(hb, hc)
    return float(jensenshannon(hb, hc)) if hb.sum() and hc.sum() else np.nan


def baseline(fb, fc, b, c, features, minimum):
    counted = [0]
    cols = [c for c in fb.columns if c != "t"]
    cand = {c: (np.union1d(fb[c].unique(), fc[c].unique()) if c.startswith("c")
                else np.quantile(np.r_[fb[c], fc[c]], np.linspace(0.1, 0.9, 9))) for c in cols}
    cache = {c: (fb[c].to_numpy(dtype=str), fc[c].to_numpy(dtype=str)) if c.startswith("c")
             else (fb[c].to_numpy(dtype=float), fc[c].to_numpy(dtype=float)) for c in cols}
    for feat in features:
        categorical = feat.startswith("c")
        as_array = (lambda v: v.to_numpy(dtype=str)) if categorical else (lambda v: v.to_numpy(dtype=float))
        vb, vc = as_array(fb[feat]), as_array(fc[feat])
        for kind in ("psi", "js", "ks"):
            maximize = kind != "ks"

            def grow(mb, mc, depth):
                if depth >= DEPTH:
                    return
                best = None
                for c in cols:
                    if c == feat:
                        continue
                    xb_c, xc_c = cache[c]
                    for v in cand[c]:
                        for sb, sc in (((xb_c == v), (xc_c == v)) if c.startswith("c") else ((xb_c <= v), (xc_c <= v)),):
                            for side_b, side_c in ((mb & sb, mc & sc), (mb & ~sb, mc & ~sc)):
                                if side_b.sum() < minimum:
                                    continue
                                counted[0] += 1
                                s = score(kind, vb[side_b], vc[side_c], categorical)
                                if np.isnan(s):
                                    continue
                                if best is None or (s > best[0] if maximize else s < best[0]):
                                    best = (s, side_b, side_c)
                if best is not None:
                    grow(best[1], best[2], depth + 1)

            grow(np.ones(len(fb), bool), np.ones(len(fc), bool), 0)
    return counted[0]


def main():
    fb, fc = frame(False), frame(True)
    b, c = dataset(fb), dataset(fc)
    features = [f"n{i}" for i in range(5)] + [f"c{i}" for i in range(5)]
    t0 = time.perf_counter()
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=c, drift_measures=[psi, jensen_shannon, kolmogorov_smirnov],
                                      features=features, threshold_lower=0.0, threshold_upper=0.2,
                                      threshold_lookup={"kolmogorov_smirnov": (0.2, 1.0)}, max_tree_depth=DEPTH)
    p.run()
    ours = time.perf_counter() - t0
    t0 = time.perf_counter()
    candidates = baseline(fb, fc, b, c, features, int(np.ceil(0.02 * ROWS)))
    base = time.perf_counter() - t0
    print(f"rows={ROWS} features=10 measures=3 depth={DEPTH}")
    print(f"pipeline search: {ours:.2f} s, {len(p.get_segments())} segments, {len(p.get_issues_output())} issues")
    print(f"numpy/scipy search: {base:.2f} s over {candidates} candidate children")
    print(f"ratio baseline/pipeline: {base / ours:.1f}x")


if __name__ == "__main__":
    main()
