// quor_lumbrel.agent.implementations.code_assessment_agents: the
// code-assessment agents (the Anthropic one is reached through its module).
#include "quor_lumbrel/agent/agent_common.h"

QL_MODULE("quor_lumbrel.agent.implementations.code_assessment_agents", m) {
    namespace nb = nanobind;
    nb::object mod = quor::agents::imp("quor_lumbrel.agent.implementations.code_assessment_agents.code_looping_agents");
    nb::list all;
    for (const char *n : {"AbstractBaseCodeLoopingAgent", "GoogleCodeLoopingAgent", "OpenAICodeLoopingAgent"}) {
        m.attr(n) = mod.attr(n);
        all.append(n);
    }
    m.attr("__all__") = all;
}
