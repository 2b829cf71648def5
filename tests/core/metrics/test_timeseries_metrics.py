import logging
import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from statsmodels.stats.diagnostic import acorr_ljungbox
from statsmodels.tsa.seasonal import STL
from statsmodels.tsa.stattools import acf, adfuller, kpss, pacf

from quor_lumbrel.core.metrics.timeseries import metrics as T

pytestmark = pytest.mark.filterwarnings("ignore::Warning")   # statsmodels' own notices on short series


@pytest.fixture
def seasonal():
    rng = np.random.default_rng(1)
    return pd.Series(np.sin(np.arange(70) * 2 * np.pi / 7) + 0.05 * np.arange(70) + 0.1 * rng.normal(size=70))


def test_series_conversion():
    assert T._to_series([1.0, None, 3.0]).to_dict() == {0: 1.0, 2: 3.0}
    assert T._to_series(pd.DataFrame({"b": [1, 2], "a": [3, 4]})).tolist() == [1, 2]
    assert T._to_series(np.array([np.nan, 2.0])).to_dict() == {1: 2.0}
    msg = "^Unsupported data type: <class 'tuple'>. Supported types are list, numpy.ndarray, and pandas.Series.$"
    for profile in T.TIMESERIES_METRICS_REGISTRY[:5]:
        with pytest.raises(TypeError, match=re.escape(msg[1:-1])):
            profile(dataset=(1, 2, 3))


def test_decomposition_and_autocorrelation_equal_statsmodels(seasonal):
    record = T.regularity_stl_decomposition_profile(dataset=seasonal, predictions=None)
    fit = STL(seasonal, period=7).fit()
    assert record.name == "regularity_stl_decomposition_profile"
    assert list(record.value) == ["trend", "seasonal", "residual", "seasonality_ratio"]
    assert record.value["trend"] == pytest.approx(list(fit.trend))
    assert record.value["seasonality_ratio"] == pytest.approx(np.var(fit.seasonal) / np.var(seasonal))
    ac = T.regularity_acf_pacf_analysis_profile(dataset=seasonal, threshold=0.3).value
    a, p = acf(seasonal, nlags=10), pacf(seasonal, nlags=10)
    assert ac["acf_values"] == pytest.approx(list(a)) and ac["pacf_values"] == pytest.approx(list(p))
    assert ac["acf_peaks"] == [i for i in range(1, 11) if a[i] > 0.3]
    assert ac["pacf_peaks"] == [i for i in range(1, 11) if p[i] > 0.3] and ac["num_of_pacf_peaks"] == len(ac["pacf_peaks"])
    assert T.regularity_stl_decomposition_profile(dataset=[5.0] * 21).value["seasonality_ratio"] == 0


def test_moments_stationarity_and_drift_equal_the_libraries(seasonal):
    d = T.regularity_statistical_distribution_profile(dataset=seasonal).value
    assert d == {"mean": pytest.approx(seasonal.mean()), "variance": pytest.approx(seasonal.var()), "skew": pytest.approx(seasonal.skew())}
    s = T.regularity_stationarity_checks_profile(dataset=seasonal).value
    adf, kp = adfuller(seasonal, autolag="AIC"), kpss(seasonal, regression="c")
    assert s == {"adf_stat": adf[0], "adf_pvalue": adf[1], "kpss_stat": kp[0], "kpss_pvalue": kp[1]}
    other = seasonal * 1.5 + 0.3
    dr = T.anomalies_statistical_drift_profile(dataset=seasonal, comparison_dataset=other).value
    ks, t = stats.ks_2samp(seasonal, other), stats.ttest_ind(seasonal, other, equal_var=False)
    assert dr == {"ks_stat": ks[0], "ks_pvalue": ks[1], "t_stat": t[0], "t_pvalue": t[1]}


@pytest.mark.parametrize("data, kw, expected", [
    ([1, None, 100, 2, 3, 4, 5], {"method": "IQR"}, {"num_of_outliers": 1, "outliers": [2]}),
    ([5, 5, 5], {}, {"outliers": [], "message": "No variability in data"}),
    ([5, 5, 5], {"method": "iqr"}, {"num_of_outliers": 0, "outliers": []}),
    ([7.0], {}, {"num_of_outliers": 0, "outliers": []}),
    ([0.0] * 9 + [10.0], {"z_threshold": 3.0, "method": "ZScore"}, {"num_of_outliers": 0, "outliers": []}),
    ([0.0] * 9 + [10.0], {"z_threshold": 2.8}, {"num_of_outliers": 1, "outliers": [9]}),
    ([1, 2], {"method": "mad"}, {"outliers": [], "message": "Invalid method specified: mad"}),
])
def test_value_consistency(data, kw, expected):
    assert T.anomalies_value_consistency_profile(dataset=data, **kw).value == expected


