// quor_lumbrel.core.measures.drift_measures: drift and concept-drift measures
// with their registries, the fitting wrapper that hands a measure only the
// arguments it declares, and automatic binning through the histogram
// calculator of the first sample's type.
//
// psi and jensen_shannon run on the share lists natively (one pass each);
// the histogram itself is the native default calculator of
// quor_lumbrel.core.calculation_handlers. Kolmogorov-Smirnov sorts and merges
// float64/integer samples natively, computes exact p-values itself and asks
// SciPy only for the asymptotic distribution's tail; missing values and other
// dtypes go to SciPy's test. Wasserstein and relative entropy stay SciPy's.
#include "quor_lumbrel/core/measures/kernels.h"
#include "quor_lumbrel/core/measures/two_sample_ks.h"
#include "quor_lumbrel/core/measures/drift_side.h"
#include "quor_lumbrel/core/registry.h"
#include "ql/checked.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/params.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;
using namespace quor::measures;

constexpr const char *kMod = "quor_lumbrel.core.measures.drift_measures";

struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref api_types{"api_types", "pandas.api.types"};
    ql::Ref stats{"stats", "scipy.stats"};
    ql::Ref distance{"distance", "scipy.spatial.distance"};
    ql::Ref inspect{"inspect", "inspect"};
    ql::Ref calculation_handlers{"calculation_handlers", "quor_lumbrel.core.calculation_handlers"};
    ql::Ref DriftMeasure{"DriftMeasure"};
    ql::Ref DRIFT_MEASURES{"DRIFT_MEASURES"};
    ql::Ref CONCEPT_DRIFT_MEASURES{"CONCEPT_DRIFT_MEASURES"};
};
ql::ModuleState<State> S(kMod);

