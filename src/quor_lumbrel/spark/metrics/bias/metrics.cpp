// quor_lumbrel.spark.metrics.bias.metrics: the bias family and the metric
// difference between protected groups on Spark frames, and the
// nearest-neighbour consistency score.
#include "quor_lumbrel/spark/spark_handlers.h"
#include "ql/checked.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
using namespace quor::spark_h;
using ql_family::p;
using ql_family::p_rest;

constexpr const char *kMod = "quor_lumbrel.spark.metrics.bias.metrics";

long g_neighbours = 10;

nb::object spark_demographic_parity(nb::handle pred, nb::handle positive_outcome_label, nb::handle data, nb::kwargs) {
    return rate(data, eq(column(pred), lit(positive_outcome_label)));
}

nb::object spark_true_pos_rate(nb::handle pred, nb::handle label, nb::handle positive_outcome_label, nb::handle data) {
    return label_rate(pred, label, positive_outcome_label, data);
}

nb::object spark_equal_odds_tpr(nb::handle pred, nb::handle label, nb::handle positive_outcome_label, nb::handle data,
                                nb::kwargs) {
    return spark_true_pos_rate(pred, label, positive_outcome_label, data);
}

nb::object spark_equal_odds_tnr(nb::handle pred, nb::handle label, nb::handle negative_outcome_label, nb::handle data,
                                nb::kwargs) {
    return label_rate(pred, label, negative_outcome_label, data);
}

// 1 - mean |y_i - mean of y over the K nearest rows of i| in feature space.
// The rows are collected once and every neighbour query runs against the
// same array on the driver: predictions and neighbour positions come from
// one read, and no cached frame or broadcast model is left behind per call.
nb::object spark_individual_fairness(nb::handle pred, nb::handle label, nb::handle data, nb::kwargs) {
    nb::list features;
    for (nb::handle c : data.attr("columns"))
        if (!c.equal(pred) && !c.equal(label)) features.append(c);
    nb::object assembler = ql::imp("pyspark.ml.feature").attr("VectorAssembler")(
        nb::arg("inputCols") = features, nb::arg("outputCol") = "feature");
    nb::object rows = assembler.attr("transform")(data).attr("select")(column(pred), F().attr("col")("feature")).attr("collect")();
    const Py_ssize_t n = nb::len(rows);
    if (n < g_neighbours) return nan();
    nb::list ys, xs;
    for (nb::handle row : rows) {
        ys.append(row[nb::int_(0)]);
        xs.append(row[nb::int_(1)].attr("toArray")());
    }
    nb::object np = ql::imp("numpy");
    nb::object y = np.attr("asarray")(ys, nb::arg("dtype") = "float64");
    nb::object x = np.attr("vstack")(xs);
    nb::object nn = ql::imp("sklearn.neighbors").attr("NearestNeighbors")(nb::arg("n_neighbors") = g_neighbours,
                                                                         nb::arg("algorithm") = "ball_tree");
    nb::object idx = nn.attr("fit")(x).attr("kneighbors")(x, nb::arg("return_distance") = false);
    nb::object neighbour_mean = y.attr("__getitem__")(idx).attr("mean")(nb::arg("axis") = 1);
    nb::object gap = np.attr("abs")(y - neighbour_mean).attr("mean")();
    return nb::float_(nb::float_(1.0) - gap);
}

nb::object group_value(nb::handle metric, nb::handle frame, nb::handle pred, nb::handle label, nb::handle positive,
                       nb::handle negative) {
    nb::dict kw;
    kw["data"] = frame, kw["pred"] = pred, kw["label"] = label;
    kw["positive_outcome_label"] = positive, kw["negative_outcome_label"] = negative;
    return ql_family::call(metric, nb::tuple(), kw).attr("value");
}

// The privileged group's value minus the unprivileged group's, the plain
// difference the pandas back end returns too: a zero on the unprivileged
// rows is a measurement (often the widest gap), not a missing value.
nb::object spark_metric_diff(nb::handle metric, nb::handle pred, nb::handle label, nb::handle protected_,
                             nb::handle data, nb::handle privileged, nb::handle unprivileged, nb::handle positive,
                             nb::handle negative, nb::args, nb::kwargs) {
    if (nb::cast<std::string>(nb::str(metric.attr("__name__"))) == "individual_fairness_cf") return nan();
    auto group = [&](nb::handle values) {
        return data.attr("filter")(column(protected_).attr("isin")(values));
    };
    nb::object a = group_value(metric, group(privileged), pred, label, positive, negative);
    nb::object b = group_value(metric, group(unprivileged), pred, label, positive, negative);
    return nb::float_(a - b);
}

}  // namespace