def test_root_cause_profiles():
    v = T.rca_model_overfitting_check_profile(dataset=[10, 20], predictions=[12, 18], comparison_dataset=[10, 20],
                                              comparison_dataset_predictions=[10, 20]).value
    assert v == {"wMAPE_train": pytest.approx(400 / 30), "wMAPE_test": 0.0}
    rng = np.random.default_rng(3)
    actual = pd.Series(rng.normal(10, 1, 60))
    predicted = actual + rng.normal(0, 0.5, 60)
    r = T.rca_residual_diagnostics_profile(dataset=actual, predictions=predicted, lags=5).value
    res = predicted - actual
    assert r == {"shapiro_pvalue": pytest.approx(stats.shapiro(res)[1]),
                 "ljungbox_pvalue": pytest.approx(acorr_ljungbox(res, lags=[5])["lb_pvalue"].iloc[-1]),
                 "adf_pvalue": pytest.approx(adfuller(res, autolag="AIC")[1]),
                 "wMAPE": pytest.approx(100.0 * np.abs(res).sum() / np.abs(actual).sum())}
    with pytest.raises(ValueError):      # this profile passes the libraries' failures on
        T.rca_residual_diagnostics_profile(dataset=[1.0, 2.0], predictions=[1.5, 2.5])
    s = T.rca_seasonality_strength_check_profile(dataset=actual, period=7).value
    assert s == {"stvr": pytest.approx(np.var(STL(actual, period=7).fit().seasonal) / np.var(actual))}


@pytest.mark.parametrize("profile, expected", [
    ("regularity_stl_decomposition_profile", {"trend": [], "seasonal": [], "residual": [], "seasonality_ratio": None, "message": "Empty series"}),
    ("regularity_acf_pacf_analysis_profile", {"acf_values": [], "pacf_values": [], "acf_peaks": [], "pacf_peaks": [],
                                              "num_of_acf_peaks": 0, "num_of_pacf_peaks": 0}),
    ("regularity_statistical_distribution_profile", {"mean": None, "variance": None, "skew": None, "error": "Empty series"}),
    ("regularity_stationarity_checks_profile", {"adf_stat": None, "adf_pvalue": None, "kpss_stat": None, "kpss_pvalue": None, "error": "Empty series"}),
    ("anomalies_value_consistency_profile", {"outliers": [], "num_of_outliers": None, "error": "Empty series"}),
    ("anomalies_statistical_drift_profile", {"message": "One or both datasets are empty.", "ks_stat": None, "ks_pvalue": None, "t_stat": None, "t_pvalue": None}),
    ("rca_residual_diagnostics_profile", {"error": "Empty residuals or original data", "shapiro_pvalue": None, "ljungbox_pvalue": None, "adf_pvalue": None, "wMAPE": None}),
    ("rca_model_overfitting_check_profile", {"message": "Empty data provided for model overfitting check"}),
    ("rca_seasonality_strength_check_profile", {"error": "Empty series", "stvr": None}),
])
def test_empty_inputs_give_the_empty_result(profile, expected):
    kw = dict(dataset=[None, np.nan], predictions=[], comparison_dataset=[], comparison_dataset_predictions=[])
    first = getattr(T, profile)(**kw).value
    assert first == expected and list(first) == list(expected)
    assert getattr(T, profile)(**kw).value is not first


def test_profiles_without_comparison_data_or_predictions_say_so():
    kw = dict(dataset=[1.0, 2.0, 3.0], predictions=None, date_col=None, comparison_dataset=None, comparison_dataset_predictions=None)
    assert T.anomalies_statistical_drift_profile(**kw).value["message"] == "No comparison dataset provided."
    assert T.rca_residual_diagnostics_profile(**kw).value["error"] == "No predictions provided"
    assert "message" in T.rca_model_overfitting_check_profile(**kw).value
    for profile in T.TIMESERIES_METRICS_REGISTRY:   # the pipeline's whole keyword set reaches every profile
        assert isinstance(profile(**kw).value, dict)


@pytest.mark.parametrize("profile, kw, prefix, keys", [
    ("regularity_stl_decomposition_profile", {"period": 1}, "Error in STL Decomposition: ", ["trend", "seasonal", "residual", "seasonality_ratio", "error"]),
    ("regularity_acf_pacf_analysis_profile", {"nlags": 10}, "Error in ACF/PACF analysis: ", None),
    ("regularity_stationarity_checks_profile", {}, "Error in stationarity checks: ", None),
    ("anomalies_value_consistency_profile", {"method": 5}, "Error in value consistency check: ", ["num_of_outliers", "outliers", "error"]),
    ("rca_seasonality_strength_check_profile", {"period": 1}, "Error in seasonality strength check: ", ["stvr", "error"]),
])
def test_failures_are_logged_and_reported_under_error(profile, kw, prefix, keys, caplog):
    with caplog.at_level(logging.ERROR):
        out = getattr(T, profile)(dataset=[1.0, 2.0, 3.0], **kw).value
    assert out["error"] and caplog.records[-1].name == "root"
    assert caplog.records[-1].getMessage() == prefix + out["error"] and caplog.records[-1].exc_info
    if keys:
        assert list(out) == keys


