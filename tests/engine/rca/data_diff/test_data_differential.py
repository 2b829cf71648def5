import warnings

import numpy as np
import pandas as pd
import pytest
from scipy.stats import kurtosis, norm, skew

from quor_lumbrel.engine.rca.data_diff.data_differential import DataDifferential as DD


def test_class_is_plain_and_static():
    assert DD.__mro__[1:] == (object,)
    assert DD.__doc__.splitlines()[0] == "Computes raw metrics and differences between two states (child and parent)."
    assert DD.diff_cv.__doc__.splitlines()[2] == "[feature, cv_parent, cv_child, cv_diff, z_stat, p_value, significant_10]"
    assert DD.calc_moments.__annotations__ == {"df": "pd.DataFrame", "exclude_col": "str | None", "return": "pd.DataFrame"}


@pytest.mark.parametrize("values", [[1, 2, 3, 10], [1.5, -2.0, 7.25, 0.0, 3.0, 3.0, 11.0], [1, 2, 4]])
def test_moments_match_scipy(values):
    t = DD.calc_moments(pd.DataFrame({"x": values, "s": ["a"] * len(values), "target": range(len(values))}),
                        exclude_col="target")
    assert list(t.columns) == ["mean", "var", "skew", "kurt"] and t.index.name == "feature" and list(t.index) == ["x"]
    a = np.array(values, dtype=float)
    expected = [a.mean(), a.var(ddof=1), skew(a, bias=False), kurtosis(a, fisher=False, bias=False)]
    np.testing.assert_allclose(t.loc["x"], expected, rtol=1e-12)


@pytest.mark.parametrize("dtype", ["float16", "float32", "int8", "uint64", "Int64", "Float64"])
def test_moments_of_every_numeric_dtype(dtype):
    t = DD.calc_moments(pd.DataFrame({"x": pd.array([1, 2, 3, 10], dtype=dtype)}))
    np.testing.assert_allclose(t.loc["x"], [4.0, 16.666667, 1.763633, 6.228], rtol=1e-5)


def test_moments_edge_columns():
    df = pd.DataFrame({"none": [np.nan] * 3, "one": [np.nan, 5.0, np.nan], "flat": [2.0, 2.0, 2.0],
                       "b": [True, False, True]})
    t = DD.calc_moments(df)
    assert list(t.index) == ["none", "one", "flat"]
    assert t.loc["none"].isna().all()
    assert t.loc["one", "mean"] == 5.0 and t.loc["one", ["var", "skew", "kurt"]].isna().all()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert np.isnan(skew([2.0, 2.0, 2.0], bias=False))
    assert t.loc["flat", "var"] == 0.0 and t.loc["flat", ["skew", "kurt"]].isna().all()
    assert DD.calc_moments(pd.DataFrame()).shape == (0, 0)
    only_text = DD.calc_moments(pd.DataFrame({"s": ["a"]}))
    assert list(only_text.columns) == ["mean", "var", "skew", "kurt"] and only_text.index.name == "feature"


def test_diff_moments():
    d = DD.diff_moments(pd.DataFrame({"x": [1, 2, 3, 4]}), pd.DataFrame({"x": [1, 2, 3, 10], "z": [1.0, 2, 3, 4]}))
    assert d.index.names == ["feature", "moment"] and list(d.columns) == ["diff"] and len(d) == 8
    assert list(d.loc["x"].index) == ["mean", "var", "skew", "kurt"]
    np.testing.assert_allclose(d.loc["x", "diff"], [-1.5, -15.0, -1.763633, -4.428], rtol=1e-5)
    assert d.loc["z", "diff"].isna().all()
    e = DD.diff_moments(pd.DataFrame(), pd.DataFrame())
    assert e.empty and list(e.columns) == ["diff"] and e.index.names == ["feature", "moment"]


