// quor_lumbrel.core.pipelines.fingerprint.fingerprint: per-feature statistics
// of a table, their comparison within a margin, the guess of how a second
// table relates to a first, and the pipeline that reports the comparison.
//
// Kinds: text columns whose first 50 entries parse as dates are dates, other
// text columns categories; columns of a date-time dtype are dates and pandas
// categoricals are categories (their order and arithmetic statistics cannot
// be taken), every other dtype is continuous.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/missing_cells.h"
#include "ql/module.h"
#include "quor_lumbrel/core/pipelines/whole_table_segment.h"

#include "ql/numeric_view.h"
#include "ql/pairwise_sum.h"

#include <algorithm>
#include <cmath>
#include <vector>
#include "ql/state.h"
#include "quor_lumbrel/core/pipelines/pipeline_hints.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref Any{"Any", "typing", "Any"};
    ql::Ref Callable{"Callable", "typing", "Callable"};
    ql::Ref dataclasses{"dataclasses", "dataclasses"};
    ql::Ref issues{"issues", "quor_lumbrel.core.issues"};
    ql::Ref itertools{"itertools", "itertools"};
    ql::Ref np{"np", "numpy"};
    ql::Ref ParserError{"ParserError", "dateutil.parser", "ParserError"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref Pipeline{"Pipeline", "quor_lumbrel.core.pipelines.pipeline", "Pipeline"};
    ql::Ref Step{"Step", "quor_lumbrel.core.pipelines.step", "Step"};
    ql::Ref Union{"Union", "typing", "Union"};
    // The names from here to the end of the struct carry no module: each is one that the declare_
    // functions below set on this module, so a function that reads one can run only after its
    // declaration.
    ql::Ref compare_datasets{"compare_datasets"};
    ql::Ref FingerprintStep{"FingerprintStep"};
    ql::Ref ValidationType{"ValidationType"};
    ql::Ref FeatureType{"FeatureType"};
    ql::Ref FINGERPRINT_METRICS{"FINGERPRINT_METRICS"};
    ql::Ref FingerPrint{"FingerPrint"};
    ql::Ref Result{"Result"};
    ql::Ref Match{"Match"};
    ql::Ref CompareResult{"CompareResult"};
};
ql::ModuleState<State> S("quor_lumbrel.core.pipelines.fingerprint.fingerprint");
}  // namespace

