"""Native statistics and rule clean-up of the rule engine against baselines, in one run.

- Spearman matrix (dense ranks): the literal per-cell loop in Python, SciPy's
  dense ranks with `np.corrcoef`, and pandas' `rank(method="dense").corr()`.
- Cramer's V of every categorical pair as the feature reduction measures it
  (one shared row sample, native counts) against `pd.crosstab` per pair plus
  `scipy.stats.chi2_contingency(correction=False)`.
- Kruskal-Wallis against `scipy.stats.kruskal` (which also corrects for ties).
- Rule clean-up over a few thousand rules against plain Python versions.

    PYTHONPATH=build/dev-build/dev python bench/bench_rule_mining.py
"""
import math
import timeit

import numpy as np
import pandas as pd
import scipy.stats as st
from niaarm import Feature, Rule

from quor_lumbrel.engine.anomaly_detection.core import wrapper_rules_helpers as h
from quor_lumbrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine
from quor_lumbrel.engine.anomaly_detection.detectors.rules_engine import rules_helpers as rh


def best(fn, number=1, repeat=3):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def py_rank(a):
    order = np.argsort(a)
    r = np.empty(len(a))
    cur = 1.0
    r[order[0]] = cur
    for i in range(1, len(a)):
        if a[order[i]] != a[order[i - 1]]:
            cur += 1.0
        r[order[i]] = cur
    return r


def py_pearson(x, y):
    n = len(x)
    mx = sum(x) / n
    my = sum(y) / n
    num = sx = sy = 0.0
    for i in range(n):
        dx, dy = x[i] - mx, y[i] - my
        num += dx * dy
        sx += dx * dx
        sy += dy * dy
    den = math.sqrt(sx * sy)
    return 0.0 if den == 0 else num / den


def py_matrix(data):
    k = data.shape[1]
    return [[py_pearson(py_rank(data[:, i]), py_rank(data[:, j])) for j in range(k)] for i in range(k)]


def py_consolidate(rules):
    def covers(a1, a2):
        for f1 in a1:
            for f2 in a2:
                if f1.name == f2.name:
                    bounds = (f1.min_val, f1.max_val, f2.min_val, f2.max_val)
                    if None not in bounds and (f1.min_val > f2.min_val or f1.max_val < f2.max_val):
                        return False
                    break
        return True

    def broader(r1, r2):
        return covers(r1.antecedent, r2.antecedent) and covers(r1.consequent, r2.consequent)

    out = []
    for i, r in enumerate(rules):
        if not any(j != i and not broader(r, o) and broader(o, r) for j, o in enumerate(rules)):
            out.append(r)
    return out


def py_prune(rules):
    pruned = []
    for r in sorted(rules, key=lambda r: len(r.antecedent)):
        rs = {str(f) for f in r.antecedent}
        if not any(p.consequent == r.consequent and rs >= {str(f) for f in p.antecedent}
                   and r.confidence <= p.confidence for p in pruned):
            pruned.append(r)
    return pruned


def main():
    rng = np.random.default_rng(0)
    print(f"{'case':44} {'native ms':>10} {'baseline ms':>12} {'ratio':>7}")

    small = rng.normal(size=(500, 8))
    native = best(lambda: h._spearman_corr_matrix(small))
    base = best(lambda: py_matrix(small), repeat=1)
    print(f"{'spearman 500x8 vs literal Python loop':44} {native * 1e3:>10.2f} {base * 1e3:>12.2f} {native / base:>7.3f}")
    for rows, cols in ((20000, 20), (20000, 60)):
        data = rng.normal(size=(rows, cols))
        frame = pd.DataFrame(data)
        native = best(lambda: h._spearman_corr_matrix(data))
        scipy_ = best(lambda: np.corrcoef(st.rankdata(data, method="dense", axis=0), rowvar=False))
        pandas_ = best(lambda: frame.rank(method="dense").corr())
        print(f"{f'spearman {rows}x{cols} vs scipy+corrcoef':44} {native * 1e3:>10.2f} {scipy_ * 1e3:>12.2f} {native / scipy_:>7.3f}")
        print(f"{f'spearman {rows}x{cols} vs pandas rank().corr()':44} {native * 1e3:>10.2f} {pandas_ * 1e3:>12.2f} {native / pandas_:>7.3f}")

    n = 20000
    cats = pd.DataFrame({f"c{i}": rng.choice([f"v{j}" for j in range(3 + i)], n) for i in range(12)})
    cats["c1"] = np.where(cats["c0"] == "v0", "a", cats["c1"])
    cols = list(cats.columns)

    def crosstab_pairs():
        strong = 0
        for i, a in enumerate(cols):
            for b in cols[i + 1:]:
                s = cats[[a, b]].sample(n=5000, random_state=42)
                cm = pd.crosstab(s[a], s[b]).to_numpy()
                chi2 = st.chi2_contingency(cm, correction=False)[0]
                strong += chi2 >= 0
        return strong

    def engine_pairs():
        RuleEngine(cats, random_seed=42).reduce_features(use_spearman_corr=False, use_kruskal=False,
                                                       sample_size=5000)

    native = best(engine_pairs)
    base = best(crosstab_pairs)
    print(f"{'66 Cramer pairs (whole reduction) vs crosstab':44} {native * 1e3:>10.2f} {base * 1e3:>12.2f} {native / base:>7.3f}")

    groups = [rng.normal(size=2000) + i for i in range(6)]
    native = best(lambda: h._kruskal_wallis_test(groups), number=20)
    base = best(lambda: st.kruskal(*groups), number=20)
    print(f"{'kruskal 6x2000 vs scipy.stats.kruskal':44} {native * 1e3:>10.2f} {base * 1e3:>12.2f} {native / base:>7.3f}")

    def make_rules(k):
        rules = []
        for _ in range(k):
            lo = float(rng.uniform(0, 5))
            ant = [Feature(f"n{j}", "float", lo + j, lo + j + float(rng.uniform(1, 5))) for j in range(int(rng.integers(1, 4)))]
            cons = [Feature("c", "cat", categories=[str(rng.integers(0, 3))])]
            r = Rule(ant, cons)
            r.antecedent_count = 100
            r.full_count = int(rng.integers(50, 100))
            rules.append(r)
        return rules

    rules = make_rules(1500)
    native = best(lambda: rh.consolidate_broader_rules(rules))
    base = best(lambda: py_consolidate(rules), repeat=1)
    print(f"{'consolidate 1500 rules vs plain Python':44} {native * 1e3:>10.2f} {base * 1e3:>12.2f} {native / base:>7.3f}")
    rules = make_rules(3000)
    native = best(lambda: rh.prune_redundant_rules(rules))
    base = best(lambda: py_prune(rules), repeat=1)
    print(f"{'prune 3000 rules vs plain Python':44} {native * 1e3:>10.2f} {base * 1e3:>12.2f} {native / base:>7.3f}")


if __name__ == "__main__":
    main()
