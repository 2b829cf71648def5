// quor_lumbrel.engine.anomaly_detection.detectors.univariate_tests: column
// tests that look at one column at a time (outliers by z-score, IQR, MAD and
// date range; bands, positive values and missing values as regularities; value
// types).
//
// The location statistics come from pandas (so the reported mean, std,
// quartiles and medians are pandas' own); the passes over the rows (z-scores
// and p-values, outlier masks, deviations and their median, counts, value
// types) read the column views natively and only the reported rows go back
// through pandas.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "kernels/robust.h"
#include "kernels/zscore.h"
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"
#include "ql/kernel_glue.h"
#include "quor_lumbrel/engine/anomaly_detection/detectors/detector_support.h"

namespace {
namespace nb = nanobind;
using namespace quor::detectors;

// The share positive_run reports for a column without rows.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The 0.75 quantile of the standard normal distribution: the "normal" scale of a MAD.
struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref api_types{"api_types", "pandas.api.types"};
    ql::Ref stats{"stats", "scipy.stats"};
    ql::Ref BaseTest{"BaseTest", "quor_lumbrel.engine.anomaly_detection.core.base_test", "BaseTest"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.anomaly_detection.detectors.univariate_tests");

// Dividing a MAD by this makes it comparable to a standard deviation for normal data: a MAD of 2
// becomes about 2.965. The native path of median_mad_run uses it, and the other path asks scipy
// for the same scale by name.
constexpr double NORMAL_MAD_SCALE = 0.6744897501960817;

nb::object base_init() { return S.BaseTest().attr("__init__"); }

// The labels an override may give as any iterable (a tuple, an Index, a generator).
nb::list relevant(nb::handle self, nb::handle data) { return ql::to_list(self.attr("get_relevant_columns")(data)); }

// The present values of a column, as doubles.
std::vector<double> present_values(const ql::Column &c) {
    // Room is reserved for all rows, missing ones included, so the loop does not reallocate. The
    // loop touches only native values, which is why it may run without the GIL.
    std::vector<double> out;
    out.reserve(size_t(c.size()));
    nb::gil_scoped_release nogil;
    ql::for_each_present(c, [&](Py_ssize_t, auto x) { out.push_back(double(x)); });
    return out;
}

// The median of |x - center| over the present values.
double median_deviation(const ql::Column &c, double center) {
    std::vector<double> values = present_values(c);
    // The size is read before the next line moves the vector away.
    ql::NoGilFor nogil(values.size());
    return quor::kernels::median_deviation(std::move(values), center);
}

// Rows strictly outside [lo, hi] (a NaN bound or value never qualifies):
// natively for fixed-width columns, by pandas' comparisons otherwise.
std::vector<Py_ssize_t> outside(nb::handle column, nb::handle lo_obj, nb::handle hi_obj) {
    // Returns row positions, not labels, so duplicate index labels cause no confusion. Both paths
    // use strict comparisons: a value equal to a bound is inside.
    ql::Column c;
    if (fixed_width(column, c)) {
        double lo = number(lo_obj), hi = number(hi_obj);
        return positions_where(c, [&](double x) { return x < lo || x > hi; });
    }
    // Nullable columns answer a comparison with a missing marker where the value is missing.
    // fillna turns those into false, since they cannot be converted to a plain bool.
    nb::object mask = column.attr("lt")(lo_obj).attr("__or__")(column.attr("gt")(hi_obj));
    return true_positions(mask.attr("fillna")(false).attr("to_numpy")(nb::arg("dtype") = "bool"));
}

nb::dict anomaly_record(nb::handle self) {
    nb::dict r;
    r["test"] = self.attr("_test_name");
    return r;
}

// The bounds and the rows strictly outside them, closing an outlier record.
void close_band(nb::dict &r, nb::handle data, nb::handle col, nb::handle lo, nb::handle hi) {
    // The caller has already written its own statistics, so the bounds and the reported rows come
    // last in the record. The IQR and MAD tests both finish through here.
    r["lower_bound"] = lo;
    r["upper_bound"] = hi;
    report_rows(r, data, col, outside(col, lo, hi));
}

// ------------------------------------------------------------------ z-score

void zscore_init(nb::handle self, nb::handle, nb::handle threshold) {
    nb::setattr(self, "_test_name", nb::str("Z-Score"));
    nb::setattr(self, "threshold", threshold);
}

// Builds the list through the C API to avoid a Python call per value. The new list starts with
// empty slots, and PyList_SET_ITEM takes over the reference to each float, so none is released
// here. On a failure the owner object frees the partly filled list.
nb::object float_list(const std::vector<double> &v) {
    PyObject *list = PyList_New(Py_ssize_t(v.size()));
    if (!list) throw nb::python_error();
    nb::object out = nb::steal(list);
    for (size_t i = 0; i < v.size(); ++i) {
        PyObject *f = PyFloat_FromDouble(v[i]);
        if (!f) throw nb::python_error();
        PyList_SET_ITEM(list, Py_ssize_t(i), f);
    }
    return out;
}

nb::dict zscore_run(nb::handle self, nb::handle data) {
    nb::dict result;
    for (nb::handle label : relevant(self, data)) {
        nb::object col = ql::numpy_missing(data[label]);
        // pandas divides by n - 1, so a column with a single value has a NaN standard deviation
        // and NaN bounds.
        nb::object mean = col.attr("mean")(), std = col.attr("std")(), threshold = self.attr("threshold");
        nb::dict r = anomaly_record(self);
        r["mean"] = mean;
        r["std"] = std;
        r["threshold"] = threshold;
        // For reading only: with mean 10, std 2 and threshold 3 the bounds are 4 and 16, but rows
        // are chosen by their z-scores and not by comparison with these two numbers.
        r["lower_bound"] = mean - threshold * std;
        r["upper_bound"] = mean + threshold * std;
        ql::Column c;
        if (fixed_width(col, c)) {
            // The Python numbers are converted here because the loop below runs without the GIL
            // and may not touch Python objects.
            const double m = number(mean), s = number(std), t = ql::to_double(threshold);
            const Py_ssize_t n = c.size();
            // a float32 column's z-scores are float32 in pandas: round each step as it does
            const bool single = c.kind == ql::ColKind::Float && c.itemsize == 4;
            // Gathers hits, z-scores and p-values in a single pass; the three are read from its
            // out member afterwards.
            quor::kernels::ZScorer scores(n, m, s, t, single);
            {
                // The inner block ends the release before report_rows and float_list, which create
                // Python objects and need the GIL.
                nb::gil_scoped_release nogil;
                ql::for_each_present(c, scores);
            }
            report_rows(r, data, col, scores.out.hits);
            r["z_scores"] = float_list(scores.out.z);
            r["p_values"] = float_list(scores.out.p);
        } else {
            nb::handle np = S.np();
            nb::object z = (col - mean) / std;
            // real z-scores as float64 with NaN where undefined (Arrow and masked
            // columns would give pandas' missing marker); complex ones as they come
            if (!nb::cast<std::string>(z.attr("dtype").attr("kind")).starts_with("c"))
                z = z.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
            // abs gives the magnitude of a complex z-score, so the comparison with the threshold
            // works for complex columns as well.
            nb::object absz = np.attr("abs")(np.attr("asarray")(z));
            nb::object cdf = S.stats().attr("norm").attr("cdf");
            // Two-sided: the chance of lying at least this far from the mean on either side. For a
            // z-score of 2 the cdf is about 0.97725, which gives about 0.0455.
            nb::object p = (nb::float_(1.0) - cdf(absz)) * nb::int_(2);
            // Strictly greater, and false for NaN, so missing values are not reported.
            nb::object mask = np.attr("greater")(absz, threshold);
            report_rows(r, data, col, true_positions(mask));
            r["z_scores"] = ql::to_list(z.attr("tolist")());
            r["p_values"] = ql::to_list(np.attr("asarray")(p).attr("tolist")());
        }
        result[label] = r;
    }
    return result;
}

// ---------------------------------------------------------------------- IQR

void iqr_init(nb::handle self, nb::handle) { nb::setattr(self, "_test_name", nb::str("IQR Test")); }

// Quartiles of 10 and 20 give a spread of 10 and bounds of -5 and 35; a value of 35 is still
// inside, since only rows strictly outside are reported.
nb::dict iqr_run(nb::handle self, nb::handle data) {
    nb::dict result;
    nb::object factor = nb::float_(1.5);
    nb::object is_bool = S.api_types().attr("is_bool_dtype");
    for (nb::handle label : relevant(self, data)) {
        nb::object col = ql::numpy_missing(data[label]);
        // numpy cannot interpolate between booleans: their quartiles are those of 0 and 1
        nb::object numbers = ql::truth(is_bool(col)) ? col.attr("astype")("Float64") : col;
        nb::object q1 = numbers.attr("quantile")(0.25), q3 = numbers.attr("quantile")(0.75);
        nb::object iqr = q3 - q1;
        nb::dict r = anomaly_record(self);
        r["q1"] = q1;
        r["q3"] = q3;
        r["iqr"] = iqr;
        // The rows are tested on the original column; the converted one serves only to compute the
        // quartiles.
        close_band(r, data, col, q1 - factor * iqr, q3 + factor * iqr);
        result[label] = r;
    }
    return result;
}

// ---------------------------------------------------------------------- MAD

void mad_init(nb::handle self, nb::handle, nb::handle threshold) {
    nb::setattr(self, "_test_name", nb::str("MAD Test"));
    nb::setattr(self, "threshold", threshold);
}

// The median absolute deviation from `median` over the present values (a
// missing value must not blank out the whole column's spread).
nb::object deviation_median(nb::handle col, nb::handle median) {
    // Both paths give the plain deviation without the normal scale. Missing values are left out in
    // each: natively by the walk over present values, and otherwise by pandas' median, which skips
    // them.
    ql::Column c;
    if (fixed_width(col, c)) return nb::float_(median_deviation(c, number(median)));
    return (col - median).attr("abs")().attr("median")();
}

// For 1, 2, 3, 4, 100 the median is 3 and the deviations are 2, 1, 0, 1, 97, whose median is 1.
// With threshold 3 the bounds are 0 and 6, and only 100 is reported. When more than half of the
// values are equal the deviation is 0, the bounds meet at the median, and every other value is
// reported.
nb::dict mad_run(nb::handle self, nb::handle data) {
    nb::dict result;
    for (nb::handle label : relevant(self, data)) {
        nb::object col = ql::numpy_missing(data[label]);
        nb::object median = col.attr("median")();
        nb::object mad = deviation_median(col, median);
        nb::object threshold = self.attr("threshold");
        nb::dict r = anomaly_record(self);
        r["median"] = median;
        r["mad"] = mad;
        close_band(r, data, col, median - threshold * mad, median + threshold * mad);
        result[label] = r;
    }
    return result;
}

// --------------------------------------------------------------- median MAD

void regularity_init(nb::handle self, const char *name) {
    // Common start of the constructors whose tests describe a pattern and report no rows.
    // regularity_record later reads both test_type and _test_name from the object, so it depends
    // on this having run.
    base_init()(self, nb::arg("test_type") = "regularity");
    nb::setattr(self, "_test_name", nb::str(name));
}

// Unlike an anomaly record, this one also carries the test type.
nb::dict regularity_record(nb::handle self) {
    nb::dict r;
    r["test"] = self.attr("_test_name");
    r["test_type"] = self.attr("test_type");
    return r;
}

// Reports a band only and lists no rows. For 1, 2, 3, 4, 100 the deviation of 1 is scaled to about
// 1.483, so the band runs from about 1.517 to 4.483.
nb::dict median_mad_run(nb::handle self, nb::handle data) {
    nb::dict result;
    for (nb::handle label : relevant(self, data)) {
        nb::object col = ql::numpy_missing(data[label]);
        nb::object median = col.attr("median")();
        ql::Column c;
        nb::object mad;
        if (fixed_width(col, c)) {
            mad = nb::float_(median_deviation(c, number(median)) / NORMAL_MAD_SCALE);
        } else {
            // scipy's default would let one missing value turn the whole result into NaN; omitting
            // them matches the native path.
            mad = S.stats().attr("median_abs_deviation")(col, nb::arg("scale") = "normal",
                                                                      nb::arg("nan_policy") = "omit");
        }
        nb::object lo = median - mad, hi = median + mad;
        // no band without values: not a pattern
        bool band = number(lo) == number(lo) && number(hi) == number(hi);
        nb::dict r = regularity_record(self);
        r["median"] = median;
        r["mad"] = mad;
        // True whenever the column has a band at all, whatever its width. number gives NaN for a
        // bound that does not exist, and NaN is the one value that differs from itself.
        r["pattern_detected"] = nb::bool_(band);
        r["lower_bound"] = lo;
        r["upper_bound"] = hi;
        r["occurence"] = nb::float_(band ? 1.0 : 0.0);
        result[label] = r;
    }
    return result;
}

// ---------------------------------------------------------------- date range

void date_range_init(nb::handle self, nb::handle, nb::handle years) {
    base_init()(self, nb::arg("test_type") = "anomaly");
    // A year counts as 365 days and leap days are ignored, so the default of 30 years is 10950
    // days.
    nb::setattr(self, "date_range_threshold_days", years * nb::int_(365));
    nb::setattr(self, "_test_name", nb::str("Date Range"));
}

nb::list datetime_columns(nb::handle, nb::handle data) { return columns_where(data, "is_datetime64_any_dtype"); }

// Returns 0 for a unit it does not know. The two callers treat this differently: nanoseconds
// raises, while date_range_run turns to pandas' comparisons.
int64_t nanoseconds_per(const std::string &unit) {
    if (unit == "s") return 1000000000;
    if (unit == "ms") return 1000000;
    if (unit == "us") return 1000;
    if (unit == "ns") return 1;
    return 0;
}

// A timestamp as nanoseconds since the epoch (UTC), read in its own unit: a
// date past 2262 does not fit 64-bit nanoseconds, so `value` would overflow.
__int128 nanoseconds(nb::handle ts) {
    // The stored integer counts the timestamp's own unit, so a count of 5 in seconds becomes
    // 5000000000. The product is formed in 128 bits because a 64-bit count of seconds times a
    // billion may not fit in 64.
    int64_t per = nanoseconds_per(nb::cast<std::string>(ts.attr("unit")));
    if (!per) throw nb::value_error("unknown timestamp unit");
    return __int128(ql::as_integer<int64_t>(ts.attr("asm8").attr("view")("i8"))) * per;
}

// Places a band of the same number of days on both sides of the median date and reports the dates
// strictly outside it.
nb::dict date_range_run(nb::handle self, nb::handle data) {
    nb::dict result;
    nb::handle pd = S.pd();
    for (nb::handle label : relevant(self, data)) {
        nb::object col = ql::numpy_missing(data[label]);
        nb::object median = col.attr("median")();
        nb::object span = pd.attr("Timedelta")(nb::arg("days") = self.attr("date_range_threshold_days"));
        nb::object lo = pd.attr("to_datetime")(median) - span, hi = pd.attr("to_datetime")(median) + span;
        nb::dict r = anomaly_record(self);
        r["median_date"] = median;
        r["lower_bound"] = lo;
        r["upper_bound"] = hi;
        std::vector<Py_ssize_t> hits;
        ql::Column c;
        // Stays 0 unless the column can be read natively as datetimes in a known unit; 0 then
        // selects the pandas path below.
        int64_t per = 0;
        try {
            c = ql::column(col);
            if (c.kind == ql::ColKind::DateTime) per = nanoseconds_per(c.unit);
        } catch (nb::python_error &e) {
            // A TypeError, or one of nanobind's own exceptions, is taken to mean that the column
            // has no native view. Any other Python error is passed on.
            if (!e.matches(PyExc_TypeError)) throw;
        } catch (const nb::builtin_exception &) {
        }
        // NaT is a single object, so identity is a sufficient test. It has to come first, because
        // a missing bound has no timestamp that nanoseconds could read.
        if (lo.is(pd.attr("NaT")) || hi.is(pd.attr("NaT"))) {
            // no median: no bounds, no outliers
        } else if (per) {
            // the bounds and the values as nanoseconds since the epoch (UTC for tz-aware columns)
            const __int128 low = nanoseconds(lo), high = nanoseconds(hi);
            nb::gil_scoped_release nogil;
            ql::for_each_present(c, [&](Py_ssize_t i, auto x) {
                __int128 ns = __int128(int64_t(x)) * per;
                if (ns < low || ns > high) hits.push_back(i);
            });
        } else {
            hits = outside(col, lo, hi);
        }
        report_rows(r, data, col, hits);
        result[label] = r;
    }
    return result;
}

// ------------------------------------------------------------- value types

// How many present values of each run-time type a column holds, in order of
// first appearance, as the values reach a function applied to the column
// (plain ints and floats for numpy numbers, Timestamps for datetimes, the
// category values of a categorical).
struct TypeCount {
    // Held as an owning reference, so the type stays alive and its address remains valid for the
    // comparison in value_types.
    nb::object type;
    Py_ssize_t count;
};

// Takes one of three routes: object and string cells are examined one by one, categoricals are
// counted by code, and any other column is given a single type. A column with no present values
// yields an empty vector, which callers must check before they use the result.
std::vector<TypeCount> value_types(nb::handle col) {
    std::vector<TypeCount> out;
    // Types are compared by identity, so bool and int count separately although one derives from
    // the other. New types go at the end, which keeps the order of first appearance that the tie
    // rule and mixed_percentage rely on.
    auto add = [&](PyObject *type, Py_ssize_t k) {
        for (TypeCount &t : out)
            if (t.type.ptr() == type) {
                t.count += k;
                return;
            }
        out.push_back({nb::borrow(type), k});
    };
    ql::Column c = ql::column(col);
    if (!c.arrow_backed() && (c.kind == ql::ColKind::Object || c.kind == ql::ColKind::String)) {
        for (Py_ssize_t i = 0; i < c.size(); ++i)
            if (!c.missing(i)) add(reinterpret_cast<PyObject *>(Py_TYPE(c.object(i))), 1);
        return out;
    }
    if (c.kind == ql::ColKind::Category) {
        // Counting by code avoids making a Python object per row. With categories "a" and 1 and
        // codes 1, 0, 1, -1 the counts are 1 and 2; the negative code is a missing value. The
        // second pass meets code 1 first, so the result is int twice, then str once.
        std::vector<Py_ssize_t> per_code(size_t(nb::len(c.categories)), 0);
        {
            nb::gil_scoped_release nogil;
            for (Py_ssize_t i = 0; i < c.size(); ++i) {
                int64_t code = c.category_code(i);
                if (code >= 0) ++per_code[size_t(code)];
            }
        }
        // types in order of the first row of each category
        std::vector<std::pair<Py_ssize_t, int64_t>> first;
        std::vector<uint8_t> seen(per_code.size(), 0);
        for (Py_ssize_t i = 0; i < c.size(); ++i) {
            int64_t code = c.category_code(i);
            if (code >= 0 && !seen[size_t(code)]) seen[size_t(code)] = 1, first.push_back({i, code});
        }
        // The list must outlive the loop below, which takes the types from the objects it holds.
        nb::list cats = ql::to_list(c.categories.attr("tolist")());
        for (auto &[row, code] : first)
            add(reinterpret_cast<PyObject *>(Py_TYPE(cats[size_t(code)].ptr())), per_code[size_t(code)]);
        return out;
    }
    // one type for the whole column: that of its first present value
    Py_ssize_t first = -1, present = 0;
    for (Py_ssize_t i = 0; i < c.size(); ++i)
        if (!c.missing(i)) {
            if (first < 0) first = i;
            ++present;
        }
    if (first < 0) return out;
    // A slice of one row is converted with tolist instead of reading the cell directly, because a
    // direct read of a numpy column gives a numpy scalar, whose type is not the plain int or float
    // wanted here.
    nb::object value = col.attr("iloc")[nb::slice(nb::int_(first), nb::int_(first + 1), nb::none())].attr("tolist")()[0];
    add(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())), present);
    return out;
}

