// Argument binding for raw (vectorcall) entry points.
//
//     PyObject *vals[2];
//     if (!ql::bind_args("get_back_frame", args, nargs, kwnames, {"frame", "default_base_frame"}, 1, vals))
//         return nullptr;
//
// Fills `out` with borrowed references in parameter order; parameters that
// were not passed stay null. Returns false with the interpreter's TypeError
// set for unknown, repeated, surplus or missing arguments, worded as the
// interpreter words them for a def-statement function.
#pragma once
#include "ql/pch.h"

namespace ql {

inline bool bind_args(const char *fname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      std::initializer_list<const char *> names, size_t required, PyObject **out) {
    const size_t n = names.size();
    for (size_t i = 0; i < n; ++i) out[i] = nullptr;
    if ((size_t)nargs > n) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given", fname, n,
                     nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            size_t i = 0;
            for (const char *name : names) {
                if (PyUnicode_CompareWithASCIIString(key, name) == 0) break;
                ++i;
            }
            if (i == n) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
                return false;
            }
            if (out[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", fname, key);
                return false;
            }
            out[i] = args[nargs + k];
        }
    }
    size_t i = 0;
    for (const char *name : names) {
        if (i < required && !out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", fname, name);
            return false;
        }
        ++i;
    }
    return true;
}

// Runs `f` (returning nb::object) for a raw entry point: its result as a new
// reference, or null with the Python error set for whatever it threw.
template <typename F>
PyObject *guarded(F &&f) {
    try {
        nanobind::object r = f();
        return r.release().ptr();
    } catch (nanobind::python_error &e) {
        e.restore();
    } catch (nanobind::builtin_exception &e) {
        PyErr_SetString(e.type() == nanobind::exception_type::value_error ? PyExc_ValueError : PyExc_TypeError,
                        e.what());
    } catch (const std::exception &e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

}  // namespace ql
