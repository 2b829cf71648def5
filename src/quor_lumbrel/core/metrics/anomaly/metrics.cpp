// quor_lumbrel.core.metrics.anomaly.metrics: a framework for registering and
// computing anomaly detection metrics. Each metric scores every value of a
// pandas Series (absolute z-score, MAD score, IQR score); other data types are
// served by handlers that back ends register per metric name and exact type.
#include "quor_lumbrel/core/metrics/family.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.core.metrics.anomaly.metrics";
struct State {
    ql::Ref get_proxy_metric_handler{"get_proxy_metric_handler"};
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
};
ql::ModuleState<State> S(kMod);

using Score = nb::object (*)(nb::handle);

// With values 1, 2, 3 the mean is 2 and pandas' sample deviation 1, so the scores are 1, 0, 1. A
// constant Series divides 0 by 0 and a single value has no sample deviation; both give NaN, which
// fillna turns into 0, as it does for a missing value.
nb::object zscore_of(nb::handle x) {
    nb::object centred = nb::borrow(x) - x.attr("mean")();
    return (centred / x.attr("std")()).attr("abs")().attr("fillna")(0);
}

// For 1, 2, 3, 4, 10 the median is 3 and the absolute deviations 2, 1, 0, 1, 7 have median 1, so
// 10 scores 7. When more than half the values are equal the divisor is 0: those values become NaN
// and then 0, while the others score infinity, which fillna leaves alone.
nb::object mad_of(nb::handle x) {
    nb::object median = x.attr("median")();
    nb::object deviation = nb::borrow(x) - median;
    nb::object mad = deviation.attr("abs")().attr("median")();
    return (deviation / mad).attr("abs")().attr("fillna")(0);
}

nb::object iqr_of(nb::handle x) {
    nb::handle np = S.np();
    nb::object q3 = nb::float_(ql::to_double(np.attr("quantile")(x, 0.75)));
    nb::object q1 = nb::float_(ql::to_double(np.attr("quantile")(x, 0.25)));
    nb::object width = q3 - q1;
    // Each side is clipped at 0 before the sum, so the far side cannot pull the score down. For 1,
    // 2, 3, 4, 10 the quartiles are 2 and 4: 10 lies 6 above, which is 3 widths, and its part
    // below, -4, is cut to 0; 1 scores 0.5.
    nb::object below = ((q1 - nb::borrow(x)) / width).attr("clip")(nb::arg("lower") = 0);
    nb::object above = ((nb::borrow(x) - q3) / width).attr("clip")(nb::arg("lower") = 0);
    return below + above;
}

// The dispatch every anomaly metric runs: a handler for the exact type of
// `data`, else the pandas body for a Series, else a TypeError.
nb::object dispatch(const char *name, const char *message, Score score, nb::handle data, nb::kwargs kwargs) {
    // The handler is looked up before the pandas test, so one registered for Series itself
    // replaces the built-in score.
    nb::object handler = S.get_proxy_metric_handler()(name, nb::borrow((PyObject *)Py_TYPE(data.ptr())));
    // The keyword arguments go to the handler alone; the built-in scores take no options.
    if (!handler.is_none()) return handler(data, **kwargs);
    if (nb::isinstance(data, S.pd().attr("Series"))) return score(data);
    std::string text = std::string(message) + nb::cast<std::string>(nb::str(nb::borrow((PyObject *)Py_TYPE(data.ptr()))));
    throw nb::type_error(text.c_str());
}

}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.anomaly.metrics", m) {
    using namespace quor::metrics;
    m.attr("__doc__") = "A framework for registering and computing anomaly detection metrics, extensible by "
                        "handlers for other data types and by further metrics.";
    declare_param_types(kMod, {{"data", "pandas.Series"}, {"return", "pandas.Series"}});
    // The nullptr stands where the accuracy family names its result type: these metrics return
    // their scores as they are.
    Family fam{m, "ANOMALY_METRICS_REGISTRY", "__ANOMALY_METRIC_HANDLER_REGISTRY", nullptr, "ANOMALY_METRICS"};
    fam.install_registries();
    fam.install_proxy("proxy_anomaly_metric");
    fam.install_lookup();
    // The anomaly family registers the metric functions themselves, unwrapped.
    m.attr("anomaly_metric") = fam.fn("anomaly_metric", [fam](nb::handle f) { return fam.register_metric(f); },
                                      nb::arg("custom_metric_callable"),
                                      ql::hints({{"custom_metric_callable", nb::str("Callable[..., Any]")},
                                                 {"return", nb::str("Callable[..., Any]")}}),
                                      "Decorator: add the anomaly metric `custom_metric_callable` itself "
                                      "(unwrapped) to "
                                      "`ANOMALY_METRICS_REGISTRY` (once) and return it.");
    // No dispatch layer is added here, unlike in the accuracy family, since each body calls
    // dispatch itself.
    auto define = [&](const char *name, nb::object f) { m.attr(name) = fam.register_metric(f); };
    // The first string given to dispatch is the key of the handler lookup and has to match the
    // published name. None is accepted as data, so that dispatch and not the binding answers for
    // it.
    define("zscore", documented(body(kMod, "zscore", {p("data"), p_kwargs()}, [](nb::handle data, nb::kwargs kw) {
        return dispatch("zscore", "Unable to handle zscore calculation for type ", &zscore_of, data, kw);
    }, nb::arg("data").none(), nb::arg("kwargs")),
        "The absolute z-score of each value of the Series `data` (0 where undefined); "
       "a handler registered for another type of `data` computes it, any other type raises TypeError."));
    define("mad", documented(body(kMod, "mad", {p("data"), p_kwargs()}, [](nb::handle data, nb::kwargs kw) {
        return dispatch("mad", "Unable to handle MAD calculation for type ", &mad_of, data, kw);
    }, nb::arg("data").none(), nb::arg("kwargs")),
        "The absolute deviation of each value of the Series `data` from its median, in "
       "median absolute deviations (0 where undefined); handlers and types as for `zscore`."));
    define("iqr", documented(body(kMod, "iqr", {p("data"), p_kwargs()}, [](nb::handle data, nb::kwargs kw) {
        return dispatch("iqr", "Unable to handle IQR calculation for type ", &iqr_of, data, kw);
    }, nb::arg("data").none(), nb::arg("kwargs")),
        "How far each value of the Series `data` lies outside its interquartile "
       "range, in interquartile ranges (0 inside it); handlers and types as for `zscore`."));
    fam.install_reset("reset_metric_registry");
    fam.record_count();
}
