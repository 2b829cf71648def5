import json
import logging

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import BiasDataset
from quor_lumbrel.core.measures import Measure, cramersv, pearsons, pointbiserial, rankbiserial
from quor_lumbrel.core.metrics.bias.metrics import equal_opportunity
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.pipelines.steps import GetTreeSegmentLabelStep, ProtectedStatsStep
from quor_lumbrel.core.store import Store


class DS:
    """A training-only dataset: the steps read only these attributes."""

    def __init__(s, X, y, p=None, cat=(), tcat=False, valid=False):
        part = "validation" if valid else "training"
        for other in ("training", "validation"):
            empty = other != part
            setattr(s, f"features_{other}", X.iloc[:0] if empty else X)
            setattr(s, f"target_{other}", pd.Series(y).iloc[:0] if empty else pd.Series(y))
            setattr(s, f"protected_{other}", pd.Series(p).iloc[:0] if empty else pd.Series(p))
        s.feature_names, s.categorical_features = list(X.columns), list(cat)
        s.continuous_features = [c for c in X.columns if c not in cat]
        s.number_of_training_samples = 0 if valid else len(X)
        s.number_of_samples = len(X)
        s.target_categorical = tcat
        s.target = pd.Series(y)

    def is_target_categorical(s):
        return s.target_categorical

    def feature(s, name):
        return s.features_training[name] if s.number_of_training_samples else s.features_validation[name]


BiasDataset.register(DS)


def M(name, v):
    """A measure returning v (or v(x) when callable), keyed by its name."""
    f = lambda x, y: Measure(name, v(x) if callable(v) else v)
    f.__name__ = name
    return f


def small_store(valid=False):
    pv = ["P"] * 10 + ["U"] * 2 + ["P"] * 4 + ["U"] * 4
    yv = [1, 1] + [0] * 8 + [1, 0] + [1, 1, 0, 0] + [1] * 4
    m0 = np.arange(20) < 12
    st = Store()
    st.dataset = DS(pd.DataFrame({"a": np.arange(20.), "g": ["x", "y"] * 10}), yv, pv, cat=["g"], valid=valid)
    st.segment_masks, st.segment_business_rules = {0: m0, 1: ~m0}, {0: "r0", 1: "r1"}
    st.bias_params = BiasParams("p", "P", "U", 1, 0)
    st.segment_bias_metrics = {0: .25, 1: -30.}
    return st


