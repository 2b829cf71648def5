// quor_lumbrel.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline:
// drift metrics between two sets of item embeddings, tested against threshold
// intervals on the whole-data segment.
//
// The two built-in metrics read drift in opposite directions: a large mean
// shift (encoding_drift) and a small bounding-box overlap (hypercube_iou).
// Unless the caller says which sides to ignore, each metric is tested on the
// side where its drift shows, so identical embeddings give no issue and a
// clear shift does.
#include <cstring>
#include "quor_lumbrel/core/pipelines/metric_tests.h"
#include "quor_lumbrel/core/pipelines/pipeline_docs.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // Two strings name a module and a third an attribute inside it, as with Pipeline, Step and
    // Store. The last two entries carry a name alone: they are the step classes that the module
    // body at the end of this namespace sets on the module itself.
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref metrics{"metrics", "quor_lumbrel.core.metrics.encodings.metrics"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
    ql::Ref CalculateEmbeddingsDriftMetrics{"CalculateEmbeddingsDriftMetrics"};
    ql::Ref TestMetricIssue{"TestMetricIssue"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::metric_tests;



// Read from the metrics module on each call, so the registry is looked up when steps are built or
// run and not when this module is loaded.
nb::object registry() { return S.metrics().attr("ENCODING_METRICS_REGISTRY"); }

// Metrics whose drift shows as a value above the interval.
bool drift_is_high(nb::handle name) {
    // The type check comes first, so a name that is not a Python string gives false instead of
    // being turned into text and compared. The match is exact: a metric registered under another
    // name counts as one whose drift shows as a low value, and is then tested below the interval.
    return PyUnicode_Check(name.ptr()) && nb::cast<std::string>(nb::str(name)) == "encoding_drift";
}

// Only stores its arguments; the filter is applied in metric_execute. Extra keywords are kept
// because they are handed to every chosen metric there.
void metric_init(nb::handle self, nb::handle base, nb::handle comparison, nb::handle index_feature,
                 nb::handle metric_filter, nb::kwargs kwargs) {
    self.attr("base_embeddings") = base;
    self.attr("comparison_embeddings") = comparison;
    self.attr("metric_filter") = metric_filter;
    self.attr("index_feature") = index_feature;
    self.attr("kwargs") = kwargs;
}

void metric_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    // The filter meets the registry at run time, and the resulting list is left on the step as
    // `metrics`.
    nb::list chosen = chosen_metrics(registry(), self.attr("metric_filter"));
    self.attr("metrics") = chosen;
    nb::dict own;
    // These keys are the keyword names a metric is called with, singular for the two embeddings
    // although the step's attributes are plural. A registered metric has to accept all three.
    own["base_embedding"] = self.attr("base_embeddings");
    own["comparison_embedding"] = self.attr("comparison_embeddings");
    own["index_feature"] = self.attr("index_feature");
    nb::dict values;
    for (nb::handle metric : chosen) {
        nb::object name = metric.attr("__name__");
        // Results are keyed by the metric's `__name__`, so two metrics sharing a name would leave
        // only the later value. Each result must have a `value` attribute; a metric that raises
        // ends the step before the store is touched.
        values[name] = call_kw(metric, merged(nb::cast<std::string>(nb::str(name)).c_str(), own, self.attr("kwargs")))
                           .attr("value");
    }
    nb::object store = pipeline.attr("store");
    // The whole dictionary replaces what the store held under `metrics`. If no metric was chosen,
    // the entry becomes an empty dictionary.
    store.attr("metrics") = values;
    log.attr("info")(nb::str("Computed drift metrics for the encodings dataset ") + ql::to_str(store.attr("metrics")));
}

// The trailing keywords are accepted and dropped. The scan gives the same extra keywords to both
// steps, so one meant for the metrics must not make this constructor fail.
void test_init(nb::handle self, nb::handle threshold_interval, nb::handle metric_thresholds, nb::handle metrics_list,
               nb::handle ignore_lower, nb::handle ignore_upper, nb::kwargs) {
    self.attr("threshold_interval") = threshold_interval;
    // None and an empty mapping both become a new dictionary, while for `metrics_list` only None
    // is replaced and an empty list from the caller is kept as it is.
    self.attr("threshold_lookup") = ql::truth(metric_thresholds) ? nb::borrow(metric_thresholds) : nb::object(nb::dict());
    self.attr("metrics_list") = metrics_list.is_none() ? nb::object(nb::list()) : nb::borrow(metrics_list);
    // The flags are stored without turning them into booleans, because test_execute tells None
    // (not given) from False.
    self.attr("ignore_lower_threshold") = ignore_lower;
    self.attr("ignore_upper_threshold") = ignore_upper;
}

void test_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::object il = self.attr("ignore_lower_threshold"), iu = self.attr("ignore_upper_threshold");
    // The callback chooses sides by metric name, and Sides holds first whether the lower side is
    // ignored, then the upper. It captures il and iu by reference, so it must not be kept after
    // this method returns.
    run_threshold_test(self, log, pipeline, [&](nb::handle name) {
        if (il.is_none() && iu.is_none()) {
            // With the default interval (0.5, 1.0) and no flags, encoding_drift gets {true,
            // false}: 1.2 is an issue and 0.0 is not, though it lies below 0.5. For hypercube_iou
            // the pair is {false, true}: 0.3 is an issue and 1.0 is not.
            const bool high = drift_is_high(name);
            return Sides{high, !high};
        }
        // one flag given: the other side is tested unless it is given too
        return Sides{!il.is_none() && ql::truth(il), iu.is_none() ? !ql::truth(il) : ql::truth(iu)};
    });
}

