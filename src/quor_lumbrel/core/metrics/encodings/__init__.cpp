// quor_lumbrel.core.metrics.encodings: the embedding family's public names.
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"

// Republishes six names from the metrics submodule, defining none itself; register_encoding_metric
// and reset_metric_registry are not in the list.
QL_MODULE("quor_lumbrel.core.metrics.encodings", m) {
    quor::metrics::reexport(m, "quor_lumbrel.core.metrics.encodings.metrics",
                        {"ENCODING_METRICS_REGISTRY", "EncodingMetric", "encoding_drift", "encoding_metric",
                         "hypercube_iou", "proxy_encoding_metric"});
}
