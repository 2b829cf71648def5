// quor_lumbrel.core.pipelines.identify_metric_issues_pipeline: accuracy and
// bias metrics of a dataset's validation part, tested against threshold
// intervals on the whole-data segment.
//
// Predictions the calculation step made itself are made again on every run:
// the fit step before it may have refitted the model, and metrics of the old
// model's predictions would describe a model that no longer exists.
#include "quor_lumbrel/core/pipelines/metric_tests.h"
#include "quor_lumbrel/core/pipelines/pipeline_docs.h"
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"
#include "ql/raise.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"
#include "quor_lumbrel/core/models/model_rows.h"
#include "quor_lumbrel/core/pipelines/outcome_settings.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref accuracy_metrics{"accuracy_metrics", "quor_lumbrel.core.metrics.accuracy.metrics"};
    ql::Ref calculation_handlers{"calculation_handlers", "quor_lumbrel.core.calculation_handlers"};
    ql::Ref FitModelStep{"FitModelStep", "quor_lumbrel.core.pipelines.steps", "FitModelStep"};
    ql::Ref metrics{"metrics", "quor_lumbrel.core.metrics.bias.metrics"};
    // Not to be confused with the metrics entry above: this one supplies metric_diff, while that
    // one supplies the registry of bias metrics.
    ql::Ref metrics_metrics{"metrics_metrics", "quor_lumbrel.core.metrics.metrics"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
    ql::Ref uuid{"uuid", "uuid"};
    ql::Ref TestMetricIssue{"TestMetricIssue"};
    ql::Ref CalculateAccuracyMetrics{"CalculateAccuracyMetrics"};
    ql::Ref CalculateBiasMetrics{"CalculateBiasMetrics"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.identify_metric_issues_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::metric_tests;


// The registry is read anew at each call, so the calculation sees the registry as it stands when
// the step runs, not as it was when the step was built.
nb::object registry(bool bias) {
    return bias ? S.metrics().attr("BIAS_METRICS_REGISTRY")
                : S.accuracy_metrics().attr("ACCURACY_METRICS_REGISTRY");
}

// ---- TestMetricIssue ----

void test_init(nb::handle self, nb::handle threshold_interval, nb::handle threshold_lookup, nb::handle metrics_list,
               nb::handle ignore_lower_threshold, nb::handle ignore_upper_threshold) {
    self.attr("threshold_interval") = threshold_interval;
    // A missing or empty lookup is stored as an empty dict, so the attribute is never None after
    // construction.
    self.attr("threshold_lookup") = ql::truth(threshold_lookup) ? nb::borrow(threshold_lookup) : nb::object(nb::dict());
    self.attr("metrics_list") = metrics_list;
    self.attr("ignore_lower_threshold") = ignore_lower_threshold;
    self.attr("ignore_upper_threshold") = ignore_upper_threshold;
}

void test_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    // Both flags are turned into plain booleans once, lower side first. The callback ignores its
    // argument, so the same choice of sides holds for every metric tested.
    const Sides s{ql::truth(self.attr("ignore_lower_threshold")), ql::truth(self.attr("ignore_upper_threshold"))};
    run_threshold_test(self, log, pipeline, [s](nb::handle) { return s; });
}

// ---- CalculateAccuracyMetrics / CalculateBiasMetrics ----

void calc_init(nb::handle self, bool bias, nb::handle metric_filter, nb::handle x, nb::handle pred, nb::handle label,
               nb::handle protected_, nb::handle exclude_features, nb::handle bias_params) {
    // Shared constructor of the two calculation steps. x and label are required, while pred may be
    // None, which makes the step predict for itself. The protected attribute is set for the bias
    // step only, and calc_execute reads it only there.
    self.attr("metric_filter") = metric_filter;
    self.attr("x") = x;
    self.attr("pred") = pred;
    self.attr("label") = label;
    if (bias) self.attr("protected") = protected_;
    self.attr("exclude_features") = exclude_features.is_none() ? nb::object(nb::list()) : nb::borrow(exclude_features);
    self.attr("bias_params") = bias_params;
    // what the step predicts from, kept apart from `x`, which a "predictions"
    // calculation replaces by the frame with the prediction column added
    self.attr("_own_predictions") = pred.is_none();
    // On a second run predict starts from this original input. Starting from x would feed the
    // model a frame that already holds the prediction column of the first run.
    self.attr("_features") = x;
    const char *what = bias ? "bias" : "accuracy";
    // The features are checked before the labels, so when both are missing the error names the
    // features.
    if (x.is_none()) {
        PyErr_Format(PyExc_ValueError, "Input feature(s) need to be specified in order to calculate %s metrics.", what);
        throw nb::python_error();
    }
    if (label.is_none()) {
        PyErr_SetString(PyExc_ValueError,
                        bias ? "Output labels/values need to be specified in order to calculate bias metrics."
                             : "Output labels/values need to be specified in order to  calculate accuracy metrics.");
        throw nb::python_error();
    }
}

// Sets pred, and sometimes x, on the step from the pipeline's current model. A handler registered
// for the type of x does the work if there is one; otherwise the model is applied directly and x
// stays as it is.
void predict(nb::handle self, nb::handle pipeline) {
    nb::object x = self.attr("_features");
    nb::object handler = S.calculation_handlers.get()
                             .attr("get_calculation_handler")("predictions", nb::handle((PyObject *)Py_TYPE(x.ptr())));
    // The model is read from the pipeline at each run, not kept from construction, so a model
    // refitted by an earlier step is the one that predicts.
    nb::object model = pipeline.attr("model");
    if (!handler.is_none()) {
        // A random suffix gives the new prediction column a name of its own, so it cannot collide
        // with a column already in the data or with one from an earlier run.
        nb::object label = nb::str("predictions_") + ql::to_str(S.uuid().attr("uuid4")());
        nb::tuple out = ql::checked<nb::tuple>(ql::builtin("tuple")(
            handler(model, x, nb::arg("prediction_label") = label, nb::arg("target_label") = self.attr("label"),
                    nb::arg("exclude_labels") = self.attr("exclude_features"))), "tuple()");
        ql::require_items(out, 2, "the prediction handler's (data, predictions)");
        // Both results are taken together, because the metrics receive x as data and pred beside
        // it and the two have to describe the same frame.
        self.attr("x") = out[0];
        self.attr("pred") = out[1];
    } else {
        self.attr("pred") = quor::models::predict(model, x);
    }
}

// Predicts if needed, computes each chosen metric and replaces the store's metrics with the new
// dict. A failing metric stops the run before the store's metrics are touched.
void calc_execute(nb::handle self, bool bias, nb::handle log, nb::handle pipeline) {
    // Predictions given by the caller are used as they are on every run. The flag is needed
    // because pred is no longer None after a first run: testing pred alone would keep the first
    // run's predictions for good.
    if (self.attr("pred").is_none() || ql::truth(self.attr("_own_predictions"))) predict(self, pipeline);
    nb::list chosen = chosen_metrics(registry(bias), self.attr("metric_filter"));
    self.attr("metrics") = chosen;
    nb::dict values;
    // metric_diff is resolved for the bias step only. In the accuracy step diff stays an empty
    // object and must not be called.
    nb::object diff = bias ? S.metrics_metrics().attr("metric_diff") : nb::object();
    for (nb::handle metric : chosen) {
        // The outcome labels are read in both kinds of step, so an accuracy metric needs a
        // bias_params object with these two attributes as well.
        nb::object bp = self.attr("bias_params");
        nb::dict kw;
        kw["data"] = self.attr("x"), kw["pred"] = self.attr("pred"), kw["label"] = self.attr("label");
        kw["positive_outcome_label"] = bp.attr("positive_outcome_label");
        kw["negative_outcome_label"] = bp.attr("negative_outcome_label");
        nb::object name = metric.attr("__name__");
        if (bias) {
            kw["metric"] = metric;
            kw["protected"] = self.attr("protected");
            kw["privileged"] = bp.attr("privileged");
            kw["unprivileged"] = bp.attr("unprivileged");
            // metric_diff returns its results keyed by metric name, and the sign is dropped here.
            // With the bias scan's default interval of (0.0, 0.2) a difference of -0.25 becomes
            // 0.25 and exceeds the upper bound; left signed it would fall below the interval, on
            // the side that scan ignores.
            values[name] = ql::builtin("abs")(call_kw(diff, kw)[name]);
        } else {
            // An accuracy metric gets the group arguments as explicit None values, since it is
            // computed without a split into groups. It returns an object whose value attribute
            // holds the number, unlike the mapping read in the bias branch.
            kw["protected"] = nb::none(), kw["privileged"] = nb::none(), kw["unprivileged"] = nb::none();
            values[name] = call_kw(metric, kw).attr("value");
        }
    }
    pipeline.attr("store").attr("metrics") = values;
    log.attr("info")(nb::str(bias ? "Computed bias metrics for the dataset " : "Computed accuracy metrics for the dataset ") +
                     ql::to_str(values));
}

// ---- AccuracyMetricsScanPipeline / BiasMetricsScanPipeline ----

constexpr const char *kLeak =
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results";
constexpr const char *kRemovedAccuracy =
    "Quor removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset";
constexpr const char *kRemovedBias =
    "Quor removed the column encoding the protected attribute values from the dataset. The models are fitted  and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the  protected_train or protected_valid fields of each dataset";

using ql::fail_value;

// Ignoring both sides would leave nothing to test. A flag of None counts as not ignored.
void check_flags(nb::handle lo, nb::handle hi) {
    if (ql::truth(lo) && ql::truth(hi)) fail_value("Both the upper and lower threshold cannot be ignored.");
}

// The message takes the class name from self, so a subclass is reported under its own name. The
// text is built as a Python string, hence PyErr_SetObject.
void check_dataset(nb::handle self, nb::handle dataset) {
    if (dataset.is_none()) {
        nb::object msg = nb::str("A ") + nb::str(self.type().attr("__name__")) +
                         nb::str(" object needs a Dataset object to read data from.");
        PyErr_SetObject(PyExc_ValueError, msg.ptr());
        throw nb::python_error();
    }
}

// Fills a new store with the dataset, the bias settings and the model before the base constructor
// receives it; scan_init_steps later reads the dataset and the bias settings back from there.
void scan_init(nb::handle self, bool bias, nb::handle dataset, nb::handle model, nb::handle refit,
               nb::handle bias_params, nb::handle threshold_lower, nb::handle threshold_upper,
               nb::handle ignore_lower_threshold, nb::handle ignore_upper_threshold, nb::handle metric_filter,
               nb::handle threshold_lookup, nb::kwargs kwargs) {
    // The order of the two checks differs by kind. When the dataset is missing and both sides are
    // ignored, the bias scan reports the dataset and the accuracy scan reports the flags.
    if (bias) check_dataset(self, dataset), check_flags(ignore_lower_threshold, ignore_upper_threshold);
    else check_flags(ignore_lower_threshold, ignore_upper_threshold), check_dataset(self, dataset);
    self.attr("model") = model;
    self.attr("metric_filter") = metric_filter;
    nb::object store = S.Store()();
    self.attr("threshold_lookup") = threshold_lookup;
    store.attr("dataset") = dataset;
    store.attr("bias_params") = bias_params;
    self.attr("refit") = refit;
    self.attr("threshold_interval") = nb::make_tuple(threshold_lower, threshold_upper);
    self.attr("ignore_lower_threshold") = ignore_lower_threshold;
    self.attr("ignore_upper_threshold") = ignore_upper_threshold;
    store.attr("model") = model;
    nb::dict own;
    own["store"] = store;
    call_kw(S.Pipeline().attr("__init__"), merged("Pipeline.__init__", own, kwargs), nb::make_tuple(self));
    // add_tag and log are used only after Pipeline.__init__ has run, because nothing in this
    // constructor sets up a log. The settings checks come later still for the bias scan's sake, as
    // its check takes that log.
    self.attr("add_tag")(bias ? "scan bias metrics pipeline" : "scan accuracy metrics pipeline");
    nb::object log = self.attr("log");
    if (bias) quor::outcome_settings::check_bias_settings(dataset, bias_params, log);
    else quor::outcome_settings::check_outcome_labels(dataset, bias_params);
    // The None test has to come first, since a missing model has no model_fitted to read. A fitted
    // model only causes a warning; construction goes on.
    if (!model.is_none() && !model.attr("model_fitted").is_none()) log.attr("warning")(kLeak);
    // bias_params is read for its protected attribute in both kinds of scan. The warning appears
    // when that name is not among the dataset's feature names.
    if (!ql::contains(dataset.attr("feature_names"), bias_params.attr("protected")))
        log.attr("warning")(bias ? kRemovedBias : kRemovedAccuracy);
}

void scan_init_steps(nb::handle self, bool bias) {
    // Steps already present, given or built earlier, are kept, so a repeated call does not add a
    // second set.
    if (ql::truth(self.attr("steps"))) return;
    nb::object store = self.attr("store");
    nb::object ds = store.attr("dataset");
    // The four items are used by position: features, predictions, labels and the features to
    // exclude. The count is checked before they are read, so a dataset returning fewer is caught
    // here.
    nb::tuple params = ql::checked<nb::tuple>(ql::builtin("tuple")(ds.attr("get_metric_calculation_params")()), "get_metric_calculation_params()");
    ql::require_items(params, 4, "get_metric_calculation_params()", false);
    nb::object protected_ = bias ? ds.attr("get_protected_metric_calculation_params")() : nb::none();
    nb::list steps;
    nb::object model = self.attr("model");
    // A fit step is added only when there are no predictions to use and there is a model to fit.
    // It has to precede the calculation, which reads the pipeline's model when it predicts.
    if (!ql::truth(ds.attr("has_predictions")) && !model.is_none()) {
        nb::object fit = S.FitModelStep.get();
        steps.append(fit(ds.attr("features_training"), ds.attr("target_training"),
                         nb::arg("refit") = self.attr("refit")));
    }
    nb::dict kw;
    kw["x"] = params[0], kw["metric_filter"] = self.attr("metric_filter"), kw["pred"] = params[1];
    kw["label"] = params[2], kw["exclude_features"] = params[3], kw["bias_params"] = store.attr("bias_params");
    // The key is added for the bias step only. CalculateAccuracyMetrics declares no protected
    // argument and takes no extra keywords, so passing it there would raise a TypeError.
    if (bias) kw["protected"] = protected_;
    steps.append(call_kw(bias ? S.CalculateBiasMetrics() : S.CalculateAccuracyMetrics(), kw));
    // The test step gets the whole registry, not the filtered choice; metric_filter goes to the
    // calculation step alone. It comes last because it tests the metrics computed before it.
    steps.append(S.TestMetricIssue()(self.attr("threshold_interval"), nb::arg("threshold_lookup") = self.attr("threshold_lookup"),
                             nb::arg("metrics_list") = registry(bias),
                             nb::arg("ignore_lower_threshold") = self.attr("ignore_lower_threshold"),
                             nb::arg("ignore_upper_threshold") = self.attr("ignore_upper_threshold")));
    self.attr("steps") = steps;
}

// Builds either scan class from one flag. By default an accuracy of 0.45 lies below 0.5 on the
// tested lower side, while a bias difference of 0.25 lies above 0.2 on the tested upper side. The
// two ignore defaults are opposites, so exactly one side is tested.
nb::object build_scan(nb::handle m, bool bias) {
    // The accuracy scan tests the lower side (metrics where high is good); the
    // bias scan tests the upper side of an absolute difference, with an
    // upper bound a difference can exceed.
    nb::object lower = nb::float_(bias ? 0.0 : 0.5), upper = nb::float_(bias ? 0.2 : 1.0);
    ql::Class c(bias ? "BiasMetricsScanPipeline" : "AccuracyMetricsScanPipeline", m);
    c.base(S.Pipeline()).attr("TYPE", nb::str(bias ? "bias-metrics-issue" : "accuracy-metrics-issue"));
    // The docstring takes its bounds from the same objects that serve as argument defaults, so the
    // text and the signature cannot drift apart.
    std::string lo = nb::cast<std::string>(nb::repr(lower)), hi = nb::cast<std::string>(nb::repr(upper));
    std::string doc =
        std::string(bias ? "A scan of the bias metrics of a model: each registered bias metric's absolute "
                           "difference between the privileged and unprivileged validation rows is tested against "
                           "an upper bound."
                         : "A scan of the accuracy metrics of a model: each registered accuracy metric on the "
                           "validation rows is tested against a lower bound.") +
        " The model is fitted first when the dataset carries no predictions.\n\n"
        "Parameters\n----------\n"
        "dataset : Dataset\n"
        "    the data, with its training and validation parts (and predictions, if it has them).\n"
        "model : Model, default None\n"
        "    the model whose predictions are measured.\n"
        "refit : bool, default False\n"
        "    whether a model already fitted is fitted again.\n"
        "bias_params : BiasParams, default None\n"
        "    the protected attribute, its privileged and unprivileged values and the outcome labels.\n"
        "threshold_lower : float, default " + lo + "\n"
        "    the lower bound of every metric's interval.\n"
        "threshold_upper : float, default " + hi + "\n"
        "    the upper bound of every metric's interval.\n"
        "ignore_lower_threshold : bool, default " + (bias ? "True" : "False") + "\n"
        "    whether values below the interval are no issue.\n"
        "ignore_upper_threshold : bool, default " + (bias ? "False" : "True") + "\n"
        "    whether values above the interval are no issue.\n"
        "metric_filter : list of str, default None\n"
        "    the names of the metrics to compute; None computes every registered one.\n"
        "threshold_lookup : dict, default None\n"
        "    (lower, upper) intervals by metric name, in place of the common one.\n"
        "**kwargs\n"
        "    passed on to `Pipeline`.\n\n"
        "Raises\n------\n"
        "ValueError\n    without a dataset, or when both sides are ignored.";
    c.doc(doc.c_str());
    namespace docs = quor::pipeline_docs;
    // The lower flag comes before the upper one here, the reverse of the drift pipelines'
    // constructors. The handles are interchangeable to the compiler, so the names, the lambda and
    // scan_init must keep one order.
    c.method("__init__",
             [bias](nb::handle self, nb::handle dataset, nb::handle model, nb::handle refit, nb::handle bias_params,
                    nb::handle tl, nb::handle tu, nb::handle il, nb::handle iu, nb::handle mf, nb::handle lookup,
                    nb::kwargs kwargs) {
                 scan_init(self, bias, dataset, model, refit, bias_params, tl, tu, il, iu, mf, lookup, kwargs);
             },
             nb::arg("self"), nb::arg("dataset").none() = nb::none(), nb::arg("model").none() = nb::none(),
             nb::arg("refit").none() = false, nb::arg("bias_params").none() = nb::none(),
             nb::arg("threshold_lower").none() = lower, nb::arg("threshold_upper").none() = upper,
             nb::arg("ignore_lower_threshold").none() = bias, nb::arg("ignore_upper_threshold").none() = !bias,
             nb::arg("metric_filter").none() = nb::none(), nb::arg("threshold_lookup").none() = nb::none(),
             nb::arg("kwargs"));
    c.method("init_steps", [bias](nb::handle self) { scan_init_steps(self, bias); }, nb::arg("self"),
             docs::scan_init_steps);
    // Needs a model: on a scan built without one the lookup on None raises an AttributeError.
    // get_model_fit behaves the same way, while get_model simply returns None.
    c.method("get_model_architecture", [](nb::handle self) { return self.attr("model").attr("model_architecture"); },
             nb::arg("self"), docs::get_model_architecture);
    c.method("get_model_fit", [](nb::handle self) { return self.attr("model").attr("model_fitted"); }, nb::arg("self"),
             docs::get_model_fit);
    c.method("get_model", [](nb::handle self) { return self.attr("model"); }, nb::arg("self"), docs::get_model);
    // Nothing is computed here; the call returns what the store holds at that moment, so its
    // content depends on which steps have run.
    c.method("get_issues_summary", [](nb::handle self) { return self.attr("store").attr("issues_summary"); },
             nb::arg("self"), docs::get_issues_summary);
    return c.build();
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.identify_metric_issues_pipeline", m) {
    nb::object none = nb::none();

    // threshold_interval is the one argument without a default, though None may be passed for it.
    // The scan pipelines pass it by position.
    m.attr("TestMetricIssue") = ql::Class("TestMetricIssue", m)
        .base(S.Step())
        .doc(quor::pipeline_docs::metric_threshold_step)
        .method("__init__", &test_init, nb::arg("self"), nb::arg("threshold_interval").none(),
                nb::arg("threshold_lookup").none() = none, nb::arg("metrics_list").none() = none,
                nb::arg("ignore_lower_threshold").none() = false, nb::arg("ignore_upper_threshold").none() = false)
        .method("execute", &test_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();

    // The signature leaves out the protected argument, and the lambda passes None in its place to
    // the shared calc_init.
    m.attr("CalculateAccuracyMetrics") = ql::Class("CalculateAccuracyMetrics", m)
        .base(S.Step())
        .doc("A step that computes the registered accuracy metrics (those named in `metric_filter`, or all) of the "
             "given features, predictions and labels into `metrics` of the store; without predictions the "
             "pipeline's model predicts them at each run.")
        .method("__init__", [](nb::handle self, nb::handle mf, nb::handle x, nb::handle pred, nb::handle label,
                               nb::handle ex, nb::handle bp) { calc_init(self, false, mf, x, pred, label, nb::none(), ex, bp); },
                nb::arg("self"), nb::arg("metric_filter").none() = none, nb::arg("x").none() = none,
                nb::arg("pred").none() = none, nb::arg("label").none() = none,
                nb::arg("exclude_features").none() = none, nb::arg("bias_params").none() = none)
        .method("execute", [](nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
                    calc_execute(self, false, log, pipeline);
                }, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();

    // protected sits between label and exclude_features, as in calc_init. Callers that pass
    // arguments by position must allow for this extra place compared with the accuracy step.
    m.attr("CalculateBiasMetrics") = ql::Class("CalculateBiasMetrics", m)
        .base(S.Step())
        .doc("A step that computes the absolute difference between the privileged and unprivileged groups of each "
             "registered bias metric (those named in `metric_filter`, or all) into `metrics` of the store; without "
             "predictions the pipeline's model predicts them at each run.")
        .method("__init__", [](nb::handle self, nb::handle mf, nb::handle x, nb::handle pred, nb::handle label,
                               nb::handle prot, nb::handle ex, nb::handle bp) {
                    calc_init(self, true, mf, x, pred, label, prot, ex, bp);
                },
                nb::arg("self"), nb::arg("metric_filter").none() = none, nb::arg("x").none() = none,
                nb::arg("pred").none() = none, nb::arg("label").none() = none, nb::arg("protected").none() = none,
                nb::arg("exclude_features").none() = none, nb::arg("bias_params").none() = none)
        .method("execute", [](nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
                    calc_execute(self, true, log, pipeline);
                }, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();

    m.attr("AccuracyMetricsScanPipeline") = build_scan(m, false);
    m.attr("BiasMetricsScanPipeline") = build_scan(m, true);
    quor::pipelines::fill_pipeline_hints(m);
}
