import logging
import re

import numpy as np
import pandas as pd
import pytest

import quor_lumbrel.core.pipelines as qp
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial, spearmans
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.pipelines.pipeline_steps import DemographicCustomMetricLeakageStep, TargetCustomMetricLeakageStep
from quor_lumbrel.core.pipelines.pipeline_steps.leakage_steps import AbstractCustomMetricLeakageStep, LeakageIssueParams
from quor_lumbrel.core.pipelines.steps import DemographicLeakageStep, TargetLeakageStep
from quor_lumbrel.core.store import Store

from .test_protected_stats import DS


def summary_rows(store):
    """The issue summary (a data frame) as rows of its six fields."""
    return list(store.issues_summary.itertuples(index=False, name=None))


def fixed_data(n=1200, text=False):
    r = np.random.default_rng(0)
    y = np.arange(n) % 2 * 1.0
    pr = np.arange(n) // 2 % 2
    cols = {"a": y + r.normal(0, .05, n), "b": pr + r.normal(0, .05, n)}
    if text:
        cols = {"t": np.where(y > 0, "u", "v"), **cols}
    return pd.DataFrame(cols), y, pr


@pytest.mark.parametrize("text", [False, True])
def test_fixed_metric_steps(text, caplog):
    X, y, pr = fixed_data(text=text)
    n = len(y)
    st = Store()
    st.dataset = DS(X, y, pr, cat=["t"] if text else [])
    st.segment_masks = {0: np.ones(n, bool), 1: np.arange(n) < 999, 2: np.arange(n) < 1000}
    p = Pipeline(name="lk", steps=[TargetLeakageStep(), DemographicLeakageStep()], store=st)
    with caplog.at_level(logging.WARNING):
        p.run()
    rows = [r for r in st.target_leakage_data if r[1] != "t"]
    # a segment too small for an issue is not reported as leaking
    assert [(k, f, i, v, fl) for k, f, _, i, v, fl in rows] == [
        (0, "a", "target_leakage_issue", 1200, "no_issue"), (0, "b", "no_issue", 1200, "no_issue"),
        (1, "a", "no_issue", 999, "low_volume_group"), (1, "b", "no_issue", 999, "low_volume_group"),
        (2, "a", "target_leakage_issue", 1000, "low_volume_group"), (2, "b", "no_issue", 1000, "low_volume_group")]
    assert np.isclose(rows[0][2], np.corrcoef(X.a, y)[0][1]) and np.isclose(rows[2][2], np.corrcoef(X.a[:999], y[:999])[0][1])
    assert st.target_leakage_issues == [rows[0], rows[4]]
    assert [(i.name, i.segment, i.feature, i.threshold, i.measure is np.corrcoef) for i in p.get_issues_output()] == [
        ("target_leakage_issue", 0, "a", (0.0, 0.9), True), ("target_leakage_issue", 2, "a", (0.0, 0.9), True),
        ("demographic_leakage_issue", 0, "b", (0.0, 0.9), True), ("demographic_leakage_issue", 2, "b", (0.0, 0.9), True)]
    tested = 9 if text else 6
    assert [(g.name, g.total_issues_tested, g.issues_found, g.features, g.segments) for g in p.get_aggregate_issues()] == [
        ("target_leakage_issue", tested, 2, {"a"}, {0, 2}), ("demographic_leakage_issue", tested, 2, {"b"}, {0, 2})]
    assert summary_rows(st) == st.target_leakage_issues + st.demographic_leakage_issues
    assert [t[:2] for t in st.thresholds][:3] == [("TargetLeakageStep", "group_threshold"),
                                                 ("TargetLeakageStep", "issue_threshold"), ("TargetLeakageStep", "issue_metric")]
    assert st.thresholds[2][2] is np.corrcoef and len(st.thresholds) == 6
    assert st.tags[-2:] == ["Identify Data Leakage - Target leakage", "Identify Data Leakage - Demographic leakage"]
    if text:
        assert any("Feature t is not numeric" in r.getMessage() for r in caplog.records)
    p.run()  # a second run does not pile up summary rows
    assert len(st.issues_summary) == 4 and len(st.thresholds) == 12


