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
#include "ql/state.h"
#include "ql/kernel_glue.h"

namespace {
namespace nb = nanobind;
using namespace quor::measures;

// Each measure here turns its two columns into C++ vectors, of doubles or of category codes, and
// hands them to a kernel, apart from Spearman's rho. Undefined cases return NaN, while columns of
// unequal length raise once they are compared. The measure bodies return a bare double; the
// `Measure` record comes from the wrapper that `correlation_measure` puts around a function before
// it enters the registry. The module block at the end first creates the record type and the empty
// list, then runs each built-in through that same wrapper.
constexpr const char *kMod = "quor_lumbrel.core.measures.measures";

// `CORRELATION_MEASURES` and `Measure` are given without a path: they are attributes this module
// sets on itself in its init block, and registration reads both.
struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref stats{"stats", "scipy.stats"};
    ql::Ref CORRELATION_MEASURES{"CORRELATION_MEASURES"};
    ql::Ref Measure{"Measure"};
};
ql::ModuleState<State> S(kMod);

const double kNaN = std::nan("");

// An object without a length leaves Python's own error set, which is passed on here instead of
// letting -1 pass for a short column.
Py_ssize_t length(nb::handle x) {
    Py_ssize_t n = PyObject_Length(x.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// ---- association --------------------------------------------------------------------

double association(nb::handle contingency_table) {
    // Goes through `to_numpy`, so a bare array or a nested list is refused with an attribute
    // error.
    nb::object c = S.np().attr("asarray")(contingency_table.attr("to_numpy")(), nb::arg("dtype") = "float64");
    if (ql::as_integer<int>(c.attr("ndim")) != 2) throw nb::value_error("The contingency table must be two-dimensional.");
    nb::tuple shape = ql::checked<nb::tuple>(c.attr("shape"), "shape");
    // `doubles` ravels the table row by row, so cell (i, j) of an r × k table sits at i * k + j:
    // in a 2 × 3 table, cell (1, 0) is element 3. The shape has to travel with the flat vector.
    return cramers_v(doubles(c), ql::as_integer<size_t>(shape[0]), ql::as_integer<size_t>(shape[1]));
}

// ---- measures -----------------------------------------------------------------------

// Pearson's r; unequal lengths go to NumPy, whose error the caller then sees.
double pearsons(nb::handle x, nb::handle y) {
    // Tested before the lengths are compared, so one value against five gives NaN, not an error.
    if (length(x) < 2 || length(y) < 2) return kNaN;
    std::vector<double> xv = doubles(x), yv = doubles(y);
    if (xv.size() != yv.size()) return ql::to_double(S.np().attr("corrcoef")(x, y)[nb::make_tuple(0, 1)]);
    // From here on only the C++ vectors are read. No Python object may be touched while the GIL
    // can be released.
    ql::NoGilFor nogil(xv.size());
    return pearson(xv, yv);
}

// Item 0 of SciPy's result is the coefficient; the p-value is dropped. There is no length check,
// so short or unequal columns are left to SciPy.
double spearmans(nb::handle x, nb::handle y) {
    return ql::to_double(S.stats().attr("spearmanr")(x, y)[0]);
}

double cramersv(nb::handle x, nb::handle y) {
    if (length(x) < 2) return kNaN;
    // A missing value gets code -1 and adds no level, but keeps its position, so the two code
    // vectors stay paired element by element.
    Codes cx = factorize(x), cy = factorize(y);
    if (cx.code.size() != cy.code.size()) throw nb::value_error("All arrays must be of the same length");
    ql::NoGilFor nogil(cx.code.size());
    quor::kernels::CountTable t = quor::kernels::count_table(cx.code.data(), cx.levels, cy.code.data(), cy.levels, cx.code.size());
    // A constant column has no association to measure: x = [a, b, a] with y = [c, c, c] gives
    // codes 0, 1, 0 and 0, 0, 0, a single category for y, hence NaN.
    if (t.cols < 2 || t.rows < 2) return kNaN;
    return quor::kernels::cramers_v(t.cells.data(), t.rows, t.cols);
}

// `n` is the number of category codes; the kernels walk codes and values in step, so the sizes
// must match before either is read.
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
    // Returns before y is read, so with a single category a y of another length or with text in it
    // raises nothing.
    if (cx.levels < 2) return false;
    yv = y_values(y, cx.code.size());
    return true;
}

// Codes follow first appearance, not sort order: x = [b, a, b] makes b category 0 and a category
// 1.
double rankbiserial(nb::handle x, nb::handle y) {
    Codes cx;
    std::vector<double> yv;
    if (!categories_and_values(x, y, cx, yv)) return kNaN;
    ql::NoGilFor nogil(yv.size());
    return quor::kernels::rank_biserial(cx.code.data(), cx.levels, yv.data(), yv.size());
}

double epsilon_square(nb::handle x, nb::handle y) {
    Codes cx;
    std::vector<double> yv;
    if (!categories_and_values(x, y, cx, yv)) return kNaN;
    double h;
    {
        ql::NoGilFor nogil(yv.size());
        h = kruskal_h(yv, cx.code, cx.levels);
    }
    const double n = (double)yv.size();
    // Two categories need at least two elements, so the divisor is never below 3. With h = 4.5 and
    // n = 10 this is 4.5 * 11 / 99 = 0.5.
    return h * (n + 1.0) / (n * n - 1.0);
}

// ---- registry -----------------------------------------------------------------------

nb::object register_measure(nb::handle f) { return quor::registry::register_once(S.CORRELATION_MEASURES(), f); }

// The registry receives the wrapper, not the function passed in. Built-ins and user functions both
// take this path.
nb::object correlation_measure(nb::handle custom_measure_callable) {
    return register_measure(quor::registry::record_wrapper(custom_measure_callable, S.Measure()));
}

template <typename F>
void define(nb::module_ &m, const char *name, F &&body, nb::handle xt, nb::handle yt, const char *doc) {
    nb::object f = ql::function(name, name, kMod, std::forward<F>(body), nb::arg("x"), nb::arg("y"),
                                ql::hints({{"x", nb::borrow(xt)}, {"y", nb::borrow(yt)}, {"return", ql::builtin("float")}}),
                                doc);
    // Binds the registered wrapper, so a call from Python yields a `Measure` although the body
    // beneath is annotated as returning float.
    m.attr(name) = correlation_measure(f);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.measures.measures", m) {
    nb::object typing = ql::imp("typing");
    nb::object flt = ql::builtin("float"), str = ql::builtin("str");
    nb::object floats = ql::subscript(typing.attr("List"), flt), anys = ql::subscript(typing.attr("List"), typing.attr("Any"));
    nb::object measure = quor::registry::named_tuple("Measure", m, {{"name", str}, {"value", flt}});
    // This and the list below must be set before the loop at the end, since defining a built-in
    // looks both up.
    m.attr("Measure") = measure;
    m.attr("MeasureCallback") = typing.attr("Callable")[nb::make_tuple(nb::make_tuple(anys, anys), measure)];
    m.attr("CORRELATION_MEASURES") = nb::list();
    ql::def(m, "association", &association, nb::arg("contingency_table"),
            ql::hints({{"contingency_table", nb::str("pandas.DataFrame")}}),
            "Cramér's V of a two-dimensional contingency table of counts (a DataFrame).");
    ql::def(m, "correlation_measure", &correlation_measure, nb::arg("custom_measure_callable"),
            ql::hints({{"custom_measure_callable", nb::str("Callable[..., Any]")}, {"return", nb::str("Callable[..., Measure]")}}),
            "Registers a correlation measure in `CORRELATION_MEASURES`.\n\n"
            "Parameters\n----------\n"
            "custom_measure_callable : callable\n"
            "    A function of two columns `x` and `y` that returns a number.\n\n"
            "Returns\n-------\n"
            "callable\n"
            "    A wrapper with the function's name, signature and docstring that returns its result as a "
            "`Measure` (name, value).");
    // The built-in measures in registration order, with the element types of `x` and `y` (numbers or any).
    struct Builtin {
        const char *name;
        double (*fn)(nb::handle, nb::handle);
        // True annotates the parameter as List[Any], false as List[float]; the flags choose the
        // type hint and do not alter how the body reads its input.
        bool x_any, y_any;
        const char *doc;
    };
    // Row order becomes registry order. "pointbiserial" shares the body of "pearsons" but is
    // wrapped separately under its own name.
    const Builtin builtins[] = {
        {"pearsons", &pearsons, false, false,
         "Pearson's correlation coefficient of `x` and `y` as a `Measure` (NaN with fewer than two values)."},
        {"spearmans", &spearmans, false, false,
         "Spearman's rank correlation of `x` and `y` (SciPy's spearmanr) as a `Measure`."},
        {"cramersv", &cramersv, true, true,
         "Cramér's V of the categories of `x` and `y` as a `Measure` (NaN with fewer than two values or two "
         "categories on a side)."},
        {"pointbiserial", &pearsons, false, false,
         "The point-biserial correlation of a binary `x` with a continuous `y` (Pearson's r of the two) as a "
         "`Measure`."},
        {"rankbiserial", &rankbiserial, true, false,
         "The rank-biserial correlation between the categories of `x` and the values of `y` as a `Measure` (NaN "
         "with fewer than two categories)."},
        {"epsilonSquare", &epsilon_square, true, false,
         "Epsilon-squared of the values `y` grouped by the categories of `x`: the Kruskal-Wallis H times "
         "(n + 1) / (n² - 1), as a `Measure` (NaN with fewer than two categories)."},
    };
    for (const Builtin &b : builtins) define(m, b.name, b.fn, b.x_any ? anys : floats, b.y_any ? anys : floats, b.doc);
}
