// Private helpers shared by the modules of quor_lumbrel.agent: native
// callables with declared signatures, pydantic fields with descriptions,
// agents of the agent library, the LLM switch and vendor-key rule of the
// providers, and raising Python exceptions with exact texts.
#pragma once
#include "ql/params.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/coro.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/settings.h"
#include <string>
#include <vector>

namespace quor::agents {
namespace nb = nanobind;
using ql::imp;
using ql::Param;
using ql::text;

// What these helpers call outside themselves, kept by the agent package
// (agent_support.cpp owns the instance). Their attributes are read at each
// call, so a replaced library function is seen.
struct SharedRefs {
    ql::Ref importlib_resources{"importlib_resources", "importlib.resources"};
    ql::Ref yaml{"yaml", "yaml"};
    ql::Ref pydantic{"pydantic", "pydantic"};
    ql::Ref pydantic_ai{"pydantic_ai", "pydantic_ai"};
    ql::Ref pydantic_ai_settings{"pydantic_ai_settings", "pydantic_ai.settings"};
    ql::Ref os{"os", "os"};
    ql::Ref typing{"typing", "typing"};
    ql::Ref asyncio{"asyncio", "asyncio"};
};
extern ql::ModuleState<SharedRefs> shared;

// A ql.Function around a C++ callable with an explicit signature (for *args,
// **kwargs and keyword-only parameters that nanobind's annotations don't describe).
// `extra` are nanobind annotations (nb::arg(...)) that let keywords reach the callable.
template <typename F, typename... Extra>
nb::object native(const std::string &name, const std::string &qualname, const std::string &module, F &&f,
                  std::vector<Param> params, const Extra &...extra) {
    params = ql::typed_params<F>(std::move(params));
    return ql::make_function(nb::cpp_function(std::forward<F>(f), nb::name(name.c_str()), extra...), name, qualname,
                             module, std::move(params));
}
// The same with a return type hint; parameter hints are the `annotation` of each Param.
template <typename F, typename... Extra>
nb::object typed_native(const std::string &name, const std::string &qualname, const std::string &module, F &&f,
                        std::vector<Param> params, nb::handle returns, const Extra &...extra) {
    params = ql::typed_params<F>(std::move(params));
    return ql::make_typed_function(nb::cpp_function(std::forward<F>(f), nb::name(name.c_str()), extra...), name,
                                   qualname, module, std::move(params), returns);
}

[[noreturn]] inline void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}
[[noreturn]] inline void raise(nb::handle type, const std::string &message) { raise(type.ptr(), message); }

inline bool is_text(nb::handle h) { return PyUnicode_Check(h.ptr()); }
// A non-empty str.
inline bool nonempty_text(nb::handle h) { return is_text(h) && PyUnicode_GET_LENGTH(h.ptr()) > 0; }

// Parses `filename` of the resource package quor_lumbrel.data.agent with
// yaml.safe_load; the file is closed on every exit. `files` is looked up at
// call time so that the data folder can be redirected.
inline nb::object load_agent_data(nb::handle filename) {
    nb::object path = shared.importlib_resources().attr("files")("quor_lumbrel.data.agent").attr("joinpath")(filename);
    nb::object f = path.attr("open")();
    try {
        nb::object data = shared.yaml().attr("safe_load")(f);
        f.attr("close")();
        return data;
    } catch (nb::python_error &) {
        f.attr("close")();
        throw;
    }
}

// Gives an instruction function of an agent the annotations the agent library
// reads: its `ctx` is a RunContext of `deps_type`, and it returns text.
inline void annotate_instruction(nb::handle fn, nb::handle deps_type) {
    nb::dict ann;
    ann["ctx"] = shared.pydantic_ai().attr("RunContext")[deps_type];
    ann["return"] = ql::builtin("str");
    nb::setattr(fn, "__annotations__", ann);
}

// The same as hints of the declaration: an instruction of an agent over `deps_type`.
inline ql::hints instruction_hints(nb::handle deps_type) {
    return ql::hints({{"ctx", shared.pydantic_ai().attr("RunContext")[deps_type]}, {"return", ql::builtin("str")}});
}

