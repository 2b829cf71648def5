import importlib
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
import scipy.stats as st

import quor_lumbrel.core.metrics as M
from quor_lumbrel.core.metrics.distribution_change import metrics as DC
from quor_lumbrel.core.metrics.encodings import metrics as EN
from quor_lumbrel.core.metrics.mixed_datatypes import metrics as MX
from quor_lumbrel.core.metrics.recommender import metrics as RC
from quor_lumbrel.core.metrics.timeseries import metrics as TS

FAMILIES = [
    (DC, "DISTRIBUTION_CHANGE_METRICS_REGISTRY", "reset_metric_registry", "distribution_change_metric",
     ["anderson_darling", "kolmogorov_smirnov"]),
    (EN, "ENCODING_METRICS_REGISTRY", "reset_metric_registry", "encoding_metric", ["encoding_drift", "hypercube_iou"]),
    (MX, "MIXED_DATATYPES_METRICS_REGISTRY", "reset_metric_registry", "mixed_datatypes_metric",
     ["proportion_of_invalid_dates", "count_date_string_formats", "check_mixed_numbers_characters",
      "check_mixed_capitalisation", "different_separators_count", "check_utf_8_encoding", "check_valid_uuid",
      "check_unique_integers", "check_unique_emails"]),
    (RC, "RECOMMENDER_METRICS_REGISTRY", "reset_recommender_metric_registry", "recommender_metric",
     ["precision", "recall_score", "f1_score", "map_at_k", "mar_at_k", "ndcg", "mae", "rmse", "coverage",
      "personalisation", "intra_list_similarity", "concept_drift", "prediction_drift", "reconstruction_loss"]),
    (TS, "TIMESERIES_METRICS_REGISTRY", "reset_metric_registry", "timeseries_metric",
     ["regularity_stl_decomposition_profile", "regularity_acf_pacf_analysis_profile",
      "regularity_statistical_distribution_profile", "regularity_stationarity_checks_profile",
      "anomalies_value_consistency_profile", "anomalies_statistical_drift_profile", "rca_residual_diagnostics_profile",
      "rca_model_overfitting_check_profile", "rca_seasonality_strength_check_profile"]),
]


def test_the_package_exports_the_ten_decorators_of_five_families():
    assert M.__all__ == ["accuracy_metric", "bias_metric", "encoding_metric", "proxy_accuracy_metric", "proxy_bias_metric",
                         "proxy_encoding_metric", "proxy_recommender_metric", "proxy_timeseries_metric",
                         "recommender_metric", "timeseries_metric"]
    assert M.recommender_metric is RC.recommender_metric and M.proxy_timeseries_metric is TS.proxy_timeseries_metric
    assert M.encoding_metric is EN.encoding_metric


@pytest.mark.parametrize("package, names", [
    ("distribution_change", ["DISTRIBUTION_CHANGE_METRICS_REGISTRY", "DistributionChangeMetric", "proxy_distribution_change_metric",
                             "get_proxy_metric_handler", "register_distribution_change_metric", "distribution_change_metric",
                             "kolmogorov_smirnov", "anderson_darling", "reset_metric_registry"]),
    ("encodings", ["ENCODING_METRICS_REGISTRY", "EncodingMetric", "encoding_drift", "encoding_metric", "hypercube_iou",
                   "proxy_encoding_metric"]),
    ("mixed_datatypes", ["MIXED_DATATYPES_METRICS_REGISTRY", "MixedDatatypesMetric", "proxy_mixed_datatypes_metric",
                         "get_proxy_metric_handler", "with_handler", "register_mixed_datatypes_metric",
                         "mixed_datatypes_metric", "reset_metric_registry", "proportion_of_invalid_dates",
                         "count_date_string_formats"]),
])
def test_family_packages_export_their_names_in_order(package, names):
    pkg = importlib.import_module("quor_lumbrel.core.metrics." + package)
    assert pkg.__all__ == names
    assert all(getattr(pkg, n) is getattr(pkg.metrics, n) for n in names)


