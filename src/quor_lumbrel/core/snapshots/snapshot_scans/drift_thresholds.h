// Threshold helpers shared by the feature/target drift scans and the
// concept-drift scan: the aggregates per measure and direction, and the bounds
// a value is tested against (an ignored direction widened to the value).
#pragma once
#include "ql/checked.h"
#include "quality_scan.h"
#include "threshold_scan.h"
#include "quor_lumbrel/core/measures/drift_side.h"
#include <cmath>

namespace quor::scans {
namespace nb = nanobind;

inline std::pair<nb::object, nb::object> two(nb::handle p) { return pair_of(p); }

inline nb::object interval_of(nb::handle name, nb::handle lookup) {
    if (!lookup.is_none() && ql::contains(lookup, name)) return lookup[name];
    return nb::make_tuple(0.5, 1.0);
}

inline nb::str key(nb::handle prefix, nb::handle measure, const char *direction) {
    return nb::str("{}_({})_{}_threshold").format(prefix, measure, direction);
}

inline nb::dict create_issue_aggregate_dict(nb::handle drift_measures, nb::handle threshold_lookup,
                                            nb::handle ignore_thresholds, nb::handle prefix) {
    auto [lo, hi] = two(ignore_thresholds);
    bool ignore_lower = ql::truth(lo), ignore_upper = ql::truth(hi);
    nb::object Aggregate = quor::scans::scan_refs.issues().attr("IssueAggregate");
    nb::dict out;
    for (nb::handle f : drift_measures) {
        nb::object name = f.attr("__name__");
        nb::object interval = interval_of(name, threshold_lookup);
        if (!ignore_lower)
            out[key(prefix, name, "below")] =
                Aggregate(nb::arg("name") = nb::str("{}_below_threshold").format(prefix),
                          nb::arg("threshold") = interval, nb::arg("measure") = f);
        if (!ignore_upper)
            out[key(prefix, name, "above")] =
                Aggregate(nb::arg("name") = nb::str("{}_above_threshold").format(prefix),
                          nb::arg("threshold") = interval, nb::arg("measure") = f);
    }
    return out;
}

inline nb::object calculate_threshold_from_value(nb::handle value, nb::handle name, nb::handle threshold_lookup,
                                                 nb::handle ignore_thresholds) {
    nb::object interval = interval_of(name, threshold_lookup);
    auto [lo, hi] = two(interval);
    auto [ig_lo, ig_hi] = two(ignore_thresholds);
    nb::object min_t = lo, max_t = hi;
    if (ql::truth(ig_lo)) min_t = (lo < value) ? lo : nb::borrow(value);
    if (ql::truth(ig_hi)) max_t = (hi > value) ? hi : nb::borrow(value);
    return nb::make_tuple(min_t, max_t, interval);
}

// The types the drift scans' operations take, by parameter name (each
// operation declares the ones it has). An ignore flag left as None tests the
// side where the measure's drift shows.
inline ql::hints drift_hints() {
    const char *flags = "tuple[bool | None, bool | None]";
    const std::string ignore = std::string(flags) + " | dict[str, " + flags + "]";
    return ql::hints({{"snapshot", nb::str("quor_lumbrel.core.snapshots.snapshots.Snapshot")},
                      {"features", nb::str("list[str]")},
                      {"drift_functions", nb::str("list[Callable[..., Any]]")},
                      {"drift_measures", nb::str("list[Callable[..., Any]]")},
                      {"log", ql::imp("logging").attr("Logger")},
                      {"kwargs", nb::str("Any")},
                      {"number_of_bins", ql::builtin("int")},
                      {"calculated_measures", nb::str("dict[str, Any]")},
                      {"threshold_lookup", nb::str("dict[str, tuple[float, float]] | None")},
                      {"ignore_thresholds", nb::str(ignore.c_str())},
                      {"target_name", ql::builtin("str")},
                      {"ameasure_value", ql::builtin("float")},
                      {"ameasure_name", ql::builtin("str")},
                      {"prefix", ql::builtin("str")}},
                     true);
}
inline nb::object scan_result_hint() {
    return nb::str("quor_lumbrel.core.snapshots.snapshot_scans.scan_results.ScanResult");
}

// Registers both functions on `m` with the module's default prefix.
inline void define(nb::module_ &m, const char *default_prefix) {
    ql::def(m, "create_issue_aggregate_dict", &create_issue_aggregate_dict, nb::arg("drift_measures"),
            nb::arg("threshold_lookup") = nb::none(), nb::arg("ignore_thresholds") = nb::make_tuple(false, false),
            drift_hints(),
            nb::arg("prefix") = nb::str(default_prefix),
            "A new issue aggregate for each drift measure and each side that `ignore_thresholds` (ignore lower, "
            "ignore upper) tests, keyed \"<prefix>_(<measure>)_below_threshold\" or \"..._above_threshold\", "
            "with the measure's interval from `threshold_lookup` (else (0.5, 1.0)).");
    ql::def(m, "calculate_threshold_from_value", &calculate_threshold_from_value, nb::arg("ameasure_value"),
            nb::arg("ameasure_name"), nb::arg("threshold_lookup") = nb::none(),
            nb::arg("ignore_thresholds") = nb::make_tuple(false, false), drift_hints(),
            ql::hints({{"return", nb::str("tuple[float, float, tuple[float, float]]")}}),
            "The bounds `ameasure_value` is tested against, as (lower, upper, interval): the measure's interval from "
            "`threshold_lookup` (else (0.5, 1.0)), a side that `ignore_thresholds` ignores widened to the value.");
}

// The drift scans' test_metrics.
inline constexpr const char *kDriftTestDoc =
    "Test each computed measure value against its bounds (`threshold_lookup` by measure name; `ignore_thresholds` "
    "one (ignore lower, ignore upper) pair, or one per measure name): a value out of a tested side is an issue of its "
    "feature; a value that could not be computed is logged and not tested.\n\n"
    "Returns a `ScanResult` with the whole-data segment, the issues and the aggregates of the tested sides.";

// Whether a measure's value is missing: None (an empty sample) or NaN (a
// value the measure could not compute).
inline bool not_computed(nb::handle value) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
    PyObject *f = PyNumber_Float(value.ptr());
    if (!f) {
        PyErr_Clear();
        return false;
    }
    const bool nan = std::isnan(PyFloat_AS_DOUBLE(f));
    Py_DECREF(f);
    return nan;
}