// An output validator of an agent over `deps_type`: the answer in, the checked answer out.
inline ql::hints validator_hints(nb::handle deps_type, nb::handle output_type) {
    return ql::hints({{"ctx", shared.pydantic_ai().attr("RunContext")[deps_type]},
                      {"output", nb::borrow(output_type)},
                      {"return", nb::borrow(output_type)}});
}

// Docstrings of the members every agent family shares.
namespace doc {
inline constexpr const char *get_model =
    "The vendor's chat model `model_name`, reached with `api_key` and run with `settings` (model settings of the "
    "agent library).";
inline constexpr const char *get_default_model_name = "The name of the vendor's model used when the agent is made without one.";
inline constexpr const char *get_provider_name =
    "The vendor's name as the settings spell it: \"openai\", \"google\" or \"anthropic\".";
inline constexpr const char *get_instance =
    "The process's agent, made at the first call for the first vendor key the environment holds (AGENT_API_KEY "
    "and GOOGLE_API_KEY for Google, then OPENAI_API_KEY, then ANTHROPIC_API_KEY).\n\n"
    "Returns None while QUOR_LLM_ENABLED is off or when no key is set; the agent made is kept until `reset`.";
inline constexpr const char *reset =
    "Forget the process's agent: the next `get_instance` makes one from the environment as it is then.";
inline constexpr const char *summarize_dataset_metadata =
    "Instructions for the model: the metadata of the data the fix is about.";
inline constexpr const char *validate_output =
    "Check the model's answer before it is accepted.\n\n"
    "An answer whose code does not parse, or whose fixed script fails the check, sends the model back with the "
    "reason (up to the agent's retry allowance).";
}  // namespace doc

// The types of an agent constructor's parameters, by name (each constructor
// takes those it declares): the vendor key (None: the vendor's own variable),
// the model's name and the system prompt (None: the defaults), the retry
// allowance and the temperature.
inline ql::hints constructor_hints() {
    return ql::hints({{"api_key", nb::str("str | None")},
                      {"model_name", nb::str("str | None")},
                      {"system_prompt", nb::str("str | None")},
                      {"custom_system_prompt", nb::str("str | None")},
                      {"prompt_template_filename", nb::str("str")},
                      {"max_query_retries", nb::str("int")},
                      {"temperature", nb::str("float")}},
                     true);
}
// The vendor hooks: the chat model of a name and key, run with model settings.
inline ql::hints get_model_hints() {
    return ql::hints({{"api_key", nb::str("str | None")},
                      {"model_name", nb::str("str")},
                      {"settings", nb::str("pydantic_ai.settings.ModelSettings | None")},
                      {"return", nb::str("pydantic_ai.models.Model")}});
}
inline ql::hints text_result() { return ql::hints({{"return", ql::builtin("str")}}); }

// An abstract member with its parameter and result types (`returns`), which a
// subclass supplies; calling it does nothing.
inline ql::Class &abstract_typed(ql::Class &cls, const char *name, std::vector<Param> params, nb::handle returns,
                                 const char *doc) {
    nb::object f = ql::make_typed_function(nb::cpp_function([](nb::args, nb::kwargs) {}), name, cls.qn(name),
                                           cls.module_name(), std::move(params), returns, doc);
    f.attr("__isabstractmethod__") = true;
    return cls.function_member(name, f, 0);
}
// The abstract vendor hooks (get_model, get_default_model_name) with their types.
inline ql::Class &typed_vendor_hooks(ql::Class &cls, const char *get_model_doc, const char *default_name_doc) {
    const nb::str any_model("pydantic_ai.models.Model");
    abstract_typed(cls, "get_model",
                   {Param{"self"}, Param{"api_key", ql::Kind::PositionalOrKeyword, nb::object(), nb::str("str | None")},
                    Param{"model_name", ql::Kind::PositionalOrKeyword, nb::object(), nb::str("str")},
                    Param{"settings", ql::Kind::PositionalOrKeyword, nb::object(),
                          nb::str("pydantic_ai.settings.ModelSettings | None")}},
                   any_model, get_model_doc);
    return abstract_typed(cls, "get_default_model_name", {Param{"self"}}, ql::builtin("str"), default_name_doc);
}

// pydantic Field(description=...)
inline nb::object described(const char *description) {
    return shared.pydantic().attr("Field")(nb::arg("description") = description);
}