def test_mi_series_and_difference():
    rng = np.random.default_rng(0)
    x = rng.normal(size=200)
    child = pd.DataFrame({"a": x, "b": rng.normal(size=200), "target": x * 2})
    parent = pd.DataFrame({"a": rng.normal(size=200), "c": rng.normal(size=200), "target": x})
    mi = DD.calc_mi(child)
    assert mi.name == "MI" and list(mi.index) == ["a", "b"] and mi["a"] > mi["b"]
    pd.testing.assert_series_equal(mi, DD.calc_mi(child))  # seeded estimator
    d = DD.diff_mi(child, parent)
    assert d.name == "mi_diff" and d.dtype == float and list(d.index) == ["a", "b", "c"]
    p = DD.calc_mi(parent)
    assert d["a"] == pytest.approx(mi["a"] - p["a"]) and d["c"] == pytest.approx(-p["c"])
    for frame in (pd.DataFrame(), child.drop(columns="target"), child[["target"]]):
        assert DD.calc_mi(frame).empty and DD.calc_mi(frame).name == "MI"
    assert DD.diff_mi(pd.DataFrame(), pd.DataFrame()).empty


def test_mi_of_raw_frame_with_text_and_missing_values():
    # The frame a pipeline starts from: a text column, gaps, text class labels.
    rng = np.random.default_rng(1)
    n = 60
    x = rng.normal(size=n)
    x[::7] = np.nan
    df = pd.DataFrame({"x": x, "name": [f"r{i}" for i in range(n)],
                       "target": np.where(np.nan_to_num(x) > 0, "yes", "no")})
    mi = DD.calc_mi(df)
    assert list(mi.index) == ["x", "name"] and np.isnan(mi["name"]) and mi["x"] > 0.1
    labels = pd.Series(pd.Categorical([0, 1] * 30))
    assert not DD.calc_mi(pd.DataFrame({"x": np.arange(60.0), "target": labels})).isna().any()


def test_correlation_structure():
    rng = np.random.default_rng(2)
    df = pd.DataFrame({"a": rng.normal(size=30), "b": rng.normal(size=30), "target": rng.normal(size=30)})
    assert list(DD.calc_corr_matrix(df, exclude_col="target").columns) == ["a", "b"]
    for ex in (None, "", "nope"):
        assert DD.calc_corr_matrix(df, exclude_col=ex).shape == (3, 3)
    same = DD.diff_corr_matrix(df, df.copy())
    assert (same.to_numpy() == 0).all()
    assert DD.diff_corr_det(df, df.copy()) == 0.0 and DD.diff_corr_avg_distance(df, df.copy()) == 0.0
    wider = df.assign(c=rng.normal(size=30))
    d = DD.diff_corr_matrix(wider, df)
    assert d.shape == (4, 4) and d["c"].isna().all() and d.loc["c"].isna().all()
    assert np.isnan(DD.diff_corr_avg_distance(wider, df))
    child = df.assign(b=df.a * 0.5 + df.b * 0.1)
    c1, c0 = child[["a", "b", "target"]].corr().to_numpy(), df.corr().to_numpy()
    off = ~np.eye(3, dtype=bool)
    assert DD.diff_corr_avg_distance(child, df) == pytest.approx(np.abs(c1 - c0)[off].mean(), rel=1e-12)
    assert DD.calc_corr_avg_distance(child, df) == DD.compute_corr_avg_distance(child, df)
    assert DD.diff_corr_det(child, df) == pytest.approx(abs(np.linalg.det(c1) - np.linalg.det(c0)))
    assert DD.calc_corr_det_val(df[["a"]]) == pytest.approx(1.0)


def test_correlation_without_rows_is_undefined_not_unchanged():
    empty = pd.DataFrame({"a": [], "b": []}, dtype=float)
    assert DD.calc_corr_matrix(empty).shape == (0, 0) and np.isnan(DD.calc_corr_det_val(empty))
    assert np.isnan(DD.diff_corr_det(empty, empty))
    assert np.isnan(DD.diff_corr_avg_distance(empty, empty))