nb::str type_name(const TypeCount &t) { return ql::checked<nb::str>(t.type.attr("__name__"), "__name__"); }

// The first type with the highest count.
const TypeCount &most_frequent(const std::vector<TypeCount> &types) {
    // The vector must not be empty. The strict comparison below keeps the type seen first on a
    // tie, and the returned reference is valid only as long as the vector is.
    const TypeCount *best = &types[0];
    for (const TypeCount &t : types)
        if (t.count > best->count) best = &t;
    return *best;
}

// Missing values were never counted, so shares based on this are shares of the present values.
Py_ssize_t total(const std::vector<TypeCount> &types) {
    Py_ssize_t n = 0;
    for (const TypeCount &t : types) n += t.count;
    return n;
}

void dominant_init(nb::handle self, nb::handle mostly) {
    regularity_init(self, "Dominant Type Test");
    nb::setattr(self, "mostly_threshold", mostly);
}

nb::list all_columns(nb::handle, nb::handle data) { return ql::to_list(data.attr("columns")); }

// Eight ints and two strings give 80.0 percent, which meets the default threshold of 0.8 times
// 100. Percentage and occurence are both on the 0 to 100 scale here, which is why the threshold is
// multiplied.
nb::dict dominant_run(nb::handle self, nb::handle data) {
    nb::dict result;
    for (nb::handle label : relevant(self, data)) {
        std::vector<TypeCount> types = value_types(ql::numpy_missing_cells(data[label]));
        nb::dict r = regularity_record(self);
        if (types.empty()) {
            // a column without values has no dominant type (and does not stop the other columns)
            r["dominant_type"] = nb::none();
            r["dominant_type_count"] = nb::int_(0);
            r["dominant_type_percentage"] = nb::float_(0.0);
            r["total_values"] = nb::int_(0);
            r["pattern_detected"] = nb::bool_(false);
            r["occurence"] = nb::float_(0.0);
        } else {
            const TypeCount &top = most_frequent(types);
            Py_ssize_t n = total(types);
            nb::object percentage = nb::float_(double(top.count) / double(n) * 100.0);
            r["dominant_type"] = type_name(top);
            r["dominant_type_count"] = nb::int_(top.count);
            r["dominant_type_percentage"] = percentage;
            r["total_values"] = nb::int_(n);
            r["pattern_detected"] = nb::bool_(ql::compare(percentage, self.attr("mostly_threshold") * nb::int_(100), Py_GE));
            r["occurence"] = percentage;
        }
        result[label] = r;
    }
    return result;
}

