"""Prints what the searches, the fingerprints and the rule miner answer on random clean tables (no gap in a
form beyond None and NaN, no range past the largest float), so that two builds can be compared line for line:
a change for messy values must leave every answer on these tables as it was.

Run: PYTHONPATH=build/dev-build/dev python bench/dump_clean_searches.py [tables] > clean.txt

Each table pair: 200-3,000 rows; numbers with ties, huge values (to ±8e307), -0.0 and NaN; texts of 1-500
values with None and np.nan gaps; a flag; integer categories; a group, a target and predictions. Every
search (drift with its defaults and with each measure, target drift, concept drift, accuracy, bias),
scan_fingerprints against the comparison, and RuleEngine on the base table's first 600 rows beside
columns that hold rules.
"""
import sys
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from dump_rca_scans import dump, library  # noqa: E402


def side(rng, rows, shift, kinds):
    f = pd.DataFrame()
    for j, kind in enumerate(kinds):
        name = f"{kind}{j}"
        if kind == "n":
            v = rng.normal(size=rows) + shift
        elif kind == "ties":
            v = np.round(rng.normal(size=rows) * 2) / 2 + shift
        elif kind == "huge":
            v = np.clip(rng.normal(size=rows) + shift, -4, 4) * 2e307
        elif kind == "zeros":
            v = np.where(rng.random(rows) < 0.3, -0.0, rng.normal(size=rows) + shift)
        elif kind == "text":
            values = np.array([f"w{k}" for k in range(int(rng.choice([1, 3, 20, 500])))], dtype=object)
            v = values[rng.integers(0, len(values), rows)]
            gaps = rng.random(rows) < 0.05
            v[gaps] = np.where(rng.random(gaps.sum()) < 0.5, None, np.nan)
        elif kind == "flag":
            v = rng.random(rows) < 0.3 + shift / 4
        else:  # integer categories
            v = rng.integers(0, 4, rows)
        if kind in ("n", "ties", "huge", "zeros"):
            v = np.where(rng.random(rows) < 0.03, np.nan, v)
        f[name] = v
    f["g"] = rng.integers(0, 2, rows)
    score = np.nan_to_num(f.iloc[:, 0].to_numpy(dtype=float) if kinds[0] != "text" else rng.normal(size=rows))
    f["t"] = ((score / (np.nanstd(score) or 1) + rng.normal(size=rows)) > 0).astype(int)
    f["p"] = np.where(rng.random(rows) < 0.2, 1 - f.t, f.t)
    return f


def patterned(rng, frame):
    """The table's first columns beside a text `a`, a number `b` and a text `c` that follow it (rules to mine)."""
    a = rng.choice(["x", "y"], len(frame))
    return frame.iloc[:, :3].reset_index(drop=True).assign(
        a=a, b=np.where(a == "x", 1.0, 5.0) + rng.normal(0, 0.1, len(frame)), c=np.where(a == "x", "p", "q"))


def main(tables):
    warnings.simplefilter("ignore")
    import logging

    logging.disable(logging.WARNING)
    from quor_lumbrel.core.biasparams import BiasParams
    from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
    from quor_lumbrel.engine.anomaly_detection.core.wrapper_classes import RuleEngine

    project = library("dump")
    bp = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    for k in range(tables):
        rng = np.random.default_rng(1000 + k)
        rows = int(rng.integers(200, 3000))
        kinds = list(rng.choice(["n", "ties", "huge", "zeros", "text", "flag", "cat"], int(rng.integers(2, 6))))
        base, later = side(rng, rows, 0.0, kinds), side(rng, rows, float(rng.choice([0.0, 0.5])), kinds)
        cats = [f"{kind}{j}" for j, kind in enumerate(kinds) if kind in ("text", "flag", "cat")] + ["g", "t"]
        cont = [c for c in base if c not in cats and c != "p"]
        kw = dict(label="t", prediction="p", cat_col=cats, cont_col=cont, register_creation=False)
        snap = project.snapshots.create(name=f"t{k}", model=None, dataset=SimpleDatasetBuilder.dataset(features=base, **kw),
                                        comparison_dataset=SimpleDatasetBuilder.dataset(features=later, **kw))
        biased = project.snapshots.create(name=f"b{k}", model=None, bias_params=bp,
                                          dataset=BiasDatasetBuilder.dataset(base, bias_params=bp, **kw))
        title = f"table {k} ({rows} rows, {' '.join(kinds)})"
        dump(f"{title} drift", snap.scan_drift_metrics_rca())
        for m in ("psi", "jensen_shannon", "kolmogorov_smirnov"):
            dump(f"{title} drift {m}", snap.scan_drift_metrics_rca(drift_measures=[m]))
        dump(f"{title} target drift", snap.scan_target_drift_metrics_rca())
        dump(f"{title} concept", snap.scan_concept_drift_metrics_rca())
        dump(f"{title} accuracy", snap.scan_accuracy_metrics_rca())
        dump(f"{title} bias", biased.scan_bias_metrics_rca())
        other = project.snapshots.create(name=f"o{k}", model=None,
                                         dataset=SimpleDatasetBuilder.dataset(features=later, **kw))
        dump(f"{title} fingerprints", snap.scan_fingerprints(other=other))
        try:
            mined = [e.parameters for e in RuleEngine(patterned(rng, base.iloc[:600])).generate_expectations()]
        except Exception as e:  # the refusals, said as they are
            mined = f"{type(e).__name__}: {e}"
        print(f"== {title} miner\n  {mined}")
        sys.stdout.flush()


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 12)
