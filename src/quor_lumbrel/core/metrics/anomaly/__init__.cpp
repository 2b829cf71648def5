// quor_lumbrel.core.metrics.anomaly: the anomaly family's public names.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref metrics{"metrics", "quor_lumbrel.core.metrics.anomaly.metrics"};
};
ql::ModuleState<State> S("quor_lumbrel.core.metrics.anomaly");
}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.anomaly", m) {
    namespace nb = nanobind;
    nb::object metrics = S.metrics.get();
    nb::list all;
    for (const char *name : {"ANOMALY_METRICS_REGISTRY", "proxy_anomaly_metric", "get_proxy_metric_handler",
                             "anomaly_metric", "zscore", "mad", "iqr", "reset_metric_registry"}) {
        m.attr(name) = metrics.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
