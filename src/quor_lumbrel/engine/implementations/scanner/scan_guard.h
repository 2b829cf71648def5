// What the scan's process guard (code_scanner.cpp) shares with the two scanner back ends, and
// what a caller hands them for the compilation of its code (the cell scan).
#pragma once
#include <nanobind/nanobind.h>

#include <csignal>
#include <functional>
#include <utility>
#include <vector>

namespace quor::scanner {

// What a scan records of interrupts while it runs: a KeyboardInterrupt raised
// after host_interrupted was set is an interrupt of the host process (which
// must stop it), not one that the user's script raised. The flag is set by the
// system-level SIGINT handler that the scan puts under the interpreter's own
// (and by a host's handler), so it is a plain signal-safe flag.
//
// put_back is the active guard's way of putting the process back as the host
// had it (its argument: the error the user's code ended with, or null when it
// ended well; a child that the script forked ends with the status the
// interpreter would give that error). The back end claims it when it starts the user's code
// and calls it as soon as that code has stopped: what the scan does after it
// (recording the script's error with its traceback, sorting the states) must
// not run with a builtin the script deleted, its warnings turned into errors,
// its recursion limit or its numpy error settings. A run started from inside
// the script finds nothing to claim, so it never puts back the outer scan's
// process while that script still runs.
//
// end_threads is a script scan's way of ending the script as the interpreter
// ends one: once the script's code has stopped (its error, or null), it waits
// for the non-daemon threads that the script started, while they are still
// traced and before the process is put back. A cell's scan sets none: its
// threads stay the notebook's. The back end claims it with put_back.
struct GuardState {
    volatile std::sig_atomic_t host_interrupted = 0;
    std::function<void(nanobind::handle)> put_back;
    std::function<void(nanobind::handle)> end_threads;
};
inline GuardState guard_state;

// A host's SIGINT handler that stands in for the interpreter's default one
// (the daemon's: it interrupts the user's code as the default one does, and
// decides alone what an interrupt does outside it). While the user's code
// runs, the code sees the default handler in its place. Borrowed: the host
// holds it while it is installed.
inline PyObject *default_handler_stand_in = nullptr;

// The host's own event loop while it runs (the daemon's), or null. The
// user's code runs on the host's thread inside one of that loop's callbacks:
// while it runs, it sees no running loop, as a script run by the interpreter
// sees none, so that asyncio.run and run_until_complete work there; the loop
// is the thread's running one again once the code has ended. Borrowed: the
// host holds it while it is set.
inline PyObject *host_event_loop = nullptr;

// The codes of the user's text (a code or a tuple of codes) while a back end
// runs them, the outermost scan first: a scan that the text itself starts
// adds its own. Borrowed: the back end holds each for as long as it runs.
// The host's interrupt handler reads them to tell whether the user's code is
// still running (a frame of it is on the stack) or the scan is past it.
inline std::vector<PyObject *> running_user_codes;

struct UserCodeRuns {
    explicit UserCodeRuns(nanobind::handle codes) { running_user_codes.push_back(codes.ptr()); }
    ~UserCodeRuns() { running_user_codes.pop_back(); }
    UserCodeRuns(const UserCodeRuns &) = delete;
    UserCodeRuns &operator=(const UserCodeRuns &) = delete;
};

inline bool is_running_user_code(PyObject *codes, PyObject *code) {
    if (codes == code) return true;
    if (!PyTuple_Check(codes)) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(codes); i < n; ++i)
        if (is_running_user_code(PyTuple_GET_ITEM(codes, i), code)) return true;  // ql: checked
    return false;
}

// True when `frame` or one of its callers runs the top level of a user's text
// that a scan runs now: everything the text calls runs above that frame, and
// once the text has returned or raised, the frame is off the stack.
inline bool user_code_on_stack(nanobind::handle frame) {
    if (running_user_codes.empty() || !frame.is_valid() || !PyFrame_Check(frame.ptr())) return false;
    PyFrameObject *f = (PyFrameObject *)Py_NewRef(frame.ptr());
    while (f) {
        PyCodeObject *code = PyFrame_GetCode(f);
        bool found = false;
        for (PyObject *codes : running_user_codes)
            if ((found = is_running_user_code(codes, (PyObject *)code))) break;
        Py_DECREF(code);
        if (found) {
            Py_DECREF(f);
            return true;
        }
        PyFrameObject *back = PyFrame_GetBack(f);
        Py_DECREF(f);
        f = back;
    }
    return false;
}

// Collects the exit status of every child forked during a scan that has
// ended and has exited since; children still running are looked at again on
// the next call. The multiprocessing helpers that ended scans started are
// asked to end and waited for a moment (2 s at most), so that the next
// script does not find their statuses; no other child is waited for, and no
// child of the process that no scan started is looked at.
void reap_scan_children();

// The host's end (the daemon's exit): the multiprocessing children that ended
// scans left running (their scan's wait for them was interrupted) are
// terminated, and killed when they are still there a second later, so that
// the interpreter's exit, which joins them, does not wait for them. Other
// children (a subprocess, a plain fork) are left running, as a script's are
// when it ends.
void end_scan_processes();

