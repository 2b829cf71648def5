import math

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import accuracy_score, recall_score

import quor_lumbrel.core.metrics.accuracy as A
import quor_lumbrel.core.metrics.accuracy.metrics as AM

KW = dict(pred=[1, 0, 1, 1], label=[1, 0, 0, 1], positive_outcome_label=1, negative_outcome_label=0,
          protected=None, privileged=1, unprivileged=0, data=None)


@pytest.fixture
def registries(keep):
    keep(A.ACCURACY_METRICS_REGISTRY)
    keep(getattr(AM, "__ACCURACY_METRIC_HANDLER_REGISTRY"))


def test_exports_and_registry():
    assert A.__all__ == ["ACCURACY_METRICS_REGISTRY", "AccuracyMetric", "accuracy", "accuracy_metric",
                         "proxy_accuracy_metric", "true_neg_rate", "true_pos_rate", "reset_accuracy_metric_registry"]
    assert AM.__final_metric_counts == {"ACCURACY_METRICS": 3}
    assert [m(**KW) for m in A.ACCURACY_METRICS_REGISTRY] == [
        A.AccuracyMetric("accuracy", 0.75), A.AccuracyMetric("true_pos_rate", 1.0), A.AccuracyMetric("true_neg_rate", 0.5)]
    assert A.accuracy.__wrapped__.__wrapped__.__name__ == "accuracy"


@pytest.mark.parametrize("metric, args, expected", [
    (A.accuracy, ([], []), math.nan),
    (A.true_pos_rate, ([0, 0], [0, 0]), math.nan),
    (A.true_neg_rate, ([1, 1], [1, 1], 0), math.nan),
    (A.true_pos_rate, (["yes", "yes"], ["yes", "no"], "yes"), 1.0),
    (A.accuracy, (["yes", "yes"], ["yes", "no"]), 0.5),
    (A.accuracy, ([1.0, np.nan], [1, np.nan]), 0.5),
    (A.true_pos_rate, ([np.nan, 1], [1, 1], 1), 0.5),
    (A.true_pos_rate, ([1, 1], [np.nan, 1], 1.0), 1.0),
    (A.accuracy, (pd.Series([1, 2], index=[5, 6]), pd.Series([1, 2])), 1.0),
])
def test_values(metric, args, expected):
    value = metric(*args).value
    assert (math.isnan(value) and math.isnan(expected)) or value == expected
    assert type(value) is float


def test_equal_sklearn_on_random_data():
    rng = np.random.default_rng(2)
    for n in (1, 30, 5000):
        pred, label = rng.integers(0, 3, n), rng.integers(0, 3, n)
        for p, l in ((pred, label), (list(pred), pd.Series(label)), (pred.astype(float), label),
                     (pred.astype(str), label.astype(str))):
            assert A.accuracy(pred=p, label=l).value == pytest.approx(accuracy_score(pred, label))
            outcome = "1" if isinstance(p[0], str) else 1
            if (label == 1).any():
                expected = recall_score(label == 1, (pred == 1) & (label == 1))
                assert A.true_pos_rate(pred=p, label=l, positive_outcome_label=outcome).value == pytest.approx(expected)
                assert A.true_neg_rate(pred=p, label=l, negative_outcome_label=outcome).value == pytest.approx(expected)


def test_handlers_registration_and_reset(registries):
    class Frame:
        pass

    class SubFrame(Frame):
        pass

    handler = lambda *a, **k: 0.123
    assert A.proxy_accuracy_metric("accuracy", Frame)(handler) is handler
    assert A.accuracy(data=Frame(), pred="p", label="l") == A.AccuracyMetric("accuracy", 0.123)
    assert A.accuracy(data=SubFrame(), pred=[1, 0], label=[1, 1]).value == 0.5
    assert A.accuracy(data=None, pred=[1], label=[1]).value == 1.0
    assert AM.get_proxy_metric_handler("never", Frame) is None and "never" in getattr(AM, "__ACCURACY_METRIC_HANDLER_REGISTRY")
    assert AM.get_proxy_metric_handler("accuracy", SubFrame) is None

    @A.accuracy_metric
    def mine(pred, label, **kw):
        return 0.25

    @A.accuracy_metric
    def other(pred, label, **kw):
        return "x"

    assert AM.register_accuracy_metric(mine) is mine and A.ACCURACY_METRICS_REGISTRY[-2:] == [mine, other]
    assert mine(pred=[1], label=[1]) == A.AccuracyMetric("mine", 0.25) and other([1], [1]).value == "x"
    A.reset_accuracy_metric_registry()
    assert A.ACCURACY_METRICS_REGISTRY == [A.accuracy, A.true_pos_rate, A.true_neg_rate]
    assert A.accuracy(data=Frame()).value == 0.123 and mine([1], [1]).value == 0.25