void scan_init(nb::handle self, nb::handle dataset, nb::handle comparison_dataset, nb::handle issue_storage_limit,
               nb::handle ignore_lower, nb::handle ignore_upper, nb::handle metric_filter, nb::kwargs kwargs) {
    // Checked before anything is stored or created. None counts as false here, so only two true
    // flags are refused; two explicit False values pass and leave both sides tested.
    if (ql::truth(ignore_lower) && ql::truth(ignore_upper)) {
        PyErr_SetString(PyExc_ValueError, "Both the upper and lower threshold cannot be ignored.");
        throw nb::python_error();
    }
    nb::object store = S.Store()();
    // Everything scan_init_steps reads from the pipeline, apart from `steps`, is set before the
    // base constructor is called, so the steps can be built at any point from then on.
    self.attr("dataset") = dataset;
    self.attr("comparison_dataset") = comparison_dataset;
    self.attr("metric_filter") = metric_filter;
    self.attr("ignore_lower_threshold") = ignore_lower;
    self.attr("ignore_upper_threshold") = ignore_upper;
    self.attr("kwargs") = kwargs;
    nb::dict own;
    own["store"] = store;
    own["issue_storage_limit"] = issue_storage_limit;
    // The base class's `__init__` is taken from the class, not from an instance, so self has to be
    // passed as the positional argument.
    call_kw(S.Pipeline().attr("__init__"), merged("Pipeline.__init__", own, kwargs), nb::make_tuple(self));
    self.attr("add_tag")("Scan encodings drift pipeline.");
}

