// quor_lumbrel.core.metrics.bias.metrics: group and individual fairness
// metrics of the bias family. A group metric computes one rate over the rows
// it is given; its callers compare the groups. The individual metrics keep
// scikit-learn's scaler and ball tree (their neighbour order is the
// contract) and run the per-row neighbour loops natively.
#include "quor_lumbrel/core/metrics/family.h"
#include "ql/checked.h"
#include "quor_lumbrel/core/pipelines/estimator_input.h"
#include "kernels/neighbours.h"
#include "ql/kernel_glue.h"
#include "ql/module.h"
#include "ql/numeric_view.h"

#include <string>
#include <type_traits>
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref accuracy{"accuracy", "quor_lumbrel.core.metrics.accuracy"};
    ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref NearestNeighbors{"NearestNeighbors", "sklearn.neighbors", "NearestNeighbors"};
    ql::Ref np{"np", "numpy"};
    ql::Ref StandardScaler{"StandardScaler", "sklearn.preprocessing", "StandardScaler"};
};
ql::ModuleState<State> S("quor_lumbrel.core.metrics.bias.metrics");
}  // namespace

namespace {
namespace nb = nanobind;
using ql::NumericView;

constexpr const char *kMod = "quor_lumbrel.core.metrics.bias.metrics";
// One number with four uses: the fewest rows a table may have, the neighbours asked of
// scikit-learn, the stride of the flat index list and the published constant. The docstrings below
// spell out 10 and have to follow any change.
constexpr int kNeighbours = 10;

// Predictions 1, 0, 1, 1 with outcome 1 give 3/4. Left at None, the outcome equals no element of a
// numeric array, so the share is 0, not NaN.
double demographic_parity(nb::handle pred, nb::handle positive_outcome_label, nb::kwargs) {
    nb::object p = quor::metrics::as_array(pred);
    const Py_ssize_t n = ql::as_integer<Py_ssize_t>(p.attr("shape")[0]);
    if (n == 0) return std::nan("");
    double count = ql::to_double(S.np().attr("sum")(p.attr("__eq__")(positive_outcome_label)));
    return count / (double)n;
}

// Calls the accuracy family's published function, with its dispatch and result object, and takes
// the bare number from value. The outcome is passed under outcome_name, which has to be that
// function's exact keyword: a misspelt one would vanish into its ignored kwargs and leave the
// outcome at None.
double accuracy_rate(const char *metric, const char *outcome_name, nb::handle pred, nb::handle label, nb::handle outcome) {
    nb::object f = S.accuracy().attr(metric);
    nb::dict kw;
    kw["pred"] = pred;
    kw["label"] = label;
    kw[outcome_name] = outcome;
    return ql::to_double(f(**kw).attr("value"));
}

double equal_odds_tpr(nb::handle pred, nb::handle label, nb::handle positive_outcome_label, nb::kwargs) {
    return accuracy_rate("true_pos_rate", "positive_outcome_label", pred, label, positive_outcome_label);
}
double equal_odds_tnr(nb::handle pred, nb::handle label, nb::handle negative_outcome_label, nb::kwargs) {
    return accuracy_rate("true_neg_rate", "negative_outcome_label", pred, label, negative_outcome_label);
}

// Neighbour lists (rows x 10 indices) of the standardised table, or a null
// object when the table has fewer rows than a neighbourhood.
nb::object neighbours(nb::handle data) {
    // a table is counted as it is: made an array, a table of mixed columns
    // would be copied into objects only to be counted
    const bool table = nb::isinstance(data, S.DataFrame());
    nb::object x = table ? nb::borrow(data) : quor::metrics::as_array(data);
    // scikit-learn refuses to look for more neighbours than there are fitted rows, so a table of 9
    // rows ends here and one of 10 goes on. The null object is not Python's None: callers have to
    // test is_valid before they use it.
    if ((Py_ssize_t)nb::len(x) < kNeighbours) return nb::object();
    // users' tables hold missing values, text and infinities, which the
    // neighbour search cannot take
    nb::object log = S.logging().attr("getLogger")("quor_lumbrel.core.metrics.bias");
    x = quor::estimator_input::estimator_matrix(x, log, "individual fairness neighbours");
    // Distances add up over the columns, so without scaling a column in the thousands would
    // outweigh one between 0 and 1.
    nb::object scaled = S.StandardScaler()().attr("fit_transform")(x);
    nb::object nn = S.NearestNeighbors()(nb::arg("n_neighbors") = kNeighbours, nb::arg("algorithm") = "ball_tree");
    // The search is fitted on and queried with the same rows, so a row is a candidate for its own
    // neighbourhood at distance 0 and normally takes one of the 10 places; exact duplicates can
    // push it out.
    nn.attr("fit")(scaled);
    // kneighbors returns the distances and then the indices, so entry 1 picks the indices.
    return S.np().attr("ascontiguousarray")(nn.attr("kneighbors")(scaled)[1], nb::arg("dtype") = "int64");
}

// A per-row input (predictions, protected values) must give one value to every
// row of the table: the neighbour loops index it by row, so a scalar or a
// column of another length is refused instead of read past its end or
// silently cut short.
void check_rows(const char *metric, const char *name, size_t got, size_t rows) {
    // An input that per_row turned down arrives with length 0 and fails here as well, since rows
    // is at least kNeighbours whenever a neighbour list exists.
    if (got == rows) return;
    throw nb::value_error((std::string(metric) + "(): '" + name + "' must hold one value per row of 'data' (" +
                           std::to_string(rows) + " rows), not " + std::to_string(got))
                              .c_str());
}

// Values of a 1-D array or of a one-column table; empty for anything else
// (a scalar has no rows).
template <typename T>
std::vector<T> per_row(const NumericView &v) {
    if (!v.valid() || (v.ndim() == 2 && v.cols() != 1)) return {};
    std::vector<T> out((size_t)v.rows());
    v.visit([&](auto c) {
        for (Py_ssize_t i = 0; i < c.size; ++i) {
            // Flags are tested against 0 rather than cast, since narrowing to char could turn a
            // nonzero value such as 256 into 0.
            if constexpr (std::is_same_v<T, char>) out[(size_t)i] = c[i] != 0;
            else out[(size_t)i] = (T)c[i];
        }
    });
    return out;
}

// Raises NumPy's error when a value is no number, which outcome_numbers relies on. Text that
// spells a number, such as '1', converts without an error.
std::vector<double> column(nb::handle values) {
    nb::object a = S.np().attr("asarray")(values, nb::arg("dtype") = "float64");
    return per_row<double>(NumericView(a));
}

// The view is read column by column but the result is laid out row by row: neighbour j of row i
// goes to i * cols + j, so with 10 columns neighbour 3 of row 2 sits at 23. Callers get the row
// count back by dividing the length by kNeighbours.
std::vector<int64_t> index_rows(nb::handle idx) {
    NumericView v(idx);
    std::vector<int64_t> out((size_t)(v.rows() * v.cols()));
    for (Py_ssize_t j = 0; j < v.cols(); ++j)
        v.visit([&](auto c) { for (Py_ssize_t i = 0; i < c.size; ++i) out[(size_t)(i * v.cols() + j)] = (int64_t)c[i]; }, j);
    return out;
}

std::vector<char> equal_mask(nb::handle values, nb::handle to);

// The predictions as numbers; outcomes that are no numbers (text labels) are
// read as the favourable outcome (1) or not (0) when the caller names the
// favourable label, since the gaps between neighbours need numbers.
std::vector<double> outcome_numbers(nb::handle pred, const nb::kwargs &kwargs) {
    // A borrowed reference that kwargs keeps alive, or null when the key is absent.
    PyObject *label = PyDict_GetItemString(kwargs.ptr(), "positive_outcome_label");
    try {
        return column(pred);
    } catch (nb::python_error &e) {
        // The fallback needs both a conversion failure and a favourable label to compare with; any
        // other error, or a missing label, goes on to the caller.
        if (!label || label == Py_None || !(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))) throw;
    }
    // With 'yes' as the label, 'yes', 'no', 'yes' becomes 1, 0, 1. Predictions that converted to
    // numbers above are returned as they are, whatever the label.
    std::vector<char> favourable = equal_mask(pred, nb::handle(label));
    return std::vector<double>(favourable.begin(), favourable.end());
}

