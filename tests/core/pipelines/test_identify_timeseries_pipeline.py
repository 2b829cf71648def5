import logging
import math

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.datasets.pandas import PandasTimeSeriesDataset
from quor_lumbrel.core.metrics.timeseries import TIMESERIES_METRICS_REGISTRY
from quor_lumbrel.core.pipelines import identify_timeseries_pipeline as ts
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.store import Store

ALL = [f.__name__ for f in TIMESERIES_METRICS_REGISTRY]


def series(n=60, seed=0, shift=0.0):
    rng = np.random.default_rng(seed)
    idx = pd.date_range("2024-01-01", periods=n, freq="D")
    return pd.Series(np.sin(np.arange(n) / 3.0) * 5 + rng.normal(size=n) + shift, index=idx, name="v")


def dataset(predictions=False, seed=0, shift=0.0):
    data = series(seed=seed, shift=shift)
    pred = data + np.random.default_rng(seed + 1).normal(scale=0.5, size=len(data)) if predictions else None
    return PandasTimeSeriesDataset(data=data, name="ts", predictions=pred)


def metric_fn(name):
    return next(f for f in TIMESERIES_METRICS_REGISTRY if f.__name__ == name)


class Host(Pipeline):
    TYPE = "host"

    def init_steps(self):
        pass


def run_test_step(metrics, thresholds=None, metrics_list=TIMESERIES_METRICS_REGISTRY, limit=10000, store=None):
    p = Host(steps=[], store=store or Store(), issue_storage_limit=limit)
    p.store.metrics = metrics
    ts.TestMetricIssue(thresholds, metrics_list).execute(logging.getLogger("t"), p)
    return p


def agg_counts(p):
    return [(a.name, a.total_issues_tested, a.issues_found) for a in p.aggregate_issues]


def test_full_scan_with_predictions_and_comparison():
    p = ts.TimeseriesPipeline(dataset=dataset(True), comparison_dataset=dataset(True, seed=5, shift=3.0),
                              threshold_lookup=None, period=7)
    assert p.steps is None and p.store.tags == ["Timeseries pipeline."]
    p.run()
    assert list(p.store.metrics) == ALL
    calc, test = p.steps
    assert calc.metrics is TIMESERIES_METRICS_REGISTRY and test.metrics_list is TIMESERIES_METRICS_REGISTRY
    # 15 sub-metrics, two aggregates each; adf_pvalue keeps one pair per metric
    assert len(p.aggregate_issues) == 30
    adf = [a for a in p.aggregate_issues if a.name.startswith("adf_pvalue")]
    assert [a.threshold for a in adf] == [(0.05, None)] * 2 + [(None, 0.0499999)] * 2
    assert all(a.total_issues_tested == 1 for a in p.aggregate_issues)
    summary = p.get_issues_summary()
    assert list(summary.columns) == ["issue", "feature", "metric", "segment"]
    assert len(summary) == sum(a.issues_found for a in p.aggregate_issues)
    [seg] = p.segments
    assert seg.name == "all" and seg.tags == set(ALL)
    p.run()
    assert len(p.aggregate_issues) == 30 and p.steps[0] is calc


def test_scan_without_predictions_or_comparison_computes_what_it_can(caplog):
    p = ts.TimeseriesPipeline(dataset=dataset(), threshold_lookup={})
    with caplog.at_level(logging.INFO):
        p.run()
    left_out = {"anomalies_statistical_drift_profile", "rca_residual_diagnostics_profile",
                "rca_model_overfitting_check_profile"}
    assert list(p.store.metrics) == [n for n in ALL if n not in left_out]
    assert all(f"Left out metric {n}" in caplog.text for n in left_out)
    # asked for by name, a profile that lacks its inputs runs; its empty sub-values are reported
    named = ts.TimeseriesPipeline(dataset=dataset(), threshold_lookup=None,
                                  metric_filter=["rca_residual_diagnostics_profile"])
    with caplog.at_level(logging.WARNING):
        named.run()
    assert named.issues == [] and caplog.text.count("sub-metric") >= 4