Py_ssize_t length(nb::handle x) {
    Py_ssize_t n = PyObject_Length(x.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// ---- measures -----------------------------------------------------------------------

double sub_psi(double e_perc, double a_perc) { return psi_term(e_perc, a_perc); }

std::vector<double> shares(nb::handle x) { return doubles(x); }

nb::object psi(nb::handle expected_dist, nb::handle new_dist) {
    if (length(expected_dist) == 0 || length(new_dist) == 0) return nb::none();
    std::vector<double> e = shares(expected_dist), n = shares(new_dist);
    if (n.size() < e.size()) throw nb::index_error("index out of range: the new shares are fewer than the expected ones");
    return nb::float_(quor::kernels::psi(e.data(), n.data(), e.size()));
}

// The Jensen-Shannon distance as scipy.spatial.distance.jensenshannon computes
// it with the natural logarithm; lists of unequal lengths go to SciPy, whose
// error (or broadcast) the caller then gets.
nb::object js_distance(nb::handle p_in, nb::handle q_in) {
    std::vector<double> p = shares(p_in), q = shares(q_in);
    if (p.size() != q.size())
        return S.distance().attr("jensenshannon")(p_in, q_in);
    return nb::float_(js_of_shares(p.data(), q.data(), p.size()));
}

nb::object jensen_shannon(nb::handle expected_dist, nb::handle new_dist) {
    if (length(expected_dist) == 0 || length(new_dist) == 0) return nb::none();
    return js_distance(expected_dist, new_dist);
}

// The two samples as scipy's Kolmogorov-Smirnov test takes them. Numeric
// data passes unchanged. Object, text and category data (segment searches hand
// over rows as object arrays; categorical features arrive as text series) are
// read as floats when every value is a number; otherwise each value becomes its
// rank in the sorted union of both samples' texts. The test only compares the
// order of values, so the ranks give the statistic and p-value of the texts in
// lexicographic order, where scipy's array backend rejects the texts outright.
nb::tuple ks_samples(nb::handle expected_dist, nb::handle new_dist) {
    nb::handle np = S.np();
    nb::handle api = S.api_types();
    auto textual = [&](nb::handle v) {
        nb::object dtype = nb::getattr(v, "dtype", nb::none());
        if (dtype.is_none()) return false;
        return !ql::truth(api.attr("is_numeric_dtype")(dtype)) &&
               !ql::truth(api.attr("is_datetime64_any_dtype")(dtype)) &&
               !ql::truth(api.attr("is_timedelta64_dtype")(dtype));
    };
    if (!textual(expected_dist) && !textual(new_dist)) return nb::make_tuple(expected_dist, new_dist);
    nb::object a = np.attr("asarray")(expected_dist, nb::arg("dtype") = "O"),
               b = np.attr("asarray")(new_dist, nb::arg("dtype") = "O");
    PyObject *fa = PyObject_CallMethod(a.ptr(), "astype", "s", "float64");
    PyObject *fb = fa ? PyObject_CallMethod(b.ptr(), "astype", "s", "float64") : nullptr;
    if (fa && fb) return nb::make_tuple(nb::steal(fa), nb::steal(fb));
    Py_XDECREF(fa);
    PyErr_Clear();
    nb::object ta = a.attr("astype")("str"), tb = b.attr("astype")("str");
    nb::object levels = np.attr("unique")(np.attr("concatenate")(nb::make_tuple(ta, tb)));
    return nb::make_tuple(np.attr("searchsorted")(levels, ta), np.attr("searchsorted")(levels, tb));
}

// Up to this many values in the larger sample SciPy's automatic mode gives the
// exact p-value, above it the asymptotic one.
constexpr size_t kExactUpTo = 10000;

// A one-dimensional numeric view of a sample, or nothing when the sample is
// not an array, a series or a plain list of numbers.
std::optional<ql::Column> numeric_view(nb::handle x) {
    nb::object arr = nb::borrow(x);
    if (PyList_Check(x.ptr()) || PyTuple_Check(x.ptr())) {
        PyObject *a = PyObject_CallOneArg(S.np().attr("asarray").ptr(), x.ptr());
        if (!a) {
            PyErr_Clear();
            return std::nullopt;
        }
        arr = nb::steal(a);
    } else if (!nb::hasattr(x, "dtype")) {
        return std::nullopt;
    }
    try {
        return ql::column(arr);
    } catch (nb::python_error &) {
    } catch (nb::builtin_exception &) {
    }
    return std::nullopt;
}

// SciPy's two-sided p-value for float64/integer samples without missing
// values, as ks_2samp reports it in its automatic mode: the statistic from one
// merge of the sorted samples, then the exact p-value up to kExactUpTo values
// in the larger sample, above it the tail of the Kolmogorov distribution at
// the rounded effective size; clipped to [0, 1]. Nothing when the samples
// need SciPy's own test.
std::optional<nb::object> ks_native(nb::handle expected_dist, nb::handle new_dist) {
    auto a = numeric_view(expected_dist);
    if (!a) return std::nullopt;
    auto b = numeric_view(new_dist);
    if (!b) return std::nullopt;
    KsKeys keys = ks_keys(*a, *b);
    if (!keys.ok) return std::nullopt;
    const size_t n1 = keys.a.size(), n2 = keys.b.size();
    double d;
    {
        nb::gil_scoped_release nogil;
        d = ks_statistic(keys.a, keys.b);
    }
    double p;
    if (std::max(n1, n2) <= kExactUpTo) {
        std::optional<double> exact;
        {
            nb::gil_scoped_release nogil;
            exact = ks_exact_p(d, (int64_t)n1, (int64_t)n2);
        }
        if (!exact) return std::nullopt;
        p = *exact;
    } else {
        const double m = (double)std::max(n1, n2), n = (double)std::min(n1, n2);
        const double en = std::nearbyint(m * n / (m + n));
        p = ql::to_double(S.stats().attr("kstwo").attr("sf")(d, en));
    }
    p = std::isnan(p) ? p : std::clamp(p, 0.0, 1.0);
    return S.np().attr("float64")(p);
}

// A sample without its missing values (None, NaN, pandas' NA), or the
// sample itself when it has none or is not a one-dimensional sequence.
nb::object without_missing(nb::handle x) {
    nb::object arr;
    if (nb::hasattr(x, "dtype")) {
        const std::string kind = nb::cast<std::string>(nb::getattr(x, "dtype").attr("kind"));
        if (kind != "f" && kind != "c" && kind != "O") return nb::borrow(x);
    } else if (!PyList_Check(x.ptr()) && !PyTuple_Check(x.ptr())) {
        return nb::borrow(x);
    }
    PyObject *a = PyObject_CallOneArg(S.np().attr("asarray").ptr(), x.ptr());
    if (!a) {
        PyErr_Clear();
        return nb::borrow(x);
    }
    arr = nb::steal(a);
    if (ql::as_integer<int>(arr.attr("ndim")) != 1) return nb::borrow(x);
    nb::object missing = S.pd().attr("isna")(arr);
    if (!ql::truth(missing.attr("any")())) return nb::borrow(x);
    nb::object kept = arr[missing.attr("__invert__")()];
    if (nb::hasattr(x, "dtype") && nb::cast<std::string>(nb::getattr(x, "dtype").attr("kind")) == "O") {
        // object cells that are all numbers test as numbers once the gaps are gone
        PyObject *f = PyObject_CallMethod(kept.ptr(), "astype", "s", "float64");
        if (f) return nb::steal(f);
        PyErr_Clear();
    }
    return kept;
}

// The test on the values present in each sample: a missing value says nothing
// about the distribution. NaN only when a sample has no value left.
nb::object kolmogorov_smirnov(nb::handle expected_dist, nb::handle new_dist) {
    nb::object handler = S.calculation_handlers().attr("get_calculation_handler")("ks_2samp", nb::borrow((PyObject *)Py_TYPE(expected_dist.ptr())));
    if (!handler.is_none()) {
        // The back end's test refuses a sample without values, as the test
        // itself does; the measure gives NaN for it, whatever the back end.
        try {
            return handler(expected_dist, new_dist)[1];
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError) || nb::cast<std::string>(ql::to_str(e.value())) != quor::measures::kEmptySample) throw;
            return S.np().attr("float64")(std::nan(""));
        }
    }
    nb::object first = without_missing(expected_dist), second = without_missing(new_dist);
    if ((!first.is(expected_dist) && length(first) == 0) || (!second.is(new_dist) && length(second) == 0))
        return S.np().attr("float64")(std::nan(""));
    if (auto p = ks_native(first, second)) return *p;
    nb::tuple samples = ks_samples(first, second);
    return S.stats().attr("ks_2samp")(samples[0], samples[1])[1];
}

