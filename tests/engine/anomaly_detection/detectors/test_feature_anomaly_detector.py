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


@pytest.mark.parametrize(
    "df",
    [
        pd.DataFrame({"t": ["x", "y"]}),
        pd.DataFrame({"a": pd.Series([], dtype=float), "b": pd.Series([], dtype=float)}),
        pd.DataFrame({"a": [1.0, 2.0, 3.0]}),                     # 1x1 covariance
        pd.DataFrame({"a": [1.0, 2.0, 3.0, 5.0], "k": [4] * 4}),  # singular covariance
    ],
)
def test_mahalanobis_nothing_to_measure(df):
    assert MahalanobisFeatureDetector().run_test(df) == {}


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
