// quor_lumbrel.core.metrics.mixed_datatypes: the mixed-datatype family's public names.
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"

// Copies references at load, so both modules share the same registry list and functions. A name
// absent from the metrics module fails the import; checks not listed here, such as
// `check_valid_uuid`, are reached through that module.
QL_MODULE("quor_lumbrel.core.metrics.mixed_datatypes", m) {
    quor::metrics::reexport(m, "quor_lumbrel.core.metrics.mixed_datatypes.metrics",
                        {"MIXED_DATATYPES_METRICS_REGISTRY", "MixedDatatypesMetric", "proxy_mixed_datatypes_metric",
                         "get_proxy_metric_handler", "with_handler", "register_mixed_datatypes_metric",
                         "mixed_datatypes_metric", "reset_metric_registry", "proportion_of_invalid_dates",
                         "count_date_string_formats"});
}
