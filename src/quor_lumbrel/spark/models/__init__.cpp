// quor_lumbrel.spark.models: the Spark model adapters. Importing it (and
// only that) registers the "predictions" calculation for Spark frames.
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.spark.models", m) {
    quor::metrics::reexport(m, "quor_lumbrel.spark.models.model", {"SparkPrecalculatedModel", "predictions_from_sklearn"});
}
