import numpy as np
import pandas as pd
import pytest
from scipy import stats

import quor_lumbrel.core.metrics.anomaly as AN
import quor_lumbrel.core.metrics.anomaly.metrics as ANM


@pytest.fixture
def registries(keep):
    keep(AN.ANOMALY_METRICS_REGISTRY)
    keep(getattr(ANM, "__ANOMALY_METRIC_HANDLER_REGISTRY"))


def test_exports_and_registry():
    assert AN.__all__ == ["ANOMALY_METRICS_REGISTRY", "proxy_anomaly_metric", "get_proxy_metric_handler",
                          "anomaly_metric", "zscore", "mad", "iqr", "reset_metric_registry"]
    assert AN.ANOMALY_METRICS_REGISTRY == [AN.zscore, AN.mad, AN.iqr]
    assert ANM.__final_metric_counts == {"ANOMALY_METRICS": 3} and "framework" in ANM.__doc__


def test_worked_examples():
    s = pd.Series([1, 2, 3, 4, 100.0], index=list("abcde"), name="v")
    assert AN.mad(s).tolist() == [2, 1, 0, 1, 97]
    iqr = AN.iqr(s)
    assert iqr.tolist() == [0.5, 0, 0, 0, 48] and list(iqr.index) == list("abcde") and iqr.name == "v"
    np.testing.assert_allclose(AN.zscore(pd.Series([1, 2, 3, 4, 5.0])), [1.2649111, 0.6324555, 0, 0.6324555, 1.2649111])
    assert AN.zscore(pd.Series([5, 5, 5])).tolist() == [0, 0, 0] and AN.zscore(pd.Series([3.0])).tolist() == [0]
    assert AN.zscore(pd.Series([1.0, None, 3.0])).tolist()[1] == 0 and AN.mad(pd.Series([1.0, None, 3.0])).tolist()[1] == 0
    assert AN.iqr(pd.Series([1.0, None, 3.0])).isna().all()
    assert AN.mad(pd.Series([1, 1, 1, 5.0])).tolist() == [0, 0, 0, np.inf]


def test_scores_equal_scipy_and_numpy_on_random_data():
    rng = np.random.default_rng(9)
    for n in (2, 50, 10000):
        x = pd.Series(rng.standard_t(3, size=n))
        np.testing.assert_allclose(AN.zscore(x), np.abs(stats.zscore(x, ddof=1)), rtol=1e-12)
        med = np.median(x)
        np.testing.assert_allclose(AN.mad(x), np.abs(x - med) / stats.median_abs_deviation(x), rtol=1e-12)
        q1, q3 = np.quantile(x, [0.25, 0.75])
        expected = np.clip((q1 - x) / (q3 - q1), 0, None) + np.clip((x - q3) / (q3 - q1), 0, None)
        np.testing.assert_allclose(AN.iqr(x), expected, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("metric, text", [(AN.zscore, "zscore"), (AN.mad, "MAD"), (AN.iqr, "IQR")])
def test_other_types_need_a_handler(metric, text, registries):
    with pytest.raises(TypeError, match=f"^Unable to handle {text} calculation for type <class 'list'>$"):
        metric([1, 2])
    AN.proxy_anomaly_metric(metric.__name__, list)(lambda data, **kw: ("handled", data, kw))
    assert metric([1], threshold=3) == ("handled", [1], {"threshold": 3})
    sentinel = object()
    AN.proxy_anomaly_metric(metric.__name__, pd.Series)(lambda data, **kw: sentinel)
    assert metric(pd.Series([1.0])) is sentinel


def test_user_metric_and_reset(registries):
    def mine(data, **kwargs):
        return 7

    assert AN.anomaly_metric(mine) is mine and AN.anomaly_metric(mine) is mine
    assert AN.ANOMALY_METRICS_REGISTRY[-1] is mine and len(AN.ANOMALY_METRICS_REGISTRY) == 4
    AN.reset_metric_registry()
    assert AN.ANOMALY_METRICS_REGISTRY == [AN.zscore, AN.mad, AN.iqr]
