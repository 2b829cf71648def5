// What the scan's process guard (code_scanner.cpp) shares with the tracer.
#pragma once
#include <nanobind/nanobind.h>

namespace qlscan {

// Set by the interrupt handler that a scan installs while it runs: a
// KeyboardInterrupt raised after it was set is an interrupt of the host
// process (which must stop it), not one that the user's script raised.
inline bool g_host_interrupted = false;

// True for a KeyboardInterrupt that the user's script raised itself: the
// scan records it as the script's error like any other.
inline bool is_script_interrupt(nanobind::python_error &e) {
    return !g_host_interrupted && e.matches(PyExc_KeyboardInterrupt);
}

}  // namespace qlscan