// Builds a pydantic-ai Agent. The library's current release takes the output
// retry allowance through `retries={'output': n}`.
inline nb::object agent_with_output_retries(nb::handle model, nb::dict kwargs, nb::handle output_retries) {
    nb::dict retries;
    retries["output"] = output_retries;
    kwargs["retries"] = retries;
    return shared.pydantic_ai().attr("Agent")(model, **kwargs);
}

// ModelSettings holding only the temperature.
inline nb::object temperature_settings(nb::handle temperature) {
    return shared.pydantic_ai_settings().attr("ModelSettings")(nb::arg("temperature") = temperature);
}

// The LLM switch, read as every other user of a model reads it (settings.h).
inline bool llm_enabled() { return quor::llm_enabled(); }

// The first vendor key that is set and not empty, in the order AGENT_API_KEY
// (a Google key), GOOGLE_API_KEY, OPENAI_API_KEY, ANTHROPIC_API_KEY; later keys
// are not read. Returns the vendor (0 Google, 1 OpenAI, 2 Anthropic) or -1.
inline int first_vendor_key(nb::object &key) {
    static const std::pair<const char *, int> order[] = {
        {"AGENT_API_KEY", 0}, {"GOOGLE_API_KEY", 0}, {"OPENAI_API_KEY", 1}, {"ANTHROPIC_API_KEY", 2}};
    nb::object environ = shared.os().attr("environ");
    for (auto [var, vendor] : order) {
        nb::object v = environ.attr("get")(var);
        if (!v.is_none() && ql::truth(v)) {
            key = v;
            return vendor;
        }
    }
    return -1;
}

using ql::documented;

// A process-wide agent holder: a plain class with ClassVar `_instance` and the
// class methods get_instance and reset. `vendor_classes` returns the three
// agent classes (Google, OpenAI, Anthropic) when an agent is first built.
template <typename Vendors>
nb::object provider_class(const char *name, nb::handle module, const char *doc, nb::handle instance_type,
                          Vendors vendor_classes) {
    const std::string mod = nb::cast<std::string>(module.attr("__name__"));
    auto get_instance = [vendor_classes](nb::handle cls) -> nb::object {
        if (!llm_enabled()) return nb::none();
        nb::object held = cls.attr("_instance");
        if (!held.is_none()) return held;
        nb::object key;
        int vendor = first_vendor_key(key);
        if (vendor < 0) return nb::none();
        nb::object agent = vendor_classes()[vendor](nb::arg("api_key") = key);
        nb::setattr(cls, "_instance", agent);
        return agent;
    };
    auto reset = [](nb::handle cls) { nb::setattr(cls, "_instance", nb::none()); };
    nb::handle typing = shared.typing();
    return ql::Class(name, module)
        .doc(doc)
        .annotation("_instance", typing.attr("ClassVar")[ql::optional(instance_type)])
        .attr("_instance", nb::none())
        .function_member("get_instance",
                         ql::make_typed_function(nb::cpp_function(get_instance, nb::name("get_instance")), "get_instance",
                                                 std::string(name) + ".get_instance", mod,
                                                 ql::typed_params<decltype(get_instance)>({Param{"cls"}}),
                                                 ql::optional(instance_type), doc::get_instance),
                         2)
        .function_member("reset", documented(native("reset", std::string(name) + ".reset", mod, reset, {Param{"cls"}}), doc::reset), 2)
        .build();
}

// asyncio.gather(*tasks, return_exceptions=True)
inline nb::object gather_all(nb::handle tasks) {
    nb::object gather = shared.asyncio().attr("gather");
    return gather(*nb::tuple(tasks), nb::arg("return_exceptions") = true);
}

inline bool is_base_exception(nb::handle h) { return PyExceptionInstance_Check(h.ptr()); }

// "ClassName: message", the way a section failure is reported.
inline std::string class_and_message(nb::handle exc) {
    return text(nb::handle((PyObject *)Py_TYPE(exc.ptr())).attr("__name__")) + ": " + text(exc);
}

}  // namespace quor::agents

namespace quor::agents {
// Sets the code-fix orchestration (regions of blamed states, the concurrent fix
// and reconciliation runs) on the module quor_lumbrel.agent.agent_utils.
void add_code_fix_runs(nanobind::module_ &agent_utils);
}  // namespace quor::agents
