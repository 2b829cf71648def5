"""Recommender ranking metrics (MAP@k, MAR@k, NDCG) on 10^6 interactions
against their pandas formulation (merge, stable multi-key sort, groupby head),
measured in one run.

    PYTHONPATH=build/dev-build/dev python bench/bench_ranking_metrics.py [rows]
"""
import os
import sys
import time

import numpy as np
import pandas as pd

from quor_lumbrel.core.metrics.recommender import metrics as R

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "core", "metrics"))
import metric_references as ref  # noqa: E402


def tables(n):
    rng = np.random.default_rng(0)
    users = n // 10
    pred = pd.DataFrame({"user_id": np.repeat(np.arange(users), 10), "item_id": rng.integers(0, 50_000, users * 10),
                         "score": rng.random(users * 10)}).drop_duplicates(["user_id", "item_id"])
    label = pred.sample(frac=0.7, random_state=0)[["user_id", "item_id"]].copy()
    label["rating"] = rng.random(len(label))
    return pred.reset_index(drop=True), label.reset_index(drop=True)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    pred, label = tables(n)
    print(f"{len(pred)} predicted interactions, {len(label)} label rows, k = 10")
    print(f"{'metric':10} {'native s':>9} {'pandas s':>9} {'ratio':>7}")
    cases = [("map_at_k", R.map_at_k, lambda: ref.map_at_k(pred, label, k=10)),
             ("mar_at_k", R.mar_at_k, lambda: ref.map_at_k(pred, label, k=10, recall=True)),
             ("ndcg", R.ndcg, lambda: ref.ndcg(pred, label, k=10))]
    for name, metric, baseline in cases:
        t0 = time.perf_counter()
        got = metric(pred=pred, label=label, k=10).value
        t1 = time.perf_counter()
        want = baseline()
        t2 = time.perf_counter()
        assert abs(got - want) < 1e-9, (name, got, want)
        print(f"{name:10} {t1 - t0:9.3f} {t2 - t1:9.3f} {(t2 - t1) / (t1 - t0):7.1f}")


if __name__ == "__main__":
    main()