def test_leakage_pipeline_and_its_defaults():
    X, y, pr = fixed_data()
    st = Store()
    st.dataset = DS(X, y, pr)
    q = qp.IdentifyLeakagePipeline(store=st, nr_groups=1, group_def=["unsupervised"])
    q.run()
    assert [type(s).__name__ for s in q.steps] == ["GetGroupLabelStep", "TargetLeakageStep", "DemographicLeakageStep"]
    assert (q.issue_metric, q.random_seed, q.issue_threshold, q.group_threshold) == (np.corrcoef, 4, 0.9, 1000)
    assert [(s.name, s.tags, s.number_of_samples) for s in q.get_segments()] == [(0, {"corrcoef"}, 1200)]
    assert [(i.name, i.feature) for i in q.get_issues_output()] == [("target_leakage_issue", "a"), ("demographic_leakage_issue", "b")]
    assert q.get_issues() is st.issues_summary and len(q.get_issues_all()) == 2 and st.tags[0] == "IdentifyDataLeakage"
    assert st.computed_metrics == st.protected_metrics == st.diff_metrics == {}
    assert q.TYPE == "identify-feature-leak" and qp.IdentifyLeakagePipeline().steps[0].group_def == ["unsupervised", "feature_level"]
    parent = Pipeline(name="parent", steps=[TargetLeakageStep()])
    parent.store.dataset, parent.store.computed_metrics = "ds", {"kept": 1}
    child = qp.IdentifyLeakagePipeline(pipeline=parent)
    assert child.get_dataset() == "ds" and child.store.computed_metrics == {"kept": 1}
    g = qp.IdentifyFeatureLeakPipelineAuto().steps[0]
    assert (g.proxy_threshold, g.skew_threshold, g.correlation_threshold, g.group_threshold, g.max_tree_depth) == (.6, .2, .2, 1000, 5)


def test_auto_leak_pipeline_runs_on_tree_segments():
    X, y, pr = fixed_data()
    st = Store()
    st.dataset, st.bias_params, st.encoder = DS(X, y, pr, tcat=True), BiasParams("p", 1, 0, 1, 0), None
    q = qp.IdentifyFeatureLeakPipelineAuto(store=st)
    q.run()
    assert q.get_segments() == [] and q.TYPE == "identify-feature-leak-auto" and "IdentifyDataLeakageAuto" in st.tags
    t, d = q.get_issues_all()
    assert len(t) == len(d) == 2 * len(st.segment_masks) and q.get_issues() is st.issues_summary


calls = []


def S(name, v):
    def f(x, y):
        calls.append((name, x[0], y[0]))
        return Measure(name, v)
    f.__name__ = name
    return f


def test_custom_measure_steps_choose_by_column_kinds():
    calls.clear()
    cc, kk, kc, bc = S("cc", .95), S("kk", .2), S("kc", .5), S("bc", -.95)
    n = 1000
    X = pd.DataFrame({"a": np.arange(n) + 100., "g": ["x", "y"] * 500, "h": (["p", "q", "r"] * 334)[:n]})
    st = Store()
    st.dataset = DS(X, np.arange(n) * .5, ["M", "F"] * 500, cat=["g", "h"])
    st.segment_masks = {0: np.ones(n, bool)}
    step = TargetCustomMetricLeakageStep(cont_cont_measure=cc, cat_cat_measure=kk, cat_cont_measure=kc, binary_cont_measure=bc)
    p = Pipeline(name="cm", steps=[step], store=st)
    p.run()
    assert calls == [("cc", 0.0, 100.0), ("bc", "x", 0.0), ("kc", "p", 0.0)] and step.issue_measure_used is kc
    assert st.target_leakage_data == [(0, "a", .95, "target_leakage_issue", 1000, "low_volume_group"),
                                      (0, "g", -.95, "target_leakage_issue", 1000, "low_volume_group"),
                                      (0, "h", .5, "no_issue", 1000, "low_volume_group")]
    assert type(st.target_leakage_data[0]) is LeakageIssueParams and summary_rows(st) == st.target_leakage_data[:2]
    assert [(i.feature, i.measure, i.measure_value, i.threshold) for i in p.get_issues_output()] == [
        ("a", cc, .95, (0.0, .9)), ("g", bc, -.95, (0.0, .9))]
    assert [(g.name, g.measure, g.total_issues_tested, g.issues_found, g.threshold) for g in p.get_aggregate_issues()] == [
        ("target_leakage_issue", cc, 1, 1, (0, .9)), ("target_leakage_issue", bc, 1, 1, (0, .9)),
        ("target_leakage_issue", kc, 1, 0, (0, .9))]
    assert st.thresholds[-1] == ("TargetLeakageStep", "issue_metric", [kk, kc, bc, cc])
    # the demographic step picks by the protected attribute's kind, not by the continuous target
    calls.clear()
    demo = DemographicCustomMetricLeakageStep(cont_cont_measure=cc, cat_cat_measure=kk, cat_cont_measure=kc, binary_cont_measure=bc)
    Pipeline(name="dm", steps=[demo], store=st).run()
    # the two-valued text protected attribute reaches the numeric measure as an indicator ("M" the larger value)
    assert [c[0] for c in calls] == ["bc", "kk", "kk"] and calls[0][1] == 1.0
    assert summary_rows(st) == st.target_leakage_issues + st.demographic_leakage_issues
    Pipeline(name="again", steps=[demo], store=st).run()
    assert len(st.issues_summary) == 3


