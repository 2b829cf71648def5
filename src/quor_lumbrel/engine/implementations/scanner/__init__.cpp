// quor_lumbrel.engine.implementations.scanner: the code scanner's package.
//
// AstParser is re-exported on first access, so importing frame_utils or
// scan_results alone does not load astroid.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.implementations.scanner", m) {
    m.attr("__getattr__") = ql::function(
        "__getattr__", "__getattr__", "quor_lumbrel.engine.implementations.scanner",
        [](nb::str name) -> nb::object {
            if (nb::cast<std::string>(name) == "AstParser") {
                nb::object parser = ql::imp("quor_lumbrel.engine.implementations.scanner.ast_parser").attr("AstParser");
                ql::imp("quor_lumbrel.engine.implementations.scanner").attr("AstParser") = parser;
                return parser;
            }
            PyErr_Format(PyExc_AttributeError, "module 'quor_lumbrel.engine.implementations.scanner' has no attribute '%U'",
                         name.ptr());
            throw nb::python_error();
        },
        nb::arg("name"));
}
