"""JSON column writer: the native one-pass writer against the documented form.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_json_serializer.py
The documented form is deep copy + walk that names non-finite floats +
json.dumps(cls=NumpyJsonEncoder, allow_nan=False); plain json.dumps of a value
that needs no walk is the floor. Payloads are the kinds the databases store:
histogram summaries, scan configurations, issue-aggregate feature lists, test
parameters and results. Prints times per call and the ratios documented/native.
"""
import copy
import dataclasses
import json
import math
import time

import numpy as np

from quor_lumbrel.core.db.serializer import json_serializer


def walk(o):
    if isinstance(o, (list, tuple)):
        return [walk(x) for x in o]
    if isinstance(o, dict):
        return {k: walk(v) for k, v in o.items()}
    if isinstance(o, float) and (math.isnan(o) or math.isinf(o)):
        return str(o)
    return o


class Encoder(json.JSONEncoder):
    def default(self, o):
        if isinstance(o, np.integer):
            return int(o)
        if isinstance(o, np.floating):
            return float(o)
        if dataclasses.is_dataclass(o):
            return vars(o)
        return super().default(o)


def documented(obj):
    return json.dumps(walk(copy.deepcopy(obj)), cls=Encoder, allow_nan=False)


def payloads():
    rng = np.random.default_rng(0)
    histogram = {f"feature_{i}": [[f"{a:.2f}-{a + 0.1:.2f}" for a in np.arange(0, 1, 0.1)],
                                  [int(c) for c in rng.integers(0, 1000, 10)]] for i in range(40)}
    histogram["target"] = [["0", "1"], [np.int64(510), np.int64(490)]]
    scan_config = {"threshold": (0.1, float("inf")), "metrics": ["accuracy", "f1", "roc_auc"],
                   "dataset": {"label": "y", "features": [f"c{i}" for i in range(30)], "ratio": 0.25},
                   "bias": {"protected": "sex", "privileged": ["M"], "unprivileged": ["F"], "scale": float("nan")}}
    test_result = {"segments": [{"rule": f"age >= {i}", "score": float(s), "n": int(n)}
                                for i, s, n in zip(range(200), rng.random(200), rng.integers(1, 500, 200))],
                   "issues": [[f"f{i}", float("nan") if i % 7 == 0 else float(i) / 3] for i in range(200)]}
    features = [f"feature_{i}" for i in range(25)]
    return {"histogram summary": histogram, "scan configuration": scan_config, "test result": test_result,
            "feature list": features, "number": 0.8}


def per_call(fn, value, rounds):
    fn(value)
    start = time.perf_counter()
    for _ in range(rounds):
        fn(value)
    return (time.perf_counter() - start) / rounds


def main():
    for name, value in payloads().items():
        assert json_serializer(value) == documented(value)
        rounds = max(200, int(20_000 / max(1, len(json_serializer(value)) // 100)))
        native = per_call(json_serializer, value, rounds)
        doc = per_call(documented, value, rounds)
        clean = walk(value)
        floor = per_call(lambda v: json.dumps(v, cls=Encoder, allow_nan=False), clean, rounds)
        print(f"{name:20s} native {native * 1e6:8.1f}us  documented {doc * 1e6:8.1f}us  "
              f"json.dumps floor {floor * 1e6:8.1f}us  documented/native {doc / native:5.1f}x  "
              f"floor/native {floor / native:4.2f}x")


if __name__ == "__main__":
    main()
