// quor_lumbrel.agent.implementations.pydantic_agent: the code-fix agents of the
// three vendors and the process-wide provider that picks one from the environment.
#include "vendor_agents.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.agent.implementations.pydantic_agent", m) {
    nb::object base = nb::module_::import_("quor_lumbrel.agent.code_fix_base_agent").attr("AbstractCodeFixAgent");
    quor::vendors::define_family(m, base, "PydanticCodeFixAgentProvider",
                      {"PydanticOpenAICodeFixAgent", "PydanticGoogleCodeFixAgent", "PydanticAnthropicCodeFixAgent", "code-fix agent"});
}
