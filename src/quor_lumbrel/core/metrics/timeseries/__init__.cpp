// quor_lumbrel.core.metrics.timeseries: the time-series family's public names.
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"

// Binds no code of its own: reexport is given the module that defines the names and the list to
// publish here. A name added there stays out of this package until it is listed too; _to_series,
// for one, is defined there and not listed.
QL_MODULE("quor_lumbrel.core.metrics.timeseries", m) {
    quor::metrics::reexport(m, "quor_lumbrel.core.metrics.timeseries.metrics",
                        {"TIMESERIES_METRICS_REGISTRY", "proxy_timeseries_metric", "timeseries_metric", "TimeseriesMetric",
                         "get_proxy_metric_handler", "register_timeseries_metric", "reset_metric_registry",
                         "regularity_stl_decomposition_profile", "regularity_acf_pacf_analysis_profile",
                         "regularity_statistical_distribution_profile", "regularity_stationarity_checks_profile",
                         "anomalies_value_consistency_profile", "anomalies_statistical_drift_profile",
                         "rca_residual_diagnostics_profile", "rca_model_overfitting_check_profile",
                         "rca_seasonality_strength_check_profile"});
}
