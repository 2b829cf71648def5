// quor_lumbrel.core.pipelines.pipeline_steps: code that pipeline steps share,
// and the custom-measure leakage steps re-exported.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref leakage_steps{"leakage_steps", "quor_lumbrel.core.pipelines.pipeline_steps.leakage_steps"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.pipeline_steps");
}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.pipeline_steps", m) {
    namespace nb = nanobind;
    nb::object leakage = S.leakage_steps.get();
    nb::list all;
    for (const char *name : {"TargetCustomMetricLeakageStep", "DemographicCustomMetricLeakageStep"}) {
        m.attr(name) = leakage.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
