import logging
import math
import re
import sys
import types

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import accuracy_score, recall_score

import quor_lumbrel.core.pipelines.identify_metric_issues_pipeline as MI
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS, proxy_calculation_for_type
from quor_lumbrel.core.datasets import BiasDatasetBuilder, SimpleDatasetBuilder
from quor_lumbrel.core.metrics.accuracy import ACCURACY_METRICS_REGISTRY
from quor_lumbrel.core.metrics.bias import BIAS_METRICS_REGISTRY
from quor_lumbrel.core.pipelines import AccuracyMetricsScanPipeline, BiasMetricsScanPipeline
from quor_lumbrel.core.pipelines.pipeline import Pipeline, PipelineState

ThresholdStep = MI.TestMetricIssue  # aliased so pytest does not collect it
BP = BiasParams(None, None, None, 1, 0)
ACC = ["accuracy", "true_pos_rate", "true_neg_rate"]


def split(df, **kw):
    return SimpleDatasetBuilder.from_split_dataframes(training=df, validation=df, target_feature="y",
                                                      cat_features=["g"], **kw).build()


@pytest.fixture
def labelled():
    y = np.array([1, 0] * 25)
    p = np.r_[y[:21], 1 - y[21:]]
    return y, p, split(pd.DataFrame({"g": ["a", "b"] * 25, "y": y, "p": p}), prediction_feature="p")


def store_run(metrics, step):
    pl = Pipeline(steps=[step])
    pl.store.metrics = metrics
    pl.run()
    return pl


# value, interval, ignore_lower, ignore_upper -> issue names, aggregates as (name, tested, found)
@pytest.mark.parametrize("value, interval, il, iu, issues, aggregates", [
    (0.42, (0.5, 1.0), False, False, ["m_below_threshold"], [("m_below_threshold", 1, 1), ("m_above_threshold", 1, 0)]),
    (0.5, (0.5, 1.0), False, False, [], [("m_below_threshold", 1, 0), ("m_above_threshold", 1, 0)]),
    (1.0, (0.5, 1.0), False, False, [], [("m_below_threshold", 1, 0), ("m_above_threshold", 1, 0)]),
    (1.5, (0.5, 1.0), False, False, ["m_above_threshold"], [("m_below_threshold", 1, 0), ("m_above_threshold", 1, 1)]),
    (0.1, (0.5, 1.0), True, False, [], [("m_above_threshold", 1, 0)]),
    (7.0, (0.5, 1.0), False, True, [], [("m_below_threshold", 1, 0)]),
    (float("nan"), (0.5, 1.0), False, False, [], [("m_below_threshold", 1, 0), ("m_above_threshold", 1, 0)]),
    # both sides ignored: nothing is reported and nothing is missing
    (0.1, (0.5, 1.0), True, True, [], []),
    (9.0, (0.5, 1.0), True, True, [], []),
])
def test_threshold_sides(value, interval, il, iu, issues, aggregates):
    def m(**kw):
        return None
    pl = store_run({"m": value}, ThresholdStep(interval, metrics_list=[m], ignore_lower_threshold=il,
                                               ignore_upper_threshold=iu))
    assert [i.name for i in pl.get_issues_output()] == issues
    assert all(i.threshold == interval and i.segment == "all" and i.metric is m for i in pl.get_issues_output())
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in pl.get_aggregate_issues()] == aggregates
    summary = pl.store.issues_summary
    assert list(summary.columns) == ["issue", "feature", "metric", "segment"] and summary.issue.tolist() == issues


