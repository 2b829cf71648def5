// Shared pieces of the data-quality snapshot scans (missing data, categories,
// duplicates, outliers, sparsity): the one segment "all", handler dispatch,
// threshold issues and the typed per-column counts.
#pragma once
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/state.h"
#include <cmath>
#include <functional>

namespace quor::scans {
namespace nb = nanobind;

// What the code the scan headers share calls outside itself, resolved once on
// first use. The scans' package owns it: a test replaces one by setting the
// attribute of the same name on quor_lumbrel.core.snapshots.snapshot_scans.
// Functions are read from their module on each call, so a test that patches
// the module that defines one reaches these scans too.
struct ScanRefs {
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref ScanResult{"ScanResult", "quor_lumbrel.core.snapshots.snapshot_scans.scan_results", "ScanResult"};
    ql::Ref calculation_handlers{"calculation_handlers", "quor_lumbrel.core.calculation_handlers"};
    ql::Ref DataBackend{"DataBackend", "quor_lumbrel.core.datasets.backend", "DataBackend"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref uuid{"uuid", "uuid"};
};
inline ql::ModuleState<ScanRefs> scan_refs("quor_lumbrel.core.snapshots.snapshot_scans");

inline nb::object scan_result(nb::handle segment, nb::handle issues, nb::list aggregates) {
    nb::list segments;
    segments.append(segment);
    return scan_refs.ScanResult()(nb::arg("segments") = segments, nb::arg("issues") = issues,
                                  nb::arg("aggregate_issues") = aggregates, nb::arg("metrics") = nb::dict());
}

// The segment "all" standing for the whole dataset (empty mask).
inline nb::object segment_all(nb::handle tags) {
    nb::object b = scan_refs.issues().attr("SegmentBuilder")();
    b.attr("reset")();
    b.attr("add_name")("all");
    b.attr("add_tag")(tags);
    b.attr("add_business_rule")("all");
    b.attr("add_mask")(nb::list());
    return b.attr("build")();
}

// The first log line of a data-quality scan: `what` followed by the snapshot's name and a full stop.
inline void announce(nb::handle log, const char *what, nb::handle snapshot) {
    log.attr("info")(nb::str(what) + nb::str(snapshot.attr("name")) + nb::str("."));
}

inline nb::set tag_set(std::initializer_list<const char *> tags) {
    nb::set s;
    for (const char *t : tags) s.add(nb::str(t));
    return s;
}

inline nb::object aggregate(const char *name, nb::handle threshold) {
    return scan_refs.issues().attr("IssueAggregate")(nb::arg("name") = name, nb::arg("threshold") = threshold);
}

// The handler registered for exactly the dataset's type, or None.
inline nb::object handler_for(const char *calculation, nb::handle dataset) {
    return scan_refs.calculation_handlers()
        .attr("get_calculation_handler")(calculation, nb::handle((PyObject *)Py_TYPE(dataset.ptr())));
}

// Without a handler only the pandas back end computes; others get `prefix` + back end + ".".
inline void require_pandas(nb::handle dataset, const char *prefix) {
    nb::object backend = dataset.attr("data_backend");
    nb::object pandas = scan_refs.DataBackend().attr("PANDAS");
    if (!backend.equal(pandas)) {
        std::string msg = std::string(prefix) + nb::str(backend).c_str() + ".";
        throw nb::type_error(msg.c_str());
    }
}

inline std::string type_text(nb::handle v) { return nb::str(nb::handle((PyObject *)Py_TYPE(v.ptr()))).c_str(); }

// A calculation handler's result, refused with `refusal` + "Handler <name>
// returned a <type>." unless `accepted` says it has the right type.
inline nb::object handler_result(nb::handle handler, nb::object out, bool accepted, const char *refusal) {
    if (!accepted) {
        std::string msg = std::string(refusal) + " Handler " + nb::str(handler.attr("__name__")).c_str() +
                          " returned a " + type_text(out) + ".";
        throw nb::value_error(msg.c_str());
    }
    return out;
}

// Whether an object cell is null (None, NaN, pandas NA, NaT) or compares equal to zero.
inline bool object_zero_or_missing(PyObject *o, nb::handle isna) {
    if (o == Py_None) return true;
    if (PyFloat_Check(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        return d != d || d == 0.0;
    }
    if (PyLong_Check(o)) {  // bool included
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        return overflow == 0 && v == 0;
    }
    if (PyUnicode_Check(o) || PyBytes_Check(o)) return false;
    PyObject *na = PyObject_CallOneArg(isna.ptr(), o);
    if (!na) throw nb::python_error();
    int missing = PyObject_IsTrue(na);
    Py_DECREF(na);
    if (missing < 0) throw nb::python_error();
    if (missing) return true;
    if (!PyNumber_Check(o)) return false;  // numpy scalars, Decimal, ...: compared with 0
    nb::object zero = nb::int_(0);
    int eq = PyObject_RichCompareBool(o, zero.ptr(), Py_EQ);
    if (eq < 0) {
        PyErr_Clear();
        return false;
    }
    return eq == 1;
}

// Number of cells of one column that are missing or equal to zero (false
// included); text and dates are never zero. Typed loops over the column's own
// buffers, object cells one by one.
inline Py_ssize_t count_zero_or_missing(nb::handle series) {
    ql::Column c = ql::column(series);
    const Py_ssize_t n = c.size();
    Py_ssize_t count = 0;
    switch (c.kind) {
    case ql::ColKind::Float:
    case ql::ColKind::Int:
    case ql::ColKind::UInt:
    case ql::ColKind::Bool: {
        nb::gil_scoped_release nogil;
        ql::dispatch(c, [&](auto v) {
            using T = decltype(v[0]);
            if (const uint8_t *m = c.mask_data()) {
                const Py_ssize_t ms = c.mask_stride();
                for (Py_ssize_t i = 0; i < n; ++i) count += (m[i * ms] != 0) || v[i] == T(0);
            } else if constexpr (std::is_floating_point_v<T>) {
                for (Py_ssize_t i = 0; i < n; ++i) {
                    T x = v[i];
                    count += (x != x) | (x == T(0));
                }
            } else {
                for (Py_ssize_t i = 0; i < n; ++i) count += v[i] == T(0);
            }
        });
        return count;
    }
    case ql::ColKind::Category: {
        // which categories equal zero, then one pass over the codes
        nb::object isna = scan_refs.pd().attr("isna");
        std::vector<uint8_t> zero;
        for (nb::handle cat : c.categories) zero.push_back(object_zero_or_missing(cat.ptr(), isna));
        for (Py_ssize_t i = 0; i < n; ++i) {
            int64_t code = c.category_code(i);
            count += code < 0 || zero[size_t(code)];
        }
        return count;
    }
    case ql::ColKind::Object: {
        nb::object isna = scan_refs.pd().attr("isna");
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (c.has_missing_mask() && c.mask_data()[i * c.mask_stride()]) {
                ++count;
                continue;
            }
            PyObject *o = c.object(i);
            count += o ? object_zero_or_missing(o, isna) : 1;
        }
        return count;
    }
    default:  // text, datetimes, timedeltas: only missing cells count
        for (Py_ssize_t i = 0; i < n; ++i) count += c.missing(i);
        return count;
    }
}

// One issue per entry of `values` (column -> value) that `flagged` picks, named
// `issue_name` with `interval` as threshold and the value as measure value
// (`per_column`: the column is the issue's feature); every other entry counts
// as tested on `agg`.
inline nb::list threshold_issues(nb::handle values, const char *issue_name, nb::handle interval, nb::handle agg,
                                 const std::function<bool(nb::handle)> &flagged, bool per_column = true) {
    nb::object builder = scan_refs.issues().attr("IssueBuilder")();
    nb::list issues;
    for (auto [name, value] : ql::checked<nb::dict>(values, "values")) {
        if (!flagged(value)) {
            agg.attr("add_issue_tested")();
            continue;
        }
        builder.attr("reset")();
        if (per_column) builder.attr("add_feature_name")(name);
        builder.attr("add_measure")(nb::none(), value);
        builder.attr("add_issue_name")(issue_name);
        builder.attr("add_segment")("all");
        builder.attr("add_threshold")(interval);
        nb::object issue = builder.attr("build")();
        issues.append(issue);
        agg.attr("add_issue_found")(issue);
    }
    return issues;
}

// The result of a data-quality threshold scan over `values` (column -> value,
// or one entry for the whole dataset): the segment "all" tagged `tag`, one
// aggregate over (0, threshold) and an issue for each value `flagged` picks,
// logged as "Found <count> <found>" with the threshold.
inline nb::object threshold_result(nb::handle log, nb::handle values, const char *tag, const char *issue_name,
                                   nb::handle threshold, const std::function<bool(nb::handle)> &flagged,
                                   bool per_column, const char *found) {
    nb::object segment = segment_all(tag_set({tag}));
    nb::object interval = nb::make_tuple(0, threshold);
    nb::object agg = aggregate(issue_name, interval);
    nb::list issues = threshold_issues(values, issue_name, interval, agg, flagged, per_column);
    log.attr("info")(nb::str("Found {} ").format(nb::len(issues)) + nb::str(found).format(threshold));
    nb::list aggs;
    aggs.append(agg);
    return scan_result(segment, issues, aggs);
}

}  // namespace quor::scans
