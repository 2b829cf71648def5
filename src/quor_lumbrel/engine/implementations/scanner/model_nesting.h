// What the model hooks of both scanners ask before they link data to a model:
// whether the model's method runs inside a method of another model of the
// scan. A pipeline fits and scores its last step on data it made itself, in
// library code; the tests of that step would run on frames the script never
// holds, while the pipeline's own tests run on the data the script gave it.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>

namespace quor::scanner {

inline bool inside_another_model(nanobind::handle frame, nanobind::handle scan_results, nanobind::handle model) {
    namespace nb = nanobind;
    if (!PyFrame_Check(frame.ptr())) return false;
    PyFrameObject *at = PyFrame_GetBack((PyFrameObject *)frame.ptr());
    while (at) {
        nb::object held = nb::steal((PyObject *)at);
        PyObject *self = PyFrame_GetVarString(at, "self");
        if (!self) {
            if (!PyErr_ExceptionMatches(PyExc_NameError)) throw nb::python_error();
            PyErr_Clear();
        } else {
            nb::object other = nb::steal(self);
            if (other.ptr() != model.ptr() &&
                !scan_results.attr("get_model_state_by_object_id")(nb::int_((uintptr_t)other.ptr())).is_none())
                return true;
        }
        at = PyFrame_GetBack(at);
    }
    return false;
}

}  // namespace quor::scanner
