// Optional dependencies probed at module load, as `try: from X import Y`
// `except ImportError:` would: only import errors are absorbed, anything else
// the library raises while loading propagates.
#pragma once
#include "ql/classes.h"

namespace ql {

// The module `module`, or an invalid object when it cannot be imported.
inline nb::object try_import(const char *module) {
    try {
        return imp(module);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_ImportError)) return nb::object();
        throw;
    }
}

// `from module import name`: a missing name counts as an import error too.
inline nb::object try_import_from(const char *module, const char *name) {
    nb::object mod = try_import(module);
    if (!mod.is_valid()) return mod;
    PyObject *v = nullptr;
    if (PyObject_GetOptionalAttrString(mod.ptr(), name, &v) < 0) throw nb::python_error();
    if (v) return nb::steal(v);
    // A submodule of that name, as the from-import statement would try.
    std::string sub = std::string(module) + "." + name;
    return try_import(sub.c_str());
}

}  // namespace ql
