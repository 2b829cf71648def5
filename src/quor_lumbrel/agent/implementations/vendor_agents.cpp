#include "vendor_agents.h"
#include "quor_lumbrel/agent/agent_common.h"
#include "ql/convert.h"
#include <string>

namespace quor::vendors {
namespace {

struct Vendor {
    const char *provider_name;  // also the prefix of its key variable
    const char *maker;          // as a docstring names it
    const char *default_model;
    const char *models_module, *model_class;
    const char *providers_module, *provider_class;
};

const Vendor kOpenAI{"openai", "OpenAI", "gpt-4o", "pydantic_ai.models.openai", "OpenAIChatModel", "pydantic_ai.providers.openai",
                     "OpenAIProvider"};
const Vendor kGoogle{"google", "Google", "gemini-2.5-pro", "pydantic_ai.models.google", "GoogleModel",
                     "pydantic_ai.providers.google", "GoogleProvider"};
const Vendor kAnthropic{"anthropic", "Anthropic", "claude-sonnet-4-5", "pydantic_ai.models.anthropic", "AnthropicModel",
                        "pydantic_ai.providers.anthropic", "AnthropicProvider"};

// The vendor's classes are imported only when an agent of that vendor is built,
// so loading the module needs none of the vendor SDKs. Each build imports them
// again, as a function-level import would: a vendor module that cannot be
// loaded fails that build only, and the next build tries again. The key goes to the
// vendor's provider object and nowhere else.
nb::object vendor_model(const Vendor &v, nb::handle api_key, nb::handle model_name, nb::handle settings) {
    nb::object Model = nb::module_::import_(v.models_module).attr(v.model_class);
    nb::object Provider = nb::module_::import_(v.providers_module).attr(v.provider_class);
    nb::object provider = Provider(nb::arg("api_key") = api_key);
    return Model(nb::arg("model_name") = model_name, nb::arg("provider") = provider, nb::arg("settings") = settings);
}

nb::object vendor_class(nb::module_ &m, nb::handle base, const char *name, const Vendor &v, const char *what) {
    const Vendor *vp = &v;
    const std::string doc = std::string("The ") + what + " on " + v.maker + "'s models (default \"" + v.default_model + "\").";
    return ql::Class(name, m)
        .bases({base})
        .doc(doc.c_str())
        .method("get_model",
                [vp](nb::handle self, nb::handle api_key, nb::handle model_name, nb::handle settings) {
                    return vendor_model(*vp, api_key, model_name, settings);
                },
                nb::arg("self"), nb::arg("api_key"), nb::arg("model_name"), nb::arg("settings"),
                quor::agents::get_model_hints())
        .method("get_default_model_name", [vp](nb::handle) { return nb::str(vp->default_model); }, nb::arg("self"),
                quor::agents::text_result())
        .method("get_provider_name", [vp](nb::handle) { return nb::str(vp->provider_name); }, nb::arg("self"),
                quor::agents::text_result(),
                quor::agents::doc::get_provider_name)
        .build();
}

// The switch and the key order are the ones the other agent providers follow.
// The agent classes are read from the family's module at each call.
nb::object get_instance(nb::handle cls, nb::handle module, const FamilyNames &names) {
    if (!quor::agents::llm_enabled()) return nb::none();
    nb::object held = cls.attr("_instance");
    if (!held.is_none()) return held;
    nb::object key;
    int vendor = quor::agents::first_vendor_key(key);  // 0 Google, 1 OpenAI, 2 Anthropic
    if (vendor < 0) return nb::none();
    const char *cls_name = vendor == 0 ? names.google : vendor == 1 ? names.openai : names.anthropic;
    nb::object agent = module.attr(cls_name)(nb::arg("api_key") = key);
    nb::setattr(cls, "_instance", agent);
    return agent;
}

}  // namespace

void define_family(nb::module_ &m, nb::handle base, const char *provider_name, FamilyNames names) {
    nb::object module = nb::borrow(m);
    const std::string doc = std::string("Holds the process's ") + names.what + ".";
    m.attr(provider_name) =
        ql::Class(provider_name, m)
            .doc(doc.c_str())
            .attr("_instance", nb::none())
            .class_method("get_instance", [module, names](nb::handle cls) { return get_instance(cls, module, names); },
                          nb::arg("cls"), ql::hints({{"return", ql::optional(base)}}), quor::agents::doc::get_instance)
            .class_method("reset", [](nb::handle cls) { nb::setattr(cls, "_instance", nb::none()); }, nb::arg("cls"),
                          quor::agents::doc::reset)
            .build();
    m.attr(names.openai) = vendor_class(m, base, names.openai, kOpenAI, names.what);
    m.attr(names.google) = vendor_class(m, base, names.google, kGoogle, names.what);
    m.attr(names.anthropic) = vendor_class(m, base, names.anthropic, kAnthropic, names.what);
}

}  // namespace quor::vendors
