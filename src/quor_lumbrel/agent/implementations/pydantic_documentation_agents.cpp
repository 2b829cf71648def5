// quor_lumbrel.agent.implementations.pydantic_documentation_agents: one
// documentation agent per process, for the vendor whose key the environment holds.
#include "quor_lumbrel/agent/agent_common.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;
using quor::agents::imp;

constexpr const char *kMod = "quor_lumbrel.agent.implementations.pydantic_documentation_agents";

// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref PydanticGoogleDocumentationAgent{"PydanticGoogleDocumentationAgent"};  // names of this module
    ql::Ref PydanticOpenAIDocumentationAgent{"PydanticOpenAIDocumentationAgent"};
    ql::Ref PydanticAnthropicDocumentationAgent{"PydanticAnthropicDocumentationAgent"};
};
ql::ModuleState<State> S(kMod);

// One row holds what differs between the vendors. The members point to string literals, so a
// copied Vendor is small and stays valid for the life of the process.
struct Vendor {
    const char *cls, *maker, *default_model, *model_module, *model_cls, *provider_module, *provider_cls;
};

constexpr Vendor kVendors[] = {
    {"PydanticOpenAIDocumentationAgent", "OpenAI", "gpt-4o", "pydantic_ai.models.openai", "OpenAIChatModel",
     "pydantic_ai.providers.openai", "OpenAIProvider"},
    {"PydanticGoogleDocumentationAgent", "Google", "gemini-2.5-pro", "pydantic_ai.models.google", "GoogleModel",
     "pydantic_ai.providers.google", "GoogleProvider"},
    {"PydanticAnthropicDocumentationAgent", "Anthropic", "claude-sonnet-4-5", "pydantic_ai.models.anthropic", "AnthropicModel",
     "pydantic_ai.providers.anthropic", "AnthropicProvider"},
};

// Both lambdas take their own copy of the row, so the methods do not depend on the caller's
// reference. name gives the qualified names, such as PydanticGoogleDocumentationAgent.get_model.
nb::object vendor_class(nb::module_ &m, nb::handle base, const Vendor &v) {
    std::string name = v.cls;
    // The vendor's classes are imported at each build, as a function-level
    // import would: a stand-in placed in sys.modules is the one used.
    auto get_model = [v](nb::handle self, nb::object api_key, nb::object model_name, nb::object settings) {
        (void)self;
        // The provider object carries the key and must exist first, as the model takes it as an
        // argument.
        nb::object provider = imp(v.provider_module).attr(v.provider_cls)(nb::arg("api_key") = api_key);
        return imp(v.model_module).attr(v.model_cls)(nb::arg("model_name") = model_name, nb::arg("provider") = provider,
                                                     nb::arg("settings") = settings);
    };
    auto default_name = [v](nb::handle self) {
        (void)self;
        return nb::str(v.default_model);
    };
    // For the first row this reads: The documentation agent on OpenAI's models (default "gpt-4o").
    // It is a named variable so that the pointer from c_str() stays valid through build().
    const std::string doc = std::string("The documentation agent on ") + v.maker + "'s models (default \"" + v.default_model + "\").";
    return ql::Class(v.cls, m)
        .bases({base})
        .doc(doc.c_str())
        .function_member("get_model",
                         ql::function("get_model", name + ".get_model", kMod, get_model, nb::arg("self"), nb::arg("api_key").none(),
                                      nb::arg("model_name").none(), nb::arg("settings").none(), quor::agents::get_model_hints()),
                         0)
        .function_member("get_default_model_name",
                         ql::function("get_default_model_name", name + ".get_default_model_name", kMod, default_name, nb::arg("self")),
                         0)
        .build();
}

}  // namespace

QL_MODULE("quor_lumbrel.agent.implementations.pydantic_documentation_agents", m) {
    // All three vendor integrations load with the module: a missing one fails the import.
    for (const Vendor &v : kVendors) {
        // The attribute is fetched and dropped: the access itself raises if the module loads but
        // lacks the class, before anything is set on m.
        imp(v.model_module).attr(v.model_cls);
        imp(v.provider_module).attr(v.provider_cls);
    }
    nb::object base = imp("quor_lumbrel.agent.documentation_base_agent").attr("AbstractDocumentationAgent");
    m.attr("AbstractDocumentationAgent") = base;
    // These names have to be on the module before the callback below runs, since it finds the
    // classes through S by the same strings.
    for (const Vendor &v : kVendors) m.attr(v.cls) = vendor_class(m, base, v);
    // The tuple lists Google first, unlike kVendors. Its order matches the numbering in
    // vendor_agents.cpp, 0 Google, 1 OpenAI, 2 Anthropic, and reordering it to follow the table
    // would break that match.
    m.attr("PydanticDocumentationAgentProvider") = quor::agents::provider_class(
        "PydanticDocumentationAgentProvider", m, "Holds the process's documentation agent.", base, []() {
            return nb::make_tuple(S.PydanticGoogleDocumentationAgent.get(), S.PydanticOpenAIDocumentationAgent.get(),
                                  S.PydanticAnthropicDocumentationAgent.get());
        });
}
