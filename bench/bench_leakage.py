"""Per-segment, per-feature leakage measures against the direct numpy/scipy loops, measured in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_leakage.py [rows]

Default 10**6 rows x 20 features x 50 segments (each segment a random fifth of
the rows). Compared:
1. TargetLeakageStep with np.corrcoef (typed columns read once, native Pearson)
   against the loop np.corrcoef(column[mask], target[mask])[0][1].
2. TargetCustomMetricLeakageStep with its default measures on numeric columns
   (pearsons through the same native path) against the same numpy loop; its
   values are also checked against scipy.stats.pearsonr on the first segment
   (a full scipy loop takes minutes at this size).
3. TargetCustomMetricLeakageStep on 5 categorical features against a categorical
   target (Cramér's V from category codes made once) against the loop
   pd.crosstab + scipy.stats.contingency.association per pair.
4. TargetCustomMetricLeakageStep on 3 categorical features (3 levels) against a
   continuous target (rank-biserial) against a loop of scipy.stats.mannwhitneyu
   over each pair of categories.
Results are checked equal before the times are printed.
"""
import sys
import time

import numpy as np
import pandas as pd
from scipy import stats

from quor_lumbrel.core.datasets import BiasDataset
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.pipelines.pipeline_steps import TargetCustomMetricLeakageStep
from quor_lumbrel.core.pipelines.steps import TargetLeakageStep
from quor_lumbrel.core.store import Store

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
F, S = 20, 50


class DS:
    def __init__(s, X, y):
        s.features_training, s.target_training, s.protected_training = X, pd.Series(y), pd.Series(y)
        s.feature_names, s.categorical_features, s.continuous_features = list(X.columns), [], list(X.columns)
        s.number_of_training_samples = s.number_of_samples = len(X)
        s.target_categorical = False
        s.target = s.target_training

    def feature(s, name):
        return s.features_training[name]


BiasDataset.register(DS)


def timed(f):
    t = time.perf_counter()
    r = f()
    return time.perf_counter() - t, r


def main():
    r = np.random.default_rng(0)
    y = r.normal(size=N)
    X = pd.DataFrame({f"f{i}": y * r.random() + r.normal(size=N) for i in range(F)})
    masks = {k: r.random(N) < .2 for k in range(S)}
    cols = [X[c].to_numpy() for c in X.columns]

    def store():
        st = Store()
        st.dataset, st.segment_masks = DS(X, y), masks
        return st

    def numpy_loop():
        return [np.corrcoef(c[m], y[m])[0][1] for m in masks.values() for c in cols]

    first = masks[0]
    scipy_first = [stats.pearsonr(y[first], c[first]).statistic for c in cols]

    def step(cls, **kw):
        st = store()
        Pipeline(name="b", steps=[cls(**kw)], store=st).run()
        return [row[2] for row in st.target_leakage_data]

    t_np, ref = timed(numpy_loop)
    t_fixed, got = timed(lambda: step(TargetLeakageStep))
    assert np.allclose(got, ref, rtol=0, atol=1e-12)
    t_custom, got2 = timed(lambda: step(TargetCustomMetricLeakageStep))
    assert np.allclose(got2, ref, rtol=0, atol=1e-12) and np.allclose(got2[:F], scipy_first, rtol=0, atol=1e-12)
    yc = r.integers(0, 3, N)
    Xc = pd.DataFrame({f"c{i}": r.integers(0, 4 + i, N) for i in range(5)})
    ccols = [Xc[c].to_numpy() for c in Xc.columns]

    def cat_step():
        st = Store()
        ds = DS(Xc, yc)
        ds.categorical_features, ds.continuous_features, ds.target_categorical = list(Xc.columns), [], True
        st.dataset, st.segment_masks = ds, masks
        Pipeline(name="c", steps=[TargetCustomMetricLeakageStep()], store=st).run()
        return [row[2] for row in st.target_leakage_data]

    def cat_loop():
        return [stats.contingency.association(pd.crosstab(c[m], yc[m]).to_numpy(), method="cramer")
                for m in masks.values() for c in ccols]

    t_cl, ref3 = timed(cat_loop)
    t_cs, got3 = timed(cat_step)
    assert np.allclose(got3, ref3, rtol=0, atol=1e-12)
    Xr = pd.DataFrame({f"r{i}": r.integers(0, 3, N) for i in range(3)})
    rcols = [Xr[c].to_numpy() for c in Xr.columns]

    def rank_step():
        st = Store()
        ds = DS(Xr, y)
        ds.categorical_features, ds.continuous_features = list(Xr.columns), []
        st.dataset, st.segment_masks = ds, masks
        Pipeline(name="r", steps=[TargetCustomMetricLeakageStep()], store=st).run()
        return [row[2] for row in st.target_leakage_data]

    def rank_loop():
        out = []
        for m in masks.values():
            for c in rcols:
                cm, ym = c[m], y[m]
                best = None
                levels = pd.unique(cm)
                for a in range(len(levels)):
                    for b in range(a + 1, len(levels)):
                        ga, gb = ym[cm == levels[a]], ym[cm == levels[b]]
                        v = 2 * stats.mannwhitneyu(ga, gb).statistic / (len(ga) * len(gb)) - 1
                        if best is None or abs(v) > abs(best):
                            best = v
                out.append(best)
        return out

    t_rl, ref4 = timed(rank_loop)
    t_rs, got4 = timed(rank_step)
    assert np.allclose(got4, ref4, rtol=0, atol=1e-12)
    print(f"{N} rows x {F} features x {S} segments")
    print(f"fixed corrcoef step {t_fixed:.2f}s, numpy loop {t_np:.2f}s: {t_np / t_fixed:.1f}x")
    print(f"custom pearsons step {t_custom:.2f}s, numpy loop {t_np:.2f}s: {t_np / t_custom:.1f}x")
    print(f"custom cramersv step (5 categorical features) {t_cs:.2f}s, crosstab+association loop {t_cl:.2f}s: "
          f"{t_cl / t_cs:.1f}x")
    print(f"custom rankbiserial step (3 categorical features) {t_rs:.2f}s, mannwhitneyu loop {t_rl:.2f}s: "
          f"{t_rl / t_rs:.1f}x")


if __name__ == "__main__":
    main()
