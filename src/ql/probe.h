// Optional dependencies probed at module load, as `try: from X import Y`
// `except ImportError:` would: only import errors are absorbed, anything else
// the library raises while loading propagates.
#pragma once
#include "ql/classes.h"

namespace ql {

namespace detail {
// `module`, or `fallback` when importing it raises `absorbed` (other errors propagate).
inline nb::object import_or(const char *module, PyObject *absorbed, nb::object fallback) {
    try {
        return imp(module);
    } catch (nb::python_error &e) {
        if (e.matches(absorbed)) return fallback;
        throw;
    }
}
}  // namespace detail

// The module `module`, or an invalid object when it cannot be imported.
inline nb::object try_import(const char *module) { return detail::import_or(module, PyExc_ImportError, nb::object()); }

// The module, or None when it is not installed (ModuleNotFoundError); a
// module that is there but fails while loading still raises.
inline nb::object import_if_installed(const char *module) {
    return detail::import_or(module, PyExc_ModuleNotFoundError, nb::none());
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
