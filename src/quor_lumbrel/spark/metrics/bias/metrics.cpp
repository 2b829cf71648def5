// quor_lumbrel.spark.metrics.bias.metrics: the bias family and the metric
// difference between protected groups on Spark frames, and the
// nearest-neighbour consistency score.
#include "quor_lumbrel/spark/spark_handlers.h"
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref bias{"bias", "quor_lumbrel.core.metrics.bias"};
    ql::Ref calculation_handlers{"calculation_handlers", "quor_lumbrel.core.calculation_handlers"};
    ql::Ref Callable{"Callable", "typing", "Callable"};
    ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};
    ql::Ref functions{"functions", "pyspark.ml.functions"};
    ql::Ref functools{"functools", "functools"};
    ql::Ref metrics{"metrics", "quor_lumbrel.core.metrics.bias.metrics"};
    ql::Ref NearestNeighbors{"NearestNeighbors", "sklearn.neighbors", "NearestNeighbors"};
    ql::Ref np{"np", "numpy"};
    ql::Ref SimpleNamespace{"SimpleNamespace", "types", "SimpleNamespace"};
    ql::Ref VectorAssembler{"VectorAssembler", "pyspark.ml.feature", "VectorAssembler"};
    ql::Ref neighbour_gaps{"_neighbour_gaps"};
    ql::Ref DRIVER_NEIGHBOUR_ROWS{"DRIVER_NEIGHBOUR_ROWS"};
    ql::Ref neighbour_gap_batches{"_neighbour_gap_batches"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.metrics.bias.metrics");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::spark_h;
using quor::metrics::p;
using quor::metrics::p_rest;

constexpr const char *kMod = "quor_lumbrel.spark.metrics.bias.metrics";

// The core module's neighbour count, read once at import like a Python
// module's `from ... import` of a constant.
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

// Up to DRIVER_NEIGHBOUR_ROWS rows (a module attribute, read at each call)
// the neighbour queries run on the driver, against the matrix it has just
// fetched; above it they run on the executors, each task querying its own
// rows against one shipped copy of the fitted model.
constexpr long kDriverNeighbourRows = 50000;

// The rows' |y_i - mean of y over the K nearest rows of i| for one batch of
// rows (columns: prediction, feature array), against `shared`: the fitted
// model and the predictions of the rows it was fitted on.
nb::object neighbour_gaps(nb::handle shared, nb::handle batch) {
    nb::object np = S.np.get();
    nb::object model_y = shared.attr("value");
    nb::object model = model_y[nb::int_(0)], y = model_y[nb::int_(1)];
    nb::object own = np.attr("asarray")(batch[nb::str("prediction")], nb::arg("dtype") = "float64");
    nb::object gaps;
    if (nb::len(own) == 0) {
        gaps = np.attr("zeros")(0);
    } else {
        nb::object x = np.attr("stack")(batch[nb::str("feature")].attr("to_numpy")());
        nb::object idx = model.attr("kneighbors")(x, nb::arg("return_distance") = false);
        gaps = np.attr("abs")(own - y.attr("__getitem__")(idx).attr("mean")(nb::arg("axis") = 1));
    }
    nb::dict columns;
    columns["gap"] = gaps;
    return S.DataFrame()(columns);
}

// mapInPandas' function: the batches of one task, mapped lazily.
nb::object neighbour_gap_batches(nb::handle shared, nb::handle batches) {
    nb::object one = S.functools().attr("partial")(S.neighbour_gaps(), shared);
    return ql::builtin("map")(one, batches);
}

// 1 - mean |y_i - mean of y over the K nearest rows of i| in feature space.
// The feature matrix comes to the driver once, as one Arrow transfer of
// arrays (not one Python object per row), and the model is fitted there;
// the per-row queries run on the driver for small frames and on the
// executors above kDriverNeighbourRows.
nb::object spark_individual_fairness(nb::handle pred, nb::handle label, nb::handle data, nb::kwargs) {
    // The assembler parses the names it is given (a dot reads as a field of
    // a struct), so it is handed the feature columns under plain positional
    // names; the prediction stays beside them.
    nb::list features, inputs;
    inputs.append(column(pred).attr("alias")("prediction"));
    for (nb::handle c : data.attr("columns"))
        if (!c.equal(pred) && !c.equal(label)) {
            nb::str plain(("f" + std::to_string(nb::len(features))).c_str());
            features.append(plain);
            inputs.append(column(c).attr("alias")(plain));
        }
    nb::object assembler = S.VectorAssembler()(
        nb::arg("inputCols") = features, nb::arg("outputCol") = "feature");
    nb::object to_array = S.functions().attr("vector_to_array");
    // Both passes must see the same rows: the assembled frame is kept.
    nb::object assembled = assembler.attr("transform")(data.attr("select")(*inputs))
                               .attr("select")(F().attr("col")("prediction").attr("cast")("double").attr("alias")("prediction"),
                                               to_array(F().attr("col")("feature")).attr("alias")("feature"))
                               .attr("persist")();
    struct Unpersist {
        nb::handle frame;
        ~Unpersist() {
            if (!PyErr_Occurred()) {
                PyObject *r = PyObject_CallMethod(frame.ptr(), "unpersist", nullptr);
                if (r) Py_DECREF(r);
                else PyErr_Clear();
            }
        }
    } release{assembled};
    nb::object rows = assembled.attr("toPandas")();
    const Py_ssize_t n = nb::len(rows);
    if (n < g_neighbours) return nan();
    nb::object np = S.np.get();
    nb::object y = np.attr("asarray")(rows["prediction"], nb::arg("dtype") = "float64");
    nb::object x = np.attr("stack")(rows["feature"].attr("to_numpy")());
    rows = nb::none();
    nb::object nn = S.NearestNeighbors()(nb::arg("n_neighbors") = g_neighbours,
                                                                         nb::arg("algorithm") = "ball_tree");
    nn.attr("fit")(x);
    if (n <= ql::as_integer<Py_ssize_t>(S.DRIVER_NEIGHBOUR_ROWS())) {
        nb::object idx = nn.attr("kneighbors")(x, nb::arg("return_distance") = false);
        nb::object neighbour_mean = y.attr("__getitem__")(idx).attr("mean")(nb::arg("axis") = 1);
        nb::object gap = np.attr("abs")(y - neighbour_mean).attr("mean")();
        return nb::float_(nb::float_(1.0) - gap);
    }
    x = nb::none();
    // A classic session ships the model once per executor as a broadcast; a
    // Connect session has no SparkContext, so the model travels inside the
    // function, read the same way (through `value`).
    nb::object model_y = nb::make_tuple(nn, y);
    nb::object shared = is_classic(data)
                            ? data.attr("sparkSession").attr("sparkContext").attr("broadcast")(model_y)
                            : S.SimpleNamespace()(nb::arg("value") = model_y);
    nb::object batches = S.functools().attr("partial")(S.neighbour_gap_batches(), shared);
    nb::object gaps = assembled.attr("mapInPandas")(batches, "gap double");
    nb::object mean = first_value(gaps.attr("select")(F().attr("avg")("gap")));
    if (is_classic(data)) shared.attr("unpersist")();
    return nb::float_(1.0 - ql::to_double(mean));
}

nb::object group_value(nb::handle metric, nb::handle frame, nb::handle pred, nb::handle label, nb::handle positive,
                       nb::handle negative) {
    nb::dict kw;
    kw["data"] = frame, kw["pred"] = pred, kw["label"] = label;
    kw["positive_outcome_label"] = positive, kw["negative_outcome_label"] = negative;
    return quor::metrics::call(metric, nb::tuple(), kw).attr("value");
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
    nb::object core = S.metrics.get();
    g_neighbours = ql::as_integer<long>(core.attr("NUMBER_OF_NEAREST_NEIGHBORS"));
    m.attr("NUMBER_OF_NEAREST_NEIGHBORS") = core.attr("NUMBER_OF_NEAREST_NEIGHBORS");
    m.attr("DRIVER_NEIGHBOUR_ROWS") = kDriverNeighbourRows;
    nb::object proxy = S.bias().attr("proxy_bias_metric");
    nb::object proxy_calc = S.calculation_handlers().attr("proxy_calculation_for_type");
    m.attr("proxy_bias_metric") = proxy;
    m.attr("proxy_calculation_for_type") = proxy_calc;

    ql::def(m, "_spark_true_pos_rate", &spark_true_pos_rate, nb::arg("pred"), nb::arg("label"),
            nb::arg("positive_outcome_label"), nb::arg("data"));
    auto define = [&](const char *handler, const char *metric, nb::object fn, const char *doc) {
        m.attr(handler) = register_both(proxy, metric, documented(fn, doc));
    };
    ql::def(m, "_neighbour_gaps", &neighbour_gaps, nb::arg("shared"), nb::arg("batch"));
    ql::def(m, "_neighbour_gap_batches", &neighbour_gap_batches, nb::arg("shared"), nb::arg("batches"));
    define("spark_demographic_parity", "demographic_parity",
           handler(kMod, "spark_demographic_parity", {p("pred"), p("positive_outcome_label"), p("data"), p_rest()}, H, R,
                           &spark_demographic_parity, nb::arg("pred").none(), nb::arg("positive_outcome_label").none(),
                           nb::arg("data").none(), nb::arg("_")),
           "The `demographic_parity` metric on a Spark frame: the share of rows predicted `positive_outcome_label` "
           "(NaN without rows).");
    auto tpr = [&](const char *name) {
        return handler(kMod, name, {p("pred"), p("label"), p("positive_outcome_label"), p("data"), p_rest()}, H, R,
                               &spark_equal_odds_tpr, nb::arg("pred").none(), nb::arg("label").none(),
                               nb::arg("positive_outcome_label").none(), nb::arg("data").none(), nb::arg("_"));
    };
    define("spark_equal_odds_tpr", "equal_odds_tpr", tpr("spark_equal_odds_tpr"),
           "The `equal_odds_tpr` metric on a Spark frame: the true positive rate, among the rows labelled "
           "`positive_outcome_label` the share predicted right (NaN without such rows).");
    define("spark_equal_odds_tnr", "equal_odds_tnr",
           handler(kMod, "spark_equal_odds_tnr", {p("pred"), p("label"), p("negative_outcome_label"), p("data"), p_rest()}, H, R,
                           &spark_equal_odds_tnr, nb::arg("pred").none(), nb::arg("label").none(),
                           nb::arg("negative_outcome_label").none(), nb::arg("data").none(), nb::arg("_")),
           "The `equal_odds_tnr` metric on a Spark frame: the true negative rate, among the rows labelled "
           "`negative_outcome_label` the share predicted right (NaN without such rows).");
    define("spark_equal_opportunity", "equal_opportunity", tpr("spark_equal_opportunity"),
           "The `equal_opportunity` metric on a Spark frame: the true positive rate of the rows labelled "
           "`positive_outcome_label` (NaN without such rows).");
    define("spark_individual_fairness", "individual_fairness",
           handler(kMod, "spark_individual_fairness", {p("pred"), p("label"), p("data"), p_rest()}, H, R,
                           &spark_individual_fairness, nb::arg("pred").none(), nb::arg("label").none(),
                           nb::arg("data").none(), nb::arg("_")),
           "The `individual_fairness` metric on a Spark frame: 1 minus the mean gap between a row's prediction and "
           "the mean prediction of its `NUMBER_OF_NEAREST_NEIGHBORS` nearest rows in the space of the other "
           "columns (NaN with fewer rows). The neighbours are queried on the driver up to `DRIVER_NEIGHBOUR_ROWS` "
           "rows, on the executors above.");

    std::vector<ql::Param> diff_params;
    for (const char *n : {"metric", "pred", "label", "protected", "data", "privileged", "unprivileged",
                          "positive_outcome_label", "negative_outcome_label"})
        diff_params.push_back(p(n));
    diff_params.push_back(ql::Param{"args", ql::Kind::VarPositional, nb::object()});
    diff_params.push_back(ql::Param{"kwargs", ql::Kind::VarKeyword, nb::object()});
    const Hints diff_hints{{"metric", S.Callable.get()}, {"pred", py_str()}, {"label", py_str()},
                           {"protected", py_str()}, {"data", m.attr("SparkDataframe")}, {"privileged", py_str()},
                           {"unprivileged", py_str()}, {"positive_outcome_label", py_str()},
                           {"negative_outcome_label", py_str()},
                           // Further arguments of the calculation's call are taken and ignored.
                           {"args", object_t}, {"kwargs", object_t}};
    nb::object diff = handler(
        kMod, "spark_metric_diff", diff_params, diff_hints, R, &spark_metric_diff, nb::arg("metric").none(), nb::arg("pred").none(),
        nb::arg("label").none(), nb::arg("protected").none(), nb::arg("data").none(), nb::arg("privileged").none(),
        nb::arg("unprivileged").none(), nb::arg("positive_outcome_label").none(),
        nb::arg("negative_outcome_label").none(), nb::arg("args"), nb::arg("kwargs"));
    m.attr("spark_metric_diff") = register_both(
        proxy_calc, "metric_diff",
        documented(diff, "The `metric_diff` calculation on a Spark frame: the value of `metric` on the rows whose "
                         "column `protected` is one of `privileged`, minus its value on those in `unprivileged` "
                         "(NaN for `individual_fairness_cf`)."));
}
