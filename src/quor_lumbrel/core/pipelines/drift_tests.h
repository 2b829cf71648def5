// The drift threshold tests shared by the feature, target and concept drift
// test steps: per measure an interval, one aggregate per side not ignored,
// one issue per value outside its interval.
//
// A measure's side (ql_drift_side) decides which bound a flag left as None
// tests. A NaN or None value is neither a finding nor a pass: it is logged
// and counted nowhere. A finding on a side that has no aggregate (the side is ignored)
// still gives its issue, named after that side.
#pragma once
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "quor_lumbrel/core/measures/drift_side.h"

#include <cmath>
#include <string>
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct DriftTestsState {
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref np{"np", "numpy"};
};
inline ql::ModuleState<DriftTestsState> drift_tests_state("quor_lumbrel.core.pipelines");
}  // namespace quor

namespace quor::drift_tests {
namespace nb = nanobind;

struct Kind {
    const char *stem;       // "feature_drift", "target_drift", "concept_drift"
    const char *first_log;  // info line at the start
    const char *values_key; // store entry with the values
    bool per_feature;       // values by feature, then by measure
    bool log_tests;         // "m for f = v" and "Threshold = ..." lines
    const char *feature_log;  // line before each feature, or nullptr
    bool global_all;        // the "all" segment is global with global_segment_size
    const char *measures_attr;
};

inline nb::object kcall(nb::handle fn, nb::dict kw) {
    PyObject *r = PyObject_Call(fn.ptr(), nb::tuple().ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

inline void init(nb::handle self, nb::object interval, nb::object lookup, nb::object measures, nb::object ignore_upper,
                 nb::object ignore_lower, const char *measures_attr) {
    self.attr("threshold_interval") = interval;
    self.attr("threshold_lookup") = ql::truth(lookup) ? lookup : nb::object(nb::dict());
    self.attr(measures_attr) = measures;
    self.attr("ignore_upper_threshold") = ignore_upper;
    self.attr("ignore_lower_threshold") = ignore_lower;
}

// One run of a drift test step: the measures by name, the threshold settings
// and the aggregates of the issues found below and above each measure's interval.
struct DriftTest {
    const Kind &k;
    nb::handle self, log, pipeline;
    nb::object issues, ib, info, lookup, given, ignore_lower_flag, ignore_upper_flag;
    nb::dict lookup_m, aggs;
    std::string below, above;

    DriftTest(const Kind &kind, nb::handle self_, nb::handle log_, nb::handle pipeline_)
        : k(kind), self(self_), log(log_), pipeline(pipeline_) {
        issues = quor::drift_tests_state.issues.get();
        ib = issues.attr("IssueBuilder")();
        info = log.attr("info");
        info(k.first_log);
        for (nb::handle m : self.attr(k.measures_attr)) lookup_m[m.attr("__name__")] = m;
        lookup = self.attr("threshold_lookup");
        // Each measure on its own side unless the flags say otherwise; an
        // interval left open (None) is the measure's own: a distance above 0.2,
        // a p-value below 0.05.
        given = self.attr("threshold_interval");
        ignore_lower_flag = self.attr("ignore_lower_threshold");
        ignore_upper_flag = self.attr("ignore_upper_threshold");
        below = std::string(k.stem) + "_below_threshold";
        above = std::string(k.stem) + "_above_threshold";
    }

    bool below_side(nb::handle name) {
        return lookup_m.contains(name) ? ql_drift_side::drifts_below(lookup_m[name]) : ql_drift_side::name_drifts_below(name);
    }
    nb::object interval_of(nb::handle name) {
        return ql_drift_side::interval(name, below_side(name), lookup, given, nb::make_tuple(0.0, 0.2));
    }
    std::pair<bool, bool> ignored(nb::handle name) {
        nb::tuple flags = ql_drift_side::ignore_flags(below_side(name), ignore_lower_flag, ignore_upper_flag);
        return std::make_pair(ql::truth(flags[0]), ql::truth(flags[1]));
    }
    std::string key(nb::handle name, const std::string &side) {
        return std::string(k.stem) + "_(" + nb::cast<std::string>(ql::to_str(name)) + ")_" + side.substr(std::string(k.stem).size() + 1);
    }
    nb::object get(const std::string &k2) {
        nb::str s(k2.c_str());
        return ql::contains(aggs, s) ? nb::object(aggs[s]) : nb::object();
    }

    // An aggregate per measure and side that is tested.
    void open_aggregates() {
        for (auto [name, m] : lookup_m) {
            auto [ignore_lower, ignore_upper] = ignored(name);
            for (int side = 0; side < 2; ++side) {
                if (side == 0 ? ignore_lower : ignore_upper) continue;
                nb::dict kw;
                kw["name"] = side == 0 ? below : above;
                kw["threshold"] = interval_of(name);
                kw["measure"] = m;
                aggs[nb::str(key(name, side == 0 ? below : above).c_str())] = kcall(issues.attr("IssueAggregate"), kw);
            }
        }
    }

    // Every segment of the store, tagged with the measures.
    void add_segments(nb::handle store) {
        nb::object masks = store.attr("segment_masks"), rules = store.attr("segment_business_rules");
        nb::object sb = issues.attr("SegmentBuilder")();
        nb::set tags;
        for (auto [name, _] : lookup_m) tags.add(name);
        for (nb::handle label : masks) {
            nb::object b = sb.attr("reset")().attr("add_name")(label).attr("add_tag")(tags).attr("add_business_rule")(rules[label])
                               .attr("add_mask")(masks[label]);
            if (k.global_all) {
                bool all = ql::truth(ql::steal_checked(PyObject_RichCompare(label.ptr(), nb::str("all").ptr(), Py_EQ)));
                b = b.attr("add_global_tag")(all).attr("add_number_of_samples")(
                    all ? nb::object(store.attr("global_segment_size")) : nb::object(nb::int_(0)));
            }
            pipeline.attr("add_segment")(b.attr("build")());
        }
    }

    // One measured value against its interval: tested, or an issue below or above it.
    void test(nb::handle feature, nb::handle name, nb::handle v) {
        nb::object interval = interval_of(name);
        if (k.log_tests) {
            info(ql::to_str(name) + nb::str(" for ") + ql::to_str(feature) + nb::str(" = ") + ql::to_str(v));
            info(nb::str("Threshold = ") + ql::to_str(interval));
        }
        nb::tuple lu = ql::checked<nb::tuple>(ql::builtin("tuple")(interval), "tuple()");
        if (nb::len(lu) != 2) throw nb::value_error("a threshold interval is a (lower, upper) pair");
        if (v.is_none()) {
            log.attr("warning")(nb::str("{} for {} was not computed (no values); not tested").attr("format")(name, feature));
            return;
        }
        double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) PyErr_Clear();
        else if (std::isnan(d)) {
            log.attr("warning")(nb::str("{} for {} was not computed (NaN); not tested").attr("format")(name, feature));
            return;
        }
        auto [ignore_lower, ignore_upper] = ignored(name);
        nb::object lo = lu[0], hi = lu[1];
        nb::object builtin_min = ql::builtin("min"), builtin_max = ql::builtin("max");
        if (ignore_lower) lo = builtin_min(v, lu[0]);
        if (ignore_upper) hi = builtin_max(v, lu[1]);
        nb::object lower_agg = get(key(name, below)), upper_agg = get(key(name, above));
        auto le = [](nb::handle a, nb::handle b) { return ql::truth(nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LE))); };
        if (le(lo, v) && le(v, hi)) {
            if (lower_agg.is_valid()) lower_agg.attr("add_issue_tested")();
            if (upper_agg.is_valid()) upper_agg.attr("add_issue_tested")();
            return;
        }
        bool is_below = !le(lo, v);
        nb::object found = is_below ? lower_agg : upper_agg, other = is_below ? upper_agg : lower_agg;
        if (other.is_valid()) other.attr("add_issue_tested")();
        nb::object b = ib.attr("reset")().attr("add_issue_name")(nb::str((is_below ? below : above).c_str()));
        if (!feature.is_none()) b = b.attr("add_feature_name")(feature);
        nb::object is = b.attr("add_measure")(lookup_m.contains(name) ? nb::object(lookup_m[name]) : nb::object(nb::none()), v)
                            .attr("add_segment")("all").attr("add_threshold")(interval).attr("build")();
        if (found.is_valid()) found.attr("add_issue_found")(is);
        pipeline.attr("add_issue")(is);
    }
};