namespace {
namespace nb = nanobind;
constexpr const char *kMod = "quor_lumbrel.core.pipelines.fingerprint.fingerprint";



// Looks up an enum member. Feature types are compared by identity throughout, so a caller must
// pass the member itself; the plain number 1 does not match CONTINUOUS.
nb::object ftype(const char *n) { return S.FeatureType().attr(n); }
bool is_series(nb::handle s) { return nb::isinstance(s, S.pd().attr("Series")); }

// Turns a failed CPython call into a C++ exception. nb::python_error takes over the Python error
// that is currently set, so call this with false only right after a call that set one.
void ensure(bool ok) {
    if (!ok) throw nb::python_error();
}

// ---- metric methods: one Python call each, on a column or a grouped column ----

nb::object size(nb::handle s) {
    // The length of a series includes its missing entries, as does size() on a grouped column,
    // which gives one count per group. Whatever is not a Series is taken to be grouped.
    if (is_series(s)) return nb::int_(PyObject_Length(s.ptr()));
    return s.attr("size")();
}

// Maps a metric name to its pandas call. "missing" is the size less count(), which skips missing
// entries: 5 entries of which 3 are present give 2. On a grouped column both sides are series
// indexed by group, so the same subtraction works group by group. Names without a case of their
// own are called as the pandas method of that name.
nb::object metric_value(const std::string &name, nb::handle s) {
    if (name == "count") return size(s);
    if (name == "missing") return size(s) - nb::object(s.attr("count")());
    if (name == "unique") return s.attr("nunique")();
    return s.attr(name.c_str())();
}

// Python's str() of the object, not its repr. Dtypes, group keys and enum values pass through here
// before they are compared or printed.
std::string text_of(nb::handle h) {
    nb::object s = nb::steal(PyObject_Str(h.ptr()));
    ensure(s.is_valid());
    return nb::cast<std::string>(s);
}

// Decided from the printed dtype name. A column of dtype object counts as text whatever it holds,
// flags included, which is why identify_featuretype needs flags_only.
bool text_dtype(nb::handle s) {
    std::string d = text_of(s.attr("dtype"));
    return d == "object" || d == "string" || d == "str";
}

// Whether every present cell of the column's first 50 is a truth value.
bool flags_only(nb::handle feature) {
    const ql::MissingCells missing;
    nb::object head = feature.attr("iloc")[nb::slice(nb::none(), nb::int_(50), nb::none())];
    nb::object numpy_bool = S.np().attr("bool_");
    // Stays false when the head holds nothing but missing cells, or no cells, so such a column is
    // not declared to be flags.
    bool any = false;
    for (nb::handle v : head) {
        if (missing(v.ptr())) continue;
        // numpy's bool_ is not a subclass of Python's bool, so both are tested. True, None, False
        // passes; True, 1 does not, since the number 1 is no truth value here.
        if (!PyBool_Check(v.ptr()) && !nb::isinstance(v, numpy_bool)) return false;
        any = true;
    }
    return any;
}

// The text test comes first because text can turn out to be dates, which takes a trial parse; the
// other kinds follow from the dtype alone. The two sides of a comparison are each typed this way,
// and a difference between them ends that comparison early.
nb::object identify_featuretype(nb::handle feature) {
    nb::object types = S.pd().attr("api").attr("types");
    if (text_dtype(feature)) {
        try {
            // The parsed result is dropped: what counts is whether the call raises. An empty text
            // column, or one with nothing but missing entries in its head, parses without error
            // and is therefore a date.
            S.pd().attr("to_datetime")(feature.attr("iloc")[nb::slice(nb::none(), nb::int_(50), nb::none())]);
            return ftype("DATE");
        } catch (nb::python_error &e) {
            nb::object parser_error = S.ParserError.get();
            // pandas reports unparseable text, and dates outside the range it can hold, with
            // ValueError or a subclass of it; both make the column a category.
            if (e.matches(PyExc_ValueError) || e.matches(parser_error)) return ftype("CATEGORICAL");
            // flags held as objects, whose gaps (a NaT among them) let pandas try
            // them as dates ("<class 'bool'> is not convertible"), are categories
            if (e.matches(PyExc_TypeError) && flags_only(feature)) return ftype("CATEGORICAL");
            // An error that says nothing about the kind of the column goes on to the caller
            // instead of being read as a category.
            throw;
        }
    }
    nb::object dtype = feature.attr("dtype");
    // This test also accepts date-times with a time zone.
    if (ql::truth(types.attr("is_datetime64_any_dtype")(dtype))) return ftype("DATE");
    if (nb::isinstance(dtype, S.pd().attr("CategoricalDtype"))) return ftype("CATEGORICAL");
    return ftype("CONTINUOUS");
}

// The nine statistics of a float64 column in one native pass over a copy of
// its values, equal to pandas' own: sums and the variance's sum of squares are
// numpy's pairwise sums over the column with missing entries as 0, the median
// the mean of the two middle values, "unique" the distinct non-missing values.
// Returns false when the column is not a plain float64 column.
bool native_float_metrics(nb::handle s, double out[9]) {
    // The match is exact: pandas' nullable type prints as "Float64" and float32 under its own
    // name, so both take the pandas route in generate_feature_metrics.
    if (text_of(s.attr("dtype")) != "float64") return false;
    nb::object arr = s.attr("to_numpy")();
    ql::NumericView v(arr);
    // Refusing leaves out unwritten, so the caller may read it only after a true result.
    if (!v.valid() || v.ndim() != 1) return false;
    Py_ssize_t n = v.rows();
    // filled keeps a slot for every row, with 0 for a missing one, because the rounding of a
    // pairwise sum depends on which entries are added together; closing the gaps could change the
    // last digits. present drops the missing entries and serves the order statistics.
    std::vector<double> filled((size_t)n), present;
    present.reserve((size_t)n);
    v.visit([&](auto c) {
        for (Py_ssize_t i = 0; i < c.size; ++i) {
            double x = (double)c[i];
            if (std::isnan(x)) filled[(size_t)i] = 0.0;
            else {
                filled[(size_t)i] = x;
                present.push_back(x);
            }
        }
    });
    const double nan = std::nan("");
    size_t k = present.size();
    double sum = ql::pairwise_sum(filled.data(), n);
    // Divides by the number of present values, not by the rows. For 1, NaN, 3 the sum is 4 and k
    // is 2, so the mean is 2. With no present value the sum stays 0 and the mean is NaN.
    double mean = k ? sum / (double)k : nan;
    double std_ = nan;
    // The deviation divides by k - 1, so it needs two present values and is NaN below that. For 1,
    // NaN, 3 the squares are 1, 0, 1, which gives the square root of 2 / 1, about 1.414.
    if (k > 1) {
        std::vector<double> sq((size_t)n, 0.0);
        v.visit([&](auto c) {
            for (Py_ssize_t i = 0; i < c.size; ++i) {
                double x = (double)c[i];
                // A missing row contributes 0 and keeps its slot, for the same reason as in
                // filled.
                sq[(size_t)i] = std::isnan(x) ? 0.0 : (mean - x) * (mean - x);
            }
        });
        std_ = std::sqrt(ql::pairwise_sum(sq.data(), n) / (double)(k - 1));
    }
    // NaN has to be gone before this point: it compares false with everything, which breaks the
    // ordering std::sort relies on.
    std::sort(present.begin(), present.end());
    double median = nan, mn = nan, mx = nan;
    size_t unique = 0;
    if (k) {
        mn = present.front();
        mx = present.back();
        // With an even count the two middle values are averaged: 1, 2, 3, 10 has k = 4, so
        // positions 1 and 2 give 2.5. The guard on k keeps k / 2 - 1 from wrapping around for an
        // empty column.
        median = k % 2 ? present[k / 2] : (present[k / 2 - 1] + present[k / 2]) / 2.0;
        unique = 1;
        // In sorted order equal values are neighbours, so each change between neighbours is one
        // more distinct value: 1, 1, 3 counts 1 + 0 + 1 = 2.
        for (size_t i = 1; i < k; ++i) unique += present[i] != present[i - 1];
    }
    // The order must be that of the table in declare_metrics, because generate_feature_metrics
    // pairs these values with FINGERPRINT_METRICS by position.
    double values[9] = {(double)n, mn, mx, mean, median, (double)(n - (Py_ssize_t)k), sum, (double)unique, std_};
    std::copy(values, values + 9, out);
    return true;
}

// Returns metric name to value for one column, or metric name to a series indexed by group for a
// grouped one. A continuous float64 series is computed natively in one go; anything else calls the
// method of each metric that applies to its feature type.
nb::dict generate_feature_metrics(nb::object feature_type, nb::object feature, nb::object only_metrics) {
    double fast[9];
    // The test on the series comes first, as a grouped column has no single dtype or array to
    // read. When native_float_metrics refuses the column, control falls through to the pandas
    // route.
    if (is_series(feature) && feature_type.is(ftype("CONTINUOUS")) && native_float_metrics(feature, fast)) {
        // None and an empty list both mean no filter, so the full set of metrics is produced.
        bool filter = ql::truth(only_metrics);
        nb::dict out;
        size_t i = 0;
        for (nb::handle metric : S.FINGERPRINT_METRICS()) {
            nb::object name = metric.attr("name");
            // i moves on before the filter can skip the metric; advancing it later would hand a
            // skipped metric's value to the next one.
            double x = fast[i++];
            if (filter && PySequence_Contains(only_metrics.ptr(), name.ptr()) != 1) {
                // A failed membership test returns -1 with an error set. It counts as not
                // requested, and the error is cleared so that it does not surface in a later
                // Python call.
                PyErr_Clear();
                continue;
            }
            // i has already advanced, so 1, 6 and 8 stand for slots 0, 5 and 7 of fast. These
            // become Python ints; the other statistics stay floats and may be NaN.
            bool integral = i == 1 || i == 6 || i == 8;  // count, missing, unique
            out[name] = integral ? nb::object(nb::int_((long long)x)) : nb::object(nb::float_(x));
        }
        return out;
    }
    // Text dates are parsed over the whole column here, so that min and max order them by time and
    // not by spelling. A grouped column cannot be converted at this point; grouped_column has done
    // it before grouping.
    if (feature_type.is(ftype("DATE")) && is_series(feature) && text_dtype(feature))
        feature = S.pd().attr("to_datetime")(feature);
    bool filter = ql::truth(only_metrics);
    nb::object ts = S.pd().attr("Timestamp");
    nb::dict out;
    for (nb::handle metric : S.FINGERPRINT_METRICS()) {
        nb::object name = metric.attr("name");
        if (filter && PySequence_Contains(only_metrics.ptr(), name.ptr()) != 1) {
            PyErr_Clear();
            continue;
        }
        // A metric that does not apply to the feature type is left out even when it was asked for:
        // requesting "mean" for a categorical column yields an empty dict.
        if (!ql::contains(metric.attr("types"), feature_type)) continue;
        nb::object v = metric.attr("method")(feature);
        // nanoseconds since the epoch, whatever resolution the column holds
        if (nb::isinstance(v, ts)) v = v.attr("as_unit")("ns").attr("value");
        else if (!is_series(v) ? false : ql::truth(S.pd().attr("api").attr("types").attr("is_datetime64_any_dtype")(v)))
            v = v.attr("astype")("datetime64[ns]").attr("astype")("int64");  // per-group timestamps, as whole columns
        // Other results are stored as they come. The std of dates is a Timedelta, and a NaT is not
        // a Timestamp, so it arrives unchanged for missing_value to recognise.
        out[name] = v;
    }
    return out;
}

nb::object fingerprint_feature(nb::object feature, nb::object feature_name, nb::object feature_type,
                               nb::object only_metrics) {
    // No group is passed, so the fingerprint keeps the default None, which marks it as covering
    // the whole column.
    return S.FingerPrint()(feature_name, feature_type, generate_feature_metrics(feature_type, feature, only_metrics));
}

// Turns metrics by group into groups with metrics. {"count": a 2, b 3; "mean": a 1.5, b 4} becomes
// fingerprint a with count 2 and mean 1.5, and fingerprint b with count 3 and mean 4.
nb::dict create_fingerprints_per_group(nb::object feature, nb::object feature_type, nb::dict all_feature_metrics) {
    nb::dict out;
    for (auto [name, series] : all_feature_metrics) {
        for (nb::handle kv : series.attr("items")()) {
            nb::object key = kv[0], value = kv[1];
            // Groups are identified by the text of their key, so a group of several columns
            // becomes something like "(1, 'x')". compare_grouped_feature matches the groups of the
            // two tables on this text.
            nb::str text(text_of(key).c_str());
            if (!out.contains(text))
                out[text] = S.FingerPrint()(feature, feature_type, nb::dict(), nb::arg("group") = text);
            // The fingerprint was created with a dict of its own by the first metric that mentions
            // the group; later metrics add to that same dict.
            out[text].attr("metrics")[name] = value;
        }
    }
    return out;
}

// A statistic of a column without values is missing: NaN, or NaT / NA for
// dates and nullable columns, which have no truth value to compare with.
bool missing_value(nb::handle v) {
    // Floats are answered here without a call into pandas; numpy's float64 is a subclass of
    // Python's float and takes this way too.
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    if (v.is_none()) return true;
    nb::object answer = S.pd().attr("isna")(v);
    // isna answers a scalar with a bool but a container with an array. The type test keeps an
    // array out, so a container is not treated as missing.
    return PyBool_Check(answer.ptr()) && answer.ptr() == Py_True;
}

// margin is the share that must agree, not the error allowed: y may lie up to |x| * (1 - margin)
// from x, ends included. With x = 200 and margin 0.9, delta is 20 and y may run from 180 to 220. x
// is the reference, so order matters: 100 against 90 passes at 0.9, while 90 against 100 fails,
// its range ending at 99.
bool is_similar(nb::handle x, nb::handle y, nb::handle margin) {
    const bool mx = missing_value(x), my = missing_value(y);
    // Two missing statistics agree and one alone does not. Settling this first keeps NaT and NA
    // out of the arithmetic and comparisons below.
    if (mx || my) return mx && my;
    // an infinite reference has no margin around it (inf - inf): only itself matches
    if (PyFloat_Check(x.ptr()) && std::isinf(PyFloat_AS_DOUBLE(x.ptr()))) {
        int same = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_EQ);
        ensure(same >= 0);
        return same == 1;
    }
    // The absolute value keeps the range the right way round for a negative x: -10 at margin 0.9
    // gives delta 1 and the range -11 to -9. For x = 0 delta is 0, so nothing but 0 matches. The
    // arithmetic stays in Python objects because x can also be a Timedelta, the std of dates.
    nb::object ax = nb::steal(PyNumber_Absolute(x.ptr()));
    ensure(ax.is_valid());
    nb::object delta = ax - margin * ax;
    nb::object lo = x - delta, hi = x + delta;
    int a = PyObject_RichCompareBool(lo.ptr(), y.ptr(), Py_LE);
    // -1 means that the comparison itself raised, as it can for values of unrelated types; that
    // error is passed on and not read as a mismatch.
    ensure(a >= 0);
    if (!a) return false;
    int b = PyObject_RichCompareBool(y.ptr(), hi.ptr(), Py_LE);
    ensure(b >= 0);
    return b;
}

