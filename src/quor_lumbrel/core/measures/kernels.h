// Native kernels of the correlation and drift measures: category codes,
// Pearson's coefficient, Cramér's V of a count table, Mann-Whitney U by
// merge counts and the Kruskal-Wallis H with tie correction. Segment searches
// call the measures per candidate segment and feature, so they must be cheap
// on small inputs and stream on large ones.
#pragma once
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/hash_count.h"
#include "ql/numeric_view.h"
#include <algorithm>
#include <cmath>
#include <vector>

namespace ql_measures {
namespace nb = nanobind;
using ql::NumericView;
using ql::NumKind;

inline nb::object numpy() { return ql::imp("numpy"); }

// float64 contiguous-or-strided view of any list-like; the conversion is NumPy's.
inline nb::object as_float_array(nb::handle x) { return numpy().attr("asarray")(x, nb::arg("dtype") = "float64"); }

inline std::vector<double> to_doubles(const NumericView &v) {
    std::vector<double> out((size_t)v.rows());
    v.visit([&](auto col) {
        for (Py_ssize_t i = 0; i < col.size; ++i) out[(size_t)i] = (double)col[i];
    });
    return out;
}

// Category codes in order of first appearance, -1 for a missing value (None,
// NaN, pandas NA and NaT): the grouping that pandas' crosstab and groupby use.
struct Codes {
    std::vector<int32_t> code;
    int32_t levels = 0;
};

inline bool is_missing(PyObject *v) {
    if (v == Py_None) return true;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    const char *tn = Py_TYPE(v)->tp_name;
    return std::strcmp(tn, "NAType") == 0 || std::strcmp(tn, "NaTType") == 0;
}

inline Codes factorize(nb::handle values) {
    Codes out;
    if (!PyList_Check(values.ptr()) && !PyTuple_Check(values.ptr())) {
        NumericView v(values);
        if (v.valid() && v.ndim() == 1) {
            out.code.resize((size_t)v.rows());
            ql::HashCounter index;
            const bool fl = ql::is_float_kind(v.kind());
            v.visit([&](auto col) {
                for (Py_ssize_t i = 0; i < col.size; ++i) {
                    if (fl && std::isnan((double)col[i])) {
                        out.code[(size_t)i] = -1;
                        continue;
                    }
                    uint64_t key = fl ? ql::double_key((double)col[i]) : (uint64_t)(int64_t)col[i];
                    out.code[(size_t)i] = (int32_t)index.slot(key);
                }
            });
            out.levels = (int32_t)index.size();
            return out;
        }
    }
    nb::object items;
    if (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr()))
        items = nb::borrow(values);
    else if (nb::hasattr(values, "tolist"))
        items = values.attr("tolist")();
    else
        items = ql::to_list(values);
    nb::object seq = nb::steal(PySequence_Fast(items.ptr(), "expected a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **item = PySequence_Fast_ITEMS(seq.ptr());
    out.code.resize((size_t)n);
    nb::dict index;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = item[i];
        if (is_missing(v)) {
            out.code[(size_t)i] = -1;
            continue;
        }
        PyObject *slot = PyDict_GetItemWithError(index.ptr(), v);
        if (slot) {
            out.code[(size_t)i] = (int32_t)PyLong_AsLong(slot);
        } else {
            if (PyErr_Occurred()) throw nb::python_error();
            nb::object c = nb::int_(out.levels);
            if (PyDict_SetItem(index.ptr(), v, c.ptr()) < 0) throw nb::python_error();
            out.code[(size_t)i] = out.levels++;
        }
    }
    return out;
}

// Pearson's r as np.corrcoef gives it (centred sums, clipped to [-1, 1]).
inline double pearson(const std::vector<double> &x, const std::vector<double> &y) {
    const size_t n = x.size();
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
    mx /= (double)n;
    my /= (double)n;
    double sxx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = x[i] - mx, dy = y[i] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
    if (r > 1.0) r = 1.0;
    if (r < -1.0) r = -1.0;
    return r;
}

// Cramér's V of an r x k count table (row-major), without any correction.
inline double cramers_v(const std::vector<double> &c, size_t r, size_t k) {
    std::vector<double> row(r, 0.0), col(k, 0.0);
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < k; ++j) row[i] += c[i * k + j], col[j] += c[i * k + j];
    double n = 0;
    for (double v : col) n += v;
    double chi2 = 0;
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < k; ++j) {
            const double expected = row[i] * col[j] / n;
            const double d = c[i * k + j] - expected;
            chi2 += d * d / expected;
        }
    const double phi = chi2 / n;
    return std::sqrt(phi / (double)std::min(r - 1, k - 1));
}

// Mann-Whitney U of the first group: pairs where a's value is larger, ties one
// half. Both groups sorted ascending; NaN anywhere gives NaN, as SciPy's
// default policy does.
inline double mann_whitney_u(const std::vector<double> &a, const std::vector<double> &b, bool nan) {
    if (nan) return std::nan("");
    double u = 0;
    size_t lo = 0, hi = 0;  // b[0..lo) < x, b[0..hi) <= x
    for (double x : a) {
        while (lo < b.size() && b[lo] < x) ++lo;
        if (hi < lo) hi = lo;
        while (hi < b.size() && b[hi] <= x) ++hi;
        u += (double)lo + 0.5 * (double)(hi - lo);
    }
    return u;
}

// Kruskal-Wallis H over groups given by codes, with SciPy's tie correction.
inline double kruskal_h(const std::vector<double> &y, const std::vector<int32_t> &code, int32_t groups) {
    std::vector<size_t> idx;
    idx.reserve(y.size());
    for (size_t i = 0; i < y.size(); ++i)
        if (code[i] >= 0) {
            if (std::isnan(y[i])) return std::nan("");
            idx.push_back(i);
        }
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return y[a] < y[b]; });
    const double N = (double)idx.size();
    std::vector<double> rank_sum((size_t)groups, 0.0), count((size_t)groups, 0.0);
    double ties = 0;
    for (size_t s = 0; s < idx.size();) {
        size_t e = s;
        while (e < idx.size() && y[idx[e]] == y[idx[s]]) ++e;
        const double mid = ((double)s + (double)e + 1.0) / 2.0;  // average of ranks s+1 .. e
        const double t = (double)(e - s);
        ties += t * t * t - t;
        for (size_t j = s; j < e; ++j) rank_sum[(size_t)code[idx[j]]] += mid, count[(size_t)code[idx[j]]] += 1;
        s = e;
    }
    double ssbn = 0;
    for (int32_t g = 0; g < groups; ++g) ssbn += rank_sum[(size_t)g] * rank_sum[(size_t)g] / count[(size_t)g];
    double h = 12.0 / (N * (N + 1.0)) * ssbn - 3.0 * (N + 1.0);
    const double correction = 1.0 - ties / (N * N * N - N);
    return h / correction;
}

}  // namespace ql_measures
