"""Issue trees and the EDA tree against the same search written in NumPy/SciPy.

The baselines grow the same trees by the same rules (quantile candidates from
numpy.quantile, one boolean mask per candidate side, skews from NumPy sums,
np.corrcoef for the proxy score, scipy.stats.ks_2samp for every side of every
EDA candidate) and must find the same segments; each row prints both times
(best of a few repeats) and the ratio baseline / library (above 1: the
library is faster).

- skew and proxy trees: 10^5 rows x 10 columns, min_samples 1000, max_depth 5;
- EDA tree: 10^4 rows x 5 columns, min_samples 1 (the exploratory step's
  default). The whole tree is timed for the library alone; the ratio is taken
  on the root's split search and on the tree cut at depth 3, since the
  baseline needs hours for the whole tree.

    PYTHONPATH=build/dev-build/dev python bench/bench_trees.py
"""
import time

import numpy as np
import pandas as pd
from scipy.stats import ks_2samp

from quor_lumbrel.core.algorithms.decisiontree import ProxyIssueDecisionTree, SkewIssueDecisionTree
from quor_lumbrel.core.algorithms.eda_decisiontree import QuorEDADecisionTree


def best(fn, repeats=3):
    times, out = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - start)
    return min(times), out


def row(name, lib, base):
    print(f"{name:<48} library {lib:9.3f}s  baseline {base:9.3f}s  ratio {base / lib:7.1f}")


# ---- issue-tree baseline -------------------------------------------------------------------------


def candidates(v, min_samples, n):
    step = max(min_samples / n, 0.01)
    probs = [k * step for k in range(1, int(np.floor(1 / step)))]
    c = np.unique(np.quantile(v[~np.isnan(v)], probs)) if probs else np.array([])
    return c if len(c) else np.array([np.median(v[~np.isnan(v)])])


def grow(x, score_node, score_parts, cat, cont, skip, min_samples, max_depth, threshold):
    """The issue trees' growth: first strictly best split, stop at 0.0, threshold and depth."""
    cols = {c: x[c].to_numpy() for c in x.columns}
    segments, stack = {}, [(np.ones(len(x), bool), "", 0)]
    while stack:
        mask, name, depth = stack.pop()
        n, score = mask.sum(), score_node(mask)
        if n < min_samples or score > threshold:
            if n >= min_samples and score > threshold:
                segments[name or "all"] = mask
            continue
        best = (-np.inf, None, None)
        for c in x.columns:
            if c in skip:
                continue
            v = cols[c][mask]
            if c in cat:
                items = pd.unique(v)
                if len(items) > 1:
                    s = score_parts(mask, [cols[c] == i for i in items])
                    if s > best[0]:
                        best = (s, c, list(items))
            elif c in cont and len(pd.unique(v)) > 1:
                for t in candidates(v, min_samples, n):
                    s = score_parts(mask, [cols[c] <= t, cols[c] > t])
                    if s > best[0]:
                        best = (s, c, [t])
        if best[1] is None or best[0] == 0.0 or (max_depth > 0 and depth >= max_depth):
            continue
        s, c, items = best
        if len(items) == 1:
            parts = [("<=", items[0], cols[c] <= items[0]), (">", items[0], cols[c] > items[0])]
        else:
            parts = [("==", i, cols[c] == i) for i in items]
        if any((mask & m).sum() == n for _, _, m in parts):
            continue  # a child keeping every row stops growth
        for sym, item, m in parts:
            value = str(item)
            if sym == "==" and not (value and value.isnumeric()):
                value = f'"{value}"'
            clause = f"`{c}` {sym} {value}"
            if (mask & m).sum() >= min_samples:  # smaller children are never valid segments
                stack.append((mask & m, f"{name} and {clause}" if name else clause, depth + 1))
    return segments


def skew_scores(prot, y):
    priv, unpriv, pos = prot == "P", prot == "U", y == 1

    def skew(m):
        vu, vp = (m & unpriv).sum(), (m & priv).sum()
        u = (m & unpriv & pos).sum() / vu if vu > 0 else 0.0
        p = (m & priv & pos).sum() / vp if vp > 0 else 0.0
        return abs(u - p)

    return skew, lambda mask, parts: max([0.0] + [skew(mask & p) for p in parts])


def proxy_scores(f, y, min_samples):
    def node(m):
        return abs(np.corrcoef(y[m], f[m])[0, 1])

    def parts(mask, ps):
        sides = [mask & p for p in ps]
        if len(ps) == 2 and min(s.sum() for s in sides) < 2:
            return 0.0
        scores = [node(s) for s in sides if s.sum() > min_samples]
        return max([0.0] + [s for s in scores if not np.isnan(s)])

    return node, parts


def issue_table(n, seed=5):
    rng = np.random.default_rng(seed)
    data = {f"c{i}": rng.normal(size=n).round(2) for i in range(6)}
    data.update({f"g{i}": rng.choice(list("abcde"), n) for i in range(3)})
    data["prot"] = rng.choice(["P", "U"], n)
    x = pd.DataFrame(data)
    logit = 0.8 * (x.c0 > 0.5) * (x.prot == "U") - 0.5 * (x.g0 == "a")
    y = (rng.random(n) < 1 / (1 + np.exp(-logit))).astype(int)
    return x, y


