// quor_lumbrel.core.pipelines.pipeline_steps.leakage_steps: the custom-measure
// leakage steps. Their analysis belongs to the leakage pipelines, which are
// not part of the library yet: until then the classes exist so that the step
// package imports, and running one says plainly that it cannot work.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.pipelines.pipeline_steps.leakage_steps", m) {
    namespace nb = nanobind;
    nb::object step = ql::imp("quor_lumbrel.core.pipelines.step").attr("Step");
    for (const char *name : {"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"}) {
        std::string cls_name = name;
        m.attr(name) = ql::Class(name, m)
            .base(step)
            .method("__init__", [](nb::handle, nb::args, nb::kwargs) {}, nb::arg("self"), nb::arg("args"), nb::arg("kwargs"))
            .method("execute", [cls_name](nb::handle, nb::handle, nb::handle, nb::kwargs) {
                PyErr_Format(PyExc_NotImplementedError, "%s is not available in this version of the library",
                             cls_name.c_str());
                throw nb::python_error();
            }, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
            .build();
    }
}
