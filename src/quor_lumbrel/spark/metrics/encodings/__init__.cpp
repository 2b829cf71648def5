// quor_lumbrel.spark.metrics.encodings: the Spark embedding handlers.
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"

// Publishes the Spark drift and box-overlap handlers under the package's own name, taken from its
// metrics submodule.
QL_MODULE("quor_lumbrel.spark.metrics.encodings", m) {
    quor::metrics::reexport(m, "quor_lumbrel.spark.metrics.encodings.metrics",
                        {"spark_hypercube_iou", "spark_encoding_drift"});
}
