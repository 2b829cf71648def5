// quor_lumbrel.core.calculation_handlers: calculations dispatched by the type
// of the data in hand. Other back ends register their implementation of a
// calculation per data-frame class; callers that get None run their own
// pandas/NumPy computation. The default histogram handler turns two samples
// of one feature into aligned per-bin (or per-category) shares.
//
// The histogram handler is on the hot path of every binned drift measure, per
// feature and per segment, so float64/int64 samples are binned natively: one
// min/max pass or one multi-select for the quantile edges, then a binary
// search per value. Edges and counts are those of np.percentile/np.histogram
// bit for bit; other dtypes (and samples holding NaN) take the NumPy route.
#include "ql/checked.h"
#include "ql/missing_cells.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/numeric_view.h"
#include "kernels/histogram.h"
#include "ql/kernel_glue.h"
#include "ql/state.h"
#include "quor_lumbrel/core/registry.h"
#include <cmath>
#include <cstring>
#include <type_traits>

namespace {
namespace nb = nanobind;
using ql::NumericView;
using ql::NumKind;

constexpr const char *kMod = "quor_lumbrel.core.calculation_handlers";

struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref HISTOGRAM_CALCULATION_HANDLERS{"HISTOGRAM_CALCULATION_HANDLERS"};
    ql::Ref GENERIC_CALCULATION_HANDLERS{"GENERIC_CALCULATION_HANDLERS"};
    ql::Ref default_histogram_handler{"default_histogram_handler"};
};
ql::ModuleState<State> S("quor_lumbrel.core.calculation_handlers");

nb::handle numpy() { return S.np(); }

// ---- registries -----------------------------------------------------------------

void register_histogram_handler(nb::handle atype, nb::handle handler) {
    ql::checked<nb::dict>(S.HISTOGRAM_CALCULATION_HANDLERS(), "HISTOGRAM_CALCULATION_HANDLERS")[atype] = handler;
}

nb::object get_histogram_calculator(nb::handle atype) {
    nb::dict handlers = ql::checked<nb::dict>(S.HISTOGRAM_CALCULATION_HANDLERS(), "HISTOGRAM_CALCULATION_HANDLERS");
    PyObject *found = PyDict_GetItemWithError(handlers.ptr(), atype.ptr());
    if (found) return nb::borrow(found);
    if (PyErr_Occurred()) throw nb::python_error();
    return S.default_histogram_handler.get();
}

nb::object get_calculation_handler(nb::handle calculation_name, nb::handle atype) {
    // GENERIC_CALCULATION_HANDLERS is a defaultdict: asking for a name inserts an empty mapping.
    return quor::registry::lookup(S.GENERIC_CALCULATION_HANDLERS(), calculation_name, atype);
}

nb::object proxy_calculation_for_type(nb::handle calculation_name, nb::handle atype) {
    nb::object name = nb::borrow(calculation_name), type = nb::borrow(atype);
    return ql::function(
        "wrapped_register", "proxy_calculation_for_type.<locals>.wrapped_register", kMod,
        [name, type](nb::handle handler) {
            S.GENERIC_CALCULATION_HANDLERS()[name][type] = handler;
            return nb::borrow(handler);
        },
        nb::arg("handler"));
}

nb::object scale_range(nb::handle input, nb::handle min, nb::handle max) {
    nb::object arr = nb::borrow(input);
    nb::object shift = arr.attr("min")().attr("__neg__")();
    arr.attr("__iadd__")(shift);
    nb::object factor = (nb::borrow(max) - nb::borrow(min)) / arr.attr("max")();
    arr.attr("__imul__")(factor);
    arr.attr("__iadd__")(min);
    return arr;
}

// ---- histogram handler ----------------------------------------------------------

nb::object as_array(nb::handle x) { return numpy().attr("asarray")(x); }