double individual_fairness(nb::handle data, nb::handle pred, nb::kwargs kwargs) {
    // Runs first, so a table below 10 rows gives NaN without pred being read or its length
    // checked.
    nb::object idx = neighbours(data);
    if (!idx.is_valid()) return std::nan("");
    std::vector<double> p = outcome_numbers(pred, kwargs);
    std::vector<int64_t> nbr = index_rows(idx);
    const size_t rows = nbr.size() / kNeighbours;
    check_rows("individual_fairness", "pred", p.size(), rows);
    // From here on the work is on C++ vectors and touches no Python object, which is what allows
    // it to run without the GIL.
    ql::NoGilFor nogil(nbr.size());
    // A row predicted 1 whose neighbours average 0.6 is off by 0.4; the result is 1 minus the mean
    // of such gaps.
    return quor::kernels::neighbour_consistency(p, nbr, kNeighbours);
}

// Gives 1 where an element equals `to` and 0 elsewhere, so a NaN gives 0. Comparing object arrays
// can yield objects, hence the explicit conversion to bool before the flags are read.
std::vector<char> equal_mask(nb::handle values, nb::handle to) {
    nb::object eq = quor::metrics::as_array(values).attr("__eq__")(to);
    nb::object b = S.np().attr("asarray")(eq, nb::arg("dtype") = "bool");
    return per_row<char>(NumericView(b));
}

