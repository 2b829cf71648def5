// quor_lumbrel.spark.metrics.accuracy.metrics: the accuracy family on Spark
// frames. Each rate is one average computed in Spark; one row comes back.
#include "quor_lumbrel/spark/spark_handlers.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref accuracy{"accuracy", "quor_lumbrel.core.metrics.accuracy"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.metrics.accuracy.metrics");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::spark_h;
using quor::metrics::p;
using quor::metrics::p_rest;

constexpr const char *kMod = "quor_lumbrel.spark.metrics.accuracy.metrics";

// Compares the two columns row by row and lets rate average the result inside Spark: 3 matching
// rows out of 4 give 0.75. Further keyword arguments are accepted and ignored.
nb::object spark_accuracy(nb::handle pred, nb::handle label, nb::handle data, nb::kwargs) {
    return rate(data, eq(column(pred), column(label)));
}

// One body serves both rates, since only the outcome that selects the rows differs. With labels 1,
// 1, 0 and predictions 1, 0, 0, outcome 1 gives 1 of 2 rows, 0.5, and outcome 0 gives 1 of 1, 1.0.
nb::object rate_for_label(nb::handle pred, nb::handle label, nb::handle outcome, nb::handle data, nb::kwargs) {
    return label_rate(pred, label, outcome, data);
}

}  // namespace

QL_MODULE("quor_lumbrel.spark.metrics.accuracy.metrics", m) {
    m.attr("__doc__") = "Accuracy metric calculations for spark dataframes.";
    // Has to run before the hints are built, because H reads the SparkDataframe attribute back
    // from the module.
    bind_frames(m, "SparkDataframe", "SparkClassicDataFrame");
    // One hint table shared by the three handlers, although none of them takes both outcome
    // labels.
    const Hints H{{"pred", py_str()}, {"label", py_str()}, {"positive_outcome_label", py_str()},
                  {"negative_outcome_label", py_str()}, {"data", m.attr("SparkDataframe")}, {"_", rest_t()}};
    const nb::object R = py_float();
    nb::object proxy = S.accuracy().attr("proxy_accuracy_metric");
    m.attr("proxy_accuracy_metric") = proxy;
    // Attaches the docstring first, then registers the handler under the metric's name; what
    // register_both returns, not the bare function, becomes the module attribute.
    auto define = [&](const char *handler, const char *metric, nb::object fn, const char *doc) {
        m.attr(handler) = register_both(proxy, metric, documented(fn, doc), /*by_keyword=*/true);
    };
    define("spark_accuracy", "accuracy",
           handler(kMod, "spark_accuracy", {p("pred"), p("label"), p("data"), p_rest()}, H, R, &spark_accuracy,
                           nb::arg("pred").none(), nb::arg("label").none(), nb::arg("data").none(), nb::arg("_")),
           "The `accuracy` metric on a Spark frame: the share of rows whose column `pred` equals the column "
           "`label` (NaN without rows).");
    define("spark_true_pos_rate", "true_pos_rate",
           handler(kMod, "spark_true_pos_rate", {p("pred"), p("label"), p("positive_outcome_label"), p("data"), p_rest()}, H, R,
                           &rate_for_label, nb::arg("pred").none(), nb::arg("label").none(),
                           nb::arg("positive_outcome_label").none(), nb::arg("data").none(), nb::arg("_")),
           "The `true_pos_rate` metric on a Spark frame: among the rows labelled `positive_outcome_label`, the share "
           "predicted right (NaN without such rows).");
    // Binds the same function as the true positive rate. Only the third parameter's name changes,
    // so a caller's negative_outcome_label arrives as outcome and picks the negative rows.
    define("spark_true_neg_rate", "true_neg_rate",
           handler(kMod, "spark_true_neg_rate", {p("pred"), p("label"), p("negative_outcome_label"), p("data"), p_rest()}, H, R,
                           &rate_for_label, nb::arg("pred").none(), nb::arg("label").none(),
                           nb::arg("negative_outcome_label").none(), nb::arg("data").none(), nb::arg("_")),
           "The `true_neg_rate` metric on a Spark frame: among the rows labelled `negative_outcome_label`, the share "
           "predicted right (NaN without such rows).");
}
