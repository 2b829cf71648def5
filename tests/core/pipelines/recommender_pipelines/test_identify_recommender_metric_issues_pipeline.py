import logging
import math

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.datasets.pandas import PandasRecommenderDataset
from quor_lumbrel.core.metrics.recommender import RECOMMENDER_METRICS_REGISTRY
from quor_lumbrel.core.pipelines.pipeline import Pipeline, PipelineState
from quor_lumbrel.core.pipelines.recommender_pipelines import RecommenderAccuracyMetricsScanPipeline
from quor_lumbrel.core.pipelines.recommender_pipelines import identify_recommender_metric_issues_pipeline as rec
from quor_lumbrel.core.store import Store

ALL = [f.__name__ for f in RECOMMENDER_METRICS_REGISTRY]
NEEDS_MORE = {"personalisation", "intra_list_similarity", "concept_drift", "prediction_drift", "reconstruction_loss"}


def scores():
    rng = np.random.default_rng(3)
    users, items = np.repeat(np.arange(6), 4), np.tile(np.arange(4), 6)
    return pd.DataFrame({"user_id": users, "item_id": items,
                         "recommendation_score": rng.uniform(1, 5, len(users)).round(1),
                         "engagement_score": rng.uniform(1, 5, len(users)).round(1)})


def metadata():
    return pd.DataFrame({"item_id": range(4), "g1": [1, 0, 1, 0], "g2": [0, 1, 1, 0]})


def dataset(meta=False):
    return PandasRecommenderDataset(user_item_engagement_scores=scores(), item_metadata=metadata() if meta else None)


class Host(Pipeline):
    TYPE = "host"

    def init_steps(self):
        pass


def run_test_step(metrics, limit=10000, **options):
    p = Host(steps=[], store=Store(), issue_storage_limit=limit)
    p.store.metrics = metrics
    rec.TestMetricIssue(metrics_list=RECOMMENDER_METRICS_REGISTRY, **options).execute(logging.getLogger("r"), p)
    return p


def counts(p):
    return [(a.name, a.total_issues_tested, a.issues_found) for a in p.aggregate_issues]


def test_unfiltered_scan_leaves_out_metrics_without_inputs(caplog):
    p = RecommenderAccuracyMetricsScanPipeline(dataset(), metric_kwargs={"k": 2})
    assert p.steps is None and p.store.tags == ["scan recommender accuracy metrics pipeline"]
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.state == PipelineState.COMPLETE
    assert list(p.store.metrics) == [n for n in ALL if n not in NEEDS_MORE]
    assert "Left out metric concept_drift: no value given for pred_test, label_test" in caplog.text
    assert "Computed accuracy metrics for the recommender dataset {'precision': " in caplog.text
    assert len(p.aggregate_issues) == 2 * len(p.store.metrics)
    summary = p.get_issues_summary()
    assert list(summary.columns) == ["issue", "feature", "metric", "segment"] and len(summary) == len(p.issues)
    with_meta = RecommenderAccuracyMetricsScanPipeline(dataset(True))
    with_meta.run()
    assert {"personalisation", "intra_list_similarity"} <= set(with_meta.store.metrics)


def test_filter_and_keywords_reach_metrics():
    p = RecommenderAccuracyMetricsScanPipeline(
        dataset(), metric_kwargs={"metric_filter": ["ndcg", "precision", "nope"], "relevance_threshold": 3.5})
    p.run()
    assert list(p.store.metrics) == ["precision", "ndcg"]
    calc = p.steps[0]
    assert calc.relevance_threshold == 3.5 and calc.kwargs["user_col"] == "user_id"
    empty = RecommenderAccuracyMetricsScanPipeline(dataset(), metric_kwargs={"metric_filter": []})
    empty.run()
    assert empty.store.metrics == {} and empty.issues == [] and empty.get_issues_summary().empty
    # named explicitly, a metric without its inputs fails the run
    failing = RecommenderAccuracyMetricsScanPipeline(dataset(), metric_kwargs={"metric_filter": ["concept_drift"]})
    with pytest.raises(TypeError):
        failing.run()
    assert failing.state == PipelineState.FAILED


@pytest.mark.parametrize("kwargs, message", [
    ({"metric_kwargs": {"ignore_upper_threshold": True}}, "Both the upper and lower threshold cannot be ignored."),
    ({"metric_kwargs": {"ignore_upper_threshold": True, "ignore_lower_threshold": True}}, "Both the upper"),
    ({}, "A RecommenderAccuracyMetricsScanPipeline object needs a Dataset object to read data from."),
])
def test_constructor_refusals(kwargs, message):
    with pytest.raises(ValueError, match=message):
        RecommenderAccuracyMetricsScanPipeline(None, **kwargs)


