// quor_lumbrel.core.pipelines.embeddings_pipelines: scan pipelines over item
// embeddings datasets.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.pipelines.embeddings_pipelines", m) {
    namespace nb = nanobind;
    const char *name = "EmbeddingsDriftScanPipeline";
    m.attr(name) = ql::imp("quor_lumbrel.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline")
                       .attr(name);
    nb::list all;
    all.append(name);
    m.attr("__all__") = all;
}
