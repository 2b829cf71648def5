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

// `table` is a pandas DataFrame or Series.
inline nb::object json_records(nb::handle table) {
    // Made once and kept for the life of the process (never released at exit).
    static nb::object *handler = new nb::object(ql::make_raw_function(
        &json_default, "json_default", "json_default", "quor_lumbrel.engine.entities.results.entity_test_result",
        {ql::Param{"obj"}}));
    nb::object text = table.attr("to_json")(nb::arg("orient") = "records", nb::arg("default_handler") = *handler);
    return nb::module_::import_("json").attr("loads")(text);
}

}  // namespace quor::results
