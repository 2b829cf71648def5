// quor_lumbrel.core.pipelines.embeddings_pipelines: scan pipelines over item
// embeddings datasets.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref identify_embeddings_drift_issues_pipeline{"identify_embeddings_drift_issues_pipeline", "quor_lumbrel.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.embeddings_pipelines");
}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.embeddings_pipelines", m) {
    namespace nb = nanobind;
    const char *name = "EmbeddingsDriftScanPipeline";
    m.attr(name) = S.identify_embeddings_drift_issues_pipeline.get()
                       .attr(name);
    nb::list all;
    all.append(name);
    m.attr("__all__") = all;
}