def test_threshold_lookup_segments_log_and_issue_limit(caplog):
    def a(**kw):
        return None

    def b(**kw):
        return None
    pl = Pipeline(steps=[ThresholdStep((0.5, 1.0), {"b": (0.0, 0.1)}, [a, b])], issue_storage_limit=1)
    pl.store.metrics = {"a": 0.2, "b": 0.3}
    with caplog.at_level(logging.INFO):
        pl.run()
    assert [i.name for i in pl.get_issues_output()] == ["a_below_threshold"]       # the second is over the limit
    assert pl.store.issues_summary.issue.tolist() == ["a_below_threshold", "b_above_threshold"]
    assert [(x.name, x.issues_found, x.threshold) for x in pl.get_aggregate_issues()] == [
        ("a_below_threshold", 1, (0.5, 1.0)), ("a_above_threshold", 0, (0.5, 1.0)),
        ("b_below_threshold", 0, (0.0, 0.1)), ("b_above_threshold", 1, (0.0, 0.1))]
    [seg] = pl.get_segments()
    assert (seg.name, seg.business_rule, seg.number_of_samples, seg.tags) == ("all", "all", 0, {"a", "b"})
    assert pl.store.segment_business_rules == {"all": "all"} and len(pl.store.segment_masks["all"]) == 0
    msgs = [r.getMessage() for r in caplog.records]
    assert "Threshold issues ['a_below_threshold', 'a_above_threshold']" in msgs
    assert "Min threshold = 0.5, Max threshold = 1.0" in msgs and "Min threshold = 0.0, Max threshold = 0.1" in msgs


def test_empty_metrics_keep_segments_and_give_empty_summary():
    pl = store_run({}, ThresholdStep((0.5, 1.0), metrics_list=list(ACCURACY_METRICS_REGISTRY)))
    assert pl.get_issues_output() == [] and pl.get_aggregate_issues() == []
    assert pl.store.issues_summary.empty and list(pl.store.issues_summary.columns) == ["issue", "feature", "metric", "segment"]
    assert pl.get_segments()[0].tags == set(ACC)


def test_accuracy_scan_against_sklearn(labelled):
    y, p, ds = labelled
    pl = AccuracyMetricsScanPipeline(dataset=ds, bias_params=BP)
    pl.run()
    expected = [accuracy_score(y, p), recall_score(y, p), recall_score(y, p, pos_label=0)]
    assert pl.state == PipelineState.COMPLETE and list(pl.store.metrics) == ACC
    assert np.allclose(list(pl.store.metrics.values()), expected)
    assert re.fullmatch(r"AccuracyMetricsIssuePipeline0\d{3}", pl.name)
    assert pl.store.tags == ["scan accuracy metrics pipeline"] and pl.store.dataset is ds
    # the defaults test the lower side, so accuracy under 0.5 is reported
    assert [(i.name, i.segment, i.threshold) for i in pl.get_issues_output()] == [
        (n + "_below_threshold", "all", (0.5, 1.0)) for n in ACC]
    assert pl.get_issues_summary().segment.tolist() == [["all"]] * 3
    steps = list(pl.steps)
    pl.run()
    assert pl.steps == steps


def test_accuracy_scan_filter_and_lookup(labelled):
    _, _, ds = labelled
    pl = AccuracyMetricsScanPipeline(dataset=ds, bias_params=BP, metric_filter=["true_neg_rate", "accuracy"],
                                     threshold_lookup={"accuracy": (0.0, 1.0)})
    pl.run()
    assert list(pl.store.metrics) == ["accuracy", "true_neg_rate"]
    assert [i.name for i in pl.get_issues_output()] == ["true_neg_rate_below_threshold"]
    assert pl.get_segments()[0].tags == set(ACC)


def test_bias_scan_default_flags_a_large_difference():
    prot = np.array(["p", "u"] * 50)
    y = np.array([1, 1, 0, 0] * 25)
    pred = (prot == "p").astype(int)   # privileged always positive, unprivileged never
    df = pd.DataFrame({"g": ["a", "b", "b", "a"] * 25, "s": prot, "y": y, "p": pred})
    ds = BiasDatasetBuilder.from_dataframe(df, target_feature="y", prediction_feature="p", cat_features=["g", "s"],
                                           protected_feature="s").build()
    pl = BiasMetricsScanPipeline(dataset=ds, bias_params=BiasParams("s", ["p"], ["u"], 1, 0),
                                 metric_filter=["demographic_parity"])
    pl.run()
    assert pl.store.metrics == {"demographic_parity": 1.0}
    assert [(i.name, i.threshold) for i in pl.get_issues_output()] == [("demographic_parity_above_threshold", (0.0, 0.2))]
    assert re.fullmatch(r"BiasMetricsIssuePipeline0\d{3}", pl.name) and pl.store.tags == ["scan bias metrics pipeline"]