@pytest.mark.parametrize("valid", [False, True])
def test_protected_stats_end_to_end(valid):
    st = small_store(valid)
    ca = M("ca", lambda x: len(x) / 10)
    st.measure_dict = {"proxy": {"a": M("pa", -.7), "g": M("pg", .5)}, "correlation": {"a": ca, "g": M("cg", .5)}}
    p = Pipeline(name="ps", steps=[ProtectedStatsStep(group_threshold=10)], store=st)
    p.run()
    iss = p.get_issues_output()
    assert [(i.name, i.segment, i.feature) for i in iss] == [
        ("low_volume_group", 1, None), ("low_unpriv_sample", 0, None), ("skewed_priv_sample", 0, None),
        ("missing_sample", 1, None), ("proxy_issue", 0, "a"), ("proxy_issue", 1, "a"), ("correlation_issue", 0, "a"),
        ("limited_features_issue", 0, None)]
    assert iss[0].threshold == (10, np.inf) and iss[4].measure_value == -.7 and iss[4].threshold == (0.0, .5)
    assert iss[6].measure is ca and np.isclose(iss[6].measure_value, .8)
    assert iss[7].metric is equal_opportunity and iss[7].metric_value == .25 and iss[7].threshold == (0.0, .2)
    assert [(g.name, g.total_issues_tested, g.issues_found) for g in p.get_aggregate_issues()] == [
        ("missing_sample", 2, 1), ("low_unpriv_sample", 1, 1), ("low_priv_sample", 1, 0), ("skewed_priv_sample", 1, 1),
        ("skewed_unpriv_sample", 0, 0), ("low_volume_group", 2, 1), ("limited_features_issue", 2, 1),
        ("proxy_issue", 2, 2), ("proxy_issue", 2, 0), ("correlation_issue", 2, 1), ("correlation_issue", 2, 0)]
    assert [(s.name, s.business_rule, s.number_of_samples) for s in p.get_segments()] == [(0, "r0", 12), (1, "r1", 8)]
    assert st.sampling_dataframe_clean.values.tolist() == [
        [0, 2, 8, 1, 1, "no_issue", "low_unpriv_sample", "skewed_priv_sample", 12]]
    assert json.loads(st.sampling_json)["columns"][-1] == "group_volume"
    assert st.proxy_dataframe_clean[["feature_name", "rank_proxy"]].values.tolist() == [["g", 1.0], ["a", 2.0]]
    assert st.corr_dataframe_clean["feature_name"].tolist() == ["g", "a"]
    assert [tuple(r) for r in st.issues_dataframe_final[["segment", "issue"]].values] == [
        (0, "correlation_issue"), (0, "limited_features_issue"), (0, "low_unpriv_sample"), (0, "no_volume_issue"),
        (0, "proxy_issue"), (1, "low_volume_group"), (1, "missing_sample"), (1, "proxy_issue")]
    assert json.loads(st.issues__summary_json) == [
        {"issue": "correlation_issue", "features": "a", "segments": [0]},
        {"issue": "limited_features_issue", "features": "N/A", "segments": [0]},
        {"issue": "low_unpriv_sample", "features": "N/A", "segments": [0]},
        {"issue": "proxy_issue", "features": "a", "segments": [0]},
        {"issue": "low_volume_group", "features": None, "segments": [1]},
        {"issue": "missing_sample", "features": None, "segments": [1]}]
    assert st.nr_issues_tested == 6 and len(st.thresholds) == 8
    assert st.thresholds[0] == ("ProtectedStatsStep", "group_threshold", 10)
    p.run()  # a second run appends the thresholds again and replaces the tables
    assert len(st.thresholds) == 16 and len(st.issues_summary) == 6


def grouped_data(n=3000, seed=3):
    r = np.random.default_rng(seed)
    prot = np.where(r.random(n) < .35, "F", "M")
    y = (r.random(n) < np.where(prot == "F", .3, .6)).astype(int)
    a = r.normal(size=n) + (prot == "F")           # a proxy of the protected group
    b = r.normal(size=n) + np.where(prot == "F", 2 * y, 0)  # tracks the target among F only
    t = np.where(r.random(n) < .5, "x", "y")       # a text feature beside the numeric ones
    X = pd.DataFrame({"a": a, "t": t, "b": b})
    return X, y, prot