// The namespace that a scan of a script of its own ran in (a fresh
// `__main__` module's), observed without keeping it alive: a script that
// defines a function or class leaves it in a cycle with them, holding
// everything the script made at its top level, until the collector finds it.
// The daemon keeps the handle of each file's latest run, so that the run a
// rescan replaces can be given back to the collector with its result.
struct RunNamespace {
    PyObject *dict = nullptr;  // not owned; valid while `serial` is still its
    unsigned long long serial = 0;
};

// The namespace of the latest outermost scan of a script of its own, taken
// (the next call gives an empty handle until another such scan has begun).
RunNamespace take_last_run_namespace();

// The namespace while it lives; an invalid object once it is gone.
nanobind::object alive(const RunNamespace &run);

inline std::function<void(nanobind::handle)> claim_put_back() { return std::exchange(guard_state.put_back, nullptr); }
inline std::function<void(nanobind::handle)> claim_end_threads() {
    return std::exchange(guard_state.end_threads, nullptr);
}

// True for a KeyboardInterrupt that the user's script raised itself: the
// scan records it as the script's error like any other.
inline bool is_script_interrupt(nanobind::python_error &e) {
    return !guard_state.host_interrupted && e.matches(PyExc_KeyboardInterrupt);
}

// True for an exit request that the interpreter would end with status 0: its
// code is None or an integer equal to 0 (False included). Any other code (a
// text, another number) would end the process with a failure status.
inline bool is_clean_exit(nanobind::handle exc) {
    PyObject *code = PyObject_GetAttrString(exc.ptr(), "code");
    if (!code) {
        PyErr_Clear();
        return false;
    }
    bool clean = code == Py_None;
    if (!clean && PyLong_Check(code)) {
        int overflow = 0;
        long value = PyLong_AsLongAndOverflow(code, &overflow);
        if (value == -1 && PyErr_Occurred()) PyErr_Clear();
        else clean = overflow == 0 && value == 0;
    }
    Py_DECREF(code);
    return clean;
}

// Future features that the caller's own compiler holds for the code it hands
// to the scan (an interactive shell, whose earlier cells imported them). The
// scan compiles the text with them in place of those of the calling Python
// code, and leaves in `compiled` the features the text has as compiled (-1
// until it compiled), which that compiler then keeps for the code after it.
struct FutureFeatures {
    bool given = false;
    int flags = 0;
    int compiled = -1;
};
inline FutureFeatures future_features;

// The future features the user's text is compiled with. Handed-over ones are
// taken once, so that a scan the text itself starts compiles as its own code
// would; otherwise those the calling code passes on to builtins.compile.
struct CompileFlags {
    int flags = 0;
    bool handed = false;  // they came from the caller's compiler
};
inline CompileFlags take_compile_flags() {
    CompileFlags f;
    if (std::exchange(future_features.given, false)) {
        f.flags = future_features.flags & PyCF_MASK;
        f.handed = true;
        return f;
    }
    PyCompilerFlags cf = _PyCompilerFlags_INIT;
    PyEval_MergeCompilerFlags(&cf);
    f.flags = cf.cf_flags & PyCF_MASK;
    return f;
}

// The user's script as both scanner back ends run it: source text compiled as
// "<string>" with the given future features, globals defaulting to __main__'s
// namespace, locals to globals. A code (or a tuple of codes) runs as it is.
// Running it (builtins.exec) is the scan's job; nothing else is run this way.
struct UserScript {
    nanobind::object code, globals, locals;
};
inline UserScript user_script(nanobind::handle cmd, nanobind::handle scan_globals, nanobind::handle scan_locals,
                              CompileFlags flags) {
    namespace nb = nanobind;
    UserScript s;
    s.globals = scan_globals.is_none() ? nb::object(nb::module_::import_("__main__").attr("__dict__"))
                                       : nb::borrow(scan_globals);
    s.locals = scan_locals.is_none() ? s.globals : nb::borrow(scan_locals);
    s.code = nb::borrow(cmd);
    if (PyUnicode_Check(cmd.ptr()))
        s.code = nb::module_::import_("builtins").attr("compile")(cmd, "<string>", "exec", flags.flags, true);
    if (flags.handed) {
        nb::handle first = PyTuple_Check(s.code.ptr()) && PyTuple_GET_SIZE(s.code.ptr()) > 0
                               ? nb::handle(PyTuple_GET_ITEM(s.code.ptr(), 0))  // ql: checked
                               : nb::handle(s.code);
        if (PyCode_Check(first.ptr())) future_features.compiled = ((PyCodeObject *)first.ptr())->co_flags & PyCF_MASK;
    }
    return s;
}
inline UserScript user_script(nanobind::handle cmd, nanobind::handle scan_globals, nanobind::handle scan_locals) {
    return user_script(cmd, scan_globals, scan_locals, take_compile_flags());
}

}  // namespace quor::scanner
