// The base constructor call shared by the pipelines that always pass a store:
// their own steps, store and parent, and the caller's further named arguments.
#pragma once
#include "ql/classes.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct BaseInitState {
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
};
inline ql::ModuleState<BaseInitState> base_init_state("quor_lumbrel.core.pipelines");
}  // namespace quor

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
    nb::object init = quor::base_init_state.Pipeline().attr("__init__");
    PyObject *r = PyObject_Call(init.ptr(), args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

}  // namespace quor::pipelines
