// quor_lumbrel.core.metrics.accuracy.metrics: accuracy, true positive rate and
// true negative rate of predictions against labels, registered in the
// accuracy family. Numeric predictions and labels are compared natively in
// one pass; anything else through NumPy's element-wise equality.
#include "quor_lumbrel/core/metrics/family.h"
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/numeric_view.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref np{"np", "numpy"};
};
ql::ModuleState<State> S("quor_lumbrel.core.metrics.accuracy.metrics");
}  // namespace

namespace {
namespace nb = nanobind;
using ql::NumericView;
using quor::metrics::Tally;

constexpr const char *kMod = "quor_lumbrel.core.metrics.accuracy.metrics";

bool native_1d(const NumericView &v) { return v.valid() && v.ndim() == 1; }

// Visits position i's (pred, label) pair as doubles; false when the buffers
// cannot be read natively (then NumPy decides).
template <typename F>
bool each_pair(nb::handle pred, nb::handle label, F &&f) {
    nb::object p = quor::metrics::as_array(pred), l = quor::metrics::as_array(label);
    NumericView vp(p), vl(l);
    // Both refusals come before f has run once, so a caller's tally is untouched when it turns to
    // NumPy. Arrays of unequal length are refused too, because pairing them by index would run
    // past the shorter one.
    if (!native_1d(vp) || !native_1d(vl) || vp.rows() != vl.rows()) return false;
    // The two dtypes can differ, so each side is first copied into doubles through its own visit
    // and the pairs are formed afterwards; an integer label 1 and a float prediction 1.0 then
    // compare equal.
    std::vector<double> pv((size_t)vp.rows()), lv((size_t)vl.rows());
    vp.visit([&](auto c) { for (Py_ssize_t i = 0; i < c.size; ++i) pv[(size_t)i] = (double)c[i]; });
    vl.visit([&](auto c) { for (Py_ssize_t i = 0; i < c.size; ++i) lv[(size_t)i] = (double)c[i]; });
    for (size_t i = 0; i < pv.size(); ++i) f(pv[i], lv[i]);
    return true;
}

// Predictions 1, 0, 1 against labels 1, 1, 1 give 2 hits of 3, so 0.667. A NaN on either side
// equals nothing and counts as a miss, though its position stays in the total.
double accuracy(nb::handle pred, nb::handle label, nb::kwargs) {
    Tally t;
    if (each_pair(pred, label, [&](double p, double l) { t.hits += (p == l); t.total += 1; })) return t.rate();
    nb::object match = quor::metrics::as_array(pred).attr("__eq__")(quor::metrics::as_array(label));
    // NumPy's mean of an empty array warns before it gives NaN, so the empty case is answered
    // first.
    if (ql::as_integer<Py_ssize_t>(match.attr("size")) == 0) return std::nan("");
    return ql::to_double(match.attr("mean")());
}

// Share of the positions labelled `outcome` whose prediction equals the label.
double outcome_rate(nb::handle pred, nb::handle label, nb::handle outcome) {
    // The total counts the rows labelled with the outcome, and hits those among them predicted the
    // same. With predictions 1, 0, 1, 1, labels 1, 1, 0, 1 and outcome 1, rows 0, 1 and 3 count
    // and two agree, so the rate is 2/3; outcome 0 leaves row 2 alone, a miss, and gives 0.
    Tally t;
    // A Python bool passes PyLong_Check as a subclass of int, so it is ruled out by name and goes
    // to NumPy's comparison, as does a text outcome.
    const bool numeric_outcome = !PyBool_Check(outcome.ptr()) && (PyLong_Check(outcome.ptr()) || PyFloat_Check(outcome.ptr()));
    if (outcome.is_none() || numeric_outcome) {
        // The 0.0 merely lets None take the native pass; the flag on the next line, not this
        // number, decides that no row counts.
        const double o = outcome.is_none() ? 0.0 : ql::to_double(outcome);
        const bool none = outcome.is_none();
        // Without an outcome every pair is skipped and the total stays 0. The label is tested
        // before both counters, so rows with other labels weigh on neither side of the rate.
        if (each_pair(pred, label, [&](double p, double l) {
                if (none || l != o) return;
                t.total += 1;
                t.hits += (p == l);
            }))
            return t.rate();
    }
    nb::object np = S.np.get();
    nb::object p = quor::metrics::as_array(pred), l = quor::metrics::as_array(label);
    nb::object labelled = l.attr("__eq__")(outcome);
    // The second mask keeps agreeing rows of other labels out of the hits; without it the hits
    // could exceed the total.
    nb::object correct = p.attr("__eq__")(l).attr("__and__")(labelled);
    t.hits = ql::to_double(np.attr("sum")(correct));
    t.total = ql::to_double(np.attr("sum")(labelled));
    return t.rate();
}

// On each counted row the label is the outcome, so agreeing with the label means that the outcome
// was predicted.
double true_pos_rate(nb::handle pred, nb::handle label, nb::handle positive_outcome_label, nb::kwargs) {
    return outcome_rate(pred, label, positive_outcome_label);
}
double true_neg_rate(nb::handle pred, nb::handle label, nb::handle negative_outcome_label, nb::kwargs) {
    return outcome_rate(pred, label, negative_outcome_label);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.accuracy.metrics", m) {
    using namespace quor::metrics;
    declare_param_types(kMod, {{"pred", "numpy.typing.ArrayLike"}, {"label", "numpy.typing.ArrayLike"}, {"positive_outcome_label", "int | str"}, {"negative_outcome_label", "int | str"}});
    Family fam{m, "ACCURACY_METRICS_REGISTRY", "__ACCURACY_METRIC_HANDLER_REGISTRY", "AccuracyMetric", "ACCURACY_METRICS"};
    nb::object dispatch = fam.install_dispatched_family("proxy_accuracy_metric", "register_accuracy_metric",
                                                        "accuracy_metric", "_with_accuracy_handler");

    // The dispatch layer goes on first and wrap_metric around it, so what the module publishes
    // returns a result object; the bias family reads the number back from its value attribute.
    auto define = [&](const char *name, nb::object f) { m.attr(name) = fam.wrap_metric(dispatch(f)); };
    define("accuracy", documented(body(kMod, "accuracy", {p("pred"), p("label"), p_kwargs()}, &accuracy,
                                       nb::arg("pred").none(), nb::arg("label").none(), nb::arg("kwargs")),
                                  "The share of predictions equal to their labels.\n\n"
                                  "Parameters\n----------\n"
                                  "pred : array-like\n    The predictions.\n"
                                  "label : array-like\n    The true labels, one per prediction.\n"
                                  "**kwargs\n    Further arguments, ignored.\n\n"
                                  "Returns\n-------\n"
                                  "AccuracyMetric\n    (\"accuracy\", the share); NaN for no predictions."));
    define("true_pos_rate", documented(body(kMod, "true_pos_rate", {p("pred"), p("label"), p_none("positive_outcome_label"), p_kwargs()},
                                 &true_pos_rate, nb::arg("pred").none(), nb::arg("label").none(),
                                 nb::arg("positive_outcome_label").none() = nb::none(), nb::arg("kwargs")),
                                       "The share of the rows labelled `positive_outcome_label` that are predicted "
                                       "so.\n\n"
                                       "Parameters\n----------\n"
                                       "pred : array-like\n    The predictions.\n"
                                       "label : array-like\n    The true labels, one per prediction.\n"
                                       "positive_outcome_label : optional\n    The favourable outcome.\n\n"
                                       "Returns\n-------\n"
                                       "AccuracyMetric\n    (\"true_pos_rate\", the rate); NaN where no row has "
                                       "that label."));
    define("true_neg_rate", documented(body(kMod, "true_neg_rate", {p("pred"), p("label"), p_none("negative_outcome_label"), p_kwargs()},
                                 &true_neg_rate, nb::arg("pred").none(), nb::arg("label").none(),
                                 nb::arg("negative_outcome_label").none() = nb::none(), nb::arg("kwargs")),
                                       "The share of the rows labelled `negative_outcome_label` that are predicted "
                                       "so.\n\n"
                                       "Parameters\n----------\n"
                                       "pred : array-like\n    The predictions.\n"
                                       "label : array-like\n    The true labels, one per prediction.\n"
                                       "negative_outcome_label : optional\n    The unfavourable outcome.\n\n"
                                       "Returns\n-------\n"
                                       "AccuracyMetric\n    (\"true_neg_rate\", the rate); NaN where no row has "
                                       "that label."));
    fam.install_reset("reset_accuracy_metric_registry");
    // Kept after the three definitions, so whatever they register is in place by then.
    fam.record_count();
}
