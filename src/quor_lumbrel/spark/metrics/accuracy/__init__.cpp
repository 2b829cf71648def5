// quor_lumbrel.spark.metrics.accuracy: the Spark accuracy handlers.
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"

// Defines no handler of its own: it hands the shared reexport helper three names and the module
// that defines them.
QL_MODULE("quor_lumbrel.spark.metrics.accuracy", m) {
    quor::metrics::reexport(m, "quor_lumbrel.spark.metrics.accuracy.metrics",
                        {"spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate"});
}
