"""Repeated calls do not grow the process: a sample of callables, each called
many times in a fresh interpreter, with the resident size measured after a
warm-up and again at the end (the wrapped-measure and keyword-adapter entries
once lost one dictionary per call)."""

SNIPPET = r"""
import gc, math
import numpy as np, pandas as pd

def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4

import quor_lumbrel.core.measures.drift_measures as M
import quor_lumbrel.core.metrics.custom_metrics as CU
import quor_lumbrel.core.config as C
from quor_lumbrel.core.pipelines.fingerprint.fingerprint import compare_datasets

measure = M.binarguments(lambda expected_dist, new_dist, **kw: 0.0)
adapted = CU.keyword_map_decorator_factory("x", "pred")(lambda x, label=None: x)
a, b = np.arange(40.0), np.arange(40.0) + 1
frame = pd.DataFrame({"v": [1.0, 2.0]})
samples = {  # name: (call, times)
    "binarguments, two positional": (lambda: measure(a, b, is_categorical=False), 20000),
    "binarguments, second by name": (lambda: measure(a, new_dist=b, is_categorical=False), 20000),
    "keyword adapter": (lambda: adapted(pred=1.0, label=2.0), 20000),
    "psi": (lambda: M.psi(a, b), 3000),
    "get_config": (C.get_config, 20000),
    "compare_datasets on series": (lambda: compare_datasets(frame["v"], frame["v"]), 3000),
}
grown = {}
for name, (call, times) in samples.items():
    def run(n):
        for _ in range(n):
            try:
                call()
            except (TypeError, ValueError):
                pass
    run(times // 10)
    gc.collect()
    before = rss_kib()
    run(times)
    gc.collect()
    grown[name] = rss_kib() - before
print(grown)
bad = {k: v for k, v in grown.items() if v > 2048}
assert not bad, bad
"""


def test_repeated_calls_do_not_grow_the_process(run_fresh, user_dirs):
    proc = run_fresh(SNIPPET, env=user_dirs)
    assert "{" in proc.stdout