// A score relative to x, unlike the yes or no of is_similar. x = 80 and y = 100 give 1 - 20 / 80 =
// 0.75; a y more than twice a positive x goes below zero, as 50 and 200 give -2. Zero for x is
// handled apart, since it would be the divisor.
double similarity(nb::handle x, nb::handle y) {
    double xv = ql::to_double(nb::float_(x)), yv = ql::to_double(nb::float_(y));
    if (xv == 0.0) return std::abs(xv - yv) == 0.0 ? std::nan("") : (std::abs(xv - yv) > 0 ? -INFINITY : 1.0);
    return 1.0 - std::abs(xv - yv) / xv;
}

// ---- comparisons ----

nb::object result(const char *description, bool passed, nb::handle feature) {
    // For outcomes that concern a whole feature: group, metric and both values keep their default
    // None.
    return S.Result()(description, passed, feature);
}

// f1 is the reference whose values set the allowed range. Yields one result per metric of f1, or a
// single failed one when the types differ.
nb::list compare_fingerprints(nb::handle f1, nb::handle f2, nb::handle margin) {
    nb::list out;
    nb::object t1 = f1.attr("type"), t2 = f2.attr("type");
    // Columns of different types have different sets of metrics, so nothing is measured; the two
    // types take the place of the metric values in the one result.
    if (!t1.is(t2)) {
        out.append(S.Result()("Column types are different", false, f1.attr("feature"),
                                        nb::arg("metric_value") = t1, nb::arg("metric_value_other") = t2));
        return out;
    }
    nb::object m2 = f2.attr("metrics");
    for (auto [name, v1] : ql::checked<nb::dict>(f1.attr("metrics"), "metrics")) {
        // Raises KeyError if f2 lacks the metric. That does not arise when both fingerprints have
        // the same type and were built with the same metric filter, as the callers in this module
        // do.
        nb::object v2 = m2[name];
        // The text "measure" is more than a label: add_issues recognises by it the results that
        // compare a metric and names their issues after the relationship found.
        out.append(S.Result()("measure", is_similar(v1, v2, margin), f1.attr("feature"),
                                        nb::arg("group") = f1.attr("group"), nb::arg("metric") = name,
                                        nb::arg("metric_value") = v1, nb::arg("metric_value_other") = v2));
    }
    return out;
}

// Asks the column index itself, and passes on the error when the index cannot test the given name.
bool has_column(nb::handle df, nb::handle feature) {
    int r = PySequence_Contains(df.attr("columns").ptr(), feature.ptr());
    ensure(r >= 0);
    return r == 1;
}

// Returned as a list of one, so that callers can extend their results with it as with any other
// comparison.
nb::list missing_feature(nb::handle feature) {
    nb::list out;
    out.append(result("missing feature", false, feature));
    return out;
}