def test_custom_steps_default_measures_match_the_registered_ones():
    r = np.random.default_rng(5)
    n = 400
    g = r.integers(0, 3, n)
    X = pd.DataFrame({"a": r.normal(size=n) + g, "k": np.where(g > 0, "x", "y")})
    st = Store()
    st.dataset = DS(X, np.where(g > 1, 1, 0), np.where(r.random(n) < .5, "M", "F"), cat=["k"], tcat=True)
    st.segment_masks = {0: np.arange(n) < 300}
    Pipeline(name="t", steps=[TargetCustomMetricLeakageStep(group_threshold=10)], store=st).run()
    m = np.arange(n) < 300
    yv = np.where(g > 1, 1, 0)
    a, k = st.target_leakage_data
    assert np.isclose(a.issue_measure_value, pointbiserial(yv[m], X.a.to_numpy()[m]).value)
    assert np.isclose(a.issue_measure_value, np.corrcoef(yv[m], X.a[m])[0][1])
    assert np.isclose(k.issue_measure_value, cramersv(X.k.to_numpy()[m], yv[m]).value)


@pytest.mark.parametrize("measure", [pointbiserial, pearsons, spearmans])
def test_two_valued_text_feature_reaches_numeric_measures_as_its_indicator(measure):
    # `k` spells the target out, `j` (Arrow-backed) and `o` (object) are noise; "v" is the larger value
    r = np.random.default_rng(8)
    n = 600
    t = r.integers(0, 2, n)
    y = t + r.normal(0, .05, n)
    X = pd.DataFrame({"k": pd.Series(np.where(t == 1, "v", "u"), dtype="str"),
                      "j": pd.Series(r.choice(["u", "v"], n), dtype="string[pyarrow]"),
                      "o": np.where(r.random(n) < .5, "u", "v").astype(object)})
    st = Store()
    st.dataset = DS(X, y, cat=["k", "j", "o"])
    st.segment_masks = {0: np.ones(n, bool), 1: np.arange(n) < 200}
    # a rank correlation of a balanced binary column stays below about 0.87
    step = TargetCustomMetricLeakageStep(binary_cont_measure=measure, group_threshold=100, issue_threshold=.8)
    Pipeline(name="b", steps=[step], store=st).run()
    assert len(st.target_leakage_data) == 6 and step.issue_measure_used is measure
    for row in st.target_leakage_data:
        m = st.segment_masks[row.segment_label]
        indicator = (X[row.feature_name].to_numpy() == "v").astype(float)[m]
        assert np.isclose(row.issue_measure_value, measure(indicator, y[m]).value)
    assert [(r.segment_label, r.feature_name) for r in st.target_leakage_issues] == [(0, "k"), (1, "k")]


@pytest.mark.parametrize("cls, name", [(TargetCustomMetricLeakageStep, "TargetLeakageStep"),
                                       (DemographicCustomMetricLeakageStep, "DemographicLeakageStep")])
def test_custom_steps_refuse_other_datasets(cls, name):
    st = Store()
    st.dataset, st.segment_masks = object(), {}
    with pytest.raises(ValueError, match=re.escape(f'Unable to run "{name}" analysis on pipeline dataset.')):
        Pipeline(name="e", steps=[cls()], store=st).run()
    assert st.thresholds[0][0] == name


def test_abstract_step_and_custom_pipelines():
    assert AbstractCustomMetricLeakageStep.__abstractmethods__ == frozenset(
        {"get_step_name", "get_step_tag", "verify_dataset", "get_issue_name", "get_data", "is_target_binary"})
    s = TargetCustomMetricLeakageStep()
    assert (s.cont_cont_measure, s.cat_cat_measure, s.cat_cont_measure, s.binary_cont_measure) == (
        pearsons, cramersv, rankbiserial, pointbiserial) and s.issue_measure_used is None
    assert AbstractCustomMetricLeakageStep.get_step_name(s) == "CustomMetricStep"
    q = qp.IdentifyTargetLeakagePipeline(leak_threshold=.5)
    assert q.issue_threshold == .5 and q.leakage_step.issue_threshold == .5 and q.steps == [q.label_step, q.leakage_step]
    X, y, pr = fixed_data(300)
    st = Store()
    st.dataset = DS(X, y, pr, tcat=True)
    d = qp.IdentifyDemographicLeakagePipeline(store=st, nr_groups=2, group_def=["unsupervised"], group_threshold=10)
    d.run()
    assert {frozenset(s.tags) for s in d.get_segments()} == {frozenset({"pointbiserial"})}
    assert d.get_issues_all() is st.demographic_leakage_data and set(d.get_issues()["feature_name"]) == {"b"}
    given = qp.IdentifyTargetLeakagePipeline(steps=[TargetLeakageStep()])
    assert not hasattr(given, "leakage_step") and not hasattr(given, "label_step")


