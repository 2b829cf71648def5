"""Bias-analysis steps against the same loops written in numpy/scipy/scikit-learn, measured in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_bias_steps.py [rows]

Data: ROWS x 20 features, 50 segments (random masks of about 1/50 to 1/5 of the rows).
1. Profiler (numpy's mean): the step against per-segment `X[m].mean(0)` plus scipy's entropy
   per segment and feature (what a direct transcription of the profile loop does).
2. Segment model fit with the library's rate metrics: the step against a
   split + predict + accuracy/TPR/group-split loop in numpy.
3. Binning: the step against `np.quantile` + `np.digitize` per continuous feature, and
   scikit-learn's KBinsDiscretizer(strategy="quantile", encode="ordinal").
4. Resampling of the 50 segments: `resample_group` against the same draws written in numpy; the
   whole step (which also builds the repaired dataset, row checksums included) against the draws
   plus one data frame of the joined rows.
Each figure is the best of REPEAT runs.
"""
import sys
import time

import numpy as np
import pandas as pd
import scipy.stats
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import KBinsDiscretizer

import quor_lumbrel.core.pipelines as qp
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets.pandas import BiasPandasDataset
from quor_lumbrel.core.metrics.accuracy import accuracy
from quor_lumbrel.core.metrics.bias import equal_opportunity
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.store import Store

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
FEATURES, SEGMENTS, REPEAT = 20, 50, 3
BP = BiasParams("sex", 1, 0, 1, 0)


class Fixed:
    """A fitted stand-in whose prediction is a threshold on the first feature (cheap and deterministic)."""
    model_fitted = True

    def predict(self, x):
        return (np.asarray(x)[:, 0] > 0).astype(np.int64)


def best(fn):
    t = []
    for _ in range(REPEAT):
        s = time.perf_counter()
        fn()
        t.append(time.perf_counter() - s)
    return min(t)


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, FEATURES))
    names = [f"f{i}" for i in range(FEATURES)]
    y = (rng.random(ROWS) < 0.5).astype(np.int64)
    prot = (rng.random(ROWS) < 0.5).astype(np.int64)
    col = {"features_col": names, "cat_col": [], "cont_col": names}
    ds = BiasPandasDataset(x_train=pd.DataFrame(X, columns=names), y_train=pd.Series(y, name="y"),
                           protected_train=pd.Series(prot, name="sex"), x_valid=pd.DataFrame(X[:1000], columns=names),
                           y_valid=pd.Series(y[:1000], name="y"), protected_valid=pd.Series(prot[:1000], name="sex"),
                           col=col, target_name="y", protected_name="sex")
    masks = {k: rng.random(ROWS) < rng.uniform(0.02, 0.2) for k in range(SEGMENTS)}
    bias = {k: float(rng.normal()) for k in masks}

    def store():
        s = Store()
        s.dataset, s.bias_params, s.segment_masks, s.segment_bias_metrics = ds, BP, masks, bias
        s.biased_segment_labels = list(masks)
        return s

    def step(*steps):
        s = store()
        p = Pipeline(steps=list(steps), store=s, name="bench")
        p.random_seed, p.model = 4, Fixed()
        return lambda: p.run()

    rows = []

    def baseline_profile():
        for m in masks.values():
            seg = X[m]
            seg.mean(0), X.mean(0)
            for i in range(FEATURES):
                scipy.stats.entropy(seg[:, i]), scipy.stats.entropy(X[:, i])

    rows.append(("profiler (mean)", best(step(qp.ProfilerStep(group_threshold=1))), best(baseline_profile)))

    model = Fixed()

    def baseline_fit():
        for m in masks.values():
            xs, ys, ps = X[m], y[m], prot[m]
            _, va = train_test_split(list(range(len(xs))), test_size=0.3, random_state=4)
            xv, yv, pv = xs[va], ys[va], ps[va]
            pr = model.predict(xv)
            np.mean(pr == yv)
            for g in (pv == 1, pv == 0):
                np.mean(pr[g] == yv[g])
                pos = yv[g] == 1
                np.mean(pr[g][pos] == 1)
            pos = yv == 1
            np.mean(pr[pos] == 1)

    rows.append(("segment fit (library metrics)",
                 best(step(qp.FitSegmentStep(model, fit_metrics=[accuracy], bias_metric=equal_opportunity))),
                 best(baseline_fit)))

    levels = np.arange(10) / 10

    def baseline_bin():
        for i in range(FEATURES):
            t = np.quantile(X[:, i], levels)
            np.digitize(X[:, i], t, right=True)

    kb = KBinsDiscretizer(n_bins=11, strategy="quantile", encode="ordinal", subsample=None)
    rows.append(("binning", best(step(qp.BinningStep())), best(baseline_bin)))
    rows.append(("binning vs KBinsDiscretizer", best(step(qp.BinningStep())), best(lambda: kb.fit_transform(X))))

    def numpy_resample():
        parts = []
        for m in masks.values():
            xs, ys, ps = X[m], y[m], prot[m]
            cells = [np.flatnonzero(np.isin(ps, g) & (ys == o)) for g, o in ((0, 1), (1, 1), (0, 0), (1, 0))]
            r = np.random.default_rng(4)
            out = []
            for a, b in ((0, 1), (2, 3)):
                n = max(len(cells[a]), len(cells[b]))
                out += [r.choice(cells[a], size=n), r.choice(cells[b], size=n)]
            parts.append(xs[np.concatenate(out)])
        return parts

    def ours_resample():
        for m in masks.values():
            qp.resample_group(X[m], y[m], prot[m], 1, 0, 1, 0, 1, 4)

    rows.append(("resample_group, 50 segments", best(ours_resample), best(numpy_resample)))

    def baseline_resample_frames():
        pd.DataFrame(np.concatenate(numpy_resample()), columns=names)

    rows.append(("resample step (+ repaired dataset)", best(step(qp.ResampleBiasedSegmentsStep())),
                 best(baseline_resample_frames)))

    print(f"{ROWS} rows x {FEATURES} features, {SEGMENTS} segments (best of {REPEAT})")
    print(f"{'operation':32s} {'step s':>9s} {'baseline s':>11s} {'baseline/step':>14s}")
    for name, ours, base in rows:
        print(f"{name:32s} {ours:9.3f} {base:11.3f} {base / ours:14.2f}")


if __name__ == "__main__":
    main()
