// quor_lumbrel.core.pipelines.identify_metric_issues_rca_pipeline: segments
// of a dataset's validation part whose accuracy or bias metric lies beyond a
// threshold, found by metric segment trees.
//
// The trees are bounded by the step's max_tree_depth: an unbounded tree over
// many features costs time for segments too small to act on.
#include <cmath>
#include "quor_lumbrel/core/pipelines/metric_tests.h"
#include "quor_lumbrel/core/pipelines/rca_search.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"
#include "quor_lumbrel/core/pipelines/outcome_settings.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref accuracy_metrics{"accuracy_metrics", "quor_lumbrel.core.metrics.accuracy.metrics"};
    ql::Ref algorithms{"algorithms", "quor_lumbrel.core.algorithms"};
    ql::Ref BiasDataset{"BiasDataset", "quor_lumbrel.core.datasets", "BiasDataset"};
    ql::Ref DataBackend{"DataBackend", "quor_lumbrel.core.datasets", "DataBackend"};
    ql::Ref metrics{"metrics", "quor_lumbrel.core.metrics.bias.metrics"};
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    // The last three references carry no module path, unlike those above. They name step classes
    // that the module set-up at the end of the file creates, so they must not be read before that
    // set-up has put the classes in the module.
    ql::Ref AbstractMetricsSegmentsStep{"AbstractMetricsSegmentsStep"};
    ql::Ref AccuracyMetricsSegmentsStep{"AccuracyMetricsSegmentsStep"};
    ql::Ref BiasMetricsSegmentsStep{"BiasMetricsSegmentsStep"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.identify_metric_issues_rca_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
using quor::metric_tests::call_kw;
using quor::metric_tests::merged;


// Constructor of the abstract step. It only checks and stores: no data is read and no tree is made
// until step_execute, which finds everything it needs as attributes of self. Keywords beyond the
// named ones are accepted and not read.
void step_init(nb::handle self, nb::handle model, nb::handle dataset, nb::handle bias_params, nb::handle min_segment_size,
               nb::handle max_tree_depth, nb::handle threshold_lower, nb::handle threshold_upper,
               nb::handle threshold_lookup, nb::handle ignore_upper, nb::handle ignore_lower, nb::handle encoders,
               nb::handle metric_filter, nb::handle metrics_list, nb::handle use_metric_diff,
               nb::handle find_most_granular, nb::handle split_on_features, nb::kwargs) {
    // Both checks come before the first attribute is written, so a refused step carries none of
    // the settings below.
    quor::rca::refuse_missing_dataset(self, dataset);
    quor::rca::refuse_both_ignored(ignore_lower, ignore_upper);
    self.attr("dataset") = dataset;
    // The order (lower, upper) matters: step_execute picks the threshold of a tree by position in
    // this tuple.
    self.attr("threshold_interval") = nb::make_tuple(threshold_lower, threshold_upper);
    // The minimum segment size is kept under the name group_threshold, and make_tree reads it back
    // by that name.
    self.attr("group_threshold") = min_segment_size;
    self.attr("model") = model;
    self.attr("bias_params") = bias_params;
    self.attr("max_tree_depth") = max_tree_depth;
    self.attr("threshold_lookup") = threshold_lookup;
    self.attr("ignore_lower") = ignore_lower;
    self.attr("ignore_upper") = ignore_upper;
    self.attr("encoders") = encoders;
    self.attr("metric_filter") = metric_filter;
    self.attr("metrics_list") = metrics_list;
    self.attr("use_metric_diff") = use_metric_diff;
    self.attr("find_most_granular") = find_most_granular;
    self.attr("split_on_features") = split_on_features;
}

// Turns a max_tree_depth of None into the integer -1 for the tree constructors. Every other value
// is passed on as it is, so the default of 5 stays 5.
nb::object depth_limit(nb::handle self) {
    nb::object d = self.attr("max_tree_depth");
    return d.is_none() ? nb::object(nb::int_(-1)) : d;
}

// What every tree of a step reads the same: the validation frames, the
// protected values, and the model's predictions, made once (the model
// predicts for the first tree, the others score those predictions); and the
// individual-fairness values of the row sets the trees have searched, by
// row set: a value depends on the rows and their predictions alone, so the
// tree below the threshold does not search again what the tree above it did.
struct StepData {
    nb::object x, y, protected_, predictions;
    nb::dict fairness_of_rows;
};

// Builds one tree for one metric and side without recording anything. The keywords fall into two
// groups: those that both tree classes take, set first, and those that depend on the backend. The
// pandas branch also changes the shared data, so the order in which trees are made matters there:
// the first one may supply the predictions that the later ones reuse.
nb::object make_tree(nb::handle self, nb::handle metric, bool maximize, nb::handle threshold, nb::handle continuous,
                     nb::handle categorical, StepData &shared) {
    nb::object ds = self.attr("dataset");
    nb::object algorithms = S.algorithms.get();
    nb::object pandas_backend = S.DataBackend().attr("PANDAS");
    nb::object encoders = self.attr("encoders");
    nb::dict kw;
    kw["metric"] = metric, kw["maximize"] = nb::bool_(maximize), kw["threshold"] = threshold;
    kw["min_samples"] = quor::rca::min_samples(self.attr("group_threshold")), kw["max_depth"] = depth_limit(self);
    kw["model"] = self.attr("model");
    kw["use_metric_diff"] = self.attr("use_metric_diff"), kw["find_most_granular"] = self.attr("find_most_granular");
    kw["split_on_features"] = self.attr("split_on_features");
    // The keyword is left out altogether when encoders is None or empty, so the tree class then
    // applies its own default.
    if (ql::truth(encoders)) kw["encoders"] = encoders;
    // For a backend other than pandas the tree receives the dataset itself and returns from here.
    // Such a tree never touches the shared data, nor the continuous and categorical lists.
    if (!ds.attr("data_backend").equal(pandas_backend)) {
        kw["x"] = ds;
        kw["bias_params"] = self.attr("bias_params");
        return call_kw(algorithms.attr("QuorMetricDecisionTreeDataset"), kw);
    }
    nb::object bp = self.attr("bias_params");
    // Bias params are optional, for instance when accuracy is searched. The four labels are then
    // passed as None rather than omitted, so the keywords of the pandas tree are the same in both
    // cases.
    for (const char *label : {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"})
        kw[label] = bp.is_none() ? nb::none() : nb::object(bp.attr(label));
    kw["protected"] = shared.protected_;
    kw["x"] = shared.x;
    kw["y"] = shared.y;
    kw["continuous"] = continuous, kw["categorical"] = categorical;
    // An invalid handle means that no predictions are known yet, which differs from a Python None.
    // The keyword is therefore added only when there is something to pass.
    if (shared.predictions.is_valid()) kw["predictions"] = shared.predictions;
    nb::object tree = call_kw(algorithms.attr("QuorMetricDecisionTreePandas"), kw);
    // Only the first tree made without ready predictions gets here with an invalid handle. Its
    // predictions are kept for the rest: with 3 metrics and 2 sides, one tree supplies them and
    // the other 5 receive them through the keyword above.
    if (!shared.predictions.is_valid()) shared.predictions = tree.attr("predictions");
    // the tree's kept values (read only when its metric is the library's individual fairness)
    if (nb::cast<std::string>(ql::to_str(metric.attr("__name__"))) == "individual_fairness")
        tree.attr("_fairness_of_rows") = shared.fairness_of_rows;
    return tree;
}

// The frames and protected values of a pandas dataset's validation part.
StepData step_data(nb::handle self) {
    StepData d;
    nb::object ds = self.attr("dataset");
    nb::object pandas_backend = S.DataBackend().attr("PANDAS");
    if (!ds.attr("data_backend").equal(pandas_backend)) return d;
    nb::object pd = S.pd.get();
    nb::object bias_dataset = S.BiasDataset.get();
    // PyObject_IsInstance has three outcomes: 1, 0, and -1 with a Python exception set. The
    // negative case must be raised before the value is used as a condition, because -1 would
    // otherwise count as true.
    int is_bias = PyObject_IsInstance(ds.ptr(), bias_dataset.ptr());
    if (is_bias < 0) throw nb::python_error();
    // Only a BiasDataset is asked for protected values. Any other dataset gets a real None here,
    // not an invalid handle, since make_tree always passes this value on as a keyword.
    d.protected_ = is_bias ? nb::object(ds.attr("protected_validation")) : nb::none();
    // Naming the columns explicitly gives the frame the order of feature_names.
    d.x = quor::rca::flags_as_numbers(
        pd.attr("DataFrame")(nb::arg("data") = ds.attr("features_validation"), nb::arg("columns") = ds.attr("feature_names")));
    // a nullable flag with NA as the builders hold an object column of flags
    // with gaps (0/1 with NaN): the metrics compare the cells with the
    // outcomes, which pd.NA cannot do
    nb::object target = S.np().attr("asarray")(ql::numpy_missing(ds.attr("target_validation")));
    // The target becomes a frame of one column, named after the dataset's target, so that y has
    // the same kind of type as x.
    nb::dict col;
    col[ds.attr("target_name")] = target;
    d.y = pd.attr("DataFrame")(col);
    // Stored predictions are used only when there is no model. With a model the handle stays
    // invalid, even if the dataset has predictions, and the first tree made fills it in.
    if (self.attr("model").is_none() && ql::truth(ds.attr("has_predictions")))
        d.predictions = S.np().attr("asarray")(ql::numpy_missing(ds.attr("prediction_validation")));
    return d;
}

// Runs the step in three stages: check the settings and read the shared data, plan one entry per
// metric and side, then go through the plan in order, growing and recording each tree. Each entry
// yields its own aggregate issue, while the numbering and the shared data span the whole run.
void step_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    pipeline.attr("add_tag")("MetricsSegmentsStep - find metrics below or below a threshold");
    nb::object ds = self.attr("dataset");
    // The checks precede all reading of frames and growing of trees, so unusable settings end the
    // step before the expensive work.
    quor::metric_tests::refuse_no_validation(ds);
    // Differences between groups need the full bias settings. A plain metric needs only the
    // outcome labels, so an accuracy search is held to the smaller check.
    if (ql::truth(self.attr("use_metric_diff"))) quor::outcome_settings::check_bias_settings(ds, self.attr("bias_params"), log);
    else quor::outcome_settings::check_outcome_labels(ds, self.attr("bias_params"));
    // Sorting both feature lists makes the order handed to the trees independent of the order in
    // which the dataset lists its features.
    nb::object sorted = ql::builtin("sorted");
    nb::object continuous = sorted(ds.attr("continuous_features"));
    nb::object cat_all = ds.attr("categorical_features");
    nb::list categorical_unsorted;
    // Only names that are also in feature_names are kept, so a categorical column that is not a
    // feature of the dataset does not reach a tree.
    for (nb::handle f : ds.attr("feature_names"))
        if (ql::contains(cat_all, f)) categorical_unsorted.append(f);
    nb::object categorical = sorted(categorical_unsorted);
    // At least one side must remain, which is why the constructor refuses a step that ignores
    // both. This container must stay alive and unchanged while the plan exists, because the plan
    // points into it.
    auto sides = quor::rca::sides(ql::truth(self.attr("ignore_lower")), ql::truth(self.attr("ignore_upper")));
    // One counter object for the whole run, passed to each recording, so the numbering goes on
    // from one tree to the next instead of starting again.
    quor::rca::Numbering numbers;
    StepData shared = step_data(self);
    nb::dict frames;
    // The dictionary stays empty for a backend other than pandas, where no frames were built.
    if (shared.x.is_valid()) frames["x"] = shared.x, frames["y"] = shared.y;
    quor::rca::SharedFrames sharing(frames);
    nb::object filter = self.attr("metric_filter");
    nb::list searched;
    // The order comes from metrics_list, not from the filter. A filter of None keeps every metric,
    // whereas an empty list keeps none: the plan is then empty and both loops below do nothing.
    // The list itself must be iterable; the two bound subclasses supply theirs from a registry.
    for (nb::handle metric : self.attr("metrics_list"))
        if (filter.is_none() || ql::contains(filter, metric.attr("__name__"))) searched.append(metric);
    // One tree per metric and side. Over a classic Spark session's frame
    // they are all made first and grow side by side; either way they are
    // recorded in this order.
    struct Planned {
        nb::object metric, interval, threshold, tree, grown;
        const quor::rca::Side *side;
    };
    std::vector<Planned> planned;
    for (nb::handle metric : searched) {
        // Looked up once per metric, so both sides of a metric share one interval: its own from
        // threshold_lookup or the step's general one.
        nb::object interval = quor::rca::interval_for(self.attr("threshold_lookup"), metric.attr("__name__"),
                                                      self.attr("threshold_interval"));
        // The bound is a position in the interval. With (0.5, 1.0), bound 0 gives the threshold
        // 0.5 and bound 1 gives 1.0. The tree and grown handles start invalid, and the recording
        // loop relies on that to see what is still to be made.
        for (const auto &side : sides)
            planned.push_back({nb::borrow(metric), interval, interval[nb::int_(side.bound)], {}, {}, &side});
    }
    // None means that trees are made one at a time. That holds for pandas data, and a dataset
    // without _validation_data passes None to the Spark check instead of raising an attribute
    // error.
    nb::object wrap = shared.x.is_valid() ? nb::object(nb::none())
                                          : quor::rca::spark_tree_threads(nb::getattr(ds, "_validation_data", nb::none()));
    // Declared after the plan, so it is destroyed first if an exception leaves this function,
    // while the trees it was given are still held by the plan.
    std::optional<quor::rca::TreeGrowers> growers;
    // Side-by-side growth needs at least two trees. A single one takes the ordinary path in the
    // recording loop.
    if (!wrap.is_none() && planned.size() > 1) {
        growers.emplace(quor::rca::tree_threads(planned.size(), quor::rca::kSparkTreeThreads), wrap);
        for (Planned &p : planned) {
            p.tree = make_tree(self, p.metric, p.side->maximize, p.threshold, continuous, categorical, shared);
            p.grown = growers->submit(p.tree);
        }
    }
    size_t done = 0;
    // Entries of one metric are neighbours in the plan, and the loop depends on it. With metrics A
    // and B and two sides the plan is A, A, B, B: the metric heading is logged at k = 0 and 2, the
    // progress at k = 1 and 3.
    for (size_t k = 0; k < planned.size(); ++k) {
        Planned &p = planned[k];
        nb::object name = p.metric.attr("__name__");
        if (k == 0 || !planned[k - 1].metric.is(p.metric)) log.attr("info")(nb::str("Metric = ") + ql::to_str(name));
        log.attr("info")(nb::str("Searching for segments ") + nb::str(p.side->maximize ? "above" : "below") +
                         nb::str(" the threshold ") + ql::to_str(p.threshold));
        // A tree submitted earlier is collected here; any other is made only now, just before it
        // is recorded. Collecting in plan order keeps the log and the issue numbers in the same
        // order whichever tree finishes first.
        if (p.grown.is_valid()) p.grown.attr("result")();
        else p.tree = make_tree(self, p.metric, p.side->maximize, p.threshold, continuous, categorical, shared);
        // The side's suffix keeps the two trees of one metric apart, as both would otherwise
        // record under the same issue name.
        nb::object issue_name = ql::to_str(name) + nb::str("_RCA_") + nb::str(p.side->suffix);
        // The aggregate has to exist before the tree is recorded, since record_tree receives it as
        // an argument.
        nb::object aggregate = quor::rca::new_aggregate(pipeline, issue_name, p.metric, nb::none(), p.interval);
        // The last argument tells record_tree whether the tree has already been grown by the
        // threads above.
        quor::rca::record_tree(p.tree, numbers, pipeline, issue_name, p.interval, aggregate, p.metric, nb::none(),
                               nb::none(), p.grown.is_valid());
        // The plan lives until the function ends, so without this reset every finished tree would
        // stay in memory with it. The predictions survive, because the shared data holds its own
        // reference to them.
        p.tree = p.grown = nb::object();  // its nodes and masks go now
        // Progress counts metrics, not trees, so it advances only after the last side of a metric.
        if (k + 1 == planned.size() || !planned[k + 1].metric.is(p.metric))
            quor::rca::log_progress(log, ++done, nb::len(searched), "metrics", numbers);
    }
}

// The bound subclasses: every base argument but the metric family, handed
// on by keyword.
void bound_init(nb::handle self, bool bias, nb::args args, nb::kwargs kwargs) {
    // The order is the positional order callers may use. It differs from the base constructor,
    // which has metrics_list and use_metric_diff before find_most_granular, so the values must go
    // on by keyword and not by position.
    static const char *names[] = {"model", "dataset", "bias_params", "min_segment_size", "max_tree_depth",
                                  "threshold_lower", "threshold_upper", "threshold_lookup", "ignore_upper",
                                  "ignore_lower", "encoders", "metric_filter", "find_most_granular", "split_on_features"};
    // These repeat the defaults registered for the base constructor and must be changed together
    // with them. The names model and dataset have no entry, which is what makes them required.
    nb::dict defaults;
    defaults["bias_params"] = nb::none(), defaults["min_segment_size"] = nb::none();
    defaults["max_tree_depth"] = 5, defaults["threshold_lower"] = 0.5, defaults["threshold_upper"] = 1.0;
    defaults["threshold_lookup"] = nb::none(), defaults["ignore_upper"] = false, defaults["ignore_lower"] = false;
    defaults["encoders"] = nb::none(), defaults["metric_filter"] = nb::none(), defaults["find_most_granular"] = false;
    defaults["split_on_features"] = nb::none();
    const size_t n = sizeof(names) / sizeof(names[0]);
    // Both numbers in the message include self. With 14 names, passing 15 positional values
    // reports that 15 are taken at most and 16 were given.
    if (nb::len(args) > n) {
        PyErr_Format(PyExc_TypeError, "__init__() takes from 3 to %zu positional arguments but %zu were given", n + 1,
                     (size_t)nb::len(args) + 1);
        throw nb::python_error();
    }
    nb::dict kw;
    for (size_t i = 0; i < n; ++i) {
        nb::str key(names[i]);
        bool positional = i < nb::len(args);
        // A name covered by position must not come again by keyword. For example, one positional
        // value fills model, so model= in the same call is an error.
        if (positional && kwargs.contains(key)) {
            PyErr_Format(PyExc_TypeError, "__init__() got multiple values for argument '%s'", names[i]);
            throw nb::python_error();
        }
        if (positional) kw[key] = args[i];
        else if (kwargs.contains(key)) kw[key] = kwargs[key];
        else if (defaults.contains(key)) kw[key] = defaults[key];
        else {
            PyErr_Format(PyExc_TypeError, "__init__() missing required argument: '%s'", names[i]);
            throw nb::python_error();
        }
    }
    // The subclass fixes these two settings together: the bias registry goes with differences
    // between groups, the accuracy registry with plain values.
    kw["metrics_list"] = bias ? S.metrics().attr("BIAS_METRICS_REGISTRY")
                              : S.accuracy_metrics().attr("ACCURACY_METRICS_REGISTRY");
    kw["use_metric_diff"] = nb::bool_(bias);
    // The base constructor is called through the class with self as its only positional argument;
    // calling it on self would lead back into this function.
    call_kw(S.AbstractMetricsSegmentsStep().attr("__init__"), kw, nb::make_tuple(self));
}

// ---- the two pipelines ----

void rca_init(nb::handle self, bool bias, nb::handle pipeline, nb::handle model, nb::handle store, nb::handle dataset,
              nb::handle bias_params, nb::handle threshold_lower, nb::handle threshold_upper,
              nb::handle ignore_lower_threshold, nb::handle ignore_upper_threshold, nb::handle threshold_lookup,
              nb::handle min_segment_size, nb::handle encoders, nb::handle metric_filter,
              nb::handle find_most_granular, nb::handle split_on_features, nb::kwargs kwargs) {
    self.attr("model") = model;
    self.attr("dataset") = dataset;
    self.attr("bias_params") = bias_params;
    // Resolved once, so the pipeline's attribute and the step's setting hold the same size. It is
    // derived from the number of validation rows because the trees search that part of the data.
    nb::object size = quor::rca::default_size(min_segment_size, dataset, "number_of_validation_samples");
    self.attr("min_segment_size") = size;
    nb::dict skw;
    skw["model"] = model, skw["dataset"] = dataset, skw["bias_params"] = bias_params;
    skw["min_segment_size"] = size, skw["threshold_lower"] = threshold_lower, skw["threshold_upper"] = threshold_upper;
    // The pipeline's ignore_upper_threshold and ignore_lower_threshold become the step's
    // ignore_upper and ignore_lower.
    skw["threshold_lookup"] = threshold_lookup, skw["ignore_upper"] = ignore_upper_threshold;
    skw["ignore_lower"] = ignore_lower_threshold, skw["encoders"] = encoders, skw["metric_filter"] = metric_filter;
    skw["find_most_granular"] = find_most_granular, skw["split_on_features"] = split_on_features;
    nb::object step = call_kw(bias ? S.BiasMetricsSegmentsStep() : S.AccuracyMetricsSegmentsStep(), skw);
    nb::object own_store = quor::rca::choose_store(store, pipeline);
    // Without a dataset the store keeps the dataset and bias params it already has. The model is
    // written in either case, even when it is None.
    if (!dataset.is_none()) {
        own_store.attr("dataset") = dataset;
        own_store.attr("bias_params") = bias_params;
    }
    own_store.attr("model") = model;
    nb::list steps;
    steps.append(step);
    nb::dict own;
    own["steps"] = steps, own["store"] = own_store, own["parent_pipeline"] = pipeline;
    // The base constructor runs last, once the step and the store exist. Whatever keywords the
    // caller gave beyond the named ones are merged with these three.
    call_kw(S.Pipeline().attr("__init__"), merged("Pipeline.__init__", own, kwargs), nb::make_tuple(self));
}

// Creates either pipeline class from one definition, so the two signatures cannot drift apart. The
// flag selects the class name, the TYPE, the wording of the documentation and, through the
// captured value, the step that rca_init makes.
nb::object build_rca(nb::handle m, bool bias) {
    nb::object none = nb::none();
    auto a = [](const char *n) { return nb::arg(n).none(); };
    std::string what = bias ? "bias" : "accuracy";
    std::string doc =
        "A root-cause search for " + what + " metric issues: metric segment trees grown on the validation rows "
        "find the segments whose " + what + " metric" + (bias ? " difference between the groups" : "") +
        " lies beyond a threshold, one tree per registered metric and side tested.\n\n"
        "Parameters\n----------\n"
        "pipeline : Pipeline, default None\n"
        "    the parent pipeline; its store is the parent store.\n"
        "model : Model, default None\n"
        "    the model whose predictions are measured.\n"
        "store : Store, default None\n"
        "    the store of the results.\n"
        "dataset : Dataset, default None\n"
        "    the data; the search runs on its validation part.\n"
        "bias_params : BiasParams, default None\n"
        "    the protected attribute, its privileged and unprivileged values and the outcome labels.\n"
        "threshold_lower : float, default 0.5\n"
        "    the bound searched below.\n"
        "threshold_upper : float, default 1.0\n"
        "    the bound searched above.\n"
        "ignore_lower_threshold : bool, default False\n"
        "    whether no segments below the lower bound are searched.\n"
        "ignore_upper_threshold : bool, default True\n"
        "    whether no segments above the upper bound are searched.\n"
        "threshold_lookup : dict, default None\n"
        "    (lower, upper) bounds by metric name.\n"
        "min_segment_size : int, default None\n"
        "    the fewest rows of a segment; None takes 2% of the validation rows.\n"
        "encoders : dict, default None\n"
        "    the encoders of the categorical features, to write the segments' rules in their own values.\n"
        "metric_filter : list of str, default None\n"
        "    the names of the metrics searched; None searches every registered one.\n"
        "find_most_granular : bool, default False\n"
        "    whether the trees keep splitting a segment already beyond the threshold, to find the most granular "
        "ones.\n"
        "split_on_features : list of str, default None\n"
        "    the features the trees may split on; None allows all.\n"
        "**kwargs\n"
        "    passed on to `Pipeline`.";
    // By default a pipeline ignores the upper side, while a step created directly searches both.
    // With the defaults a pipeline therefore plans one tree per metric, for values below 0.5.
    return ql::Class(bias ? "IdentifyBiasMetricIssuesRCA" : "IdentifyAccuracyMetricIssuesRCA", m)
        .base(S.Pipeline())
        .attr("TYPE", nb::str(bias ? "bias-metrics-issue" : "accuracy-metrics-issue"))
        .doc(doc.c_str())
        .method("__init__",
                [bias](nb::handle self, nb::handle pipeline, nb::handle model, nb::handle store, nb::handle dataset,
                       nb::handle bp, nb::handle tl, nb::handle tu, nb::handle il, nb::handle iu, nb::handle lookup,
                       nb::handle size, nb::handle enc, nb::handle mf, nb::handle fmg, nb::handle sof, nb::kwargs kw) {
                    rca_init(self, bias, pipeline, model, store, dataset, bp, tl, tu, il, iu, lookup, size, enc, mf, fmg,
                             sof, kw);
                },
                nb::arg("self"), a("pipeline") = none, a("model") = none, a("store") = none, a("dataset") = none,
                a("bias_params") = none, a("threshold_lower") = 0.5, a("threshold_upper") = 1.0,
                a("ignore_lower_threshold") = false, a("ignore_upper_threshold") = true, a("threshold_lookup") = none,
                a("min_segment_size") = none, a("encoders") = none, a("metric_filter") = none,
                a("find_most_granular") = false, a("split_on_features") = none, nb::arg("kwargs"))
        .build();
}

}  // namespace

// Builds the classes in order of dependence: the abstract step, its two subclasses, then the
// pipelines. Each is set on the module as soon as it is built.
QL_MODULE("quor_lumbrel.core.pipelines.identify_metric_issues_rca_pipeline", m) {
    nb::object none = nb::none();
    auto a = [](const char *n) { return nb::arg(n).none(); };
    // This has to come first, because the two subclasses below fetch it through the module state
    // as their base.
    m.attr("AbstractMetricsSegmentsStep") = ql::Class("AbstractMetricsSegmentsStep", m)
        .base(S.Step.get())
        .doc("The base of the metric segment steps: for each metric of `metrics_list` (those named in "
             "`metric_filter`) and each side not ignored, a metric segment tree over the dataset's validation rows "
             "finds the segments beyond the threshold and records them as issues, segments and an aggregate issue "
             "of the pipeline.")
        .method("__init__", &step_init, nb::arg("self"), a("model"), a("dataset"), a("bias_params") = none,
                a("min_segment_size") = none, a("max_tree_depth") = 5, a("threshold_lower") = 0.5,
                a("threshold_upper") = 1.0, a("threshold_lookup") = none, a("ignore_upper") = false,
                a("ignore_lower") = false, a("encoders") = none, a("metric_filter") = none, a("metrics_list") = none,
                a("use_metric_diff") = false, a("find_most_granular") = false, a("split_on_features") = none,
                nb::arg("kwargs"))
        .method("execute", &step_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();
    // The accuracy and bias steps differ only in the flag given to bound_init. Both inherit
    // execute from the abstract step, so a change to step_execute affects both.
    m.attr("AccuracyMetricsSegmentsStep") = ql::Class("AccuracyMetricsSegmentsStep", m)
        .base(S.AbstractMetricsSegmentsStep())
        .doc("Step for finding segments with low accuracy metric values")
        .method("__init__", [](nb::handle self, nb::args args, nb::kwargs kw) { bound_init(self, false, args, kw); },
                nb::arg("self"), nb::arg("args"), nb::arg("kwargs"))
        .build();
    m.attr("BiasMetricsSegmentsStep") = ql::Class("BiasMetricsSegmentsStep", m)
        .base(S.AbstractMetricsSegmentsStep())
        .doc("Step for finding segments with low bias metric values")
        .method("__init__", [](nb::handle self, nb::args args, nb::kwargs kw) { bound_init(self, true, args, kw); },
                nb::arg("self"), nb::arg("args"), nb::arg("kwargs"))
        .build();
    m.attr("IdentifyAccuracyMetricIssuesRCA") = build_rca(m, false);
    m.attr("IdentifyBiasMetricIssuesRCA") = build_rca(m, true);
    // Called last, when all five classes are already set on the module it receives.
    quor::pipelines::fill_pipeline_hints(m);
}
