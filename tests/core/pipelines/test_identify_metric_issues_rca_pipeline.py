import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import accuracy_score

import quor_lumbrel.core.pipelines.identify_metric_issues_rca_pipeline as MR
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from quor_lumbrel.core.pipelines import IdentifyAccuracyMetricIssuesRCA, IdentifyBiasMetricIssuesRCA
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.store import Store

BP = BiasParams(None, None, None, 1, 0)


def split(df):
    return SimpleDatasetBuilder.from_split_dataframes(training=df, validation=df, target_feature="y", prediction_feature="p",
                                                      cat_features=["g"]).build()


@pytest.fixture
def two_groups():
    gg = np.repeat(["a", "b"], 50)
    y = np.array([1, 0] * 50)
    p = np.where(gg == "a", y, 1 - y)   # accuracy a 1.0, b 0.0
    return gg, y, p, split(pd.DataFrame({"g": gg, "y": y, "p": p}))


def test_accuracy_rca_against_sklearn(two_groups, caplog):
    gg, y, p, ds = two_groups
    r = IdentifyAccuracyMetricIssuesRCA(dataset=ds, bias_params=BP, metric_filter=["accuracy"])
    assert r.min_segment_size == 2 and r.store.dataset is ds and r.store.model is None
    with caplog.at_level(logging.INFO):
        r.run()
    segs = {s.name: s for s in r.get_segments()}
    assert sorted(segs) == [0, 1, 2] and segs[0].business_rule == "all" and segs[0].number_of_samples == 100
    [i] = r.get_issues_output()
    mask = np.asarray(segs[i.segment].mask).astype(bool)
    assert (i.name, tuple(i.threshold)) == ("accuracy_RCA_below_threshold", (0.5, 1.0))
    assert i.metric_value == accuracy_score(y[mask], p[mask]) == 0.0 and mask.tolist() == (gg == "b").tolist()
    [a] = r.get_aggregate_issues()
    assert (a.name, a.total_issues_tested, a.issues_found) == ("accuracy_RCA_below_threshold", 3, 1)
    assert r.store.tags == ["MetricsSegmentsStep - find metrics below or below a threshold"]
    assert "Searching for segments below the threshold 0.5" in [x.getMessage() for x in caplog.records]


def test_sides_lookup_and_shared_numbers(two_groups):
    _, _, _, ds = two_groups
    r = IdentifyAccuracyMetricIssuesRCA(dataset=ds, bias_params=BP, ignore_upper_threshold=False,
                                        threshold_lookup={"true_pos_rate": (0.2, 0.9)})
    r.run()
    assert [(a.name, a.threshold) for a in r.get_aggregate_issues()] == [
        ("accuracy_RCA_below_threshold", (0.5, 1.0)), ("accuracy_RCA_above_threshold", (0.5, 1.0)),
        ("true_pos_rate_RCA_below_threshold", (0.2, 0.9)), ("true_pos_rate_RCA_above_threshold", (0.2, 0.9)),
        ("true_neg_rate_RCA_below_threshold", (0.5, 1.0)), ("true_neg_rate_RCA_above_threshold", (0.5, 1.0))]
    segs = r.get_segments()
    assert len({s.business_rule for s in segs}) == len(segs) == 3
    assert segs[0].tags == {"accuracy", "true_pos_rate", "true_neg_rate"}
    # the above side of a 0..1 metric against 1.0 finds nothing; against 0.9 the g=a group (1.0) is found
    above = [i for i in r.get_issues_output() if i.name.endswith("above_threshold")]
    assert [(i.name, i.metric_value) for i in above] == [("true_pos_rate_RCA_above_threshold", 1.0)]


