"""The scored tree variants against the same greedy search in NumPy/SciPy and scikit-learn's tree.

10^5 rows x 20 continuous features (plus a protected column that is not split on). Each
variant grows its tree to a fixed depth (the threshold is out of reach, so only the depth
stops it); the NumPy formulation grows the same tree with the same candidates (np.unique,
np.quantile, boolean masks) and scores every side with NumPy (positive rates, accuracy,
np.corrcoef) or with the library's own measure (psi, kl_divergence), so both choose the same
splits. scikit-learn's DecisionTreeClassifier/Regressor grows to the same depth on the same
rows. The drift and concept-drift trees call their measure once per side, as any user
measure would be called; they are timed on the root's split search only. The dataset
variants are bound by the dataset's condition evaluation and are timed on 10^4 rows.
Times are the best of a few runs; ratios are baseline / library (above 1: the library is
faster).

    PYTHONPATH=build/dev-build/dev python bench/bench_tree_variants.py [rows] [depth]
"""
import math
import sys
import time
import warnings

import numpy as np
import pandas as pd
from scipy.stats import entropy
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

import quor_lumbrel.core.algorithms as A
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
from quor_lumbrel.core.measures import psi

warnings.simplefilter("ignore")
ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
DEPTH = int(sys.argv[2]) if len(sys.argv) > 2 else 4
FEATURES = 20
MIN_SAMPLES = 50
COLS = [f"f{j}" for j in range(FEATURES)]


def timed(fn, repeats=2):
    best, out = None, None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, out


def pick(l, r, nl, nr, larger=True):
    if (nl >= MIN_SAMPLES) == (nr >= MIN_SAMPLES):
        if l is None:
            return r
        if r is None:
            return l
        return r if (r > l if larger else r < l) else l
    return l if nl >= MIN_SAMPLES else r


def numpy_search(X, side, depth, larger=True):
    """The greedy search with masks; `side(mask)` scores one side. Returns (nodes, root split)."""
    nodes, root_best = 1, None
    stack = [(np.ones(len(X), bool), 0)]
    while stack:
        mask, d = stack.pop()
        n = int(mask.sum())
        if n < MIN_SAMPLES or d >= depth:
            continue
        best, best_score = None, None
        for j in range(X.shape[1]):
            col = X[mask, j]
            if len(np.unique(col)) < 2:
                continue
            step = max(MIN_SAMPLES / n, 0.01)
            fractions = [i * step for i in range(1, int(1 / step))]
            cuts = np.unique(np.quantile(col, fractions)) if fractions else [np.median(col)]
            for v in cuts:
                left = mask & (X[:, j] <= v)
                right = mask & (X[:, j] > v)
                nl, nr = int(left.sum()), int(right.sum())
                if nl < 2 or nr < 2:
                    continue
                score = pick(side(left), side(right), nl, nr, larger)
                if score is None:
                    continue
                if best_score is None or (math.isnan(best_score) and not math.isnan(score)) or \
                        (score > best_score if larger else score < best_score):
                    best, best_score = (j, v), score
        if best is None:
            continue
        if d == 0:
            root_best = (COLS[best[0]], float(best[1]), best_score)
        j, v = best
        stack.append((mask & (X[:, j] > v), d + 1))
        stack.append((mask & (X[:, j] <= v), d + 1))
        nodes += 2
    return nodes, root_best


def grow(tree):
    tree.build_decision_tree()
    return len(tree.nodes)


def root_split(tree):
    """The root's split search alone (the root is made by a build that stops there)."""
    tree.max_depth = 1
    tree.min_samples = 10 ** 12
    tree.build_decision_tree()
    tree.min_samples = MIN_SAMPLES
    root = tree.nodes[0]
    return lambda: tree.find_best_split(root)