void type_check_init(nb::handle self) {
    base_init()(self, nb::arg("test_type") = "anomaly");
    nb::setattr(self, "_test_name", nb::str("Type Check Mixed"));
}

// Walks the dtypes and takes each label by position, since looking a dtype up by label would be
// ambiguous when labels repeat. The counter has to advance for skipped columns too.
nb::list object_columns(nb::handle, nb::handle data) {
    nb::object Categorical = S.pd().attr("CategoricalDtype");
    nb::list out;
    nb::object labels = data.attr("columns");
    Py_ssize_t i = 0;
    for (nb::handle dtype : data.attr("dtypes")) {
        if (dtype.equal(nb::str("object")) || nb::isinstance(dtype, Categorical))
            out.append(labels[nb::int_(i)]);
        ++i;
    }
    return out;
}

nb::dict type_check_run(nb::handle self, nb::handle data) {
    nb::dict result;
    nb::object infer = S.api_types().attr("infer_dtype");
    for (nb::handle label : relevant(self, data)) {
        nb::object col = ql::numpy_missing_cells(data[label]);
        std::vector<TypeCount> types = value_types(col);
        nb::dict r;
        bool mixed = false;
        if (types.empty()) {
            // A column without values still gets a full record, with NoneType as its only type, so
            // readers find the same keys in each record.
            nb::list none;
            none.append(nb::str("NoneType"));
            r["primary_type"] = nb::str("NoneType");
            r["is_mixed_type"] = nb::bool_(false);
            r["unique_types"] = none;
            r["mixed_percentage"] = nb::int_(0);
        } else {
            nb::list names;
            for (const TypeCount &t : types) names.append(type_name(t));
            Py_ssize_t n = total(types);
            mixed = types.size() > 1;
            // The most frequent type, while mixed_percentage below is measured against the first
            // value's type. For "a", 1, 2 the primary type is int, yet the percentage is (3 - 1) /
            // 3, about 0.667.
            r["primary_type"] = type_name(most_frequent(types));
            r["is_mixed_type"] = nb::bool_(mixed);
            r["unique_types"] = names;
            // the share of values whose type is not that of the first value
            r["mixed_percentage"] = nb::float_(double(n - types[0].count) / double(n));
        }
        nb::object inferred = infer(col, nb::arg("skipna") = true);
        r["inferred_type"] = inferred;
        // pandas' verdict can only add to the count's, never take it back. A column holding
        // nothing but lists has one type by count, but pandas infers "mixed" for it, so it is
        // flagged with a single entry in unique_types.
        if (inferred.equal(nb::str("mixed")) || inferred.equal(nb::str("mixed-integer"))) r["is_mixed_type"] = nb::bool_(true);
        result[label] = r;
    }
    return result;
}

