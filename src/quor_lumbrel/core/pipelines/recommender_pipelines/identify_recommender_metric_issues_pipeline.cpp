// quor_lumbrel.core.pipelines.recommender_pipelines.identify_recommender_metric_issues_pipeline:
// the recommender accuracy scan. The calculation step computes the registered
// recommender metrics of a dataset's scores, the test step checks each value
// against a threshold interval.
//
// Without a filter, a metric whose inputs the dataset and the keyword
// arguments do not supply (the drift metrics without test-period data, the
// metadata metrics without item metadata) is logged and left out, instead of
// failing the scan and discarding every value computed before it.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/data_issue_common.h"
#include "quor_lumbrel/core/pipelines/pipeline_docs.h"

#include <cmath>
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // Each entry pairs a name with a module path, and the third string, where there is one, is the
    // attribute wanted from that module. Entries without it, such as np and issues, stand for the
    // whole module, so their attributes are looked up where they are used.
    ql::Ref IssueAggregate{"IssueAggregate", "quor_lumbrel.core.issues", "IssueAggregate"};
    ql::Ref IssueBuilder{"IssueBuilder", "quor_lumbrel.core.issues", "IssueBuilder"};
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref np{"np", "numpy"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref recommender{"recommender", "quor_lumbrel.core.metrics.recommender"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
    // These two carry no module path. They name the step classes that this module builds itself
    // and binds to m at its end, so the strings have to match the attribute names set there.
    ql::Ref CalculateRecommenderAccuracyMetrics{"CalculateRecommenderAccuracyMetrics"};
    ql::Ref TestMetricIssue{"TestMetricIssue"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.recommender_pipelines.identify_recommender_metric_issues_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::issue_steps;

// Reads the attribute afresh on every call, so a registry that is rebound on the metrics module is
// picked up by the next pipeline or step that asks for it.
nb::object registry() { return S.recommender().attr("RECOMMENDER_METRICS_REGISTRY"); }

// Looks up one option in an optional keyword dict. Both a missing dict and a missing key give the
// fallback, while a key that is present returns its value unconverted, so callers apply ql::truth
// to it.
nb::object kwarg(nb::handle kwargs, const char *key, bool fallback) {
    if (kwargs.is_none()) return nb::bool_(fallback);
    return kwargs.attr("get")(key, fallback);
}

// ---- pipeline -----------------------------------------------------------------------------



void pipeline_init(nb::handle self, nb::handle dataset, nb::handle issue_storage_limit, nb::handle metric_kwargs,
                   nb::kwargs kwargs) {
    // Checked before anything is stored on self or a Store is made. When metric_kwargs is None the
    // two fallbacks, true and false, let the check pass.
    if (ql::truth(kwarg(metric_kwargs, "ignore_lower_threshold", true)) &&
        ql::truth(kwarg(metric_kwargs, "ignore_upper_threshold", false)))
        throw nb::value_error("Both the upper and lower threshold cannot be ignored.");
    if (dataset.is_none()) {
        // The name comes from the runtime type, so a subclass is named correctly in the message.
        std::string cls = nb::cast<std::string>(self.type().attr("__name__"));
        throw nb::value_error(("A " + cls + " object needs a Dataset object to read data from.").c_str());
    }
    // Each pipeline gets a Store of its own. The dataset and metric_kwargs are both in place
    // before the base initializer runs, because init_steps reads them from the store and from
    // self.
    nb::object store = S.Store()();
    self.attr("metric_kwargs") = metric_kwargs;
    store.attr("dataset") = dataset;
    nb::dict own;
    own["store"] = store;
    own["issue_storage_limit"] = issue_storage_limit;
    S.Pipeline().attr("__init__")(self, **merged(own, kwargs));
    self.attr("add_tag")("scan recommender accuracy metrics pipeline");
}

// Builds the two steps from the dataset held by the store. The order in the list matters: the
// calculation step fills the store's metrics, which the test step then reads.
void pipeline_init_steps(nb::handle self) {
    // Steps that already exist are kept, so a repeated call changes nothing. An empty list counts
    // as not yet built.
    if (ql::truth(self.attr("steps"))) return;
    nb::object dataset = self.attr("store").attr("dataset");
    nb::object given = self.attr("metric_kwargs");
    // The same extra arguments go to both steps, so each step has to accept options meant for the
    // other. Both take var-keyword arguments for this reason: calc_init keeps the ones it does not
    // name, test_init drops them.
    nb::object extra = given.is_none() ? nb::object(nb::dict()) : given;
    nb::dict calc, test;
    calc["pred"] = dataset.attr("recommendation_scores");
    calc["label"] = dataset.attr("engagement_scores");
    calc["item_metadata"] = dataset.attr("item_metadata");
    // calc_init has no parameter for item_col or user_col. They end up in its kwargs attribute and
    // reach the metrics through the merged call in calc_execute.
    calc["item_col"] = dataset.attr("item_identifier");
    calc["user_col"] = dataset.attr("user_identifier");
    test["metrics_list"] = registry();
    nb::list steps;
    steps.append(S.CalculateRecommenderAccuracyMetrics()(**merged(calc, extra)));
    steps.append(S.TestMetricIssue()(**merged(test, extra)));
    // Assigned only once both steps exist. If a constructor raises, for example because the
    // dataset has no engagement scores, self.steps stays as it was.
    self.attr("steps") = steps;
}

// ---- calculation step ---------------------------------------------------------------------

void calc_init(nb::handle self, nb::handle pred, nb::handle label, nb::handle item_metadata,
               nb::handle relevance_threshold, nb::handle metric_filter, nb::kwargs kwargs) {
    self.attr("pred") = pred;
    self.attr("label") = label;
    self.attr("item_metadata") = item_metadata;
    self.attr("relevance_threshold") = relevance_threshold;
    self.attr("metric_filter") = metric_filter;
    self.attr("kwargs") = kwargs;
    // Tested at construction, so a dataset lacking either kind of scores fails here and not
    // halfway through computing metrics.
    if (pred.is_none()) throw nb::value_error("Input dataset needs to have recommendation predictions.");
    if (label.is_none())
        throw nb::value_error("Output labels/values need to be specified in order to  calculate accuracy metrics.");
}

void calc_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::object all = registry(), filter = self.attr("metric_filter");
    nb::dict call;
    // Each string serves both as attribute name on self and as argument name in the call, so a key
    // added here also needs an attribute set in calc_init.
    for (const char *key : {"pred", "label", "item_metadata", "relevance_threshold"}) call[key] = nb::getattr(self, key);
    call = merged(call, self.attr("kwargs"));
    nb::dict values = compute_metrics(self, pipeline, log, all, filter, call);
    log.attr("info")(nb::str("Computed accuracy metrics for the recommender dataset {}").format(values));
}

// ---- test step ----------------------------------------------------------------------------

void test_init(nb::handle self, nb::handle threshold_interval, nb::handle metric_thresholds, nb::handle metrics_list,
               nb::handle ignore_lower, nb::handle ignore_upper, nb::kwargs) {
    self.attr("threshold_interval") = threshold_interval;
    // None and an empty dict both become a new empty dict. A filled one is stored by reference, so
    // later changes the caller makes to it are seen by test_execute.
    self.attr("threshold_lookup") = ql::truth(metric_thresholds) ? nb::borrow(metric_thresholds) : nb::object(nb::dict());
    self.attr("metrics_list") = metrics_list;
    self.attr("ignore_lower_threshold") = ignore_lower;
    self.attr("ignore_upper_threshold") = ignore_upper;
}

// Goes through every metric in the store, makes one aggregate per direction that is not ignored,
// and either counts the value as tested or reports an issue. A metric in the store that
// metrics_list does not cover raises a KeyError at the lookup by name.
void test_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::list records;
    nb::object builder = S.IssueBuilder()();
    nb::object aggregate_t = S.IssueAggregate.get();
    nb::object isnan = S.np().attr("isnan");
    nb::dict lookup = metrics_by_name(self.attr("metrics_list"));
    nb::object store = pipeline.attr("store");
    add_metric_segments(pipeline, lookup.attr("keys")());
    nb::dict aggregates;
    nb::object thresholds = self.attr("threshold_lookup");
    const bool ignore_lower = ql::truth(self.attr("ignore_lower_threshold"));
    const bool ignore_upper = ql::truth(self.attr("ignore_upper_threshold"));
    nb::object metrics = store.attr("metrics");
    for (nb::handle name : metrics) {
        nb::object v = metrics[name];
        // An interval given for this metric by name wins over the step's general one.
        nb::object interval = !thresholds.is_none() && ql::contains(thresholds, name) ? nb::object(thresholds[name])
                                                                                       : nb::object(self.attr("threshold_interval"));
        // Going through Python's tuple() admits any iterable of two values, so the list [0.5, 1.0]
        // works as well as a tuple. The aggregate still receives the interval in the form it was
        // given.
        nb::tuple pair = ql::checked<nb::tuple>(ql::builtin("tuple")(interval), "tuple()");
        if (nb::len(pair) != 2) {
            // The Python error has to be set first, since nb::python_error picks up the error
            // currently pending.
            PyErr_Format(PyExc_ValueError, "expected 2 values to unpack, got %zd", nb::len(pair));
            throw nb::python_error();
        }
        nb::object lower = pair[0], upper = pair[1];
        nb::str below_name = nb::str("{}_below_threshold").format(name), above_name = nb::str("{}_above_threshold").format(name);
        nb::list directions;
        if (!ignore_lower) directions.append(below_name);
        if (!ignore_upper) directions.append(above_name);
        log.attr("info")(nb::str("Threshold issues {}").format(directions));
        // Both start as invalid objects, and the one for an ignored direction stays so. The
        // is_valid checks further down rely on that.
        nb::object below, above;
        for (nb::handle n : directions) {
            nb::object a = aggregate_t(nb::arg("name") = n, nb::arg("metric") = lookup[name], nb::arg("threshold") = interval);
            aggregates[n] = a;
            (n.equal(below_name) ? below : above) = a;
        }
        // A NaN is kept out of min and max, so the logged bounds stay the configured ones.
        const bool nan = ql::truth(isnan(v));
        nb::object lo = lower, hi = upper;
        nb::object min_f = ql::builtin("min"), max_f = ql::builtin("max");
        // Ignoring a side stretches that bound to include the value. With the interval (0.5, 1.0)
        // and the lower side ignored, 0.3 gives lo = 0.3 and passes, while 1.2 gives lo = 0.5,
        // still exceeds hi = 1.0 and is reported as above.
        if (ignore_lower) {
            lo = nan ? lower : min_f(v, lower);
            hi = upper;
        }
        if (ignore_upper) {
            lo = lower;
            hi = nan ? upper : max_f(v, upper);
        }
        log.attr("info")(nb::str("Min threshold = {}, Max threshold = {}").format(lo, hi));
        auto tested = [](nb::handle a) { if (a.is_valid()) a.attr("add_issue_tested")(); };
        nb::object outcome;
        // Both ends are inclusive, so exactly 0.5 passes for (0.5, 1.0). A NaN also lands here: it
        // counts as tested and never raises an issue.
        if (nan || (lo <= v && v <= hi)) {
            tested(below);
            tested(above);
            continue;
        }
        const bool is_below = lo > v;
        outcome = is_below ? below_name : above_name;
        // A value outside one bound has still met the other, so that side's aggregate counts a
        // test. The breached side goes to report_metric_issue instead.
        tested(is_below ? above : below);
        nb::object breached = is_below ? below : above;
        if (!breached.is_valid()) {
            // both directions ignored: the step cannot tally a finding no
            // aggregate was made for, so it is logged instead of dropped.
            log.attr("warning")(nb::str("Metric {} = {} is outside {} but both bounds are ignored").format(name, v, interval));
            continue;
        }
        report_metric_issue(pipeline, builder, records, outcome, name, lookup[name], v, breached);
    }
    // Aggregates are handed over after the loop, including those of metrics that passed. If a
    // metric raises midway, none of them reach the pipeline.
    for (nb::handle aggregate : aggregates.values()) pipeline.attr("add_aggregate_issue")(aggregate);
    write_issues_summary(store, records);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.recommender_pipelines.identify_recommender_metric_issues_pipeline", m) {
    nb::object none = nb::none();
    nb::object step = S.Step.get();
    // Read once while the module loads and then fixed as the default of issue_storage_limit, so
    // rebinding the constant later does not affect this signature.
    nb::object limit = S.issues().attr("DEFAULT_ISSUE_LIMIT");
    namespace docs = quor::pipeline_docs;
    nb::object pipeline = ql::Class("RecommenderAccuracyMetricsScanPipeline", m)
        .base(S.Pipeline.get())
        .attr("TYPE", nb::str("recommender-accuracy-metrics-issue"))
        .doc("A scan of a recommender: the registered recommender metrics of a dataset's recommendation scores "
             "against its engagement scores are computed and tested against a threshold interval.\n\n"
             "Parameters\n----------\n"
             "dataset : Dataset\n"
             "    the recommendation and engagement scores, with the user and item columns and item metadata.\n"
             "issue_storage_limit : int, default DEFAULT_ISSUE_LIMIT\n"
             "    the most issues the pipeline keeps.\n"
             "metric_kwargs : dict, default None\n"
             "    further arguments of both steps, e.g. `metric_filter`, `relevance_threshold`, "
             "`threshold_interval`, `ignore_lower_threshold`.\n"
             "**kwargs\n"
             "    passed on to `Pipeline`.\n\n"
             "Raises\n------\n"
             "ValueError\n    without a dataset, or when `metric_kwargs` ignores both sides.")
        .method("__init__", &pipeline_init, nb::arg("self"), nb::arg("dataset"), nb::arg("issue_storage_limit") = limit,
                nb::arg("metric_kwargs") = none, nb::arg("kwargs"), ql::var_keyword())
        .method("init_steps", &pipeline_init_steps, nb::arg("self"), docs::calculate_and_test_steps)
        .method("get_issues_summary", [](nb::handle self) { return self.attr("store").attr("issues_summary"); },
                nb::arg("self"), docs::get_issues_summary)
        .build();
    nb::object calc = ql::Class("CalculateRecommenderAccuracyMetrics", m)
        .base(step)
        .doc("A step that computes the registered recommender metrics (those named in `metric_filter`, else every "
             "one whose inputs are given) of recommendation scores against engagement scores into `metrics` of the "
             "store; an engagement of at least `relevance_threshold` counts as relevant.")
        .method("__init__", &calc_init, nb::arg("self"), nb::arg("pred") = none, nb::arg("label") = none,
                nb::arg("item_metadata") = none, nb::arg("relevance_threshold") = 4.0,
                nb::arg("metric_filter") = none, nb::arg("kwargs"), ql::var_keyword())
        .method("execute", &calc_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"), ql::var_keyword())
        .build();
    // Built without arguments, the step tests both bounds of 0.5 to 1.0. Its metrics_list is then
    // empty, so pipeline_init_steps passes the registry explicitly.
    nb::object test = ql::Class("TestMetricIssue", m)
        .base(step)
        .doc(docs::metric_threshold_step)
        .method("__init__", &test_init, nb::arg("self"), nb::arg("threshold_interval") = nb::make_tuple(0.5, 1.0),
                nb::arg("metric_thresholds") = none, nb::arg("metrics_list") = nb::list(),
                nb::arg("ignore_lower_threshold") = false, nb::arg("ignore_upper_threshold") = false,
                nb::arg("kwargs"), ql::var_keyword())
        .method("execute", &test_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"), ql::var_keyword())
        .build();
    m.attr("RecommenderAccuracyMetricsScanPipeline") = pipeline;
    m.attr("CalculateRecommenderAccuracyMetrics") = calc;
    m.attr("TestMetricIssue") = test;
    // Runs last, when m already carries all three classes.
    quor::pipelines::fill_pipeline_hints(m);
}
