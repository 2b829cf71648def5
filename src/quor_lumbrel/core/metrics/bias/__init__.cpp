// quor_lumbrel.core.metrics.bias: the bias family's public names.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref metrics{"metrics", "quor_lumbrel.core.metrics.bias.metrics"};
};
ql::ModuleState<State> S("quor_lumbrel.core.metrics.bias");
}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.bias", m) {
    namespace nb = nanobind;
    nb::object metrics = S.metrics.get();
    nb::list all;
    for (const char *name : {"BIAS_METRICS_REGISTRY", "BiasMetric", "bias_metric", "demographic_parity",
                             "equal_odds_tnr", "equal_odds_tpr", "equal_opportunity", "individual_fairness",
                             "individual_fairness_cf", "proxy_bias_metric", "reset_bias_metric_registry"}) {
        m.attr(name) = metrics.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