def test_importing_a_family_loads_the_five_exported_families_first_and_no_others():
    code = ("import sys; import quor_lumbrel.core.metrics.distribution_change; "
            "names = ['accuracy', 'bias', 'encodings', 'recommender', 'timeseries', 'mixed_datatypes', 'distribution_change']; "
            "print([n for n in names if 'quor_lumbrel.core.metrics.' + n + '.metrics' in sys.modules]); "
            "print('statsmodels' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.split("\n")
    assert out[0] == "['accuracy', 'bias', 'encodings', 'recommender', 'timeseries', 'distribution_change']"
    assert out[1] == "False"


@pytest.mark.parametrize("module, registry, reset, decorator, builtins", FAMILIES, ids=lambda v: getattr(v, "__name__", None))
def test_registries_hold_the_builtins_and_a_reset_keeps_them(module, registry, reset, decorator, builtins, keep):
    reg = keep(getattr(module, registry))
    assert [f.__name__ for f in reg] == builtins
    assert list(getattr(module, "__final_metric_counts").values()) == [len(builtins)]

    def extra(*args, **kwargs):
        """An extra metric."""
        return 5

    wrapped = getattr(module, decorator)(extra)
    assert reg[-1] is wrapped and wrapped.__name__ == "extra" and wrapped.__doc__ == "An extra metric."
    assert wrapped(1) == getattr(module, type(wrapped(1)).__name__)("extra", 5)
    getattr(module, decorator)(extra)
    assert len(reg) == len(builtins) + 2          # each decoration makes a new wrapper
    getattr(module, "register_" + decorator)(wrapped)
    assert len(reg) == len(builtins) + 2          # registering the same callable again adds nothing
    getattr(module, reset)()
    assert [f.__name__ for f in reg] == builtins


@pytest.mark.parametrize("module, registry, reset, decorator, builtins", FAMILIES, ids=lambda v: getattr(v, "__name__", None))
def test_reloading_a_family_module_restores_its_builtins(module, registry, reset, decorator, builtins):
    # Other modules hold the registry objects they imported: put the module back as it was afterwards.
    saved, old = dict(vars(module)), getattr(module, registry)
    contents = list(old)
    old.clear()
    try:
        assert importlib.reload(module) is module
        assert [f.__name__ for f in getattr(module, registry)] == builtins
    finally:
        vars(module).clear()
        vars(module).update(saved)
        old[:] = contents


def test_records_are_frozen_and_compare_by_name_and_value_within_their_family():
    rec = DC.DistributionChangeMetric("x", 0.5)
    assert rec == DC.DistributionChangeMetric("x", 0.5) and hash(rec) == hash(DC.DistributionChangeMetric("x", 0.5))
    assert rec != EN.EncodingMetric("x", 0.5) and rec != ("x", 0.5)
    with pytest.raises(AttributeError):
        rec.value = 1.0
    assert DC.DistributionChangeMetric.__doc__ == "Distribution change metric dataclass storing name and value."
    assert DC.DistributionChangeMetric.__module__ == DC.__name__


class Sample(list):
    pass


@pytest.fixture
def samples():
    rng = np.random.default_rng(0)
    return pd.Series(rng.normal(size=300)), pd.Series(rng.normal(0.2, 1, 300))


def test_distribution_change_p_values_are_scipys(samples):
    a, b = samples
    assert DC.kolmogorov_smirnov(a, b) == DC.DistributionChangeMetric("kolmogorov_smirnov", st.ks_2samp(a, b).pvalue)
    with pytest.warns(UserWarning):   # scipy's own notice about its defaults reaches the caller
        expected = st.anderson_ksamp([a, b]).pvalue
    with pytest.warns(UserWarning):
        assert DC.anderson_darling(dataset=a, comparison_dataset=b).value == expected


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_a_failed_anderson_darling_test_is_reported_not_read_as_no_drift():
    with pytest.raises(ValueError):
        DC.anderson_darling(pd.Series([1.0, 1.0]), pd.Series([1.0, 1.0]))


def test_distribution_change_handlers_match_the_exact_type(keep):
    keep(getattr(DC, "__DISTRIBUTION_CHANGE_METRIC_HANDLER_REGISTRY"))
    DC.proxy_distribution_change_metric("kolmogorov_smirnov", list)(lambda *a, **k: "handled")
    assert DC.kolmogorov_smirnov([1.0, 2.0], [1.0]).value == "handled"
    assert isinstance(DC.kolmogorov_smirnov(Sample([1.0, 2.0, 3.0]), [1.0, 5.0]).value, float)
    assert DC.get_proxy_metric_handler("kolmogorov_smirnov", tuple) is None
    assert DC.get_proxy_metric_handler("never", list) is None
    DC.reset_metric_registry()
    assert DC.get_proxy_metric_handler("kolmogorov_smirnov", list) is not None
    with pytest.raises(ValueError, match=r"\('dataset',\)"):
        DC.kolmogorov_smirnov()
