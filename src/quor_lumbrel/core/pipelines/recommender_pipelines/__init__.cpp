// quor_lumbrel.core.pipelines.recommender_pipelines: the recommender accuracy scan.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref identify_recommender_metric_issues_pipeline{"identify_recommender_metric_issues_pipeline", "quor_lumbrel.core.pipelines.recommender_pipelines.identify_recommender_metric_issues_pipeline"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.recommender_pipelines");
}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.recommender_pipelines", m) {
    namespace nb = nanobind;
    m.attr("RecommenderAccuracyMetricsScanPipeline") =
        S.identify_recommender_metric_issues_pipeline.get()
            .attr("RecommenderAccuracyMetricsScanPipeline");
    nb::list all;
    all.append("RecommenderAccuracyMetricsScanPipeline");
    m.attr("__all__") = all;
}
