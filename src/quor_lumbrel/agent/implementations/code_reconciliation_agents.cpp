// quor_lumbrel.agent.implementations.code_reconciliation_agents: the
// reconciliation agents of the three vendors and their process-wide provider.
#include "vendor_agents.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.agent.implementations.code_reconciliation_agents", m) {
    nb::object base = nb::module_::import_("quor_lumbrel.agent.code_reconciliation_base_agent")
                          .attr("AbstractCodeFixReconciliationAgent");
    // The braces fill FamilyNames by position: the OpenAI, Google and Anthropic class names, then
    // the words used in docstrings. Swapping two entries would put a class name on another
    // vendor's models without any compile error.
    quor::vendors::define_family(m, base, "PydanticCodeReconciliationAgentProvider",
                      {"PydanticOpenAICodeReconciliationAgent", "PydanticGoogleCodeReconciliationAgent",
                       "PydanticAnthropicCodeReconciliationAgent", "code-fix reconciliation agent"});
}