double individual_fairness_cf(nb::handle pred, nb::handle data, nb::handle protected_, nb::handle privileged,
                              nb::handle unprivileged, nb::handle positive_outcome_label,
                              nb::handle negative_outcome_label, nb::kwargs) {
    nb::object idx = neighbours(data);
    if (!idx.is_valid()) return std::nan("");
    // The two masks are not complements: a prediction equal to neither label is 0 in both, so its
    // row is neither counted nor able to serve as a favourable neighbour. The same holds below for
    // a protected value in neither group.
    std::vector<char> negative = equal_mask(pred, negative_outcome_label), positive = equal_mask(pred, positive_outcome_label);
    std::vector<char> unpriv = equal_mask(protected_, unprivileged), priv = equal_mask(protected_, privileged);
    std::vector<int64_t> nbr = index_rows(idx);
    const size_t rows = nbr.size() / kNeighbours;
    // The mask positive comes from the same pred, and priv from the same protected column, so
    // checking one mask of each pair covers the other.
    check_rows("individual_fairness_cf", "pred", negative.size(), rows);
    check_rows("individual_fairness_cf", "protected", unpriv.size(), rows);
    ql::NoGilFor nogil(nbr.size());
    // The four masks share one type, so the compiler cannot catch a swap: first come the two that
    // choose the rows counted, then the two that a neighbour has to meet. If 4 rows qualify and 1
    // has such a neighbour, the result is 0.25.
    return quor::kernels::counterfactual_share(negative, unpriv, priv, positive, nbr, kNeighbours);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.bias.metrics", m) {
    using namespace quor::metrics;
    declare_param_types(kMod, {{"pred", "numpy.typing.ArrayLike"}, {"label", "numpy.typing.ArrayLike"}, {"data", "pandas.DataFrame | numpy.typing.ArrayLike"}, {"protected", "numpy.typing.ArrayLike"}, {"privileged", "int | str"}, {"unprivileged", "int | str"}, {"positive_outcome_label", "int | str"}, {"negative_outcome_label", "int | str"}});
    Family fam{m, "BIAS_METRICS_REGISTRY", "__BIAS_METRIC_HANDLER_REGISTRY", "BiasMetric", "BIAS_METRICS"};
    // A copy for readers in Python; assigning to it does not change the neighbourhood, since the
    // code above uses kNeighbours.
    m.attr("NUMBER_OF_NEAREST_NEIGHBORS") = kNeighbours;
    nb::object dispatch = fam.install_dispatched_family("proxy_bias_metric", "register_bias_metric", "bias_metric",
                                                        "_with_bias_handler");
    auto define = [&](const char *name, nb::object f) { m.attr(name) = fam.wrap_metric(dispatch(f)); };

    // The group metrics give one group's rate; their callers (metric_diff) compare the groups.
    define("demographic_parity", documented(body(kMod, "demographic_parity", {p("pred"), p_none("positive_outcome_label"), p_kwargs()},
                                      &demographic_parity, nb::arg("pred").none(),
                                      nb::arg("positive_outcome_label").none() = nb::none(), nb::arg("kwargs")),
                                            "The share of predictions `pred` equal to `positive_outcome_label` "
                                            "(NaN for "
                                            "none), as a `BiasMetric`."));
    // Publishes the same C++ function under two names, each with its own docstring, so a change to
    // equal_odds_tpr changes equal_opportunity too.
    auto tpr = [&](const char *name, const char *doc) {
        define(name, documented(body(kMod, name, {p("pred"), p("label"), p_none("positive_outcome_label"), p_kwargs()},
                          &equal_odds_tpr, nb::arg("pred").none(), nb::arg("label").none(),
                          nb::arg("positive_outcome_label").none() = nb::none(), nb::arg("kwargs")), doc));
    };
    tpr("equal_odds_tpr", "The true positive rate of `pred` against `label` (the equal-odds rate of the positive "
                          "outcome), as a `BiasMetric`.");
    define("equal_odds_tnr", documented(body(kMod, "equal_odds_tnr", {p("pred"), p("label"), p_none("negative_outcome_label"), p_kwargs()},
                                  &equal_odds_tnr, nb::arg("pred").none(), nb::arg("label").none(),
                                  nb::arg("negative_outcome_label").none() = nb::none(), nb::arg("kwargs")),
                                        "The true negative rate of `pred` against `label` (the equal-odds rate of the "
                                        "negative outcome), as a `BiasMetric`."));
    tpr("equal_opportunity",
        "The true positive rate of `pred` against `label` (equal opportunity), as a `BiasMetric`.");
    define("individual_fairness", documented(body(kMod, "individual_fairness", {p("data"), p("pred"), p_kwargs()},
                                       &individual_fairness, nb::arg("data").none(), nb::arg("pred").none(), nb::arg("kwargs")),
                                             "How alike the predictions of similar rows are.\n\n"
                                             "Parameters\n----------\n"
                                             "data : table\n    The feature rows; similar rows are the 10 nearest "
                                             "neighbours of a row in the standardised table.\n"
                                             "pred : array-like\n    One prediction per row (text outcomes read as "
                                             "1 where equal to `positive_outcome_label`, else 0).\n\n"
                                             "Returns\n-------\n"
                                             "BiasMetric\n    1 minus the mean absolute difference between a row's "
                                             "prediction and the mean of its neighbours'; NaN for fewer than 10 "
                                             "rows."));
    // The C++ parameter is called protected_ because protected is a keyword there; Python callers
    // pass it as protected.
    define("individual_fairness_cf",
           documented(body(kMod, "individual_fairness_cf",
                {p_none("pred"), p_none("data"), p_none("protected"), p_none("privileged"), p_none("unprivileged"),
                 p_none("positive_outcome_label"), p_none("negative_outcome_label"), p_kwargs()},
                &individual_fairness_cf, nb::arg("pred").none() = nb::none(), nb::arg("data").none() = nb::none(),
                nb::arg("protected").none() = nb::none(), nb::arg("privileged").none() = nb::none(),
                nb::arg("unprivileged").none() = nb::none(), nb::arg("positive_outcome_label").none() = nb::none(),
                nb::arg("negative_outcome_label").none() = nb::none(), nb::arg("kwargs")),
                      "The counterfactual fairness of the predictions `pred` over the feature rows `data`.\n\n"
                      "Among the unprivileged rows (`protected` in `unprivileged`) predicted "
                      "`negative_outcome_label`, the share that has one of its 10 nearest neighbours (in the "
                      "standardised table) privileged and predicted `positive_outcome_label`; NaN where no row "
                      "qualifies or for fewer than 10 rows. Returned as a `BiasMetric`."));
    fam.install_reset("reset_bias_metric_registry");
    fam.record_count();
}
