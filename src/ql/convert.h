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
// The numpy kind character of values' dtype ('b', 'f', 'M', ...), or 0 when
// they have none.
inline char dtype_kind(nb::handle values) {
    PyObject *dtype = PyObject_GetAttrString(values.ptr(), "dtype");
    if (!dtype) {
        PyErr_Clear();
        return 0;
    }
    PyObject *kind = PyObject_GetAttrString(dtype, "kind");
    Py_DECREF(dtype);
    if (!kind) {
        PyErr_Clear();
        return 0;
    }
    const char *k = PyUnicode_Check(kind) ? PyUnicode_AsUTF8(kind) : nullptr;
    const char out = k ? k[0] : 0;
    if (!k) PyErr_Clear();
    Py_DECREF(kind);
    return out;
}

// "date" or "duration" for values (a column, an array) whose dtype holds
// points or spans of time, else null: no measure of numbers reads them.
inline const char *time_values(nb::handle values) {
    const char k = dtype_kind(values);
    return k == 'M' ? "date" : k == 'm' ? "duration" : nullptr;
}

// Truth values (numpy bool, pandas' nullable boolean) as the floats 0 and 1,
// missing entries NaN: measures of numbers bin, cut and subtract them, which
// numpy refuses on booleans. Other values are returned as they are.
inline nb::object bools_as_numbers(nb::handle values) {
    if (dtype_kind(values) != 'b') return nb::borrow(values);
    return values.attr("astype")("float64");
}

// Time-zone-aware time points as the same instants in naive UTC, the form a
// naive date column has, which numpy and scipy read; other values are
// returned as they are.
inline nb::object naive_times(nb::handle values) {
    if (dtype_kind(values) != 'M') return nb::borrow(values);
    nb::object tz = nb::getattr(nb::getattr(values, "dtype"), "tz", nb::none());
    if (tz.is_none()) return nb::borrow(values);
    nb::object accessor = nb::getattr(values, "dt", nb::none());
    return (accessor.is_none() ? nb::borrow(values) : accessor).attr("tz_convert")(nb::none());
}

// A pandas column (Series or extension array) of a dtype whose missing value
// is pandas' NA (nullable Int/Float/boolean, "string", Arrow-backed dtypes)
// and that holds a missing value, as pandas holds the same values in NumPy
// storage: numbers and truth values as float64 with NaN (truth values as 0
// and 1, as the dataset builders read an object column of flags with gaps),
// dates and durations as datetime64 and timedelta64 with NaT (time zone
// kept), texts as objects with None. Code that turns columns into NumPy arrays, sorts or compares
// them cell by cell reads pd.NA as an error (bool(pd.NA), float(pd.NA)); the
// converted column reads as missing wherever NaN and None do. Every other
// column (NumPy dtypes, categoricals, nullable columns without a missing
// value) is returned as it is, so what it gives stays as it was.
// With `flags_as_numbers` false, truth values come as objects (True, False,
// None), for readers of the cells' own types. An Arrow dictionary column (a
// categorical read back from parquet with the Arrow back end) comes as the
// pandas categorical of its dictionary, with or without a missing value. An
// object column whose gaps take a form beyond None and a float NaN (pandas'
// NA or NaT, a Decimal NaN, numpy's NaT) comes with every gap as None.
nb::object numpy_missing(nb::handle values, bool flags_as_numbers = true);
// The same column for readers of its cells' types: every present value as
// the Python object pandas gives for it (an Int64 or int64[pyarrow] value an
// int, as `dropna().apply(type)` reads it), gaps as None; dates and
// durations as numpy_missing gives them. Other columns are returned as they are.
nb::object numpy_missing_cells(nb::handle values);
// The frame with each such column converted (a shallow copy), or the frame
// itself when none holds pandas' NA.
nb::object numpy_missing_frame(nb::handle frame, bool flags_as_numbers = true);
// The frame with only its Arrow dictionary columns read as pandas
// categoricals (a shallow copy), or the frame itself when it has none: for
// readers that take the other nullable columns as they are.
nb::object dictionaries_as_categoricals(nb::handle frame);

// pandas' to_datetime(values, **options). pandas refuses texts whose UTC
// offsets differ unless asked for UTC (its message names utc=True): those
// are parsed again as the same instants in UTC. A column of one offset keeps
// it, and a column the second parse also refuses raises the first error.
nb::object to_datetime_in_utc_if_mixed(nb::handle values, const nb::dict &options);

// sorted(set(names)) where the names can be ordered; names of types that do
// not compare with each other (a frame with the columns 0 and "x") keep the
// order they are given in, each once.
inline nb::list sorted_names(nb::handle names) {
    nb::object once = nb::module_::import_("builtins").attr("dict").attr("fromkeys")(names);
    nb::list out = to_list(once);
    if (PyList_Sort(out.ptr()) == 0) return out;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    return to_list(once);
}

}  // namespace ql
