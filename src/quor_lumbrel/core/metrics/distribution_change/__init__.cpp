// quor_lumbrel.core.metrics.distribution_change: the family's public names.
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"

// Republishes nine names of the family's metrics submodule at package level and defines nothing
// itself. A name listed here must exist there; its T, P and _with_distribution_change_handler are
// left out.
QL_MODULE("quor_lumbrel.core.metrics.distribution_change", m) {
    quor::metrics::reexport(m, "quor_lumbrel.core.metrics.distribution_change.metrics",
                        {"DISTRIBUTION_CHANGE_METRICS_REGISTRY", "DistributionChangeMetric",
                         "proxy_distribution_change_metric", "get_proxy_metric_handler",
                         "register_distribution_change_metric", "distribution_change_metric", "kolmogorov_smirnov",
                         "anderson_darling", "reset_metric_registry"});
}
