// quor_lumbrel.core.metrics.timeseries.metrics: profiles of a univariate
// series (decomposition, autocorrelation, moments, stationarity, outliers,
// drift against a comparison series, residual and overfitting checks). The
// tests and decompositions are statsmodels' and scipy's own, so their numbers
// are exact. A profile reports a failure of its computation as a result with
// the key "error" (logged at error level) rather than raising.
#include "quor_lumbrel/core/metrics/families.h"
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;
// The state, the parameter types and the body() calls take the module path from here, while
// QL_MODULE at the bottom spells it out again, so the two spellings have to stay equal.
constexpr const char *kMod = "quor_lumbrel.core.metrics.timeseries.metrics";
// Python objects the profiles call. The second string is the Python module to take the object from
// and the third an attribute of it; get_proxy_metric_handler has neither, being a name that this
// module itself publishes.
struct State {
    ql::Ref get_proxy_metric_handler{"get_proxy_metric_handler"};
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref stats{"stats", "scipy.stats"};
    ql::Ref stattools{"stattools", "statsmodels.tsa.stattools"};
    ql::Ref STL{"STL", "statsmodels.tsa.seasonal", "STL"};
    ql::Ref acorr_ljungbox{"acorr_ljungbox", "statsmodels.stats.diagnostic", "acorr_ljungbox"};
    ql::Ref logging{"logging", "logging"};
};
ql::ModuleState<State> S(kMod);

using Items = std::initializer_list<std::pair<const char *, nb::object>>;

// Keys keep the order in which they are written, and a repeated key keeps its last value. Items
// refers to temporaries of the calling expression, so it must be used up during the call and not
// stored.
nb::dict dict_of(Items items) {
    nb::dict d;
    for (auto &[k, v] : items) d[k] = v;
    return d;
}

nb::object none() { return nb::none(); }
nb::object text(const char *s) { return nb::str(s); }

// Subclasses of list and ndarray pass, tuples and other sequences do not: raw_series refuses them
// with a TypeError, and predictions_for ends in the same refusal through to_series.
bool list_or_array(nb::handle data) {
    return nb::isinstance<nb::list>(data) || nb::isinstance(data, S.np().attr("ndarray"));
}

// The series of `data` as given, missing values included.
nb::object raw_series(nb::handle data) {
    nb::handle pd = S.pd();
    nb::object series;
    // A DataFrame counts by its first column, chosen by position whatever its name; its other
    // columns are not read.
    if (list_or_array(data))
        series = pd.attr("Series")(data);
    else if (nb::isinstance(data, pd.attr("DataFrame")))
        series = data.attr("iloc").attr("__getitem__")(nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0));
    else if (nb::isinstance(data, pd.attr("Series")))
        series = nb::borrow(data);
    else {
        std::string msg = "Unsupported data type: " + nb::cast<std::string>(nb::str(nb::handle((PyObject *)Py_TYPE(data.ptr())))) +
                          ". Supported types are list, numpy.ndarray, and pandas.Series.";
        // The profiles convert their data before they enter guarded(), so an unsupported type
        // reaches the caller as a TypeError and does not become an "error" result.
        throw nb::type_error(msg.c_str());
    }
    return series;
}

// The label goes with the missing value and the rest are not renumbered: [1, NaN, 3] becomes the
// values 1 and 3 under labels 0 and 2. Matching by label later depends on this.
nb::object to_series(nb::handle data) { return raw_series(data).attr("dropna")(); }

// The series read in time order: a time index (dates or periods) that is out
// of order is sorted, equal stamps keeping their row order. Lists and other
// indexes keep the order they were given in. Decomposition, autocorrelation,
// stationarity and residual tests read neighbours, so row order would be wrong.
nb::object in_time_order(nb::object series) {
    nb::handle pd = S.pd();
    nb::object index = series.attr("index");
    if (!nb::isinstance(index, pd.attr("DatetimeIndex")) && !nb::isinstance(index, pd.attr("PeriodIndex"))) return series;
    // Equal neighbouring stamps still count as increasing, so a series that merely repeats stamps
    // is returned as it is.
    if (ql::truth(index.attr("is_monotonic_increasing"))) return series;
    // Values move with their stamps: stamps 3, 1, 2 holding 30, 10, 20 come out as 10, 20, 30.
    // sort_index returns a new series, so the caller's data keeps its row order.
    return series.attr("sort_index")(nb::arg("kind") = "stable");
}