// The drift measures' sides, read per measure: a flag given as None ignores
// the side where the measure shows no drift. Keyed by measure name, as the
// Tester takes it.
inline nb::dict ignore_by_side(nb::handle drift_measures, nb::handle ignore_lower, nb::handle ignore_upper) {
    nb::dict out;
    for (nb::handle f : drift_measures)
        out[f.attr("__name__")] =
            ql_drift_side::ignore_flags(ql_drift_side::drifts_below(f), ignore_lower, ignore_upper);
    return out;
}

// One test of every (feature, measure name, value) against its bounds: the
// aggregates count it, values out of range become issues named after their
// direction's aggregate. An out-of-range value in an ignored direction is
// counted as tested and reported nowhere. A value the measure could not
// compute is logged with its feature and neither tested nor reported.
struct Tester {
    nb::handle module;  // holds the two helpers above
    nb::object log;     // the scan's logger
    nb::object prefix, lookup, ignore, aggregates, builder;
    nb::dict measures;  // name -> function
    nb::list issues;

    // `ignore_thresholds` is one pair for every measure, or a map from measure
    // name to its own pair (measures whose drift shows in different directions).
    Tester(nb::handle mod, nb::handle drift_measures, nb::handle threshold_lookup, nb::handle ignore_thresholds,
           nb::handle prefix_)
        : module(mod), prefix(nb::borrow(prefix_)), lookup(nb::borrow(threshold_lookup)),
          ignore(nb::borrow(ignore_thresholds)) {
        for (nb::handle f : drift_measures) measures[f.attr("__name__")] = f;
        if (!PyDict_Check(ignore.ptr())) {
            aggregates = module.attr("create_issue_aggregate_dict")(
                nb::arg("drift_measures") = drift_measures, nb::arg("threshold_lookup") = threshold_lookup,
                nb::arg("ignore_thresholds") = ignore_thresholds, nb::arg("prefix") = prefix);
        } else {
            nb::dict all;
            for (nb::handle f : drift_measures) {
                nb::list one;
                one.append(f);
                nb::object part = module.attr("create_issue_aggregate_dict")(
                    nb::arg("drift_measures") = one, nb::arg("threshold_lookup") = threshold_lookup,
                    nb::arg("ignore_thresholds") = ignore_for(f.attr("__name__")), nb::arg("prefix") = prefix);
                if (PyDict_Update(all.ptr(), part.ptr()) < 0) throw nb::python_error();
            }
            aggregates = all;
        }
        builder = quor::scans::scan_refs.issues().attr("IssueBuilder")();
    }

    nb::object ignore_for(nb::handle name) const {
        if (!PyDict_Check(ignore.ptr())) return ignore;
        return ignore[name];
    }

    nb::object segment() const {
        nb::set tags;
        for (auto [k, v] : measures) tags.add(k);
        return quor::scans::segment_all(tags);
    }

    void test(nb::handle feature, nb::handle name, nb::handle value) {
        if (not_computed(value)) {
            if (log.is_valid())
                log.attr("warning")("%s of feature %r not computed (value %r); not tested", name, feature, value);
            return;
        }
        nb::object below = key(prefix, name, "below"), above = key(prefix, name, "above");
        nb::object bounds = module.attr("calculate_threshold_from_value")(
            nb::arg("ameasure_value") = value, nb::arg("ameasure_name") = name, nb::arg("threshold_lookup") = lookup,
            nb::arg("ignore_thresholds") = ignore_for(name));
        nb::object lo = bounds[0], hi = bounds[1], interval = bounds[2];
        nb::dict aggs = ql::checked<nb::dict>(aggregates, "aggregates");
        auto tested = [&](nb::handle k) {
            if (ql::contains(aggs, k)) aggs[k].attr("add_issue_tested")();
        };
        if ((lo <= value) && (value <= hi)) {
            tested(below);
            tested(above);
            return;
        }
        bool is_below = (lo > value);
        nb::object found = is_below ? below : above, other = is_below ? above : below;
        tested(other);
        if (!ql::contains(aggs, found)) {  // an ignored direction reports nothing
            return;
        }
        nb::object agg = aggs[found];
        builder.attr("reset")();
        builder.attr("add_issue_name")(agg.attr("name"));
        builder.attr("add_feature_name")(feature);
        builder.attr("add_measure")(measures[name], value);
        builder.attr("add_segment")("all");
        builder.attr("add_threshold")(interval);
        nb::object issue = builder.attr("build")();
        agg.attr("add_issue_found")(issue);
        issues.append(issue);
    }

    nb::object result(nb::handle seg) const {
        return quor::scans::scan_result(seg, issues, ql::to_list(aggregates.attr("values")()));
    }
};

}  // namespace quor::scans
