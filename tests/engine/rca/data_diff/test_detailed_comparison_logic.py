from types import SimpleNamespace as NS

import numpy as np
import pandas as pd
import pytest
from scipy.stats import bartlett, ttest_ind

from quor_lumbrel.engine.rca.data_diff.detailed_comparison_logic import DetailedComparisonLogic as DCL

L = DCL({})


def test_moment_tests_against_scipy():
    t = L.diff_moments_significance(pd.DataFrame({"x": [10, 11, 12, 13], "target": [1, 2, 3, 4]}),
                                    pd.DataFrame({"x": [1, 2, 3, 4], "target": [9, 9, 9, 0]}))
    assert t.shape == (1, 21) and list(t.columns[:6]) == ["feature", "mean_child", "mean_parent", "mean_diff",
                                                           "mean_p_value", "mean_significant"]
    assert t.mean_p_value[0] == pytest.approx(ttest_ind([10, 11, 12, 13], [1, 2, 3, 4], equal_var=False).pvalue)
    assert t.mean_significant[0] == 1 and t.var_p_value[0] == 1.0 and t.kurt_child[0] == pytest.approx(-1.2)
    trig, det = L.evaluate_moments(t)
    assert trig and len(det) == 1 and list(det[0])[0] == "index"

    t2 = L.diff_moments_significance(pd.DataFrame({"x": [1, 2, 3, 4]}), pd.DataFrame({"x": [1, 2, 3, 10]}))
    assert t2.var_p_value[0] == pytest.approx(bartlett([1.0, 2, 3, 4], [1.0, 2, 3, 10]).pvalue, rel=1e-9)
    assert t2.var_significant[0] == 1
    assert t2.skew_p_value[0] == pytest.approx(0.3086, abs=1e-4) and t2.kurt_p_value[0] == pytest.approx(0.2012, abs=1e-4)
    assert L.evaluate_moments(t2) == (False, [])


def test_moment_tests_random_columns():
    rng = np.random.default_rng(5)
    c = pd.DataFrame({"b": rng.normal(1, 2, 300), "a": rng.exponential(size=300)})
    p = pd.DataFrame({"a": rng.exponential(size=250), "b": rng.normal(size=250), "s": ["x"] * 250})
    t = L.diff_moments_significance(c, p, alpha=0.05)
    assert list(t.feature) == ["a", "b"]
    for i, f in enumerate(["a", "b"]):
        assert t.mean_p_value[i] == pytest.approx(ttest_ind(c[f], p[f], equal_var=False).pvalue, rel=1e-8)
        assert t.var_p_value[i] == pytest.approx(bartlett(c[f], p[f]).pvalue, rel=1e-8)


def test_moment_test_edges():
    short = L.diff_moments_significance(pd.DataFrame({"x": [1.0, np.nan]}), pd.DataFrame({"x": [1.0, 2.0]}))
    assert short.iloc[0, 1:].drop([c for c in short.columns if c.endswith("significant")]).isna().all()
    assert (short.filter(like="significant") == 0).all().all()
    series = L.diff_moments_significance(pd.Series([1.0, 2, 3], name="v"), pd.Series([1.0, 2, 4], name="v"))
    assert list(series.feature) == ["v"]
    assert L.diff_moments_significance(pd.DataFrame({"a": [1]}), pd.DataFrame({"b": [1]})).shape == (0, 0)
    kept = L.diff_moments_significance(pd.DataFrame({"target": [1.0, 2, 3]}), pd.DataFrame({"target": [1.0, 2, 5]}),
                                       exclude_col=None)
    assert list(kept.feature) == ["target"]


# A constant column kept by a row filter: its summed mean can miss the value
# by an ulp, which must not read as a significant change of the mean.
@pytest.mark.parametrize("value, n_child, n_parent", [(0.1, 7, 13), (0.7, 10, 7), (1 / 3, 100, 3), (0.3, 10, 7)])
def test_unchanged_constant_column_is_not_a_moment_change(value, n_child, n_parent):
    t = L.diff_moments_significance(pd.DataFrame({"x": [value] * n_child}), pd.DataFrame({"x": [value] * n_parent}))
    assert t.mean_child[0] == t.mean_parent[0] == value and t.var_child[0] == t.var_parent[0] == 0.0
    assert (t.filter(like="significant") == 0).all().all()
    assert L.evaluate_moments(t) == (False, [])
    moved = L.diff_moments_significance(pd.DataFrame({"x": [value * 2] * n_child}),
                                        pd.DataFrame({"x": [value] * n_parent}))
    assert moved.mean_significant[0] == 1


