// quor_lumbrel.core.algorithms.metric_dataset_decision_tree: the metric tree
// over a library dataset's validation part. The model predicts once, at
// construction, and the predictions go into the dataset's prediction cache.
// The tree keeps its own copy of that cache: a later tree on the same
// dataset replaces the dataset's cache, and this tree must go on scoring its
// own model's predictions.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/algorithms/tree_hints.h"
#include "quor_lumbrel/core/models/model_rows.h"

namespace {
namespace nb = nanobind;
using namespace quor::trees;

constexpr const char *kAbstract = "quor_lumbrel.core.algorithms.abstract_dataset_decision_tree";

struct State {
    ql::Ref DatasetSegment{"DatasetSegment", kAbstract, "DatasetSegment"};
    ql::Ref SplitMode{"SplitMode", kAbstract, "SplitMode"};
    ql::Ref metric_diff{"metric_diff", "quor_lumbrel.core.metrics.metrics", "metric_diff"};
    ql::Ref BiasDataset{"BiasDataset", "quor_lumbrel.core.datasets.bias_dataset", "BiasDataset"};
    ql::Ref get_calculation_handler{"get_calculation_handler", "quor_lumbrel.core.calculation_handlers",
                                    "get_calculation_handler"};
    ql::Ref uuid{"uuid", "uuid"};
    ql::Ref copy{"copy", "copy"};
    ql::Ref np{"np", "numpy"};
    ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};
    // The class this module made, set once by the module body: super() in its
    // methods binds to it as Python's __class__ cell would.
    nb::handle cls;
};
ql::ModuleState<State> S("quor_lumbrel.core.algorithms.metric_dataset_decision_tree");

const Constraints kSettings = {
    {"maximize", Rule::Flag},          {"threshold", Rule::Real},        {"min_samples", Rule::MinSamples},
    {"max_depth", Rule::MaxDepth},     {"use_metric_diff", Rule::Flag},  {"find_most_granular", Rule::Flag},
    {"split_on_features", Rule::NamesOrNone}};