def test_constructor_accepts_and_names_subclass():
    RecommenderAccuracyMetricsScanPipeline(dataset(), metric_kwargs={"ignore_lower_threshold": False,
                                                                     "ignore_upper_threshold": True})

    class Sub(RecommenderAccuracyMetricsScanPipeline):
        pass

    with pytest.raises(ValueError, match="A Sub object needs"):
        Sub(None)
    p = RecommenderAccuracyMetricsScanPipeline(dataset(), metric_kwargs={"pred": 1})
    with pytest.raises(TypeError, match="multiple values"):
        p.run()
    with pytest.raises(ValueError, match="recommendation predictions"):
        rec.CalculateRecommenderAccuracyMetrics()
    with pytest.raises(ValueError, match="in order to  calculate"):
        rec.CalculateRecommenderAccuracyMetrics(pred=scores())


def test_worked_example(caplog):
    with caplog.at_level(logging.INFO):
        p = run_test_step({"ndcg": 0.3, "precision": 0.7})
    assert counts(p) == [("ndcg_below_threshold", 1, 1), ("ndcg_above_threshold", 1, 0),
                         ("precision_below_threshold", 1, 0), ("precision_above_threshold", 1, 0)]
    [issue] = p.issues
    assert (issue.name, issue.metric_value, issue.threshold, issue.segment) == ("ndcg_below_threshold", 0.3, (0.5, 1.0), "all")
    assert "Threshold issues ['ndcg_below_threshold', 'ndcg_above_threshold']" in caplog.text
    assert p.store.issues_summary.to_dict("records") == [
        {"issue": "ndcg_below_threshold", "feature": None, "metric": "ndcg", "segment": ["all"]}]


@pytest.mark.parametrize("value, options, expected, bounds", [
    (0.5, {}, [("ndcg_below_threshold", 1, 0), ("ndcg_above_threshold", 1, 0)], "Min threshold = 0.5, Max threshold = 1.0"),
    (float("nan"), {"ignore_lower_threshold": True}, [("ndcg_above_threshold", 1, 0)], "Min threshold = 0.5, Max threshold = 1.0"),
    (0.3, {"ignore_lower_threshold": True}, [("ndcg_above_threshold", 1, 0)], "Min threshold = 0.3, Max threshold = 1.0"),
    (1.4, {"ignore_upper_threshold": True}, [("ndcg_below_threshold", 1, 0)], "Min threshold = 0.5, Max threshold = 1.4"),
    (1.4, {}, [("ndcg_below_threshold", 1, 0), ("ndcg_above_threshold", 1, 1)], "Min threshold = 0.5, Max threshold = 1.0"),
    (0.1, {"metric_thresholds": {"ndcg": (0.0, 0.2)}}, [("ndcg_below_threshold", 1, 0), ("ndcg_above_threshold", 1, 0)],
     "Min threshold = 0.0, Max threshold = 0.2"),
])
def test_decisions(value, options, expected, bounds, caplog):
    with caplog.at_level(logging.INFO):
        p = run_test_step({"ndcg": value}, **options)
    assert counts(p) == expected and bounds in caplog.text


def test_both_flags_and_limits(caplog):
    with caplog.at_level(logging.WARNING):
        p = run_test_step({"ndcg": 0.1}, ignore_lower_threshold=True, ignore_upper_threshold=True)
    assert p.aggregate_issues == [] and p.issues == [] and "both bounds are ignored" in caplog.text
    p = run_test_step({"ndcg": 0.1, "mae": 9.0, "rmse": 9.0}, limit=1)
    assert len(p.issues) == 1 and len(p.store.issues_summary) == 3
    with pytest.raises(ValueError, match="The lower threshold cannot be greater"):
        run_test_step({"ndcg": 0.3}, threshold_interval=(0.9, 0.2))
    h = Host(steps=[], store=Store())
    h.store.metrics = {"unknown": 0.1}
    with pytest.raises(KeyError):
        rec.TestMetricIssue().execute(logging.getLogger("r"), h)


@pytest.mark.parametrize("cls", [RecommenderAccuracyMetricsScanPipeline, rec.CalculateRecommenderAccuracyMetrics,
                                 rec.TestMetricIssue])
def test_constructor_signature_ends_with_var_keyword(cls):
    import inspect
    params = list(inspect.signature(cls.__init__).parameters.values())
    assert params[-1].kind is inspect.Parameter.VAR_KEYWORD and params[-1].name == "kwargs"
