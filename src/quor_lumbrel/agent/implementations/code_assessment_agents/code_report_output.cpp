// quor_lumbrel.agent.implementations.code_assessment_agents.code_report_output:
// the six-section code-quality report that every assessment run returns.
#include "quor_lumbrel/agent/agent_common.h"

QL_MODULE("quor_lumbrel.agent.implementations.code_assessment_agents.code_report_output", m) {
    namespace nb = nanobind;
    m.attr("__doc__") = "CodeReportOutput module.";
    nb::object str_t = ql::builtin("str");
    // Serves as the output type of the looping agent, so the field names are the keys the model
    // has to fill in and renaming one changes the schema sent to it. Each section is plain text: a
    // reply with a list in place of a string fails pydantic's validation and uses up one of the
    // agent's retries.
    m.attr("CodeReportOutput") =
        ql::Class("CodeReportOutput", m)
            .bases({quor::agents::imp("pydantic").attr("BaseModel")})
            .field("summary", str_t, quor::agents::described("Summary"))
            .field("immediate_fixes", str_t, quor::agents::described("Immediate Fixes"))
            .field("lineage_review", str_t, quor::agents::described("Analysis of Lineage"))
            .field("code_quality_and_maintain", str_t, quor::agents::described("Code Quality and Maintainability"))
            .field("model_and_analysis", str_t, quor::agents::described("Assessment of Models"))
            .field("efficiency", str_t, quor::agents::described("Analysis of Performance and Optimization Opportunities"))
            .build();
}
