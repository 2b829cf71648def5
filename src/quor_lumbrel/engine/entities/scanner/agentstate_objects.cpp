// quor_lumbrel.engine.entities.scanner.agentstate_objects: agent states for
// the agent libraries that can be imported in this process.
//
// The agent libraries are heavy and most processes never see an agent, so
// neither is imported here: the probe attributes (PydanticAgent,
// LangchainAgent) and the state classes are resolved when first read, and the
// states register the first time the registry is read after anyone loaded the
// library (see state_factory.h).
#include "ql/module.h"
#include "ql/convert.h"
#include "ql/probe.h"
#include "state_factory.h"

namespace {
namespace nb = nanobind;

using quor::states::own_name;
using quor::states::own_value;

void probe(nb::handle m, const char *name, const char *module, const char *cls) {
    if (own_name(m, name)) return;
    nb::object found = ql::try_import_from(module, cls);
    m.attr(name) = found.is_valid() ? found : nb::none();
}

void probe_pydantic(nb::handle m) { probe(m, "PydanticAgent", "pydantic_ai.agent", "AbstractAgent"); }
void no_pydantic(nb::handle m) { m.attr("PydanticAgent") = nb::none(); }
void define_pydantic(nb::handle m) {
    nb::object PydanticAgent = own_value(m, "PydanticAgent");
    if (PydanticAgent.is_none()) return;
    nb::object decorator = nb::getattr(m, "AgentStateFactory").attr("register")(PydanticAgent);
    nb::object cls =
        ql::Class("PydanticAgentState", m)
            .bases({nb::getattr(m, "AbstractAgentState")[PydanticAgent]})
            .doc("The state of a pydantic-ai agent: its system prompts, toolsets and model.")
            .property("system_prompt", [](nb::handle self) {
                return nb::getattr(nb::getattr(self, "value"), "_system_prompts");
            })
            .property("tools", [](nb::handle self) { return nb::getattr(nb::getattr(self, "value"), "toolsets"); })
            .property("model", [](nb::handle self) { return nb::getattr(nb::getattr(self, "value"), "model"); })
            .build();
    m.attr("PydanticAgentState") = decorator(cls);
}

void probe_langgraph(nb::handle m) { probe(m, "LangchainAgent", "langgraph.graph.state", "CompiledStateGraph"); }
void no_langgraph(nb::handle m) { m.attr("LangchainAgent") = nb::none(); }
void define_langgraph(nb::handle m) {
    nb::object LangchainAgent = own_value(m, "LangchainAgent");
    if (LangchainAgent.is_none()) return;
    // A compiled graph has no prompt or model of its own: those live in
    // its nodes. It answers None for both and its node names for tools.
    nb::object decorator = nb::getattr(m, "AgentStateFactory").attr("register")(LangchainAgent);
    nb::object cls =
        ql::Class("LangchainAgentState", m)
            .bases({nb::getattr(m, "AbstractAgentState")[LangchainAgent]})
            .doc("The state of a compiled LangGraph graph. A graph has no prompt or model of its own (those live in "
                 "its nodes): it answers None for both, and its node names for its tools.")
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

}  // namespace

QL_MODULE("quor_lumbrel.engine.entities.scanner.agentstate_objects", m) {
    using quor::states::OptionalLibrary;
    std::vector<OptionalLibrary> optional = quor::states::installed_libraries(
        m, {OptionalLibrary{"langgraph", "langgraph.graph.state", {"LangchainAgent", "LangchainAgentState"},
                            &probe_langgraph, &no_langgraph, &define_langgraph},
            OptionalLibrary{"pydantic_ai", "pydantic_ai.agent", {"PydanticAgent", "PydanticAgentState"},
                            &probe_pydantic, &no_pydantic, &define_pydantic}});

    nb::object AgentStateFactory =
        ql::imp("quor_lumbrel.engine.entities.scanner.agentstate_factory").attr("AgentStateFactory");
    m.attr("AgentStateFactory") = AgentStateFactory;

    // pydantic_ai's entry comes first in the registry, then langgraph's.
    std::vector<OptionalLibrary> in_order(optional.rbegin(), optional.rend());
    quor::states::defer_libraries(m, AgentStateFactory, in_order);
    // The base of agent states is made when first read (here, or by a
    // library's states when they are defined).
    quor::states::forward_names(m, "quor_lumbrel.engine.entities.scanner.base_state_objects", {"AbstractAgentState"});
}
