#include "agent_support.h"
#include "ql/convert.h"

namespace qfix {

std::string text(nb::handle x) { return nb::cast<std::string>(ql::to_str(x)); }

bool truthy(nb::handle x) { return ql::truth(x); }

std::string fixed3(nb::handle x) {
    return nb::cast<std::string>(ql::builtin("format")(x, ".3f"));
}

std::string join_text(nb::handle items) {
    std::string out;
    bool first = true;
    for (nb::handle item : items) {
        if (!first) out += ", ";
        out += text(item);
        first = false;
    }
    return out;
}

nb::object get(nb::handle mapping, const char *key, nb::handle default_) {
    return mapping.attr("get")(key, default_);
}

std::string xml(nb::handle obj, const char *root_tag, const char *item_tag) {
    nb::object fmt = pai().attr("format_as_xml");
    nb::object r = item_tag ? fmt(obj, nb::arg("root_tag") = root_tag, nb::arg("item_tag") = item_tag)
                            : fmt(obj, nb::arg("root_tag") = root_tag);
    return nb::cast<std::string>(r);
}

std::string xml_record(nb::handle dataset_id, const char *key, const std::string &value, const char *root_tag) {
    nb::dict record;
    record["dataset_id"] = dataset_id;
    record[key] = nb::str(value.c_str(), value.size());
    return xml(record, root_tag);
}

void raise(nb::handle type, const std::string &message, nb::handle cause) {
    nb::object exc = nb::borrow(type)(nb::str(message.c_str(), message.size()));
    if (cause.is_valid()) PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw nb::python_error();
}

void retry(const std::string &message, nb::handle cause) { raise(pai().attr("ModelRetry"), message, cause); }

void check_parses(nb::handle code, const std::string &tail, bool structure_retries) {
    try {
        imp("ast").attr("parse")(code);
    } catch (nb::python_error &e) {
        nb::object err = nb::borrow(e.value());
        if (e.matches(PyExc_SyntaxError)) {
            nb::object lineno = nb::getattr(err, "lineno", nb::none());
            std::string line = (lineno.is_none() || !truthy(lineno)) ? "unknown" : text(lineno);
            retry("Syntax error on line " + line + ": " + text(err.attr("msg")) + tail, err);
        }
        if (structure_retries && (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)))
            retry("Invalid code structure: " + text(err) + ". Please provide valid Python code.", err);
        if (structure_retries && (e.matches(PyExc_MemoryError) || e.matches(PyExc_RecursionError)))
            retry("Code is too complex to parse: " + text(err) + ". Please simplify the code.", err);
        throw;
    }
}

nb::object vendor_model(nb::handle self, nb::handle api_key, nb::handle model_name, nb::handle temperature) {
    nb::object name = (model_name.is_none() || !truthy(model_name)) ? self.attr("get_default_model_name")()
                                                                     : nb::borrow(model_name);
    nb::object settings = imp("pydantic_ai.settings").attr("ModelSettings")(nb::arg("temperature") = temperature);
    return self.attr("get_model")(nb::arg("api_key") = api_key, nb::arg("model_name") = name,
                                  nb::arg("settings") = settings);
}

nb::object make_agent(nb::handle model, nb::handle system_prompt, nb::handle output_type, nb::handle deps_type,
                      nb::handle retries) {
    // The pinned pydantic-ai takes the output-retry budget as retries={"output": n}.
    nb::dict budget;
    budget["output"] = retries;
    nb::object Agent = pai().attr("Agent")[nb::make_tuple(deps_type, output_type)];
    return Agent(model, nb::arg("system_prompt") = system_prompt, nb::arg("output_type") = output_type,
                 nb::arg("retries") = budget, nb::arg("deps_type") = deps_type);
}

ql::Class &vendor_hooks(ql::Class &cls) {
    return cls.abstract_method("get_model", {{"self"}, {"api_key"}, {"model_name"}, {"settings"}})
        .abstract_method("get_default_model_name", {{"self"}});
}

void document_vendor_hooks(nb::handle cls) {
    cls.attr("get_model").attr("__doc__") = "Get a model based on the provided API key, model name, and settings.";
    cls.attr("get_default_model_name").attr("__doc__") = "Get the default model name for the agent.";
}

ql::Coro run_or_invalid(nb::object pending_run) {
    nb::object failure;
    try {
        co_return co_await ql::await(pending_run);
    } catch (nb::python_error &e) {
        if (!gave_up(e.value())) throw;
        failure = nb::borrow(e.value());
    }
    raise_invalid(failure);
}

bool gave_up(nb::handle exc) {
    nb::object umb = imp("pydantic_ai.exceptions").attr("UnexpectedModelBehavior");
    return PyObject_IsInstance(exc.ptr(), umb.ptr()) == 1;
}

void raise_invalid(nb::handle cause) {
    raise(imp("quor_lumbrel.agent.code_fix_base_agent").attr("InvalidPythonCodeError"),
          "Agent failed to produce valid Python code after multiple attempts.", cause);
}

}  // namespace qfix
