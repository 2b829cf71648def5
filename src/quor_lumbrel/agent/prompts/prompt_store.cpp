// quor_lumbrel.agent.prompts.prompt_store: named system prompts from the
// package data file system_prompt.yml, read afresh at every call so an edited
// file is seen at once.
#include "quor_lumbrel/agent/agent_common.h"

namespace {
namespace nb = nanobind;

nb::object get_prompt(nb::object prompt_name) {
    nb::object value;
    try {
        nb::object data = quor::agents::load_agent_data(nb::str("system_prompt.yml"));
        value = data.attr("get")(prompt_name);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // Raised while the first is handled: the first stays attached as its context.
        nb::object first = nb::borrow(e.value());
        nb::object wrapped = nb::handle(PyExc_Exception)("Unable to open config");
        PyException_SetContext(wrapped.ptr(), first.release().ptr());
        PyErr_SetRaisedException(wrapped.release().ptr());
        throw nb::python_error();
    }
    if (value.is_none()) quor::agents::raise(PyExc_Exception, "Prompt '" + ql::text(prompt_name) + "' not found in config");
    return value;
}

}  // namespace

QL_MODULE("quor_lumbrel.agent.prompts.prompt_store", m) {
    ql::def(m, "get_prompt", &get_prompt, nb::arg("prompt_name"),
            ql::hints({{"prompt_name", ql::builtin("str")}, {"return", ql::builtin("str")}}),
            "The system prompt named `prompt_name` in the package's prompt file, read afresh at each call.\n\n"
            "Raises\n------\nException\n    \"Unable to open config\" when the file cannot be read, or "
            "\"Prompt '<name>' not found in config\".");
}