@pytest.mark.parametrize("metric_filter, expected", [
    (["regularity_stationarity_checks_profile", "regularity_stl_decomposition_profile"],
     ["regularity_stl_decomposition_profile", "regularity_stationarity_checks_profile"]),
    ([], []),
    (["nope"], []),
])
def test_metric_filter(metric_filter, expected):
    p = ts.TimeseriesPipeline(dataset=dataset(), threshold_lookup=None, metric_filter=metric_filter)
    p.run()
    assert list(p.store.metrics) == expected
    assert [s.name for s in p.segments] == ["all"]
    if not expected:
        assert p.issues == [] and p.get_issues_summary().empty


def test_refusals():
    with pytest.raises(TypeError):
        ts.TimeseriesPipeline(dataset=dataset())
    with pytest.raises(TypeError, match="multiple values"):
        ts.TimeseriesPipeline(dataset=dataset(), threshold_lookup=None, store=Store())
    p = ts.TimeseriesPipeline(dataset=dataset(), threshold_lookup=None, predictions=None)
    with pytest.raises(TypeError, match="multiple values"):
        p.run()
    with pytest.raises(AttributeError):
        ts.TimeseriesPipeline(dataset=dataset(), threshold_lookup=None).get_issues_summary()


@pytest.mark.parametrize("value, found", [
    (3, "num_of_outliers_above_threshold"),
    (0, None),
    (float("nan"), None),
])
def test_threshold_decisions(value, found):
    p = run_test_step({"anomalies_value_consistency_profile": {"num_of_outliers": value}})
    assert [i.name for i in p.issues] == ([found] if found else [])
    if found:
        [issue] = p.issues
        assert issue.threshold == (None, 0) and issue.segment == "all"
        assert issue.metric is metric_fn("anomalies_value_consistency_profile")
        assert p.store.issues_summary.to_dict("records") == [
            {"issue": found, "feature": None, "metric": "num_of_outliers", "segment": ["all"]}]
    assert agg_counts(p) == [("num_of_outliers_below_threshold", 1, 0),
                             ("num_of_outliers_above_threshold", 1, 1 if found else 0)]


def test_bounds_are_strict_and_reversed_pair_refused():
    table = {"m": {"s": (0.5, 0.5)}}
    m = lambda **_: None
    m.__name__ = "m"
    p = run_test_step({"m": {"s": 0.5}}, table, [m])
    assert p.issues == []
    with pytest.raises(ValueError, match="The lower threshold cannot be greater than the upper threshold."):
        run_test_step({"m": {"s": 0.3}}, {"m": {"s": (0.5, 0.2)}}, [m])
    p = run_test_step({"m": {"s": 7}}, {"m": {"s": (None, None)}}, [m])
    assert agg_counts(p) == [("s_below_threshold", 1, 0), ("s_above_threshold", 1, 0)]
    with pytest.raises(KeyError):
        run_test_step({"m": {"s": 1}}, table, [])


@pytest.mark.parametrize("value", [
    {"error": "boom", "adf_pvalue": None, "kpss_pvalue": None},
    {"message": "empty"},
    "not a mapping",
])
def test_untestable_sub_values_are_logged_not_passed_silently(value, caplog):
    with caplog.at_level(logging.WARNING):
        p = run_test_step({"regularity_stationarity_checks_profile": value})
    assert p.issues == []
    assert [c for _, c, _ in agg_counts(p)] == [1, 1, 1, 1]
    assert caplog.text.count("not tested") == 2