nb::list compare_feature(nb::handle d1, nb::handle d2, nb::handle feature, nb::handle margin, nb::object metrics) {
    // Only the second table is checked. The first must hold the feature, or the lookup below
    // raises; compare_features ensures this by picking the features from d1.
    if (!has_column(d2, feature)) return missing_feature(feature);
    nb::object c1 = d1[feature], c2 = d2[feature];
    nb::object k1 = identify_featuretype(c1), k2 = identify_featuretype(c2);
    return compare_fingerprints(fingerprint_feature(c1, nb::borrow(feature), k1, metrics),
                                fingerprint_feature(c2, nb::borrow(feature), k2, metrics), margin);
}

// The grouped column of a feature; a text column of dates is converted before
// grouping, so its per-group statistics are timestamps like a whole column's.
nb::object grouped_column(nb::handle d, nb::handle group, nb::handle feature, nb::handle kind) {
    nb::object col = d[feature];
    // A column can be replaced only before grouping, so the table is grouped a second time, with
    // the keys of the existing group. assign returns a new frame and leaves the caller's table as
    // it was.
    if (kind.is(ftype("DATE")) && text_dtype(col)) {
        nb::dict kw;
        kw[nb::str(feature)] = S.pd().attr("to_datetime")(col);
        return d.attr("assign")(**kw).attr("groupby")(group.attr("keys"))[feature];
    }
    return group[feature];
}

nb::list compare_grouped_feature(nb::handle d1, nb::handle d2, nb::handle group_1, nb::handle group_2,
                                 nb::handle feature, nb::handle margin, nb::object metrics) {
    if (!has_column(d2, feature)) return missing_feature(feature);
    // The kind is taken from the ungrouped column, so it is the same for all groups of a table and
    // does not depend on which rows a group holds.
    nb::object k1 = identify_featuretype(d1[feature]), k2 = identify_featuretype(d2[feature]);
    nb::dict g1 = create_fingerprints_per_group(
        nb::borrow(feature), k1, generate_feature_metrics(k1, grouped_column(d1, group_1, feature, k1), metrics));
    nb::dict g2 = create_fingerprints_per_group(
        nb::borrow(feature), k2, generate_feature_metrics(k2, grouped_column(d2, group_2, feature, k2), metrics));
    nb::list out;
    // Groups are matched by their text key, in the order of the second table. A group that one of
    // the tables lacks yields no result at all, neither passed nor failed.
    for (auto [key, fp2] : g2)
        if (g1.contains(key)) out.attr("extend")(compare_fingerprints(g1[key], fp2, margin));
    return out;
}

// Tests whether other could be original grouped by some of its columns: a full grouping has as
// many rows as the product of the columns' distinct counts. With 3 countries and 4 years the
// product is 12, so a table of 12 rows gives the match "country, year".
nb::list guess_table_relations(nb::object original, nb::object other, nb::object margin, nb::object features,
                               nb::int_ max_depth) {
    // Missing entries count as one more distinct value, as if they formed a group of their own.
    nb::object distinct = original.attr("nunique")(nb::arg("dropna") = false);
    nb::list candidates;
    for (nb::handle c : original.attr("columns"))
        if (!ql::truth(features) || ql::contains(features, c)) candidates.append(c);
    nb::object combos = S.itertools().attr("combinations");
    nb::list all;
    long depth = ql::as_integer<long>(max_depth);
    // Goes from single columns up to max_depth columns, or to all candidates if there are fewer.
    // The number of combinations grows quickly: 10 columns at depth 4 give 10 + 45 + 120 + 210 =
    // 385, all collected before the first is tested.
    for (long k = 1; k <= depth && k <= (long)nb::len(candidates); ++k)
        for (nb::handle c : combos(candidates, k)) all.append(c);
    nb::int_ rows(PyObject_Length(other.ptr()));
    nb::list out;
    for (nb::handle combo : all) {
        nb::object product = nb::int_(1);
        for (nb::handle c : combo) product = product * distinct[c];
        nb::list names = ql::to_list(combo);
        // Sorted so that the label does not depend on the order of the columns. The product is
        // taken before this and is not affected by it.
        names.sort();
        nb::object label = nb::str(", ").attr("join")(names);
        // The product is the reference: at the default margin of 0.99 a product of 100 accepts 99
        // to 101 rows.
        if (is_similar(product, rows, margin))
            out.append(S.Match()(label, similarity(product, rows)));
    }
    return out;
}

// ---- dataset comparison ----

nb::object margin_for(nb::handle per_field, nb::handle feature, nb::handle fallback) {
    // None and an empty mapping both mean that no feature has a margin of its own. Otherwise a
    // feature absent from the mapping still falls back to the common margin.
    if (!ql::truth(per_field)) return nb::borrow(fallback);
    return per_field.attr("get")(feature, fallback);
}

nb::list compare_features(nb::object d1, nb::object d2, nb::object default_margin, nb::object margin_per_field,
                          nb::object features, nb::object grouping, nb::object metrics) {
    // an Arrow dictionary column is the categorical it stands for: categories
    // have no order or arithmetic statistics, and pandas reduces no dictionary
    d1 = ql::dictionaries_as_categoricals(d1);
    // Both tables need the conversion: with one alone converted, identify_featuretype could give
    // the same feature two different kinds.
    d2 = ql::dictionaries_as_categoricals(d2);
    nb::list visit;
    if (features.is_none()) {
        // every feature of the first table: one the second table dropped is reported as missing
        for (nb::handle c : d1.attr("columns")) visit.append(c);
    } else {
        // A requested feature that the first table lacks is skipped without a result, because
        // there is no reference to compare with. One that the second table lacks is kept and ends
        // as a failed "missing feature".
        for (nb::handle c : features)
            if (has_column(d1, c)) visit.append(c);
    }
    // a grouping is a name, a list or an array of keys, or a callable; an empty one groups nothing
    bool grouped = !grouping.is_none() &&
                   (!nb::hasattr(grouping, "__len__") || nb::len(grouping) > 0);
    // These stay null handles unless grouped is set, so they may be used only behind that flag.
    nb::object g1, g2;
    if (grouped) {
        // Both tables are grouped by the same keys, which is what lets the groups be matched by
        // their text later. Grouping once here serves all features, apart from text dates, which
        // grouped_column groups again.
        g1 = d1.attr("groupby")(grouping);
        g2 = d2.attr("groupby")(grouping);
    }
    nb::list out;
    for (nb::handle f : visit) {
        nb::object margin = margin_for(margin_per_field, f, default_margin);
        if (grouped) out.attr("extend")(compare_grouped_feature(d1, d2, g1, g2, f, margin, metrics));
        else out.attr("extend")(compare_feature(d1, d2, f, margin, metrics));
    }
    return out;
}

