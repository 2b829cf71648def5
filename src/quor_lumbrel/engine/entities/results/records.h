// The record form of a result table that a test result's JSON and the stored
// test log share (private to quor_lumbrel.engine): pandas' record-oriented
// JSON of the table (missing values as null, times as epoch milliseconds),
// parsed back. Values that JSON has no form for are named: functions (an
// issue's metric or measure) by their name, anything else by its text.
#pragma once
#include "ql/function.h"
#include "ql/module.h"

namespace quor::results {
namespace nb = nanobind;

inline PyObject *json_default(PyObject *const *args, Py_ssize_t nargs, PyObject *) {
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "json_default() takes exactly one argument");
        return nullptr;
    }
    PyObject *name = PyObject_GetAttrString(args[0], "__name__");
    if (name && PyUnicode_Check(name)) return name;
    Py_XDECREF(name);
    PyErr_Clear();
    return PyObject_Str(args[0]);
}

// The members of a set (any iterable) in an order that is the same in every
// process: by type name, then text, then as met. A set's own order follows
// the hash seed, which differs between processes.
inline nb::list stable_order(nb::handle items) {
    nb::list decorated;
    Py_ssize_t i = 0;
    for (nb::handle item : items) {
        PyObject *text = PyObject_Str(item.ptr());
        if (!text) {  // a member without a text keeps the set's own order
            PyErr_Clear();
            PyObject *as_listed = PySequence_List(items.ptr());
            if (!as_listed) throw nb::python_error();
            return nb::steal<nb::list>(as_listed);
        }
        decorated.append(nb::make_tuple(nb::str(Py_TYPE(item.ptr())->tp_name), nb::steal(text), nb::int_(i++),
                                        nb::borrow(item)));
    }
    decorated.attr("sort")();
    nb::list out;
    for (nb::handle t : decorated) out.append(t[3]);
    return out;
}

// A table whose object columns hold sets, with those cells as lists in
// stable_order; the table itself when it holds none.
inline nb::object sets_in_stable_order(nb::handle table) {
    bool frame = nb::hasattr(table, "columns");
    nb::object out = nb::borrow(table);
    auto fix = [](nb::handle values, bool &changed) {
        nb::list cells;
        for (nb::handle v : values) {
            if (PyAnySet_Check(v.ptr())) {
                cells.append(stable_order(v));
                changed = true;
            } else {
                cells.append(v);
            }
        }
        return cells;
    };
    auto is_object = [](nb::handle series) { return nb::str(series.attr("dtype")).equal(nb::str("object")); };
    if (!frame) {
        if (!is_object(table)) return out;
        bool changed = false;
        nb::list cells = fix(table.attr("tolist")(), changed);
        if (!changed) return out;
        return table.attr("__class__")(cells, nb::arg("index") = table.attr("index"), nb::arg("name") = table.attr("name"),
                                       nb::arg("dtype") = "object");
    }
    nb::object copy;
    Py_ssize_t n = (Py_ssize_t)nb::len(nb::object(table.attr("columns")));
    for (Py_ssize_t j = 0; j < n; ++j) {
        nb::object col = table.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(j))];
        if (!is_object(col)) continue;
        bool changed = false;
        nb::list cells = fix(col.attr("tolist")(), changed);
        if (!changed) continue;
        if (!copy.is_valid()) copy = table.attr("copy")();
        nb::object fixed = col.attr("__class__")(cells, nb::arg("index") = col.attr("index"), nb::arg("dtype") = "object");
        copy.attr("isetitem")(j, fixed);
    }
    return copy.is_valid() ? copy : out;
}

// `table` is a pandas DataFrame or Series.
inline nb::object json_records(nb::handle table_in) {
    nb::object table = sets_in_stable_order(table_in);
    // Made once and kept for the life of the process (never released at exit).
    static nb::object *handler = new nb::object(ql::make_raw_function(
        &json_default, "json_default", "json_default", "quor_lumbrel.engine.entities.results.entity_test_result",
        {ql::Param{"obj"}}));
    nb::object text = table.attr("to_json")(nb::arg("orient") = "records", nb::arg("default_handler") = *handler);
    return nb::module_::import_("json").attr("loads")(text);
}

}  // namespace quor::results
