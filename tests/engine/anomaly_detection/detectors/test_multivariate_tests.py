import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.stats as ss

from quor_lumbrel.engine.anomaly_detection.core.base_test import BaseTest
from quor_lumbrel.engine.anomaly_detection.detectors import CorrelationTest, IsolationForestTest, MahalanobisTest


@pytest.fixture
def correlated():
    g = np.random.default_rng(0)
    a = g.normal(size=60)
    return pd.DataFrame({"a": a, "t": ["x"] * 60, "b": 2 * a + 0.01 * g.normal(size=60), "c": g.normal(size=60),
                         "d": -a + 0.3 * g.normal(size=60), "k": g.integers(0, 4, size=60),
                         "flag": g.random(60) > 0.5})


@pytest.mark.parametrize("method", ["spearman", "pearson"])
def test_every_pair_in_frame_order_matches_the_library(correlated, method):
    res = CorrelationTest(method=method).run_test(correlated)
    assert list(res) == ["test", "method", "correlations"] and (res["test"], res["method"]) == ("Correlation", method)
    numeric = ["a", "b", "c", "d", "k", "flag"]
    assert [p["columns"] for p in res["correlations"]] == [
        (x, y) for i, x in enumerate(numeric) for y in numeric[i + 1:]]
    fn = ss.spearmanr if method == "spearman" else ss.pearsonr
    for p in res["correlations"]:
        x, y = p["columns"]
        assert list(p) == ["columns", "correlation_value", "warning"]
        expected = fn(correlated[x].astype(float), correlated[y].astype(float))[0]
        assert p["correlation_value"] == pytest.approx(expected, abs=1e-12)
        assert p["warning"] == (abs(p["correlation_value"]) > 0.9)
    assert res["correlations"][0]["warning"] is True


def test_threshold_is_strict_on_the_absolute_value():
    x = np.arange(20.0)
    y = x.copy()
    y[[0, 19]] = y[[19, 0]]                       # a coefficient just below 1
    value = ss.pearsonr(x, y)[0]
    df = pd.DataFrame({"x": x, "y": y, "z": -y})
    exact = CorrelationTest(corr_threshold=value, method="pearson").run_test(df)["correlations"]
    assert [p["warning"] for p in exact] == [False, False, True]
    assert exact[1]["correlation_value"] == pytest.approx(-value)
    assert [p["warning"] for p in CorrelationTest(corr_threshold=value - 1e-6, method="pearson")
            .run_test(df)["correlations"]] == [True, True, True]


def test_missing_constant_and_too_few_rows_stay_the_library_s():
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "n": [1.0, np.nan, 3.0, 2.0], "c": [5.0] * 4})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pairs = CorrelationTest().run_test(df)["correlations"]
    assert all(np.isnan(p["correlation_value"]) and p["warning"] is False for p in pairs[1:])
    assert CorrelationTest().run_test(df[["a"]]) == {"test": "Correlation", "method": "spearman", "correlations": []}
    with pytest.raises(ValueError):
        CorrelationTest(method="pearson").run_test(df.iloc[:1])


def test_method_is_checked_by_every_run():
    t = CorrelationTest(method="Pearson")
    assert (t.corr_threshold, t.method) == (0.9, "Pearson") and not hasattr(t, "test_type")
    with pytest.raises(ValueError, match=r"^Invalid method\. Choose either 'pearson' or 'spearman'\.$"):
        t.run_test(pd.DataFrame())
    assert list(inspect.signature(CorrelationTest).parameters) == ["corr_threshold", "method"]


# --------------------------------------------------------------- Mahalanobis

def test_mahalanobis_flags_above_the_97_5th_percentile_by_position():
    X = pd.DataFrame(np.random.default_rng(1).normal(size=(100, 3)), index=range(100, 200))
    t = MahalanobisTest(X)
    assert not isinstance(t, BaseTest) and t.features == [0, 1, 2] and t.data is X
    r = t.run_test()["mahalanobis"]
    assert list(r) == ["outlier_count", "outlier_indices", "outlier_values"]
    assert r["outlier_count"] == 3 and r["outlier_indices"] == sorted(r["outlier_indices"])
    assert all(0 <= i < 100 for i in r["outlier_indices"])
    assert r["outlier_values"] == [X.iloc[i].tolist() for i in r["outlier_indices"]]
    assert MahalanobisTest(X.iloc[:10]).run_test()["mahalanobis"]["outlier_count"] == 1


def test_mahalanobis_feature_selection_and_failures(caplog):
    g = np.random.default_rng(2)
    df = pd.DataFrame({"x": g.normal(size=50), "s": ["t"] * 50, "y": g.normal(size=50)})
    r = MahalanobisTest(df, features=["y", "x"]).run_test()["mahalanobis"]
    assert all(v == [df.y.iloc[i], df.x.iloc[i]] for v, i in zip(r["outlier_values"], r["outlier_indices"]))
    assert MahalanobisTest(df, features=[]).features == ["x", "s", "y"]
    with caplog.at_level("WARNING"):
        assert MahalanobisTest(df).run_test() == {}
    assert "Mahalanobis test failed" in caplog.text
    assert MahalanobisTest(df, features=["nope"]).run_test() == {}


# ----------------------------------------------------------- isolation forest

def test_isolation_forest():
    g = np.random.default_rng(3)
    df = pd.DataFrame({"x": g.normal(size=80), "s": ["t"] * 80, "y": g.normal(size=80)},
                      index=[f"r{i}" for i in range(80)])
    df.iloc[5, [0, 2]] = [40.0, -40.0]
    t = IsolationForestTest()
    assert (t.contamination, t.n_estimators) == ("auto", 100) and not hasattr(t, "test_type")
    r = t.run_test(df)
    assert list(r) == ["test", "contamination", "n_estimators", "outliers", "outlier_count", "anomaly_scores"]
    assert (r["test"], r["contamination"], r["n_estimators"]) == ("Isolation Forest", "auto", 100)
    assert len(r["anomaly_scores"]) == 80 and r["outlier_count"] == len(r["outliers"])
    assert r["outliers"] == [df.index[i] for i, s in enumerate(r["anomaly_scores"]) if s < 0]
    assert "r5" in r["outliers"]
    assert IsolationForestTest(contamination=0.1, n_estimators=20).run_test(df)["outlier_count"] == 8
    with pytest.raises(ValueError):
        t.run_test(df[["s"]])


@pytest.mark.parametrize("shape", [tuple, pd.Index, iter])
def test_correlation_columns_of_an_override_may_come_as_any_iterable(correlated, shape):
    class Some(CorrelationTest):
        def get_relevant_columns(self, data):
            return shape(["a", "b"])

    assert Some().run_test(correlated)["correlations"] == CorrelationTest().run_test(correlated[["a", "b"]])["correlations"]
