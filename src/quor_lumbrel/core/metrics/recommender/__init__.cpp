// quor_lumbrel.core.metrics.recommender: the recommender family's public names.
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"

// Binds no metric of its own: it hands reexport the path of the metrics module and the list of
// names to offer here. A metric added there must be named in this list too.
QL_MODULE("quor_lumbrel.core.metrics.recommender", m) {
    quor::metrics::reexport(m, "quor_lumbrel.core.metrics.recommender.metrics",
                        {"RECOMMENDER_METRICS_REGISTRY", "RecommenderMetric", "concept_drift", "coverage", "f1_score",
                         "intra_list_similarity", "mae", "map_at_k", "mar_at_k", "ndcg", "personalisation", "precision",
                         "prediction_drift", "proxy_recommender_metric", "recall_score", "recommender_metric",
                         "reconstruction_loss", "register_recommender_metric", "reset_recommender_metric_registry", "rmse"});
}
