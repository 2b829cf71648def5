// quor_lumbrel.core.measures.measures: correlation and association measures
// of two columns, registered in CORRELATION_MEASURES where they are defined.
//
// Segment searches and leakage checks call these per candidate segment and
// feature pair, so the bodies run natively: Pearson's r over float64 views,
// Cramér's V from native category codes and counts (no crosstab), the
// rank-biserial correlation from one sort per group and merge counts per
// pair, epsilon-squared from one ranking with tie correction. Spearman's rho
// stays SciPy's.
#include "quor_lumbrel/core/measures/kernels.h"
#include "quor_lumbrel/core/registry.h"
#include "ql/checked.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
using namespace ql_measures;

constexpr const char *kMod = "quor_lumbrel.core.measures.measures";
nb::handle g_module;

const double kNaN = std::nan("");

Py_ssize_t length(nb::handle x) {
    Py_ssize_t n = PyObject_Length(x.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// ---- association --------------------------------------------------------------------

double association(nb::handle contingency_table) {
    nb::object c = numpy().attr("asarray")(contingency_table.attr("to_numpy")(), nb::arg("dtype") = "float64");
    if (ql::as_integer<int>(c.attr("ndim")) != 2) throw nb::value_error("The contingency table must be two-dimensional.");
    nb::tuple shape = ql::checked<nb::tuple>(c.attr("shape"), "shape");
    return cramers_v(doubles(c), ql::as_integer<size_t>(shape[0]), ql::as_integer<size_t>(shape[1]));
}

// ---- measures -----------------------------------------------------------------------

// Pearson's r; unequal lengths go to NumPy, whose error the caller then sees.
double pearsons(nb::handle x, nb::handle y) {
    if (length(x) < 2 || length(y) < 2) return kNaN;
    std::vector<double> xv = doubles(x), yv = doubles(y);
    if (xv.size() != yv.size()) return ql::to_double(numpy().attr("corrcoef")(x, y)[nb::make_tuple(0, 1)]);
    return pearson(xv, yv);
}

double spearmans(nb::handle x, nb::handle y) {
    return ql::to_double(ql::imp("scipy.stats").attr("spearmanr")(x, y)[0]);
}

double cramersv(nb::handle x, nb::handle y) {
    if (length(x) < 2) return kNaN;
    Codes cx = factorize(x), cy = factorize(y);
    if (cx.code.size() != cy.code.size()) throw nb::value_error("All arrays must be of the same length");
    // Levels that occur only beside a missing value are no row or column of the table.
    std::vector<int32_t> rows((size_t)cx.levels, -1), cols((size_t)cy.levels, -1);
    int32_t r = 0, k = 0;
    for (size_t i = 0; i < cx.code.size(); ++i) {
        if (cx.code[i] < 0 || cy.code[i] < 0) continue;
        if (rows[(size_t)cx.code[i]] < 0) rows[(size_t)cx.code[i]] = r++;
        if (cols[(size_t)cy.code[i]] < 0) cols[(size_t)cy.code[i]] = k++;
    }
    if (k < 2 || r < 2) return kNaN;
    std::vector<double> cells((size_t)r * (size_t)k, 0.0);
    for (size_t i = 0; i < cx.code.size(); ++i)
        if (cx.code[i] >= 0 && cy.code[i] >= 0)
            cells[(size_t)rows[(size_t)cx.code[i]] * (size_t)k + (size_t)cols[(size_t)cy.code[i]]] += 1.0;
    return cramers_v(cells, (size_t)r, (size_t)k);
}

// Groups of y by the categories of x (first appearance), each sorted, with a
// flag for a NaN inside. Rows whose category is missing belong to no group.
struct Groups {
    std::vector<std::vector<double>> values;
    std::vector<char> nan;
};

Groups group_by(const Codes &cx, const std::vector<double> &y) {
    Groups g;
    g.values.resize((size_t)cx.levels);
    g.nan.assign((size_t)cx.levels, 0);
    for (size_t i = 0; i < y.size(); ++i) {
        const int32_t c = cx.code[i];
        if (c < 0) continue;
        if (std::isnan(y[i])) g.nan[(size_t)c] = 1;
        g.values[(size_t)c].push_back(y[i]);
    }
    for (auto &v : g.values) std::sort(v.begin(), v.end());
    return g;
}

std::vector<double> y_values(nb::handle y, size_t n) {
    std::vector<double> out = doubles(y);
    if (out.size() != n) throw nb::value_error("x and y must have the same length.");
    return out;
}

// Categories of x and the values of y, or false when x has fewer than two
// elements or fewer than two categories (the statistic is then NaN).
bool categories_and_values(nb::handle x, nb::handle y, Codes &cx, std::vector<double> &yv) {
    if (length(x) < 2) return false;
    cx = factorize(x);
    if (cx.levels < 2) return false;
    yv = y_values(y, cx.code.size());
    return true;
}

double rankbiserial(nb::handle x, nb::handle y) {
    Codes cx;
    std::vector<double> yv;
    if (!categories_and_values(x, y, cx, yv)) return kNaN;
    Groups g = group_by(cx, yv);
    double best = 0;
    bool first = true;
    for (int32_t a = 0; a < cx.levels; ++a)
        for (int32_t b = a + 1; b < cx.levels; ++b) {
            const auto &ga = g.values[(size_t)a], &gb = g.values[(size_t)b];
            const double u = mann_whitney_u(ga, gb, g.nan[(size_t)a] || g.nan[(size_t)b]);
            const double value = 2.0 * u / ((double)ga.size() * (double)gb.size()) - 1.0;
            // The earliest pair wins among equal absolute values.
            if (first || std::fabs(value) > std::fabs(best)) best = value;
            first = false;
        }
    return best;
}

double epsilon_square(nb::handle x, nb::handle y) {
    Codes cx;
    std::vector<double> yv;
    if (!categories_and_values(x, y, cx, yv)) return kNaN;
    const double h = kruskal_h(yv, cx.code, cx.levels);
    const double n = (double)yv.size();
    return h * (n + 1.0) / (n * n - 1.0);
}

// ---- registry -----------------------------------------------------------------------

nb::object register_measure(nb::handle f) { return quor::registry::register_once(g_module.attr("CORRELATION_MEASURES"), f); }

nb::object correlation_measure(nb::handle custom_measure_callable) {
    return register_measure(quor::registry::record_wrapper(custom_measure_callable, g_module.attr("Measure")));
}

template <typename F>
void define(nb::module_ &m, const char *name, F &&body, nb::handle xt, nb::handle yt) {
    nb::object f = ql::function(name, name, kMod, std::forward<F>(body), nb::arg("x"), nb::arg("y"),
                                ql::hints({{"x", nb::borrow(xt)}, {"y", nb::borrow(yt)}, {"return", ql::builtin("float")}}));
    m.attr(name) = correlation_measure(f);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.measures.measures", m) {
    g_module = m.inc_ref();
    nb::object typing = ql::imp("typing");
    nb::object flt = ql::builtin("float"), str = ql::builtin("str");
    nb::object floats = ql::subscript(typing.attr("List"), flt), anys = ql::subscript(typing.attr("List"), typing.attr("Any"));
    nb::object measure = quor::registry::named_tuple("Measure", m, {{"name", str}, {"value", flt}});
    m.attr("Measure") = measure;
    m.attr("MeasureCallback") = typing.attr("Callable")[nb::make_tuple(nb::make_tuple(anys, anys), measure)];
    m.attr("CORRELATION_MEASURES") = nb::list();
    m.attr("association") = ql::function("association", "association", kMod, &association, nb::arg("contingency_table"));
    m.attr("correlation_measure") = ql::function("correlation_measure", "correlation_measure", kMod,
                                                 &correlation_measure, nb::arg("custom_measure_callable"));
    define(m, "pearsons", &pearsons, floats, floats);
    define(m, "spearmans", &spearmans, floats, floats);
    define(m, "cramersv", &cramersv, anys, anys);
    define(m, "pointbiserial", &pearsons, floats, floats);
    define(m, "rankbiserial", &rankbiserial, anys, floats);
    define(m, "epsilonSquare", &epsilon_square, anys, floats);
}