Py_ssize_t length(nb::handle x) {
    Py_ssize_t n = PyObject_Length(x.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

nb::list shares_list(const std::vector<int64_t> &counts, Py_ssize_t n) {
    nb::list out;
    if (n == 0) return out;
    for (int64_t c : counts) out.append((double)c / (double)n);
    return out;
}

nb::object shares_array(const std::vector<int64_t> &counts, Py_ssize_t n) {
    if (n == 0) return nb::list();
    return numpy().attr("asarray")(shares_list(counts, n), nb::arg("dtype") = "float64");
}

// Per-category shares, categories in order of first occurrence in expected + new.
nb::object categorical_parts(nb::handle e, nb::handle n) {
    const Py_ssize_t ne = length(e), nn = length(n);
    std::vector<int64_t> ce, cn;
    NumericView ve(e), vn(n);
    auto native_kind = [](const NumericView &v) {
        return v.valid() && v.ndim() == 1 && v.kind() != NumKind::Bool && v.kind() != NumKind::U64;
    };
    if (native_kind(ve) && native_kind(vn)) {
        const bool as_double = ql::is_float_kind(ve.kind()) || ql::is_float_kind(vn.kind());
        quor::kernels::CategoryCounts counts;
        {
            ql::NoGilFor nogil(size_t(ne + nn));
            ve.visit([&](auto a) {
                vn.visit([&](auto b) {
                    auto ka = ql::kernel_view(a), kb = ql::kernel_view(b);
                    if (as_double || !quor::kernels::dense_int_categories(ka, kb, counts))
                        quor::kernels::hashed_categories(ka, kb, as_double, counts);
                });
            });
        }
        ce = std::move(counts.a);
        cn = std::move(counts.b);
    } else {
        // Any hashable values: the interpreter's own equality decides the categories,
        // with every missing value (None, any NaN, NA, NaT) counted as one category.
        nb::dict index;
        nb::object missing_key = nb::float_(std::nan(""));
        const ql::MissingCells missing;
        auto count = [&](nb::handle sample, int which) {
            nb::object items = nb::hasattr(sample, "tolist") ? sample.attr("tolist")() : ql::to_list(sample);
            for (nb::handle v : items) {
                nb::handle key = missing(v.ptr()) ? nb::handle(missing_key) : v;
                PyObject *slot = PyDict_GetItemWithError(index.ptr(), key.ptr());
                size_t at;
                if (slot) {
                    at = PyLong_AsSize_t(slot);
                } else {
                    if (PyErr_Occurred()) throw nb::python_error();
                    at = ce.size();
                    index[key] = nb::int_(at);
                    ce.push_back(0);
                    cn.push_back(0);
                }
                ++(which == 0 ? ce : cn)[at];
            }
        };
        count(e, 0);
        count(n, 1);
    }
    return nb::make_tuple(shares_list(ce, ne), shares_list(cn, nn));
}

void check_increasing(const std::vector<double> &edges) {
    for (size_t i = 0; i + 1 < edges.size(); ++i)
        if (edges[i] > edges[i + 1]) throw nb::value_error("`bins` must increase monotonically, when an array");
}

bool native_numeric(const NumericView &v) {
    return v.valid() && v.ndim() == 1 && (v.kind() == NumKind::F64 || v.kind() == NumKind::I64);
}

// Equal-width edges over the combined samples (see the kernel), empty when
// the samples hold NaN.
template <typename T>
std::vector<double> equal_width_edges(const NumericView &ve, const NumericView &vn, int64_t bins) {
    std::vector<double> edges;
    ve.visit([&](auto a) {
        vn.visit([&](auto b) { edges = quor::kernels::equal_width_edges<T>(ql::kernel_view(a), ql::kernel_view(b), bins); });
    });
    return edges;
}

// Native numeric branch; returns a null object when the samples need the NumPy route.
nb::object numeric_parts_native(nb::handle e, nb::handle n, int64_t bins, const std::string &bucket_type,
                                nb::handle breakpoints) {
    NumericView ve(e), vn(n);
    if (!native_numeric(ve) || !native_numeric(vn)) return nb::object();
    std::vector<double> edges;
    if (!breakpoints.is_none()) {
        nb::object given = numpy().attr("asarray")(breakpoints, nb::arg("dtype") = "float64");
        NumericView vb(given);
        if (!vb.valid() || vb.ndim() != 1 || vb.rows() < 2) return nb::object();
        vb.visit([&](auto col) {
            for (Py_ssize_t i = 0; i < col.size; ++i) edges.push_back((double)col[i]);
        });
    } else if (bucket_type == "bins") {
        const bool ints = ve.kind() == NumKind::I64 && vn.kind() == NumKind::I64;
        edges = ints ? equal_width_edges<int64_t>(ve, vn, bins) : equal_width_edges<double>(ve, vn, bins);
        if (edges.empty()) return nb::object();
    } else {
        // NumPy's sort is the fastest way to every order statistic at once.
        nb::handle np = numpy();
        nb::object sorted = np.attr("sort")(np.attr("concatenate")(nb::make_tuple(e, n)));
        NumericView vs(sorted);
        if (!native_numeric(vs)) return nb::object();
        bool nan = false;
        vs.visit([&](auto col) {
            if constexpr (std::is_floating_point_v<typename decltype(col)::value_type>) nan = std::isnan(col[col.size - 1]);
            if (nan) return;
            for (double p : quor::kernels::percent_scale(bins)) edges.push_back(quor::kernels::lerp_at(ql::kernel_view(col), p / 100.0));
        });
        if (nan) return nb::object();
    }
    for (double x : edges)
        if (std::isnan(x)) return nb::object();
    check_increasing(edges);
    std::vector<int64_t> ce, cn;
    {
        ql::NoGilFor nogil(size_t(ve.rows() + vn.rows()));
        quor::kernels::Binner binner(edges, ve.rows() + vn.rows());
        if (ve.rows()) ve.visit([&](auto col) { ce = quor::kernels::bin_counts(ql::kernel_view(col), binner, edges.size() - 1); });
        if (vn.rows()) vn.visit([&](auto col) { cn = quor::kernels::bin_counts(ql::kernel_view(col), binner, edges.size() - 1); });
    }
    return nb::make_tuple(shares_array(ce, ve.rows()), shares_array(cn, vn.rows()));
}

// The same computation through NumPy, for dtypes and values the native loop does not take.
nb::object numeric_parts_numpy(nb::handle e, nb::handle n, int64_t bins, const std::string &bucket_type,
                               nb::handle breakpoints) {
    nb::handle np = numpy();
    nb::object edges;
    if (!breakpoints.is_none()) {
        edges = nb::borrow(breakpoints);
    } else {
        nb::object combined = np.attr("concatenate")(nb::make_tuple(e, n));
        nb::object scale = np.attr("arange")(0, bins + 1) / nb::int_(bins) * nb::int_(100);
        if (bucket_type == "bins") {
            nb::object mx = combined.attr("max")();
            edges = scale_range(scale, combined.attr("min")(), mx);
            edges[nb::int_(-1)] = mx;
        } else {
            nb::list each;
            for (nb::handle p : scale) each.append(np.attr("percentile")(combined, p));
            edges = np.attr("stack")(each);
        }
    }
    auto part = [&](nb::handle sample) -> nb::object {
        Py_ssize_t len = length(sample);
        if (len == 0) return nb::list();
        nb::object counts = np.attr("histogram")(sample, edges)[nb::int_(0)];
        return counts / nb::int_(len);
    };
    return nb::make_tuple(part(e), part(n));
}

int64_t bin_count_argument(nb::handle number_of_bins) {
    PyObject *v = number_of_bins.ptr();
    if (PyFloat_Check(v) && std::floor(PyFloat_AS_DOUBLE(v)) == PyFloat_AS_DOUBLE(v)) return (int64_t)PyFloat_AS_DOUBLE(v);
    return ql::to_long(number_of_bins);
}

// Whether a sample holds text (str or bytes values), which has no place on
// the number line.
bool holds_text(nb::handle arr) {
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind == "U" || kind == "S") return true;
    if (kind != "O") return false;
    nb::list values = ql::checked<nb::list>(arr.attr("ravel")().attr("tolist")(), "tolist()");
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(values.ptr(), i);  // ql: checked
        if (PyUnicode_Check(v) || PyBytes_Check(v)) return true;
    }
    return false;
}

