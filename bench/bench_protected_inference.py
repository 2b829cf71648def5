"""Protected-attribute inference against the pandas group-by formulation, measured in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_protected_inference.py [rows ...]

Data: ROWS rows, keys drawn from ROWS/3 entities, a linked feature of 20 values with random
likelihoods; a 60/20/20 split. Baseline: `groupby([key, value]).size()`, the log-likelihood map,
`groupby(key).sum()`, the class per key mapped back to the rows (the computation alone, no write).
The step does the same and writes the classes into the dataset. Without a key every row is its
own group; the baseline is then the per-row map. Each figure is the best of REPEAT runs.
"""
import logging
import sys
import time

import numpy as np
import pandas as pd

from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets.pandas import BiasPandasDataset
from quor_lumbrel.core.pipelines.infer_protected_pipeline import ProtectedInferenceStep
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.store import Store

REPEAT = 3
BP = BiasParams("g", 1, 0, 1, 0)
LOG = logging.getLogger("bench")


def best(fn):
    t = []
    for _ in range(REPEAT):
        s = time.perf_counter()
        fn()
        t.append(time.perf_counter() - s)
    return min(t)


def build(rows, rng):
    k = rng.integers(0, max(rows // 3, 1), rows)
    z = rng.choice([f"v{i}" for i in range(20)], rows)
    lookup = {f"v{i}": tuple(rng.random(2)) for i in range(20)}
    a, b = int(rows * .6), int(rows * .8)
    parts = [pd.DataFrame({"k": k[s], "z": z[s], "y": rng.integers(0, 2, e - s0)})
             for s, s0, e in [(slice(0, a), 0, a), (slice(a, b), a, b), (slice(b, rows), b, rows)]]
    ds = BiasPandasDataset(x_train=parts[0][["k", "z"]], y_train=parts[0]["y"], x_valid=parts[1][["k", "z"]],
                           y_valid=parts[1]["y"], x_test=parts[2][["k", "z"]], y_test=parts[2]["y"],
                           protected_train=pd.Series(np.zeros(a, np.int64), name="g"),
                           protected_valid=pd.Series(np.zeros(b - a, np.int64), name="g"),
                           protected_test=pd.Series(np.zeros(rows - b, np.int64), name="g"), protected_name="g", target_name="y",
                           col={"features_col": ["k", "z"], "cat_col": ["z"], "cont_col": ["k"]})
    return ds, k, z, lookup


def baseline(k, z, lookup):
    frame = pd.DataFrame({"key": k, "v": z})
    counts = frame.groupby(["key", "v"]).size().rename("n").reset_index()
    l0 = counts.v.map({v: np.log(p[0]) for v, p in lookup.items()})
    l1 = counts.v.map({v: np.log(p[1]) for v, p in lookup.items()})
    counts["l0"], counts["l1"] = counts.n * l0, counts.n * l1
    post = counts.groupby("key")[["l0", "l1"]].sum()
    cls = (post.l0 < post.l1).astype(np.int64)
    return frame.key.map(cls).to_numpy()


def baseline_rows(z, lookup):
    v = pd.Series(z)
    l0 = v.map({k: np.log(p[0]) for k, p in lookup.items()})
    l1 = v.map({k: np.log(p[1]) for k, p in lookup.items()})
    return (l0 < l1).astype(np.int64).to_numpy()


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [100_000, 1_000_000]
    rng = np.random.default_rng(0)
    print(f"{'rows':>9} {'case':>8} {'step s':>8} {'pandas s':>9} {'ratio':>6}")
    for rows in sizes:
        ds, k, z, lookup = build(rows, rng)
        store = Store()
        store.dataset, store.encoder, store.bias_params = ds, None, BP
        pipeline = Pipeline(name="bench", steps=[], store=store, record_to_db=False)
        for case, key in (("key", "k"), ("no key", None)):
            step = ProtectedInferenceStep("race", "z", lookup, key)
            t_step = best(lambda: (setattr(store, "bias_params", BP), step.execute(LOG, pipeline)))
            t_pd = best(lambda: baseline(k, z, lookup) if key else baseline_rows(z, lookup))
            expected = baseline(k, z, lookup) if key else baseline_rows(z, lookup)
            got = np.concatenate([ds._protected_train, ds._protected_valid, ds._protected_test])
            assert (got == expected).all()
            print(f"{rows:>9} {case:>8} {t_step:8.3f} {t_pd:9.3f} {t_pd / t_step:6.2f}")


if __name__ == "__main__":
    main()
