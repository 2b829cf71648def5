// Small helpers shared by the daemon's modules (private to quor_lumbrel.engine.daemons).
#pragma once
#include "ql/classes.h"
#include "ql/coro.h"
#include "ql/module.h"
#include "ql/convert.h"
#include "ql/probe.h"
#include "ql/context.h"
#include "ql/state.h"
#include "quor_lumbrel/engine/typed_members.h"
#include "quor_lumbrel/engine/implementations/scanner/scan_guard.h"

namespace quor::daemons {
namespace nb = nanobind;
using ql::imp;

inline const char *kUtils = "quor_lumbrel.engine.daemons.utils";
inline const char *kHandlers = "quor_lumbrel.engine.daemons.request_handlers.handlers";

// What these helpers call outside themselves, kept by the daemons package
// (utils.cpp owns the instance); `utils` is the package's submodule, whose
// names are read at each call so that a replaced one is seen.
struct SharedRefs {
    ql::Ref sys{"sys", "sys"};
    ql::Ref json{"json", "json"};
    ql::Ref traceback{"traceback", "traceback"};
    ql::Ref utils{"utils", "quor_lumbrel.engine.daemons.utils"};
};
extern ql::ModuleState<SharedRefs> shared;

inline nb::object utils(const char *name) { return shared.utils().attr(name); }

// One write of text and a line feed on standard output, not flushed.
inline void output(const std::string &text) {
    nb::object out = shared.sys().attr("stdout");
    if (!out.is_none()) out.attr("write")(text + "\n");
}
inline void output(nb::handle text) { output(ql::text(text)); }

inline std::string exc_type_name(nb::handle exc) {
    return nb::cast<std::string>(nb::borrow(exc).type().attr("__name__"));
}
// "<TypeName>: <message>", the form of dashboard error reports.
inline std::string type_and_message(nb::handle exc) { return exc_type_name(exc) + ": " + ql::text(exc); }

// The message, or the representation when the message is empty.
inline nb::object message_or_repr(nb::handle exc) {
    nb::str s = nb::str(exc);
    if (nb::len(s) == 0) return nb::repr(exc);
    return std::move(s);
}

// The formatted traceback as a list of texts, each ending in a line feed.
inline nb::object traceback_lines(nb::handle exc) {
    return shared.traceback().attr("format_exception")(exc);
}

// The error's own `message` attribute when it has one, else its text.
inline nb::object own_message(nb::handle exc) {
    nb::object m = nb::getattr(exc, "message", nb::none());
    if (!m.is_none()) return m;
    return nb::str(exc);
}

// What a request's value is, in the words of JSON, for the texts that refuse
// it ("an object", "a list", "a number", ...).
inline std::string json_kind(nb::handle v) {
    if (v.is_none()) return "null";
    if (PyBool_Check(v.ptr())) return std::string("a boolean");
    if (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return "a number";
    if (PyUnicode_Check(v.ptr())) return "a text";
    if (PyDict_Check(v.ptr())) return "an object";
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) return "a list";
    return std::string("a ") + Py_TYPE(v.ptr())->tp_name;
}

// True when the caught error is an ordinary one (an Exception, not an exit or interrupt request).
inline bool is_ordinary(nb::python_error &e) { return e.matches(PyExc_Exception); }

// True when the caught error may be one that the user's own objects raised
// (a model that a test or a root-cause search runs): an ordinary error, or an
// exception of another base of the user's (a class of its own, GeneratorExit,
// a BaseExceptionGroup), which fails that request as an ordinary error does.
// An exit request and an interrupt keep their own ways out.
inline bool raised_by_user_objects(nb::python_error &e) {
    return !e.matches(PyExc_SystemExit) && !e.matches(PyExc_KeyboardInterrupt);
}

// request[key], raising KeyError('key') like a mapping lookup.
inline nb::object item(nb::handle mapping, nb::handle key) {
    PyObject *r = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
inline nb::object item(nb::handle mapping, const char *key) { return item(mapping, nb::str(key)); }

// mapping.get(key) (None when missing or when mapping is not a dict).
inline nb::object get(nb::handle mapping, const char *key) {
    if (!PyDict_Check(mapping.ptr())) return nb::none();
    PyObject *r = PyDict_GetItemString(mapping.ptr(), key);
    return r ? nb::borrow(r) : nb::none();
}

// An ordered dict literal: make_dict({{"type", nb::str("pong")}, {"result", nb::none()}}).
inline nb::dict make_dict(std::initializer_list<std::pair<const char *, nb::object>> items) {
    nb::dict d;
    for (auto &kv : items) d[kv.first] = kv.second;
    return d;
}

inline nb::object publish(nb::handle adict, nb::handle publisher) {
    return utils("publish_json")(adict, publisher);
}

// Where the daemon is, as its SIGINT handler reads it. While the daemon serves
// requests, SIGINT interrupts the user's script that a scan runs and nothing
// else (as a notebook kernel's interrupt does); idle, the interrupt ends the
// daemon. Mutable by nature: the request loop and the handler write it, on the
// main thread only.
struct InterruptState {
    bool serving_request = false;
    int user_script_depth = 0;
    // Set when the daemon's handler raised KeyboardInterrupt into the request's script.
    bool script_interrupted = false;
};
inline InterruptState interrupt_state;

// Whether an interrupt came while the request's script ran: through the
// daemon's handler, or while the user's code ran, when the interpreter's
// own handler is in place and the scan notes the interrupt.
inline bool script_interrupted() {
    return interrupt_state.script_interrupted || quor::scanner::guard_state.host_interrupted;
}

// Marks the stretch of a request in which the user's script runs.
struct UserScriptRuns {
    UserScriptRuns() {
        if (interrupt_state.user_script_depth++ > 0) return;
        interrupt_state.script_interrupted = false;
        quor::scanner::guard_state.host_interrupted = 0;
    }
    ~UserScriptRuns() { --interrupt_state.user_script_depth; }
    UserScriptRuns(const UserScriptRuns &) = delete;
    UserScriptRuns &operator=(const UserScriptRuns &) = delete;
};

using ql::contains;

inline nb::object json_dumps(nb::handle o) { return shared.json().attr("dumps")(o); }

// A module function with a declared signature (`params`) whose callable is
// `target`, returning `returns` when that is given.
inline nb::object fn(nb::module_ &m, const char *name, nb::object target, std::vector<ql::Param> params,
                     const char *doc = nullptr, nb::handle returns = nb::handle()) {
    std::string module = nb::cast<std::string>(m.attr("__name__"));
    nb::object f = returns.is_valid() ? ql::make_typed_function(target, name, name, module, std::move(params), returns, doc)
                                      : ql::make_function(target, name, name, module, std::move(params), doc);
    m.attr(name) = f;
    return f;
}

// Declares that a module function takes no argument: a function built without
// parameters otherwise presents itself to inspect as taking anything.
inline nb::object takes_nothing(nb::object f) {
    // built when asked for: the daemon's start-up does not load inspect
    ql::declare_no_parameters(f);
    return f;
}

// Imports `module` when it is there; a missing module (of ours or a library) gives None.
inline nb::object try_import(const char *module) { return ql::import_if_installed(module); }


// The types of the parameters the daemon's functions share, by name, with
// `own` (the result's type and any parameter typed otherwise) taking
// precedence: ql::hints(daemon_hints({{"return", ...}})) leaves out the names
// a function does not declare.
inline ql::hints daemon_hints(std::initializer_list<std::pair<std::string, nb::object>> own = {}) {
    // The request socket; zmq is loaded before any of the daemon's modules.
    nb::object socket = ql::subscript(imp("zmq").attr("Socket"), ql::builtin("bytes"));
    ql::hints h = quor::typed::merged({
        {"action_json", "dict[str, Any]"},
        // The handlers only send on the reply socket: any object that sends JSON will do.
        {"publisher_socket", "quor_lumbrel.engine.daemons.utils.SendJsonProtocol"},
        {"publisher", "quor_lumbrel.engine.daemons.utils.SendJsonProtocol"},
        {"adict", "dict[str, Any]"},
        {"payload", "dict[str, Any]"},
        {"query_args", "dict[str, Any]"},
        {"context", "quor_lumbrel.engine.daemons.utils.DaemonContext"},
        {"scan_results_dict",
         "dict[str, quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult]"},
        {"test_results_dict", "dict[str, dict[str, Any]]"},
        {"scan_results", "quor_lumbrel.engine.interfaces.scanner.scan_results.AbstractCodeScannerResult"},
        {"telemetry", "quor_lumbrel.engine.telemetry.base_telemetry.BaseTelemetry | None"},
        {"code_scanner", "quor_lumbrel.engine.interfaces.scanner.code_scanner.AbstractCodeScanner"},
        {"recommender_repository",
         "quor_lumbrel.engine.implementations.test_recommenders.recommender_repository.RecommenderRepository"},
        {"test_recommender_repository",
         "quor_lumbrel.engine.implementations.test_recommenders.recommender_repository.RecommenderRepository | None"},
        {"rca_recommender", "quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender.AbstractRCARecommender"},
        {"rca_repo", "quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender.AbstractRCARecommender | None"},
        {"test_runner", "quor_lumbrel.engine.interfaces.runners.abstract_runner.ContextAwareAbstractRunner | None"},
        {"produce_recommendations", "bool"},
        {"max_tests", "int"},
        {"line_number", "int | None"},
        {"test_config", "dict[str, Any]"},
        {"rca_config", "dict[str, Any]"},
        {"path", "str"},
        {"filename", "str"},
        {"workspace_folder", "str | None"},
        {"text", "object"},
        {"section", "str"},
        {"key", "str"},
        {"error_msg", "str"},
        {"event_type", "str"},
        {"label", "str | None"},
    }, own);
    for (const char *name : {"subscriber"}) {
        bool given = false;
        for (auto &kv : own) given = given || kv.first == name;
        if (!given) h.items.emplace_back(name, socket);
    }
    return h;
}

// `params` with the types daemon_hints gives their names.
inline std::vector<ql::Param> typed_params(std::vector<ql::Param> params,
                                           std::initializer_list<std::pair<std::string, nb::object>> own = {}) {
    ql::hints h = daemon_hints(own);
    for (ql::Param &p : params)
        for (auto &[name, type] : h.items)
            if (name == p.name) p.annotation = type;
    return params;
}

}  // namespace quor::daemons
