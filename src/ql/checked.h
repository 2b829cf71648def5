// Checked accessors for values that come from outside the native code.
//
// A handle from a caller, an attribute or a module global may hold anything;
// nb::borrow<nb::list>(h) only re-labels it, and PyList_GET_SIZE on a str
// reads garbage. These views check first and raise the exception a Python
// function would raise:
//
//     nb::list rows = ql::checked<nb::list>(h, "rows");      // TypeError: rows must be a list, not str
//     nb::dict copy = ql::steal_checked<nb::dict>(PyDict_Copy(d.ptr()));   // null -> the pending error
//     ql::require_length(mask, n, "mask");                   // ValueError: mask has length 7, expected 3
//     auto k = ql::as_integer<int32_t>(h, "code");            // __index__; OverflowError outside int32_t
//
// A plain nb::borrow<nb::list> stays right where the value was just made by
// us (a list we created, the result of PyDict_Keys, ...); such a site
// carries the comment `// ql: own` on its line so the lint in
// tests/test_lint.py accepts it.
#pragma once
#include "ql/convert.h"
#include "ql/pch.h"
#include <limits>
#include <string>
#include <type_traits>

namespace ql {
namespace nb = nanobind;

namespace detail {
template <typename T> struct checked_name;
template <> struct checked_name<nb::list> { static constexpr const char *value = "a list"; };
template <> struct checked_name<nb::dict> { static constexpr const char *value = "a dict"; };
template <> struct checked_name<nb::tuple> { static constexpr const char *value = "a tuple"; };
template <> struct checked_name<nb::str> { static constexpr const char *value = "a str"; };
template <> struct checked_name<nb::kwargs> { static constexpr const char *value = "a dict"; };

inline std::string type_name(nb::handle h) {
    return h.ptr() ? std::string(Py_TYPE(h.ptr())->tp_name) : std::string("NULL");
}
}  // namespace detail

// `h` as a list/dict/tuple/str view (subclasses accepted); TypeError naming
// `what` and the type received otherwise.
template <typename T>
T checked(nb::handle h, const char *what = "value") {
    if (!h.ptr() || !nb::isinstance<T>(h))
        throw nb::type_error((std::string(what) + " must be " + detail::checked_name<T>::value + ", not " +
                              detail::type_name(h))
                                 .c_str());
    return nb::borrow<T>(h);
}

// A new reference returned by the C API, owned; null raises the pending
// Python error (or SystemError when the call set none).
inline nb::object steal_checked(PyObject *r) {
    if (!r) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a native call failed without an error");
        throw nb::python_error();
    }
    return nb::steal(r);
}
template <typename T>
T steal_checked(PyObject *r) {
    nb::object o = steal_checked(r);
    return checked<T>(o);
}

// A sequence from outside that is unpacked into exactly n values (at least n
// when `exact` is false), refused with the interpreter's unpacking message.
inline void require_items(nb::handle seq, Py_ssize_t n, const char *what, bool exact = true) {
    Py_ssize_t got = PyObject_Length(seq.ptr());
    if (got < 0) throw nb::python_error();
    if (got < n)
        throw nb::value_error((std::string(what) + ": not enough values to unpack (expected " + std::to_string(n) +
                               ", got " + std::to_string(got) + ")")
                                  .c_str());
    if (exact && got > n)
        throw nb::value_error(
            (std::string(what) + ": too many values to unpack (expected " + std::to_string(n) + ")").c_str());
}

// Arrays, masks or columns that must line up with `expected` rows.
inline void require_length(Py_ssize_t got, Py_ssize_t expected, const char *what) {
    if (got != expected)
        throw nb::value_error((std::string(what) + " has length " + std::to_string(got) + ", expected " +
                               std::to_string(expected))
                                  .c_str());
}
inline void require_length(nb::handle values, Py_ssize_t expected, const char *what) {
    Py_ssize_t n = PyObject_Length(values.ptr());
    if (n < 0) throw nb::python_error();
    require_length(n, expected, what);
}

// An integer of C++ type T through __index__; a value out of T's range is an
// OverflowError instead of a silently wrapped number.
template <typename T>
T as_integer(nb::handle h, const char *what = "value") {
    static_assert(std::is_integral_v<T>);
    nb::object i = nb::steal(PyNumber_Index(h.ptr()));
    if (!i.is_valid()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            throw nb::type_error((std::string(what) + " must be an integer, not " + detail::type_name(h)).c_str());
        }
        throw nb::python_error();
    }
    bool fits;
    T out;
    if constexpr (std::is_signed_v<T>) {
        long long v = PyLong_AsLongLong(i.ptr());
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        fits = v >= (long long)std::numeric_limits<T>::min() && v <= (long long)std::numeric_limits<T>::max();
        out = T(v);
    } else {
        unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
        if (v == (unsigned long long)-1 && PyErr_Occurred()) throw nb::python_error();
        fits = v <= (unsigned long long)std::numeric_limits<T>::max();
        out = T(v);
    }
    if (!fits) {
        PyErr_Format(PyExc_OverflowError, "%s is out of range: %R", what, i.ptr());
        throw nb::python_error();
    }
    return out;
}

}  // namespace ql