def test_bias_rca_scores_group_differences():
    rng = np.random.default_rng(3)
    n = 400
    g = rng.choice(["a", "b"], n)
    s = rng.choice(["p", "u"], n)
    y = rng.integers(0, 2, n)
    # in group b the privileged always get the positive outcome and the unprivileged never
    pred = np.where(g == "b", (s == "p").astype(int), y)
    df = pd.DataFrame({"g": g, "s": s, "y": y, "p": pred})
    ds = BiasDatasetBuilder.from_dataframe(df, target_feature="y", prediction_feature="p", cat_features=["g", "s"],
                                           protected_feature="s").build()
    r = IdentifyBiasMetricIssuesRCA(dataset=ds, bias_params=BiasParams("s", ["p"], ["u"], 1, 0), ignore_lower_threshold=True,
                                    ignore_upper_threshold=False, threshold_upper=0.5, metric_filter=["demographic_parity"])
    r.run()
    issues = r.get_issues_output()
    assert issues and all(i.name == "demographic_parity_RCA_above_threshold" for i in issues)
    segs = {x.name: x for x in r.get_segments()}
    pv, sv = np.asarray(ds.prediction_validation), np.asarray(ds.protected_validation)
    gv = np.asarray(ds.features_validation["g"])
    for i in issues:
        m = np.asarray(segs[i.segment].mask).astype(bool)
        expected = pv[m & (sv == "p")].mean() - pv[m & (sv == "u")].mean()
        assert np.isclose(i.metric_value, expected) and expected > 0.5
    assert all(set(gv[np.asarray(segs[i.segment].mask).astype(bool)]) == {"b"} for i in issues if segs[i.segment].business_rule != "all")


def test_max_tree_depth_limits_the_trees():
    rng = np.random.default_rng(0)
    n = 600
    df = pd.DataFrame({"g": rng.choice(list("abcdef"), n), "x": rng.normal(size=n), "y": rng.integers(0, 2, n)})
    df["p"] = rng.integers(0, 2, n)
    ds = split(df)

    def segments(depth):
        pl = Pipeline(steps=[MR.AccuracyMetricsSegmentsStep(None, ds, BP, 2, max_tree_depth=depth, metric_filter=["accuracy"])])
        pl.run()
        return pl.get_segments()
    shallow = segments(1)
    assert all(s.parent_segment_business_rule in (None, "") for s in shallow) and len(shallow) > 1
    assert len(shallow) < len(segments(2)) < len(segments(5)) < len(segments(None))


@pytest.mark.parametrize("kw, message", [
    ({"dataset": None, "ignore_upper": True, "ignore_lower": True}, "A AccuracyMetricsSegmentsStep object needs a Dataset object to read data from."),
    ({"dataset": 1, "ignore_upper": True, "ignore_lower": True}, "Both thresholds cannot be ignored."),
])
def test_step_constructor_checks(kw, message):
    with pytest.raises(ValueError) as e:
        MR.AccuracyMetricsSegmentsStep(model=None, **kw)
    assert str(e.value) == message


def test_pipeline_store_size_and_keywords(two_groups):
    _, _, _, ds = two_groups
    parent = Pipeline(steps=[MR.AccuracyMetricsSegmentsStep(None, ds)])
    parent.store.only_in_parent = 7
    r = IdentifyBiasMetricIssuesRCA(pipeline=parent, dataset=ds, min_segment_size=0, issue_storage_limit=1, name="x")
    assert r.min_segment_size == 0 and r.store.only_in_parent == 7 and r.name == "x" and r.issue_storage_limit == 1
    assert not hasattr(parent.store, "model") or parent.store.model is not r.store
    assert r.steps[0].max_tree_depth == 5 and r.steps[0].metrics_list is MR.BiasMetricsSegmentsStep(None, ds).metrics_list
    given = Store()
    r2 = IdentifyAccuracyMetricIssuesRCA(pipeline=parent, store=given, dataset=ds)
    assert r2.store is given and given.dataset is ds and r2.parent_id == parent.id
    with pytest.raises(TypeError, match="steps"):
        IdentifyAccuracyMetricIssuesRCA(dataset=ds, steps=[])
