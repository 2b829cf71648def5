// quor_lumbrel.core.pipelines.pipeline_steps: code that pipeline steps share,
// and the custom-measure leakage steps re-exported.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.pipelines.pipeline_steps", m) {
    namespace nb = nanobind;
    nb::object leakage = ql::imp("quor_lumbrel.core.pipelines.pipeline_steps.leakage_steps");
    nb::list all;
    for (const char *name : {"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"}) {
        m.attr(name) = leakage.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
