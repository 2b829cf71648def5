// quor_lumbrel.agent.implementations: exports the code-fix agent provider only;
// the reconciliation provider and the vendor agents are reached through their modules.
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.agent.implementations", m) {
    m.attr("PydanticCodeFixAgentProvider") =
        nb::module_::import_("quor_lumbrel.agent.implementations.pydantic_agent").attr("PydanticCodeFixAgentProvider");
    nb::list all;
    all.append("PydanticCodeFixAgentProvider");
    m.attr("__all__") = all;
}
