// quor_lumbrel.engine.anomaly_detection.core.wrapper_rules_helpers: the
// association statistics of the rule engine's feature reduction.
//
// The figures are compared with fixed thresholds, so their last bits must not
// depend on how they are computed: every accumulator adds element by element
// in index order (a table row by row), ranks are dense, Kruskal-Wallis has no
// tie correction and its rank sums are NumPy's pairwise sums. Within those
// rules the loops run natively; the Spearman matrix ranks each column once
// and keeps each column's mean and squared deviations, which are the very
// values every cell of its row and column would compute again.
#include "quor_lumbrel/core/measures/kernels.h"
#include "ql/checked.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/pairwise_sum.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref stats{"stats", "scipy.stats"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.anomaly_detection.core.wrapper_rules_helpers");
}  // namespace


namespace {
namespace nb = nanobind;
using ql_measures::doubles;

nb::object f64(double v) { return S.np().attr("float64")(v); }

// NumPy's error for reading position 0 of an empty array.
[[noreturn]] void no_first_position() {
    throw nb::index_error("index 0 is out of bounds for axis 0 with size 0");
}

// Dense ranks from 1; NaN sorts last and, being unequal to everything, opens
// a new rank each time.
void dense_ranks(const double *a, size_t n, size_t stride, double *out) {
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        double u = a[x * stride], v = a[y * stride];
        if (std::isnan(v)) return !std::isnan(u);
        return u < v;
    });
    double rank = 1.0;
    out[order[0]] = rank;
    for (size_t i = 1; i < n; ++i) {
        if (a[order[i] * stride] != a[order[i - 1] * stride]) rank += 1.0;
        out[order[i]] = rank;
    }
}

struct Centred {
    std::vector<double> diff;
    double sq = 0.0;
};

Centred centre(const double *x, size_t n) {
    double mean = 0.0;
    for (size_t i = 0; i < n; ++i) mean += x[i];
    mean /= double(n);
    Centred c;
    c.diff.resize(n);
    for (size_t i = 0; i < n; ++i) {
        c.diff[i] = x[i] - mean;
        c.sq += c.diff[i] * c.diff[i];
    }
    return c;
}

// The two-pass coefficient; 0.0 when either side does not vary.
bool pearson(const Centred &x, const Centred &y, double &r) {
    double num = 0.0;
    for (size_t i = 0; i < x.diff.size(); ++i) num += x.diff[i] * y.diff[i];
    double den = std::sqrt(x.sq * y.sq);
    if (den == 0.0) return false;
    r = num / den;
    return true;
}

[[noreturn]] void raise(PyObject *type, const std::string &text) {
    PyErr_SetString(type, text.c_str());
    throw nb::python_error();
}

// The coefficient of x and y over the first len(x) positions of y, as the
// element loop reads them: a shorter y fails at its first missing position.
nb::object coefficient(const std::vector<double> &x, const std::vector<double> &y) {
    size_t n = x.size();
    if (n == 0) raise(PyExc_ZeroDivisionError, "float division by zero");
    if (y.size() < n)
        raise(PyExc_IndexError, "index " + std::to_string(y.size()) + " is out of bounds for axis 0 with size " +
                                    std::to_string(y.size()));
    double r;
    if (!pearson(centre(x.data(), n), centre(y.data(), n), r)) return nb::float_(0.0);
    return f64(r);
}

std::vector<double> dense_ranks_of(const std::vector<double> &v) {
    if (v.empty()) no_first_position();
    std::vector<double> out(v.size());
    dense_ranks(v.data(), v.size(), 1, out.data());
    return out;
}

nb::object rankdata(nb::handle a) { return ql::to_numpy(dense_ranks_of(doubles(a))); }

nb::object pearson_corr(nb::handle x, nb::handle y) { return coefficient(doubles(x), doubles(y)); }

nb::object spearman_corr(nb::handle x, nb::handle y) {
    std::vector<double> xr = dense_ranks_of(doubles(x));
    return coefficient(xr, dense_ranks_of(doubles(y)));
}

