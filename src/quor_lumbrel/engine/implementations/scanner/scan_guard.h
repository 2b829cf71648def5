// What the scan's process guard (code_scanner.cpp) shares with the two scanner back ends.
#pragma once
#include <nanobind/nanobind.h>

namespace quor::scanner {

// What the interrupt handler that a scan installs while it runs records: a
// KeyboardInterrupt raised after host_interrupted was set is an interrupt of
// the host process (which must stop it), not one that the user's script raised.
struct GuardState {
    bool host_interrupted = false;
};
inline GuardState guard_state;

// True for a KeyboardInterrupt that the user's script raised itself: the
// scan records it as the script's error like any other.
inline bool is_script_interrupt(nanobind::python_error &e) {
    return !guard_state.host_interrupted && e.matches(PyExc_KeyboardInterrupt);
}

// The user's script as both scanner back ends run it: source text compiled as
// "<string>", globals defaulting to __main__'s namespace, locals to globals.
// Running it (builtins.exec) is the scan's job; nothing else is run this way.
struct UserScript {
    nanobind::object code, globals, locals;
};
inline UserScript user_script(nanobind::handle cmd, nanobind::handle scan_globals, nanobind::handle scan_locals) {
    namespace nb = nanobind;
    UserScript s;
    s.globals = scan_globals.is_none() ? nb::object(nb::module_::import_("__main__").attr("__dict__"))
                                       : nb::borrow(scan_globals);
    s.locals = scan_locals.is_none() ? s.globals : nb::borrow(scan_locals);
    s.code = nb::borrow(cmd);
    if (PyUnicode_Check(cmd.ptr()))
        s.code = nb::module_::import_("builtins").attr("compile")(cmd, "<string>", "exec");
    return s;
}

}  // namespace quor::scanner