nb::object earth_mover_distance(nb::handle expected_dist, nb::handle new_dist) {
    return S.stats().attr("wasserstein_distance")(expected_dist, new_dist);
}

nb::object kl_divergence(nb::handle expected_dist, nb::handle new_dist) {
    return S.stats().attr("entropy")(expected_dist, new_dist);
}

// ---- argument fitting -----------------------------------------------------------------

// A measure's parameter names in declaration order and whether it takes *args,
// as inspect.signature(f, follow_wrapped=False) reports them. Read at every
// call; the reading is kept while the signature (or code) object is the same.
struct Params {
    nb::object key;  // the signature or code object the names were read from
    nb::list names;
    bool var_positional = false;
};

void read_params(nb::handle f, Params &p) {
    if (PyFunction_Check(f.ptr())) {
        PyObject *d = PyObject_GenericGetDict(f.ptr(), nullptr);
        bool custom = d && PyDict_GetItemString(d, "__signature__");
        Py_XDECREF(d);
        if (!custom) {
            nb::object code = f.attr("__code__");
            if (p.key.is_valid() && p.key.ptr() == code.ptr()) return;
            PyCodeObject *co = (PyCodeObject *)code.ptr();
            nb::object varnames = code.attr("co_varnames");
            const int flags = co->co_flags;
            Py_ssize_t count = co->co_argcount + co->co_kwonlyargcount;
            nb::list names;
            for (Py_ssize_t i = 0; i < count; ++i) names.append(varnames[i]);
            Py_ssize_t next = count;
            if (flags & CO_VARARGS) names.insert(co->co_argcount, varnames[next++]);
            if (flags & CO_VARKEYWORDS) names.append(varnames[next]);
            p.names = names;
            p.var_positional = flags & CO_VARARGS;
            p.key = code;
            return;
        }
    }
    // A ql.Function carries its Signature, which is what inspect would answer.
    nb::object sig;
    if (ql::is_function(f)) sig = f.attr("__signature__");
    if (!sig.is_valid() || sig.is_none())
        sig = S.inspect().attr("signature")(f, nb::arg("follow_wrapped") = false);
    if (p.key.is_valid() && p.key.ptr() == sig.ptr()) return;
    nb::list names;
    bool var = false;
    nb::object var_kind = S.inspect().attr("Parameter").attr("VAR_POSITIONAL");
    for (nb::handle param : sig.attr("parameters").attr("values")()) {
        names.append(param.attr("name"));
        if (param.attr("kind").equal(var_kind)) var = true;
    }
    p.names = names;
    p.var_positional = var;
    p.key = sig;
}