// Counts over the shared numeric columns how many sums and how many means agree. The two tests are
// independent, so one column can add to both counts, to one or to neither.
nb::tuple compare_avg_sum(nb::object d1, nb::object d2, nb::object margin) {
    nb::object numeric = S.pd().attr("api").attr("types").attr("is_numeric_dtype");
    long sums = 0, avgs = 0;
    for (nb::handle c : d1.attr("columns")) {
        if (!has_column(d2, c)) continue;
        nb::object a = d1[c], b = d2[c];
        if (!ql::truth(numeric(a)) || !ql::truth(numeric(b))) continue;
        if (is_similar(a.attr("sum")(), b.attr("sum")(), margin)) ++sums;
        if (is_similar(a.attr("mean")(), b.attr("mean")(), margin)) ++avgs;
    }
    // The order is sums first, then means; compare_datasets reads them by position.
    return nb::make_tuple(sums, avgs);
}

// Builds a fresh Python list, used for the default metrics that compare_datasets chooses by
// relationship.
nb::list names(std::initializer_list<const char *> l) {
    nb::list out;
    for (const char *n : l) out.append(n);
    return out;
}

// Guesses the relationship from the shapes first and from sums and means if the row counts differ,
// then compares the features with metrics suited to the guess. Metrics given by the caller take
// precedence over those defaults.
nb::object compare_datasets(nb::object d1, nb::object d2, nb::object margin, nb::object margin_per_field,
                            nb::object grouping, nb::object metrics) {
    // Rows and columns are compared: both datasets must be two-dimensional frames.
    auto frame_shape = [](nb::handle d, const char *what) {
        nb::tuple shape = ql::checked<nb::tuple>(d.attr("shape"), (std::string(what) + ".shape").c_str());
        if (shape.size() != 2)
            throw nb::type_error((std::string(what) + " must be a two-dimensional frame, not " +
                                  Py_TYPE(d.ptr())->tp_name + " of " + std::to_string(shape.size()) + " dimensions")
                                     .c_str());
        return shape;
    };
    nb::tuple s1 = frame_shape(d1, "dataset_1"), s2 = frame_shape(d2, "dataset_2");
    // The margin applies to the shape as well: with 1000 rows and margin 0.9, a second table of
    // 900 to 1100 rows has the same number of rows for this purpose.
    bool rows = is_similar(s1[0], s2[0], margin), cols = is_similar(s1[1], s2[1], margin);
    if (!ql::truth(margin_per_field)) margin_per_field = nb::dict();
    nb::object type;
    if (rows && cols) type = S.ValidationType().attr("REPLICA");
    else if (rows) {
        type = S.ValidationType().attr("PART");
        // mean and sum do not apply to categorical columns, so by default those add no measured
        // results here. Columns the second table dropped are still reported as missing.
        if (!ql::truth(metrics)) metrics = names({"mean", "sum"});
    } else {
        nb::tuple counts = compare_avg_sum(d1, d2, margin);
        // Half of the rows drawn at random keep the means roughly in place but halve the sums, so
        // more agreeing means than sums points to a sample. A tie, including no agreement at all,
        // goes to PIVOT.
        if (ql::as_integer<long>(counts[1]) > ql::as_integer<long>(counts[0])) {
            type = S.ValidationType().attr("SAMPLE");
            if (!ql::truth(metrics)) metrics = names({"mean"});
        } else type = S.ValidationType().attr("PIVOT");
    }
    // No feature list is passed, so the comparison covers every column of the first table; columns
    // found only in the second are not reported.
    nb::list results = compare_features(d1, d2, margin, margin_per_field, nb::none(), grouping, metrics);
    return S.CompareResult()(type, results);
}

// Runs at the end of the dataclass's generated __init__ and fills the fields declared with
// init=False, which have no value before this. They are computed once: a later change to results
// or matching does not update them.
void compare_result_post_init(nb::handle self) {
    nb::object from_records = S.pd().attr("DataFrame").attr("from_records");
    nb::list rows, matches;
    for (nb::handle r : self.attr("results")) rows.append(r.attr("to_dict")());
    for (nb::handle r : self.attr("matching")) matches.append(r.attr("to_dict")());
    nb::object df = from_records(rows);
    self.attr("results_df") = df;
    self.attr("matching_df") = from_records(matches);
    long passed = 0, failed = 0;
    // An empty list of results makes a frame without columns, so "Passed" has to be looked for
    // first; all three counts are then 0.
    if (has_column(df, nb::str("Passed"))) {
        // tolist gives Python objects in place of numpy ones. A None is counted neither as passed
        // nor as failed, and so is left out of total as well.
        for (nb::handle v : df[nb::str("Passed")].attr("tolist")()) {
            if (v.is_none()) continue;
            int t = PyObject_IsTrue(v.ptr());
            ensure(t >= 0);
            if (t) ++passed; else ++failed;
        }
    }
    self.attr("passed") = passed;
    self.attr("failed") = failed;
    self.attr("total") = passed + failed;
}

nb::str compare_result_html(nb::handle self) {
    // max_rows shortens a long table to 10 rows while show_dimensions still prints its full size.
    // escape turns markup characters in the cells into entities, so cell text is shown as text.
    auto table = [](nb::handle df) {
        return nb::cast<std::string>(df.attr("to_html")(nb::arg("max_rows") = 10, nb::arg("show_dimensions") = true,
                                                        nb::arg("escape") = true));
    };
    std::string gap = "\n        ";
    std::string html = "<div>" + gap + "<h4>Data is a <b>" + text_of(self.attr("type").attr("value")) +
                       "</b> of the first dataset</h4>" + gap + "<p>" +
                       text_of(self.attr("passed")) + " checks passed, " +
                       text_of(self.attr("failed")) + " failed.</p>" + gap +
                       table(self.attr("results_df")) + gap + table(self.attr("matching_df")) + gap +
                       "</div>" + gap;
    return nb::str(html.c_str());
}

// ---- pipeline ----

void add_segments(nb::handle, nb::handle pipeline) {
    // The comparison concerns the table as a whole, so the pipeline gets a single segment.
    pipeline.attr("add_segment")(quor::segments::whole_table_segment(pipeline.attr("store"), nb::none()));
}

