// quor_lumbrel.agent.providers.providers: the process-wide code-assessment
// agent, chosen by the LLM switch and the first vendor key of the environment.
#include "quor_lumbrel/agent/agent_common.h"

QL_MODULE("quor_lumbrel.agent.providers.providers", m) {
    namespace nb = nanobind;
    nb::object agents = quor::agents::imp("quor_lumbrel.agent.implementations.code_assessment_agents");
    m.attr("CodeAssessmentProvider") = quor::agents::provider_class(
        "CodeAssessmentProvider", m, "Holds the process's code-assessment agent.",
        agents.attr("AbstractBaseCodeLoopingAgent"), []() {
            nb::object a = quor::agents::imp("quor_lumbrel.agent.implementations.code_assessment_agents.code_looping_agents");
            return nb::make_tuple(a.attr("GoogleCodeLoopingAgent"), a.attr("OpenAICodeLoopingAgent"),
                                  a.attr("AnthropicCodeLoopingAgent"));
        });
}
