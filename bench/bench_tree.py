"""A full mask-tree build against the same greedy search in NumPy and scikit-learn's tree.

10^5 rows x 20 continuous features, a regression target. The library's tree is a
QuorBaseDecisionTree whose hooks score a split by the between-sides sum of squares
(the regression criterion); the NumPy formulation grows the same tree with the same
candidates (np.unique, np.quantile, boolean masks) and the same score arithmetic, so
both choose the same splits. scikit-learn's DecisionTreeRegressor grows to the same
depth. Times are the best of a few runs; ratios are baseline / library (above 1: the
library is faster).

    PYTHONPATH=build/dev-build/dev python bench/bench_tree.py [rows] [depth]
"""
import sys
import time

import numpy as np
import pandas as pd
from sklearn.tree import DecisionTreeRegressor

from quor_lumbrel.core.algorithms.abstract_decision_tree import QuorBaseDecisionTree

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
DEPTH = int(sys.argv[2]) if len(sys.argv) > 2 else 4
FEATURES = 20
MIN_SAMPLES = 2


def split_gain(t, m):
    n1 = int(np.count_nonzero(m))
    n = len(t)
    if n1 == 0 or n1 == n:
        return None
    s = float(t.sum())
    s1 = float(t[m].sum())
    return s1 * s1 / n1 + (s - s1) ** 2 / (n - n1) - s * s / n


class GainTree(QuorBaseDecisionTree):
    def calculate_score(self, anode):
        return 0.0

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        m = split_function(self.get_x_masked_feature(anode, split_feature), split_value)
        return split_gain(self.get_y_masked_feature(anode, "t"), m)


class FirstCutTree(GainTree):
    """Scores every candidate alike: what is left is the search and growth themselves."""

    def score_split(self, anode, split_feature, split_function, split_value, split_symbol):
        return 1.0


def library(X, y, cls=GainTree):
    tree = cls(pd.DataFrame(X, columns=[f"f{j}" for j in range(FEATURES)]), pd.DataFrame({"t": y}),
                    continuous=[f"f{j}" for j in range(FEATURES)], categorical=[""], threshold=np.inf,
                    max_depth=DEPTH, min_samples=MIN_SAMPLES)
    tree.build_decision_tree()
    return len(tree.nodes)


def numpy_search(X, y, gain=split_gain):
    nodes = 1
    stack = [(np.ones(len(X), bool), 0)]
    while stack:
        mask, depth = stack.pop()
        n = int(mask.sum())
        if n < MIN_SAMPLES or depth >= DEPTH:
            continue
        t = y[mask]
        best, best_score = None, None
        for j in range(FEATURES):
            col = X[mask, j]
            if len(np.unique(col)) < 2:
                continue
            step = max(MIN_SAMPLES / n, 0.01)
            fractions = [i * step for i in range(1, int(1 / step))]
            cuts = np.unique(np.quantile(col, fractions)) if fractions else [np.median(col)]
            for v in cuts:
                score = gain(t, col <= v)
                if score is not None and (best_score is None or score > best_score):
                    best, best_score = (j, v), score
        if best is None:
            continue
        j, v = best
        column = X[:, j]
        stack.append((mask & (column > v), depth + 1))
        stack.append((mask & (column <= v), depth + 1))
        nodes += 2
    return nodes


def sklearn_tree(X, y):
    return DecisionTreeRegressor(max_depth=DEPTH, random_state=0).fit(X, y).tree_.node_count


def timed(fn, *args, repeats=3):
    best = None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn(*args)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, out


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, FEATURES))
    y = X[:, 0] * 2 + np.sin(X[:, 1] * 3) + rng.normal(scale=0.1, size=ROWS)
    lib, lib_nodes = timed(library, X, y)
    npy, npy_nodes = timed(numpy_search, X, y)
    skl, skl_nodes = timed(sklearn_tree, X, y)
    lib0, _ = timed(library, X, y, FirstCutTree)
    npy0, _ = timed(numpy_search, X, y, lambda t, m: 1.0)
    print(f"{ROWS} rows x {FEATURES} features, depth {DEPTH}")
    print(f"{'':28}{'seconds':>10}{'nodes':>8}{'ratio':>8}")
    print(f"{'library mask tree':28}{lib:>10.3f}{lib_nodes:>8}")
    print(f"{'same search in NumPy':28}{npy:>10.3f}{npy_nodes:>8}{npy / lib:>8.2f}")
    print(f"{'DecisionTreeRegressor':28}{skl:>10.3f}{skl_nodes:>8}{skl / lib:>8.2f}")
    print("search and growth alone (every candidate scores alike):")
    print(f"{'library mask tree':28}{lib0:>10.3f}")
    print(f"{'same search in NumPy':28}{npy0:>10.3f}{'':>8}{npy0 / lib0:>8.2f}")


if __name__ == "__main__":
    main()