// ---------------------------------------------------------- positive values

void positive_init(nb::handle self, nb::handle threshold) {
    regularity_init(self, "Positive Value");
    nb::object zero = nb::int_(0), one = nb::int_(1);
    // Both ends are allowed. NaN fails the comparisons and is refused as well.
    bool inside = ql::compare(zero, threshold, Py_LE) && ql::compare(threshold, one, Py_LE);
    if (!inside) throw nb::value_error("pattern_threshold must be between 0 and 1");
    nb::setattr(self, "pattern_threshold", threshold);
}

nb::dict positive_run(nb::handle self, nb::handle data) {
    nb::dict result;
    for (nb::handle label : relevant(self, data)) {
        nb::object col = ql::numpy_missing(data[label]);
        // All rows count, missing ones included: three positive values and one missing give a
        // share of 0.75, below the default threshold of 0.95. Zero is not positive.
        size_t rows = nb::len(col);
        Py_ssize_t positives = 0;
        ql::Column c;
        if (fixed_width(col, c)) {
            nb::gil_scoped_release nogil;
            ql::for_each_present(c, [&](Py_ssize_t, auto x) { positives += double(x) > 0; });
        } else {
            positives = ql::as_integer<Py_ssize_t>(ql::builtin("int")(col.attr("gt")(0).attr("sum")()));
        }
        // Without rows the share is NaN and not a division by zero. NaN fails the comparison
        // below, so an empty column shows no pattern.
        double share = rows ? double(positives) / double(rows) : NaN;
        nb::object shared = nb::float_(share);
        bool pattern = ql::compare(shared, self.attr("pattern_threshold"), Py_GE);
        nb::dict r = regularity_record(self);
        r["percentage_positive"] = shared;
        r["pattern_detected"] = nb::bool_(pattern);
        // The lower bound of 0 is claimed only when the pattern holds. There is no upper bound in
        // either case.
        r["lower_bound"] = pattern ? nb::object(nb::int_(0)) : nb::none();
        r["upper_bound"] = nb::none();
        r["occurence"] = shared;
        result[label] = r;
    }
    return result;
}

