// Shared by the metric scan pipelines: choosing metrics from a registry, and
// testing the store's metric values against threshold intervals on the
// whole-data segment "all".
#pragma once
#include <cmath>
#include <functional>
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct MetricTestsState {
    ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref np{"np", "numpy"};
};
inline ql::ModuleState<MetricTestsState> metric_tests_state("quor_lumbrel.core.pipelines");
}  // namespace quor

namespace quor::metric_tests {
namespace nb = nanobind;

// f(**kw) through the interpreter, so a repeated keyword or a wrong name
// fails with CPython's own TypeError.
inline nb::object call_kw(nb::handle f, nb::handle kw, nb::handle args = nb::handle()) {
    nb::object a = args.is_valid() ? nb::borrow(args) : nb::object(nb::tuple());
    PyObject *r = PyObject_Call(f.ptr(), a.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// dict(base) updated with extra, refusing a key given twice the way a call
// with a repeated keyword does.
inline nb::dict merged(const char *callee, nb::handle base, nb::handle extra) {
    nb::dict out;
    for (auto [k, v] : ql::checked<nb::dict>(base, "base")) out[k] = v;
    for (auto [k, v] : ql::checked<nb::dict>(extra, "extra")) {
        if (ql::contains(out, k)) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", callee, k.ptr());
            throw nb::python_error();
        }
        out[k] = v;
    }
    return out;
}

// The registry members whose name is in `filter` (all of them without a
// filter), in registry order; read at call time so metrics registered later
// are included.
inline nb::list chosen_metrics(nb::handle registry, nb::handle filter) {
    nb::list out;
    for (nb::handle f : registry)
        if (filter.is_none() || ql::contains(filter, f.attr("__name__"))) out.append(f);
    return out;
}

// The metrics of a model are measured on the validation part: a dataset
// whose validation part has no rows is refused with the metric trees' text
// before a model is asked to predict for no rows.
inline void refuse_no_validation(nb::handle dataset) {
    nb::object rows = nb::getattr(dataset, "number_of_validation_samples", nb::none());
    if (!rows.is_none() && ql::compare(rows, nb::int_(0), Py_EQ))
        throw nb::value_error("The dataset has no validation data.");
}

inline bool is_nan(nb::handle v) { return ql::truth(quor::metric_tests_state.np().attr("isnan")(v)); }

inline bool less(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

struct Sides {
    bool ignore_lower, ignore_upper;
};

// The threshold test over the store's `metrics`. `sides` says which sides of
// a metric are ignored. With both sides ignored both bounds widen to take in
// the value, so nothing is reported and no aggregate is missing.
inline void run_threshold_test(nb::handle self, nb::handle log, nb::handle pipeline,
                               const std::function<Sides(nb::handle)> &sides) {
    nb::object issues = quor::metric_tests_state.issues.get();
    nb::object np = quor::metric_tests_state.np.get();
    nb::list rows;
    nb::object ib = issues.attr("IssueBuilder")();
    nb::dict lookup_by_name;
    for (nb::handle f : self.attr("metrics_list")) lookup_by_name[f.attr("__name__")] = f;

    nb::object store = pipeline.attr("store");
    if (!ql::truth(ql::builtin("hasattr")(store, "segment_masks"))) {
        store.attr("segment_masks") = nb::dict();
        store.attr("segment_business_rules") = nb::dict();
    }
    nb::object masks = store.attr("segment_masks");
    if (!ql::contains(masks, "all")) {
        masks["all"] = np.attr("array")(nb::list());
        store.attr("segment_business_rules")["all"] = "all";
    }
    nb::object rules = store.attr("segment_business_rules");
    nb::object sb = issues.attr("SegmentBuilder")();
    for (nb::handle label : masks) {
        sb.attr("reset")();
        sb.attr("add_name")(label);
        sb.attr("add_tag")(ql::builtin("set")(lookup_by_name.attr("keys")()));
        sb.attr("add_business_rule")(rules[label]);
        sb.attr("add_mask")(masks[label]);
        pipeline.attr("add_segment")(sb.attr("build")());
    }

    nb::dict aggregates;
    nb::object threshold_lookup = self.attr("threshold_lookup");
    nb::object aggregate_cls = issues.attr("IssueAggregate");
    nb::object metrics = store.attr("metrics");
    for (nb::handle name : metrics) {
        nb::object v = metrics[name];
        nb::object interval = (!threshold_lookup.is_none() && ql::contains(threshold_lookup, name))
                                  ? nb::object(threshold_lookup[name]) : nb::object(self.attr("threshold_interval"));
        nb::list bounds = ql::to_list(interval);
        if (nb::len(bounds) != 2) {
            PyErr_Format(PyExc_ValueError, "expected 2 values to unpack (got %zd)", (Py_ssize_t)nb::len(bounds));
            throw nb::python_error();
        }
        nb::object lower = bounds[0], upper = bounds[1];
        nb::object below = ql::to_str(name) + nb::str("_below_threshold");
        nb::object above = ql::to_str(name) + nb::str("_above_threshold");
        Sides s = sides(name);
        nb::list tested;
        if (!s.ignore_lower) tested.append(below);
        if (!s.ignore_upper) tested.append(above);
        log.attr("info")(nb::str("Threshold issues ") + ql::to_str(tested));
        for (nb::handle t : tested)
            aggregates[t] = aggregate_cls(nb::arg("name") = t, nb::arg("metric") = lookup_by_name[name],
                                          nb::arg("threshold") = interval);
        const bool nan = is_nan(v);
        nb::object lo = lower, hi = upper;
        if (s.ignore_lower && !nan && less(v, lower)) lo = v;
        if (s.ignore_upper && !nan && less(upper, v)) hi = v;
        log.attr("info")(nb::str("Min threshold = ") + ql::to_str(lo) + nb::str(", Max threshold = ") + ql::to_str(hi));
        nb::object outcome;
        if (nan || (!less(v, lo) && !less(hi, v))) {
            outcome = nb::str("no issue");
            if (aggregates.contains(below)) aggregates[below].attr("add_issue_tested")();
            if (aggregates.contains(above)) aggregates[above].attr("add_issue_tested")();
        } else if (less(v, lo)) {
            outcome = below;
            if (aggregates.contains(above)) aggregates[above].attr("add_issue_tested")();
        } else {
            outcome = above;
            if (aggregates.contains(below)) aggregates[below].attr("add_issue_tested")();
        }
        if (!outcome.equal(nb::str("no issue"))) {
            nb::dict row;
            row["issue"] = outcome, row["feature"] = nb::none(), row["metric"] = name;
            nb::list seg;
            seg.append("all");
            row["segment"] = seg;
            rows.append(row);
            nb::object aggregate = aggregates[outcome];
            ib.attr("reset")();
            ib.attr("add_issue_name")(outcome);
            ib.attr("add_metric")(lookup_by_name[name], v);
            ib.attr("add_segment")("all");
            ib.attr("add_threshold")(aggregate.attr("threshold"));
            nb::object issue = ib.attr("build")();
            pipeline.attr("add_issue")(issue);
            aggregate.attr("add_issue_found")(issue);
        }
    }
    for (auto [k, a] : aggregates) pipeline.attr("add_aggregate_issue")(a);
    nb::object frame = quor::metric_tests_state.DataFrame.get();
    if (nb::len(rows)) {
        store.attr("issues_summary") = frame(rows);
    } else {
        nb::list cols;
        for (const char *c : {"issue", "feature", "metric", "segment"}) cols.append(c);
        store.attr("issues_summary") = frame(nb::arg("columns") = cols);
    }
}

}  // namespace quor::metric_tests
