// Shared body of the metric-threshold snapshot scans: metric selection, the
// threshold test (whole-dataset and per-feature) and the issue update, as
// static operations of the scan class. Each scan module adds its own
// preconditions and metric computation.
//
// A scan's own operations call each other through the scan's class object
// (`g_self` of the module), never through the class `execute` was called on,
// so a subclass sees the same test as the scan it derives from.
#pragma once
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/params.h"
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/metric_tests.h"
#include "quor_lumbrel/core/snapshots/scan_declaration.h"
#include "quality_scan.h"
#include <cmath>
#include <functional>
#include "quor_lumbrel/core/models/model_rows.h"

namespace quor::scans {
namespace nb = nanobind;
using ql::Param;

using quor::scans::ScanDecl;

inline double number(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());  // TypeError on text, as the NaN test would raise
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

inline std::pair<nb::object, nb::object> pair_of(nb::handle p) {
    nb::list items = ql::to_list(p);
    if (PyList_GET_SIZE(items.ptr()) != 2) {
        std::string msg = "expected 2 values to unpack, got " + std::to_string(PyList_GET_SIZE(items.ptr()));
        throw nb::value_error(msg.c_str());
    }
    return {items[0], items[1]};
}

inline nb::object get_or_none(nb::handle map, nb::handle key) {
    PyObject *v = PyDict_GetItemWithError(map.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(v);
}

// The registered metrics kept by `metric_filter` (none: all), in registry order.
inline nb::list select_metrics(nb::handle registry, nb::handle metric_filter) {
    nb::list out;
    for (nb::handle f : registry)
        if (metric_filter.is_none() || ql::contains(metric_filter, f.attr("__name__"))) out.append(f);
    return out;
}

// update_issues: one test of one value against (min, max) on the aggregates of its metric.
inline void update_issues(nb::handle metric_name_value, nb::handle ametric_function, nb::handle min_max_threshold,
                          nb::handle issue_aggregate, nb::handle feature, nb::handle issues, bool per_feature) {
    nb::object builder = scan_refs.issues().attr("IssueBuilder")();
    auto [name, value] = pair_of(metric_name_value);
    auto [lo, hi] = pair_of(min_max_threshold);
    nb::str n = nb::str(name);
    nb::object below = n + nb::str("_below_threshold"), above = n + nb::str("_above_threshold");
    double v = number(value);
    nb::object below_agg = get_or_none(issue_aggregate, below), above_agg = get_or_none(issue_aggregate, above);
    nb::object issue_name;
    if (std::isnan(v) || (number(lo) <= v && v <= number(hi))) {
        if (!below_agg.is_none()) below_agg.attr("add_issue_tested")();
        if (!above_agg.is_none()) above_agg.attr("add_issue_tested")();
        return;
    }
    if (number(lo) > v) {
        issue_name = below;
        if (!above_agg.is_none()) above_agg.attr("add_issue_tested")();
    } else {
        issue_name = above;
        if (!below_agg.is_none()) below_agg.attr("add_issue_tested")();
    }
    nb::object aggregate = issue_aggregate[issue_name];
    builder.attr("reset")();
    builder.attr("add_issue_name")(issue_name);
    builder.attr("add_metric")(ametric_function, value);
    if (per_feature) builder.attr("add_feature_name")(feature);
    builder.attr("add_segment")("all");
    builder.attr("add_threshold")(aggregate.attr("threshold"));
    nb::object issue = builder.attr("build")();
    aggregate.attr("add_issue_found")(issue);
    ql::checked<nb::list>(issues, "issues").append(issue);
}

// test_metrics: the global segment, the aggregates of every tested side and the issues.
// `values` walks (feature, name, value) in testing order; feature is None for the overall test.
inline nb::object test_metrics(nb::handle self, const ScanDecl &decl, nb::handle metrics_list, nb::handle calulated,
                               nb::handle threshold_lookup, nb::handle ignore_thresholds) {
    nb::object issues_mod = scan_refs.issues.get();
    nb::object Aggregate = issues_mod.attr("IssueAggregate");
    nb::object builder = issues_mod.attr("SegmentBuilder")();
    nb::dict lookup;
    for (nb::handle f : metrics_list) lookup[f.attr("__name__")] = f;
    nb::set tags;
    for (auto [k, v] : lookup) tags.add(k);
    builder.attr("reset")();
    builder.attr("add_name")("all");
    builder.attr("add_tag")(tags);
    builder.attr("add_business_rule")("all");
    builder.attr("add_mask")(nb::list());
    nb::object segment = builder.attr("build")();
    nb::dict aggregates;
    nb::list issues;
    auto [ig_lo_o, ig_hi_o] = pair_of(ignore_thresholds);
    bool ignore_lower = ql::truth(ig_lo_o), ignore_upper = ql::truth(ig_hi_o);
    nb::object default_interval = nb::make_tuple(decl.interval.lower, decl.interval.upper);
    nb::object update = self.attr("update_issues");

    auto test_one = [&](nb::handle feature, nb::handle name, nb::handle value) {
        nb::object interval = default_interval;
        if (!threshold_lookup.is_none() && ql::contains(threshold_lookup, name)) interval = threshold_lookup[name];
        auto [lo, hi] = pair_of(interval);
        nb::object min_t = lo, max_t = hi;
        nb::str n = nb::str(name);
        nb::object below = n + nb::str("_below_threshold"), above = n + nb::str("_above_threshold");
        nb::object fn = get_or_none(lookup, name);
        double v = number(value);
        auto keep = [&](nb::handle key) { return !decl.per_feature || !ql::contains(aggregates, key); };
        if (ignore_lower) {
            min_t = std::isnan(v) ? lo : (v < number(lo) ? nb::object(nb::borrow(value)) : lo);
        } else if (keep(below)) {
            aggregates[below] = Aggregate(nb::arg("name") = below, nb::arg("metric") = fn, nb::arg("threshold") = interval);
        }
        if (ignore_upper) {
            max_t = std::isnan(v) ? hi : (v > number(hi) ? nb::object(nb::borrow(value)) : hi);
        } else if (keep(above)) {
            aggregates[above] = Aggregate(nb::arg("name") = above, nb::arg("metric") = fn, nb::arg("threshold") = interval);
        }
        nb::kwargs kw;
        kw["metric_name_value"] = nb::make_tuple(name, value);
        kw["ametric_function"] = fn;
        kw["min_max_threshold"] = nb::make_tuple(min_t, max_t);
        kw["issue_aggregate"] = aggregates;
        if (decl.per_feature) kw["feature"] = feature;
        kw["issues"] = issues;
        update(**kw);
    };
    if (decl.per_feature) {
        for (auto [feature, by_name] : ql::checked<nb::dict>(calulated, "calulated"))
            for (auto [name, record] : ql::checked<nb::dict>(by_name, "by_name")) test_one(feature, name, record.attr("value"));
    } else {
        for (auto [name, value] : ql::checked<nb::dict>(calulated, "calulated")) test_one(nb::none(), name, value);
    }
    nb::list segments;
    segments.append(segment);
    return scan_refs.ScanResult()(nb::arg("segments") = segments, nb::arg("issues") = issues,
                                  nb::arg("aggregate_issues") = ql::builtin("list")(aggregates.values()),
                                  nb::arg("metrics") = decl.per_feature ? nb::object(nb::dict()) : nb::borrow(calulated));
}

// The result `execute` returns: the first `limit` issues, everything else whole.
inline nb::object cut(nb::handle tested, nb::handle limit) {
    nb::object issues = tested.attr("issues");
    nb::object first = nb::steal(PySequence_GetSlice(issues.ptr(), 0, ql::to_long(limit)));
    if (!first.is_valid()) throw nb::python_error();
    return scan_refs.ScanResult()(nb::arg("segments") = tested.attr("segments"), nb::arg("issues") = first,
                                  nb::arg("aggregate_issues") = tested.attr("aggregate_issues"),
                                  nb::arg("metrics") = tested.attr("metrics"));
}

// One option of `execute`, from its arguments by name.
inline nb::object arg(const nb::dict &kw, const char *name) {
    PyObject *v = PyDict_GetItemString(kw.ptr(), name);
    if (!v) {
        std::string msg = std::string("execute() missing 1 required keyword-only argument: '") + name + "'";
        throw nb::type_error(msg.c_str());
    }
    return nb::borrow(v);
}

// Runs the test on computed values, logging as every scan does, and cuts the issues.
inline nb::object test_and_finish(nb::handle self, nb::handle log, const nb::dict &o, nb::handle metrics,
                                  nb::handle computed) {
    nb::object tested = self.attr("test_metrics")(
        nb::arg("metrics_list") = metrics, nb::arg("calulated_metrics") = computed,
        nb::arg("threshold_lookup") = arg(o, "thresholds"),
        nb::arg("ignore_thresholds") = nb::make_tuple(arg(o, "ignore_lower_threshold"), arg(o, "ignore_upper_threshold")));
    log.attr("info")("Completed scan execution.");
    return cut(tested, arg(o, "issue_storage_limit"));
}

// The rest of execute for the whole-dataset scans: select, compute through the
// scan's own calculate_metrics, log and test.
inline nb::object overall_execute(nb::handle self, const ScanDecl &decl, nb::handle log, const nb::dict &o,
                                  const char *family, const char *functions_arg, nb::handle snapshot,
                                  nb::handle bias_params) {
    quor::metric_tests::refuse_no_validation(snapshot.attr("dataset"));
    nb::list metrics = select_metrics(quor::scans::registry(decl), arg(o, "metric_filter"));
    log.attr("info")(nb::str("Calculating {} metrics for dataset.").format(family));
    nb::kwargs kw;
    kw["snapshot"] = snapshot;
    kw["bias_params"] = bias_params;
    kw[functions_arg] = metrics;
    nb::object computed = self.attr("calculate_metrics")(**kw);
    log.attr("info")(nb::str("Computed {} metrics for the dataset ").format(family) + nb::str(computed));
    return test_and_finish(self, log, o, metrics, computed);
}

// The docstrings of the metric-threshold scans' static operations.
inline constexpr const char *kTestMetricsDoc =
    "Test each computed metric value against its (lower, upper) interval: the one `threshold_lookup` gives by metric "
    "name, else the scan's default interval; `ignore_thresholds` (ignore lower, ignore upper) leaves a side untested. "
    "A value that cannot be computed (NaN) is no issue.\n\n"
    "Returns a `ScanResult` with the whole-data segment, the issues and the aggregate issue of each tested side.";
inline constexpr const char *kUpdateIssuesDoc =
    "Test one (name, value) pair of `metric_name_value` against `min_max_threshold`: a value outside it becomes an "
    "issue appended to `issues` and counted by its side's aggregate in `issue_aggregate`; the other side's aggregate "
    "(or both, for a value inside) counts one test.";
inline constexpr const char *kUpdateFeatureIssuesDoc =
    "Test one (name, value) pair of `metric_name_value` of `feature` against `min_max_threshold`: a value outside it "
    "becomes an issue of the feature appended to `issues` and counted by its side's aggregate in `issue_aggregate`; "
    "the other side's aggregate (or both, for a value inside) counts one test.";

// The types the static operations of the metric-threshold scans take and give,
// by parameter name (each operation declares the ones it has).
inline ql::hints threshold_hints(const char *functions_arg = "metrics_list") {
    const char *issues = "quor_lumbrel.core.issues.issues.";
    auto t = [](std::string s) { return nb::str(s.c_str()); };
    return ql::hints({{"snapshot", t("quor_lumbrel.core.snapshots.snapshots.Snapshot")},
                      {"bias_params", t("quor_lumbrel.core.biasparams.BiasParams | None")},
                      {functions_arg, t("list[Callable[..., Any]]")},
                      {"metrics_list", t("list[Callable[..., Any]]")},
                      {"calulated_metrics", t("dict[str, Any]")},
                      {"threshold_lookup", t("dict[str, tuple[float, float]] | None")},
                      {"ignore_thresholds", t("tuple[bool, bool]")},
                      {"metric_name_value", t("tuple[str, float]")},
                      {"ametric_function", t("Callable[..., Any] | None")},
                      {"min_max_threshold", t("tuple[float, float]")},
                      {"issue_aggregate", t(std::string("dict[str, ") + issues + "IssueAggregate]")},
                      {"feature", t("str")},
                      {"issues", t(std::string("list[") + issues + "Issue]")}},
                     true);
}

// The static operations of a metric-threshold scan: its own
// `calculate_metrics`, then the threshold test and the issue update, which
// call each other through the scan's class, `self` (the module's name for it).
inline quor::scans::Members threshold_members(const ScanDecl &decl, const ql::Ref &self,
                                              nb::object calculate_metrics) {
    std::string q = std::string(decl.cls) + ".";
    std::string mod = quor::scans::module_of(decl);
    const ScanDecl *s = &decl;
    quor::scans::Members out{{"calculate_metrics", calculate_metrics}};
    out.emplace_back("test_metrics", ql::function(
        "test_metrics", q + "test_metrics", mod,
        [s, &self](nb::handle metrics_list, nb::handle calulated, nb::handle lookup, nb::handle ignore) {
            return test_metrics(self.get(), *s, metrics_list, calulated, lookup, ignore);
        },
        nb::arg("metrics_list"), nb::arg("calulated_metrics"), nb::arg("threshold_lookup") = nb::none(),
        nb::arg("ignore_thresholds") = nb::make_tuple(false, false), threshold_hints(),
        ql::hints({{"return", nb::str("quor_lumbrel.core.snapshots.snapshot_scans.scan_results.ScanResult")}}),
        kTestMetricsDoc));
    if (decl.per_feature) {
        out.emplace_back("update_issues", ql::function(
            "update_issues", q + "update_issues", mod,
            [](nb::handle nv, nb::handle fn, nb::handle mm, nb::handle agg, nb::handle feature, nb::handle issues) {
                update_issues(nv, fn, mm, agg, feature, issues, true);
            },
            nb::arg("metric_name_value"), nb::arg("ametric_function"), nb::arg("min_max_threshold"),
            nb::arg("issue_aggregate"), nb::arg("feature"), nb::arg("issues"), threshold_hints(), kUpdateFeatureIssuesDoc));
    } else {
        out.emplace_back("update_issues", ql::function(
            "update_issues", q + "update_issues", mod,
            [](nb::handle nv, nb::handle fn, nb::handle mm, nb::handle agg, nb::handle issues) {
                update_issues(nv, fn, mm, agg, nb::none(), issues, false);
            },
            nb::arg("metric_name_value"), nb::arg("ametric_function"), nb::arg("min_max_threshold"),
            nb::arg("issue_aggregate"), nb::arg("issues"), threshold_hints(), kUpdateIssuesDoc));
    }
    return out;
}

// Builds a whole-dataset scan: its static calculate_metrics(snapshot,
// bias_params, <functions_arg>), documented by `calculate_doc`, and the
// threshold test.
template <typename Calculate>
inline void build_overall_scan(nb::module_ &m, const ScanDecl &d, const ql::Ref &self, quor::scans::Body execute,
                               Calculate calculate, const char *functions_arg, const char *calculate_doc) {
    nb::object fn = ql::function("calculate_metrics", std::string(d.cls) + ".calculate_metrics",
                                 quor::scans::module_of(d), calculate, nb::arg("snapshot"), nb::arg("bias_params"),
                                 nb::arg(functions_arg), threshold_hints(functions_arg),
                                 ql::hints({{"return", nb::str("dict[str, Any]")}}), calculate_doc);
    quor::scans::build_scan(m, d, std::move(execute), threshold_members(d, self, fn));
}

// Predictions of a snapshot without dataset predictions: the "predictions"
// handler for the data's type when one is registered (its data replaces the
// validation data), else the model, fitted on the training rows first when it
// is not fitted yet.
struct Predicted {
    nb::object data;   // the handler's data; None when the model predicted
    nb::object pred;
    bool from_handler;
};
inline Predicted model_predictions(nb::handle snapshot, nb::handle dataset, nb::handle data,
                                                           nb::handle target, nb::handle exclude) {
    nb::object model = snapshot.attr("model");
    nb::object handler = scan_refs.calculation_handlers()
                             .attr("get_calculation_handler")("predictions", data.type());
    if (!handler.is_none()) {
        nb::object label = nb::str("predictions_") + nb::str(scan_refs.uuid().attr("uuid4")());
        nb::object out = handler(model, data, nb::arg("prediction_label") = label, nb::arg("target_label") = target,
                                 nb::arg("exclude_labels") = exclude);
        auto [d, p] = pair_of(out);
        return {d, p, true};
    }
    auto fitted = [&] {
        nb::object f = nb::getattr(model, "isfitted", nb::none());
        if (f.is_none()) return true;
        return ql::truth(PyCallable_Check(f.ptr()) ? f() : f);
    };
    auto fit = [&] { model.attr("fit")(dataset.attr("features_training"), dataset.attr("target_training")); };
    if (!model.is_none() && !fitted()) fit();
    nb::object pred = quor::models::predict(model, data);
    if (pred.is_none() && !model.is_none()) {
        if (!fitted()) fit();
        pred = quor::models::predict(model, data);
    }
    return {nb::none(), pred, false};
}

}  // namespace quor::scans

namespace quor::scans {

// calculate_metrics of the per-feature scans: feature -> metric name -> record.
// With a comparison dataset, a name that is neither a feature nor the target
// of both datasets is skipped; without one, every name is read (an unknown
// column raises the dataset's own error).
//
// With `tolerant`, a metric that cannot be computed for one feature (its
// test raises a value error, or gives NaN) is logged with the feature and
// left out, and the other features are still measured.
inline nb::dict per_feature_metrics(nb::handle snapshot, nb::handle features, nb::handle functions, nb::handle log,
                                    nb::handle kwargs, bool comparison, const char *debug, bool tolerant = false,
                                    bool present_only = false) {
    nb::object base = snapshot.attr("dataset");
    nb::object other = comparison ? nb::object(snapshot.attr("comparison_dataset")) : nb::none();
    auto known = [](nb::handle ds, nb::handle name) {
        return ql::contains(ds.attr("feature_names"), name) || nb::bool_(ds.attr("target_name").equal(name));
    };
    nb::dict out;
    nb::object series = present_only ? nb::object(nb::module_::import_("pandas").attr("Series")) : nb::none();
    for (nb::handle f : features) {
        if (comparison && !(known(base, f) && known(other, f))) continue;
        nb::object a = base.attr("get_segment_data")(f);
        // A missing entry is no value of any type: checks of a column's types
        // see only the entries it holds, so gaps are not a second type.
        if (present_only && nb::isinstance(a, series)) a = a.attr("dropna")();
        nb::object b = comparison ? nb::object(other.attr("get_segment_data")(f)) : nb::none();
        nb::dict results;
        out[f] = results;
        for (nb::handle fn : functions) {
            nb::object args = comparison ? nb::make_tuple(a, b) : nb::make_tuple(a);
            PyObject *r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
            nb::object name = fn.attr("__name__");
            if (!r && tolerant && PyErr_ExceptionMatches(PyExc_ValueError)) {
                nb::python_error e;
                log.attr("warning")("%s of feature %r not computed: %s", name, f, ql::to_str(e.value()));
                continue;
            }
            if (!r) throw nb::python_error();
            nb::object record = nb::steal(r);
            if (tolerant) {
                nb::object value = nb::getattr(record, "value", nb::none());
                PyObject *d = value.is_none() ? nullptr : PyNumber_Float(value.ptr());
                if (!d) PyErr_Clear();
                const bool nan = value.is_none() || (d && std::isnan(PyFloat_AS_DOUBLE(d)));
                Py_XDECREF(d);
                if (nan) {
                    log.attr("warning")("%s of feature %r not computed (value %r); not tested", name, f, value);
                    continue;
                }
            }
            results[name] = record;
            log.attr("debug")(nb::str(debug) + nb::str(name) + nb::str("' for ") + nb::str(f) + nb::str(" - ") +
                              nb::str(results));
        }
    }
    return out;
}

// execute of the per-feature scans after their own precondition.
inline nb::object per_feature_execute(nb::handle self, const ScanDecl &decl, nb::handle cls, const nb::dict &o,
                                      const char *family, const char *functions_arg, const char *default_features) {
    nb::object log = cls.attr("log");
    nb::object snapshot = arg(o, "snapshot");
    quor::metric_tests::refuse_no_validation(snapshot.attr("dataset"));
    nb::list metrics = select_metrics(quor::scans::registry(decl), arg(o, "metric_filter"));
    log.attr("info")(nb::str("Calculating {} metrics for dataset.").format(family));
    nb::object features = arg(o, "features");
    // the dataset's own list is read only when the caller names no feature
    nb::object chosen = ql::truth(features) ? features : nb::object(snapshot.attr("dataset").attr(default_features));
    nb::kwargs kw;
    kw["snapshot"] = snapshot;
    kw["features"] = chosen;
    kw[functions_arg] = metrics;
    kw["log"] = log;
    nb::object computed = self.attr("calculate_metrics")(**kw);
    log.attr("info")(nb::str("Computed {} metrics for the dataset ").format(family) + nb::str(computed));
    return test_and_finish(self, log, o, metrics, computed);
}

// The static calculate_metrics of a per-feature scan, with its family's argument name:
// (snapshot, features, <functions_arg>, log, **kwargs), by position or by name.
inline nb::object per_feature_calculate(const ScanDecl &decl, const char *functions_arg, bool comparison,
                                        const char *debug, bool tolerant = false, bool present_only = false) {
    std::string dbg = debug;
    std::string qual = std::string(decl.cls) + ".calculate_metrics";
    return ql::bound_function(
        "calculate_metrics", qual, quor::scans::module_of(decl),
        {Param{"snapshot", ql::Kind::PositionalOrKeyword, {}, nb::str("quor_lumbrel.core.snapshots.snapshots.Snapshot")},
         Param{"features", ql::Kind::PositionalOrKeyword, {}, nb::str("list[str]")},
         Param{functions_arg, ql::Kind::PositionalOrKeyword, {}, nb::str("list[Callable[..., Any]]")},
         Param{"log", ql::Kind::PositionalOrKeyword, {}, ql::imp("logging").attr("Logger")},
         Param{"kwargs", ql::Kind::VarKeyword, {}, nb::str("Any")}},
        [comparison, dbg, tolerant, present_only](const ql::Bound &a) {
            return per_feature_metrics(a[0], a[1], a[2], a[3], a[4], comparison, dbg.c_str(), tolerant, present_only);
        },
        comparison ? "The record of each metric function of the selection for each feature of `features`, comparing the "
                     "base with the comparison dataset: feature -> metric name -> record. A name that is not a feature "
                     "or the target of both datasets is skipped; further keywords go to the metrics."
                   : "The record of each metric function of the selection for each feature of `features` of the base "
                     "dataset: feature -> metric name -> record; further keywords go to the metrics.",
        nb::str("dict[str, dict[str, Any]]"));
}

// What sets one per-feature scan apart from the other two.
struct PerFeature {
    const char *family;            // in its log lines ("Calculating <family> metrics for dataset.")
    const char *functions_arg;     // calculate_metrics' name for the selected metrics
    const char *default_features;  // the base dataset's list read when the caller names no feature
    bool comparison;               // the scan needs, and reads, the comparison dataset
    const char *missing_datasets;  // the refusal without the datasets it needs
    const char *debug;             // start of each metric's debug line
    bool tolerant = false;         // a metric that cannot be computed for one feature is left out
    bool present_only = false;     // the metrics see a column's entries without its missing ones
};

// Builds a per-feature scan: `execute` checks the datasets, then selects,
// computes and tests through the scan's own class, `self`.
inline nb::object build_per_feature_scan(nb::module_ &m, const ScanDecl &d, const ql::Ref &self, PerFeature f) {
    const ScanDecl *decl = &d;
    quor::scans::Body execute = [decl, &self, f](nb::handle cls, nb::dict &o) {
        nb::object snapshot = arg(o, "snapshot");
        arg(o, "features");  // required, though it may be None
        cls.attr("log").attr("info")("Starting scan execution.");
        if (snapshot.attr("dataset").is_none() || (f.comparison && snapshot.attr("comparison_dataset").is_none()))
            throw nb::value_error(f.missing_datasets);
        return per_feature_execute(self.get(), *decl, cls, o, f.family, f.functions_arg, f.default_features);
    };
    nb::object calculate = per_feature_calculate(d, f.functions_arg, f.comparison, f.debug, f.tolerant, f.present_only);
    return quor::scans::build_scan(m, d, execute, threshold_members(d, self, calculate));
}

}  // namespace quor::scans
