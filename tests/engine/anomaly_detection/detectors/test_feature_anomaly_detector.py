import inspect

import numpy as np
import pandas as pd
import pytest
import scipy.stats as ss
from sklearn.ensemble import IsolationForest

from quor_lumbrel.engine.anomaly_detection.detectors import (
    IsolationForestFeatureDetector,
    MahalanobisFeatureDetector,
)


@pytest.fixture
def frame():
    g = np.random.default_rng(4)
    df = pd.DataFrame({"a": g.normal(size=200), "t": ["x"] * 200, "b": g.normal(size=200)},
                      index=[f"r{i}" for i in range(200)])
    df.iloc[7, [0, 2]] = [9.0, -9.0]
    return df


def test_constructors():
    assert list(inspect.signature(IsolationForestFeatureDetector).parameters) == [
        "isolation_forest_params", "test_type", "iqr_multiplier"]
    assert list(inspect.signature(MahalanobisFeatureDetector).parameters) == ["threshold", "test_type", "mad_threshold"]
    a, b = IsolationForestFeatureDetector(), IsolationForestFeatureDetector()
    assert a.isolation_forest_params == {"contamination": 0.1} and a.isolation_forest_params is not b.isolation_forest_params
    given = {"random_state": 0}
    assert IsolationForestFeatureDetector(given).isolation_forest_params is given
    m = MahalanobisFeatureDetector()
    assert (m.threshold, m.test_type, m.mad_threshold) == (0.05, "MAD", 3.0)


def test_isolation_forest_rows_under_every_numeric_column(frame):
    r = IsolationForestFeatureDetector({"random_state": 0, "contamination": 0.05}).run_test(frame)
    assert list(r) == ["a", "b"]
    forest = IsolationForest(random_state=0, contamination=0.05).fit(frame[["a", "b"]])
    rows = frame.index[forest.predict(frame[["a", "b"]]) == -1].tolist()
    assert r["a"]["outlier_indices"] == rows and "r7" in rows
    assert r["a"]["outlier_indices"] is r["b"]["outlier_indices"]
    assert list(r["a"]) == ["outlier_count", "outlier_indices", "outlier_values"]
    assert r["b"]["outlier_values"] == frame.loc[rows, "b"].tolist() and r["b"]["outlier_count"] == len(rows)
    assert IsolationForestFeatureDetector(test_type="x", iqr_multiplier=9).run_test(frame[["t"]]) == {}
    with pytest.raises(TypeError):
        IsolationForestFeatureDetector({"nope": 1}).run_test(frame)
    # keyword arguments come from a mapping: a list of pairs is refused, not read as one
    with pytest.raises(TypeError, match="must be a mapping, not list"):
        IsolationForestFeatureDetector([("contamination", 0.2)]).run_test(frame)


def test_mahalanobis_distances_match_the_formula(frame):
    det = MahalanobisFeatureDetector()
    num = det._validate_numeric_features(frame)
    assert list(num) == ["a", "b"]
    mean = num.mean(axis=0)
    inv = np.linalg.inv(np.cov(num, rowvar=False))
    diff = num - mean
    expected = np.sqrt(np.einsum("ij,ij->i", np.dot(diff, inv), diff))
    assert det._compute_mahalanobis_distance(num, mean, inv) == pytest.approx(expected, rel=1e-12)
    # means aligned by label from a series or a mapping, by position from an array
    odd = num.set_axis([5, 7], axis=1)
    for means in (mean.set_axis([5, 7]), {7: mean.b, 5: mean.a}, mean.to_numpy()):
        assert det._compute_mahalanobis_distance(odd, means, inv) == pytest.approx(expected, rel=1e-12)


def test_mahalanobis_outliers_are_improbable_rows_by_position(frame):
    r = MahalanobisFeatureDetector(threshold=0.001).run_test(frame)
    assert list(r) == ["a", "b"] and 7 in r["a"]["outlier_indices"]
    num = frame[["a", "b"]]
    d2 = np.einsum("ij,ij->i", np.dot(num - num.mean(), np.linalg.inv(np.cov(num, rowvar=False))), num - num.mean())
    assert r["a"]["outlier_indices"] == np.flatnonzero(ss.chi2.sf(d2, 2) < 0.001).tolist()
    assert r["a"]["outlier_indices"] is r["b"]["outlier_indices"]
    assert r["a"]["outlier_values"] == num.a.iloc[r["a"]["outlier_indices"]].tolist()
    # the default flags about one row in twenty of normal data, not nearly every row
    assert 0 < r["a"]["outlier_count"] <= MahalanobisFeatureDetector().run_test(frame)["a"]["outlier_count"] < 30