inline void execute(const Kind &k, nb::handle self, nb::handle log, nb::handle pipeline) {
    DriftTest t(k, self, log, pipeline);
    t.open_aggregates();
    nb::object store = pipeline.attr("store");
    t.add_segments(store);
    nb::object values = store.attr(k.values_key);
    if (k.per_feature) {
        for (auto [f, per] : nb::cast<nb::dict>(values)) {
            if (k.feature_log) t.info(nb::str(k.feature_log) + ql::to_str(f));
            for (auto [name, v] : nb::cast<nb::dict>(per)) t.test(f, name, v);
        }
    } else {
        for (auto [name, v] : nb::cast<nb::dict>(values)) t.test(nb::none(), name, v);
    }
    for (auto [_, a] : t.aggs) pipeline.attr("add_aggregate_issue")(a);
}

inline constexpr const char *drift_init_steps_doc =
    "Makes the steps when none were given: the calculation of the measures and their test.";

// The docstring of a test step of this kind, from what the kind declares.
inline std::string test_step_doc(const Kind &k) {
    return std::string("A step that tests the ") + k.stem + " values of the store (`" + k.values_key + "`" +
           (k.per_feature ? ", by feature and measure" : ", by measure") +
           ") against their threshold intervals (under the measure's name in `threshold_lookup`, else "
           "`threshold_interval`): a value outside is a `" + k.stem + "_below_threshold` or `" + k.stem +
           "_above_threshold` issue on the segment \"all\", counted in an aggregate issue per measure and side. "
           "A flag left as None tests the side where the measure shows drift (a distance above its bound, a "
           "p-value below it); a value not computed is logged and counted nowhere.";
}

// The "all" segment of the drift steps, added once per store.
inline void ensure_all_segment(nb::handle store, nb::handle base) {
    if (!ql::truth(ql::builtin("hasattr")(store, "segment_masks"))) {
        store.attr("segment_masks") = nb::dict();
        store.attr("segment_business_rules") = nb::dict();
    }
    nb::object masks = store.attr("segment_masks");
    if (!ql::contains(masks, "all")) {
        masks["all"] = quor::drift_tests_state.np().attr("array")(nb::list());
        store.attr("segment_business_rules")["all"] = "all";
        store.attr("global_segment_size") = base.attr("number_of_samples");
    }
}

}  // namespace quor::drift_tests

namespace quor::drift_tests {
// CalculateDriftMetricsStep, TestDriftMeasureIssue and TestTargetDriftMeasureIssue on `m`.
void add_feature_drift_steps(nanobind::module_ &m);
}  // namespace quor::drift_tests