QL_MODULE("quor_lumbrel.spark.metrics.bias.metrics", m) {
    m.attr("__doc__") = "Bias metric calculations for spark dataframes.";
    bind_frames(m, "SparkDataframe", "SparkClassicDataframe");
    nb::object object_t = ql::builtin("object");
    const Hints H{{"pred", py_str()}, {"label", py_str()}, {"positive_outcome_label", object_t},
                  {"negative_outcome_label", object_t}, {"data", m.attr("SparkDataframe")}, {"_", rest_t()}};
    const nb::object R = py_float();
    nb::object core = ql::imp("quor_lumbrel.core.metrics.bias.metrics");
    g_neighbours = ql::as_integer<long>(core.attr("NUMBER_OF_NEAREST_NEIGHBORS"));
    m.attr("NUMBER_OF_NEAREST_NEIGHBORS") = core.attr("NUMBER_OF_NEAREST_NEIGHBORS");
    nb::object proxy = ql::imp("quor_lumbrel.core.metrics.bias").attr("proxy_bias_metric");
    nb::object proxy_calc = ql::imp("quor_lumbrel.core.calculation_handlers").attr("proxy_calculation_for_type");
    m.attr("proxy_bias_metric") = proxy;
    m.attr("proxy_calculation_for_type") = proxy_calc;

    m.attr("_spark_true_pos_rate") = ql::function("_spark_true_pos_rate", "_spark_true_pos_rate", kMod,
                                                  &spark_true_pos_rate, nb::arg("pred"), nb::arg("label"),
                                                  nb::arg("positive_outcome_label"), nb::arg("data"));
    auto define = [&](const char *handler, const char *metric, nb::object fn) {
        m.attr(handler) = register_both(proxy, metric, fn);
    };
    define("spark_demographic_parity", "demographic_parity",
           handler(kMod, "spark_demographic_parity", {p("pred"), p("positive_outcome_label"), p("data"), p_rest()}, H, R,
                           &spark_demographic_parity, nb::arg("pred").none(), nb::arg("positive_outcome_label").none(),
                           nb::arg("data").none(), nb::arg("_")));
    auto tpr = [&](const char *name) {
        return handler(kMod, name, {p("pred"), p("label"), p("positive_outcome_label"), p("data"), p_rest()}, H, R,
                               &spark_equal_odds_tpr, nb::arg("pred").none(), nb::arg("label").none(),
                               nb::arg("positive_outcome_label").none(), nb::arg("data").none(), nb::arg("_"));
    };
    define("spark_equal_odds_tpr", "equal_odds_tpr", tpr("spark_equal_odds_tpr"));
    define("spark_equal_odds_tnr", "equal_odds_tnr",
           handler(kMod, "spark_equal_odds_tnr", {p("pred"), p("label"), p("negative_outcome_label"), p("data"), p_rest()}, H, R,
                           &spark_equal_odds_tnr, nb::arg("pred").none(), nb::arg("label").none(),
                           nb::arg("negative_outcome_label").none(), nb::arg("data").none(), nb::arg("_")));
    define("spark_equal_opportunity", "equal_opportunity", tpr("spark_equal_opportunity"));
    define("spark_individual_fairness", "individual_fairness",
           handler(kMod, "spark_individual_fairness", {p("pred"), p("label"), p("data"), p_rest()}, H, R,
                           &spark_individual_fairness, nb::arg("pred").none(), nb::arg("label").none(),
                           nb::arg("data").none(), nb::arg("_")));

    std::vector<ql::Param> diff_params;
    for (const char *n : {"metric", "pred", "label", "protected", "data", "privileged", "unprivileged",
                          "positive_outcome_label", "negative_outcome_label"})
        diff_params.push_back(p(n));
    diff_params.push_back(ql::Param{"args", ql::Kind::VarPositional, nb::object()});
    diff_params.push_back(ql::Param{"kwargs", ql::Kind::VarKeyword, nb::object()});
    const Hints diff_hints{{"metric", ql::imp("typing").attr("Callable")}, {"pred", py_str()}, {"label", py_str()},
                           {"protected", py_str()}, {"data", m.attr("SparkDataframe")}, {"privileged", py_str()},
                           {"unprivileged", py_str()}, {"positive_outcome_label", py_str()},
                           {"negative_outcome_label", py_str()}};
    nb::object diff = handler(
        kMod, "spark_metric_diff", diff_params, diff_hints, R, &spark_metric_diff, nb::arg("metric").none(), nb::arg("pred").none(),
        nb::arg("label").none(), nb::arg("protected").none(), nb::arg("data").none(), nb::arg("privileged").none(),
        nb::arg("unprivileged").none(), nb::arg("positive_outcome_label").none(),
        nb::arg("negative_outcome_label").none(), nb::arg("args"), nb::arg("kwargs"));
    m.attr("spark_metric_diff") = register_both(proxy_calc, "metric_diff", diff);
}
