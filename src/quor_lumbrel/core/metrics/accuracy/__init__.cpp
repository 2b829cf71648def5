// quor_lumbrel.core.metrics.accuracy: the accuracy family's public names.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref metrics{"metrics", "quor_lumbrel.core.metrics.accuracy.metrics"};
};
ql::ModuleState<State> S("quor_lumbrel.core.metrics.accuracy");
}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.accuracy", m) {
    namespace nb = nanobind;
    nb::object metrics = S.metrics.get();
    nb::list all;
    for (const char *name : {"ACCURACY_METRICS_REGISTRY", "AccuracyMetric", "accuracy", "accuracy_metric",
                             "proxy_accuracy_metric", "true_neg_rate", "true_pos_rate", "reset_accuracy_metric_registry"}) {
        m.attr(name) = metrics.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
