from types import SimpleNamespace as NS

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.engine.rca.data_diff.chain_differential import ChainDifferential, SingleChainDifferential as SCD
from quor_lumbrel.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic

ALL = ["moments", "mi", "corr", "corr_det", "corr_avg", "cv", "target_corr"]


def frame(k):
    return pd.DataFrame({"a": np.arange(10.0) * k, "b": np.arange(10.0) ** k, "target": np.arange(10.0)})


def S(df, lazy=False):
    return NS(is_lazy=lazy, dataframe=df, parent=set())


def test_single_chain_skips_lazy_states():
    A, Lz, B = S(frame(1)), S(None, True), S(frame(2))
    r = SCD.run_full_chain_analysis([A, Lz, B])
    assert list(r) == [0, 1] and r[0]["child_state"] is A and r[0]["parent_state"] is B
    assert r[1] == {"child_state": B, "info": "No parent above index 1"}
    assert list(r[0]) == ["child_state", "parent_state", "raw_child_metrics", "raw_parent_metrics", "diffs"]
    # mutual information is estimated only when asked for
    assert list(r[0]["diffs"]) == ["moments"] and list(r[0]["raw_child_metrics"]) == ["moments"]
    assert SCD.run_full_chain_analysis([]) == {} and SCD.run_full_chain_analysis([Lz]) == {}
    empty = SCD.run_full_chain_analysis([A, B], metrics=[])
    assert empty[0]["diffs"] == {} and list(empty[0]["raw_parent_metrics"]) == ["moments"]
    asked = SCD.run_full_chain_analysis([A, B], metrics=["cv", "mi"])
    assert list(asked[0]["raw_parent_metrics"]) == ["moments", "mi"]


def test_exclude_col_replaces_the_target_everywhere():
    A = S(frame(1).rename(columns={"target": "y"}))
    B = S(frame(2).rename(columns={"target": "y"}))
    r = SCD.run_full_chain_analysis([A, B], metrics=ALL, exclude_col="y")[0]
    assert "y" not in r["raw_child_metrics"]["moments"].index
    assert list(r["raw_child_metrics"]["mi"].index) == ["a", "b"]
    assert list(r["diffs"]["target_corr"].index) == ["a", "b"]
    assert "y" not in r["diffs"]["corr"].columns and "y" not in set(r["diffs"]["cv"].feature)


def test_four_chains():
    A, B, C = S(frame(1)), S(frame(2)), S(frame(3))
    cd = ChainDifferential([A, B, C], [A], [], [B, C], model=NS(training_labels=NS(features=["income"])))
    assert cd.target_name == "income"
    out = cd.run_full_chain_analysis(metrics=["corr_det", "nope", "corr_det"])
    assert list(out) == ["validation_dataset_chain", "validation_labs_chain", "training_dataset_chain",
                         "training_labs_chain"]
    assert list(out["validation_dataset_chain"]) == [0, 1, 2] and out["training_dataset_chain"] == {}
    assert out["validation_labs_chain"] == {0: {"child_state": A, "info": "No parent above index 0"}}
    assert list(out["training_labs_chain"][0]["diffs"]) == ["corr_det", "nope"]
    assert out["training_labs_chain"][0]["diffs"]["nope"] == "Unknown metric 'nope'"
    assert ChainDifferential([], [], [], []).target_name == "target"
    assert ChainDifferential([], [], [], [], model=NS(training_labels=None)).target_name == "target"
    assert cd.run_full_chain_analysis() is not cd.run_full_chain_analysis()


def test_all_metrics_then_decisions():
    rng = np.random.default_rng(6)
    base = pd.DataFrame({"a": rng.normal(size=80), "b": rng.normal(size=80), "target": rng.normal(size=80)})
    child = base.assign(a=base.a * 3 + 10, b=base.target + rng.normal(scale=0.1, size=80))
    states = [NS(is_lazy=False, dataframe=df, value=df, parent=set()) for df in (child, base)]
    cd = ChainDifferential(states, [], [], [])
    out = cd.run_full_chain_analysis(metrics=ALL)
    step = out["validation_dataset_chain"][0]
    assert list(step["diffs"]) == ALL
    dec = DetailedComparisonLogic(out).make_decisions()["validation_dataset_chain"][0]["decisions"]
    assert list(dec) == ALL
    assert dec["target_corr"]["triggered"] and dec["target_corr"]["triggered_features"]
    assert dec["moments"]["triggered"] and [r["feature"] for r in dec["moments"]["triggered_features"]] == ["a"]


def test_raw_frame_with_text_column_does_not_end_the_walk():
    rng = np.random.default_rng(7)
    raw = pd.DataFrame({"a": rng.normal(size=40), "city": ["x", "y"] * 20, "target": ["yes", "no"] * 20})
    raw.loc[3, "a"] = np.nan
    X = raw[["a"]].dropna().assign(target=raw["target"])
    r = SCD.run_full_chain_analysis([S(X), S(raw)], metrics=ALL)
    mi = r[0]["raw_parent_metrics"]["mi"]
    assert list(mi.index) == ["a", "city"] and np.isnan(mi["city"]) and not np.isnan(mi["a"])
    assert list(r[0]["diffs"]) == ALL
    tc = r[0]["diffs"]["target_corr"]
    assert list(tc.index) == ["a"] and tc.child_corr.isna().all() and tc.p_value.isna().all()


def with_infinity(where):
    """A child frame and its parent, with one infinite value planted at `where` of the child."""
    rng = np.random.default_rng(8)
    parent = pd.DataFrame({"a": rng.normal(size=60), "b": rng.normal(size=60)})
    parent["target"] = parent.a * 2 + rng.normal(scale=0.1, size=60)
    child = parent.iloc[:50].copy()
    if where:
        column, sign = where
        child.loc[7, column] = sign * np.inf
    return child, parent


@pytest.mark.parametrize("where", [None, ("a", 1), ("b", -1), ("target", 1)])
@pytest.mark.parametrize("metrics", [None, ["moments"], ALL])
def test_an_infinite_value_never_ends_the_walk(where, metrics):
    child, parent = with_infinity(where)
    r = SCD.run_full_chain_analysis([S(child), S(parent)], metrics=metrics)[0]
    assert list(r["diffs"]) == (metrics or ["moments"])
    if metrics != ALL:
        assert "mi" not in r["raw_child_metrics"]
        return
    # the estimate leaves out the infinite row: a and the target stay strongly related, b does not
    for side in ("raw_child_metrics", "raw_parent_metrics"):
        mi = r[side]["mi"]
        assert list(mi.index) == ["a", "b"] and np.isfinite(mi).all() and mi["a"] > 1 and mi["b"] < 0.3
    assert np.isfinite(r["diffs"]["mi"]).all()
