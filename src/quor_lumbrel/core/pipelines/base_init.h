// The base constructor call shared by the pipelines that always pass a store:
// their own steps, store and parent, and the caller's further named arguments.
#pragma once
#include "ql/classes.h"

namespace quor::pipelines {
namespace nb = nanobind;

inline void pipeline_base_init(nb::handle self, nb::handle steps, nb::handle store, nb::handle parent,
                               nb::kwargs kwargs) {
    if (kwargs.contains("parent_pipeline"))
        throw nb::type_error("got multiple values for keyword argument 'parent_pipeline'");
    nb::dict kw;
    kw.update(kwargs);
    kw["steps"] = steps;
    kw["store"] = store;
    kw["parent_pipeline"] = parent;
    nb::object args = nb::make_tuple(self);
    nb::object init = ql::imp("quor_lumbrel.core.pipelines.pipeline").attr("Pipeline").attr("__init__");
    PyObject *r = PyObject_Call(init.ptr(), args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

}  // namespace quor::pipelines