// The finite extremes of float samples and whether any value is infinite.
struct FiniteExtent {
    bool infinite = false, finite = false;
    double lo = INFINITY, hi = -INFINITY;
    void add(double v) {
        if (std::isinf(v)) {
            infinite = true;
        } else if (v == v) {
            finite = true;
            lo = std::min(lo, v), hi = std::max(hi, v);
        }
    }
};

// Whether a one-dimensional sample holds an infinity: a float one, or an
// object one among whose cells is a float infinity.
bool holds_infinity(nb::handle arr) {
    if (ql::as_integer<int>(arr.attr("ndim")) != 1) return false;
    const char kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"))[0];
    if (kind == 'O') {
        for (nb::handle v : arr)
            if (PyFloat_Check(v.ptr()) && std::isinf(PyFloat_AS_DOUBLE(v.ptr()))) return true;
        return false;
    }
    if (kind != 'f') return false;
    NumericView v(arr);
    bool any = false;
    if (v.valid() && v.ndim() == 1)
        v.visit([&](auto col) {
            using T = typename decltype(col)::value_type;
            if constexpr (std::is_floating_point_v<T>) {
                // one pass without early exit, which the compiler turns into vector compares
                if (col.stride == Py_ssize_t(sizeof(T))) {
                    const T *p = reinterpret_cast<const T *>(col.base);
                    for (Py_ssize_t i = 0; i < col.size; ++i) any |= std::fabs(p[i]) == T(INFINITY);
                } else {
                    for (Py_ssize_t i = 0; i < col.size; ++i) any |= std::fabs(col[i]) == T(INFINITY);
                }
            }
        });
    return any;
}

