// quor_lumbrel.core.pipelines.data_issues_pipeline: the data-issue steps and pipelines.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.pipelines.data_issues_pipeline", m) {
    namespace nb = nanobind;
    nb::object mod = ql::imp("quor_lumbrel.core.pipelines.data_issues_pipeline.data_issues_pipeline");
    nb::list all;
    for (const char *name : {"TestDataOrderingIssues", "TestMissingIDIssues", "TestDataDuplicationIssues",
                             "TestDataIssuesStep", "IdentifySoloDatasetIssuesPipeline", "IdentifyDataIssuesPipeline"}) {
        m.attr(name) = mod.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
