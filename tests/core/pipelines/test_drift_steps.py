import logging
import re

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import jensenshannon
from scipy.stats import ks_2samp, wasserstein_distance

from quor_lumbrel.core.datasets import SimpleDatasetBuilder
from quor_lumbrel.core.measures.drift_measures import DRIFT_MEASURES
from quor_lumbrel.core.pipelines import IdentifyConceptDriftPipeline
import quor_lumbrel.core.pipelines.identify_concept_drift_pipeline as icd
import quor_lumbrel.core.pipelines.identify_drift_pipeline as idp
from quor_lumbrel.core.pipelines.identify_drift_pipeline import CalculateDriftMetricsStep
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.store import Store

from .test_protected_stats import DS


def mk(x):
    return SimpleDatasetBuilder.dataset(features=pd.DataFrame({"x": x, "k": 5.0, "t": [0, 1] * (len(x) // 2)}),
                                        label="t", register_creation=False)


def test_feature_drift_against_numpy_and_scipy(caplog):
    r = np.random.default_rng(1)
    b, c = mk(r.normal(0, 1, 400)), mk(r.normal(.5, 1, 400))
    with pytest.raises(ValueError, match=re.escape(
            "Cannot run feature drift as the datasets  have no features in common present in  specified feature list.")):
        CalculateDriftMetricsStep(datasets=(b, c), drift_measures=DRIFT_MEASURES, features=["zz"])
    calc = CalculateDriftMetricsStep(datasets=(b, c), drift_measures=DRIFT_MEASURES, features=["k", "x", "zz"])
    assert calc.features == [f for f in b.feature_names if f in ("x", "k")]  # the base dataset's order
    st = Store()
    p = Pipeline(name="dr", steps=[calc, idp.TestDriftMeasureIssue(drift_measures=DRIFT_MEASURES)], store=st)
    with caplog.at_level(logging.INFO):
        p.run()
    dm = st.drift_measures
    assert dm["k"] == {"psi": 0.0, "jensen_shannon": 0.0, "kolmogorov_smirnov": 1.0}
    sb, sc = b.feature("x").to_numpy(), c.feature("x").to_numpy()
    v = np.r_[sb, sc]
    w = 3.49 * v.std() / 800 ** (1 / 3)
    nb = (v.max() - v.min()) / w
    ed = v.min() + (v.max() - v.min()) * np.arange(nb + 1) / nb
    e, q = np.histogram(sb, ed)[0] / 400, np.histogram(sc, ed)[0] / 400
    e0, q0 = np.where(e == 0, 1e-4, e), np.where(q == 0, 1e-4, q)
    assert np.isclose(dm["x"]["psi"], np.sum((e0 - q0) * np.log(e0 / q0)))
    assert np.isclose(dm["x"]["jensen_shannon"], jensenshannon(e, q))
    assert np.isclose(dm["x"]["kolmogorov_smirnov"], ks_2samp(sb, sc).pvalue)
    assert [(s.name, s.is_global, s.number_of_samples, s.tags) for s in p.get_segments()] == [
        ("all", True, 400, {"psi", "jensen_shannon", "kolmogorov_smirnov"})]
    exp = [("feature_drift_below_threshold" if x < .5 else "feature_drift_above_threshold", f, m)
           for f in dm for m, x in dm[f].items() if not .5 <= x <= 1.]
    assert [(i.name, i.feature, i.measure.__name__) for i in p.get_issues_output()] == exp
    assert all(i.segment == "all" and i.threshold == (.5, 1.) for i in p.get_issues_output())
    assert [(g.name, g.total_issues_tested) for g in p.get_aggregate_issues()] == [
        ("feature_drift_below_threshold", 2), ("feature_drift_above_threshold", 2)] * 3
    assert "Threshold = (0.5, 1.0)" in [r.getMessage() for r in caplog.records]


def fake(name):
    f = lambda *a, **k: None
    f.__name__ = name
    return f


@pytest.mark.parametrize("flags, value, expected", [
    ({}, .5, None), ({}, 1.0, None), ({}, .2, "below"), ({}, 1.3, "above"),
    ({"ignore_lower_threshold": True}, .2, None), ({"ignore_lower_threshold": True}, 1.3, "above"),
    ({"ignore_upper_threshold": True}, 9., None), ({}, np.inf, "above"),
])
def test_threshold_sides(flags, value, expected):
    m = fake("psi")
    st = Store()
    st.segment_masks, st.segment_business_rules, st.global_segment_size = {"all": np.array([]), 3: np.ones(4, bool)}, {
        "all": "all", 3: "r"}, 10
    st.drift_measures = {"age": {"psi": value}}
    st.target_drift_measure_values = {"psi": value}
    for cls, stem in ((idp.TestDriftMeasureIssue, "feature_drift"), (idp.TestTargetDriftMeasureIssue, "target_drift")):
        p = Pipeline(name="t", steps=[cls(drift_measures=[m], **flags)], store=st)
        p.run()
        iss = p.get_issues_output()
        assert [i.name for i in iss] == ([] if expected is None else [f"{stem}_{expected}_threshold"])
        if iss:
            assert iss[0].threshold == (.5, 1.) and iss[0].feature == ("age" if stem == "feature_drift" else None)
        aggs = p.get_aggregate_issues()
        assert all(g.total_issues_tested == 1 for g in aggs) and sum(g.issues_found for g in aggs) == len(iss)
        assert [(s.name, s.is_global, s.number_of_samples) for s in p.get_segments()] == [("all", True, 10), (3, False, 0)]


def test_nan_drift_values_are_logged_not_reported(caplog):
    st = Store()
    st.segment_masks, st.segment_business_rules, st.global_segment_size = {}, {}, 0
    st.drift_measures = {"age": {"psi": np.nan}}
    p = Pipeline(name="t", steps=[idp.TestDriftMeasureIssue(drift_measures=[fake("psi")])], store=st)
    with caplog.at_level(logging.WARNING):
        p.run()
    assert p.get_issues_output() == [] and all(g.total_issues_tested == 0 for g in p.get_aggregate_issues())
    assert any("psi for age was not computed (NaN)" in r.getMessage() for r in caplog.records)


def test_concept_drift_pipeline_against_scipy():
    cd = pd.DataFrame({"c": ["u", "u", "v", "v"] * 25})
    b2, c2 = DS(cd, [0, 1, 0, 1] * 25, cat=["c"], tcat=True), DS(cd, [0, 1, 1, 1] * 25, cat=["c"], tcat=True)
    p = IdentifyConceptDriftPipeline(datasets=(b2, c2))
    p.run()
    vals = p.store.concept_drift_measure_values["c"]
    assert np.isclose(vals["earth_mover_distance"], wasserstein_distance([.5, .5], [0., 1.]))
    assert np.isclose(vals["jensen_shannon_distance"], jensenshannon([.5, .5], [0., 1.])) and vals["kl_divergence"] == np.inf
    # every distance, tested above its default bound 0.2, sees the target of class "v" turn round
    assert [(i.name, i.feature, i.measure.__name__, i.segment, i.threshold) for i in p.get_issues_output()] == [
        ("concept_drift_above_threshold", "c", m, "all", (0.0, 0.2))
        for m in ("earth_mover_distance", "jensen_shannon_distance", "kl_divergence")]
    assert [(g.name, g.total_issues_tested, g.issues_found) for g in p.get_aggregate_issues()] == [
        ("concept_drift_above_threshold", 1, 1)] * 3
    s, = p.get_segments()
    assert (s.name, s.is_global, s.number_of_samples) == ("all", False, 0) and p.store.global_segment_size == 100
    assert re.fullmatch(r"IdentifyConceptDriftPipeline\d{4}", p.name)
    p.run()
    assert len(p.get_issues_output()) == 3
    same = IdentifyConceptDriftPipeline(datasets=(b2, b2))
    same.run()
    assert same.get_issues_output() == []
    with pytest.raises(ValueError, match=re.escape(
            "An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from which to read data.")):
        IdentifyConceptDriftPipeline()
    with pytest.raises(ValueError, match=re.escape("Both thresholds cannot be ignored.")):
        IdentifyConceptDriftPipeline(datasets=(b2, c2), ignore_upper=True)


def test_concept_drift_maximum_skips_undefined_classes(caplog):
    values = iter([.3, np.nan, .1])

    def m(x, y):
        return ("m", next(values))
    m.__name__ = "m"
    cd = pd.DataFrame({"c": ["u", "v", "w"] * 10})
    b, c = DS(cd, [0, 1] * 15, cat=["c"], tcat=True), DS(cd, [1, 0] * 15, cat=["c"], tcat=True)
    st = Store()
    with caplog.at_level(logging.WARNING):
        Pipeline(name="c", steps=[icd.CalculateConceptDriftMetricsStep(datasets=(b, c), concept_drift_measures=[m])],
                 store=st).run()
    assert st.concept_drift_measure_values == {"c": {"m": .3}}
    assert any("undefined for 1 of its 3 classes" in r.getMessage() for r in caplog.records)
    t = icd.TestConceptDriftMeasureIssue(concept_drift_measures=[m], ignore_lower_threshold=True)
    assert t.threshold_lookup == {} and t.threshold_interval == (.5, 1.)