void add_issues(nb::handle, nb::handle pipeline) {
    nb::object cr = pipeline.attr("compare_result");
    // pipeline_init leaves compare_result as None until step_execute stores a comparison, so
    // calling this too early ends in an AssertionError.
    if (!nb::isinstance(cr, S.CompareResult())) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
    nb::object issues = S.issues.get();
    nb::object Issue = issues.attr("Issue"), Aggregate = issues.attr("IssueAggregate");
    nb::object per_field = pipeline.attr("margin_per_field"), default_margin = pipeline.attr("margin");
    std::string type_name = text_of(cr.attr("type").attr("value").attr("lower")());
    // One aggregate per feature and metric. In a grouped comparison the groups share it: the mean
    // of one feature over 3 groups is one aggregate with three checks. Missing features and
    // differing types have metric None and so get an aggregate apart from the measured ones.
    nb::dict aggregates;
    for (nb::handle check : cr.attr("results")) {
        nb::object feature = check.attr("feature"), metric = check.attr("metric");
        nb::object key = nb::make_tuple(feature, metric);
        nb::object margin = margin_for(per_field, feature, default_margin);
        nb::object description = check.attr("description");
        // A measured result carries the relationship as its name, such as "replica" or "sample";
        // the others keep their description, such as "missing feature".
        nb::object name = text_of(description) == "measure" ? nb::object(nb::str(type_name.c_str())) : description;
        nb::object threshold = nb::make_tuple(margin, margin);
        // The first check of a pair creates the aggregate and registers it with the pipeline;
        // later ones find it in the dict, so it is registered once.
        if (!aggregates.contains(key)) {
            nb::set features;
            features.add(feature);
            nb::object agg = Aggregate(nb::arg("name") = name, nb::arg("metric") = metric, nb::arg("features") = features,
                                       nb::arg("issues_found") = 0, nb::arg("threshold") = threshold);
            aggregates[key] = agg;
            pipeline.attr("add_aggregate_issue")(agg);
        }
        nb::object agg = aggregates[key];
        // A passed check is counted on the aggregate and creates no issue of its own.
        if (ql::truth(check.attr("passed"))) {
            agg.attr("add_issue_tested")();
            continue;
        }
        nb::object value;
        // Not every value converts to a number: a missing feature has None, which raises
        // TypeError. The issue is still reported, with NaN as its value, instead of ending the
        // loop.
        try {
            value = nb::float_(check.attr("metric_value"));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            value = nb::float_(std::nan(""));
        }
        nb::object issue = Issue(nb::arg("name") = name, nb::arg("metric") = metric, nb::arg("feature") = feature,
                                 nb::arg("segment") = "all", nb::arg("threshold") = threshold,
                                 nb::arg("metric_value") = value);
        // The issue goes both to its aggregate and to the pipeline's own list of issues.
        agg.attr("add_issue_found")(issue);
        pipeline.attr("add_issue")(issue);
    }
}

void step_execute(nb::handle self, nb::handle, nb::handle pipeline, nb::kwargs kwargs) {
    nb::dict kw;
    // Copied into a dict of its own, then "metrics" is set from the pipeline, which overrides a
    // value of that name among the keyword arguments.
    kw.update(kwargs);
    kw["metrics"] = pipeline.attr("metrics");
    // Positional, in the parameter order declared for compare_datasets. A keyword argument
    // repeating one of these names makes the call raise TypeError.
    nb::object args = nb::make_tuple(pipeline.attr("df1"), pipeline.attr("df2"), pipeline.attr("margin"),
                                     pipeline.attr("margin_per_field"), pipeline.attr("grouping"));
    PyObject *r = PyObject_Call(S.compare_datasets().ptr(), args.ptr(), kw.ptr());
    ensure(r != nullptr);
    // PyObject_Call returns a new reference, which steal takes over without counting it again. The
    // result must be stored before the two calls below, since add_issues reads it from the
    // pipeline.
    pipeline.attr("compare_result") = nb::steal(r);
    // Called through self and not as C++ functions, so a subclass of the step can replace either
    // one.
    self.attr("add_segments")(pipeline);
    self.attr("add_issues")(pipeline);
}

void pipeline_init(nb::handle self, nb::object df1, nb::object df2, nb::object margin, nb::object margin_per_field,
                   nb::object grouping, nb::object metrics) {
    self.attr("df1") = df1;
    self.attr("df2") = df2;
    self.attr("margin") = margin;
    self.attr("margin_per_field") = margin_per_field;
    self.attr("grouping") = grouping;
    self.attr("metrics") = metrics;
    // Present from the start, so that add_issues can tell a pipeline that has not run from one
    // that has.
    self.attr("compare_result") = nb::none();
    for (nb::handle df : {nb::handle(df1), nb::handle(df2)})
        if (!nb::isinstance(df, S.pd().attr("DataFrame"))) {
            // Anything other than a pandas DataFrame for either table raises AssertionError before
            // the base class is initialised.
            PyErr_SetNone(PyExc_AssertionError);
            throw nb::python_error();
        }
    nb::list steps;
    steps.append(S.FingerprintStep()());
    // This __init__ replaces that of the base class, so the base one is called explicitly, with
    // the single comparison step.
    S.Pipeline().attr("__init__")(self, nb::arg("steps") = steps);
}

// ---- module set-up ----

nb::object field(const char *name, nb::handle type) { return nb::make_tuple(name, type); }
// A field with a default. In a dataclass these must come after the fields without one, which fixes
// the order in the lists below.
nb::object field(const char *name, nb::handle type, nb::handle dflt) {
    return nb::make_tuple(name, type, S.dataclasses().attr("field")(nb::arg("default") = dflt));
}

// Builds the Python function, sets its docstring if there is one and publishes it on the module.
// The argument names in extra become the keyword names Python callers use.
template <typename F, typename... Extra>
void def(nb::module_ &m, const char *name, const char *doc, F &&f, const Extra &...extra) {
    nb::object fn = ql::function(name, name, kMod, std::forward<F>(f), extra...);
    if (doc) fn.attr("__doc__") = doc;
    m.attr(name) = fn;
}

// ValidationType, FeatureType and the sets of feature types a metric applies to.
void declare_feature_types(nb::module_ &m) {
    nb::object vt = ql::make_enum("ValidationType", m, {{"REPLICA", nb::str("replica")}, {"SAMPLE", nb::str("sample")},
                                                        {"PART", nb::str("part")}, {"PIVOT", nb::str("pivot")}});
    vt.attr("__doc__") = "Describes the relationship between two tables";
    m.attr("ValidationType") = vt;
    // Must be set on the module before the loop below, because ftype reads the enum from there.
    m.attr("FeatureType") = ql::make_enum("FeatureType", m, {{"CONTINUOUS", nb::int_(1)}, {"CATEGORICAL", nb::int_(2)},
                                                      {"DATE", nb::int_(3)}, {"ID", nb::int_(4)}});
    m.attr("FeatureType").attr("__doc__") =
        "The kind of a feature, which decides the metrics of its fingerprint: continuous, categorical, date or id.";
    nb::object frozenset = ql::builtin("frozenset");
    nb::list all_kinds, not_cat;
    for (const char *k : {"CONTINUOUS", "CATEGORICAL", "DATE", "ID"}) {
        all_kinds.append(ftype(k));
        if (std::string(k) != "CATEGORICAL") not_cat.append(ftype(k));
    }
    m.attr("ALL") = frozenset(all_kinds);
    m.attr("NOT_CATEGORICAL") = frozenset(not_cat);
}

