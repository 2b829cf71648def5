// quor_lumbrel.core.metrics: the decorators with which library users extend
// the accuracy, bias, embedding, recommender and time-series families.
// Loading the package loads those five families (their built-in metrics
// register then); the other families load when they are imported.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.metrics", m) {
    namespace nb = nanobind;
    const std::pair<const char *, std::array<const char *, 2>> imports[] = {
        {"accuracy", {"accuracy_metric", "proxy_accuracy_metric"}},
        {"bias", {"bias_metric", "proxy_bias_metric"}},
        {"encodings", {"encoding_metric", "proxy_encoding_metric"}},
        {"recommender", {"proxy_recommender_metric", "recommender_metric"}},
        {"timeseries", {"proxy_timeseries_metric", "timeseries_metric"}},
    };
    for (const auto &[family, names] : imports) {
        nb::object pkg = ql::imp(("quor_lumbrel.core.metrics." + std::string(family)).c_str());
        for (const char *name : names) m.attr(name) = pkg.attr(name);
    }
    nb::list all;
    for (const char *name : {"accuracy_metric", "bias_metric", "encoding_metric", "proxy_accuracy_metric",
                             "proxy_bias_metric", "proxy_encoding_metric", "proxy_recommender_metric",
                             "proxy_timeseries_metric", "recommender_metric", "timeseries_metric"})
        all.append(name);
    m.attr("__all__") = all;
}