nb::object spearman_corr_matrix(nb::handle data) {
    nb::object arr = S.np().attr("ascontiguousarray")(data, nb::arg("dtype") = "float64");
    nb::tuple shape = ql::checked<nb::tuple>(arr.attr("shape"), "shape");
    if (nb::len(shape) < 2) raise(PyExc_IndexError, "tuple index out of range");
    size_t rows = ql::as_integer<size_t>(shape[0]), vars = ql::as_integer<size_t>(shape[1]);
    if (nb::len(shape) > 2) raise(PyExc_ValueError, "data must be a two-dimensional array");
    if (vars > 0 && rows == 0) no_first_position();
    auto view = nb::cast<nb::ndarray<const double, nb::ndim<2>, nb::c_contig>>(arr);
    std::vector<double> out(vars * vars);
    {
        nb::gil_scoped_release nogil;
        const double *a = view.data();
        std::vector<Centred> cols(vars);
        std::vector<double> ranks(rows);
        for (size_t j = 0; j < vars; ++j) {
            dense_ranks(a + j, rows, vars, ranks.data());
            cols[j] = centre(ranks.data(), rows);
        }
        for (size_t i = 0; i < vars; ++i)
            for (size_t j = i; j < vars; ++j) {
                double r = 0.0;
                if (!pearson(cols[i], cols[j], r)) r = 0.0;
                out[i * vars + j] = out[j * vars + i] = r;
            }
    }
    return ql::to_numpy(std::move(out)).attr("reshape")(vars, vars);
}

// A two-way table as float64 cells, row by row.
struct Table {
    std::vector<double> cells;
    size_t rows = 0, cols = 0;
};