// Dropped values leave no placeholder, so two neighbours in the result can lie more than one time
// step apart.
nb::object ordered_series(nb::handle data) { return in_time_order(to_series(data)); }

// Predictions given as a list or an array as long as the series they predict
// are that series' values row by row, so they take its labels; any other
// predictions keep their own labels.
nb::object predictions_for(nb::handle predictions, nb::handle actual) {
    // Rows are counted before missing values are dropped. For actual values [5, NaN, 7] and
    // predictions [4, 6, 8] both sides have 3 rows and pair up as 4 with 5 and 8 with 7; counting
    // after dropna would compare 3 with 2 and lose the pairing.
    nb::object series = raw_series(actual);
    const Py_ssize_t rows = list_or_array(predictions) ? PyObject_Length(predictions.ptr()) : -1;
    // PyObject_Length returns -1 with a Python error set for a 0-d array; left pending, that error
    // would disturb the Python calls that follow.
    if (rows < 0) PyErr_Clear();  // not a list or an array, or a 0-d array: its own labels
    if (rows >= 0 && rows == PyObject_Length(series.ptr()))
        return S.pd().attr("Series")(predictions, nb::arg("index") = series.attr("index")).attr("dropna")();
    // A list of another length gets the labels 0, 1, 2 and so on. Against a dataset labelled 0 to
    // 4, two predictions therefore meet rows 0 and 1, and against a time index they meet none.
    return to_series(predictions);
}

// Whether any label of the predictions is a label of the actual values; a
// residual with none is not a figure (every difference is missing).
bool labels_meet(nb::handle predicted, nb::handle actual) {
    // Needed besides the test for empty: predictions labelled 0 and 1 minus actual values labelled
    // 10 and 11 give four rows, all missing, so the difference is not empty although nothing was
    // compared.
    return ql::truth(actual.attr("index").attr("isin")(predicted.attr("index")).attr("any")());
}

// The arguments are parameter names as the caller knows them, so the text tells which of several
// inputs to correct.
std::string no_label_matches(const std::string &predictions, const std::string &actual) {
    return "No label of " + predictions + " matches a label of " + actual + "; give " + predictions +
           " as a series indexed like " + actual + ", or as a list or an array as long as " + actual;
}

bool empty(nb::handle series) { return ql::truth(series.attr("empty")); }

// The handler registered for the profile and the exact type of `dataset`,
// called with the profile's named parameters and the caller's further keywords.
nb::object handled(const char *name, nb::handle dataset, Items named, nb::kwargs rest) {
    // This runs before any conversion in the profiles, so a handler can serve a dataset type that
    // raw_series would refuse. It also runs outside guarded(), so an exception from the handler
    // reaches the caller.
    nb::object handler = S.get_proxy_metric_handler()(name, nb::handle((PyObject *)Py_TYPE(dataset.ptr())));
    // An invalid nb::object, which is not Python's None, means that there is no handler. Callers
    // test is_valid(), so a handler may return None as its result.
    if (!ql::truth(nb::bool_(handler))) return nb::object();
    nb::dict kw = dict_of(named);
    for (auto [k, v] : rest) kw[k] = v;
    // All values go by keyword and the positional tuple is empty, so a handler has to accept the
    // profile's own parameter names.
    return quor::metrics::call(handler, nb::tuple(), kw);
}

// Runs compute(); an ordinary exception is logged under `prefix` with its
// traceback and turned into failure(text of the exception).
template <typename C, typename F>
nb::object guarded(const char *prefix, C &&compute, F &&failure) {
    try {
        return compute();
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception and pass through, so a
        // long computation can still be interrupted.
        if (!e.matches(PyExc_Exception)) throw;
        std::string msg = nb::cast<std::string>(nb::str(e.value()));
        // The exception object is passed explicitly because Python is not inside an except block
        // here, so exc_info=True would find no current exception. The text goes without format
        // arguments, so percent signs in it are left as they are.
        S.logging().attr("error")(std::string(prefix) + msg, nb::arg("exc_info") = e.value());
        return failure(nb::str(msg.c_str()));
    }
}

