// quor_lumbrel.engine.entities.scanner.agentstate_factory: agent object type ->
// agent-state class.
#include "ql/module.h"
#include "state_factory.h"

// Fetches FunctionMapping from base_state_objects, keeps it as a module attribute, and hands it
// with the agent-specific names to build_factory; the import comes first because build_factory
// takes the class as an argument.
QL_MODULE("quor_lumbrel.engine.entities.scanner.agentstate_factory", m) {
    using namespace quor::states;
    nb::object FunctionMapping =
        ql::imp("quor_lumbrel.engine.entities.scanner.base_state_objects").attr("FunctionMapping");
    m.attr("FunctionMapping") = FunctionMapping;
    build_factory(m,
                  {"AgentStateFactory", "quor_lumbrel.engine.entities.scanner.agentstate_factory",
                   "create_agentstate", "Agent state for ", "AbstractAgentState", "_AgentStateParams"},
                  FunctionMapping);
}