def test_handlers_run_for_the_exact_type_of_the_dataset(keep):
    keep(getattr(T, "__TIMESERIES_METRIC_HANDLER_REGISTRY"))
    T.proxy_timeseries_metric("regularity_stl_decomposition_profile", pd.Series)(lambda **kw: sorted(kw))
    got = T.regularity_stl_decomposition_profile(dataset=pd.Series([1.0]), extra=1).value
    assert got == ["dataset", "date_col", "extra", "period"]

    class Sub(pd.Series):
        pass

    assert "message" in T.regularity_stl_decomposition_profile(dataset=Sub([], dtype=float)).value
    T.reset_metric_registry()
    assert T.get_proxy_metric_handler("regularity_stl_decomposition_profile", pd.Series) is not None
    assert T.get_proxy_metric_handler("never", pd.Series) is None


# ---- a small dated series: predictions by position, labels, time order --------------------------

@pytest.fixture(scope="module")
def dated():
    rng = np.random.default_rng(11)
    idx = pd.date_range("2024-03-01", periods=90, freq="D")
    actual = pd.Series(20 + 3 * np.sin(np.arange(90) * 2 * np.pi / 7) + rng.normal(0, .5, 90), index=idx)
    return actual, actual + rng.normal(0, 1.0, 90)


def numpy_wmape(predicted, actual):
    predicted, actual = np.asarray(predicted, float), np.asarray(actual, float)
    return 100.0 * np.abs(predicted - actual).sum() / np.abs(actual).sum()


FORMS = {"array": lambda s: s.to_numpy(), "list": lambda s: s.tolist(), "series": lambda s: s}


@pytest.mark.parametrize("form", list(FORMS))
def test_predictions_as_arrays_and_lists_take_the_series_labels_in_order(dated, form):
    actual, predicted = dated
    to = FORMS[form]
    h = 60
    v = T.rca_model_overfitting_check_profile(actual[:h], to(predicted[:h]), actual[h:], to(predicted[h:])).value
    assert v == {"wMAPE_train": pytest.approx(numpy_wmape(predicted[:h], actual[:h])),
                 "wMAPE_test": pytest.approx(numpy_wmape(predicted[h:], actual[h:]))}
    assert v["wMAPE_train"] > 0 and v["wMAPE_test"] > 0
    r = T.rca_residual_diagnostics_profile(actual, to(predicted), lags=5).value
    res = predicted.to_numpy() - actual.to_numpy()
    assert r == {"shapiro_pvalue": pytest.approx(stats.shapiro(res)[1]),
                 "ljungbox_pvalue": pytest.approx(acorr_ljungbox(res, lags=[5])["lb_pvalue"].iloc[-1]),
                 "adf_pvalue": pytest.approx(adfuller(res, autolag="AIC")[1]),
                 "wMAPE": pytest.approx(numpy_wmape(predicted, actual))}


def test_an_array_as_long_as_a_series_with_gaps_pairs_by_row(dated):
    actual, predicted = dated
    holed = actual.copy()
    holed.iloc[[3, 40]] = np.nan
    h = 60
    v = T.rca_model_overfitting_check_profile(holed[:h], predicted[:h].to_numpy(), holed[h:],
                                              predicted[h:].tolist()).value
    kept = holed[:h].notna().to_numpy()
    # only labels on both sides count in the numerator; every present actual value in the denominator
    assert v["wMAPE_train"] == pytest.approx(numpy_wmape(predicted[:h][kept], actual[:h][kept]))
    assert v["wMAPE_test"] == pytest.approx(numpy_wmape(predicted[h:], actual[h:]))


NO_LABEL = "No label of {p} matches a label of {d}; give {p} as a series indexed like {d}, or as a list or an array as long as {d}"