@pytest.mark.parametrize("privileged, unprivileged, expected", [
    (["p"], ["u"], 0.3),    # dp(p) = 0.8, dp(u) = 0.5
    (["u"], ["p"], 0.3),    # absolute difference
])
def test_bias_step_absolute_difference(privileged, unprivileged, expected):
    sx = np.array(["p"] * 5 + ["u"] * 4)
    pr = np.array([1, 1, 1, 1, 0, 1, 0, 1, 0])
    step = MI.CalculateBiasMetrics(x=pd.DataFrame({"s": sx}), pred=pr, label=pr, protected=sx,
                                   bias_params=BiasParams("s", privileged, unprivileged, 1, 0),
                                   metric_filter=["demographic_parity"])
    b = Pipeline(steps=[step, ThresholdStep((0.0, 0.2), metrics_list=BIAS_METRICS_REGISTRY, ignore_lower_threshold=True)])
    b.run()
    assert math.isclose(b.store.metrics["demographic_parity"], expected)
    assert [i.name for i in b.get_issues_output()] == ["demographic_parity_above_threshold"]


def test_bias_step_unprivileged_group_never_positive_is_reported():
    sx = np.array(["p"] * 4 + ["u"] * 4)
    pr = np.array([1, 1, 1, 0, 0, 0, 0, 0])
    step = MI.CalculateBiasMetrics(x=pd.DataFrame({"s": sx}), pred=pr, label=pr, protected=sx,
                                   bias_params=BiasParams("s", ["p"], ["u"], 1, 0), metric_filter=["demographic_parity"])
    b = Pipeline(steps=[step, ThresholdStep((0.0, 0.2), metrics_list=BIAS_METRICS_REGISTRY, ignore_lower_threshold=True)])
    b.run()
    assert math.isclose(b.store.metrics["demographic_parity"], 0.75)
    assert [i.name for i in b.get_issues_output()] == ["demographic_parity_above_threshold"]


class FlipModel:
    """A model whose predictions change when it is refitted."""

    def __init__(self):
        self.flip = 0

    def predict(self, x):
        return np.asarray(x["v"]) ^ self.flip


def test_computed_predictions_follow_the_model_between_runs():
    x = pd.DataFrame({"v": [1, 0, 1, 0]})
    step = MI.CalculateAccuracyMetrics(x=x, label=np.array([1, 0, 1, 0]), bias_params=BP, metric_filter=["accuracy"])
    pl = Pipeline(steps=[step])
    pl.model = FlipModel()
    pl.run()
    assert pl.store.metrics == {"accuracy": 1.0}
    pl.model.flip = 1          # as a refit would
    pl.run()
    assert pl.store.metrics == {"accuracy": 0.0}


def test_given_predictions_never_touch_the_model(caplog):
    step = MI.CalculateAccuracyMetrics(x=pd.DataFrame({"v": [1, 0]}), pred=np.array([1, 1]), label=np.array([1, 0]),
                                       bias_params=BP, metric_filter=["accuracy", "nope"])
    pl = Pipeline(steps=[step])
    pl.model = object()
    with caplog.at_level(logging.INFO):
        pl.run()
    assert pl.store.metrics == {"accuracy": 0.5} and [f.__name__ for f in step.metrics] == ["accuracy"]
    assert "Computed accuracy metrics for the dataset {'accuracy': 0.5}" in [r.getMessage() for r in caplog.records]


class MarkerFrame(pd.DataFrame):
    pass