// FINGERPRINT_METRICS: each metric with the feature types it applies to.
void declare_metrics(nb::module_ &m) {
    nb::object str_t = ql::builtin("str");
    nb::object frozenset = ql::builtin("frozenset");
    nb::list mf;
    mf.append(field("name", str_t));
    mf.append(field("types", ql::builtin("set")));
    mf.append(field("method", S.Callable.get()));
    nb::object metric_cls = ql::make_dataclass("Metric", m, mf);
    m.attr("Metric") = metric_cls;
    def(m, "size", "Get the number of entries in a series or grouped series", &size, nb::arg("s"));

    // The order is a contract with the values array of native_float_metrics: moving, adding or
    // removing an entry here means changing that array and the integer positions in
    // generate_feature_metrics too. Categories have no order or mean, hence NOT_CATEGORICAL, and
    // sum leaves dates out because timestamps cannot be added together.
    std::vector<std::pair<const char *, nb::object>> table = {
        {"count", m.attr("ALL")},
        {"min", m.attr("NOT_CATEGORICAL")},
        {"max", m.attr("NOT_CATEGORICAL")},
        {"mean", m.attr("NOT_CATEGORICAL")},
        {"median", m.attr("NOT_CATEGORICAL")},
        {"missing", m.attr("ALL")},
        {"sum", frozenset(nb::make_tuple(ftype("CONTINUOUS")))},
        {"unique", m.attr("ALL")},
        {"std", frozenset(nb::make_tuple(ftype("CONTINUOUS"), ftype("DATE")))}};
    nb::list metrics;
    for (auto &[name, types] : table) {
        std::string n = name;
        // The lambda holds its own copy of the name, since it lives on in the module long after
        // the loop variable is gone.
        nb::object method = ql::function(n, "FINGERPRINT_METRICS." + n, kMod,
                                         [n](nb::handle s) { return metric_value(n, s); }, nb::arg("s"));
        metrics.append(metric_cls(name, types, method));
    }
    // A tuple, so that the order the native values depend on cannot be changed in place.
    m.attr("FINGERPRINT_METRICS") = nb::tuple(metrics);
}

// FingerPrint (one feature's metrics) and Result (one comparison of two).
void declare_fingerprint_and_result(nb::module_ &m) {
    nb::object str_t = ql::builtin("str"), any_t = S.Any.get();
    nb::object opt_str = ql::optional(str_t);
    nb::dict fns, opts;
    nb::list ff;
    ff.append(field("feature", str_t));
    ff.append(field("type", S.FeatureType()));
    ff.append(field("metrics", ql::builtin("dict")));
    ff.append(field("group", opt_str, nb::none()));
    fns["__doc__"] = "Fingerprint for a given feature";
    m.attr("FingerPrint") = ql::make_dataclass("FingerPrint", m, ff, opts, fns);

    nb::list rf;
    rf.append(field("description", str_t));
    rf.append(field("passed", ql::builtin("bool")));
    rf.append(field("feature", str_t));
    rf.append(field("group", opt_str, nb::none()));
    rf.append(field("metric", opt_str, nb::none()));
    rf.append(field("metric_value", ql::optional(any_t), nb::none()));
    rf.append(field("metric_value_other", ql::optional(any_t), nb::none()));
    nb::dict rns;
    rns["__doc__"] = "Result of comparing two fingerprints";
    // The keys become the column names of results_df. compare_result_post_init counts by "Passed",
    // so renaming that key would leave its counts at 0.
    nb::object to_dict = ql::function("to_dict", "Result.to_dict", kMod, [](nb::handle self) {
        nb::dict d;
        d["Description"] = self.attr("description");
        d["Passed"] = self.attr("passed");
        d["Feature"] = self.attr("feature");
        d["Group"] = self.attr("group");
        d["Metric"] = self.attr("metric");
        d["Value 1"] = self.attr("metric_value");
        d["Value 2"] = self.attr("metric_value_other");
        return d;
    }, nb::arg("self"));
    to_dict.attr("__doc__") = "Convert to dictionary for consumption into dataframe results";
    rns["to_dict"] = to_dict;
    m.attr("Result") = ql::make_dataclass("Result", m, rf, nb::dict(), rns);
}

// Match, the Grouping type and CompareResult.
void declare_match_and_compare(nb::module_ &m) {
    nb::object str_t = ql::builtin("str");
    nb::list maf;
    maf.append(field("grouping", str_t));
    maf.append(field("similarity", ql::builtin("float")));
    nb::dict mns;
    mns["__doc__"] = "How well does a dataset match to another?";
    mns["to_dict"] = ql::function("to_dict", "Match.to_dict", kMod, [](nb::handle self) {
        nb::dict d;
        d["grouping"] = self.attr("grouping");
        d["similarity"] = self.attr("similarity");
        return d;
    }, nb::arg("self"), "Convert to a dictionary of the grouping and its similarity, for a results data frame.");
    m.attr("Match") = ql::make_dataclass("Match", m, maf, nb::dict(), mns);
    m.attr("Grouping") = S.Union()[nb::make_tuple(str_t, ql::builtin("list"),
                                                                         S.Callable.get())];

    nb::object dc_field = S.dataclasses().attr("field");
    nb::list cf;
    cf.append(field("type", S.ValidationType()));
    cf.append(nb::make_tuple("results", ql::builtin("list"), dc_field(nb::arg("repr") = false)));
    // default_factory makes a new list for each instance; dataclasses refuse a list as a plain
    // default, as it would be shared between instances.
    cf.append(nb::make_tuple("matching", ql::builtin("list"), dc_field(nb::arg("default_factory") = ql::builtin("list"))));
    // With init=False these are not constructor arguments, so they may follow a field with a
    // default. compare_result_post_init assigns them.
    for (const char *derived : {"results_df", "matching_df"})
        cf.append(nb::make_tuple(derived, S.pd().attr("DataFrame"), dc_field(nb::arg("init") = false, nb::arg("repr") = false)));
    for (const char *derived : {"passed", "failed", "total"})
        cf.append(nb::make_tuple(derived, ql::builtin("int"), dc_field(nb::arg("init") = false)));
    nb::dict cns;
    cns["__doc__"] = "Result of comparing two datasets together";
    cns["__post_init__"] = ql::function("__post_init__", "CompareResult.__post_init__", kMod, &compare_result_post_init,
                                        nb::arg("self"));
    nb::object html = ql::function("_repr_html_", "CompareResult._repr_html_", kMod, &compare_result_html, nb::arg("self"));
    html.attr("__doc__") = "Pretty print for notebooks";
    cns["_repr_html_"] = html;
    m.attr("CompareResult") = ql::make_dataclass("CompareResult", m, cf, nb::dict(), cns);
}