def test_adf_checks_keep_separate_aggregates_and_limit():
    metrics = {"regularity_stationarity_checks_profile": {"adf_pvalue": 0.5, "kpss_pvalue": 0.01},
               "rca_residual_diagnostics_profile": {"shapiro_pvalue": 0.01, "ljungbox_pvalue": 0.01,
                                                    "adf_pvalue": 0.5, "wMAPE": 50.0}}
    p = run_test_step(metrics, limit=2)
    adf = [(a.name, a.threshold, a.issues_found) for a in p.aggregate_issues if a.name.startswith("adf")]
    assert adf == [("adf_pvalue_below_threshold", (0.05, None), 0), ("adf_pvalue_above_threshold", (0.05, None), 0),
                   ("adf_pvalue_below_threshold", (None, 0.0499999), 0),
                   ("adf_pvalue_above_threshold", (None, 0.0499999), 1)]
    assert len(p.issues) == 2 and len(p.store.issues_summary) == 4


def test_existing_segment_masks_give_one_segment_per_label():
    store = Store()
    store.segment_masks = {"young": np.array([True, False])}
    store.segment_business_rules = {"young": "age < 30"}
    p = run_test_step({}, store=store)
    assert [s.name for s in p.segments] == ["young", "all"]
    assert p.segments[0].number_of_samples == 1


@pytest.mark.parametrize("cls", [ts.TimeseriesPipeline, ts.CalculateTimeseriesMetrics, ts.TestMetricIssue])
def test_constructor_signature_ends_with_var_keyword(cls):
    import inspect
    params = list(inspect.signature(cls.__init__).parameters.values())
    assert params[-1].kind is inspect.Parameter.VAR_KEYWORD and params[-1].name == "kwargs"


def numpy_wmape(predicted, actual):
    predicted, actual = np.asarray(predicted, float), np.asarray(actual, float)
    return 100.0 * np.abs(predicted - actual).sum() / np.abs(actual).sum()


def test_scan_with_predictions_as_an_array_and_a_list_gives_their_figures():
    base, later = series(), series(seed=5, shift=3.0)
    rng = np.random.default_rng(9)
    base_pred, later_pred = base + rng.normal(0, 0.5, len(base)), later + rng.normal(0, 2.0, len(later))
    p = ts.TimeseriesPipeline(dataset=PandasTimeSeriesDataset(base, "ts", predictions=base_pred.to_numpy()),
                              comparison_dataset=PandasTimeSeriesDataset(later, "c", predictions=later_pred.tolist()),
                              threshold_lookup=None, period=7)
    p.run()
    residual, fit = p.store.metrics["rca_residual_diagnostics_profile"], p.store.metrics["rca_model_overfitting_check_profile"]
    assert residual["wMAPE"] == pytest.approx(numpy_wmape(base_pred, base))
    assert fit == {"wMAPE_train": pytest.approx(numpy_wmape(base_pred, base)),
                   "wMAPE_test": pytest.approx(numpy_wmape(later_pred, later))}


@pytest.mark.parametrize("unmatched", ["shorter array", "range-indexed series"])
def test_scan_with_predictions_that_match_no_label_reports_the_failure(unmatched, caplog):
    data = series()
    pred = (data * 1.1).to_numpy()
    predictions = pred[:-1] if unmatched == "shorter array" else pd.Series(pred)
    p = ts.TimeseriesPipeline(dataset=PandasTimeSeriesDataset(data, "ts", predictions=predictions),
                              comparison_dataset=PandasTimeSeriesDataset(series(seed=5), "c", predictions=predictions),
                              threshold_lookup=None, period=7)
    with caplog.at_level(logging.WARNING):
        p.run()
    residual = p.store.metrics["rca_residual_diagnostics_profile"]
    assert residual["wMAPE"] is None and residual["error"].startswith("No label of predictions matches a label of dataset")
    assert p.store.metrics["rca_model_overfitting_check_profile"]["wMAPE_train"] is None
    assert "sub-metric wMAPE has no numeric value (No label of predictions" in caplog.text
    assert not any(i.metric.__name__.startswith("rca_") for i in p.issues)
