// quor_lumbrel.spark.metrics: loading it loads the accuracy, bias, embedding
// and recommender handler packages in that order, which registers every
// Spark metric handler, and re-exports their public handlers.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.spark.metrics", m) {
    const char *const families[] = {"accuracy", "bias", "encodings", "recommender"};
    for (const char *family : families) {
        nb::object pkg = ql::imp((std::string("quor_lumbrel.spark.metrics.") + family).c_str());
        m.attr(family) = pkg;
        for (nb::handle name : pkg.attr("__all__")) m.attr(name) = pkg.attr(name);
    }
    nb::list all;
    for (const char *name :
         {"spark_accuracy", "spark_true_pos_rate", "spark_true_neg_rate", "spark_equal_odds_tnr",
          "spark_demographic_parity", "spark_equal_opportunity", "spark_equal_odds_tpr", "spark_hypercube_iou",
          "spark_encoding_drift", "spark_concept_drift", "spark_coverage", "spark_f1_score",
          "spark_intra_list_similarity", "spark_mae", "spark_map_at_k", "spark_mar_at_k", "spark_ndcg",
          "spark_personalisation", "spark_precision", "spark_prediction_drift", "spark_recall_score", "spark_rmse",
          "spark_metric_diff"})
        all.append(name);
    m.attr("__all__") = all;
}