Table table(nb::handle observed) {
    nb::object arr = S.np().attr("asarray")(observed);
    size_t nd = ql::as_integer<size_t>(arr.attr("ndim"));
    if (nd < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(nd) + ")");
    if (nd > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    nb::tuple shape = ql::checked<nb::tuple>(arr.attr("shape"), "shape");
    Table t;
    t.rows = ql::as_integer<size_t>(shape[0]);
    t.cols = ql::as_integer<size_t>(shape[1]);
    t.cells = doubles(arr);
    return t;
}

double total(const Table &t) {
    double n = 0.0;
    for (double c : t.cells) n += c;
    return n;
}

// Pearson's chi-squared without continuity correction; cells whose expected
// count is 0 or NaN add nothing. `added` tells whether any cell did.
double chi2(const Table &t, bool &added) {
    double n = total(t);
    std::vector<double> row(t.rows, 0.0), col(t.cols, 0.0);
    for (size_t i = 0; i < t.rows; ++i)
        for (size_t j = 0; j < t.cols; ++j) {
            row[i] += t.cells[i * t.cols + j];
            col[j] += t.cells[i * t.cols + j];
        }
    double s = 0.0;
    added = false;
    for (size_t i = 0; i < t.rows; ++i)
        for (size_t j = 0; j < t.cols; ++j) {
            double expected = row[i] * col[j] / n;
            if (expected > 0) {
                double d = t.cells[i * t.cols + j] - expected;
                s += d * d / expected;
                added = true;
            }
        }
    return s;
}

nb::object chi2_contingency(nb::handle observed) {
    bool added;
    double s = chi2(table(observed), added);
    return added ? f64(s) : nb::float_(0.0);
}

nb::object cramers_v(nb::handle confusion_matrix) {
    Table t = table(confusion_matrix);
    bool added;
    double c2 = chi2(t, added);
    double n = total(t);
    if (n <= 1) return nb::float_(0.0);
    double r = double(t.rows), k = double(t.cols);
    double phi2corr = c2 / n - ((k - 1) * (r - 1)) / (n - 1);
    if (phi2corr < 0) phi2corr = 0.0;
    double rcorr = r - (r - 1) * (r - 1) / (n - 1);
    double kcorr = k - (k - 1) * (k - 1) / (n - 1);
    double den = std::min(rcorr - 1, kcorr - 1);
    if (den <= 0) return nb::float_(0.0);
    return f64(std::sqrt(phi2corr / den));
}

// Average ranks from 1 over all values; with a NaN among them every rank is
// NaN, as SciPy's rankdata propagates it.
std::vector<double> average_ranks(const std::vector<double> &v) {
    size_t n = v.size();
    std::vector<double> out(n);
    for (double x : v)
        if (std::isnan(x)) {
            std::fill(out.begin(), out.end(), std::nan(""));
            return out;
        }
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
    for (size_t s = 0; s < n;) {
        size_t e = s + 1;
        while (e < n && v[order[e]] == v[order[s]]) ++e;
        double rank = 0.5 * (double(e) + double(s) + 1.0);
        for (size_t i = s; i < e; ++i) out[order[i]] = rank;
        s = e;
    }
    return out;
}

nb::object kruskal_wallis_test(nb::handle groups) {
    nb::list gl = ql::to_list(groups);
    size_t g = nb::len(gl);
    double nan = std::nan("");
    if (g < 2) return nb::make_tuple(nan, nan);
    std::vector<std::vector<double>> values;
    std::vector<double> all;
    for (nb::handle grp : gl) {
        values.push_back(doubles(grp));
        all.insert(all.end(), values.back().begin(), values.back().end());
    }
    size_t N = all.size();
    if (N == 0) raise(PyExc_ZeroDivisionError, "division by zero");
    double sum_sq = 0.0;
    {
        nb::gil_scoped_release nogil;
        std::vector<double> ranks = average_ranks(all);
        size_t start = 0;
        for (const auto &grp : values) {
            size_t n = grp.size();
            double rank_sum = ql::pairwise_sum(ranks.data() + start, Py_ssize_t(n));
            if (n == 0) rank_sum = 0.0;
            sum_sq += rank_sum * rank_sum / double(n);
            start += n;
        }
    }
    double Nd = double(N);
    double h = (12.0 / double(N * (N + 1))) * sum_sq - 3.0 * (Nd + 1.0);
    nb::object cdf = S.stats().attr("chi2").attr("cdf")(h, g - 1);
    double p = 1.0 - ql::to_double(cdf);
    return nb::make_tuple(f64(h), f64(p));
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.anomaly_detection.core.wrapper_rules_helpers", m) {
    m.attr("np") = ql::imp("numpy");
    m.attr("stats") = ql::imp("scipy.stats");
    nb::object ndarray = nb::str("np.ndarray"), float_t = nb::str("float");
    ql::def(m, "_spearman_corr_matrix", &spearman_corr_matrix, nb::arg("data"),
            ql::hints({{"data", ndarray}, {"return", ndarray}}),
            "Spearman correlation (dense ranks) of every pair of columns of data.");
    ql::def(m, "_spearman_corr", &spearman_corr, nb::arg("x"), nb::arg("y"),
            ql::hints({{"x", ndarray}, {"y", ndarray}, {"return", float_t}}),
            "Spearman correlation of x and y over dense ranks.");
    ql::def(m, "_rankdata", &rankdata, nb::arg("a"), ql::hints({{"a", ndarray}, {"return", ndarray}}),
            "Dense ranks of a, starting at 1.");
    ql::def(m, "_pearson_corr", &pearson_corr, nb::arg("x"), nb::arg("y"),
            ql::hints({{"x", ndarray}, {"y", ndarray}, {"return", float_t}}),
            "Two-pass Pearson correlation; 0.0 when either side does not vary.");
    ql::def(m, "_chi2_contingency", &chi2_contingency, nb::arg("observed"),
            ql::hints({{"observed", ndarray}, {"return", float_t}}),
            "Pearson chi-squared statistic of a two-way table, without continuity correction.");
    ql::def(m, "_cramers_v", &cramers_v, nb::arg("confusion_matrix"),
            ql::hints({{"confusion_matrix", ndarray}, {"return", float_t}}), "Bias-corrected Cramer's V of a table.");
    ql::def(m, "_kruskal_wallis_test", &kruskal_wallis_test, nb::arg("groups"),
            ql::hints({{"groups", nb::str("list")}, {"return", nb::str("tuple")}}),
            "Kruskal-Wallis H statistic (no tie correction) and its chi-squared p-value.");
}
