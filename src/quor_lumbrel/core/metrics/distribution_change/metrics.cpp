// quor_lumbrel.core.metrics.distribution_change.metrics: p-values of
// two-sample tests that a feature's base and comparison values share one
// distribution. The tests are scipy's own, so the p-values are exact.
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref ParamSpec{"ParamSpec", "typing", "ParamSpec"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref stats{"stats", "scipy.stats"};
    ql::Ref utils{"utils", "quor_lumbrel.core.metrics.utils"};
};
ql::ModuleState<State> S("quor_lumbrel.core.metrics.distribution_change.metrics");
}  // namespace

namespace {
namespace nb = nanobind;
constexpr const char *kMod = "quor_lumbrel.core.metrics.distribution_change.metrics";

// The values present in a sample: a missing value says nothing about the
// distribution, and either test would otherwise give NaN or garbage.
nb::object present(nb::handle given) {
    if (given.is_none()) return nb::borrow(given);
    // time points with a time zone are read as naive dates are, in UTC
    nb::object sample = ql::naive_times(given);
    nb::object pd = S.pd.get();
    nb::object series = nb::hasattr(sample, "dropna") ? nb::borrow(sample) : nb::object(pd.attr("Series")(sample));
    nb::object missing = series.attr("isna")();
    if (!ql::truth(missing.attr("any")())) return sample;
    return series.attr("dropna")();
}

// A sample for which the k-sample test cannot be computed (too few values,
// all values equal) raises scipy's ValueError. It reaches the caller: a
// p-value of 1.0 in its place would read as "no drift".
nb::object anderson_darling(nb::handle dataset, nb::handle comparison_dataset) {
    nb::list samples;
    samples.append(present(dataset));
    samples.append(present(comparison_dataset));
    // scipy indexes past the end of its tables for a single value on each side
    Py_ssize_t total = 0;
    for (nb::handle sample : samples) {
        const Py_ssize_t n = sample.is_none() ? 0 : PyObject_Length(sample.ptr());
        if (n < 0) PyErr_Clear();
        total += std::max<Py_ssize_t>(n, 0);
    }
    if (total == 2)
        throw nb::value_error("anderson_darling needs at least three values in the two samples together, got 2");
    return S.stats().attr("anderson_ksamp")(samples).attr("pvalue");
}

nb::object kolmogorov_smirnov(nb::handle dataset, nb::handle comparison_dataset) {
    return S.stats().attr("ks_2samp")(present(dataset), present(comparison_dataset)).attr("pvalue");
}

}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.distribution_change.metrics", m) {
    using namespace quor::metrics;
    S.stats.get();
    declare_param_types(kMod, {{"dataset", "pandas.Series"}, {"comparison_dataset", "pandas.Series"}});
    Family fam{m, "DISTRIBUTION_CHANGE_METRICS_REGISTRY", "__DISTRIBUTION_CHANGE_METRIC_HANDLER_REGISTRY",
               "DistributionChangeMetric", "DISTRIBUTION_CHANGE_METRICS"};
    fam.install_registries();
    m.attr("T") = ql::typevar("T");
    m.attr("P") = S.ParamSpec()("P");
    frozen_record(fam, "Distribution change metric dataclass storing name and value.");
    fam.install_proxy("proxy_distribution_change_metric");
    m.attr("proxy_distribution_change_metric").attr("__doc__") =
        "Register a handler function for a specific distribution change metric calculation and type.";
    fam.install_lookup();
    fam.install_register("register_distribution_change_metric");
    nb::object dispatch = S.utils().attr("with_handler")(
        nb::arg("get_proxy_function") = m.attr("get_proxy_metric_handler"), nb::arg("arg_names") = nb::make_tuple("dataset"));
    m.attr("_with_distribution_change_handler") = dispatch;
    fam.install_metric_wrapper("distribution_change_metric");

    auto define = [&](const char *name, auto fn, const char *doc) {
        nb::object f = body(kMod, name, {p("dataset"), p("comparison_dataset")}, fn, nb::arg("dataset").none(),
                            nb::arg("comparison_dataset").none());
        f.attr("__doc__") = doc;
        m.attr(name) = fam.wrap_metric(dispatch(f));
    };
    define("anderson_darling", &anderson_darling, "Calculate the p-value from the Anderson-Darling test for two datasets.");
    define("kolmogorov_smirnov", &kolmogorov_smirnov, "Calculate the p value from Kolmogorov-Smirnov test on the two datasets.");
    fam.install_reset("reset_metric_registry");
    m.attr("reset_metric_registry").attr("__doc__") = "Reset metrics by removing metrics added since we loaded this module.";
    fam.record_count();
}
