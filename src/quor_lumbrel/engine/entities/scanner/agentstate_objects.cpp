// quor_lumbrel.engine.entities.scanner.agentstate_objects: agent states for
// the agent libraries that can be imported in this process.
#include "ql/module.h"
#include "ql/convert.h"
#include "ql/probe.h"

namespace {
namespace nb = nanobind;
const char *const MOD = "quor_lumbrel.engine.entities.scanner.agentstate_objects";
}  // namespace

QL_MODULE("quor_lumbrel.engine.entities.scanner.agentstate_objects", m) {
    nb::object LangchainAgent = ql::try_import_from("langgraph.graph.state", "CompiledStateGraph");
    m.attr("LangchainAgent") = LangchainAgent.is_valid() ? LangchainAgent : nb::none();
    nb::object PydanticAgent = ql::try_import_from("pydantic_ai.agent", "AbstractAgent");
    m.attr("PydanticAgent") = PydanticAgent.is_valid() ? PydanticAgent : nb::none();

    nb::object AgentStateFactory =
        ql::imp("quor_lumbrel.engine.entities.scanner.agentstate_factory").attr("AgentStateFactory");
    nb::object AbstractAgentState =
        ql::imp("quor_lumbrel.engine.entities.scanner.base_state_objects").attr("AbstractAgentState");
    m.attr("AgentStateFactory") = AgentStateFactory;
    m.attr("AbstractAgentState") = AbstractAgentState;

    if (PydanticAgent.is_valid()) {
        nb::object decorator = AgentStateFactory.attr("register")(PydanticAgent);
        nb::object cls =
            ql::Class("PydanticAgentState", m)
                .bases({AbstractAgentState[PydanticAgent]})
                .property("system_prompt", [](nb::handle self) {
                    return nb::getattr(nb::getattr(self, "value"), "_system_prompts");
                })
                .property("tools", [](nb::handle self) { return nb::getattr(nb::getattr(self, "value"), "toolsets"); })
                .property("model", [](nb::handle self) { return nb::getattr(nb::getattr(self, "value"), "model"); })
                .build();
        m.attr("PydanticAgentState") = decorator(cls);
    }
    if (LangchainAgent.is_valid()) {
        // A compiled graph has no prompt or model of its own: those live in
        // its nodes. It answers None for both and its node names for tools.
        nb::object decorator = AgentStateFactory.attr("register")(LangchainAgent);
        nb::object cls =
            ql::Class("LangchainAgentState", m)
                .bases({AbstractAgentState[LangchainAgent]})
                .property("system_prompt", [](nb::handle) { return nb::none(); })
                .property("tools", [](nb::handle self) {
                    nb::list names;
                    for (nb::handle name : nb::getattr(nb::getattr(self, "value"), "nodes"))
                        if (nb::cast<std::string>(ql::to_str(name)) != "__start__") names.append(name);
                    return names;
                })
                .property("model", [](nb::handle) { return nb::none(); })
                .build();
        m.attr("LangchainAgentState") = decorator(cls);
    }
    (void)MOD;
}