def bench_issue_trees():
    n, min_samples, depth = 100_000, 1000, 5
    x, y = issue_table(n)
    cat, cont = [f"g{i}" for i in range(3)] + ["prot"], [f"c{i}" for i in range(6)]
    kw = dict(min_samples=min_samples, max_depth=depth, categorical=cat, continuous=cont, protected="prot")

    skew_kw = dict(kw, threshold=0.2, privileged="P", unprivileged="U", positive_class=1, negative_class=0)
    lib_t, tree = best(lambda: SkewIssueDecisionTree(x, y, **skew_kw))
    node, parts = skew_scores(x.prot.to_numpy(), y)
    base_t, segs = best(lambda: grow(x, node, parts, cat, cont, {"prot"}, min_samples, depth, 0.2), repeats=1)
    lib_segs = tree.get_segments()
    assert set(segs) == set(lib_segs), (sorted(segs), sorted(lib_segs))
    row(f"skew tree {n}x10 ({len(lib_segs)} segments)", lib_t, base_t)

    f = x.c1.to_numpy()
    prot01 = (x.prot == "P").astype(int).to_numpy()
    xp = x.assign(prot=prot01)
    lib_t, tree = best(lambda: ProxyIssueDecisionTree(xp, prot01, score_feature="c1", threshold=0.05,
                                                      **dict(kw, categorical=cat)), repeats=1)
    node, parts = proxy_scores(f, prot01, min_samples)
    base_t, segs = best(lambda: grow(xp, node, parts, cat, cont, {"prot", "c1"}, min_samples, depth, 0.05), repeats=1)
    assert set(segs) == set(tree.get_segments())
    row(f"proxy tree {n}x10 ({len(segs)} segments)", lib_t, base_t)


# ---- EDA baseline ------------------------------------------------------------------------------------


def eda_search(x, y, mask, cat, cont, min_samples):
    """One node's EDA split search: every side of every candidate tested with ks_2samp."""
    n = mask.sum()
    best = (-np.inf, None, None)
    for c in x.columns:
        v = x[c].to_numpy()
        vm = v[mask]
        if c in cat:
            cands = pd.unique(vm)
            sides = lambda t: (v == t, v != t)
        else:
            if len(pd.unique(vm)) <= 1:
                continue
            step = max(min_samples / n, 0.01)
            probs = [k * step for k in range(1, int(np.floor(1 / step)))]
            cands = np.unique(np.quantile(vm, probs)) if probs else np.array([np.median(vm)])
            if len(cands) == 1:
                cands = np.unique(vm)
            sides = lambda t: (v <= t, v > t)
        if len(cands) <= 1:
            continue
        for t in cands:
            lhs, rhs = (mask & s for s in sides(t))
            if lhs.sum() < 2 or rhs.sum() < 2:
                s = 0.0
            else:
                s = max(ks_2samp(y, y[lhs]).statistic, ks_2samp(y, y[rhs]).statistic)
            if s > best[0]:
                best = (s, c, t)
    return best


def eda_grow(x, y, cat, cont, min_samples, max_depth):
    stack, nodes = [(np.ones(len(x), bool), 0)], 0
    while stack:
        mask, depth = stack.pop()
        ks_2samp(y, y[mask])
        nodes += 1
        if mask.sum() < min_samples:
            continue
        s, c, t = eda_search(x, y, mask, cat, cont, min_samples)
        if c is None or depth >= max_depth:
            continue
        v = x[c].to_numpy()
        sides = (v == t, v != t) if c in cat else (v <= t, v > t)
        children = [mask & s_ for s_ in sides]
        if any(ch.sum() == 0 for ch in children):
            continue
        stack.extend((ch, depth + 1) for ch in reversed(children))
    return nodes


def count_nodes(t):
    n, stack = 0, [t]
    while stack:
        node = stack.pop()
        n += 1
        stack.extend(node.children)
    return n


def bench_eda():
    n = 10_000
    rng = np.random.default_rng(11)
    x = pd.DataFrame({"age": rng.integers(18, 80, n).astype(float), "income": rng.normal(50, 15, n).round(1),
                      "region": rng.choice(["north", "south", "east", "west"], n),
                      "group": rng.choice(list("abcdef"), n), "size": rng.integers(1, 6, n).astype(float)})
    y = rng.normal(size=n).round(2) + (x.region == "north") * 0.5 + (x.age > 60) * 0.3
    y = y.to_numpy()
    cat, cont = ["region", "group"], ["age", "income", "size"]
    kw = dict(categorical=cat, continuous=cont, min_samples=1)

    root = QuorEDADecisionTree(x, y, build=False, **kw)
    lib_t, found = best(lambda: root.find_best_split())
    base_t, ref = best(lambda: eda_search(x, y, np.ones(n, bool), cat, cont, 1), repeats=1)
    assert found[0] == ref[0]
    row(f"EDA root split search {n}x5", lib_t, base_t)

    lib_t, tree = best(lambda: QuorEDADecisionTree(x, y, max_depth=3, **kw), repeats=1)
    base_t, nodes = best(lambda: eda_grow(x, y, cat, cont, 1, 3), repeats=1)
    assert nodes == count_nodes(tree)
    row(f"EDA tree {n}x5 cut at depth 3 ({nodes} nodes)", lib_t, base_t)

    start = time.perf_counter()
    tree = QuorEDADecisionTree(x, y, **kw)
    grown = time.perf_counter() - start
    start = time.perf_counter()
    summary = tree.get_demographic_summary()
    print(f"EDA whole tree {n}x5, min_samples 1: {count_nodes(tree)} nodes in {grown:.1f}s; "
          f"summary of {len(summary)} segments in {time.perf_counter() - start:.1f}s")


if __name__ == "__main__":
    bench_issue_trees()
    bench_eda()
