import logging
import subprocess
import sys
from types import SimpleNamespace as NS

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.engine.rca.data_diff import helpers_differential as H
from quor_lumbrel.engine.rca.data_diff.chain_differential import ChainDifferential
from quor_lumbrel.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic


class Node:
    def __init__(self, *parents):
        self.parent = set(parents)


node = Node


def test_parent_chain():
    a = node(); b = node(a); c = node(b)
    assert H.gather_parent_chain(None) == [] and H.gather_parent_chain(a) == [a]
    assert H.gather_parent_chain(c) == [c, b, a]
    x, y = node(), node()
    two = H.gather_parent_chain(node(x, y))
    assert len(two) == 2 and two[1] in (x, y)


def test_parent_chain_stops_at_a_cycle():
    a_state, b_state = NS(parent=None), NS(parent=None)
    a_state.parent = [b_state]; b_state.parent = [a_state]
    assert H.gather_parent_chain(a_state) == [a_state, b_state]


def test_extraction():
    assert H.extract_cv_significance({"c": {0: {"info": "x"}}}).shape == (0, 0)
    assert H.extract_target_corr_info({"c": {0: {"info": "x"}}}).shape == (0, 0)
    assert H.extract_cv_significance({"c": {0: {"diffs": {"cv": pd.DataFrame({"p_value": [0.5]})}}}}).iloc[0].tolist() == [
        "c", 0, "?", 0.5, 0]
    cv = pd.DataFrame({"feature": list("xyz"), "p_value": [0.1, 0.2, 0.3], "significant_10": [0, 0, 1]})
    res = {ch: {s: {"diffs": {"cv": cv, "target_corr": "text"}} for s in (0, 1)} | {2: {"info": "end"}}
           for ch in ("one", "two")}
    res["one"][1]["diffs"]["cv"] = pd.DataFrame()
    t = H.extract_cv_significance(res)
    assert list(t.columns) == ["chain", "step", "feature", "p_value", "significant_10"]
    assert t[["chain", "step"]].values.tolist() == [["one", 0]] * 3 + [["two", 0]] * 3 + [["two", 1]] * 3
    tc = pd.DataFrame({"child_corr": [0.5], "p_value": [0.01]}, index=pd.Index(["f"], name="feature"))
    info = H.extract_target_corr_info({"c": {0: {"diffs": {"target_corr": tc}}}})
    assert list(info.columns) == ["chain", "step", "feature", "child_corr", "parent_corr", "z_diff", "z_stat",
                                  "p_value", "n_child", "n_parent"]
    assert info.feature[0] == "f" and np.isnan(info.n_parent[0]) and info.p_value[0] == 0.01


def test_moments_significance_report(caplog):
    caplog.set_level(logging.INFO, logger="quor_lumbrel.engine.rca.data_diff.helpers_differential")
    table = pd.DataFrame({"feature": ["x"], "mean_p_value": [0.5]})
    H.print_moments_significance({"c": {0: pd.DataFrame(), 1: table}})
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs[0] == "\n=== MOMENTS SIGNIFICANCE ACROSS CHAINS AND STEPS ==="
    assert msgs[1] == "Chain: c, Step: 0 -> No data or no parent above this step"
    assert msgs[2] == "\nChain: c, Step: 1" and "mean_p_value" in msgs[3] and len(msgs) == 4


CODE = """
import numpy as np, pandas as pd
from sklearn.linear_model import LinearRegression
rng = np.random.default_rng(0)
raw = pd.DataFrame({"a": rng.normal(size=50), "b": rng.normal(size=50), "y": rng.normal(size=50)})
df = raw[raw.b > -1]
X = df[["a", "b"]]
y = df["y"]
m = LinearRegression().fit(X, y)
m.predict(X)
"""


def test_real_scan_to_decisions():
    from quor_lumbrel.engine.implementations.scanner import DebuggerCodeScanner
    g = {}
    res = DebuggerCodeScanner().scan_code(CODE, scan_globals=g)
    model, vd, vl, td, tl = H.get_model_chains(res)
    assert "m" in model.names
    assert td[0].value is g["X"] and tl[0].value is g["y"] and vd[0].value is g["X"]
    assert not td[-1].parent and td[-1].value is g["raw"]
    cd = ChainDifferential(vd, vl, td, tl, model)
    assert cd.target_name == "y"
    out = cd.run_full_chain_analysis(metrics=["moments", "mi", "corr", "corr_det", "corr_avg", "cv", "target_corr"])
    decisions = DetailedComparisonLogic(out).make_decisions()
    steps = [s for chain in decisions.values() for s in chain.values() if "decisions" in s]
    assert steps and all(len(s["decisions"]) == 7 for s in steps)


# A scan whose last model is held by no variable: get_model_chains has no name to
# look it up by. Run in a child process, so that a crash shows as a failed test.
UNNAMED = '''
from quor_lumbrel.engine.implementations.scanner import DebuggerCodeScanner
from quor_lumbrel.engine.rca.data_diff.helpers_differential import get_model_chains, gather_parent_chain

code = """
import numpy as np, pandas as pd
from sklearn.linear_model import LinearRegression
X = pd.DataFrame({"a": np.arange(20.0), "b": np.arange(20.0) ** 2})
y = pd.Series(np.arange(20.0) * 3)
pred = LinearRegression().fit(X, y).predict(X)
"""
res = DebuggerCodeScanner().scan_code(code, scan_globals={})
assert res.get_models() and not res.get_models()[-1].names
try:
    get_model_chains(res)
except IndexError as e:
    print("IndexError", e)


class Truthy:
    # a parent collection that claims to hold parents and yields none
    def __bool__(self):
        return True

    def __iter__(self):
        return iter(())


class State:
    parent = Truthy()


try:
    gather_parent_chain(State())
except IndexError as e:
    print("IndexError", e)
'''


def test_a_model_without_a_name_is_an_index_error_not_a_crash():
    done = subprocess.run([sys.executable, "-c", UNNAMED], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["IndexError list index out of range"] * 2
