// quor_lumbrel.agent.providers: the code-assessment agent provider.
#include "quor_lumbrel/agent/agent_common.h"

// Republishes the provider class from the providers submodule and limits a star import of this
// package to that name.
QL_MODULE("quor_lumbrel.agent.providers", m) {
    namespace nb = nanobind;
    m.attr("CodeAssessmentProvider") = quor::agents::imp("quor_lumbrel.agent.providers.providers").attr("CodeAssessmentProvider");
    nb::list all;
    all.append("CodeAssessmentProvider");
    m.attr("__all__") = all;
}