def test_evaluators():
    assert L.evaluate_mi(pd.Series([0.06, -0.2, 0.05, np.nan], index=list("abcd")), 0.05) == (
        True, [{"feature": "a", "mi_diff": 0.06}, {"feature": "b", "mi_diff": -0.2}])
    m = pd.DataFrame(np.nan, index=list("abc"), columns=list("abc"))
    m.loc["a", "b"] = m.loc["b", "a"] = 0.5
    assert L.evaluate_corr(m, 0.1) == (True, [{"feature_pair": ("a", "b"), "corr_diff": 0.5}])
    assert L.evaluate_corr(pd.DataFrame(), 0.1) == (False, [])
    assert L.evaluate_cv(pd.DataFrame({"p_value": [0.01]}), ) == (False, [])
    trig, det = L.evaluate_cv(pd.DataFrame({"feature": ["a", "b"], "significant_10": [1, 0]}))
    assert trig and det == [{"feature": "a", "significant_10": 1}]
    tc = pd.DataFrame({"p_value": [0.01, 0.05, np.nan], "z_stat": [1.0, 2.0, 3.0]},
                      index=pd.Index(list("abc"), name="feature"))
    assert L.evaluate_target_corr(tc, 0.05) == (True, [{"p_value": 0.01, "z_stat": 1.0}])


def _state(uid, line, name, value):
    return NS(state_id=uid, line_no=line, state_name=name, value=value)


def test_make_decisions():
    cs = _state("u1", 3, "df2", pd.DataFrame({"x": [1.0, 2, 3]}))
    ps = _state("u0", 1, "df", cs.value)
    cr = {"validation_dataset_chain": {
        0: {"child_state": cs, "parent_state": ps,
            "diffs": {"mi": pd.Series({"a": 0.05, "b": -0.06}), "corr_det": np.float64(0.1), "corr_avg": 1,
                      "nope": "Unknown metric 'nope'", "moments": pd.DataFrame()}},
        1: {"child_state": ps, "info": "No parent above index 1"}},
        "training_dataset_chain": {}}
    logic = DCL(cr)
    m = logic.make_decisions()
    v = m["validation_dataset_chain"]
    assert v[0]["decisions"]["mi"] == {
        "triggered": True, "message": "Significant difference in MI", "triggered_features": [{"feature": "b", "mi_diff": -0.06}],
        "child_metadata": {"uuid": "u1", "line_no": 3, "state_name": "df2"},
        "parent_metadata": {"uuid": "u0", "line_no": 1, "state_name": "df"}}
    assert v[0]["decisions"]["corr_det"] == {"triggered": False, "message": "OK", "triggered_features": [],
                                             "child_metadata": {}, "parent_metadata": {}}
    assert v[0]["decisions"]["corr_avg"]["message"] == "Metric corr_avg not evaluated"
    assert v[0]["decisions"]["nope"]["message"] == "Metric nope not evaluated"
    assert v[0]["decisions"]["moments"]["message"] == "OK"
    assert v[1] == {"info": "No parent above index 1"} and m["training_dataset_chain"] == {}
    assert logic.make_decisions(mi_threshold=0.01)["validation_dataset_chain"][0]["decisions"]["mi"][
        "triggered_features"] == [{"feature": "a", "mi_diff": 0.05}, {"feature": "b", "mi_diff": -0.06}]
    cr["validation_dataset_chain"][0]["diffs"] = {"corr_det": np.float64(-0.11)}
    d = DCL(cr).make_decisions()["validation_dataset_chain"][0]["decisions"]["corr_det"]
    assert d["triggered"] and d["triggered_features"] == [{"corr_det": -0.11}]


def test_moments_decision_tests_the_state_values():
    child = _state("c", 2, "b", pd.DataFrame({"x": np.arange(10.0) + 100, "target": np.arange(10.0)}))
    parent = _state("p", 1, "a", pd.DataFrame({"x": np.arange(10.0), "target": np.arange(10.0) * 5}))
    cr = {"c": {0: {"child_state": child, "parent_state": parent, "diffs": {"moments": pd.DataFrame({"x": [1]})}},
                1: {"diffs": {}}}}
    out = DCL(cr).make_decisions()["c"]
    dec = out[0]["decisions"]["moments"]
    assert dec["triggered"] and dec["message"] == "Significant difference in moments"
    assert [r["feature"] for r in dec["triggered_features"]] == ["x"]
    assert out[1] == {"decisions": {}}


def test_a_replaced_scipy_special_gives_the_moment_p_values(monkeypatch):
    import quor_lumbrel.engine.rca.data_diff.detailed_comparison_logic as module

    class FakeSpecial:
        @staticmethod
        def stdtr(dof, t):
            return np.full(len(dof), 0.375)

        @staticmethod
        def chdtrc(dof, x):
            return np.full(len(x), 0.125)

    child = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0]})
    parent = pd.DataFrame({"a": [2.0, 3.0, 5.0, 9.0]})
    monkeypatch.setattr(module, "special", FakeSpecial, raising=False)
    row = L.diff_moments_significance(child, parent).iloc[0]
    assert row["mean_p_value"] == 0.75 and row["var_p_value"] == 0.125
