import math
from types import SimpleNamespace as NS

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.calculation_handlers import GENERIC_CALCULATION_HANDLERS, proxy_calculation_for_type
from quor_lumbrel.core.metrics.bias.metrics import demographic_parity
from quor_lumbrel.core.metrics.metrics import metric_diff, metric_protected, predictions_changed


def pos_rate(pred, label, positive_outcome_label, negative_outcome_label, **extra):
    pos_rate.calls.append(sorted(extra))
    return NS(value=float(np.mean(pred == positive_outcome_label)) if len(pred) else 0.0)


pos_rate.calls = []


def individual_fairness_cf(**_):
    raise AssertionError("never called")


@pytest.fixture
def groups():
    prot = np.array(["a"] * 5 + ["b"] * 4)
    pred = np.array([1, 1, 1, 1, 0, 1, 0, 1, 0])
    return dict(metric=pos_rate, label=pred, protected=prot, privileged="a", unprivileged=["b"],
                positive_outcome_label=1, negative_outcome_label=0), pred


def test_difference_and_group_values(groups):
    kw, pred = groups
    assert metric_diff(pred=pred, **kw)["pos_rate"] == pytest.approx(0.3)
    assert metric_protected(pred=pred, **kw) == {"pos_rate": ("privileged", 0.8, "unprivileged", 0.5)}
    swapped = dict(kw, privileged=["b"], unprivileged="a")
    assert metric_diff(pred=pred, **swapped)["pos_rate"] == pytest.approx(-0.3)
    assert metric_diff(pred=pd.Series(pred), **dict(kw, label=pd.Series(pred)))["pos_rate"] == pytest.approx(0.3)


def test_a_zero_unprivileged_value_is_a_real_gap_not_nan(groups):
    kw, _ = groups
    pred = np.array([1, 1, 1, 1, 0, 0, 0, 0, 0])
    assert metric_diff(pred=pred, **kw)["pos_rate"] == pytest.approx(0.8)
    assert metric_diff(pred=np.zeros(9, int), **kw)["pos_rate"] == 0.0
    assert metric_protected(pred=pred, **kw)["pos_rate"][3] == 0.0


def test_registered_bias_metric(groups):
    kw, pred = groups
    kw = dict(kw, metric=demographic_parity)
    assert metric_diff(pred=pred, **kw)["demographic_parity"] == pytest.approx(
        metric_protected(pred=pred, **kw)["demographic_parity"][1] - metric_protected(pred=pred, **kw)["demographic_parity"][3])


def test_data_is_masked_and_passed_only_when_given(groups):
    kw, pred = groups
    pos_rate.calls.clear()
    metric_diff(pred=pred, **kw)
    metric_diff(pred=pred, data=pd.DataFrame({"x": range(9)}), **kw)
    assert pos_rate.calls == [[], [], ["data"], ["data"]]


def test_counterfactual_fairness_is_not_computed(groups):
    kw, pred = groups
    kw = dict(kw, metric=individual_fairness_cf)
    assert math.isnan(metric_diff(pred=pred, **kw)["individual_fairness_cf"])
    r = metric_protected(pred=pred, **kw)["individual_fairness_cf"]
    assert r[0] == "privileged" and math.isnan(r[1]) and r[2] == "unprivileged" and math.isnan(r[3])


class Frame:
    pass


def test_a_calculation_handler_for_the_data_type_takes_over(groups, keep):
    keep(GENERIC_CALCULATION_HANDLERS)
    kw, pred = groups
    seen = []
    proxy_calculation_for_type("metric_diff", Frame)(lambda *a, **k: seen.append((a, sorted(k))) or 0.0)
    out = metric_diff(kw["metric"], pred, kw["label"], kw["protected"], Frame(), kw["privileged"], kw["unprivileged"], 1, 0, "x", y=2)
    assert out == {"pos_rate": 0.0}
    assert seen == [(("x",), ["data", "label", "metric", "negative_outcome_label", "positive_outcome_label", "pred",
                              "privileged", "protected", "unprivileged", "y"])]
    with pytest.raises(AttributeError):
        metric_diff(pred=pred)


@pytest.mark.parametrize("predi, predf, expected", [
    ([1, 1, 0, 0], [0, 1, 1, 1], [1, 2, 3, 1, -1]),
    ([1, 0, 2], [1, 0, 2], [0, 0, 0, 0, 0]),
    ([], [], [0, 0, 0, 0, 0]),
])
def test_predictions_changed(predi, predf, expected):
    r = predictions_changed(np.array(predi), np.array(predf), 1, 0)
    assert list(r) == ["pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed", "count_all_pos_changed", "count_all_neg_changed"]
    assert list(r.values()) == expected
