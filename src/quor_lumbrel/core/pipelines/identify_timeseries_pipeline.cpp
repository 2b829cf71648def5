// quor_lumbrel.core.pipelines.identify_timeseries_pipeline: the time-series
// metric scan. The calculation step computes the registered time-series
// profiles of a dataset (and of a comparison dataset), the test step checks
// named sub-values of each profile against lower and upper bounds.
//
// A sub-value that is missing, None or not a number (the profiles return such
// values for empty input and when their own computation fails) is logged as a
// warning and counted as tested without a finding: it neither fails the scan
// nor passes unnoticed. Aggregates are kept per metric and sub-metric, so a
// sub-metric tested under two metrics (adf_pvalue) keeps one tally per metric.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/data_issue_common.h"
#include "quor_lumbrel/core/pipelines/pipeline_docs.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref IssueAggregate{"IssueAggregate", "quor_lumbrel.core.issues", "IssueAggregate"};
    ql::Ref IssueBuilder{"IssueBuilder", "quor_lumbrel.core.issues", "IssueBuilder"};
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref Mapping{"Mapping", "collections.abc", "Mapping"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref Real{"Real", "numbers", "Real"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    ql::Ref Store{"Store", "quor_lumbrel.core.store", "Store"};
    ql::Ref timeseries{"timeseries", "quor_lumbrel.core.metrics.timeseries"};
    // The last two refs give only a name, with no module path: they are the step classes that the
    // module body at the end of the file sets under these names. pipeline_init_steps reaches them
    // through S, so renaming a class there means renaming its ref here.
    ql::Ref CalculateTimeseriesMetrics{"CalculateTimeseriesMetrics"};
    ql::Ref TestMetricIssue{"TestMetricIssue"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.identify_timeseries_pipeline");
}  // namespace

namespace {
namespace nb = nanobind;
using namespace quor::issue_steps;

// Read as an attribute on each call and not kept, so the calculation step and the test step both
// see the registry as it stands when they ask for it.
nb::object registry() { return S.timeseries().attr("TIMESERIES_METRICS_REGISTRY"); }

// The default bounds of each profile's sub-values (the test step's docstring lists them too).
struct Row { const char *metric, *sub; double lo, hi; bool has_lo, has_hi; };
// The two flags decide which numbers count, and a 0 on a side whose flag is false is filler:
// {0.05, 0, true, false} becomes (0.05, None). A 0 with its flag set is a real bound, so (None, 0)
// on num_of_outliers reports a single outlier. adf_pvalue stands under two profiles with opposite
// sides: the stationarity check reports values below 0.05, the residual diagnostics report values
// above 0.0499999, so that 0.05 itself is a finding there and not in the former.
const Row kDefaultRows[] = {
    {"regularity_stl_decomposition_profile", "seasonality_ratio", 0, 0.1, false, true},
    {"regularity_acf_pacf_analysis_profile", "num_of_acf_peaks", 0, 0, false, true},
    {"regularity_acf_pacf_analysis_profile", "num_of_pacf_peaks", 0, 0, false, true},
    {"regularity_stationarity_checks_profile", "adf_pvalue", 0.05, 0, true, false},
    {"regularity_stationarity_checks_profile", "kpss_pvalue", 0, 0.05, false, true},
    {"anomalies_value_consistency_profile", "num_of_outliers", 0, 0, false, true},
    {"anomalies_statistical_drift_profile", "ks_pvalue", 0.05, 0, true, false},
    {"anomalies_statistical_drift_profile", "t_pvalue", 0.05, 0, true, false},
    {"rca_residual_diagnostics_profile", "shapiro_pvalue", 0.05, 0, true, false},
    {"rca_residual_diagnostics_profile", "ljungbox_pvalue", 0.05, 0, true, false},
    {"rca_residual_diagnostics_profile", "adf_pvalue", 0, 0.0499999, false, true},
    {"rca_residual_diagnostics_profile", "wMAPE", 0, 20.0, false, true},
    {"rca_model_overfitting_check_profile", "wMAPE_train", 20.0, 0, true, false},
    {"rca_model_overfitting_check_profile", "wMAPE_test", 0, 20.0, false, true},
    {"rca_seasonality_strength_check_profile", "stvr", 0, 0.2, false, true},
};

// Builds a new nested dict {profile: {sub-value: (lower, upper)}} on each call, so a step that
// changes its own bounds does not change those of another step. Insertion follows the row order,
// which is also the order of the list in the test step's docstring.
nb::dict default_thresholds() {
    nb::object none = nb::none();
    nb::dict table;
    for (const Row &r : kDefaultRows) {
        // The inner dict is made only for the first row of a profile. Without the check, the
        // num_of_pacf_peaks row would throw away the num_of_acf_peaks bound entered just before
        // it.
        if (!table.contains(r.metric)) table[r.metric] = nb::dict();
        auto bound = [&](bool has, double v) -> nb::object {
            if (!has) return none;
            // the count bounds are integers, the others floats
            if (v == 0 && std::string(r.sub).rfind("num_of_", 0) == 0) return nb::int_(0);
            // The integer case above needs both a zero bound and the num_of_ prefix, since rfind
            // with position 0 can match only at the start. A nonzero count bound added to the
            // table would arrive here as a float. That shows in the docstring but not in the
            // tests, as Python compares 3 and 3.0 alike.
            return nb::float_(v);
        };
        table[r.metric][r.sub] = nb::make_tuple(bound(r.has_lo, r.lo), bound(r.has_hi, r.hi));
    }
    return table;
}

// A step run without a log loses the message only; the sub-value is still counted as tested by the
// caller.
void warn(nb::handle log, const nb::object &text) {
    if (!log.is_none()) log.attr("warning")(text);
}

// The sub-value as a number, or nothing (logged) when it cannot be tested.
bool testable(nb::handle log, nb::handle metric, nb::handle sub, nb::handle value, nb::object &out) {
    nb::object real = S.Real.get();
    // The plain dict check comes first and settles the usual case; the abstract Mapping check lets
    // other mapping types through. Whatever is neither is turned away here, before the key lookups
    // below could raise on it.
    if (!nb::isinstance<nb::dict>(value) && !nb::isinstance(value, S.Mapping.get())) {
        warn(log, nb::str("Metric {} gave no mapping of sub-values; {} not tested").format(metric, sub));
        return false;
    }
    // A profile that failed may still return a mapping that explains itself, so the warning quotes
    // its "error" entry, else its "message" entry, and falls back to fixed text only when both are
    // absent.
    if (!ql::contains(value, sub)) {
        nb::object why = ql::contains(value, "error") ? value["error"]
                         : ql::contains(value, "message") ? value["message"] : nb::str("no value");
        warn(log, nb::str("Metric {}: sub-metric {} is missing ({}); not tested").format(metric, sub, why));
        return false;
    }
    // The output is assigned before it is checked, so after a false return it may hold None or a
    // non-number. Callers may read it only when the result is true.
    out = value[sub];
    if (out.is_none() || !nb::isinstance(out, real)) {
        nb::object why = ql::contains(value, "error") ? value["error"]
                         : ql::contains(value, "message") ? value["message"] : nb::repr(out);
        warn(log, nb::str("Metric {}: sub-metric {} has no numeric value ({}); not tested").format(metric, sub, why));
        return false;
    }
    return true;
}

// ---- test step ----------------------------------------------------------------------------

// The test step's docstring, with the default bounds listed from their table.
std::string test_doc() {
    std::string doc =
        "A step that tests named sub-values of each time-series profile in `metrics` of the store against lower "
        "and upper bounds: a value below or above is an issue on the whole-data segment \"all\", counted in an "
        "aggregate issue per profile and side and listed in `issues_summary` of the store. A sub-value that is "
        "missing or not a number is logged and counted as tested without a finding.\n\n"
        "Without a `threshold_lookup` ({profile: {sub-value: (lower, upper)}}, None for a side not tested) the "
        "bounds are:\n";
    // The list is generated from the same function that supplies the bounds, so a change to the
    // table reaches the docstring by itself. One line reads "- anomalies_value_consistency_profile
    // num_of_outliers: (None, 0)".
    for (auto [metric, subs] : default_thresholds())
        for (auto [sub, pair] : ql::checked<nb::dict>(subs, "bounds"))
            doc += "\n- " + nb::cast<std::string>(nb::str(metric)) + " " + nb::cast<std::string>(nb::str(sub)) + ": " +
                   nb::cast<std::string>(nb::repr(pair));
    return doc;
}

void test_init(nb::handle self, nb::handle threshold_lookup, nb::handle metrics_list, nb::kwargs) {
    // None and an empty dict both select the defaults, so an empty lookup does not switch testing
    // off. A non-empty lookup replaces the defaults as a whole and is not merged with them: a
    // profile it leaves out is not tested. It is kept by reference, so later changes by the caller
    // are seen by the step.
    self.attr("threshold_lookup") = ql::truth(threshold_lookup) ? nb::borrow(threshold_lookup) : nb::object(default_thresholds());
    self.attr("metrics_list") = metrics_list;
}

// Walks the profiles found in the store and, for each bounded sub-value, makes two aggregates, one
// per side. One outcome is then chosen, and both aggregates hear of it, either as tested or as
// breached.
void test_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::list records;
    nb::object builder = S.IssueBuilder()();
    nb::object aggregate_t = S.IssueAggregate.get();
    // This must know every profile that has both a value in the store and an entry in the bounds,
    // because lookup[name] below raises KeyError otherwise. The step's default metrics_list is
    // empty, so whoever builds the step directly has to pass the registry.
    nb::dict lookup = metrics_by_name(self.attr("metrics_list"));
    nb::object store = pipeline.attr("store");
    add_metric_segments(pipeline, lookup.attr("keys")());
    nb::dict aggregates;  // (metric, issue name) -> aggregate
    nb::object thresholds = self.attr("threshold_lookup");
    nb::object metrics = store.attr("metrics");
    // Outcomes are told apart by object identity and not by text, so this one string object has to
    // serve as both the initial value and the comparison.
    nb::str no_issue("no issue");
    for (nb::handle name : metrics) {
        nb::object value = metrics[name];
        // Profiles without bounds are passed over and get no aggregates. The reverse holds too:
        // bounds for a profile that was not computed are never reached, since the loop runs over
        // the stored metrics.
        if (!ql::contains(thresholds, name)) continue;
        // The dict() call copies the bounds of the profile and also accepts other mappings, so the
        // loop does not depend on the caller's type or on changes made to it meanwhile.
        for (auto [sub, pair] : ql::checked<nb::dict>(ql::builtin("dict")(thresholds[name]), "dict()")) {
            nb::object lower = pair[nb::int_(0)], upper = pair[nb::int_(1)];
            nb::str below_name = nb::str("{}_below_threshold").format(sub), above_name = nb::str("{}_above_threshold").format(sub);
            nb::object fn = lookup[name];
            // Both sides get an aggregate even when one bound is None; the unbounded side then
            // collects tested counts only.
            nb::object below = aggregate_t(nb::arg("name") = below_name, nb::arg("metric") = fn, nb::arg("threshold") = pair);
            nb::object above = aggregate_t(nb::arg("name") = above_name, nb::arg("metric") = fn, nb::arg("threshold") = pair);
            aggregates[nb::make_tuple(name, below_name)] = below;
            aggregates[nb::make_tuple(name, above_name)] = above;
            nb::object v;
            nb::object outcome = no_issue;
            if (testable(log, name, sub, value, v)) {
                // The comparisons are strict, so a value equal to its bound passes: with (None, 0)
                // a count of 0 is no issue and 1 is above. The second test is not an else, so with
                // crossed bounds such as (5, 1) a value of 3 meets both conditions and is reported
                // as above.
                if (!lower.is_none() && v < lower) outcome = below_name;
                if (!upper.is_none() && v > upper) outcome = above_name;
            }
            if (outcome.is(no_issue)) {
                // Values that testable turned away also end here, which is how they count as
                // tested on both sides without a finding.
                below.attr("add_issue_tested")();
                above.attr("add_issue_tested")();
                continue;
            }
            const bool is_below = outcome.is(below_name);
            nb::object breached = is_below ? below : above;
            (is_below ? above : below).attr("add_issue_tested")();
            // The whole value of the profile is passed on, not just the sub-value that broke the
            // bound. The other side was counted as tested just before, while the breached
            // aggregate is left to this call.
            report_metric_issue(pipeline, builder, records, outcome, sub, fn, value, breached);
        }
    }
    // Aggregates are handed over only after the loop, in the order they were made, including those
    // without a breach. An exception during the loop therefore leaves the pipeline with none of
    // them.
    for (nb::handle aggregate : aggregates.values()) pipeline.attr("add_aggregate_issue")(aggregate);
    write_issues_summary(store, records);
}

// ---- calculation step ---------------------------------------------------------------------

void calc_init(nb::handle self, nb::handle dataset, nb::handle comparison, nb::handle metric_filter, nb::kwargs kwargs) {
    self.attr("dataset") = dataset;
    self.attr("comparison_dataset") = comparison;
    self.attr("metric_filter") = metric_filter;
    // Kept whole, since calc_execute joins these extra arguments to the inputs of the profiles.
    self.attr("kwargs") = kwargs;
}

nb::object optional_attr(nb::handle obj, const char *name) {
    PyObject *v = nullptr;
    // Only a missing attribute becomes None: the call then returns 0 and leaves no exception set.
    // Another failure, such as a property that raises ValueError, returns a negative number and is
    // passed on. On success the reference is new, hence steal and not borrow.
    if (PyObject_GetOptionalAttrString(obj.ptr(), name, &v) < 0) throw nb::python_error();
    return v ? nb::steal(v) : nb::none();
}

void calc_execute(nb::handle self, nb::handle log, nb::handle pipeline, nb::kwargs) {
    nb::object all = registry(), filter = self.attr("metric_filter");
    nb::object dataset = self.attr("dataset"), comparison = self.attr("comparison_dataset");
    nb::dict call;
    call["dataset"] = dataset.attr("data");
    call["predictions"] = dataset.attr("predictions");
    call["date_col"] = optional_attr(dataset, "time_identifier");
    // Without a comparison dataset, both comparison keys are still entered, as None, so the set of
    // keys does not depend on whether one was given.
    const bool compared = ql::truth(comparison);
    call["comparison_dataset"] = compared ? nb::object(comparison.attr("data")) : nb::none();
    call["comparison_dataset_predictions"] = compared ? nb::object(comparison.attr("predictions")) : nb::none();
    call = merged(call, self.attr("kwargs"));
    nb::dict values = compute_metrics(self, pipeline, log, all, filter, call);
    log.attr("info")(nb::str("Computed time-series metrics {}").format(values));
}

// ---- pipeline -----------------------------------------------------------------------------



void pipeline_init(nb::handle self, nb::handle dataset, nb::handle issue_storage_limit, nb::handle metric_filter,
                   nb::handle threshold_lookup, nb::handle comparison, nb::kwargs kwargs) {
    // Each pipeline makes its own store. The fields below are set before the base __init__ is
    // called, so they are already there for any code it runs that reads them, as init_steps does.
    nb::object store = S.Store()();
    self.attr("dataset") = dataset;
    self.attr("comparison_dataset") = comparison;
    self.attr("metric_filter") = metric_filter;
    self.attr("threshold_lookup") = threshold_lookup;
    self.attr("kwargs") = kwargs;
    nb::dict own;
    own["store"] = store;
    own["issue_storage_limit"] = issue_storage_limit;
    S.Pipeline().attr("__init__")(self, **merged(own, kwargs));
    self.attr("add_tag")("Timeseries pipeline.");
}

void pipeline_init_steps(nb::handle self) {
    // Steps that are already present are kept, so a second call changes nothing. An empty list
    // counts as no steps.
    if (ql::truth(self.attr("steps"))) return;
    nb::object kwargs = self.attr("kwargs");
    nb::dict calc, test;
    calc["dataset"] = self.attr("dataset");
    calc["comparison_dataset"] = self.attr("comparison_dataset");
    calc["metric_filter"] = self.attr("metric_filter");
    test["metrics_list"] = registry();
    test["threshold_lookup"] = self.attr("threshold_lookup");
    nb::list steps;
    // The calculation goes first because the test step reads the metrics it leaves in the store.
    // Both receive the same extra arguments: the calculation step keeps them, and the test step
    // accepts and ignores the ones it does not name.
    steps.append(S.CalculateTimeseriesMetrics()(**merged(calc, kwargs)));
    steps.append(S.TestMetricIssue()(**merged(test, kwargs)));
    self.attr("steps") = steps;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.pipelines.identify_timeseries_pipeline", m) {
    nb::object none = nb::none();
    nb::object step = S.Step.get();
    // Read once when the module loads and then fixed as the default argument; changing the
    // constant later does not alter it.
    nb::object limit = S.issues().attr("DEFAULT_ISSUE_LIMIT");
    namespace docs = quor::pipeline_docs;
    // Held in a local because the class built further down takes a pointer into this text through
    // c_str().
    std::string test_text = test_doc();
    // The constructor takes keywords only, which lets threshold_lookup be required although it
    // follows arguments with defaults. A caller who wants the default bounds has to say so with
    // None or an empty dict.
    nb::object pipeline = ql::Class("TimeseriesPipeline", m)
        .base(S.Pipeline.get())
        .attr("TYPE", nb::str("timeseries-metrics-issue"))
        .doc("A scan of a time series: the registered time-series profiles of a dataset (compared with a second "
             "dataset where a profile needs one) are computed and their sub-values tested against bounds.\n\n"
             "Parameters\n----------\n"
             "dataset : Dataset\n"
             "    the series, with its predictions and time column.\n"
             "issue_storage_limit : int, default DEFAULT_ISSUE_LIMIT\n"
             "    the most issues the pipeline keeps.\n"
             "metric_filter : list of str, default None\n"
             "    the names of the profiles to compute; None computes every one whose inputs are given.\n"
             "threshold_lookup : dict\n"
             "    {profile: {sub-value: (lower, upper)}}; empty takes the test step's default bounds.\n"
             "comparison_dataset : Dataset, default None\n"
             "    the series to compare with.\n"
             "**kwargs\n"
             "    passed on to `Pipeline` and to both steps.")
        .method("__init__", &pipeline_init, nb::arg("self"), nb::kw_only(), nb::arg("dataset"),
                nb::arg("issue_storage_limit") = limit, nb::arg("metric_filter") = none, nb::arg("threshold_lookup"),
                nb::arg("comparison_dataset") = none, nb::arg("kwargs"), ql::var_keyword())
        .method("init_steps", &pipeline_init_steps, nb::arg("self"), docs::calculate_and_test_steps)
        .method("get_issues_summary", [](nb::handle self) { return self.attr("store").attr("issues_summary"); },
                nb::arg("self"), docs::get_issues_summary)
        .build();
    // comparison_dataset has no default here, so a direct caller must pass it, if only as None.
    nb::object calc = ql::Class("CalculateTimeseriesMetrics", m)
        .base(step)
        .doc("A step that computes the registered time-series profiles (those named in `metric_filter`, else every "
             "one whose inputs are given) of a dataset and a comparison dataset into `metrics` of the store.")
        .method("__init__", &calc_init, nb::arg("self"), nb::arg("dataset"), nb::arg("comparison_dataset"),
                nb::arg("metric_filter") = none, nb::arg("kwargs"), ql::var_keyword())
        .method("execute", &calc_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"), ql::var_keyword())
        .build();
    // This one list is the default for every step built without metrics_list, and test_init stores
    // it without copying. Treat it as read-only: an append through one step would show up in the
    // others.
    nb::object shared_list = nb::list();
    nb::object test = ql::Class("TestMetricIssue", m)
        .base(step)
        .doc(test_text.c_str())
        .method("__init__", &test_init, nb::arg("self"), nb::arg("threshold_lookup") = none,
                nb::arg("metrics_list") = shared_list, nb::arg("kwargs"), ql::var_keyword())
        .method("execute", &test_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"), ql::var_keyword())
        .build();
    m.attr("TimeseriesPipeline") = pipeline;
    m.attr("CalculateTimeseriesMetrics") = calc;
    m.attr("TestMetricIssue") = test;
    quor::pipelines::fill_pipeline_hints(m);
}
