// quor_lumbrel.agent.prompts.utils: Jinja2 prompt templates from a package
// data file, arranged by agent key and template type.
#include "ql/checked.h"
#include "quor_lumbrel/agent/agent_common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref jinja2{"jinja2", "jinja2"};
};
ql::ModuleState<State> S("quor_lumbrel.agent.prompts.utils");
}  // namespace


namespace {
namespace nb = nanobind;
using quor::agents::raise;
using ql::text;

// Checks two levels: the root and the entry of each agent. Template names and values are not
// inspected here; render reports a missing one when it is asked for.
void validate_structure(nb::handle self, nb::handle data) {
    (void)self;
    if (!PyDict_Check(data.ptr())) raise(PyExc_TypeError, "YAML root must be a dictionary");
    // Stops at the first bad entry: with {"a": {}, "b": "text"} the TypeError names agent b.
    for (auto [key, value] : ql::checked<nb::dict>(data, "data"))
        if (!PyDict_Check(value.ptr())) raise(PyExc_TypeError, "Agent '" + text(key) + "' must be a dictionary");
}

// `prompts` is set last, so a new loader whose file fails the check raises without ever holding
// the unchecked data.
void loader_init(nb::handle self, nb::object filename) {
    nb::object data = quor::agents::load_agent_data(filename);
    // With autoescape on, values passed to render are HTML-escaped (a < sign becomes &lt;), while
    // the template's own text is left as written.
    nb::setattr(self, "env", S.jinja2().attr("Environment")(nb::arg("autoescape") = true));
    // Called through the object, so a subclass can replace the check.
    self.attr("_validate_structure")(data);
    nb::setattr(self, "prompts", data);
}

nb::object render(nb::handle self, nb::object agent_key, nb::object template_type, nb::kwargs kwargs) {
    nb::object agent = self.attr("prompts").attr("get")(agent_key);
    // The truth test covers both a missing agent (None) and an agent with an empty dictionary, so
    // the next lookup runs on a filled entry.
    if (!ql::truth(agent)) raise(PyExc_ValueError, "Agent key '" + text(agent_key) + "' not found.");
    nb::object tmpl = agent.attr("get")(template_type);
    // An empty template counts as missing too, and the message names both keys.
    if (!ql::truth(tmpl))
        raise(PyExc_ValueError,
              "Template type '" + text(template_type) + "' not found for agent '" + text(agent_key) + "'.");
    // The template is compiled at each call, through the environment made in loader_init. A
    // variable that the template uses but the caller does not pass renders as empty text, Jinja2's
    // default.
    return self.attr("env").attr("from_string")(ql::to_str(tmpl)).attr("render")(**kwargs);
}

}  // namespace

QL_MODULE("quor_lumbrel.agent.prompts.utils", m) {
    using quor::agents::Param;
    const char *mod = "quor_lumbrel.agent.prompts.utils";
    nb::object str_t = ql::builtin("str");
    nb::dict fields;
    fields["system"] = str_t;
    fields["user"] = str_t;
    nb::object AgentPrompts = ql::make_typed_dict("AgentPrompts", m, fields);
    AgentPrompts.attr("__doc__") = "The two prompt templates of one agent: its system and its user prompt.";
    m.attr("AgentPrompts") = AgentPrompts;
    // A dictionary type for annotations, from agent key to the two templates; nothing is checked
    // against it at run time.
    m.attr("PromptStorage") = ql::builtin("dict")[nb::make_tuple(str_t, AgentPrompts)];
    m.attr("PromptLoader") =
        ql::Class("PromptLoader", m)
            .doc("Prompt templates read from a data file of the package (`filename`), by agent key and template "
                 "type (\"system\", \"user\").")
            .method("__init__", &loader_init, nb::arg("self"), nb::arg("filename"), ql::hints({{"filename", ql::builtin("str")}}))
            .function_member("render",
                             quor::agents::documented(quor::agents::typed_native("render", "PromptLoader.render", mod, &render,
                                        {Param{"self"}, Param{"agent_key", ql::Kind::PositionalOrKeyword, {}, str_t},
                                         Param{"template_type", ql::Kind::PositionalOrKeyword, {}, str_t},
                                         Param{"kwargs", ql::Kind::VarKeyword, {}, nb::str("Any")}},
                                        str_t,
                                        nb::arg("self"), nb::arg("agent_key").none(), nb::arg("template_type").none(), nb::arg("kwargs")),
                                 "The template `template_type` of agent `agent_key`, rendered with the keyword "
                                 "arguments.\n\nRaises\n------\nValueError\n    When the file has no such agent "
                                 "or template."),
                             0)
            .method("_validate_structure", &validate_structure, nb::arg("self"), nb::arg("data").none())
            .build();
}
