// Shared body of the metric-threshold snapshot scans: metric selection, the
// threshold test (whole-dataset and per-feature), the issue update and the
// class layout. Each scan module adds its own preconditions and metric
// computation.
//
// A scan's own operations call each other through the scan's class object
// (`g_self` of the module), never through the class `execute` was called on,
// so a subclass sees the same test as the scan it derives from.
#pragma once
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/params.h"
#include <cmath>
#include <functional>

namespace ql_scan {
namespace nb = nanobind;
using ql::Param;

struct Spec {
    const char *module;
    const char *cls_name;
    const char *scan_name;
    const char *scan_type;    // member of SnapshotScanType
    const char *description;
    double lower, upper;      // default interval of a metric without an entry in `thresholds`
    bool per_feature;         // issues carry the feature; metrics nest feature -> name -> record
};

inline nb::object issues_module() { return ql::imp("quor_lumbrel.core.issues"); }
inline nb::object scan_result_type() {
    return ql::imp("quor_lumbrel.core.snapshots.snapshot_scans.scan_results").attr("ScanResult");
}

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

inline nb::object registry_names(nb::handle registry) {
    nb::list names;
    for (nb::handle f : registry) names.append(f.attr("__name__"));
    return names;
}

// {"thresholds", "ignore_lower_threshold", "ignore_upper_threshold", "metric_filter"} of get_scan_parameters.
inline nb::dict base_parameters(nb::handle registry, nb::handle interval, bool ignore_lower, bool ignore_upper) {
    nb::dict out, thresholds;
    for (nb::handle f : registry) thresholds[f.attr("__name__")] = interval;
    out["thresholds"] = thresholds;
    out["ignore_lower_threshold"] = nb::bool_(ignore_lower);
    out["ignore_upper_threshold"] = nb::bool_(ignore_upper);
    out["metric_filter"] = registry_names(registry);
    return out;
}

// update_issues: one test of one value against (min, max) on the aggregates of its metric.
inline void update_issues(nb::handle metric_name_value, nb::handle ametric_function, nb::handle min_max_threshold,
                          nb::handle issue_aggregate, nb::handle feature, nb::handle issues, bool per_feature) {
    nb::object builder = issues_module().attr("IssueBuilder")();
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
inline nb::object test_metrics(nb::handle self, const Spec &spec, nb::handle metrics_list, nb::handle calulated,
                               nb::handle threshold_lookup, nb::handle ignore_thresholds) {
    nb::object issues_mod = issues_module();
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
    nb::object default_interval = nb::make_tuple(spec.lower, spec.upper);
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
        auto keep = [&](nb::handle key) { return !spec.per_feature || !ql::contains(aggregates, key); };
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
        if (spec.per_feature) kw["feature"] = feature;
        kw["issues"] = issues;
        update(**kw);
    };
    if (spec.per_feature) {
        for (auto [feature, by_name] : ql::checked<nb::dict>(calulated, "calulated"))
            for (auto [name, record] : ql::checked<nb::dict>(by_name, "by_name")) test_one(feature, name, record.attr("value"));
    } else {
        for (auto [name, value] : ql::checked<nb::dict>(calulated, "calulated")) test_one(nb::none(), name, value);
    }
    nb::list segments;
    segments.append(segment);
    return scan_result_type()(nb::arg("segments") = segments, nb::arg("issues") = issues,
                              nb::arg("aggregate_issues") = ql::builtin("list")(aggregates.values()),
                              nb::arg("metrics") = spec.per_feature ? nb::object(nb::dict()) : nb::borrow(calulated));
}

// The result `execute` returns: the first `limit` issues, everything else whole.
inline nb::object cut(nb::handle tested, nb::handle limit) {
    nb::object issues = tested.attr("issues");
    nb::object first = nb::steal(PySequence_GetSlice(issues.ptr(), 0, ql::to_long(limit)));
    if (!first.is_valid()) throw nb::python_error();
    return scan_result_type()(nb::arg("segments") = tested.attr("segments"), nb::arg("issues") = first,
                              nb::arg("aggregate_issues") = tested.attr("aggregate_issues"),
                              nb::arg("metrics") = tested.attr("metrics"));
}

// The keyword options of `execute`, read from its keyword arguments.
struct Options {
    nb::dict kw;
    nb::object get(const char *name) const {
        if (!ql::contains(kw, name)) {
            std::string msg = std::string("execute() missing 1 required keyword-only argument: '") + name + "'";
            throw nb::type_error(msg.c_str());
        }
        return kw[name];
    }
};

// Runs the test on computed values, logging as every scan does, and cuts the issues.
inline nb::object test_and_finish(nb::handle self, const Spec &spec, nb::handle log, const Options &o,
                                  nb::handle metrics, nb::handle computed) {
    nb::object tested = self.attr("test_metrics")(
        nb::arg("metrics_list") = metrics, nb::arg("calulated_metrics") = computed,
        nb::arg("threshold_lookup") = o.get("thresholds"),
        nb::arg("ignore_thresholds") = nb::make_tuple(o.get("ignore_lower_threshold"), o.get("ignore_upper_threshold")));
    log.attr("info")("Completed scan execution.");
    return cut(tested, o.get("issue_storage_limit"));
}

// The rest of execute for the whole-dataset scans: select, compute through the
// scan's own calculate_metrics, log and test.
inline nb::object overall_execute(nb::handle self, const Spec &spec, nb::handle log, const Options &o,
                                  nb::handle registry, const char *family, const char *functions_arg,
                                  nb::handle snapshot, nb::handle bias_params) {
    nb::list metrics = select_metrics(registry, o.get("metric_filter"));
    log.attr("info")(nb::str("Calculating {} metrics for dataset.").format(family));
    nb::kwargs kw;
    kw["snapshot"] = snapshot;
    kw["bias_params"] = bias_params;
    kw[functions_arg] = metrics;
    nb::object computed = self.attr("calculate_metrics")(**kw);
    log.attr("info")(nb::str("Computed {} metrics for the dataset ").format(family) + nb::str(computed));
    return test_and_finish(self, spec, log, o, metrics, computed);
}

// get_scan_parameters with the two outcome labels (the second key's spelling is the established one).
inline nb::dict parameters_with_labels(nb::handle registry, nb::handle interval, bool ignore_lower, bool ignore_upper) {
    nb::dict p = base_parameters(registry, interval, ignore_lower, ignore_upper);
    p["positive_outcome_label"] = 1;
    p["negative_outcome_lavel"] = 0;
    return p;
}

using ExecuteBody = std::function<nb::object(nb::handle cls, const Options &)>;

// Builds the scan class: execute (keyword-only options, filled from the
// configuration section of the scan), the four descriptive class operations
// and the three static operations, in that order.
inline nb::object build_scan(nb::module_ &m, const Spec &spec, nb::handle *self_slot,
                             std::vector<Param> options, ExecuteBody execute, std::function<nb::dict()> parameters,
                             nb::object calculate_metrics) {
    nb::object classmethod = ql::builtin("classmethod"), staticmethod = ql::builtin("staticmethod");
    nb::object base = ql::imp("quor_lumbrel.core.snapshots.snapshot_scans.abstract_scan").attr("AbstractSnapshotScan");
    std::string q = std::string(spec.cls_name) + ".";
    ql::Class c(spec.cls_name, m);
    c.base(base);
    c.attr("SCAN_NAME", nb::str(spec.scan_name));
    c.attr("log", ql::imp("logging").attr("getLogger")(spec.scan_name));

    std::vector<Param> params{Param{"cls"}, Param{"snapshot", ql::Kind::KeywordOnly}};
    for (Param &p : options) {
        p.kind = ql::Kind::KeywordOnly;
        params.push_back(ql::typed_by_default(p));
    }
    params.push_back(Param{"kwargs", ql::Kind::VarKeyword});
    // The configuration wrapper hands every argument, the class included, by keyword.
    nb::object exec_fn = ql::bound_function("execute", q + "execute", spec.module, params,
                                            [execute](const ql::Bound &a) { return execute(a[0], Options{a.dict(1)}); });
    nb::object wrapped =
        ql::imp("quor_lumbrel.core.config").attr("use_config_section_for_missing_args")(spec.scan_name)(exec_fn);
    c.attr("execute", classmethod(wrapped));
    std::string type = spec.scan_type;
    c.attr("get_scan_type", classmethod(ql::function("get_scan_type", q + "get_scan_type", spec.module, [type](nb::handle) {
        return ql::imp("quor_lumbrel.core.snapshots.types").attr("SnapshotScanType").attr(type.c_str());
    }, nb::arg("cls"))));
    c.attr("get_scan_name", classmethod(ql::function("get_scan_name", q + "get_scan_name", spec.module,
                                                     [](nb::handle cls) { return cls.attr("SCAN_NAME"); }, nb::arg("cls"))));
    std::string description = spec.description;
    c.attr("get_description", classmethod(ql::function("get_description", q + "get_description", spec.module,
                                                       [description](nb::handle) { return nb::str(description.c_str()); },
                                                       nb::arg("cls"))));
    c.attr("get_scan_parameters", classmethod(ql::function("get_scan_parameters", q + "get_scan_parameters", spec.module,
                                                           [parameters](nb::handle) { return parameters(); },
                                                           nb::arg("cls"))));
    c.attr("calculate_metrics", staticmethod(calculate_metrics));
    Spec s = spec;
    c.attr("test_metrics", staticmethod(ql::function(
        "test_metrics", q + "test_metrics", spec.module,
        [s, self_slot](nb::handle metrics_list, nb::handle calulated, nb::handle lookup, nb::handle ignore) {
            return test_metrics(*self_slot, s, metrics_list, calulated, lookup, ignore);
        },
        nb::arg("metrics_list"), nb::arg("calulated_metrics"), nb::arg("threshold_lookup") = nb::none(),
        nb::arg("ignore_thresholds") = nb::make_tuple(false, false))));
    if (spec.per_feature) {
        c.attr("update_issues", staticmethod(ql::function(
            "update_issues", q + "update_issues", spec.module,
            [](nb::handle nv, nb::handle fn, nb::handle mm, nb::handle agg, nb::handle feature, nb::handle issues) {
                update_issues(nv, fn, mm, agg, feature, issues, true);
            },
            nb::arg("metric_name_value"), nb::arg("ametric_function"), nb::arg("min_max_threshold"),
            nb::arg("issue_aggregate"), nb::arg("feature"), nb::arg("issues"))));
    } else {
        c.attr("update_issues", staticmethod(ql::function(
            "update_issues", q + "update_issues", spec.module,
            [](nb::handle nv, nb::handle fn, nb::handle mm, nb::handle agg, nb::handle issues) {
                update_issues(nv, fn, mm, agg, nb::none(), issues, false);
            },
            nb::arg("metric_name_value"), nb::arg("ametric_function"), nb::arg("min_max_threshold"),
            nb::arg("issue_aggregate"), nb::arg("issues"))));
    }
    nb::object cls = c.build();
    *self_slot = cls.inc_ref();
    m.attr(spec.cls_name) = cls;
    return cls;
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
    nb::object handler = ql::imp("quor_lumbrel.core.calculation_handlers")
                             .attr("get_calculation_handler")("predictions", data.type());
    if (!handler.is_none()) {
        nb::object label = nb::str("predictions_") + nb::str(ql::imp("uuid").attr("uuid4")());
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
    nb::object pred = model.attr("predict")(data);
    if (pred.is_none() && !model.is_none()) {
        if (!fitted()) fit();
        pred = model.attr("predict")(data);
    }
    return {nb::none(), pred, false};
}

}  // namespace ql_scan

namespace ql_scan {

// calculate_metrics of the per-feature scans: feature -> metric name -> record.
// With a comparison dataset, a name that is neither a feature nor the target
// of both datasets is skipped; without one, every name is read (an unknown
// column raises the dataset's own error).
inline nb::dict per_feature_metrics(nb::handle snapshot, nb::handle features, nb::handle functions, nb::handle log,
                                    nb::handle kwargs, bool comparison, const char *debug) {
    nb::object base = snapshot.attr("dataset");
    nb::object other = comparison ? nb::object(snapshot.attr("comparison_dataset")) : nb::none();
    auto known = [](nb::handle ds, nb::handle name) {
        return ql::contains(ds.attr("feature_names"), name) || nb::bool_(ds.attr("target_name").equal(name));
    };
    nb::dict out;
    nb::object empty = nb::tuple();
    for (nb::handle f : features) {
        if (comparison && !(known(base, f) && known(other, f))) continue;
        nb::object a = base.attr("get_segment_data")(f);
        nb::object b = comparison ? nb::object(other.attr("get_segment_data")(f)) : nb::none();
        nb::dict results;
        out[f] = results;
        for (nb::handle fn : functions) {
            nb::object args = comparison ? nb::make_tuple(a, b) : nb::make_tuple(a);
            PyObject *r = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
            if (!r) throw nb::python_error();
            nb::object name = fn.attr("__name__");
            results[name] = nb::steal(r);
            log.attr("debug")(nb::str(debug) + nb::str(name) + nb::str("' for ") + nb::str(f) + nb::str(" - ") +
                              nb::str(results));
        }
    }
    return out;
}

// execute of the per-feature scans after their own precondition.
inline nb::object per_feature_execute(nb::handle self, const Spec &spec, nb::handle cls, const Options &o,
                                      nb::handle registry, const char *family, const char *functions_arg,
                                      const char *default_features) {
    nb::object log = cls.attr("log");
    nb::object snapshot = o.get("snapshot");
    nb::list metrics = select_metrics(registry, o.get("metric_filter"));
    log.attr("info")(nb::str("Calculating {} metrics for dataset.").format(family));
    nb::object features = o.get("features");
    // the dataset's own list is read only when the caller names no feature
    nb::object chosen = ql::truth(features) ? features : nb::object(snapshot.attr("dataset").attr(default_features));
    nb::kwargs kw;
    kw["snapshot"] = snapshot;
    kw["features"] = chosen;
    kw[functions_arg] = metrics;
    kw["log"] = log;
    nb::object computed = self.attr("calculate_metrics")(**kw);
    log.attr("info")(nb::str("Computed {} metrics for the dataset ").format(family) + nb::str(computed));
    return test_and_finish(self, spec, log, o, metrics, computed);
}

inline std::vector<Param> per_feature_options(bool ignore_lower, bool ignore_upper) {
    nb::object limit = ql::imp("quor_lumbrel.core.snapshots.snapshot_scans.abstract_scan").attr("DEFAULT_ISSUE_LIMIT");
    constexpr ql::Kind kw = ql::Kind::KeywordOnly;
    return {Param{"thresholds", kw, nb::none()},
            Param{"ignore_lower_threshold", kw, nb::bool_(ignore_lower)},
            Param{"ignore_upper_threshold", kw, nb::bool_(ignore_upper)},
            Param{"features", kw},
            Param{"metric_filter", kw, nb::none()},
            Param{"positive_outcome_label", kw, nb::int_(1)},
            Param{"negative_outcome_label", kw, nb::int_(0)},
            Param{"issue_storage_limit", kw, limit}};
}

// The static calculate_metrics of a per-feature scan, with its family's argument name:
// (snapshot, features, <functions_arg>, log, **kwargs), by position or by name.
inline nb::object per_feature_calculate(const Spec &spec, const char *functions_arg, bool comparison, const char *debug) {
    std::string dbg = debug;
    std::string qual = std::string(spec.cls_name) + ".calculate_metrics";
    return ql::bound_function(
        "calculate_metrics", qual, spec.module,
        {Param{"snapshot"}, Param{"features"}, Param{functions_arg}, Param{"log"}, Param{"kwargs", ql::Kind::VarKeyword}},
        [comparison, dbg](const ql::Bound &a) {
            return per_feature_metrics(a[0], a[1], a[2], a[3], a[4], comparison, dbg.c_str());
        });
}

}  // namespace ql_scan
