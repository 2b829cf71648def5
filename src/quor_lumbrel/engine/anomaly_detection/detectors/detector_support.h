// What the detector modules share: the column choices, native row masks over
// the column views, and the reporting of outlier rows by label.
#pragma once
#include <cmath>
#include <vector>

#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/state.h"
#include "quor_lumbrel/engine/typed_members.h"

namespace quor::detectors {
namespace nb = nanobind;

// The types of the parameters the detectors share, by name.
inline ql::hints detector_hints(quor::typed::Own own = {}) {
    return quor::typed::merged({{"data", "pandas.DataFrame"},
                                {"test_type", "str"},
                                {"threshold", "float"},
                                {"mostly_threshold", "float"},
                                {"pattern_threshold", "float"},
                                {"date_range_threshold_years", "float"},
                                {"corr_threshold", "float"},
                                {"method", "str"},
                                {"n_estimators", "int"},
                                {"iqr_multiplier", "float"},
                                {"mad_threshold", "float"},
                                {"features", "list[Hashable] | None"}},
                               own);
}

// What these helpers call outside themselves, resolved once on first use. The
// detectors' package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.engine.anomaly_detection.detectors.
struct DetectorRefs {
    ql::Ref pd{"pd", "pandas"};
    ql::Ref api_types{"api_types", "pandas.api.types"};
};
inline ql::ModuleState<DetectorRefs> detector_refs("quor_lumbrel.engine.anomaly_detection.detectors");

// The labels of the columns whose dtype passes `test` (a pandas type test), in
// frame order. The dtypes are tested, not the columns: no Series per column.
inline nb::list columns_where(nb::handle data, const char *test) {
    nb::object pass = detector_refs.api_types().attr(test);
    nb::list out;
    nb::object labels = data.attr("columns");
    Py_ssize_t i = 0;
    for (nb::handle dtype : data.attr("dtypes")) {
        if (ql::truth(pass(dtype))) out.append(labels[nb::int_(i)]);
        ++i;
    }
    return out;
}

// A statistic as a double; pandas' missing marker (what the masked and Arrow
// dtypes return for a column without values) reads as NaN.
inline double number(nb::handle h) {
    if (h.is(detector_refs.pd().attr("NA"))) return std::numeric_limits<double>::quiet_NaN();
    return ql::to_double(h);
}

inline nb::list numeric_columns(nb::handle, nb::handle data) { return columns_where(data, "is_numeric_dtype"); }

// A column whose values the native loops read as numbers (numpy or masked
// buffers of floats, integers or booleans); other numeric kinds (complex,
// Arrow-backed numbers) take pandas' own operations.
inline bool fixed_width(nb::handle series, ql::Column &out) {
    try {
        out = ql::column(series);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return false;
    } catch (const nb::builtin_exception &) {
        return false;
    }
    return out.kind == ql::ColKind::Float || out.kind == ql::ColKind::Int || out.kind == ql::ColKind::UInt ||
           out.kind == ql::ColKind::Bool;
}

// The 0-based positions of the present rows whose value passes `keep`, in row order.
template <typename Keep>
std::vector<Py_ssize_t> positions_where(const ql::Column &c, Keep &&keep) {
    std::vector<Py_ssize_t> hits;
    nb::gil_scoped_release nogil;
    ql::for_each_present(c, [&](Py_ssize_t i, auto x) {
        if (keep(double(x))) hits.push_back(i);
    });
    return hits;
}

inline nb::object positions_array(const std::vector<Py_ssize_t> &hits) {
    std::vector<int64_t> v(hits.begin(), hits.end());
    return ql::to_numpy(std::move(v));
}

// The positions of the true entries of a boolean mask (numpy or pandas), ascending.
inline std::vector<Py_ssize_t> true_positions(nb::handle mask) {
    ql::Column c = ql::column(mask);
    std::vector<Py_ssize_t> hits;
    nb::gil_scoped_release nogil;
    ql::dispatch(c, [&](auto v) {
        for (Py_ssize_t i = 0; i < v.size(); ++i)
            if (!c.missing(i) && v[i]) hits.push_back(i);
    });
    return hits;
}

// Adds "outlier_indices", "outlier_values" and "outlier_count" for the rows at
// `hits`: the frame's own labels, the column's values in those rows, the count.
inline void report_rows(nb::dict &record, nb::handle data, nb::handle column, const std::vector<Py_ssize_t> &hits) {
    nb::object at = positions_array(hits);
    nb::list labels = ql::checked<nb::list>(data.attr("index")[at].attr("tolist")(), "tolist()");
    record["outlier_indices"] = labels;
    record["outlier_values"] = column.attr("iloc")[at].attr("tolist")();
    record["outlier_count"] = nb::int_(nb::len(labels));
}

}  // namespace quor::detectors