// These names, argument orders and defaults are the Python interface of the module, and the hint
// table in the module body refers to the same names.
void declare_functions(nb::module_ &m) {
    def(m, "identify_featuretype", "Determine the feature type of a series", &identify_featuretype, nb::arg("feature"));
    def(m, "generate_feature_metrics", "Generate relevant metrics for this feature", &generate_feature_metrics,
        nb::arg("feature_type"), nb::arg("feature"), nb::arg("only_metrics") = nb::none());
    def(m, "fingerprint_feature", "Create a fingerprint of a feature", &fingerprint_feature, nb::arg("feature"),
        nb::arg("feature_name"), nb::arg("feature_type"), nb::arg("only_metrics") = nb::none());
    def(m, "create_fingerprints_per_group",
        "One fingerprint per group of a feature, from its metrics by group (metric name to a series indexed by "
        "group).", &create_fingerprints_per_group, nb::arg("feature"),
        nb::arg("feature_type"), nb::arg("all_feature_metrics"));
    def(m, "is_similar", "Are <x> and <y> similar within <margin>?", &is_similar, nb::arg("x"), nb::arg("y"),
        nb::arg("margin"));
    def(m, "similarity", "How similar <y> is to <x>: 1 - |x - y| / x (NaN when both are 0, -inf when only x is).",
        &similarity, nb::arg("x"), nb::arg("y"));
    def(m, "compare_fingerprints", "Do these two fingerprints compare?", &compare_fingerprints, nb::arg("f1"),
        nb::arg("f2"), nb::arg("margin"));
    def(m, "compare_feature", "Does a feature compare within a margin?", &compare_feature, nb::arg("d1"), nb::arg("d2"),
        nb::arg("feature"), nb::arg("margin"), nb::arg("metrics") = nb::none());
    def(m, "compare_grouped_feature",
        "Does a feature compare within a margin group by group? (<group_1> of <d1> against <group_2> of <d2>, "
        "the groups both have)", &compare_grouped_feature, nb::arg("d1"), nb::arg("d2"),
        nb::arg("group_1"), nb::arg("group_2"), nb::arg("feature"), nb::arg("margin"), nb::arg("metrics") = nb::none());
    def(m, "guess_table_relations", "Determine if <other> is a transformation of <original> and how.",
        &guess_table_relations, nb::arg("original"), nb::arg("other"), nb::arg("margin") = 0.99,
        nb::arg("features") = nb::none(), nb::arg("max_depth") = 4);
    def(m, "compare_features", "Do all the features compare within margin?", &compare_features, nb::arg("d1"),
        nb::arg("d2"), nb::arg("default_margin"), nb::arg("margin_per_field"), nb::arg("features") = nb::none(),
        nb::arg("grouping") = nb::none(), nb::arg("metrics") = nb::none());
    def(m, "compare_avg_sum", "Compare avg and sum for both datasets", &compare_avg_sum, nb::arg("dataset_1"),
        nb::arg("dataset_2"), nb::arg("margin"));
    def(m, "compare_datasets",
        "Compare two datasets returning a guess at the relationship and whether they compare\nwithin the margin of error",
        &compare_datasets, nb::arg("dataset_1"), nb::arg("dataset_2"), nb::arg("margin") = 0.9,
        nb::arg("margin_per_field") = nb::none(), nb::arg("grouping") = nb::none(), nb::arg("metrics") = nb::none());
}

void declare_step_and_pipeline(nb::module_ &m) {
    nb::object step = ql::Class("FingerprintStep", m)
        .base(S.Step.get())
        .doc("The step of a fingerprint pipeline: compares the pipeline's two tables (`compare_datasets`) and "
             "turns the comparison into its segments and issues.")
        .method("execute", &step_execute, nb::arg("self"), nb::arg("log"), nb::arg("pipeline"), nb::arg("kwargs"))
        .method("add_segments", &add_segments, nb::arg("self"), nb::arg("pipeline"))
        .method("add_issues", &add_issues, nb::arg("self"), nb::arg("pipeline"))
        .build();
    step.attr("add_segments").attr("__doc__") = "Create data for generating segment results";
    step.attr("add_issues").attr("__doc__") = "Create data for generating issue results";
    // pipeline_init fetches the step class from the module at run time, so it has to be published
    // under exactly this name.
    m.attr("FingerprintStep") = step;
    m.attr("FingerprintPipeline") = ql::Class("FingerprintPipeline", m)
        .base(S.Pipeline.get())
        .doc("QUOR pipeline for running fingerprinting")
        .method("__init__", &pipeline_init, nb::arg("self"), nb::arg("df1"), nb::arg("df2"), nb::arg("margin"),
                nb::arg("margin_per_field"), nb::arg("grouping"), nb::arg("metrics") = nb::none())
        .build();
}

}  // namespace

// The order of the calls matters. The metrics use the enum and the type sets of the first call,
// the fingerprint and result fields name FeatureType, and CompareResult names ValidationType.
QL_MODULE("quor_lumbrel.core.pipelines.fingerprint.fingerprint", m) {
    declare_feature_types(m);
    declare_metrics(m);
    declare_fingerprint_and_result(m);
    declare_match_and_compare(m);
    declare_functions(m);
    declare_step_and_pipeline(m);
    // a fingerprint compares frames, column by column
    using ql::hint;
    // A key with a dot covers one parameter of one function, a bare parameter name covers that
    // parameter wherever it occurs, and a bare function name gives the return type. Hence "size.s"
    // and "size" are two separate entries.
    const ql::HintTable own{
        {"identify_featuretype.feature", hint("pandas.Series")},
        {"generate_feature_metrics.feature", hint("pandas.Series")},
        {"fingerprint_feature.feature", hint("pandas.Series")},
        {"create_fingerprints_per_group.feature", hint("pandas.Series")},
        {"feature_type", hint("FeatureType")},
        {"only_metrics", hint("list[str]")},
        {"metrics", hint("list[str]")},
        {"is_similar.x", hint("float")}, {"is_similar.y", hint("float")},
        {"similarity.x", hint("float")}, {"similarity.y", hint("float")},
        {"f1", hint("FingerPrint")}, {"f2", hint("FingerPrint")},
        {"d1", hint("pandas.DataFrame")}, {"d2", hint("pandas.DataFrame")},
        {"df1", hint("pandas.DataFrame")}, {"df2", hint("pandas.DataFrame")},
        {"original", hint("pandas.DataFrame")}, {"other", hint("pandas.DataFrame")},
        {"dataset_1", hint("pandas.DataFrame")}, {"dataset_2", hint("pandas.DataFrame")},
        {"group_1", hint("pandas.api.typing.DataFrameGroupBy")},
        {"group_2", hint("pandas.api.typing.DataFrameGroupBy")},
        {"identify_featuretype", hint("FeatureType")},
        // a column, or a column grouped: its length, or each group's
        {"size.s", hint("pandas.Series | pandas.api.typing.SeriesGroupBy")},
        {"size", hint("int | pandas.Series")},
        {"fingerprint_feature", hint("FingerPrint")},
        {"compare_datasets", hint("CompareResult")},
        // what pandas groups by: a column name, keys, or a callable
        {"grouping", hint("str | list[Any] | numpy.ndarray | Callable[..., Any]")},
    };
    // Comes last, when the declarations above have put their functions and classes on m.
    quor::pipelines::fill_pipeline_hints(m, own);
}