// The present values of a numeric sample: a missing value has no place on
// the number line, so the shares are those of the values that are there.
// `infinite` tells whether a present value is infinite (a float sample's,
// seen in the same pass over its values; an object sample's, looked for).
nb::object present_values(nb::object arr, bool &infinite) {
    nb::object dtype = arr.attr("dtype");
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    nb::object missing;
    if (kind == "f") {
        NumericView v(arr);
        const bool scanned = v.valid() && v.ndim() == 1 && ql::is_float_kind(v.kind());
        if (scanned) {
            bool nan = false;
            v.visit([&](auto col) {
                using T = typename decltype(col)::value_type;
                if constexpr (std::is_floating_point_v<T>) {
                    // First whether any value is not finite (its exponent bits all set),
                    // in one pass without early exit that the compiler turns into vector
                    // operations; only then which of them are NaN and which infinite.
                    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
                    constexpr Bits exponent = sizeof(T) == 8 ? Bits(0x7ff0000000000000ULL) : Bits(0x7f800000U);
                    Bits odd = 0;
                    if (col.stride == Py_ssize_t(sizeof(T))) {
                        const char *p = col.base;
                        for (Py_ssize_t i = 0; i < col.size; ++i) {
                            Bits u;
                            std::memcpy(&u, p + i * Py_ssize_t(sizeof(T)), sizeof(T));
                            odd |= Bits((~u & exponent) == 0);
                        }
                    } else {
                        for (Py_ssize_t i = 0; i < col.size; ++i) odd |= Bits(!std::isfinite(col[i]));
                    }
                    if (!odd) return;
                    for (Py_ssize_t i = 0; i < col.size; ++i) {
                        const T x = col[i];
                        nan |= x != x, infinite |= std::isinf(x);
                    }
                }
            });
            if (!nan) return arr;
        }
        missing = numpy().attr("isnan")(arr);
        if (!ql::truth(missing.attr("any")())) return arr;
        arr = arr[missing.attr("__invert__")()];
        if (!scanned) infinite = holds_infinity(arr);
        return arr;
    }
    if (kind == "c") missing = numpy().attr("isnan")(arr);
    else if (kind == "O") missing = S.pd().attr("isna")(arr);
    else return arr;
    if (ql::truth(missing.attr("any")())) arr = arr[missing.attr("__invert__")()];
    if (kind == "O") infinite = holds_infinity(arr);
    return arr;
}

// A sample of numbers as float64 (an object one of numbers included, else
// unchanged), its finite values added to `extent`.
nb::object as_floats(nb::object arr, FiniteExtent &extent) {
    if (ql::as_integer<int>(arr.attr("ndim")) != 1) return arr;
    const char kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"))[0];
    if (kind == 'O') {
        PyObject *f = PyObject_CallMethod(arr.ptr(), "astype", "s", "float64");
        if (!f) {
            PyErr_Clear();
            return arr;
        }
        arr = nb::steal(f);
    }
    NumericView v(arr);
    if (v.valid() && v.ndim() == 1)
        v.visit([&](auto col) {
            for (Py_ssize_t i = 0; i < col.size; ++i) extent.add((double)col[i]);
        });
    return arr;
}