def test_mahalanobis_uses_the_instance_s_operations(frame):
    class Far(MahalanobisFeatureDetector):
        def _compute_mahalanobis_distance(self, data, mean_vals, inv_cov_matrix):
            d = np.zeros(len(data))
            d[3] = 100.0
            return d

    assert Far().run_test(frame)["a"]["outlier_indices"] == [3]


LOGGER = "quor_lumbrel.engine.anomaly_detection.detectors.feature_anomaly_detector"


@pytest.mark.parametrize(
    "df, reason",
    [
        (pd.DataFrame({"t": ["x", "y"]}), None),
        (pd.DataFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=float)}), None),
        (pd.DataFrame({"a": [1.0, 2.0, 3.0]}), "cannot be inverted"),                     # 1x1 covariance
        (pd.DataFrame({"a": [1.0, 2.0, 3.0, 5.0], "k": [4] * 4}), "cannot be inverted"),  # singular covariance
        (pd.DataFrame({"a": [np.nan] * 3, "b": [np.nan] * 3}), "no numeric column holds a value"),
        (pd.DataFrame({"a": [1.0, np.nan, 3.0, 4.0], "b": [np.nan, 2.0, 3.0, 1.0]}), "too few rows"),
    ],
)
def test_mahalanobis_nothing_to_measure_says_why(df, reason, caplog):
    with caplog.at_level("WARNING", logger=LOGGER):
        assert MahalanobisFeatureDetector().run_test(df) == {}
    if reason is None:  # nothing numeric to measure is no failure
        assert caplog.records == []
    else:
        [record] = caplog.records
        assert record.levelname == "WARNING" and reason in record.getMessage()
        assert record.getMessage().startswith("Mahalanobis feature detector found no outliers: ")


@pytest.mark.parametrize("empty", [None, [np.nan] * 80, pd.array([None] * 80, dtype="Float64")])
def test_mahalanobis_an_all_missing_column_does_not_silence_it(empty, caplog):
    g = np.random.default_rng(9)
    df = pd.DataFrame({"a": g.normal(size=80), "b": g.normal(size=80), "t": ["x"] * 80})
    clean = df.copy()
    df.loc[11, ["a", "b"]] = [8.0, -8.0]
    if empty is not None:
        df.insert(1, "gone", empty)
        clean.insert(1, "gone", empty)
    with caplog.at_level("WARNING", logger=LOGGER):
        found = MahalanobisFeatureDetector(threshold=1e-6).run_test(df)
        assert MahalanobisFeatureDetector(threshold=1e-6).run_test(clean)["a"]["outlier_count"] == 0
    assert caplog.records == []
    assert list(found) == ["a", "b"]  # the column without values takes no part
    assert found["a"]["outlier_indices"] == [11] and found["b"]["outlier_values"] == [-8.0]


def test_mahalanobis_missing_values_are_never_outliers_and_do_not_hide_the_others():
    g = np.random.default_rng(5)
    df = pd.DataFrame({"a": g.normal(size=100), "b": g.normal(size=100)})
    df.loc[0, "a"] = 50.0
    df.loc[1, "a"] = np.nan
    r = MahalanobisFeatureDetector(threshold=0.001).run_test(df)
    assert r["a"]["outlier_indices"] == [0] and r["a"]["outlier_values"] == [50.0]
    wide = MahalanobisFeatureDetector(threshold=1.0).run_test(df)
    assert 1 not in wide["a"]["outlier_indices"] and wide["a"]["outlier_count"] == 99


@pytest.mark.parametrize("dtype", ["Float64", "double[pyarrow]"])
def test_mahalanobis_masked_and_arrow_columns_read_as_floats(dtype):
    g = np.random.default_rng(6)
    df = pd.DataFrame({"a": g.normal(size=60), "b": g.normal(size=60)})
    df.loc[0, "a"], df.loc[1, "b"] = 40.0, np.nan
    expected = MahalanobisFeatureDetector(threshold=0.001).run_test(df)
    assert MahalanobisFeatureDetector(threshold=0.001).run_test(df.astype(dtype)) == expected
    assert expected["a"]["outlier_indices"] == [0]