def test_predictions_calculation_of_the_frame_type(keep):
    keep(GENERIC_CALCULATION_HANDLERS)
    seen = {}

    def predictions(model, frame, prediction_label=None, target_label=None, exclude_labels=None):
        seen.update(model=model, label=prediction_label, exclude=exclude_labels)
        return frame.assign(**{prediction_label: np.ones(len(frame), int)}), prediction_label
    proxy_calculation_for_type("predictions", MarkerFrame)(predictions)
    step = MI.CalculateAccuracyMetrics(x=MarkerFrame({"v": [1, 0]}), label=np.array([1, 0]), bias_params=BP,
                                       metric_filter=[])
    pl = Pipeline(steps=[step])
    pl.model = "model"
    pl.run()
    assert seen["model"] == "model" and seen["exclude"] == [] and re.fullmatch(r"predictions_[0-9a-f-]{36}", seen["label"])
    assert step.pred == seen["label"] and seen["label"] in step.x.columns and pl.store.metrics == {}


@pytest.mark.parametrize("cls, kw, message", [
    (MI.CalculateAccuracyMetrics, {}, "Input feature(s) need to be specified in order to calculate accuracy metrics."),
    (MI.CalculateAccuracyMetrics, {"x": 1}, "Output labels/values need to be specified in order to  calculate accuracy metrics."),
    (MI.CalculateBiasMetrics, {"label": 1}, "Input feature(s) need to be specified in order to calculate bias metrics."),
    (MI.CalculateBiasMetrics, {"x": 1}, "Output labels/values need to be specified in order to calculate bias metrics."),
])
def test_metric_step_arguments(cls, kw, message):
    with pytest.raises(ValueError) as e:
        cls(**kw)
    assert str(e.value) == message


class MyScan(BiasMetricsScanPipeline):
    pass


@pytest.mark.parametrize("cls, message", [
    (AccuracyMetricsScanPipeline, "Both the upper and lower threshold cannot be ignored."),
    (MyScan, "A MyScan object needs a Dataset object to read data from."),
])
def test_scan_constructor_checks(cls, message):
    with pytest.raises(ValueError) as e:
        cls(bias_params=BP, ignore_lower_threshold=True, ignore_upper_threshold=True)
    assert str(e.value) == message


def test_scan_refuses_its_own_store_keyword(labelled):
    with pytest.raises(TypeError, match="store"):
        AccuracyMetricsScanPipeline(dataset=labelled[2], bias_params=BP, store=None)


class Estimator:
    def fit(self, x, y):
        self.mean = float(np.mean(y))
        return self

    def predict(self, x):
        return np.ones(len(x), int)


@pytest.fixture
def fit_step(monkeypatch):
    """The model fit step of the library, or a small one with its contract where it is not built yet."""
    try:
        import quor_lumbrel.core.pipelines.steps  # noqa: F401
    except ImportError:
        class FitModelStep:
            def __init__(self, x, y, refit=True):
                self.x, self.y, self.refit = x, y, refit

            def execute(self, log, pipeline, **kw):
                model = pipeline.get_model()
                if model.model_fitted is None or self.refit:
                    model.model_fitted = model.model_architecture.fit(self.x, self.y)
        monkeypatch.setitem(sys.modules, "quor_lumbrel.core.pipelines.steps", types.SimpleNamespace(FitModelStep=FitModelStep))


def test_scan_fits_the_model_when_the_dataset_has_no_predictions(fit_step, caplog):
    from quor_lumbrel.core.models import Model
    y = np.array([1, 0] * 10)
    ds = split(pd.DataFrame({"g": ["a", "b"] * 10, "v": np.arange(20.0), "y": y}))
    model = Model(model_architecture=Estimator())
    with caplog.at_level(logging.WARNING):
        pl = AccuracyMetricsScanPipeline(dataset=ds, model=model, bias_params=BP, metric_filter=["accuracy"])
    assert "potential data leak" not in caplog.text and "Quor removed the column" in caplog.text
    pl.run()
    assert type(pl.steps[0]).__name__ == "FitModelStep" and pl.get_model() is model
    assert model.model_fitted is not None and pl.store.metrics == {"accuracy": 0.5}