// Python's `a > b` (nanobind's operator> on handles is not a rich comparison).
bool greater(nb::handle a, nb::handle b) {
    // The call gives -1 when the comparison itself raises, for example a number against None; that
    // must be rethrown and not read as true. A NaN on either side compares as false.
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Series and arrays alike become plain Python lists; the index labels are lost, and the position
// is what remains.
nb::object tolist(nb::handle values) { return S.np().attr("asarray")(values).attr("tolist")(); }

nb::object variance_ratio(nb::handle seasonal, nb::handle series) {
    nb::handle np = S.np();
    // np.var divides both sums by the number of values (ddof 0), so the two variances are on the
    // same footing.
    nb::object sv = np.attr("var")(seasonal), tv = np.attr("var")(series);
    // A seasonal variance of 2 in a total of 8 gives 0.25. A constant series has variance 0 and
    // yields 0 instead of a division by zero; a NaN variance fails the comparison and yields 0 as
    // well. Nothing caps the ratio at 1.
    if (greater(tv, nb::int_(0))) return sv / tv;
    return nb::int_(0);
}

// With a period of None, STL tries to derive one from the index and raises if it cannot. Both
// callers run this inside guarded(), so that failure turns into their "error" result.
nb::object stl_fit(nb::handle series, nb::handle period) {
    return S.STL()(series, nb::arg("period") = period).attr("fit")();
}

// --- decomposition and autocorrelation -------------------------------------

nb::object stl_profile(nb::handle dataset, nb::handle period, nb::handle date_col, nb::kwargs rest) {
    // date_col goes to a registered handler; the body below takes its time order from the index
    // instead.
    if (nb::object h = handled("regularity_stl_decomposition_profile", dataset,
                               {{"dataset", nb::borrow(dataset)}, {"date_col", nb::borrow(date_col)}, {"period", nb::borrow(period)}}, rest);
        h.is_valid())
        return h;
    nb::object s = ordered_series(dataset);
    // An empty series is answered before the fit, which needs data, and is reported under
    // "message" without a log entry; "error" is kept for failed computations.
    if (empty(s))
        return dict_of({{"trend", nb::list()}, {"seasonal", nb::list()}, {"residual", nb::list()},
                        {"seasonality_ratio", none()}, {"message", text("Empty series")}});
    return guarded("Error in STL Decomposition: ", [&]() -> nb::object {
        nb::object fit = stl_fit(s, period);
        nb::object ratio = variance_ratio(fit.attr("seasonal"), s);
        // The three lists run along the ordered series without its missing values: 30 rows with 2
        // missing give lists of 28, which do not line up with the dataset's rows.
        return dict_of({{"trend", tolist(fit.attr("trend"))}, {"seasonal", tolist(fit.attr("seasonal"))},
                        {"residual", tolist(fit.attr("resid"))}, {"seasonality_ratio", ratio}});
    }, [](nb::object error) -> nb::object {
        // The keys of a successful result are all present, so a reader can look them up before
        // checking for "error".
        return dict_of({{"trend", nb::list()}, {"seasonal", nb::list()}, {"residual", nb::list()},
                        {"seasonality_ratio", none()}, {"error", error}});
    });
}

nb::object acf_profile(nb::handle dataset, nb::handle nlags, nb::handle threshold, nb::handle date_col, nb::kwargs rest) {
    if (nb::object h = handled("regularity_acf_pacf_analysis_profile", dataset,
                               {{"dataset", nb::borrow(dataset)}, {"nlags", nb::borrow(nlags)},
                                {"threshold", nb::borrow(threshold)}, {"date_col", nb::borrow(date_col)}}, rest);
        h.is_valid())
        return h;
    // Shared by the empty, normal and failed outcomes, so they have the same keys; the counts are
    // taken from the peak lists and cannot disagree with them.
    auto result = [](nb::object acf, nb::object pacf, nb::object ap, nb::object pp) {
        nb::object a = ap, p = pp;
        return dict_of({{"acf_values", acf}, {"pacf_values", pacf}, {"acf_peaks", a}, {"pacf_peaks", p},
                        {"num_of_acf_peaks", nb::int_(nb::len(a))}, {"num_of_pacf_peaks", nb::int_(nb::len(p))}});
    };
    nb::object s = ordered_series(dataset);
    if (empty(s)) return result(nb::list(), nb::list(), nb::list(), nb::list());
    return guarded("Error in ACF/PACF analysis: ", [&]() -> nb::object {
        nb::handle st = S.stattools();
        nb::object acf = tolist(st.attr("acf")(s, nb::arg("nlags") = nlags));
        // pacf refuses a number of lags that reaches about half the sample, so 12 values with 10
        // lags end as an "error" result, and the acf values already computed are dropped with it.
        nb::object pacf = tolist(st.attr("pacf")(s, nb::arg("nlags") = nlags));
        auto peaks = [&](nb::handle values) {
            nb::list out;
            const size_t n = nb::len(values);
            // Lag 0 is skipped because a series correlates with itself at 1 and would pass any
            // threshold below that. The comparison is signed: for values [1.0, 0.85, 0.3, -0.9]
            // and threshold 0.8 the peaks are [1], and lag 3 is not one.
            for (size_t lag = 1; lag < n; ++lag)
                if (greater(nb::object(values[lag]), threshold)) out.append(lag);
            return nb::object(out);
        };
        return result(acf, pacf, peaks(acf), peaks(pacf));
    }, [&](nb::object error) -> nb::object {
        nb::dict d = ql::checked<nb::dict>(result(nb::list(), nb::list(), nb::list(), nb::list()), "value");
        // Added to the empty result, so the lists are empty and both counts are 0 next to the
        // error text.
        d["error"] = error;
        return d;
    });
}

// --- distribution, stationarity, anomalies ---------------------------------

nb::object distribution_profile(nb::handle dataset, nb::handle date_col, nb::kwargs rest) {
    if (nb::object h = handled("regularity_statistical_distribution_profile", dataset,
                               {{"dataset", nb::borrow(dataset)}, {"date_col", nb::borrow(date_col)}}, rest);
        h.is_valid())
        return h;
    // Row order is left alone, since mean, variance and skewness do not depend on it.
    nb::object s = to_series(dataset);
    // Serves both the empty series and guarded(), which calls it with the text of the exception.
    auto unset = [](nb::object error) {
        return dict_of({{"mean", none()}, {"variance", none()}, {"skew", none()}, {"error", error}});
    };
    if (empty(s)) return unset(text("Empty series"));
    return guarded("Error in statistical distribution profiling: ", [&]() -> nb::object {
        // pandas divides the variance by n - 1, so [1, 2, 3] gives 1.0, unlike the np.var used for
        // the seasonal share. Too few values give NaN and not an error: one for the variance, two
        // for the skewness.
        return dict_of({{"mean", s.attr("mean")()}, {"variance", s.attr("var")()}, {"skew", s.attr("skew")()}});
    }, unset);
}

nb::object stationarity_profile(nb::handle dataset, nb::handle date_col, nb::kwargs rest) {
    if (nb::object h = handled("regularity_stationarity_checks_profile", dataset,
                               {{"dataset", nb::borrow(dataset)}, {"date_col", nb::borrow(date_col)}}, rest);
        h.is_valid())
        return h;
    nb::object s = ordered_series(dataset);
    auto unset = [](nb::object error) {
        return dict_of({{"adf_stat", none()}, {"adf_pvalue", none()}, {"kpss_stat", none()}, {"kpss_pvalue", none()},
                        {"error", error}});
    };
    if (empty(s)) return unset(text("Empty series"));
    return guarded("Error in stationarity checks: ", [&]() -> nb::object {
        nb::handle st = S.stattools();
        // The two tests have opposite null hypotheses: ADF assumes a unit root and KPSS assumes
        // stationarity. A small adf_pvalue and a large kpss_pvalue therefore point the same way,
        // towards a stationary series.
        nb::object adf = st.attr("adfuller")(s, nb::arg("autolag") = "AIC");
        // KPSS p-values are interpolated from a table that runs from 0.01 to 0.1 and are cut off
        // at its ends, so a reported 0.1 means 0.1 or more.
        nb::object kpss = st.attr("kpss")(s, nb::arg("regression") = "c");
        // Statistic and p-value come first in both result tuples. If either test raises, all four
        // figures are None, including those of a test that succeeded.
        return dict_of({{"adf_stat", adf[0]}, {"adf_pvalue", adf[1]}, {"kpss_stat", kpss[0]}, {"kpss_pvalue", kpss[1]}});
    }, unset);
}

nb::object consistency_profile(nb::handle dataset, nb::handle date_col, nb::handle method, nb::handle z_threshold,
                               nb::kwargs rest) {
    if (nb::object h = handled("anomalies_value_consistency_profile", dataset,
                               {{"dataset", nb::borrow(dataset)}, {"date_col", nb::borrow(date_col)},
                                {"method", nb::borrow(method)}, {"z_threshold", nb::borrow(z_threshold)}}, rest);
        h.is_valid())
        return h;
    nb::object s = to_series(dataset);
    if (empty(s))
        return dict_of({{"outliers", nb::list()}, {"num_of_outliers", none()}, {"error", text("Empty series")}});
    return guarded("Error in value consistency check: ", [&]() -> nb::object {
        // The mask is turned into a plain array, so it selects index labels by position. The
        // result lists labels and not values: an outlier 50 in the row labelled "c" is reported as
        // "c", and a repeated label can appear more than once.
        auto found = [&](nb::object mask) {
            nb::object labels = s.attr("index").attr("__getitem__")(mask.attr("to_numpy")()).attr("tolist")();
            return dict_of({{"num_of_outliers", nb::int_(nb::len(labels))}, {"outliers", labels}});
        };
        // Letter case does not matter, so "ZScore" works. A method of None has no lower() and ends
        // as an "error" result.
        if (method.attr("lower")().equal(nb::str("zscore"))) {
            nb::object mean = s.attr("mean")(), std_ = s.attr("std")();
            // A constant series would lead to a division by zero. A single value has a standard
            // deviation of NaN, not 0, and goes on; its score is NaN, which exceeds no threshold,
            // so no outlier is found.
            if (std_.equal(nb::int_(0)))
                return dict_of({{"outliers", nb::list()}, {"message", text("No variability in data")}});
            nb::object z = (s - mean) / std_;
            // Strictly greater, on either side of the mean. With the n - 1 deviation no score
            // among n values can exceed (n - 1) / sqrt(n): that is about 2.85 for 10 values and
            // 3.02 for 11, so the default of 3.0 can flag something from 11 values on.
            return found(z.attr("abs")().attr("__gt__")(z_threshold));
        }
        if (method.attr("lower")().equal(nb::str("iqr"))) {
            nb::object q1 = s.attr("quantile")(0.25), q3 = s.attr("quantile")(0.75);
            nb::object iqr = q3 - q1;
            // With quartiles 10 and 14 the range is 4 and the limits are 10 - 6 = 4 and 14 + 6 =
            // 20. A value of exactly 4 or 20 is not an outlier, and z_threshold plays no part
            // here.
            nb::object lower = q1 - nb::float_(1.5) * iqr, upper = q3 + nb::float_(1.5) * iqr;
            return found(s.attr("__lt__")(lower).attr("__or__")(s.attr("__gt__")(upper)));
        }
        // An unknown method is answered with a message; it is neither raised nor logged.
        return dict_of({{"outliers", nb::list()},
                        {"message", nb::str("Invalid method specified: ") + nb::str(method)}});
    }, [](nb::object error) {
        return dict_of({{"num_of_outliers", nb::int_(0)}, {"outliers", nb::list()}, {"error", error}});
    });
}

// The time-series pipeline passes None where a dataset has no comparison
// data or no predictions; the profiles that need them say so in their result
// instead of failing the whole scan.
nb::object drift_profile(nb::handle dataset, nb::handle comparison_dataset, nb::handle date_col, nb::kwargs rest) {
    // The type of dataset alone selects the handler; the type of comparison_dataset plays no part.
    if (nb::object h = handled("anomalies_statistical_drift_profile", dataset,
                               {{"dataset", nb::borrow(dataset)}, {"comparison_dataset", nb::borrow(comparison_dataset)},
                                {"date_col", nb::borrow(date_col)}}, rest);
        h.is_valid())
        return h;
    auto message = [](const char *m) {
        return dict_of({{"message", text(m)}, {"ks_stat", none()}, {"ks_pvalue", none()}, {"t_stat", none()}, {"t_pvalue", none()}});
    };
    nb::object base = to_series(dataset);
    // Tested before the conversion, because raw_series answers None with a TypeError.
    if (comparison_dataset.is_none()) return message("No comparison dataset provided.");
    nb::object comp = to_series(comparison_dataset);
    if (empty(base) || empty(comp)) return message("One or both datasets are empty.");
    return guarded("Error in statistical drift check: ", [&]() -> nb::object {
        nb::handle stats = S.stats();
        nb::tuple ks = nb::tuple(stats.attr("ks_2samp")(base, comp));
        // equal_var=false selects Welch's test, which does not assume that both samples have the
        // same variance. Neither test pairs rows, so the samples may differ in length and their
        // order does not matter.
        nb::tuple t = nb::tuple(stats.attr("ttest_ind")(base, comp, nb::arg("equal_var") = false));
        if (nb::len(ks) != 2 || nb::len(t) != 2) throw nb::value_error("too many values to unpack (expected 2)");
        return dict_of({{"ks_stat", ks[0]}, {"ks_pvalue", ks[1]}, {"t_stat", t[0]}, {"t_pvalue", t[1]}});
    }, [](nb::object error) {
        return dict_of({{"ks_stat", none()}, {"ks_pvalue", none()}, {"t_stat", none()}, {"t_pvalue", none()}, {"error", error}});
    });
}

// --- root-cause checks -------------------------------------------------------

nb::object wmape(nb::handle residuals, nb::handle actual) {
    nb::handle np = S.np();
    // For actual values 10, 20, 30 and residuals 2, -2 and missing, the sum of a pandas series
    // skips the missing one: 100 * 4 / 60 is about 6.67. Weighting by the total keeps single
    // actual values of 0 from causing a division by zero.
    return (nb::float_(100.0) * np.attr("sum")(np.attr("abs")(residuals))) / np.attr("sum")(np.attr("abs")(actual));
}

nb::object residual_profile(nb::handle dataset, nb::handle predictions, nb::handle date_col, nb::handle lags, nb::kwargs rest) {
    if (nb::object h = handled("rca_residual_diagnostics_profile", dataset,
                               {{"dataset", nb::borrow(dataset)}, {"predictions", nb::borrow(predictions)},
                                {"date_col", nb::borrow(date_col)}, {"lags", nb::borrow(lags)}}, rest);
        h.is_valid())
        return h;
    auto unset = [](nb::object error) {
        return dict_of({{"error", error}, {"shapiro_pvalue", none()}, {"ljungbox_pvalue", none()},
                        {"adf_pvalue", none()}, {"wMAPE", none()}});
    };
    nb::object original = to_series(dataset);
    // Comes before predictions_for, which would end in a TypeError for None.
    if (predictions.is_none()) return unset(text("No predictions provided"));
    // Takes the dataset itself and not original, because pairing by row needs the missing rows
    // still in place.
    nb::object predicted = predictions_for(predictions, dataset);
    // Subtraction matches labels, so 12 predicted for an actual 10 gives +2, and a label found on
    // one side alone gives a missing value. Ordering comes after it, since matching the labels can
    // itself change the row order.
    nb::object residuals = in_time_order(predicted - original);
    if (empty(residuals) || empty(original)) return unset(text("Empty residuals or original data"));
    // Also catches predictions that are all missing: the difference then still has the dataset's
    // rows and is not empty.
    if (!labels_meet(predicted, original)) return unset(nb::str(no_label_matches("predictions", "dataset").c_str()));
    // Failures of the tests reach the caller: this profile does not turn them into results.
    nb::object shapiro = nb::tuple(S.stats().attr("shapiro")(residuals))[1];
    nb::list at;
    // A plain integer would ask for all lags from 1 up to it. The one-element list asks for that
    // lag alone, so the table has a single row, which iloc[-1] reads.
    at.append(lags);
    nb::object lb = S.acorr_ljungbox()(residuals, nb::arg("lags") = at);
    nb::object ljungbox = lb.attr("__getitem__")("lb_pvalue").attr("iloc").attr("__getitem__")(-1);
    nb::object adf = S.stattools().attr("adfuller")(residuals, nb::arg("autolag") = "AIC")[1];
    return dict_of({{"shapiro_pvalue", shapiro}, {"ljungbox_pvalue", ljungbox}, {"adf_pvalue", adf},
                    {"wMAPE", wmape(residuals, original)}});
}

nb::object overfitting_profile(nb::handle dataset, nb::handle predictions, nb::handle comparison_dataset,
                               nb::handle comparison_dataset_predictions, nb::handle date_col, nb::kwargs rest) {
    if (nb::object h = handled("rca_model_overfitting_check_profile", dataset,
                               {{"dataset", nb::borrow(dataset)}, {"predictions", nb::borrow(predictions)},
                                {"comparison_dataset", nb::borrow(comparison_dataset)},
                                {"comparison_dataset_predictions", nb::borrow(comparison_dataset_predictions)},
                                {"date_col", nb::borrow(date_col)}}, rest);
        h.is_valid())
        return h;
    // All three are tested before any conversion, which would raise for None. This result has a
    // message and no wMAPE keys.
    if (predictions.is_none() || comparison_dataset.is_none() || comparison_dataset_predictions.is_none())
        return dict_of({{"message", text("No comparison dataset or predictions provided for model overfitting check")}});
    nb::object train = to_series(dataset), test = to_series(comparison_dataset);
    // Each set of predictions is labelled from the dataset it belongs to; swapping the two would
    // pair rows of different data.
    nb::object train_pred = predictions_for(predictions, dataset);
    nb::object test_pred = predictions_for(comparison_dataset_predictions, comparison_dataset);
    nb::object train_res = train_pred - train, test_res = test_pred - test;
    if (empty(train_res) || empty(test_res) || empty(train) || empty(test))
        return dict_of({{"message", text("Empty data provided for model overfitting check")}});
    return guarded("Error in model overfitting check: ", [&]() -> nb::object {
        auto refuse = [](const std::string &msg) {
            // Set as a Python error and thrown as python_error because that is the type guarded()
            // catches; an nb::value_error would go past it to the caller instead of giving a
            // logged "error" result.
            PyErr_SetString(PyExc_ValueError, msg.c_str());
            throw nb::python_error();
        };
        if (!labels_meet(train_pred, train)) refuse(no_label_matches("predictions", "dataset"));
        if (!labels_meet(test_pred, test)) refuse(no_label_matches("comparison_dataset_predictions", "comparison_dataset"));
        // The two figures are returned without a verdict. A train error of 5 against a test error
        // of 20 is the pattern of overfitting, while two high figures suggest underfitting.
        return dict_of({{"wMAPE_train", wmape(train_res, train)}, {"wMAPE_test", wmape(test_res, test)}});
    }, [](nb::object error) { return dict_of({{"wMAPE_train", none()}, {"wMAPE_test", none()}, {"error", error}}); });
}

nb::object seasonality_profile(nb::handle dataset, nb::handle date_col, nb::handle period, nb::kwargs rest) {
    if (nb::object h = handled("rca_seasonality_strength_check_profile", dataset,
                               {{"dataset", nb::borrow(dataset)}, {"date_col", nb::borrow(date_col)}, {"period", nb::borrow(period)}}, rest);
        h.is_valid())
        return h;
    nb::object s = ordered_series(dataset);
    if (empty(s)) return dict_of({{"error", text("Empty series")}, {"stvr", none()}});
    return guarded("Error in seasonality strength check: ", [&]() -> nb::object {
        // Same fit and same ratio as in stl_profile, so for equal data and period stvr equals that
        // profile's seasonality_ratio.
        return dict_of({{"stvr", variance_ratio(stl_fit(s, period).attr("seasonal"), s)}});
    }, [](nb::object error) { return dict_of({{"stvr", none()}, {"error", error}}); });
}

}  // namespace