void scan_init_steps(nb::handle self) {
    // Steps that already exist are kept, which makes a second call harmless to them; an empty list
    // counts as none and is filled.
    if (ql::truth(self.attr("steps"))) return;
    nb::object ds = self.attr("dataset"), kwargs = self.attr("kwargs");
    nb::dict mk;
    mk["base_embeddings"] = ds.attr("embedding_values");
    mk["comparison_embeddings"] = self.attr("comparison_dataset").attr("embedding_values");
    // The identifier comes from the base dataset alone, and the comparison dataset supplies only
    // its embedding values.
    mk["index_feature"] = ds.attr("item_identifier");
    mk["metric_filter"] = self.attr("metric_filter");
    nb::dict tk;
    tk["metrics_list"] = registry();
    tk["ignore_lower_threshold"] = self.attr("ignore_lower_threshold");
    tk["ignore_upper_threshold"] = self.attr("ignore_upper_threshold");
    nb::list steps;
    // The order matters: this step writes the `metrics` entry of the store, and the threshold test
    // appended after it works on the computed values.
    steps.append(call_kw(S.CalculateEmbeddingsDriftMetrics(), merged("CalculateEmbeddingsDriftMetrics", mk, kwargs)));
    steps.append(call_kw(S.TestMetricIssue(), merged("TestMetricIssue", tk, kwargs)));
    self.attr("steps") = steps;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline", m) {
    nb::object step = S.Step.get();
    nb::object none = nb::none();
    namespace docs = quor::pipeline_docs;
    // The keywords `log` and `pipeline` of execute are part of the step's interface; the store is
    // reached through `pipeline`, so a step object holds no store of its own.
    m.attr("CalculateEmbeddingsDriftMetrics") = ql::Class("CalculateEmbeddingsDriftMetrics", m)
        .base(step)
        .doc("A step that computes the registered embedding drift metrics (those named in `metric_filter`, or "
             "all) between base and comparison embeddings, matched by `index_feature`, into `metrics` of the "
             "store.")
        .method("__init__", &metric_init, nb::arg("self"), nb::arg("base_embeddings").none(),
                nb::arg("comparison_embeddings").none(), nb::arg("index_feature").none(),
                nb::arg("metric_filter").none() = none, nb::arg("kwargs"))
        .method("execute", &metric_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();
    // Kept in a named string because doc() is given its character pointer; the string has to live
    // until the class is built.
    std::string test_doc = std::string(docs::metric_threshold_step) +
                           "\n\nWithout either ignore flag each metric is tested on the side where its drift "
                           "shows: `encoding_drift` above the interval, the others below it.";
    m.attr("TestMetricIssue") = ql::Class("TestMetricIssue", m)
        .base(step)
        .doc(test_doc.c_str())
        .method("__init__", &test_init, nb::arg("self"), nb::arg("threshold_interval").none() = nb::make_tuple(0.5, 1.0),
                nb::arg("metric_thresholds").none() = none, nb::arg("metrics_list").none() = none,
                nb::arg("ignore_lower_threshold").none() = none, nb::arg("ignore_upper_threshold").none() = none,
                nb::arg("kwargs"))
        .method("execute", &test_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .build();
    // Read once while the module is loaded and fixed as the argument's default. Changing
    // DEFAULT_ISSUE_LIMIT afterwards does not alter the default of this constructor.
    nb::object limit = S.issues().attr("DEFAULT_ISSUE_LIMIT");
    m.attr("EmbeddingsDriftScanPipeline") =
        ql::Class("EmbeddingsDriftScanPipeline", m)
            .base(S.Pipeline())
            .attr("TYPE", nb::str("embeddings-drift-metrics-issue"))
            .doc("A scan of the drift between two sets of item embeddings: the registered embedding drift metrics "
                 "are computed and tested against a threshold interval.\n\n"
                 "Parameters\n----------\n"
                 "dataset : Dataset\n"
                 "    the base embeddings, with the item identifier column.\n"
                 "comparison_dataset : Dataset\n"
                 "    the embeddings compared with them.\n"
                 "issue_storage_limit : int, default DEFAULT_ISSUE_LIMIT\n"
                 "    the most issues the pipeline keeps.\n"
                 "ignore_lower_threshold : bool, default None\n"
                 "    whether values below the interval are no issue; None with `ignore_upper_threshold` None "
                 "tests each metric on the side where its drift shows.\n"
                 "ignore_upper_threshold : bool, default None\n"
                 "    whether values above the interval are no issue.\n"
                 "metric_filter : list of str, default None\n"
                 "    the names of the metrics to compute; None computes every registered one.\n"
                 "**kwargs\n"
                 "    passed on to `Pipeline` and to both steps.\n\n"
                 "Raises\n------\n"
                 "ValueError\n    when both sides are ignored.")
            .method("__init__", &scan_init, nb::arg("self"), nb::kw_only(), nb::arg("dataset").none(),
                    nb::arg("comparison_dataset").none(), nb::arg("issue_storage_limit").none() = limit,
                    nb::arg("ignore_lower_threshold").none() = none, nb::arg("ignore_upper_threshold").none() = none,
                    nb::arg("metric_filter").none() = none, nb::arg("kwargs"))
            .method("init_steps", &scan_init_steps, nb::arg("self"), docs::calculate_and_test_steps)
            .method("get_issues_summary", [](nb::handle self) { return self.attr("store").attr("issues_summary"); },
                    nb::arg("self"), docs::get_issues_summary)
            .build();
    // Called last, when all three classes are already attributes of the module it receives.
    quor::pipelines::fill_pipeline_hints(m);
}
