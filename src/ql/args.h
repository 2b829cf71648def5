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
#include <new>
#include <typeinfo>
#include <stdexcept>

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

// The message of a failed C++ cast (nb::cast_error is std::bad_cast); a
// ql.Function puts its own name in front.
inline constexpr const char *kCastErrorText = "an argument has a type the function cannot use";

// The Python exception type of a nanobind builtin exception (nb::key_error is KeyError, ...).
inline PyObject *python_type_of(nanobind::exception_type t) {
    using et = nanobind::exception_type;
    switch (t) {
    case et::stop_iteration: return PyExc_StopIteration;
    case et::index_error: return PyExc_IndexError;
    case et::key_error: return PyExc_KeyError;
    case et::value_error: return PyExc_ValueError;
    case et::type_error: return PyExc_TypeError;
    case et::buffer_error: return PyExc_BufferError;
    case et::import_error: return PyExc_ImportError;
    case et::attribute_error: return PyExc_AttributeError;
    case et::next_overload: return PyExc_TypeError;
    default: return PyExc_RuntimeError;
    }
}

// Inside a catch block: sets the Python error for the exception being
// handled, with the type a nanobind-bound function would give it (a key error
// stays KeyError, std::out_of_range is IndexError, std::invalid_argument
// ValueError, ...), so raw entry points and native loops raise what bound
// functions raise.
inline void set_python_error() {
    try {
        throw;
    } catch (nanobind::python_error &e) {
        e.restore();
    } catch (nanobind::builtin_exception &e) {
        PyErr_SetString(python_type_of(e.type()), e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::bad_cast &) {
        PyErr_SetString(PyExc_TypeError, kCastErrorText);
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::length_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception &e) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unknown native failure");
    }
}

// The exception being handled as a Python exception object (call inside a catch block).
inline nanobind::object current_exception() {
    set_python_error();
    return nanobind::steal(PyErr_GetRaisedException());
}

// Runs `f` (returning nb::object) for a raw entry point: its result as a new
// reference, or null with the Python error set for whatever it threw.
template <typename F>
PyObject *guarded(F &&f) {
    try {
        nanobind::object r = f();
        return r.release().ptr();
    } catch (...) {
        set_python_error();
    }
    return nullptr;
}

}  // namespace ql
