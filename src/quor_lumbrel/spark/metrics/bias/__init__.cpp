// quor_lumbrel.spark.metrics.bias: the Spark bias handlers and metric
// difference (the individual-fairness handler is registered, not exported).
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.spark.metrics.bias", m) {
    quor::metrics::reexport(m, "quor_lumbrel.spark.metrics.bias.metrics",
                        {"spark_equal_odds_tnr", "spark_demographic_parity", "spark_equal_opportunity",
                         "spark_equal_odds_tpr", "spark_metric_diff"});
}