// The positional arguments with the two samples' pandas NA read as NaN or
// None (ql::numpy_missing): a measure leaves out a sample's missing values
// whatever the column's storage.
nb::tuple samples_read(nb::handle args) {
    nb::list out;
    Py_ssize_t i = 0;
    for (nb::handle a : args) out.append(i++ < 2 ? ql::numpy_missing(a) : nb::borrow(a));
    return nb::tuple(out);
}

nb::object fitting_wrapper(nb::handle measure) {
    nb::object f = nb::borrow(measure), name = measure.attr("__name__");
    auto params = std::make_shared<Params>();
    nb::object record = S.DriftMeasure.get();
    nb::object wrapper = ql::wraps(measure, [f, name, params, record](nb::args given, nb::kwargs kwargs) {
        read_params(f, *params);
        nb::tuple args = samples_read(given);
        PyObject *value;
        if (params->var_positional) {
            value = PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr());
        } else {
            nb::dict argv;
            const size_t n = std::min(args.size(), nb::len(params->names));
            for (size_t i = 0; i < n; ++i) argv[params->names[i]] = args[i];
            for (auto [k, v] : kwargs) {
                int in = PySequence_Contains(params->names.ptr(), k.ptr());
                if (in < 0) throw nb::python_error();
                if (in) argv[k] = v;
            }
            value = PyObject_Call(f.ptr(), nb::tuple().ptr(), argv.ptr());
        }
        if (!value) throw nb::python_error();
        nb::object v = nb::steal(value);
        return record(name, v);
    });
    quor::registry::declare_result(wrapper, record);
    return wrapper;
}

// ---- automatic binning ----------------------------------------------------------------

std::pair<nb::object, nb::object> unpack_two(nb::handle result) {
    nb::object seq = nb::steal(PySequence_Fast(result.ptr(), "cannot unpack non-iterable histogram result"));
    if (!seq.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n != 2) {
        PyErr_Format(PyExc_ValueError, n > 2 ? "too many values to unpack (expected 2)"
                                             : "not enough values to unpack (expected 2, got %zd)", n);
        throw nb::python_error();
    }
    return {nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 0)), nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 1))};
}

// The names under which the two samples may be passed: the wrapped measure's
// first two parameters (expected_dist and new_dist for the built-in ones).
std::pair<nb::object, nb::object> sample_names(nb::handle callable) {
    nb::object sig;
    try {
        sig = S.inspect().attr("signature")(callable);
    } catch (nb::python_error &) {
        return {nb::str("expected_dist"), nb::str("new_dist")};
    }
    nb::list names;
    nb::object positional = S.inspect().attr("Parameter").attr("VAR_POSITIONAL");
    for (nb::handle param : sig.attr("parameters").attr("values")()) {
        nb::object kind = param.attr("kind");
        if (ql::as_integer<int>(kind.attr("value")) <= 1) names.append(param.attr("name"));
    }
    if (nb::len(names) < 2) return {nb::str("expected_dist"), nb::str("new_dist")};
    return {names[0], names[1]};
}

