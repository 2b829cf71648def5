// quor_lumbrel.core.metrics.accuracy: the accuracy family's public names.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.metrics.accuracy", m) {
    namespace nb = nanobind;
    nb::object metrics = ql::imp("quor_lumbrel.core.metrics.accuracy.metrics");
    nb::list all;
    for (const char *name : {"ACCURACY_METRICS_REGISTRY", "AccuracyMetric", "accuracy", "accuracy_metric",
                             "proxy_accuracy_metric", "true_neg_rate", "true_pos_rate", "reset_accuracy_metric_registry"}) {
        m.attr(name) = metrics.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