def test_default_measures_agree_with_scipy_and_text_columns_do_not_break_numeric_ones():
    X, y, prot = grouped_data()
    st = Store()
    st.dataset = DS(X, y, prot, cat=["t"], tcat=True)
    seg = np.arange(len(y)) % 3 != 0
    st.segment_masks, st.segment_business_rules = {7: seg, 8: np.ones(len(y), bool)}, {7: "r7", 8: "all"}
    st.bias_params = BiasParams("s", "M", "F", 1, 0)
    st.segment_bias_metrics = {7: .1}
    p = Pipeline(name="ps", steps=[ProtectedStatsStep()], store=st)
    p.run()
    # sampling counts against numpy
    row = st.sampling_dataframe_clean.set_index("segment").loc[7]
    for col, g, o in (("vol_priv_pos", "M", 1), ("vol_priv_neg", "M", 0), ("vol_unpriv_pos", "F", 1), ("vol_unpriv_neg", "F", 0)):
        assert row[col] == np.sum(seg & (prot == g) & (y == o))
    # proxy: pointbiserial on the text protected attribute coded 1 for privileged; cramersv for the text feature
    px = st.proxy_dataframe_clean.set_index(["segment", "feature_name"])["correlation"]
    pb = stats.pointbiserialr(prot[seg] == "M", X.a.to_numpy()[seg]).statistic
    assert np.isclose(px[(7, "a")], pb) and pb < -.3
    assert np.isclose(px[(7, "t")], cramersv(X.t.to_numpy()[seg], prot[seg]).value)
    proxies = {(i.segment, i.feature) for i in p.get_issues_output() if i.name == "proxy_issue"}
    assert (7, "b") not in proxies
    # correlation with a two-valued categorical target: pointbiserial, target first
    cd = st.corr_dataframe_clean.set_index(["segment", "feature_name"])
    for g, col in (("M", "corr_privileged"), ("F", "corr_unprivileged")):
        m = seg & (prot == g)
        assert np.isclose(cd.loc[(7, "b"), col], pointbiserial(y[m], X.b.to_numpy()[m]).value)
    corr = {(i.segment, i.feature) for i in p.get_issues_output() if i.name == "correlation_issue"}
    assert {(7, "b"), (8, "b")} <= corr and (7, "a") not in corr
    assert [g.measure for g in p.get_aggregate_issues() if g.name == "correlation_issue"] == [pointbiserial, cramersv]