// ----------------------------------------------------------- missing values

void missing_init(nb::handle self) { regularity_init(self, "Missing Values Test"); }

// Counts natively where the column allows it and otherwise asks pandas. As in date_range_run, only
// a TypeError or one of nanobind's own exceptions leads to the slower path.
Py_ssize_t missing_count(nb::handle col) {
    try {
        ql::Column c = ql::column(col);
        if (c.kind != ql::ColKind::Object) {  // object cells: pandas knows more kinds of missing
            Py_ssize_t k = 0;
            // Returning from this scope takes the GIL back before the caller goes on.
            nb::gil_scoped_release nogil;
            for (Py_ssize_t i = 0; i < c.size(); ++i) k += c.missing(i);
            return k;
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;
    } catch (const nb::builtin_exception &) {
    }
    return ql::as_integer<Py_ssize_t>(ql::builtin("int")(col.attr("isnull")().attr("sum")()));
}

nb::dict missing_run(nb::handle self, nb::handle data) {
    nb::dict result;
    for (nb::handle label : relevant(self, data)) {
        nb::object col = ql::numpy_missing(data[label], false);
        Py_ssize_t missing = missing_count(col);
        nb::dict r = regularity_record(self);
        // A single missing value is enough to end the pattern, as there is no threshold. A column
        // without rows has nothing missing and so counts as complete.
        r["missing_count"] = nb::int_(missing);
        r["total_count"] = nb::int_(nb::len(col));
        r["no_missing_values"] = nb::bool_(missing == 0);
        r["pattern_detected"] = nb::bool_(missing == 0);
        r["occurence"] = nb::float_(missing == 0 ? 1.0 : 0.0);
        result[label] = r;
    }
    return result;
}

// Declares one test class: its constructor comes from the caller, the two
// operations of the contract from the functions given.
template <typename Init, typename... InitArgs>
nb::object test_class(nb::module_ &m, nb::handle base, const char *name, const char *doc, Init &&init,
                      nb::list (*columns)(nb::handle, nb::handle), nb::dict (*run)(nb::handle, nb::handle),
                      const InitArgs &...init_args) {
    // The arguments in init_args follow self in the order given, and that order must match the
    // parameters of the constructor function, because they are bound by position.
    nb::object cls = ql::Class(name, m)
                         .bases({base})
                         .doc(doc)
                         .method("__init__", std::forward<Init>(init), nb::arg("self"), init_args...,
                                 quor::detectors::detector_hints({{"return", nb::none()}}))
                         .method("get_relevant_columns", columns, nb::arg("self"), nb::arg("data"),
                                 quor::detectors::detector_hints({{"return", nb::str("list[Hashable]")}}))
                         .method("run_test", run, nb::arg("self"), nb::arg("data"),
                                 quor::detectors::detector_hints({{"return", nb::str("dict[Hashable, dict[str, Any]]")}}))
                         .build();
    // Published under the class's own name, which is how importers of this module find it.
    m.attr(name) = cls;
    return cls;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.anomaly_detection.detectors.univariate_tests", m) {
    // Resolved here and not at first use, because the classes below need their base class when
    // they are created, so importing this module also imports that one.
    nb::object base = S.BaseTest.get();
    m.attr("BaseTest") = base;
    nb::object anomaly = nb::str("anomaly");
    // The two arguments line up with the last two parameters of date_range_init, the years coming
    // second.
    test_class(m, base, "DateRangeTest", "Finds dates further than a number of years from the column's median date.",
               &date_range_init, &datetime_columns, &date_range_run, nb::arg("test_type") = anomaly,
               nb::arg("date_range_threshold_years") = 30);
    // The default is a share, not a percentage: at least 80 percent of the present values must
    // have one type.
    test_class(m, base, "DominantTypeTest", "Finds the most frequent value type of each column.", &dominant_init,
               &all_columns, &dominant_run, nb::arg("mostly_threshold") = 0.8);
    test_class(m, base, "TypeCheckTest", "Finds object and categorical columns that mix value types.",
               &type_check_init, &object_columns, &type_check_run);
    // This test has no parameters of its own, so a small lambda that sets its name serves as the
    // constructor.
    test_class(m, base, "MedianMADTest", "Reports the band median +/- MAD of each numeric column.",
               [](nb::handle self) { regularity_init(self, "Median MAD"); }, &numeric_columns, &median_mad_run);
    test_class(m, base, "ZScoreTest", "Flags values more than `threshold` standard deviations from the mean.",
               &zscore_init, &numeric_columns, &zscore_run, nb::arg("test_type") = anomaly,
               nb::arg("threshold") = 3.0);
    test_class(m, base, "IQRTest", "Flags values outside the Tukey fences around the quartiles.", &iqr_init,
               &numeric_columns, &iqr_run, nb::arg("test_type") = anomaly);
    // The default of 3 multiplies the unscaled deviation, so the band is narrower than three
    // standard deviations would be for normal data.
    test_class(m, base, "MADTest", "Flags values more than `threshold` median absolute deviations from the median.",
               &mad_init, &numeric_columns, &mad_run, nb::arg("test_type") = anomaly, nb::arg("threshold") = 3.0);
    test_class(m, base, "PositiveValueTest", "Measures the share of positive values of each numeric column.",
               &positive_init, &numeric_columns, &positive_run, nb::arg("pattern_threshold") = 0.95);
    // Looks at columns of all types, unlike the numeric tests, since any column can have missing
    // values.
    test_class(m, base, "MissingValuesTest", "Counts the missing values of each column.", &missing_init, &all_columns,
               &missing_run);
}