QL_MODULE("quor_lumbrel.core.metrics.timeseries.metrics", m) {
    using namespace quor::metrics;
    declare_param_types(kMod, {{"dataset", "pandas.DataFrame | pandas.Series"}, {"comparison_dataset", "pandas.DataFrame | pandas.Series"}, {"predictions", "numpy.typing.ArrayLike"}, {"comparison_dataset_predictions", "numpy.typing.ArrayLike"}, {"date_col", "str"}, {"period", "int"}, {"nlags", "int"}, {"lags", "int"}, {"threshold", "float"}, {"z_threshold", "float"}, {"method", "str"}});
    Family fam{m, "TIMESERIES_METRICS_REGISTRY", "__TIMESERIES_METRIC_HANDLER_REGISTRY", "TimeseriesMetric", "ENCODING_METRICS"};
    fam.install_registries();
    frozen_record(fam);
    fam.install_proxy("proxy_timeseries_metric");
    fam.install_lookup();
    fam.install_register("register_timeseries_metric");
    fam.install_metric_wrapper("timeseries_metric");
    fam.install_reset("reset_metric_registry");
    // Gives Python the conversion without time ordering: missing values are dropped and rows stay
    // as given.
    ql::def(m, "_to_series", &to_series, nb::arg("data"));

    // Hides the helper function none() for the rest of this block, where the name stands for the
    // None object used as a default.
    nb::object none = nb::none();
    auto define = [&](const char *name, nb::object f, const char *doc) {
        // The text is set on the inner function before wrapping; the module attribute then holds
        // what wrap_metric returns and not the bare body.
        if (doc) f.attr("__doc__") = doc;
        m.attr(name) = fam.wrap_metric(f);
    };
    auto dflt = [](const char *n, nb::object v) { return p_def(n, v); };
    // Each default stands twice, in the parameter list and in nb::arg (7 for period here), and the
    // two have to be changed together.
    define("regularity_stl_decomposition_profile",
           body(kMod, "regularity_stl_decomposition_profile", {p("dataset"), dflt("period", nb::int_(7)), p_none("date_col"), p_rest("kwargs")},
                &stl_profile, nb::arg("dataset").none(), nb::arg("period").none() = 7, nb::arg("date_col").none() = none, nb::arg("kwargs")),
           "Decompose the series into trend, seasonal and residual parts (STL with `period`), with the seasonal "
           "share of its variance.");
    define("regularity_acf_pacf_analysis_profile",
           body(kMod, "regularity_acf_pacf_analysis_profile",
                {p("dataset"), dflt("nlags", nb::int_(10)), dflt("threshold", nb::float_(0.8)), p_none("date_col"), p_rest("kwargs")},
                &acf_profile, nb::arg("dataset").none(), nb::arg("nlags").none() = 10, nb::arg("threshold").none() = 0.8,
                nb::arg("date_col").none() = none, nb::arg("kwargs")),
           "Autocorrelation and partial autocorrelation up to `nlags`, with the lags whose value exceeds `threshold`.");
    define("regularity_statistical_distribution_profile",
           body(kMod, "regularity_statistical_distribution_profile", {p("dataset"), p_none("date_col"), p_rest("kwargs")},
                &distribution_profile, nb::arg("dataset").none(), nb::arg("date_col").none() = none, nb::arg("kwargs")),
           "Profile the statistical properties of the series (mean, variance, skewness).");
    define("regularity_stationarity_checks_profile",
           body(kMod, "regularity_stationarity_checks_profile", {p("dataset"), p_none("date_col"), p_rest("kwargs")},
                &stationarity_profile, nb::arg("dataset").none(), nb::arg("date_col").none() = none, nb::arg("kwargs")),
           "Assess stationarity using ADF and KPSS tests.");
    // nb::arg names are matched to the C++ parameters by position, and these are all plain
    // handles, so a swapped pair would still build and pass method as z_threshold.
    define("anomalies_value_consistency_profile",
           body(kMod, "anomalies_value_consistency_profile",
                {p("dataset"), p_none("date_col"), dflt("method", nb::str("zscore")), dflt("z_threshold", nb::float_(3.0)), p_rest("kwargs")},
                &consistency_profile, nb::arg("dataset").none(), nb::arg("date_col").none() = none,
                nb::arg("method").none() = "zscore", nb::arg("z_threshold").none() = 3.0, nb::arg("kwargs")),
           "Detect outliers via Z-score or IQR.");
    // comparison_dataset has no default, so a caller without such data passes None explicitly and
    // gets the profile's message.
    define("anomalies_statistical_drift_profile",
           body(kMod, "anomalies_statistical_drift_profile", {p("dataset"), p("comparison_dataset"), p_none("date_col"), p_rest("kwargs")},
                &drift_profile, nb::arg("dataset").none(), nb::arg("comparison_dataset").none(), nb::arg("date_col").none() = none,
                nb::arg("kwargs")),
           "Detect distribution shifts between two datasets using KS or Welch\u2019s t-test.");
    define("rca_residual_diagnostics_profile",
           body(kMod, "rca_residual_diagnostics_profile",
                {p("dataset"), p("predictions"), p_none("date_col"), dflt("lags", nb::int_(10)), p_rest("kwargs")},
                &residual_profile, nb::arg("dataset").none(), nb::arg("predictions").none(), nb::arg("date_col").none() = none,
                nb::arg("lags").none() = 10, nb::arg("kwargs")),
           "Evaluate residuals for patterns: normality, autocorrelation, stationarity, wMAPE.");
    define("rca_model_overfitting_check_profile",
           body(kMod, "rca_model_overfitting_check_profile",
                {p("dataset"), p("predictions"), p("comparison_dataset"), p("comparison_dataset_predictions"), p_none("date_col"), p_rest("kwargs")},
                &overfitting_profile, nb::arg("dataset").none(), nb::arg("predictions").none(), nb::arg("comparison_dataset").none(),
                nb::arg("comparison_dataset_predictions").none(), nb::arg("date_col").none() = none, nb::arg("kwargs")),
           "Compare train/test errors to detect overfitting or underfitting.");
    // date_col comes before period here, the reverse of the decomposition profile, which matters
    // to callers that pass them by position.
    define("rca_seasonality_strength_check_profile",
           body(kMod, "rca_seasonality_strength_check_profile", {p("dataset"), p_none("date_col"), dflt("period", nb::int_(7)), p_rest("kwargs")},
                &seasonality_profile, nb::arg("dataset").none(), nb::arg("date_col").none() = none, nb::arg("period").none() = 7,
                nb::arg("kwargs")),
           "Quantify the strength of seasonality using seasonal-to-total variance ratio (STVR).");
    // Counted after the built-in profiles, so a reset keeps them.
    fam.record_count();
}