def report(name, lib, npy, skl=None, unit="build"):
    row = f"{name:34}{unit:>8}{lib:>10.3f}{npy:>10.3f}{npy / lib:>9.1f}"
    if skl is not None:
        row += f"{skl:>10.3f}{skl / lib:>9.2f}"
    print(row, flush=True)


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, FEATURES))
    sex = rng.integers(0, 2, ROWS)
    outcome = (X[:, 0] + 0.5 * sex + rng.normal(size=ROWS) > 0).astype(int)
    pred = (X[:, 0] + rng.normal(scale=0.7, size=ROWS) > 0).astype(int)
    income = X[:, 1] * (1 + sex) + rng.normal(size=ROWS)
    frame = pd.DataFrame(X, columns=COLS).assign(sex=sex)
    settings = dict(continuous=COLS, categorical=["sex"], threshold=np.inf, min_samples=MIN_SAMPLES, max_depth=DEPTH,
                    split_on_features=COLS)
    bp = BiasParams("sex", 1, 0, 1, 0)
    clf = lambda y: DecisionTreeClassifier(max_depth=DEPTH, random_state=0).fit(X, y).tree_.node_count
    reg = lambda y: DecisionTreeRegressor(max_depth=DEPTH, random_state=0).fit(X, y).tree_.node_count
    print(f"{ROWS} rows x {FEATURES} features, depth {DEPTH}, min_samples {MIN_SAMPLES}")
    print(f"{'':34}{'what':>8}{'library':>10}{'NumPy':>10}{'ratio':>9}{'sklearn':>10}{'ratio':>9}")

    # skew: |positive rate of the unprivileged - that of the privileged|
    def skew_side(m):
        pos, p, u = outcome[m] == 1, sex[m] == 1, sex[m] == 0
        rate = lambda g: (pos & g).sum() / g.sum() if g.sum() else 0.0
        return abs(rate(u) - rate(p))

    lib, n1 = timed(lambda: grow(A.QuorSkewDecisionTree(frame, pd.DataFrame({"o": outcome}), "o", bp, **settings)))
    npy, n2 = timed(lambda: numpy_search(X, skew_side, DEPTH), repeats=1)
    skl, _ = timed(lambda: clf(outcome))
    assert n1 == n2[0], (n1, n2)
    report("skew tree", lib, npy, skl)

    # metric: accuracy, and its privileged - unprivileged difference
    lib, n1 = timed(lambda: grow(A.QuorMetricDecisionTreePandas(frame, pd.DataFrame({"o": outcome}),
                                                                  predictions=pred, **settings)))
    npy, n2 = timed(lambda: numpy_search(X, lambda m: float(np.mean(pred[m] == outcome[m])), DEPTH), repeats=1)
    assert n1 == n2[0], (n1, n2)
    report("metric tree (accuracy)", lib, npy, skl)

    def diff_side(m):
        hit, p, u = pred[m] == outcome[m], sex[m] == 1, sex[m] == 0
        acc = lambda g: hit[g].mean() if g.any() else math.nan
        return float(acc(p) - acc(u))

    lib, n1 = timed(lambda: grow(A.QuorMetricDecisionTreePandas(frame, pd.DataFrame({"o": outcome}), predictions=pred,
                                                                  protected=sex, use_metric_diff=True, privileged=1,
                                                                  unprivileged=0, **settings)))
    npy, n2 = timed(lambda: numpy_search(X, diff_side, DEPTH), repeats=1)
    assert n1 == n2[0], (n1, n2)
    report("metric tree (accuracy diff)", lib, npy, skl)

    # proxy: |pointbiserial(protected, feature f1)|; correlation difference of f1 with income
    f1 = X[:, 1]
    corr = lambda a, b: np.corrcoef(a, b)[0, 1] if len(a) > 1 else math.nan
    proxy_settings = dict(settings, split_on_features=COLS[2:])
    lib, n1 = timed(lambda: grow(A.QuorProxyDecisionTree(frame, pd.DataFrame({"s": sex}), "f1", bp, **proxy_settings)))
    X2 = X[:, 2:]
    npy, n2 = timed(lambda: numpy_search(X2, lambda m: abs(corr(sex[m], f1[m])), DEPTH), repeats=1)
    skl, _ = timed(lambda: clf(sex))
    report("proxy tree", lib, npy, skl)

    def corr_side(m):
        p, u = m & (sex == 1), m & (sex == 0)
        return abs(corr(income[p], f1[p]) - corr(income[u], f1[u]))

    corr_settings = dict(proxy_settings)
    lib, n1 = timed(lambda: grow(A.QuorCorrelationDecisionTree(frame, pd.DataFrame({"t": income}), "f1", bp,
                                                                 target_continuous=True, **corr_settings)))
    npy, n2 = timed(lambda: numpy_search(X2, corr_side, DEPTH), repeats=1)
    skl, _ = timed(lambda: reg(income))
    report("correlation-difference tree", lib, npy, skl)

    # drift: psi of f0 between base and comparison rows, root split only
    Y = X.copy()
    Y[:, 0] = Y[:, 0] + (Y[:, 3] > 0.5)
    xb, yb = pd.DataFrame(X, columns=COLS), pd.DataFrame(Y, columns=COLS)
    drift_settings = dict(settings, split_on_features=COLS[1:])

    def drift_side_search():
        best = None
        for j in range(1, FEATURES):
            col = X[:, j]
            step = max(MIN_SAMPLES / ROWS, 0.01)
            for v in np.unique(np.quantile(col, [i * step for i in range(1, int(1 / step))])):
                lx, ly = X[:, j] <= v, Y[:, j] <= v
                rx, ry = X[:, j] > v, Y[:, j] > v
                s = pick(psi(Y[ly, 0], X[lx, 0]).value, psi(Y[ry, 0], X[rx, 0]).value, lx.sum(), rx.sum())
                if s is not None and (best is None or s > best[2]):
                    best = (COLS[j], v, s)
        return best

    lib, b1 = timed(root_split(A.QuorDriftDecisionTreePandas(xb, yb, "f0", **drift_settings)), repeats=1)
    npy, b2 = timed(drift_side_search, repeats=1)
    assert b1[0] == b2[0] and math.isclose(b1[2], b2[2]), (b1, b2)
    report("drift tree (psi, own bins)", lib, npy, unit="root")

    # drift with the histogram breakpoints the drift steps pass: full build
    bps = np.histogram_bin_edges(np.concatenate([X[:, 0], Y[:, 0]]), bins=10)
    lib, n1 = timed(lambda: grow(A.QuorDriftDecisionTreePandas(xb, yb, "f0", breakpoints=bps, **drift_settings)))
    npy, n2 = timed(lambda: numpy_search(X[:, 1:], lambda m: psi(Y[m, 0], X[m, 0], breakpoints=bps).value, DEPTH),
                    repeats=1)
    skl, _ = timed(lambda: reg(Y[:, 0]))
    assert n1 == n2[0], (n1, n2)
    report("drift tree (psi, breakpoints)", lib, npy, skl)

    # concept drift: max KL of P(outcome | f0 bin) between reference and current rows, root split only
    ref = pd.DataFrame(X, columns=COLS).assign(o=outcome)
    cur = pd.DataFrame(Y, columns=COLS).assign(o=np.where(Y[:, 3] > 0.5, 1 - outcome, outcome))
    cd = A.QuorConceptDriftDecisionTree(ref, cur, "f0", "o", continuous=COLS, categorical=["o"], threshold=np.inf,
                                        min_samples=MIN_SAMPLES, split_on_features=COLS[1:3])
    lib, b1 = timed(root_split(cd), repeats=1)
    allv = np.concatenate([X[:, 0], Y[:, 0]])
    edges = np.quantile(allv, np.arange(10) / 10)
    t_all = np.concatenate([outcome, cur.o.to_numpy()])
    t_edges = np.quantile(t_all, np.arange(10) / 10)

    def concept(lx, ly):
        fr, fc = np.digitize(X[lx, 0], edges), np.digitize(Y[ly, 0], edges)
        tr, tc = np.digitize(outcome[lx], t_edges), np.digitize(cur.o.to_numpy()[ly], t_edges)
        classes = sorted(set(tr) | set(tc))
        best = None
        for b in sorted(set(fr) & set(fc)):
            p = [np.mean(tr[fr == b] == k) for k in classes]
            q = [np.mean(tc[fc == b] == k) for k in classes]
            d = entropy(p, q)
            best = d if best is None or d > best else best
        return best

    def concept_search():
        best = None
        for j in (1, 2):
            col = X[:, j]
            step = max(MIN_SAMPLES / ROWS, 0.01)
            for v in np.unique(np.quantile(col, [i * step for i in range(1, int(1 / step))])):
                lx, ly, rx, ry = X[:, j] <= v, Y[:, j] <= v, X[:, j] > v, Y[:, j] > v
                s = pick(concept(lx, ly), concept(rx, ry), lx.sum(), rx.sum())
                if s is not None and (best is None or s > best[2]):
                    best = (COLS[j], v, s)
        return best

    npy, b2 = timed(concept_search, repeats=1)
    assert b1[0] == b2[0] and math.isclose(b1[2], b2[2]), (b1, b2)
    report("concept-drift tree (2 columns)", lib, npy, unit="root")

    # dataset variants: condition evaluation by the dataset, 10^4 rows, root split
    small = 10_000
    mk = lambda a: SimpleDatasetBuilder.dataset(features=pd.DataFrame(a[:small, :5], columns=COLS[:5]).assign(
        t=outcome[:small]), label="t", register_creation=False)
    b, c = mk(X), mk(Y)
    dd = A.QuorDriftDecisionTreeDataset(b, c, "f0", min_samples=MIN_SAMPLES, threshold=np.inf, max_depth=1)
    lib, _ = timed(lambda: grow(dd), repeats=1)

    class Threshold:
        def predict(self, frame):
            return (np.asarray(frame["f0"]) > 0).astype(int)

    md = A.QuorMetricDecisionTreeDataset(b, Threshold(), min_samples=MIN_SAMPLES, threshold=np.inf, max_depth=1)
    lib2, _ = timed(lambda: grow(md), repeats=1)
    print(f"{'drift tree on datasets':34}{'root':>8}{lib:>10.3f}   (10^4 rows x 5 features)")
    print(f"{'metric tree on datasets':34}{'root':>8}{lib2:>10.3f}   (10^4 rows x 5 features)")


if __name__ == "__main__":
    main()