@pytest.mark.parametrize("dataset_kind, expected", [
    ({"tcat": False, "cat": []}, {"a": pearsons}),
    ({"tcat": True, "cat": [], "y": [0, 1, 2]}, {"a": rankbiserial}),
    ({"tcat": False, "cat": ["a"]}, {"a": rankbiserial}),
])
def test_correlation_measure_follows_column_kinds(dataset_kind, expected):
    n = 30
    y = (dataset_kind.get("y", [0, 1]) * n)[:n]
    X = pd.DataFrame({"a": np.arange(n) % 4})
    st = Store()
    st.dataset = DS(X, y, ["M", "F"] * (n // 2), cat=dataset_kind["cat"], tcat=dataset_kind["tcat"])
    st.segment_masks, st.segment_business_rules = {0: np.ones(n, bool)}, {0: "r"}
    st.bias_params = BiasParams("s", "M", "F", 1, 0)
    st.segment_bias_metrics = {}
    p = Pipeline(name="ps", steps=[ProtectedStatsStep(group_threshold=1)], store=st)
    p.run()
    assert [g.measure for g in p.get_aggregate_issues() if g.name == "correlation_issue"] == [expected["a"]]
    assert "limited_features_issue" not in set(st.issues_dataframe_final["issue"].dropna())


def test_nan_differences_are_logged_not_reported(caplog):
    st = small_store()
    st.measure_dict = {"proxy": {"a": M("pa", np.nan), "g": M("pg", .1)}, "correlation": {"a": M("na", np.nan), "g": M("cg", .1)}}
    st.segment_bias_metrics = {0: np.nan}
    p = Pipeline(name="ps", steps=[ProtectedStatsStep(group_threshold=1)], store=st)
    with caplog.at_level(logging.WARNING):
        p.run()
    names = [i.name for i in p.get_issues_output()]
    assert "correlation_issue" not in names and "proxy_issue" not in names and "limited_features_issue" not in names
    assert sum("undefined (NaN)" in r.getMessage() for r in caplog.records) == 2 + 2 + 1


def test_no_segments_gives_empty_tables():
    st = small_store()
    st.segment_masks, st.segment_business_rules, st.segment_bias_metrics = {}, {}, {}
    p = Pipeline(name="ps", steps=[ProtectedStatsStep()], store=st)
    p.run()
    assert p.get_segments() == [] and p.get_issues_output() == []
    assert st.issues_summary.empty and list(st.issues_summary.columns) == ["issue", "features", "segments"]
    assert json.loads(st.sampling_json)["data"] == []


def tree_store(existing=True):
    st = Store()
    st.dataset = DS(pd.DataFrame({"a": np.arange(20.), "g": ["x", "y"] * 10}), [0, 1, 1, 0] * 5, [0, 0, 1, 1] * 5, cat=["g"])
    st.bias_params, st.encoder = BiasParams("p", 1, 0, 1, 0), None
    if existing:
        st.segment_masks, st.segment_business_rules, st.all_segment_labels = {0: "m0", 1: "m1"}, {0: "r0", 1: "r1"}, [0, 1]
    return st


def test_tree_labelling_falls_back_to_all_and_continues_numbering(caplog):
    st = tree_store()
    with caplog.at_level(logging.INFO):
        Pipeline(name="ts", steps=[GetTreeSegmentLabelStep()], store=st).run()  # 20 rows: no tree reports
    assert st.segmentation_function == "tree_segmentation"
    assert st.measure_dict == {"proxy": {"a": pointbiserial, "g": cramersv}, "correlation": st.measure_dict["correlation"]}
    assert st.segment_masks == {0: "m0", 1: "m1", 2: [True] * 20}
    assert st.segment_business_rules == {0: "r0", 1: "r1", 2: "All"} and st.all_segment_labels == [0, 1, 2]
    msgs = [r.getMessage() for r in caplog.records]
    assert {"Checking proxy for feature a", "Calculated proxy using pointbiserial", "Calculated proxy using cramersv",
            "Checking correlation for feature g", "Checking Skew"} <= set(msgs)
    assert "Checking proxy for feature p" not in msgs


def test_tree_labelling_finds_segments_the_next_step_reads():
    X, y, prot = grouped_data(1200)
    X, prot = X.drop(columns="t"), (prot == "M").astype(int)
    st = Store()
    st.dataset = DS(X, y, prot, tcat=True)
    st.bias_params, st.encoder = BiasParams("s", 1, 0, 1, 0), None
    step = GetTreeSegmentLabelStep(group_threshold=200, proxy_threshold=.3)
    p = Pipeline(name="ts", steps=[step], store=st)
    p.run()
    rules = list(st.segment_business_rules.values())
    assert rules and "All" not in rules and st.all_segment_labels == list(range(len(rules)))
    assert all(np.asarray(m).sum() >= 200 for m in st.segment_masks.values())
    assert "IdentifyBiasSources - group by tree segmentation" in st.tags


def test_three_level_protected_attribute_uses_rank_biserial():
    r = np.random.default_rng(4)
    n = 900
    prot = r.choice(["a", "b", "c"], n)
    X = pd.DataFrame({"x": r.normal(size=n) + (prot == "a"), "k": r.integers(0, 3, n)})
    y = r.normal(size=n)
    st = Store()
    st.dataset = DS(X, y, prot, cat=["k"])
    st.segment_masks, st.segment_business_rules = {0: r.random(n) < .5, 1: np.ones(n, bool)}, {0: "half", 1: "all"}
    st.bias_params, st.segment_bias_metrics = BiasParams("s", "a", ["b", "c"], 1, 0), {}
    p = Pipeline(name="ps", steps=[ProtectedStatsStep(group_threshold=1)], store=st)
    p.run()
    px = st.proxy_dataframe_clean.set_index(["segment", "feature_name"])["correlation"]
    cd = st.corr_dataframe_clean.set_index(["segment", "feature_name"])
    for s, m in st.segment_masks.items():
        assert px[(s, "x")] == rankbiserial(prot[m], X.x.to_numpy()[m]).value
        assert px[(s, "k")] == cramersv(X.k.to_numpy()[m], prot[m]).value
        priv = m & (prot == "a")
        assert cd.loc[(s, "k"), "corr_privileged"] == rankbiserial(X.k.to_numpy()[priv], y[priv]).value
        assert cd.loc[(s, "x"), "corr_privileged"] == pearsons(y[priv], X.x.to_numpy()[priv]).value
