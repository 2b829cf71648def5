// import of a module by its full name.
#pragma once
#include "ql/pch.h"

namespace ql {
namespace nb = nanobind;

// The module `name` (dotted names give the submodule), imported through the
// import system itself rather than through the `__import__` of the running
// frame's builtins: our code also runs inside the scanner's hooks while the
// current frame is code exec'd with a restricted `__builtins__` (a dict
// without `__import__`, as some libraries build their generated functions),
// and an import made there must work as anywhere else.
inline nb::object import_module(const char *name) {
    nb::str full(name);
    PyObject *top = PyImport_ImportModuleLevelObject(full.ptr(), nullptr, nullptr, nullptr, 0);
    if (!top) throw nb::python_error();
    Py_DECREF(top);
    PyObject *mod = PyImport_GetModule(full.ptr());  // new reference or NULL
    if (!mod) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, full.ptr());
        throw nb::python_error();
    }
    return nb::steal(mod);
}

}  // namespace ql