@pytest.mark.parametrize("unmatched", ["shorter array", "longer list", "range-indexed series", "other dates"])
def test_predictions_whose_labels_match_nothing_give_the_failure_result(dated, unmatched, caplog):
    actual, predicted = dated
    h = 60
    bad = {"shorter array": lambda s: s.to_numpy()[:-1],
           "longer list": lambda s: s.tolist() + [1.0],
           "range-indexed series": lambda s: pd.Series(s.to_numpy()),
           "other dates": lambda s: s.set_axis(s.index + pd.Timedelta(days=365))}[unmatched]
    with caplog.at_level(logging.ERROR):
        train = T.rca_model_overfitting_check_profile(actual[:h], bad(predicted[:h]), actual[h:], predicted[h:]).value
        test = T.rca_model_overfitting_check_profile(actual[:h], predicted[:h], actual[h:], bad(predicted[h:])).value
    assert train == {"wMAPE_train": None, "wMAPE_test": None, "error": NO_LABEL.format(p="predictions", d="dataset")}
    assert test == {"wMAPE_train": None, "wMAPE_test": None,
                    "error": NO_LABEL.format(p="comparison_dataset_predictions", d="comparison_dataset")}
    assert caplog.records[-1].getMessage() == "Error in model overfitting check: " + test["error"]
    r = T.rca_residual_diagnostics_profile(actual, bad(predicted)).value
    assert r == {"error": NO_LABEL.format(p="predictions", d="dataset"), "shapiro_pvalue": None,
                 "ljungbox_pvalue": None, "adf_pvalue": None, "wMAPE": None}
    assert list(r)[0] == "error"


def in_time_order(s):
    """The values in time order by NumPy's stable sort of the stamps."""
    return s.to_numpy()[np.argsort(s.index.asi8, kind="stable")]


def out_of_order(actual, predicted, kind):
    rng = np.random.default_rng(5)
    if kind == "duplicated":   # eight readings recorded twice, then all rows shuffled
        extra = rng.choice(len(actual), 8, replace=False)
        actual, predicted = pd.concat([actual, actual.iloc[extra]]), pd.concat([predicted, predicted.iloc[extra]])
    elif kind == "period index":
        actual, predicted = actual.to_period("D"), predicted.to_period("D")
    order = rng.permutation(len(actual))
    return actual.iloc[order], predicted.iloc[order]


@pytest.mark.parametrize("kind", ["shuffled", "duplicated", "period index"])
def test_profiles_that_read_neighbours_read_a_time_index_in_time_order(dated, kind):
    actual, predicted = out_of_order(*dated, kind)
    assert not actual.index.is_monotonic_increasing
    v = in_time_order(actual)
    res = in_time_order(predicted) - v
    fit = STL(v, period=7).fit()
    stl = T.regularity_stl_decomposition_profile(actual).value
    assert stl["trend"] == pytest.approx(list(fit.trend)) and stl["seasonal"] == pytest.approx(list(fit.seasonal))
    assert stl["seasonality_ratio"] == pytest.approx(np.var(fit.seasonal) / np.var(v))
    ac = T.regularity_acf_pacf_analysis_profile(actual).value
    assert ac["acf_values"] == pytest.approx(list(acf(v, nlags=10)))
    assert ac["pacf_values"] == pytest.approx(list(pacf(v, nlags=10)))
    assert ac["acf_values"][1] > 0.3           # in row order the neighbours would be unrelated
    st = T.regularity_stationarity_checks_profile(actual).value
    adf, kp = adfuller(v, autolag="AIC"), kpss(v, regression="c")
    assert st == pytest.approx({"adf_stat": adf[0], "adf_pvalue": adf[1], "kpss_stat": kp[0], "kpss_pvalue": kp[1]})
    assert T.rca_seasonality_strength_check_profile(actual).value == {"stvr": pytest.approx(np.var(fit.seasonal) / np.var(v))}
    for predictions in (predicted, predicted.to_numpy()):
        r = T.rca_residual_diagnostics_profile(actual, predictions, lags=5).value
        assert r == pytest.approx({"shapiro_pvalue": stats.shapiro(res)[1],
                                   "ljungbox_pvalue": acorr_ljungbox(res, lags=[5])["lb_pvalue"].iloc[-1],
                                   "adf_pvalue": adfuller(res, autolag="AIC")[1], "wMAPE": numpy_wmape(predicted, actual)})
    # the same figures as the sorted series itself gives
    ordered = actual.sort_index(kind="stable")
    for profile in ("regularity_acf_pacf_analysis_profile", "regularity_stationarity_checks_profile"):
        assert getattr(T, profile)(actual).value == getattr(T, profile)(ordered).value
    assert actual.index[0] != ordered.index[0]      # the caller's series is left as it was


@pytest.mark.parametrize("form", ["list", "integer index"])
def test_lists_and_other_indexes_keep_their_order(dated, form):
    actual, _ = dated
    order = np.random.default_rng(2).permutation(len(actual))
    values = actual.to_numpy()[order]
    data = values.tolist() if form == "list" else pd.Series(values, index=order)
    assert T.regularity_acf_pacf_analysis_profile(data).value["acf_values"] == pytest.approx(list(acf(values, nlags=10)))
