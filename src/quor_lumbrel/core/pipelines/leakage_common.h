// What the fixed-measure and the custom-measure leakage steps share: the data
// part, the per-segment and per-feature pass with its issue rule, the row
// lists and the issue summary in the store.
//
// Feature columns are taken one by one from the data frame, so a text feature
// never makes the numeric features an object matrix. A segment too small for
// an issue is not reported as leaking: its rows read "no_issue" and it stays
// out of the issue lists. The issue summary is a data frame of the target and
// demographic issue rows that the store holds, rebuilt by every leakage step,
// so it neither grows across runs nor aliases another list; rows that other
// steps wrote there stay before them.
#pragma once
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "quor_lumbrel/core/measures/kernels.h"
#include "quor_lumbrel/core/measures/pairs.h"
#include "quor_lumbrel/core/pipelines/issues_summary.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.core.pipelines.
struct LeakageCommonState {
    ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};
    ql::Ref IssueBuilder{"IssueBuilder", "quor_lumbrel.core.issues", "IssueBuilder"};
    ql::Ref np{"np", "numpy"};
    ql::Ref isna{"isna", "pandas", "isna"};
};
inline ql::ModuleState<LeakageCommonState> leakage_common_state("quor_lumbrel.core.pipelines");
}  // namespace quor

namespace quor::leakage {
namespace nb = nanobind;

// The six fields of a leakage row, in order (the row type's fields and the
// issue summary's columns).
inline nb::list row_fields() {
    nb::list fields;
    for (const char *f : {"segment_label", "feature_name", "issue_measure_value", "issue_name", "group_volume",
                          "group_volume_issue"})
        fields.append(f);
    return fields;
}

struct Kind {
    const char *step_name;  // in the thresholds rows and messages
    const char *tag;
    const char *stem;  // "target_leakage" / "demographic_leakage"
    bool demographic;
    std::string issue() const { return std::string(stem) + "_issue"; }
};

inline const Kind TARGET{"TargetLeakageStep", "Identify Data Leakage - Target leakage", "target_leakage", false};
inline const Kind DEMOGRAPHIC{"DemographicLeakageStep", "Identify Data Leakage - Demographic leakage",
                              "demographic_leakage", true};

// A numeric column as doubles, read once; empty `ok` for other columns.
struct Typed {
    bool ok = false;
    std::vector<double> v;
};

inline Typed typed(nb::handle arr) {
    Typed t;
    if (ql::as_integer<int>(arr.attr("ndim")) != 1) return t;
    ql::Column c = ql::column(arr);
    if (c.kind != ql::ColKind::Float && c.kind != ql::ColKind::Int && c.kind != ql::ColKind::UInt &&
        c.kind != ql::ColKind::Bool)
        return t;
    t.v.resize((size_t)c.size());
    ql::dispatch(c, [&](auto v) {
        for (Py_ssize_t i = 0; i < v.size(); ++i) t.v[(size_t)i] = (double)v[i];
    });
    t.ok = true;
    return t;
}

inline bool is_text(nb::handle arr) {
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    return kind == "O" || kind == "U" || kind == "S";
}

// A two-valued text column as the numbers the numeric measures need: 1.0 for
// `one` (the privileged group, the positive outcome; without one, the larger
// value), 0.0 for the other value, NaN where the value is missing, as in a
// number column with gaps. Other columns are passed unchanged.
inline nb::object numeric_if_binary_text(nb::handle arr, nb::handle one, bool in_list) {
    if (!is_text(arr)) return nb::borrow(arr);
    nb::object np = quor::leakage_common_state.np.get();
    nb::object missing = quor::leakage_common_state.isna()(arr);
    const bool gaps = ql::truth(missing.attr("any")());
    nb::object present = gaps ? nb::object(arr[missing.attr("__invert__")()]) : nb::borrow(arr);
    nb::object levels = np.attr("unique")(np.attr("asarray")(present, nb::arg("dtype") = "str"));
    if (nb::len(levels) > 2) return nb::borrow(arr);
    nb::object hit;
    if (one.is_valid() && !one.is_none()) hit = in_list ? np.attr("isin")(arr, one) : nb::object(nb::steal(
        PyObject_RichCompare(arr.ptr(), one.ptr(), Py_EQ)));
    else if (nb::len(levels) == 0) hit = np.attr("zeros")(nb::len(arr));
    else hit = nb::steal(PyObject_RichCompare(np.attr("asarray")(arr, nb::arg("dtype") = "str").ptr(),
                                               levels[nb::int_(-1)].ptr(), Py_EQ));
    if (!hit.is_valid()) throw nb::python_error();
    nb::object numbers = np.attr("asarray")(hit, nb::arg("dtype") = "float64");
    return gaps ? np.attr("where")(missing, np.attr("nan"), numbers) : numbers;
}

struct Data {
    nb::list columns;  // one array per feature_names entry
    nb::object compared, rows_all;
    std::vector<Typed> typed_columns;
    Typed typed_compared;
};

// Pearson's r of two typed columns over the given rows where both values are
// finite (a gap or an infinity breaks its arithmetic); equal to
// np.corrcoef(a, b)[0][1] (and to the registered pearsons(a, b)) on those
// pairs, NaN below two of them.
inline nb::object native_pearson(const Typed &a, const Typed &b, const std::vector<int64_t> &rows) {
    if (rows.size() < 2) return nb::float_(NAN);
    std::vector<double> x(rows.size()), y(rows.size());
    bool finite = true;
    for (size_t k = 0; k < rows.size(); ++k) {
        x[k] = a.v[(size_t)rows[k]], y[k] = b.v[(size_t)rows[k]];
        finite &= std::isfinite(x[k] - y[k]);  // NaN for a gap or an infinity on either side
    }
    if (!finite) {
        size_t kept = 0;
        for (size_t k = 0; k < x.size(); ++k)
            if (std::isfinite(x[k]) && std::isfinite(y[k])) x[kept] = x[k], y[kept] = y[k], ++kept;
        x.resize(kept), y.resize(kept);
        if (kept < 2) return nb::float_(NAN);
    }
    return nb::float_(ql_measures::pearson(x, y));
}

// Cramér's V of two columns' category codes (made once per column) over the
// given rows, built exactly as the registered cramersv builds it: table rows
// and columns in order of first appearance in the segment, missing values
// left out.
inline nb::object native_cramers_v(const ql_measures::Codes &a, const ql_measures::Codes &b,
                                   const std::vector<int64_t> &rows) {
    if (rows.size() < 2) return nb::float_(NAN);
    std::vector<int32_t> rmap((size_t)a.levels, -1), cmap((size_t)b.levels, -1);
    int32_t r = 0, k = 0;
    for (int64_t i : rows) {
        int32_t x = a.code[(size_t)i], y = b.code[(size_t)i];
        if (x < 0 || y < 0) continue;
        if (rmap[(size_t)x] < 0) rmap[(size_t)x] = r++;
        if (cmap[(size_t)y] < 0) cmap[(size_t)y] = k++;
    }
    if (k < 2 || r < 2) return nb::float_(NAN);
    std::vector<double> cells((size_t)r * (size_t)k, 0.0);
    for (int64_t i : rows) {
        int32_t x = a.code[(size_t)i], y = b.code[(size_t)i];
        if (x >= 0 && y >= 0) cells[(size_t)rmap[(size_t)x] * (size_t)k + (size_t)cmap[(size_t)y]] += 1.0;
    }
    return nb::float_(ql_measures::cramers_v(cells, (size_t)r, (size_t)k));
}

// The rank-biserial correlation of y between the categories of x over the
// given rows where both values are present, as the registered rankbiserial
// computes it on those pairs: categories in order of first appearance among
// them, every pair from its Mann-Whitney U, the largest absolute value with
// its sign (the earliest pair on ties). The segment's codes are renumbered by
// first appearance for the kernel.
inline nb::object native_rankbiserial(const ql_measures::Codes &x, const Typed &y, const std::vector<int64_t> &rows) {
    if (rows.size() < 2) return nb::float_(NAN);
    std::vector<int32_t> local((size_t)x.levels, -1), code;
    std::vector<double> values;
    code.reserve(rows.size()), values.reserve(rows.size());
    int32_t levels = 0;
    for (int64_t r : rows) {
        const size_t i = (size_t)r;
        const int32_t c = x.code[i];
        if (c < 0 || std::isnan(y.v[i])) continue;
        if (local[(size_t)c] < 0) local[(size_t)c] = levels++;
        code.push_back(local[(size_t)c]);
        values.push_back(y.v[i]);
    }
    if (levels < 2) return nb::float_(NAN);
    return nb::float_(quor::kernels::rank_biserial(code.data(), levels, values.data(), values.size()));
}

// Category codes of columns, made on first use and kept for the run.
struct CodeCache {
    std::vector<std::unique_ptr<ql_measures::Codes>> slots;
    const ql_measures::Codes &get(size_t i, nb::handle column) {
        if (slots.size() <= i) slots.resize(i + 1);
        if (!slots[i]) slots[i] = std::make_unique<ql_measures::Codes>(ql_measures::factorize(column));
        return *slots[i];
    }
};

inline nb::object native_pearson(const Data &d, size_t i, const std::vector<int64_t> &rows) {
    return native_pearson(d.typed_columns[i], d.typed_compared, rows);
}

// A frame's column as the array the measures read. Time points with a time
// zone come as naive ones (UTC): their array is then one of dates, which the
// measures leave out as they do naive dates, not one of objects. A nullable
// column's gaps (pandas' NA) come as NaN or None, which the measures leave out.
inline nb::object column_array(nb::handle frame, nb::handle name) {
    return ql::naive_times(ql::numpy_missing(frame[name])).attr("to_numpy")();
}

// The part in use (validation when the training part has no rows), one
// column at a time, and the compared column: target or protected values.
inline Data part_data(nb::handle store, nb::handle ds, const Kind &k) {
    bool training = ql::to_long(ds.attr("number_of_training_samples")) > 0;
    std::string suffix = training ? "_training" : "_validation";
    nb::object x = ds.attr(("features" + suffix).c_str());
    Data d;
    for (nb::handle name : ds.attr("feature_names")) d.columns.append(column_array(x, name));
    d.compared = ds.attr(((k.demographic ? "protected" : "target") + suffix).c_str()).attr("to_numpy")();
    d.rows_all = quor::leakage_common_state.np().attr("arange")(nb::len(x));
    // a two-valued text compared column goes to the measures as its indicator
    nb::object bp = nb::getattr(store, "bias_params", nb::none());
    nb::object one = bp.is_none() ? nb::none()
                                  : nb::object(bp.attr(k.demographic ? "privileged" : "positive_outcome_label"));
    d.compared = numeric_if_binary_text(d.compared, one, k.demographic);
    for (nb::handle col : d.columns) d.typed_columns.push_back(typed(col));
    d.typed_compared = typed(d.compared);
    return d;
}

inline bool is_nan(nb::handle v) {
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return std::isnan(d);
}

inline void record_thresholds(nb::handle self, nb::handle store, const Kind &k, const char *metric_attr) {
    store.attr("set_default")("thresholds", nb::list());
    nb::object th = store.attr("thresholds");
    for (const char *a : {"group_threshold", "issue_threshold"})
        th.attr("append")(nb::make_tuple(nb::str(k.step_name), nb::str(a), self.attr(a)));
    th.attr("append")(nb::make_tuple(nb::str(k.step_name), nb::str("issue_metric"), self.attr(metric_attr)));
}

// One measurement: the measure callable (kept on issues and aggregates), the
// key of its aggregate and the signed value.
struct Measured {
    nb::object measure, key, value;
};
// One segment's rows: as a NumPy index array (gathers for the measure
// callables) and as native indices (the typed fast paths).
struct Rows {
    const Data &data;
    nb::object index;
    std::vector<int64_t> native;
    nb::object compared_cache;
    nb::object column(size_t i) const { return data.columns[i][index]; }
    nb::object compared() {
        if (!compared_cache.is_valid()) compared_cache = data.compared[index];
        return compared_cache;
    }
    bool numeric(size_t i) const { return data.typed_columns[i].ok && data.typed_compared.ok; }
};
using MeasureFn = std::function<Measured(size_t i, nb::handle feature, Rows &rows)>;
// The aggregate for a measurement (created and registered by the caller's rule).
using AggregateFn = std::function<nb::object(const Measured &)>;

// Which of the columns hold dates or durations: a measure of association
// reads them as one category per day (nearly every row its own), which ties
// them to anything, so they are left out of these measures, each said once.
inline std::vector<bool> time_columns(nb::handle columns, nb::handle names, nb::handle log, const char *what) {
    std::vector<bool> out;
    size_t i = 0;
    for (nb::handle column : columns) {
        const char *times = ql::time_values(column);
        out.push_back(times != nullptr);
        if (times)
            log.attr("warning")("%s of feature %r not computed: its values are %ss", nb::str(what), names[nb::int_(i)],
                                nb::str(times));
        ++i;
    }
    return out;
}

// The pass over segments and features; stores the row lists and the summary
// and returns nothing. `row_cls` builds a row from its six fields.
inline void run_pass(nb::handle log, nb::handle pipeline, const Kind &k, nb::handle self, nb::handle row_cls,
                     const MeasureFn &measure, const AggregateFn &aggregate_for) {
    nb::object store = pipeline.attr("store");
    nb::object ds = store.attr("dataset");
    Data d = part_data(store, ds, k);
    nb::object masks = store.attr("segment_masks");
    nb::object ib = quor::leakage_common_state.IssueBuilder()();
    double issue_thr = ql::to_double(self.attr("issue_threshold"));
    nb::object group_threshold = self.attr("group_threshold");
    double gt = ql::to_double(group_threshold);
    std::string issue = k.issue();
    nb::list rows_out, issues_out;
    std::vector<bool> timed = time_columns(d.columns, ds.attr("feature_names"), log, k.stem);
    for (nb::handle label : masks) {
        nb::object rows = d.rows_all[masks[label]];
        Rows seg{d, rows, {}, nb::object()};
        {
            ql::Column c = ql::column(rows);
            seg.native.resize((size_t)c.size());
            ql::dispatch(c, [&](auto v) {
                for (Py_ssize_t r = 0; r < v.size(); ++r) seg.native[(size_t)r] = (int64_t)v[r];
            });
        }
        size_t volume = seg.native.size();
        nb::object names = ds.attr("feature_names");
        for (size_t i = 0; i < nb::len(names); ++i) {
            if (timed[i]) continue;
            nb::object f = names[i];
            Measured m = measure(i, f, seg);
            nb::object agg = aggregate_for(m);
            bool nan = is_nan(m.value);
            if (nan)
                log.attr("warning")(nb::str("{} of feature {} in segment {} is undefined (NaN); no leakage reported")
                                        .attr("format")(ql::to_str(m.key), f, label));
            bool strong = !nan && std::fabs(ql::to_double(m.value)) > issue_thr;
            bool big_enough = double(volume) >= gt;
            const char *flag = double(volume) > gt ? "no_issue" : "low_volume_group";
            nb::str name = strong && big_enough ? nb::str(issue.c_str()) : nb::str("no_issue");
            if (strong && big_enough) {
                nb::object is = ib.attr("reset")().attr("add_issue_name")(name).attr("add_feature_name")(f)
                                    .attr("add_segment")(label).attr("add_upper_threshold")(self.attr("issue_threshold"))
                                    .attr("add_measure")(m.measure, m.value).attr("build")();
                agg.attr("add_issue_found")(is);
                pipeline.attr("add_issue")(is);
            } else {
                agg.attr("measure") = m.measure;
                agg.attr("add_issue_tested")();
            }
            nb::object row = row_cls.is_none() ? nb::object(nb::make_tuple(label, f, m.value, name, volume, nb::str(flag)))
                                               : nb::object(row_cls(label, f, m.value, name, volume, nb::str(flag)));
            rows_out.append(row);
            if (strong && big_enough) issues_out.append(row);
        }
    }
    store.attr((std::string(k.stem) + "_data").c_str()) = rows_out;
    store.attr((std::string(k.stem) + "_issues").c_str()) = issues_out;
    nb::list summary;
    nb::object has = ql::builtin("hasattr");
    for (const char *key : {"target_leakage_issues", "demographic_leakage_issues"})
        if (ql::truth(has(store, key))) summary.extend(store.attr(key));
    nb::object frame = quor::leakage_common_state.DataFrame().attr("from_records")(summary, nb::arg("columns") = row_fields());
    quor::summary::write_issues_summary(store, log, frame, "issue_name");
}

}  // namespace quor::leakage
