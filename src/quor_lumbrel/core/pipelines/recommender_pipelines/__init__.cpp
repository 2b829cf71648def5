// quor_lumbrel.core.pipelines.recommender_pipelines: the recommender accuracy scan.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.pipelines.recommender_pipelines", m) {
    namespace nb = nanobind;
    m.attr("RecommenderAccuracyMetricsScanPipeline") =
        ql::imp("quor_lumbrel.core.pipelines.recommender_pipelines.identify_recommender_metric_issues_pipeline")
            .attr("RecommenderAccuracyMetricsScanPipeline");
    nb::list all;
    all.append("RecommenderAccuracyMetricsScanPipeline");
    m.attr("__all__") = all;
}
