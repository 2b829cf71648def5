// quor_lumbrel.engine.implementations.scanner: the code scanner's package.
//
// Its three public names are re-exported on first access, so importing
// frame_utils or scan_results alone loads neither astroid nor the tracer.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Publishes the package's names lazily: Python calls a module-level `__getattr__` only after the
// ordinary attribute lookup has failed, and the hook then looks the name up in a fixed table,
// imports the module that owns it and hands the value back.
QL_MODULE("quor_lumbrel.engine.implementations.scanner", m) {
    nb::list all;
    for (const char *name : {"AstParser", "CodeScannerResult", "DebuggerCodeScanner"}) all.append(name);
    m.attr("__all__") = all;
    ql::def(m, "__getattr__", [](nb::str name) -> nb::object {
            static const std::pair<const char *, const char *> exports[] = {
                {"AstParser", "quor_lumbrel.engine.implementations.scanner.ast_parser"},
                {"CodeScannerResult", "quor_lumbrel.engine.implementations.scanner.scan_results"},
                {"DebuggerCodeScanner", "quor_lumbrel.engine.implementations.scanner.code_scanner"},
            };
            std::string n = nb::cast<std::string>(name);
            for (auto &e : exports) {
                if (n != e.first) continue;
                nb::object value = ql::imp(e.second).attr(e.first);
                // Stored as a real attribute, the value is found by the ordinary lookup next time
                // and this hook is not entered again for it.
                ql::imp("quor_lumbrel.engine.implementations.scanner").attr(e.first) = value;
                return value;
            }
            // An AttributeError, not another kind, lets hasattr() and getattr() with a default
            // work on unknown names.
            PyErr_Format(PyExc_AttributeError, "module 'quor_lumbrel.engine.implementations.scanner' has no attribute '%U'",
                         name.ptr());
            throw nb::python_error();
        },
        nb::arg("name"));
}