def test_cv_table():
    p = np.arange(1, 52.0)
    c = 26 + 2 * (p - 26)
    cv = DD.diff_cv(pd.DataFrame({"b": c, "target": p}), pd.DataFrame({"b": p, "target": p}), exclude_col="target")
    assert list(cv.columns) == ["feature", "cv_parent", "cv_child", "cv_diff", "z_stat", "p_value", "significant_10"]
    assert len(cv) == 1 and cv.z_stat[0] == pytest.approx(4.90129, abs=1e-4)
    assert cv.p_value[0] == pytest.approx(2 * norm.sf(cv.z_stat[0]), rel=1e-9) and cv.significant_10[0] == 1
    frame = pd.DataFrame({"zero": [-1.0, 1.0, 0.0], "neg": [-1.0, -2.0, -3.0], "flat": [2.0, 2.0, 2.0],
                          "one": [1.0, np.nan, np.nan], "s": ["a", "b", "c"], "eq": [1.0, 2.0, 3.0]})
    t = DD.diff_cv(frame, frame.assign(s=[1, 2, 3]))
    assert list(t.feature) == ["eq", "flat", "neg", "zero"]
    undefined = t[t.feature != "eq"]
    assert undefined[["cv_diff", "z_stat", "p_value"]].isna().all().all() and (undefined.significant_10 == 0).all()
    eq = t[t.feature == "eq"].iloc[0]
    assert eq.z_stat == 0 and eq.p_value == 1.0 and eq.significant_10 == 0
    assert DD.diff_cv(pd.DataFrame(), frame).shape == (0, 0)
    assert DD.diff_cv(frame[["one"]], frame[["one"]]).shape == (0, 0)


def test_target_correlation_fisher():
    rng = np.random.default_rng(3)
    child = pd.DataFrame({"f": rng.normal(size=28), "g": rng.normal(size=28), "target": rng.normal(size=28)})
    parent = pd.DataFrame({"f": rng.normal(size=28), "g": rng.normal(size=28), "target": rng.normal(size=28)})
    t = DD.diff_target_corr_fisher(child, parent)
    assert t.index.name == "feature" and list(t.index) == ["f", "g"]
    assert list(t.columns) == ["child_corr", "parent_corr", "z_diff", "z_stat", "p_value", "n_child", "n_parent"]
    rc, rp = np.corrcoef(child.target, child.f)[0, 1], np.corrcoef(parent.target, parent.f)[0, 1]
    z = (np.arctanh(rc) - np.arctanh(rp)) / np.sqrt(2 / 25)
    assert t.loc["f", "z_stat"] == pytest.approx(z, rel=1e-9)
    assert t.loc["f", "p_value"] == pytest.approx(2 * norm.sf(abs(z)), rel=1e-9)
    assert t.loc["f", "n_child"] == 28
    assert DD.diff_target_corr_fisher(child.head(3), parent).shape == (0, 0)
    assert DD.diff_target_corr_fisher(child.drop(columns="target"), parent).shape == (0, 0)
    four = DD.diff_target_corr_fisher(child.head(4), parent.head(4))
    assert (four.n_child == 4).all()


def test_feature_leaking_the_target_keeps_its_row():
    rng = np.random.default_rng(4)
    y = rng.normal(size=40)
    parent = pd.DataFrame({"leak": rng.normal(size=40), "target": y})
    child = pd.DataFrame({"leak": y * 3 + 1, "target": y})
    t = DD.diff_target_corr_fisher(child, parent)
    assert list(t.index) == ["leak"] and t.loc["leak", "child_corr"] == pytest.approx(1.0)
    assert t.loc["leak", "p_value"] == 0.0
    both = DD.diff_target_corr_fisher(child, child)
    assert np.isnan(both.loc["leak", "p_value"])
