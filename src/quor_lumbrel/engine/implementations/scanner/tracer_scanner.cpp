// quor_lumbrel.engine.implementations.scanner.tracer_scanner: runs the user's
// code under the interpreter's C-level trace hook and turns what it produces
// into states. The Python class is a thin face over quor::scanner::Core.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "quor_lumbrel/engine/entities/scanner/state_factory.h"
#include "scan_guard.h"
#include "tracer_core.h"

#include <string>

#include "opcode.h"

namespace {
namespace nb = nanobind;
using quor::scanner::Core;

constexpr const char *kMod = "quor_lumbrel.engine.implementations.scanner.tracer_scanner";
PyObject *s_core = nullptr;

}  // namespace

namespace quor::scanner {
Core &core_of(nb::handle tracer) {
    PyObject *c = PyObject_GetAttr(tracer.ptr(), s_core);
    if (!c) throw nb::python_error();
    nb::object co = nb::steal(c);
    return nb::cast<Core &>(co);
}
}  // namespace quor::scanner

namespace {
using quor::scanner::tracer_state;

PyFrameObject *as_frame(nb::handle f) {
    if (!PyFrame_Check(f.ptr())) throw nb::type_error("a frame object is required");
    return (PyFrameObject *)f.ptr();
}

int event_code(nb::handle event) {
    std::string e = nb::cast<std::string>(event);
    if (e == "call") return PyTrace_CALL;
    if (e == "return") return PyTrace_RETURN;
    if (e == "line") return PyTrace_LINE;
    return -1;
}

nb::object core_object(nb::handle self) { return nb::steal(PyObject_GetAttr(self.ptr(), s_core)); }

void tracer_init(nb::handle self, nb::handle skip_module_paths, nb::handle user_code_cache) {
    nb::object core_obj = nb::module_::import_(kMod).attr("_TracerCore")();
    Core &c = nb::cast<Core &>(core_obj);
    c.self_obj = core_obj.ptr();
    c.init(skip_module_paths, user_code_cache);
    nb::module_ mod = nb::module_::import_(kMod);
    c.UnableError = mod.attr("UnabletoGetSourceError");
    c.logger = tracer_state.logging().attr("getLogger")(kMod);
    nb::module_ mh = nb::module_::import_("quor_lumbrel.engine.implementations.scanner.model_handlers");
    nb::dict handlers;
    handlers["fit"] = mh.attr("handle_model_fit");
    handlers["predict"] = mh.attr("handle_model_predict");
    handlers["evaluate"] = mh.attr("handle_model_evaluate");
    c.handlers = handlers;
    if (PyObject_SetAttr(self.ptr(), s_core, core_obj.ptr()) < 0) throw nb::python_error();
    // the base class initialiser
    nb::module_::import_("quor_lumbrel.engine.interfaces.scanner.code_scanner")
        .attr("AbstractCodeTracer")
        .attr("__init__")(self);
}

// The import statements of the scanned text, in the order the statement map's
// import listing gives them. The tree is the one just parsed for the text
// (reached from any mapped statement), so the text is not parsed twice.
nb::object imports_of(Core &c, nb::handle parser, nb::handle cmd) {
    nb::object mappings = parser.attr("line_mappings");
    nb::object module;
    for (nb::handle node : nb::iter(mappings.attr("values")())) {
        module = node.attr("root")();
        break;
    }
    if (!module.is_valid()) return tracer_state.AstParser().attr("get_imports")(cmd);
    nb::object import_types = nb::make_tuple(tracer_state.Import(), tracer_state.ImportFrom());
    std::vector<nb::object> to_visit;
    for (nb::handle child : module.attr("get_children")()) to_visit.push_back(nb::borrow(child));
    nb::list lines;
    while (!to_visit.empty()) {
        nb::object node = std::move(to_visit.back());
        to_visit.pop_back();
        if (nb::isinstance(node, import_types)) lines.append(node.attr("as_string")());
        for (nb::handle child : node.attr("get_children")()) to_visit.push_back(nb::borrow(child));
    }
    return nb::str("\n").attr("join")(lines);
}

nb::object tracer_scan(nb::handle self, nb::handle cmd, nb::handle scan_globals, nb::handle scan_locals) {
    Core &c = quor::scanner::core_of(self);
    c.cmd = nb::borrow(cmd);
    c.unstructured_targets = nb::dict();
    c.loop_vars = nb::set();
    // Targets of an earlier scan's tuple statement that no return took are
    // not this scan's.
    c.return_tuple_var.attr("set")(nb::none());
    c.keep_text_lines();
    c.text_parser = nb::object();
    c.parser_dict.attr("clear")();
    c.frame_id_index.clear();
    nb::object parser, imports;
    if (c.parsed_text.is_valid() && PyUnicode_CheckExact(cmd.ptr()) &&
        PyUnicode_Compare(c.parsed_text.ptr(), cmd.ptr()) == 0) {
        // A fresh parser per scan still, holding a copy of the kept map: the
        // tree is only read once built, and what one scan records in its map
        // (unmapped lines read by index) stays out of the next.
        parser = tracer_state.AstParser()();
        parser.attr("line_mappings") = c.parsed_map.attr("copy")();
        imports = c.parsed_imports;
        c.text_parser = parser;
    } else {
        c.forget_text();
        parser = tracer_state.AstParser()();
        c.parser_dict["<string>"] = parser;
        parser.attr("parse_source")(cmd);
        imports = imports_of(c, parser, cmd);
        if (PyUnicode_CheckExact(cmd.ptr())) {
            c.parsed_text = nb::borrow(cmd);
            c.parsed_map = parser.attr("line_mappings").attr("copy")();
            c.parsed_imports = imports;
            for (nb::handle node : nb::iter(c.parsed_map.attr("values")()))
                if (!node.is_none()) c.text_nodes.insert(node.ptr());
            c.text_parser = parser;
        }
    }
    c.parser_dict["<string>"] = parser;
    c.scan_results = tracer_state.CodeScannerResult()();
    c.scan_results.attr("imports") = imports;
    c.user_functions.attr("clear")();
    c.frame_stack_cache.attr("clear")();
    c.default_base_frame = nb::none();
    c.reset_native();
    nb::object me = nb::borrow(self);
    me.attr("run")(nb::arg("cmd") = cmd, nb::arg("scan_globals") = scan_globals,
                   nb::arg("scan_locals") = scan_locals);
    me.attr("remove_nameless_states")();
    c.scan_results.attr("remove_invalid_modelstates")();
    me.attr("clean_up_loop_vars")();
    return c.scan_results;
}

// The file of the scanned script (or ""): it counts as the user's code
// wherever it lives.
nb::object scanned_script(Core &c, nb::handle globals) {
    nb::object script = nb::str("");
    c.scanned_files.clear();
    if (PyDict_Check(globals.ptr())) {
        PyObject *f = PyDict_GetItemString(globals.ptr(), "__file__");
        if (f && PyUnicode_Check(f)) {
            script = nb::borrow(f);
            nb::handle path = tracer_state.path();
            c.scanned_files.push_back(
                nb::cast<std::string>(path.attr("normcase")(path.attr("abspath")(script))));
        }
    }
    return script;
}

// The trace hook of threads the script starts: each is traced for this run
// from its first event.
nb::object make_thread_hook(Core *cp, nb::object ticket, uint64_t run_id, nb::object prev_thread_trace) {
    return nb::cpp_function(
        [cp, ticket, run_id, prev_thread_trace](nb::handle frame, nb::handle event, nb::handle arg) -> nb::object {
            if (!cp->active || cp->run_id != run_id || !PyFrame_Check(frame.ptr())) return nb::none();
            // First event of a new thread: the thread is traced for this run.
            cp->trace_this_thread();
            if (cp->tool_id >= 0) {
                // The monitoring events reach it already; the thread trace
                // hook that was installed before the scan takes over its slot.
                PyEval_SetTrace(nullptr, nullptr);
                if (prev_thread_trace.is_none()) return nb::none();
                tracer_state.sys().attr("settrace")(prev_thread_trace);
                return prev_thread_trace(frame, event, arg);
            }
            PyEval_SetTrace(quor::scanner::c_trace, ticket.ptr());
            int what = event_code(event);
            if (what >= 0 && cp->dispatch((PyFrameObject *)frame.ptr(), what, arg.ptr()) < 0)
                throw nb::python_error();
            return nb::none();
        },
        nb::arg("frame"), nb::arg("event"), nb::arg("arg").none());
}

// The interpreter finds the line of a line event by walking its code's line
// table from the start whenever the line lies far from where the
// instruction's place predicts it, which holds for most lines of a long
// module. One long module code would make every line event cost in
// proportion to its place in the text, and the run grow with the square of
// the script. A long text therefore runs as consecutive parts, module codes
// of about kPartLines lines each, one after the other in the same namespace:
// the same statements in the same order, with the same line numbers and the
// same compiler flags. A text of fewer than kWholeLines line breaks runs
// whole (the scan's text ends in a line of its own, so a script of 999 lines
// that ends in a line break is past the threshold).
constexpr Py_ssize_t kPartLines = 200;
constexpr Py_ssize_t kWholeLines = 1000;

// Whether a module code sets up `__annotations__` as it starts: the compiler
// gives a module that holds an annotated assignment of any target outside
// function and class bodies (in compound statements' bodies too) this
// instruction, which makes the dictionary when the namespace holds none.
// The instructions are read unspecialised, their inline caches zeros, so
// every even byte is an opcode or a cache.
bool sets_up_annotations(nb::handle code) {
    nb::object bytes = nb::steal(PyCode_GetCode((PyCodeObject *)code.ptr()));
    if (!bytes.is_valid()) throw nb::python_error();
    const unsigned char *b = (const unsigned char *)PyBytes_AS_STRING(bytes.ptr());
    for (Py_ssize_t u = 0; u + 1 < PyBytes_GET_SIZE(bytes.ptr()); u += 2)
        if (b[u] == SETUP_ANNOTATIONS) return true;
    return false;
}

// A part whose own set-up of `__annotations__` is a no-op: the text's
// dictionary is set up once before its first part (parts_runner), so a later
// part finds it gone where the text deleted it, as the one module would.
nb::object without_annotation_setup(nb::object part) {
    nb::object bytes = nb::steal(PyCode_GetCode((PyCodeObject *)part.ptr()));
    if (!bytes.is_valid()) throw nb::python_error();
    std::string units(PyBytes_AS_STRING(bytes.ptr()), (size_t)PyBytes_GET_SIZE(bytes.ptr()));
    bool changed = false;
    for (size_t u = 0; u + 1 < units.size(); u += 2)
        if ((unsigned char)units[u] == SETUP_ANNOTATIONS) {
            units[u] = (char)NOP;
            units[u + 1] = 0;
            changed = true;
        }
    if (!changed) return part;
    return part.attr("replace")(nb::arg("co_code") = nb::bytes(units.data(), units.size()));
}

// The codes that run a text: a tuple of its parts, or of `whole` alone, and
// whether `__annotations__` is set up before the first part.
struct TextCodes {
    nb::object codes;
    bool annotations = false;
};

TextCodes text_parts(nb::handle cmd, nb::handle whole, nb::handle locals) {
    TextCodes alone{nb::make_tuple(whole), false};
    if (!PyUnicode_CheckExact(cmd.ptr()) || !PyCode_Check(whole.ptr())) return alone;
    Py_ssize_t lines = PyUnicode_Count(cmd.ptr(), nb::str("\n").ptr(), 0, PY_SSIZE_T_MAX);
    if (lines < 0) throw nb::python_error();
    if (lines < kWholeLines) return alone;
    auto *co = (PyCodeObject *)whole.ptr();
    // The set-up is made here by the interpreter's rule for a plain
    // dictionary; another mapping's own lookups run as the module runs them.
    bool annotations = sets_up_annotations(whole);
    if (annotations && !PyDict_CheckExact(locals.ptr())) return alone;
    nb::module_ ast = nb::module_::import_("ast");
    nb::object builtins_compile = ql::builtin("compile");
    int future = co->co_flags & PyCF_MASK;
    nb::object tree = builtins_compile(cmd, "<string>", "exec", nb::int_(PyCF_ONLY_AST | future), true);
    nb::object body = tree.attr("body");
    if (!PyList_Check(body.ptr())) return alone;
    nb::object expr_t = ast.attr("Expr"), constant_t = ast.attr("Constant");
    // A part may not begin inside a line the one before ends on (that line
    // would have two line events), nor with a string expression (its module
    // would take it for its docstring).
    auto may_begin = [&](nb::handle stmt, long long prev_end) {
        if (ql::to_long(nb::object(stmt.attr("lineno"))) <= prev_end) return false;
        if (!Py_IS_TYPE(stmt.ptr(), (PyTypeObject *)expr_t.ptr())) return true;
        nb::object value = stmt.attr("value");
        return !(Py_IS_TYPE(value.ptr(), (PyTypeObject *)constant_t.ptr()) &&
                 PyUnicode_Check(nb::object(value.attr("value")).ptr()));
    };
    nb::object module_t = ast.attr("Module");
    nb::list parts;
    nb::list group;
    long long first = 0, prev_end = 0;
    auto close = [&] {
        if (nb::len(group) == 0) return;
        nb::object mod = module_t(nb::arg("body") = group, nb::arg("type_ignores") = nb::list());
        nb::object part = builtins_compile(mod, "<string>", "exec", nb::int_(future), true);
        parts.append(annotations ? without_annotation_setup(part) : part);
        group = nb::list();
    };
    Py_ssize_t n = PyList_GET_SIZE(body.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle stmt = PyList_GET_ITEM(body.ptr(), i);  // ql: checked
        long long line = ql::to_long(nb::object(stmt.attr("lineno")));
        if (nb::len(group) > 0 && line - first >= kPartLines && may_begin(stmt, prev_end)) close();
        if (nb::len(group) == 0) first = line;
        group.append(stmt);
        nb::object end = stmt.attr("end_lineno");
        prev_end = end.is_none() ? line : ql::to_long(end);
    }
    close();
    if (nb::len(parts) < 2) return alone;
    return TextCodes{nb::tuple(parts), annotations};
}

// Runs the parts of the text one after the other, as builtins.exec runs one
// code. A text with module-level annotations first gets its `__annotations__`
// as the module's own start would make it: only when the namespace holds none.
nb::object parts_runner(nb::object parts, bool annotations) {
    return nb::cpp_function(
        [parts, annotations](nb::handle globals, nb::handle locals) {
            if (annotations) {
                nb::str key("__annotations__");
                int has = PyDict_Contains(locals.ptr(), key.ptr());
                if (has < 0) throw nb::python_error();
                if (!has && PyDict_SetItem(locals.ptr(), key.ptr(), nb::dict().ptr()) < 0) throw nb::python_error();
            }
            nb::object run = ql::builtin("exec");
            for (nb::handle part : parts) run(part, globals, locals);
        },
        nb::arg("globals"), nb::arg("locals"));
}

void tracer_run(nb::handle self, nb::handle cmd, nb::handle scan_globals, nb::handle scan_locals) {
    nb::object core_obj = core_object(self);
    Core &c = nb::cast<Core &>(core_obj);
    nb::handle sys = tracer_state.sys(), threading = tracer_state.threading();
    // The text of the kept statement map runs its kept code when it would be
    // compiled with the same future features, and its parts suit the namespace.
    quor::scanner::CompileFlags flags = quor::scanner::take_compile_flags();
    bool kept_text = c.parsed_text.is_valid() && PyUnicode_CheckExact(cmd.ptr()) &&
                     PyUnicode_Compare(c.parsed_text.ptr(), cmd.ptr()) == 0;
    bool reuse = kept_text && c.parsed_code.is_valid() && c.parsed_code_flags == flags.flags;
    auto [code, globals, locals] =
        quor::scanner::user_script(reuse ? c.parsed_code : nb::borrow(cmd), scan_globals, scan_locals, flags);
    if (reuse && c.parsed_code_annotations && !PyDict_CheckExact(locals.ptr())) {
        reuse = false;
        code = quor::scanner::user_script(cmd, scan_globals, scan_locals, flags).code;
    }
    TextCodes text = reuse ? TextCodes{code, c.parsed_code_annotations} : text_parts(cmd, code, locals);
    nb::object parts = text.codes;
    if (kept_text && !reuse) {
        c.parsed_code = parts;
        c.parsed_code_flags = flags.flags;
        c.parsed_code_annotations = text.annotations;
    }

    // The script sees only its own path in sys.argv, as it would when run on
    // its own, and its file counts as the user's code wherever it lives.
    nb::object script = scanned_script(c, globals);
    nb::object had_argv = nb::bool_(nb::hasattr(sys, "argv"));
    nb::object old_argv = nb::hasattr(sys, "argv") ? nb::object(sys.attr("argv")) : nb::none();
    nb::list argv;
    argv.append(script);

    // Runs the text below a frame of interpreted library code (Thread.run
    // called on this thread, the thread is never started): the walk up the
    // function stack then ends at a frame whose file has no statement map.
    nb::object runner =
        PyTuple_GET_SIZE(parts.ptr()) == 1
            ? threading.attr("Thread")(nb::arg("target") = ql::builtin("exec"),
                                       nb::arg("args") = nb::make_tuple(nb::handle(PyTuple_GET_ITEM(parts.ptr(), 0)), globals, locals))  // ql: checked
            : threading.attr("Thread")(nb::arg("target") = parts_runner(parts, text.annotations),
                                       nb::arg("args") = nb::make_tuple(globals, locals));
    nb::object prev_trace = sys.attr("gettrace")();
    nb::object prev_thread_trace = threading.attr("gettrace")();
    Core *cp = &c;
    c.run_id = quor::scanner::next_run_id();
    c.set_scan_code(parts, globals);
    nb::object ticket = nb::module_::import_(kMod).attr("_ScanTicket")();
    {
        quor::scanner::Ticket &t = nb::cast<quor::scanner::Ticket &>(ticket);
        t.core = cp;
        t.run = c.run_id;
        t.core_obj = core_obj;
    }
    uint64_t run_id = c.run_id;
    nb::object thread_hook = make_thread_hook(cp, ticket, run_id, prev_thread_trace);

    sys.attr("argv") = argv;
    c.run_threads.clear();
    c.trace_this_thread();
    // The monitoring interface when a tool id is free (a trace function set
    // by a debugger stays in place beside it), else the C-level trace hook.
    bool monitored = c.attach_monitoring();
    c.active = true;
    threading.attr("settrace")(thread_hook);
    if (!monitored) PyEval_SetTrace(quor::scanner::c_trace, ticket.ptr());
    std::function<void(nb::handle)> put_back = quor::scanner::claim_put_back();
    std::function<void(nb::handle)> end_threads = quor::scanner::claim_end_threads();
    std::optional<nb::python_error> failure;
    try {
        quor::scanner::UserCodeRuns running(parts);
        runner.attr("run")();
    } catch (nb::python_error &e) {
        failure.emplace(std::move(e));
    }
    // A script ends as the interpreter ends it: the threads it started run
    // on, traced, until they end, and what they make is the scan's.
    // The scanning thread's own code is over: its wait is not traced (it is
    // library code, which may run with what the script did to the process).
    if (end_threads) {
        PyThreadState *me = PyThreadState_Get();
        c.run_threads.erase(std::remove(c.run_threads.begin(), c.run_threads.end(), me), c.run_threads.end());
        c.last_thread = nullptr;
        if (!monitored) PyEval_SetTrace(nullptr, nullptr);
        end_threads(failure ? failure->value() : nb::handle());
    }
    c.active = false;
    c.run_threads.clear();
    c.last_thread = nullptr;
    if (monitored) c.detach_monitoring();
    else PyEval_SetTrace(nullptr, nullptr);
    c.unwatch_all();
    nb::object err_type, err_value, err_tb;
    {
        // Restoring the interpreter's state must not lose the user's error.
        if (!monitored && !prev_trace.is_none()) sys.attr("settrace")(prev_trace);
        threading.attr("settrace")(prev_thread_trace);
        if (ql::truth(had_argv)) sys.attr("argv") = old_argv;
        else nb::delattr(sys, "argv");
    }
    // An exit request whose status is 0 ends the script as reaching its last
    // line does: what ran is the scan's result, and there is no error.
    if (failure && failure->matches(PyExc_SystemExit) && quor::scanner::is_clean_exit(failure->value()))
        failure.reset();
    if (put_back) put_back(failure ? failure->value() : nb::handle());
    // Frames of the run keep the user's data alive; nothing needs them now.
    if (!failure) {
        c.scan_ns = nb::object();
        return;
    }
    // Whatever the user's code raised ends its run as an error: an exit
    // request with another status, an interrupt that the script raises itself
    // and any other exception, whatever its base (the interpreter ends such a
    // script with its traceback and status 1, a notebook shows it and goes
    // on). The scan records it and the host process goes on. Only an
    // interrupt of the host passes on, to stop the scan.
    if (!failure->matches(PyExc_KeyboardInterrupt) || quor::scanner::is_script_interrupt(*failure)) {
        nb::object exc = nb::borrow(failure->value());
        nb::object record = tracer_state.exception_to_json()(exc, nb::getattr(self, "is_user_code"));
        c.scan_results.attr("scan_errors") = record;
        c.scan_ns = nb::object();
        return;
    }
    c.scan_ns = nb::object();
    failure->restore();
    throw nb::python_error();
}

nb::object tracer_tracer(nb::handle self, nb::handle frame, nb::handle event, nb::handle arg) {
    Core &c = quor::scanner::core_of(self);
    int what = event_code(event);
    if (what >= 0 && c.dispatch(as_frame(frame), what, arg.ptr()) < 0) throw nb::python_error();
    return nb::getattr(self, "tracer");
}

template <nb::object Core::*F>
void add_field(ql::Class &cls, const char *name, const char *doc = nullptr) {
    cls.property(
        name, [](nb::handle self) { return quor::scanner::core_of(self).*F; },
        [](nb::handle self, nb::handle v) { quor::scanner::core_of(self).*F = nb::borrow(v); }, ql::docstring{doc});
}


// The native callables behind a scan: the ticket sys.gettrace() shows and the core.
void add_native_classes(nb::module_ &m) {
    // sys.gettrace() shows this object during a scan; code that puts it back
    // with sys.settrace gets a callable that handles events the same way.
    nb::class_<quor::scanner::Ticket>(m, "_ScanTicket")
        .def(nb::init<>())
        .def(
            "__call__",
            [](nb::handle self, nb::handle frame, nb::handle event, nb::handle arg) -> nb::object {
                quor::scanner::Ticket &t = nb::cast<quor::scanner::Ticket &>(self);
                if (!t.core || !t.core->active || t.run != t.core->run_id) return nb::none();
                int what = event_code(event);
                if (what >= 0 && t.core->dispatch(as_frame(frame), what, arg.ptr()) < 0) throw nb::python_error();
                return nb::borrow(self);
            },
            nb::arg("frame"), nb::arg("event"), nb::arg("arg").none());
    nb::class_<Core>(m, "_TracerCore")
        .def(nb::init<>())
        .def(
            "__call__",
            [](nb::handle self, nb::handle frame, nb::handle event, nb::handle arg) -> nb::object {
                Core &c = nb::cast<Core &>(self);
                int what = event_code(event);
                if (c.active && what >= 0 && c.dispatch(as_frame(frame), what, arg.ptr()) < 0) throw nb::python_error();
                return c.active ? nb::borrow(self) : nb::none();
            },
            nb::arg("frame"), nb::arg("event"), nb::arg("arg").none());
}

// The error a missing source raises and the model of a pending unstructured
// target. The target model is made when first read: only a scan that meets an
// agent needs it, and its parent field makes the agent state class.
void add_source_error_and_target(nb::module_ &m) {
    m.attr("UnabletoGetSourceError") =
        ql::Class("UnabletoGetSourceError", m)
            .bases({ql::builtin("Exception")})
            .doc("Raised when the statement that called a function returning a captured value cannot be found "
                 "in the caller's source.")
            .build();
    quor::states::lazy_names(m, {{"UnstructuredTarget", [](nb::handle m) {
        nb::object entities = ql::imp("quor_lumbrel.engine.entities.scanner");
        nb::object base = ql::imp("pydantic").attr("BaseModel");
        nb::object node_ng = ql::imp("astroid").attr("nodes").attr("NodeNG");
        nb::object agent_state = entities.attr("AbstractAgentState"), mapping = entities.attr("FunctionMapping");
        nb::object tuple_of_str =
            ql::subscript(ql::builtin("tuple"), nb::make_tuple(ql::builtin("str"), nb::ellipsis()));
        ql::OwnModels own;
        return ql::Class("UnstructuredTarget", m)
            .bases({base})
            .doc("A value still to be captured: the variable a statement binds from the agent state "
                 "`parent_state` (read as `parent_name`), with the statement, function stack and call that make it.")
            .config({{"arbitrary_types_allowed", nb::bool_(true)}})
            .field("parent_name", ql::builtin("str"))
            .field("node", node_ng)
            .field("parent_state", agent_state)
            .field("func_stack", tuple_of_str)
            .field("func_mapping", mapping)
            .build();
    }}});
}

// The scanner's attributes that live in its native core.
void add_core_members(ql::Class &cls) {
    add_field<&Core::frame_stack_cache>(cls, "_frame_stack_cache");
    add_field<&Core::user_code_cache_lock>(cls, "_user_code_cache_lock");
    add_field<&Core::parser_lock>(cls, "_parser_lock");
    add_field<&Core::loop_vars_lock>(cls, "_loop_vars_lock");
    add_field<&Core::user_functions_lock>(cls, "_user_functions_lock");
    add_field<&Core::frame_id_index_lock>(cls, "_frame_id_index_lock");
    add_field<&Core::frame_stack_cache_lock>(cls, "_frame_stack_cache_lock");
    add_field<&Core::return_tuple_var>(cls, "return_tuple_var",
                                       "The context variable holding the assignments still to be matched of a "
                                       "tuple return being split, one per target, where the code carries no "
                                       "column positions (elsewhere a value goes to the target whose value element "
                                       "it comes from). Emptied at every scan.");
    add_field<&Core::handlers>(cls, "_tracked_function_handlers");
    add_field<&Core::cmd>(cls, "cmd", "The text of the current or last scan (None before the first).");
    add_field<&Core::unstructured_targets>(cls, "unstructured_targets",
                                           "The pending unstructured values of the scan, by target name: values that "
                                           "a statement derives from an agent state, captured at the next line.");
    add_field<&Core::loop_vars>(cls, "_loop_vars");
    add_field<&Core::default_base_frame>(cls, "_default_base_frame");
    cls.property(
        "scan_results", [](nb::handle self) { return quor::scanner::core_of(self).scan_results; },
        [](nb::handle self, nb::handle v) {
            Core &c = quor::scanner::core_of(self);
            c.scan_results = nb::borrow(v);
            c.result_version++;
            c.names_version++;
            c.set_agents_possible();  // a result from outside may hold agents
        },
        ql::docstring{"The scan result that the current or last scan fills."});
    cls.property("_frame_id_index", [](nb::handle self) {
        Core &c = quor::scanner::core_of(self);
        nb::object d = tracer_state.Counter()();
        for (auto &kv : c.frame_id_index.slots)
            if (kv.first) d[nb::int_(kv.first)] = nb::int_(kv.second);
        return d;
    });
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.scanner.tracer_scanner", m) {
    s_core = PyUnicode_InternFromString("_core");
    m.attr("__doc__") = "The tracer that runs the user's code and captures its states.";
    add_native_classes(m);

    nb::object iface = ql::imp("quor_lumbrel.engine.interfaces.scanner.code_scanner");
    nb::object typing = ql::imp("typing");

    add_source_error_and_target(m);

    ql::Class cls("TracerScannerImplementation", m);
    cls.bases({iface.attr("AbstractCodeTracer")});
    cls.doc("The scanner's tracer: runs the user's text under the interpreter's monitoring or trace hook and turns "
            "the values its statements make into states of a `CodeScannerResult`.\n\n"
            "Made as ``TracerScannerImplementation(skip_module_paths=None, user_code_cache=None)``: files under "
            "`skip_module_paths` are library code, and `user_code_cache` keeps the verdict per file.");
    cls.method("__init__", &tracer_init, nb::arg("self"), nb::arg("skip_module_paths") = nb::none(),
               nb::arg("user_code_cache") = nb::none());
    cls.method("scan", &tracer_scan, nb::arg("self"), nb::arg("cmd"), nb::arg("scan_globals") = nb::none(),
               nb::arg("scan_locals") = nb::none());
    cls.method("run", &tracer_run, nb::arg("self"), nb::arg("cmd"), nb::arg("scan_globals") = nb::none(),
               nb::arg("scan_locals") = nb::none(),
               "Run the text `cmd` once in `scan_globals` and `scan_locals` under the hook, filling `scan_results`.\n\n"
               "The threads the text starts are traced too; under a script scan of the code scanner the run "
               "ends once its non-daemon threads have ended, as a script run by the interpreter does. An exception, exit request or interrupt of the user's "
               "code is kept in the result's `scan_errors`, except an exit request whose status is 0 (code 0 "
               "or None), which is a normal end; any other error is raised.");
    cls.method(
        "clean_up_loop_vars",
        [](nb::handle self) {
            Core &c = quor::scanner::core_of(self);
            c.scan_results.attr("clean_up_loop_vars")(c.loop_vars);
        },
        nb::arg("self"),
        "Keep one state per loop variable and line in `scan_results`, the lineage of the others joined onto it.");
    cls.method("tracer", &tracer_tracer, nb::arg("self"), nb::arg("frame"), nb::arg("event"), nb::arg("arg").none(),
               "The trace function: hands the ``call``, ``return`` or ``line`` event `event` of `frame` to the "
               "scanner and returns itself.");
    cls.method(
        "trace_line", [](nb::handle self, nb::handle f) { quor::scanner::core_of(self).trace_line(as_frame(f), false); },
        nb::arg("self"), nb::arg("frame"),
        "At a line event of `frame`: record the variable names of its locals and capture the pending "
        "unstructured values.");
    cls.method(
        "_populate_unstructured_targets",
        [](nb::handle self, nb::handle f) { quor::scanner::core_of(self).populate_unstructured_targets(as_frame(f)); },
        nb::arg("self"), nb::arg("frame"));
    cls.method(
        "_capture_unstructured_states",
        [](nb::handle self, nb::handle f) { quor::scanner::core_of(self).capture_unstructured_states(as_frame(f)); },
        nb::arg("self"), nb::arg("frame"));
    cls.method(
        "trace_call", [](nb::handle self, nb::handle f, nb::handle) { quor::scanner::core_of(self).trace_call(as_frame(f)); },
        nb::arg("self"), nb::arg("frame"), nb::arg("_").none(),
        "At a call event of `frame`: count the frame and capture what the call receives.");
    cls.method(
        "trace_return",
        [](nb::handle self, nb::handle f, nb::handle v) { quor::scanner::core_of(self).trace_return(as_frame(f), v.ptr()); },
        nb::arg("self"), nb::arg("frame"), nb::arg("return_value").none(),
        "At a return event of `frame`: turn `return_value` (or, for None, the method's own captured `self`) "
        "into states.");
    cls.method(
        "remove_nameless_states", [](nb::handle self) { quor::scanner::core_of(self).remove_nameless_states(); },
        nb::arg("self"), quor::scanner::docs::remove_nameless_states);
    cls.method(
        "is_user_code", [](nb::handle self, nb::handle f) { return quor::scanner::core_of(self).is_user_code(as_frame(f)); },
        nb::arg("self"), nb::arg("frame"), quor::scanner::docs::is_user_code);
    cls.method(
        "_capture_local_variable_names",
        [](nb::handle self, nb::handle f) { quor::scanner::core_of(self).capture_local_variable_names(as_frame(f)); },
        nb::arg("self"), nb::arg("frame"));
    cls.method(
        "_capture_from_return",
        [](nb::handle self, nb::handle f, nb::handle v, nb::handle mapping) {
            nb::object m = nb::borrow(mapping);
            quor::scanner::core_of(self).capture_from_return(as_frame(f), v, m);
        },
        nb::arg("self"), nb::arg("frame"), nb::arg("return_value").none(), nb::arg("function_mapping"));
    cls.method(
        "_capture_agent_inputs",
        [](nb::handle self, nb::handle f, nb::handle node) {
            return quor::scanner::core_of(self).capture_agent_inputs(as_frame(f), node);
        },
        nb::arg("self"), nb::arg("caller_frame"), nb::arg("mapped_node"));
    cls.method(
        "_create_func_stack", [](nb::handle self, nb::handle f) { return quor::scanner::core_of(self).create_func_stack(as_frame(f)); },
        nb::arg("self"), nb::arg("caller_frame"));
    cls.method(
        "_make_df_state_from_return",
        [](nb::handle self, nb::handle f, nb::handle v, nb::handle parents, nb::handle mapping, nb::handle node) {
            return quor::scanner::core_of(self).make_df_state(as_frame(f), v, parents, mapping, node);
        },
        nb::arg("self"), nb::arg("caller_frame"), nb::arg("value").none(), nb::arg("unfiltered_parents"),
        nb::arg("function_mapping"), nb::arg("node").none() = nb::none());
    cls.method(
        "_make_agent_state_from_return",
        [](nb::handle self, nb::handle f, nb::handle v, nb::handle, nb::handle mapping, nb::handle node) {
            return quor::scanner::core_of(self).make_agent_state(as_frame(f), v, mapping, node);
        },
        nb::arg("self"), nb::arg("caller_frame"), nb::arg("value").none(), nb::arg("unfiltered_parents"),
        nb::arg("function_mapping"), nb::arg("node").none() = nb::none());
    cls.method(
        "_make_model_state_from_return",
        [](nb::handle self, nb::handle f, nb::handle v, nb::handle, nb::handle node) {
            return quor::scanner::core_of(self).make_model_state(as_frame(f), v, node);
        },
        nb::arg("self"), nb::arg("caller_frame"), nb::arg("value").none(), nb::arg("unfiltered_parents"),
        nb::arg("node").none() = nb::none());
    cls.method(
        "_capture_from_call", [](nb::handle self, nb::handle f) { quor::scanner::core_of(self).capture_from_call(as_frame(f)); },
        nb::arg("self"), nb::arg("frame"));
    cls.method(
        "_get_or_create_parser",
        [](nb::handle self, nb::handle file) { return quor::scanner::core_of(self).get_or_create_parser(file); },
        nb::arg("self"), nb::arg("frame_file"));

    add_field<&Core::parser_dict>(cls, "parser_dict",
                                  "The statement map (`AstParser`) of each file of user code met, by file name "
                                  "(``<string>`` for the scanned text).");
    add_field<&Core::user_code_cache>(cls, "user_code_cache",
                                      "Whether each file name met holds the user's code, as judged so far.");
    add_field<&Core::skip_module_paths>(cls, "skip_module_paths",
                                        "The folders whose files are library code (None: all code is the user's).");
    add_field<&Core::data_types>(cls, "data_types_to_capture",
                                 "The data types the scan turns into data states: those the `DataStateFactory` registers.");
    add_field<&Core::agent_types>(cls, "agent_types_to_capture",
                                  "The agent types the scan turns into agent states: those the `AgentStateFactory` "
                                  "registers.");
    add_field<&Core::types_to_capture>(cls, "types_to_capture",
                                       "Every type the scan captures: the data and agent types, and models.");
    add_field<&Core::user_functions>(cls, "user_functions", "The names of the user's functions the scan has met.");
    add_core_members(cls);
    m.attr("TracerScannerImplementation") = cls.build();
}
