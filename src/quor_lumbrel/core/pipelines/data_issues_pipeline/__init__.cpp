// quor_lumbrel.core.pipelines.data_issues_pipeline: the data-issue steps and pipelines.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref data_issues_pipeline{"data_issues_pipeline", "quor_lumbrel.core.pipelines.data_issues_pipeline.data_issues_pipeline"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.data_issues_pipeline");
}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.data_issues_pipeline", m) {
    namespace nb = nanobind;
    nb::object mod = S.data_issues_pipeline.get();
    nb::list all;
    for (const char *name : {"TestDataOrderingIssues", "TestMissingIDIssues", "TestDataDuplicationIssues",
                             "TestDataIssuesStep", "IdentifySoloDatasetIssuesPipeline", "IdentifyDataIssuesPipeline"}) {
        m.attr(name) = mod.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
