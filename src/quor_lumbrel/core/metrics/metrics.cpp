// quor_lumbrel.core.metrics.metrics: a metric compared between the
// privileged and the unprivileged rows of a protected attribute, and the
// count of predictions that moved between outcomes.
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref calculation_handlers{"calculation_handlers", "quor_lumbrel.core.calculation_handlers"};
    ql::Ref np{"np", "numpy"};
};
ql::ModuleState<State> S("quor_lumbrel.core.metrics.metrics");
}  // namespace

namespace {
namespace nb = nanobind;
// Also the key under which the parameter types are declared at load and looked up in group_params;
// both must use the same string or the hints are lost.
constexpr const char *kMod = "quor_lumbrel.core.metrics.metrics";
// Compared with the metric's `__name__`; both metric functions answer NaN for this name before
// they touch any data.
constexpr const char *kCounterfactual = "individual_fairness_cf";

// Holds the metric's values as the Python objects it returned, so NumPy scalars are not narrowed
// to a C++ double.
struct Groups {
    nb::object privileged, unprivileged;
};

// The metric's value on the rows whose protected value is in `group`.
nb::object group_value(nb::handle metric, nb::handle pred, nb::handle label, nb::handle protected_, nb::handle data,
                       nb::handle group, nb::handle positive, nb::handle negative) {
    // One flag per row: protected values a, b, a with group [a] give True, False, True. A group
    // that matches no row gives an all-False mask, and the metric is then called on empty
    // selections.
    nb::object mask = S.np().attr("isin")(protected_, group);
    nb::dict kw;
    // The mask is a plain NumPy array, so rows are picked by position and pandas indexes need not
    // agree. The columns must support boolean indexing, which a Python list does not.
    kw["pred"] = pred.attr("__getitem__")(mask);
    kw["label"] = label.attr("__getitem__")(mask);
    kw["positive_outcome_label"] = positive;
    kw["negative_outcome_label"] = negative;
    // Left out entirely when None, so a metric without a `data` parameter can still be called.
    if (!data.is_none()) kw["data"] = data.attr("__getitem__")(mask);
    // Everything goes by keyword, and the result must be a record with a `value` attribute; a bare
    // float fails here.
    return quor::metrics::call(metric, nb::tuple(), kw).attr("value");
}

Groups groups(nb::handle metric, nb::handle pred, nb::handle label, nb::handle protected_, nb::handle data,
              nb::handle privileged, nb::handle unprivileged, nb::handle positive, nb::handle negative) {
    // Braced initialisation runs left to right: the metric is called for the privileged rows
    // first, and if that raises, the second call never happens.
    return {group_value(metric, pred, label, protected_, data, privileged, positive, negative),
            group_value(metric, pred, label, protected_, data, unprivileged, positive, negative)};
}

// A zero value on the unprivileged rows is a real measurement (often the
// widest gap there is), so the difference is returned as it is: NaN in its
// place would pass every threshold test and hide the bias.
nb::dict metric_diff(nb::handle metric, nb::handle pred, nb::handle label, nb::handle protected_, nb::handle data,
                     nb::handle privileged, nb::handle unprivileged, nb::handle positive, nb::handle negative,
                     nb::args args, nb::kwargs kwargs) {
    nb::object name = metric.attr("__name__");
    nb::dict out;
    if (nb::cast<std::string>(nb::str(name)) == kCounterfactual) {
        out[name] = nb::float_(std::nan(""));
        return out;
    }
    // The feature rows choose the back end; without them the predictions do.
    nb::handle selector = data.is_none() ? pred : data;
    // Passes the object's own type, so a DataFrame subclass is asked for as that subclass and not
    // as DataFrame.
    nb::object handler = S.calculation_handlers().attr("get_calculation_handler")(
        "metric_diff", nb::handle((PyObject *)Py_TYPE(selector.ptr())));
    // The handler takes over the whole computation and receives full, unmasked columns, with
    // `data` present even when it is None. Further positional and keyword arguments reach the
    // metric's handler only; the path below does not use them.
    if (!handler.is_none()) {
        nb::dict kw;
        kw["metric"] = metric, kw["pred"] = pred, kw["label"] = label, kw["protected"] = protected_, kw["data"] = data;
        kw["privileged"] = privileged, kw["unprivileged"] = unprivileged;
        kw["positive_outcome_label"] = positive, kw["negative_outcome_label"] = negative;
        for (auto [k, v] : kwargs) kw[k] = v;
        // Stored as returned, without reading `.value`: a handler has to give the difference
        // itself, not a record.
        out[name] = quor::metrics::call(handler, args, kw);
        return out;
    }
    Groups g = groups(metric, pred, label, protected_, data, privileged, unprivileged, positive, negative);
    // Python subtraction, privileged first: 0.75 and 0.5 give 0.25, and a negative result means
    // that the unprivileged rows scored higher.
    out[name] = g.privileged - g.unprivileged;
    return out;
}

// Shares groups() with metric_diff but looks up no handler, so the columns must allow masking
// whatever their type. Further arguments are accepted and dropped, which keeps the two signatures
// alike.
nb::dict metric_protected(nb::handle metric, nb::handle pred, nb::handle label, nb::handle protected_, nb::handle data,
                          nb::handle privileged, nb::handle unprivileged, nb::handle positive, nb::handle negative,
                          nb::args, nb::kwargs) {
    nb::object name = metric.attr("__name__");
    nb::dict out;
    if (nb::cast<std::string>(nb::str(name)) == kCounterfactual) {
        nb::object nan = nb::float_(std::nan(""));
        // The same flat four-item tuple as the normal result, so callers can unpack either one by
        // position.
        out[name] = nb::make_tuple("privileged", nan, "unprivileged", nan);
        return out;
    }
    Groups g = groups(metric, pred, label, protected_, data, privileged, unprivileged, positive, negative);
    out[name] = nb::make_tuple("privileged", g.privileged, "unprivileged", g.unprivileged);
    return out;
}

// Compares row k of `predi` with row k of `predf`. With positive 1 and negative 0, going from
// 1,1,0,0 to 0,1,1,1 gives one positive lost, two gained, three moves in all, and net changes of
// +1 positive and -1 negative.
nb::dict predictions_changed(nb::handle predi, nb::handle predf, nb::handle positive, nb::handle negative) {
    nb::object np = S.np.get();
    nb::object i = quor::metrics::as_array(predi), f = quor::metrics::as_array(predf);
    // Gives an element-wise mask. NaN equals nothing, so a missing prediction adds to no outcome's
    // count.
    auto eq = [&](nb::handle a, nb::handle v) { return a.attr("__eq__")(v); };
    auto count = [&](nb::handle mask) { return np.attr("sum")(mask); };
    nb::object pos = count(eq(i, positive).attr("__and__")(eq(f, negative)));
    nb::object neg = count(eq(i, negative).attr("__and__")(eq(f, positive)));
    nb::dict out;
    out["pos_outcome_changed"] = pos;
    out["neg_outcome_changed"] = neg;
    out["all_outcome_changed"] = pos + neg;
    // Net changes, later minus first, which can be negative. They also see moves to or from a
    // missing or third value: a positive that becomes NaN lowers this by one but leaves
    // `pos_outcome_changed` alone.
    out["count_all_pos_changed"] = count(eq(f, positive)) - count(eq(i, positive));
    out["count_all_neg_changed"] = count(eq(f, negative)) - count(eq(i, negative));
    return out;
}

// Builds the Python-visible signature. Names and order must match the nb::arg list in
// group_function and the C++ parameters of the bound functions.
std::vector<ql::Param> group_params(bool metric_default) {
    std::vector<ql::Param> ps;
    ps.push_back(metric_default ? quor::metrics::p_none("metric") : quor::metrics::p("metric"));
    for (const char *n : {"pred", "label", "protected", "data", "privileged", "unprivileged", "positive_outcome_label",
                          "negative_outcome_label"})
        ps.push_back(quor::metrics::p_none(n));
    ps.push_back(ql::Param{"args", ql::Kind::VarPositional, nb::object()});
    ps.push_back(ql::Param{"kwargs", ql::Kind::VarKeyword, nb::object()});
    return quor::metrics::with_param_types(kMod, std::move(ps));
}

// `Metric` is a template parameter because nanobind uses different types for an argument with a
// default and one without. `metric_default` must say the same as `metric_arg`, since the declared
// signature is built from the flag alone.
template <typename F, typename Metric>
nb::object group_function(const char *name, F f, Metric metric_arg, bool metric_default, const char *doc) {
    nb::object none = nb::none();
    nb::object target = nb::cpp_function(
        f, nb::name(name), metric_arg, nb::arg("pred").none() = none, nb::arg("label").none() = none,
        nb::arg("protected").none() = none, nb::arg("data").none() = none, nb::arg("privileged").none() = none,
        nb::arg("unprivileged").none() = none, nb::arg("positive_outcome_label").none() = none,
        nb::arg("negative_outcome_label").none() = none, nb::arg("args"), nb::arg("kwargs"));
    return ql::make_typed_function(target, name, name, kMod, group_params(metric_default), ql::builtin("dict"), doc);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.metrics", m) {
    // Must come before the group_function calls: they read these types while building their
    // signatures, and with none declared the parameters would stay unannotated.
    quor::metrics::declare_param_types(kMod, {{"metric", "Callable[..., Any]"}, {"pred", "numpy.typing.ArrayLike"}, {"label", "numpy.typing.ArrayLike"},
                                              {"protected", "numpy.typing.ArrayLike"}, {"data", "pandas.DataFrame | numpy.typing.ArrayLike"},
                                              {"privileged", "int | str"}, {"unprivileged", "int | str"},
                                              {"positive_outcome_label", "int | str"}, {"negative_outcome_label", "int | str"}});
    m.attr("metric_diff") = group_function(
        "metric_diff", &metric_diff, nb::arg("metric").none() = nb::none(), true,
        "The difference of a metric between the privileged and the unprivileged rows.\n\n"
        "Parameters\n----------\n"
        "metric : callable\n"
        "    A registered metric (taking `pred`, `label`, the outcome labels and `data`) that returns a record "
        "with a value.\n"
        "pred, label : array-like\n"
        "    The predictions and the true labels.\n"
        "protected : array-like\n"
        "    The protected attribute, one value per row.\n"
        "data : table, optional\n"
        "    The feature rows, for metrics that read them.\n"
        "privileged, unprivileged : list\n"
        "    The protected values of each group.\n"
        "positive_outcome_label, negative_outcome_label : optional\n"
        "    The favourable and the unfavourable outcome.\n\n"
        "Returns\n-------\n"
        "dict\n"
        "    {metric name: privileged value - unprivileged value}; a handler registered for the data's type "
        "computes it instead, and the counterfactual fairness metric gives NaN.");
    // Here `metric` has no default, hence `false`; the other parameters still default to None.
    m.attr("metric_protected") = group_function(
        "metric_protected", &metric_protected, nb::arg("metric").none(), false,
        "A metric on the privileged and on the unprivileged rows, with the arguments of `metric_diff`.\n\n"
        "Returns\n-------\n"
        "dict\n"
        "    {metric name: (\"privileged\", value, \"unprivileged\", value)}; NaN values for the counterfactual "
        "fairness metric.");
    // Bound directly with its own hints, since `predi` and `predf` are not in the table above. All
    // four arguments are required.
    ql::def(m, "predictions_changed", &predictions_changed, nb::arg("predi"), nb::arg("predf"),
            nb::arg("positive_outcome_label"), nb::arg("negative_outcome_label"),
            ql::hints({{"predi", nb::str("numpy.typing.ArrayLike")}, {"predf", nb::str("numpy.typing.ArrayLike")},
                       {"positive_outcome_label", nb::str("int | str")}, {"negative_outcome_label", nb::str("int | str")},
                       {"return", nb::str("dict[str, numpy.int64]")}}),
            "How predictions moved between outcomes from the first predictions `predi` to the later `predf`.\n\n"
            "Returns\n-------\n"
            "dict\n"
            "    `pos_outcome_changed` (positive to negative) and `neg_outcome_changed` (negative to positive) "
            "counts, their sum `all_outcome_changed`, and the changes in the counts of positive and of negative "
            "predictions (`count_all_pos_changed`, `count_all_neg_changed`).");
}
