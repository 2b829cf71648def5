// quor_lumbrel.spark.metrics.recommender: the Spark recommender handlers
// (the reconstruction loss is registered, not exported).
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.spark.metrics.recommender", m) {
    quor::metrics::reexport(m, "quor_lumbrel.spark.metrics.recommender.metrics",
                        {"spark_concept_drift", "spark_coverage", "spark_f1_score", "spark_intra_list_similarity",
                         "spark_mae", "spark_map_at_k", "spark_mar_at_k", "spark_ndcg", "spark_personalisation",
                         "spark_precision", "spark_prediction_drift", "spark_recall_score", "spark_rmse"});
}