def test_native_paths_equal_the_registered_measures_on_random_segments():
    r = np.random.default_rng(11)
    n = 3000
    g = r.integers(0, 4, n)
    k = np.array(["p", "q", "r", None], dtype=object)[r.integers(0, 4, n)]
    X = pd.DataFrame({"a": r.normal(size=n) + g, "k": k, "b": r.integers(0, 5, n).astype(float)})
    st = Store()
    st.dataset = DS(X, g % 2, np.where(r.random(n) < .5, "M", "F"), cat=["k"], tcat=True)
    st.segment_masks = {s: r.random(n) < r.uniform(.001, .5) for s in range(12)}
    Pipeline(name="t", steps=[TargetCustomMetricLeakageStep(group_threshold=1),
                              DemographicCustomMetricLeakageStep(group_threshold=1)], store=st).run()
    y, prot = (g % 2), (st.dataset.protected_training.to_numpy() == "M").astype(float)
    for rows, other in ((st.target_leakage_data, y), (st.demographic_leakage_data, prot)):
        for row in rows:
            m = st.segment_masks[row.segment_label]
            col = X[row.feature_name].to_numpy()[m]
            want = (cramersv(col, other[m]) if row.feature_name == "k" else pointbiserial(other[m], col)).value
            assert row.issue_measure_value == want or (np.isnan(want) and np.isnan(row.issue_measure_value))


def test_native_rank_biserial_equals_the_registered_measure():
    r = np.random.default_rng(12)
    n = 2000
    g = r.integers(0, 3, n)
    X = pd.DataFrame({"a": np.round(r.normal(size=n) + g, 1), "k": r.integers(0, 4, n)})
    X.loc[r.random(n) < .01, "a"] = np.nan
    st = Store()
    st.dataset = DS(X, g, cat=["k"], tcat=True)   # three target classes: rankbiserial on both sides
    st.dataset.target = pd.Series(g)
    st.segment_masks = {s: r.random(n) < r.uniform(.001, .6) for s in range(10)}
    Pipeline(name="t", steps=[TargetCustomMetricLeakageStep(group_threshold=1)], store=st).run()
    for row in st.target_leakage_data:
        m = st.segment_masks[row.segment_label]
        col = X[row.feature_name].to_numpy()[m]
        present = ~np.isnan(col)  # the pairs with both values
        want = (cramersv(col, g[m]) if row.feature_name == "k" else rankbiserial(g[m][present], col[present])).value
        assert row.issue_measure_value == want or (np.isnan(want) and np.isnan(row.issue_measure_value))
    # a categorical feature against a continuous target: the feature's categories, the target typed
    st.dataset = DS(X, r.normal(size=n), cat=["k"])
    Pipeline(name="t2", steps=[TargetCustomMetricLeakageStep(group_threshold=1)], store=st).run()
    yv = st.dataset.target_training.to_numpy()
    for row in st.target_leakage_data:
        if row.feature_name == "k":
            m = st.segment_masks[row.segment_label]
            want = rankbiserial(X.k.to_numpy()[m], yv[m]).value
            assert row.issue_measure_value == want or (np.isnan(want) and np.isnan(row.issue_measure_value))


@pytest.mark.parametrize("planted", [True, False])
def test_rank_biserial_leak_is_found_where_planted(planted):
    r = np.random.default_rng(5)
    n = 1500
    codes = r.integers(0, 3, n)
    k = np.array(["p", "q", "r"], dtype=object)[codes]
    k[::97] = None  # rows without a category stay out of the groups
    y = codes * 10.0 + r.normal(0, .1, n) if planted else r.normal(size=n)
    X = pd.DataFrame({"k": k, "a": r.normal(size=n)})
    st = Store()
    st.dataset = DS(X, y, cat=["k"])
    st.segment_masks = {0: np.ones(n, bool), 1: codes == 1, 2: np.arange(n) < n // 2, 3: np.arange(n) < 1}
    Pipeline(name="t", steps=[TargetCustomMetricLeakageStep(group_threshold=1)], store=st).run()
    found = {(row.segment_label, row.feature_name) for row in st.target_leakage_data
             if row.issue_name == "target_leakage_issue"}
    # a segment of one category (1) or one row (3) has no pair of groups to compare
    assert found == ({(0, "k"), (2, "k")} if planted else set())
    for row in st.target_leakage_data:
        if row.feature_name == "k":
            m = st.segment_masks[row.segment_label]
            want = rankbiserial(k[m], y[m]).value
            assert row.issue_measure_value == want or (np.isnan(want) and np.isnan(row.issue_measure_value))
            assert np.isnan(want) == (row.segment_label in (1, 3))
