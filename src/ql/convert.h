// Python-level conversions from any object, including attribute and item
// accessors (nb::list(accessor) and nb::str(accessor) only re-label the
// object instead of calling list() or str()).
#pragma once
#include "ql/pch.h"

namespace ql {
namespace nb = nanobind;

// list(obj)
inline nb::list to_list(nb::handle h) {
    PyObject *r = PySequence_List(h.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::list>(r);
}
// str(obj)
inline nb::str to_str(nb::handle h) {
    PyObject *r = PyObject_Str(h.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

}  // namespace ql

namespace ql {
// bool(obj), float(obj), operator.index(obj): accept numpy scalars too.
inline bool truth(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
inline double to_double(nb::handle h) {
    double d = PyFloat_AsDouble(h.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}
inline long long to_long(nb::handle h) {
    PyObject *i = PyNumber_Index(h.ptr());
    if (!i) throw nb::python_error();
    long long v = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}
}  // namespace ql

namespace ql {
// `key in container`, through the container's own __contains__ (or iteration).
inline bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}
inline bool contains(nb::handle container, const char *key) { return contains(container, nb::str(key)); }
}  // namespace ql

namespace ql {
// str(obj) as UTF-8 text.
inline std::string text(nb::handle h) { return nb::cast<std::string>(to_str(h)); }
// `a <op> b` for op in Py_LT ... Py_GE, as a truth value; raises what the comparison raises.
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
// "date" or "duration" for values (a column, an array) whose dtype holds
// points or spans of time, else null: no measure of numbers reads them.
inline const char *time_values(nb::handle values) {
    PyObject *dtype = PyObject_GetAttrString(values.ptr(), "dtype");
    if (!dtype) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *kind = PyObject_GetAttrString(dtype, "kind");
    Py_DECREF(dtype);
    if (!kind) {
        PyErr_Clear();
        return nullptr;
    }
    const char *k = PyUnicode_Check(kind) ? PyUnicode_AsUTF8(kind) : nullptr;
    const char *out = !k ? nullptr : k[0] == 'M' ? "date" : k[0] == 'm' ? "duration" : nullptr;
    if (!k) PyErr_Clear();
    Py_DECREF(kind);
    return out;
}

}  // namespace ql
