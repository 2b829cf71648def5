"""Calls that once ended the whole interpreter now raise or answer.

Each case runs in its own fresh interpreter: a crash there is a failed case
(a negative return code), not the end of the test run."""

import pytest

PRELUDE = """
import numpy as np, pandas as pd
def expect(exc, call, match=None):
    try:
        call()
    except exc as e:
        if match is not None:
            assert match in str(e), str(e)
        print("raised", type(e).__name__)
        return
    raise AssertionError("no exception")
"""

CASES = {
    "skew tree mask longer than the data": """
from quor_lumbrel.core.algorithms.decisiontree import SkewIssueDecisionTree
x = pd.DataFrame({"c": list("uuuuuvvvvv"), "prot": list("PPUUUPPUUU")})
y = np.array([1, 1, 0, 0, 0, 1, 0, 1, 1, 1])
t = SkewIssueDecisionTree(x, y, categorical=["c"], min_samples=2, threshold=0.9, protected="prot",
                          privileged="P", unprivileged="U", positive_class=1, negative_class=0)
for n in (11, 10_000, 1_000_000, 3):
    expect(ValueError, lambda: t.score_segment(0, np.ones(n, dtype=bool)), "mask has length")
assert t.score_segment(0, np.ones(10, dtype=bool)) == t.score
""",
    "config stack holding a text": """
import quor_lumbrel.core.config as c
for value in ("text", 3, None, {"a": 1}):
    c._current_config = value
    expect(TypeError, c.get_config, "_current_config must be a list")
    expect(TypeError, c.clear_config)
c._current_config = []
assert c.get_config() is None
""",
    "builders on a frame without columns": """
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from quor_lumbrel.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
for builder in (SimpleDatasetBuilder, BiasDatasetBuilder):
    expect(ValueError, lambda: builder.dataset(pd.DataFrame()), "no columns")
    expect(ValueError, lambda: builder.from_dataframe(pd.DataFrame()), "no columns")
    expect(ValueError, lambda: builder.from_dataframe(pd.DataFrame(index=range(3))), "no columns")
""",
    "project data summary of a frame without columns": """
import os, tempfile
from quor_lumbrel.core import projects
p = projects.open("boundary", create_if_missing=True)
expect(ValueError, lambda: p.submit_data_summary(pd.DataFrame()), "no columns")
""",
    "compare_datasets on two series": """
from quor_lumbrel.core.pipelines.fingerprint import compare_datasets
s = pd.Series([1.0, 2.0, 3.0])
expect(TypeError, lambda: compare_datasets(s, s), "two-dimensional")
expect(TypeError, lambda: compare_datasets(pd.DataFrame({"a": [1.0]}), np.ones(3)), "two-dimensional")
""",
    "hellinger_distance on frames with an object column": """
from quor_lumbrel.core.pipelines.eda_pipeline import hellinger_distance
a = pd.DataFrame({"t": list("abcabcabca"), "v": range(10)})
b = pd.DataFrame({"t": list("abcab"), "v": range(5)})
for x, y in ((a, b), (b, a), (a, a)):
    try:
        d, p = hellinger_distance(x, y)
        print("answered", d, p)
    except (ValueError, IndexError) as e:
        print("raised", e)
d, p = hellinger_distance(list("abcabc"), list("abc"))
assert 0.0 <= d <= 1.0 and 0.0 <= p <= 1.0
""",
    "expectations context of an ordinary dataset": """
import gc
import quor_lumbrel.core.expectations as ex
from quor_lumbrel.core.datasets.pandas import SimplePandasDataset
x = pd.DataFrame({"age": [1.0, 2.0, None, 200.0], "c": list("abca")})
ds = SimplePandasDataset(x_train=x, y_train=pd.Series([0, 1, 0, 1], name="y"), feature_names=["age", "c"],
                         continuous_features=["age"], categorical_features=["c"], target_name="y")
for _ in range(3):
    ctx = ex.get_context(ds)
    gc.collect()
    assert type(ctx).__name__.endswith("Context"), type(ctx)
    repr(ctx)
""",
}


@pytest.mark.parametrize("name", list(CASES))
def test_call_raises_or_answers_instead_of_crashing(name, run_fresh, user_dirs):
    code = CASES[name]
    if "expectations" in name:
        pytest.importorskip("great_expectations")
    proc = run_fresh(PRELUDE + code, env=user_dirs, check=False)
    assert proc.returncode == 0, f"{name}: exit {proc.returncode}\n{proc.stdout}\n{proc.stderr[-3000:]}"