void init(nb::handle self, nb::object x, nb::object model, nb::object metric, nb::object maximize,
          nb::object threshold, nb::object min_samples, nb::object max_depth, nb::object use_metric_diff,
          nb::object find_most_granular, nb::object split_on_features, nb::object bias_params, nb::kwargs kwargs) {
    nb::dict kw;
    kw["x"] = x, kw["threshold"] = threshold, kw["min_samples"] = min_samples, kw["max_depth"] = max_depth;
    kw["maximize"] = maximize, kw["find_most_granular"] = find_most_granular;
    kw["split_on_features"] = split_on_features;
    kw["dataset_segment"] = S.DatasetSegment().attr("VALIDATION"), kw["cont_split_mode"] = S.SplitMode().attr("PERCENTILES");
    check_parameters(self, kSettings, kw, {{"use_metric_diff", use_metric_diff}});
    init_base(S.cls, self, kw, kwargs, true);
    self.attr("x") = x;
    self.attr("metric") = metric;
    self.attr("model") = model;
    self.attr("use_metric_diff") = use_metric_diff;
    self.attr("bias_params") = bias_params;
    for (const char *k : {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        self.attr(k) = bias_params.is_none() ? nb::none() : nb::object(bias_params.attr(k));
    const bool bias = nb::isinstance(x, S.BiasDataset());
    self.attr("protected") = bias ? nb::object(x.attr("get_protected_metric_calculation_params")()) : nb::none();
    if (compare(x.attr("number_of_validation_samples"), nb::int_(0), Py_EQ))
        throw nb::value_error("The dataset has no validation data.");
    nb::object params = x.attr("get_metric_calculation_params")();
    nb::object validation_data = params[0], pre_label = params[1], target = params[2], exclude = params[3];
    nb::object handler =
        S.get_calculation_handler()("predictions", nb::handle((PyObject *)Py_TYPE(x.attr("features_validation").ptr())));
    self.attr("handler") = handler;
    self.attr("pred_label") =
        nb::str("prediction_") + ql::to_str(S.uuid().attr("uuid4")());
    nb::object pred_data = nb::none();
    const bool stored = model.is_none() && ql::truth(x.attr("has_predictions"));
    if (model.is_none() && !stored) throw nb::value_error("No model or model predictions provided in the config.");
    // Stored predictions are read as they stand: a frame that holds them as
    // a column (a Spark part) needs no "predictions" calculation for its
    // type, so whether one is registered does not matter; rows of a pandas
    // part get them as a column of their own, as a model's would be.
    if (stored && (!handler.is_none() || !nb::isinstance(validation_data, S.DataFrame()))) {
        pred_data = validation_data;
        self.attr("pred_label") = pre_label;
    } else if (!handler.is_none()) {
        nb::object r = handler(model, validation_data, nb::arg("prediction_label") = self.attr("pred_label"),
                               nb::arg("target_label") = target, nb::arg("exclude_labels") = exclude);
        pred_data = r[0];
        self.attr("pred_label") = r[1];
    } else {
        pred_data = validation_data.attr("copy")();
        pred_data[x.attr("target_name")] = target;
        pred_data[self.attr("pred_label")] =
            stored ? S.np().attr("asarray")(x.attr("prediction_validation"))
                   : quor::models::predict(model, x.attr("features_validation"));
        if (bias) pred_data[x.attr("protected_name")] = self.attr("protected");
    }
    self.attr("pred_data") = pred_data;
    x.attr("cache_predictions")(pred_data, self.attr("pred_label"), "");
    // A copy of the cache object holds this tree's frame whatever later trees
    // write into the dataset's own one.
    nb::object cache = x.attr("get_predictions_cache")();
    self.attr("predictions_cache") = cache.is_none() ? cache : S.copy().attr("copy")(cache);
}

nb::object score_rows(nb::handle self, nb::object data, nb::object pred, nb::object label, nb::object protected_) {
    nb::dict kw;
    kw["data"] = data, kw["pred"] = pred, kw["label"] = label;
    for (const char *k : {"positive_outcome_label", "negative_outcome_label"}) kw[k] = self.attr(k);
    kw["protected"] = protected_;
    for (const char *k : {"privileged", "unprivileged"}) kw[k] = self.attr(k);
    nb::object metric = self.attr("metric");
    if (ql::truth(self.attr("use_metric_diff"))) {
        kw["metric"] = metric;
        return S.metric_diff()(**kw)[metric.attr("__name__")];
    }
    return value_of(metric(**kw));
}

// The condition goes by position: the pandas datasets name that parameter
// `mask`, the Spark ones `condition`.
nb::object score_from_cache(nb::handle self, nb::handle cache, nb::handle condition) {
    nb::object data = !self.attr("handler").is_none()
                          ? cache.attr("get_data")(nb::arg("condition") = condition)
                          : nb::object(self.attr("x").attr("get_metric_calculation_params")(condition)[0]);
    return score_rows(self, data, cache.attr("get_predicted")(condition), cache.attr("get_target")(condition),
                      cache.attr("get_protected")(condition));
}

nb::object score_condition(nb::handle self, nb::handle condition) {
    nb::object x = self.attr("x");
    if (!x.attr("get_predictions_cache")().is_none()) {
        nb::object own = self.attr("predictions_cache");
        return self.attr("score_from_cache")(own.is_none() ? x.attr("get_predictions_cache")() : own, condition);
    }
    const bool bias = nb::isinstance(x, S.BiasDataset());
    nb::object protected_ =
        bias ? nb::object(x.attr("get_protected_metric_calculation_params")(nb::arg("mask") = condition)) : nb::none();
    nb::object params = x.attr("get_metric_calculation_params")(nb::arg("mask") = condition);
    nb::object handler = self.attr("handler"), model = self.attr("model");
    nb::object data, pred;
    if (!handler.is_none()) {
        nb::object r = handler(model, params[0], nb::arg("prediction_label") = self.attr("pred_label"),
                               nb::arg("target_label") = params[2], nb::arg("exclude_labels") = params[3]);
        data = r[0], pred = r[1];
    } else {
        if (model.is_none()) throw nb::value_error("No model or model predictions provided in the config.");
        data = params[0];
        pred = quor::models::predict(model, data);
    }
    return score_rows(self, data, pred, params[2], protected_);
}

nb::str get_title(nb::handle self) {
    return cat({self.attr("metric").attr("__name__"), nb::str(" metric RCA Decision Tree")});
}

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.metric_dataset_decision_tree", m) {
    nb::object base = ql::imp(kAbstract).attr("QuorBaseDecisionTree");
    nb::object accuracy = ql::imp("quor_lumbrel.core.metrics.accuracy.metrics").attr("accuracy");
    ql::Class c("QuorMetricDecisionTree", m);
    c.bases({base}).doc(
        "Dataset tree that finds the segments of the validation rows of dataset `x` where the `model`'s "
        "`metric` (by default `accuracy`) passes `threshold`.\n\n"
        "A segment is a condition the dataset evaluates; it scores `metric` on the model's predictions there, or "
        "with `use_metric_diff` the difference of the metric between the privileged and the unprivileged rows "
        "that `bias_params` names. A dataset with a predictions cache is scored from it.");
    c.method("__init__", &init, nb::arg("self"), nb::arg("x"), nb::arg("model"), nb::arg("metric") = accuracy,
             nb::arg("maximize") = true, nb::arg("threshold") = 0.5, nb::arg("min_samples") = 2,
             nb::arg("max_depth") = -1, nb::arg("use_metric_diff") = false, nb::arg("find_most_granular") = false,
             nb::arg("split_on_features") = nb::none(), nb::arg("bias_params") = nb::none(), nb::arg("kwargs"));
    declare_condition_scorer(c, false);
    c.method("score_from_cache", &score_from_cache, nb::arg("self"), nb::arg("predictions_cache"),
             nb::arg("condition") = "",
             "The metric on the rows of `condition`, from the predictions, targets and protected values that "
             "`predictions_cache` holds for it.");
    c.method("score_condition", &score_condition, nb::arg("self"), nb::arg("condition"),
             "The metric on the validation rows of `condition`: from the predictions cache when the dataset has "
             "one, otherwise from the model's predictions there.");
    c.method("get_title", &get_title, nb::arg("self"), docs::kMetricTitle);
    c.attr("_parameter_constraints", constraints_table(kSettings));
    S.cls = c.build().release();
    m.attr("QuorMetricDecisionTree") = S.cls;
    quor::trees::fill_dataset_tree_hints(m);
}