nb::object calculator_for(nb::handle sample) {
    return S.calculation_handlers().attr("get_histogram_calculator")(nb::borrow((PyObject *)Py_TYPE(sample.ptr())));
}

// The two samples are binned together: by position, by name, or the first by
// position and the second by name. Options (is_categorical, breakpoints, ...)
// reach the calculator and, if it declares them, the measure. Naming only one
// sample is an error that says so, never a bin against an unrelated option.
nb::object binarguments(nb::handle custom_measure_callable) {
    nb::object f = nb::borrow(custom_measure_callable);
    auto names = sample_names(f);
    nb::object first_name = names.first, second_name = names.second;
    return ql::wraps(f, [f, first_name, second_name](nb::args given, nb::kwargs kwargs) -> nb::object {
        nb::tuple args = samples_read(given);
        nb::dict options = ql::steal_checked<nb::dict>(PyDict_Copy(kwargs.ptr()));
        for (nb::handle name : {first_name, second_name})
            if (options.contains(name)) options[name] = ql::numpy_missing(options[name]);
        if (args.size() >= 2) {
            auto [be, bn] = unpack_two(calculator_for(args[0])(args[0], args[1], **options));
            nb::list rest;
            rest.append(be);
            rest.append(bn);
            for (size_t i = 2; i < args.size(); ++i) rest.append(args[i]);
            return f(*nb::tuple(rest), **kwargs);
        }
        if (args.size() == 1) {
            if (!options.contains(second_name)) {
                PyErr_Format(PyExc_TypeError, "%S() needs two samples: pass the second by position or as '%S'",
                             f.attr("__name__").ptr(), second_name.ptr());
                throw nb::python_error();
            }
            nb::object second = options[second_name];
            PyDict_DelItem(options.ptr(), second_name.ptr());
            auto [be, bn] = unpack_two(calculator_for(args[0])(args[0], second, **options));
            nb::dict argv = ql::steal_checked<nb::dict>(PyDict_Copy(kwargs.ptr()));
            argv[second_name] = bn;
            return f(be, **argv);
        }
        if (!options.contains(first_name) || !options.contains(second_name)) return f(**kwargs);
        nb::object first = options[first_name], second = options[second_name];
        PyDict_DelItem(options.ptr(), first_name.ptr());
        PyDict_DelItem(options.ptr(), second_name.ptr());
        auto [be, bn] = unpack_two(calculator_for(first)(first, second, **options));
        nb::dict argv = ql::steal_checked<nb::dict>(PyDict_Copy(kwargs.ptr()));
        argv[first_name] = be;
        argv[second_name] = bn;
        return f(**argv);
    });
}

// ---- registration ---------------------------------------------------------------------

// A registered measure says on which side of its bound drift shows: "above"
// for a distance, "below" for a p-value (quor::drift_side reads it).
std::string checked_side(nb::handle side) {
    std::string s = nb::isinstance<nb::str>(side) ? nb::cast<std::string>(side) : std::string();
    if (s != "above" && s != "below")
        throw nb::value_error(("drift_side must be 'above' (a distance) or 'below' (a p-value), not " +
                               nb::cast<std::string>(ql::builtin("repr")(side)))
                                  .c_str());
    return s;
}

nb::object register_drift(nb::handle f, bool autobin, const std::string &side) {
    nb::object wrapped = fitting_wrapper(f);
    if (autobin) wrapped = binarguments(wrapped);
    wrapped.attr(quor::drift_side::kAttr) = nb::str(side.c_str());
    ql::checked<nb::list>(S.DRIFT_MEASURES(), "DRIFT_MEASURES").append(wrapped);
    return wrapped;
}

nb::object drift_measure(nb::handle custom_measure_callable, bool autobin, nb::handle drift_side) {
    std::string side = checked_side(drift_side);
    if (!custom_measure_callable.is_none()) return register_drift(custom_measure_callable, autobin, side);
    return ql::function("register", "drift_measure.<locals>.register", kMod,
                        [autobin, side](nb::handle f) { return register_drift(f, autobin, side); },
                        nb::arg("custom_measure_callable"));
}

