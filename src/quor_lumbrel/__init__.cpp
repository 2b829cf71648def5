// The extension module itself: it becomes the package `quor_lumbrel`.
#include "ql/module.h"
#include "ql/function.h"

NB_MODULE(quor_lumbrel, m) {
    // Classes and functions made here live as long as the interpreter; their
    // teardown order at exit is the interpreter's, not a leak.
    nanobind::set_leak_warnings(false);
    ql::register_function_type(m);
    ql::install_package(m);
}
