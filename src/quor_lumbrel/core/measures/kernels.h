// Native kernels of the correlation and drift measures: category codes,
// Pearson's coefficient, Cramér's V of a count table, Mann-Whitney U by
// merge counts and the Kruskal-Wallis H with tie correction. Segment searches
// call the measures per candidate segment and feature, so they must be cheap
// on small inputs and stream on large ones.
#pragma once
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/hash_count.h"
#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ql_measures {
namespace nb = nanobind;

inline nb::object numpy() { return ql::imp("numpy"); }

// The values of any list-like as float64, converted by NumPy (as its
// statistics functions convert them) and read through a column view.
inline std::vector<double> doubles(nb::handle x) {
    nb::object arr = numpy().attr("asarray")(x, nb::arg("dtype") = "float64");
    if (ql::as_integer<int>(arr.attr("ndim")) != 1) arr = arr.attr("ravel")();
    ql::Column c = ql::column(arr);
    std::vector<double> out((size_t)c.size());
    ql::dispatch(c, [&](auto v) {
        for (Py_ssize_t i = 0; i < v.size(); ++i) out[(size_t)i] = (double)v[i];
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

// Codes of Python objects, keyed by the interpreter's equality.
class ObjectCoder {
public:
    int32_t code(PyObject *v, Codes &out) {
        if (is_missing(v)) return -1;
        PyObject *slot = PyDict_GetItemWithError(index_.ptr(), v);
        if (slot) return (int32_t)PyLong_AsLong(slot);
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object c = nb::int_(out.levels);
        if (PyDict_SetItem(index_.ptr(), v, c.ptr()) < 0) throw nb::python_error();
        return out.levels++;
    }

private:
    nb::dict index_;
};

inline Codes factorize_objects(nb::handle values) {
    Codes out;
    nb::object items = (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) ? nb::borrow(values)
                       : nb::hasattr(values, "tolist")                               ? values.attr("tolist")()
                                                                                     : nb::object(ql::to_list(values));
    nb::object seq = nb::steal(PySequence_Fast(items.ptr(), "expected a sequence"));
    if (!seq.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject **item = PySequence_Fast_ITEMS(seq.ptr());
    out.code.resize((size_t)n);
    ObjectCoder coder;
    for (Py_ssize_t i = 0; i < n; ++i) out.code[(size_t)i] = coder.code(item[i], out);
    return out;
}

// Reads numpy arrays and pandas columns (numeric, nullable, categorical,
// Arrow or object text) through the toolkit's column views; lists and
// anything the views cannot read go through the interpreter's objects.
inline Codes factorize(nb::handle values) {
    if (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) return factorize_objects(values);
    ql::Column c;
    try {
        c = ql::column(values);
    } catch (nb::python_error &e) {
        return factorize_objects(values);
    } catch (nb::builtin_exception &) {
        return factorize_objects(values);
    }
    Codes out;
    const Py_ssize_t n = c.size();
    out.code.assign((size_t)n, -1);
    if (c.kind == ql::ColKind::String && c.arrow_backed()) {
        std::unordered_map<std::string_view, int32_t> index;
        c.for_each_text([&](Py_ssize_t i, std::string_view text) {
            auto [it, fresh] = index.try_emplace(text, out.levels);
            if (fresh) ++out.levels;
            out.code[(size_t)i] = it->second;
        });
        return out;
    }
    if (c.kind == ql::ColKind::String || c.kind == ql::ColKind::Object) {
        ObjectCoder coder;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = c.object(i);
            if (!v) return factorize_objects(values);
            if (!c.missing(i)) out.code[(size_t)i] = coder.code(v, out);
        }
        return out;
    }
    // Categorical codes and numbers alike: renumbered in order of first appearance.
    ql::HashCounter index;
    const bool fl = c.code == 'f';
    ql::for_each_present(c, [&](Py_ssize_t i, auto v) {
        uint64_t key = fl ? ql::double_key((double)v) : (uint64_t)(int64_t)v;
        out.code[(size_t)i] = (int32_t)index.slot(key);
    });
    out.levels = (int32_t)index.size();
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
    // (value, group) pairs sorted together: one cache-friendly sort
    std::vector<std::pair<double, int32_t>> v;
    v.reserve(y.size());
    for (size_t i = 0; i < y.size(); ++i)
        if (code[i] >= 0) {
            if (std::isnan(y[i])) return std::nan("");
            v.emplace_back(y[i], code[i]);
        }
    std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    const double N = (double)v.size();
    std::vector<double> rank_sum((size_t)groups, 0.0), count((size_t)groups, 0.0);
    double ties = 0;
    for (size_t s = 0; s < v.size();) {
        size_t e = s;
        while (e < v.size() && v[e].first == v[s].first) ++e;
        const double mid = ((double)s + (double)e + 1.0) / 2.0;  // average of ranks s+1 .. e
        const double t = (double)(e - s);
        ties += t * t * t - t;
        for (size_t j = s; j < e; ++j) rank_sum[(size_t)v[j].second] += mid, count[(size_t)v[j].second] += 1;
        s = e;
    }
    double ssbn = 0;
    for (int32_t g = 0; g < groups; ++g) ssbn += rank_sum[(size_t)g] * rank_sum[(size_t)g] / count[(size_t)g];
    double h = 12.0 / (N * (N + 1.0)) * ssbn - 3.0 * (N + 1.0);
    const double correction = 1.0 - ties / (N * N * N - N);
    return h / correction;
}

// One bin's term of psi (expected share first); an empty share counts as 0.0001.
inline double psi_term(double e, double a) {
    if (a == 0) a = 0.0001;
    if (e == 0) e = 0.0001;
    return (e - a) * std::log(e / a);
}

// scipy.special.rel_entr
inline double rel_entr(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return std::nan("");
    if (x > 0 && y > 0) return x * std::log(x / y);
    if (x == 0 && y >= 0) return 0;
    return INFINITY;
}

// The Jensen-Shannon distance of two share lists of one length as
// scipy.spatial.distance.jensenshannon computes it with the natural
// logarithm: each list scaled to sum 1 first.
inline double js_of_shares(const double *p, const double *q, size_t n) {
    double sp = 0, sq = 0;
    for (size_t i = 0; i < n; ++i) sp += p[i], sq += q[i];
    double left = 0, right = 0;
    for (size_t i = 0; i < n; ++i) {
        const double pi = p[i] / sp, qi = q[i] / sq, m = (pi + qi) / 2.0;
        left += rel_entr(pi, m);
        right += rel_entr(qi, m);
    }
    return std::sqrt((left + right) / 2.0);
}

}  // namespace ql_measures