nb::object register_concept(nb::handle f, const std::string &side) {
    nb::object wrapped = quor::registry::record_wrapper(f, S.DriftMeasure());
    wrapped.attr(quor::drift_side::kAttr) = nb::str(side.c_str());
    ql::checked<nb::list>(S.CONCEPT_DRIFT_MEASURES(), "CONCEPT_DRIFT_MEASURES").append(wrapped);
    return wrapped;
}

nb::object concept_drift_measure(nb::handle f, nb::handle drift_side) {
    return register_concept(f, checked_side(drift_side));
}

template <typename F>
nb::object body(const char *name, F &&fn, nb::handle floats, const char *doc) {
    nb::object t = nb::borrow(floats);
    return ql::function(name, name, kMod, std::forward<F>(fn), nb::arg("expected_dist"), nb::arg("new_dist"),
                        ql::hints({{"expected_dist", t}, {"new_dist", t}, {"return", ql::builtin("float")}}), doc);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.measures.drift_measures", m) {
    nb::object typing = ql::imp("typing");
    nb::object flt = ql::builtin("float");
    nb::object floats = ql::subscript(typing.attr("List"), flt);
    m.attr("DriftMeasure") = quor::registry::named_tuple("DriftMeasure", m, {{"name", ql::builtin("str")}, {"value", typing.attr("Any")}});
    m.attr("DRIFT_MEASURES") = nb::list();
    m.attr("CONCEPT_DRIFT_MEASURES") = nb::list();

    nb::object drift = nb::cpp_function(&drift_measure, nb::arg("custom_measure_callable").none() = nb::none(),
                                        nb::kw_only(), nb::arg("autobin") = false,
                                        nb::arg("drift_side").none() = nb::str("above"));
    // Where drift shows for a measure: the two sides checked_side takes.
    auto side_param = [] {
        ql::Param p{"drift_side", ql::Kind::KeywordOnly, nb::str("above")};
        p.annotation = nb::str("Literal['above', 'below']");
        return p;
    };
    auto callable_param = [](const char *name, nb::object default_, const char *type) {
        ql::Param p{name, ql::Kind::PositionalOrKeyword, std::move(default_)};
        p.annotation = nb::str(type);
        return p;
    };
    // With a measure it gives the registered wrapper, without one the decorator that registers.
    m.attr("drift_measure") = ql::make_typed_function(
        drift, "drift_measure", "drift_measure", kMod,
        ql::typed_params<decltype(&drift_measure)>(
            {callable_param("custom_measure_callable", nb::none(), "Callable[..., Any] | None"),
             ql::Param{"autobin", ql::Kind::KeywordOnly, nb::bool_(false), ql::builtin("bool")},
             side_param()}),
        nb::str("Callable[..., Any]"),
        "Registers a drift measure in `DRIFT_MEASURES`: `@drift_measure` or `@drift_measure(autobin=True)`.\n\n"
        "Parameters\n----------\n"
        "custom_measure_callable : callable, optional\n"
        "    A measure of two samples; without it, a decorator that registers the measure it is given.\n"
        "autobin : bool, default False\n"
        "    Bin the two samples into aligned histograms (`binarguments`) before the measure sees them.\n"
        "drift_side : {\"above\", \"below\"}, default \"above\"\n"
        "    Where drift shows: above the bound for a distance, below it for a p-value.\n\n"
        "Returns\n-------\n"
        "callable\n"
        "    The registered wrapper, which passes the measure only the arguments it declares and returns a "
        "`DriftMeasure` (name, value); or the decorator.\n\n"
        "Raises\n------\n"
        "ValueError\n"
        "    If `drift_side` is neither \"above\" nor \"below\".");
    nb::object concept_fn = nb::cpp_function(&concept_drift_measure, nb::arg("f"), nb::kw_only(),
                                             nb::arg("drift_side").none() = nb::str("above"));
    m.attr("concept_drift_measure") =
        ql::make_typed_function(concept_fn, "concept_drift_measure", "concept_drift_measure", kMod,
                          ql::typed_params<decltype(&concept_drift_measure)>(
                              {callable_param("f", nb::object(), "Callable[..., Any]"), side_param()}),
                          nb::str("Callable[..., DriftMeasure]"),
                          "Registers a concept-drift measure in `CONCEPT_DRIFT_MEASURES`.\n\n"
                          "Parameters\n----------\n"
                          "f : callable\n"
                          "    A measure of two distributions.\n"
                          "drift_side : {\"above\", \"below\"}, default \"above\"\n"
                          "    Where drift shows: above the bound for a distance, below it for a p-value.\n\n"
                          "Returns\n-------\n"
                          "callable\n"
                          "    A wrapper with the measure's name and signature that returns its result as a "
                          "`DriftMeasure` (name, value).\n\n"
                          "Raises\n------\n"
                          "ValueError\n"
                          "    If `drift_side` is neither \"above\" nor \"below\".");
    ql::def(m, "binarguments", &binarguments, nb::arg("custom_measure_callable"),
            ql::hints({{"custom_measure_callable", nb::str("Callable[..., Any]")}, {"return", nb::str("Callable[..., Any]")}}),
            "A wrapper of a measure of two histograms that bins its two samples first.\n\n"
            "The samples, by position or by the measure's first two parameter names, go with the other keyword "
            "options to the histogram calculator of the first sample's type; the measure gets the two aligned "
            "histograms and the options. Naming only one of the two samples raises TypeError.");

    // The histogram alignment is the default calculator's own computation.
    nb::handle ch = S.calculation_handlers();
    m.attr("scale_range") = ch.attr("scale_range");
    nb::object hist = ch.attr("default_histogram_handler");
    nb::object aligned = ql::make_function(hist, "created_expected_new_histogram", "created_expected_new_histogram", kMod);
    aligned.attr("__signature__") = hist.attr("__signature__");
    aligned.attr("__doc__") = hist.attr("__doc__");
    m.attr("created_expected_new_histogram") = aligned;
    ql::def(m, "sub_psi", &sub_psi, nb::arg("e_perc"), nb::arg("a_perc"),
            "One bin's term of the population stability index, from its expected share `e_perc` and its actual "
            "share `a_perc`.");

    // The built-in measures in registration order; psi and jensen_shannon are
    // registered with automatic binning (they are called with two samples),
    // the p-value of kolmogorov_smirnov shows drift as a small value; the
    // conditional ones are the concept-drift measures.
    struct Builtin {
        const char *name;
        nb::object (*fn)(nb::handle, nb::handle);
        bool conditional, autobin;
        const char *side, *doc;
    };
    const Builtin builtins[] = {
        {"psi", &psi, false, true, "above",
         "The population stability index of two samples over the shares of their common bins (None when either is "
         "empty)."},
        {"jensen_shannon", &jensen_shannon, false, true, "above",
         "The Jensen-Shannon distance (natural logarithm) of two samples over the shares of their common bins (None "
         "when either is empty)."},
        {"kolmogorov_smirnov", &kolmogorov_smirnov, false, false, "below",
         "The p-value of the two-sample Kolmogorov-Smirnov test on the values present in each sample (NaN when a "
         "sample has none)."},
        {"earth_mover_distance", &earth_mover_distance, true, false, "above",
         "The Wasserstein (earth mover's) distance between the two samples."},
        {"jensen_shannon_distance", &js_distance, true, false, "above",
         "The Jensen-Shannon distance (natural logarithm) between the two distributions."},
        {"kl_divergence", &kl_divergence, true, false, "above",
         "The relative entropy (Kullback-Leibler divergence) of `expected_dist` with respect to `new_dist`."},
    };
    for (const Builtin &b : builtins) {
        nb::object f = body(b.name, b.fn, floats, b.doc);
        m.attr(b.name) = b.conditional ? register_concept(f, b.side) : register_drift(f, b.autobin, b.side);
    }
}