// The histogram reads -inf and +inf as the smallest and the largest finite
// value of the two samples together, so they count in the outermost bins and
// the bins span the finite range. Samples without an infinity are left as
// they are. False where the two samples hold no finite value but an
// infinity: there is no number line to bin them on.
bool clip_infinities(nb::object &e, nb::object &n, bool infinite) {
    if (!infinite) return true;
    FiniteExtent extent;
    e = as_floats(e, extent);
    n = as_floats(n, extent);
    if (!extent.finite) return false;
    nb::object clip = numpy().attr("clip");
    for (nb::object *s : {&e, &n})
        if (nb::cast<std::string>(s->attr("dtype").attr("kind")) == "f") *s = clip(*s, extent.lo, extent.hi);
    return true;
}

nb::object default_histogram_handler(nb::handle expected_dist, nb::handle new_dist, nb::handle number_of_bins,
                                     nb::handle bucket_type, nb::handle is_categorical, nb::handle breakpoints,
                                     nb::kwargs) {
    nb::object e = as_array(expected_dist), n = as_array(new_dist);
    // Categories need no bin count: two empty samples give two empty share lists.
    if (ql::truth(is_categorical)) return categorical_parts(e, n);
    // Text is compared by category only when the caller asks for it; the switch is the caller's.
    if (holds_text(e) || holds_text(n))
        throw nb::type_error("Numeric bins need numbers, and the samples hold text; pass is_categorical=True to compare "
                             "them by category.");
    e = ql::bools_as_numbers(e), n = ql::bools_as_numbers(n);  // truth values bin as 0 and 1
    bool infinite_e = false, infinite_n = false;
    if (ql::as_integer<int>(e.attr("ndim")) == 1) e = present_values(e, infinite_e);
    if (ql::as_integer<int>(n.attr("ndim")) == 1) n = present_values(n, infinite_n);
    // infinities only: the measure gets no shares (no value)
    if (!clip_infinities(e, n, infinite_e || infinite_n)) return nb::make_tuple(nb::list(), nb::list());
    int64_t bins = 0;
    if (number_of_bins.is_none() && breakpoints.is_none()) {
        const Py_ssize_t total = length(e) + length(n);
        if (total == 0) throw nb::value_error(quor::kernels::kNoValuesToBin);
        bins = std::max<int64_t>(10, (int64_t)std::nearbyint(1.0 + 3.322 * std::log10((double)total)));
    } else if (!number_of_bins.is_none()) {
        bins = bin_count_argument(number_of_bins);
    }

    std::string bucket;
    if (breakpoints.is_none()) {
        bucket = nb::isinstance<nb::str>(bucket_type) ? nb::cast<std::string>(bucket_type) : std::string();
        if (bucket != "bins" && bucket != "quantiles")
            throw nb::value_error(("bucket_type must be 'bins' or 'quantiles', not " +
                                   nb::cast<std::string>(ql::builtin("repr")(bucket_type)))
                                      .c_str());
        if (bins < 1) throw nb::value_error("number_of_bins must be at least 1.");
        if (length(e) + length(n) == 0) throw nb::value_error(quor::kernels::kNoValuesToBin);
    }
    nb::object parts = numeric_parts_native(e, n, bins, bucket, breakpoints);
    if (parts.is_valid()) return parts;
    return numeric_parts_numpy(e, n, bins, bucket, breakpoints);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.calculation_handlers", m) {
    m.attr("__doc__") = "Abstract away calculation details";
    m.attr("HISTOGRAM_CALCULATION_HANDLERS") = nb::dict();
    m.attr("GENERIC_CALCULATION_HANDLERS") = ql::imp("collections").attr("defaultdict")(ql::builtin("dict"));

    const nb::object type_t = ql::builtin("type"), str_t = ql::builtin("str"), callable_t = nb::str("Callable[..., Any]");
    ql::def(m, "register_histogram_handler", &register_histogram_handler, nb::arg("atype"), nb::arg("handler"),
            ql::hints({{"atype", type_t}, {"handler", callable_t}}),
            "Registers `handler` as the histogram calculator of samples of the exact type `atype`.");
    ql::def(m, "proxy_calculation_for_type", &proxy_calculation_for_type, nb::arg("calculation_name"),
            nb::arg("atype"),
            ql::hints({{"calculation_name", str_t}, {"atype", type_t},
                       {"return", nb::str("Callable[[Callable[..., Any]], Callable[..., Any]]")}}),
            "A decorator that registers the function it is given as the calculation `calculation_name` for data "
            "of the exact type `atype`, and returns the function unchanged.");
    ql::def(m, "get_histogram_calculator", &get_histogram_calculator, nb::arg("atype"),
            ql::hints({{"atype", type_t}, {"return", callable_t}}),
            "The histogram calculator registered for the type `atype`, or `default_histogram_handler`.");
    ql::def(m, "get_calculation_handler", &get_calculation_handler, nb::arg("calculation_name"), nb::arg("atype"),
            ql::hints({{"calculation_name", str_t}, {"atype", type_t}, {"return", nb::str("Callable[..., Any] | None")}}),
            "The handler registered for the calculation `calculation_name` and the exact type `atype`, or None "
            "(the caller then computes it itself).");
    ql::def(m, "scale_range", &scale_range, nb::arg("input"), nb::arg("min"), nb::arg("max"),
            ql::hints({{"input", nb::str("numpy.ndarray")}, {"min", ql::builtin("float")}, {"max", ql::builtin("float")},
                       {"return", nb::str("numpy.ndarray")}}),
            "Rescales the array `input` in place to run from `min` to `max`, and returns it.");

    nb::object impl = nb::cpp_function(&default_histogram_handler, nb::arg("expected_dist").none(),
                                       nb::arg("new_dist").none(), nb::arg("number_of_bins").none() = nb::none(),
                                       nb::arg("bucket_type").none() = "bins", nb::arg("is_categorical").none() = false,
                                       nb::arg("breakpoints").none() = nb::none(), nb::arg("kwargs"));
    // The shares of a sample: an array per bin, a list per category (and for an empty sample).
    const nb::object sample_t = nb::str("numpy.typing.ArrayLike"), shares_t = nb::str("numpy.ndarray | list[float]");
    constexpr ql::Kind pk = ql::Kind::PositionalOrKeyword;
    m.attr("default_histogram_handler") = ql::make_typed_function(
        impl, "default_histogram_handler", "default_histogram_handler", kMod,
        {ql::Param{"expected_dist", pk, nb::object(), sample_t}, ql::Param{"new_dist", pk, nb::object(), sample_t},
         ql::Param{"number_of_bins", pk, nb::none(), nb::str("int | None")},
         ql::Param{"bucket_type", pk, nb::str("bins"), nb::str("Literal['bins', 'quantiles']")},
         ql::Param{"is_categorical", pk, nb::bool_(false), ql::builtin("bool")},
         ql::Param{"breakpoints", pk, nb::none(), nb::str("numpy.typing.ArrayLike | None")},
         ql::Param{"kwargs", ql::Kind::VarKeyword, nb::object(), nb::str("Any")}},
        nb::str("tuple[numpy.ndarray | list[float], numpy.ndarray | list[float]]"),
        "The shares of two samples of one feature over the same bins or categories.\n\n"
        "Parameters\n----------\n"
        "expected_dist, new_dist : array-like\n"
        "    The two samples; missing values of a numeric sample are left out.\n"
        "number_of_bins : int, optional\n"
        "    The number of bins; by default Sturges' rule on both samples, at least 10.\n"
        "bucket_type : {\"bins\", \"quantiles\"}, default \"bins\"\n"
        "    Equal-width bins over the range of both samples, or bins at their quantiles.\n"
        "is_categorical : bool, default False\n"
        "    Count each category instead of binning, categories in order of first appearance.\n"
        "breakpoints : array-like, optional\n"
        "    The bin edges to use as given.\n\n"
        "Returns\n-------\n"
        "tuple\n"
        "    The expected and the new shares per bin (an empty list for an empty sample).\n\n"
        "Raises\n------\n"
        "ValueError\n"
        "    For an unknown `bucket_type`, fewer than one bin, or two empty numeric samples.");
}
