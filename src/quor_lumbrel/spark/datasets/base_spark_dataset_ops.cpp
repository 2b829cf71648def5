// The operations of BaseSparkDatasetMixin over whole columns: data profiles
// and histograms, segment data and statistics, row checks and the arguments
// of a metric calculation. Each statistic is one Spark query whose single
// result row comes back; the checks collect the rows they report.
#include "ql/checked.h"
#include "quor_lumbrel/spark/datasets/spark_common.h"
#include <cmath>
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref datetime{"datetime", "datetime"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref FeatureType{"FeatureType"};
    ql::Ref FeatureDataProfile{"FeatureDataProfile"};
    ql::Ref DataProfile{"DataProfile"};
};
ql::ModuleState<State> S("quor_lumbrel.spark.datasets.base_spark_dataset");
}  // namespace

namespace quor::spark_ds {
namespace {

// Names the logger of the histogram warning, and the module given to the two functions that
// `add_mixin_operations` wraps with `lru`.
constexpr const char *kMod = "quor_lumbrel.spark.datasets.base_spark_dataset";

// A Python float NaN, the result where there is nothing to measure. It does not equal itself, so a
// caller has to test it with an isnan check, not with `==`.
nb::object nan() { return nb::float_(std::nan("")); }
nb::object feature_type(const char *member) { return S.FeatureType().attr(member); }
// The Python `%` operator on two objects; on a Spark column it builds an expression and computes
// nothing yet. The C call returns a new reference, or null with the Python error already set, so
// the null test has to come before `steal` takes ownership.
nb::object remainder(nb::handle a, nb::handle b) {
    PyObject *r = PyNumber_Remainder(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
nb::object lit_true() { return F().attr("lit")(true); }
// Rich comparison that hands back the resulting object instead of a C++ bool. On Spark columns the
// result is itself a column expression, and asking that for a truth value raises. `op` is one of
// the CPython codes such as `Py_NE` or `Py_GT`.
nb::object compare(nb::handle a, nb::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// ---- profiles and histograms -------------------------------------------------------------

nb::object epoch_seconds(nb::handle value) {
    // A Spark timestamp reaches Python as a datetime, which has `timestamp()`; a Spark date
    // reaches it as a plain date, which has not and takes the path below.
    if (nb::hasattr(value, "timestamp")) return value.attr("timestamp")();
    // A plain calendar date counts from its midnight in the host's zone.
    nb::object dt = S.datetime().attr("datetime");
    // `time()` without arguments is 00:00, and the combined datetime carries no zone, hence the
    // host's zone applies.
    return dt.attr("combine")(value, S.datetime().attr("time")()).attr("timestamp")();
}

// Tells whether a column can hold NaN or infinity. Decimal and integer types answer false, so
// callers skip the NaN and infinity tests for them.
bool floating_type(nb::handle data_type) {
    std::string t = nb::cast<std::string>(data_type.attr("typeName")());
    return t == "double" || t == "float";
}

// What one profile asks of its column, as aggregate expressions of one
// select, so that every column of a dataset is profiled by a single job.
struct ProfileAsk {
    // `feature` and `atype` are passed on unchanged to the finished profile.
    nb::object feature, atype;
    // At most one of the two is true, since both come from comparing the same `atype`; both are
    // false for the Categorical and ID kinds.
    bool continuous, date;
    // The number of slots a profile takes depends on its kind: Continuous 3 (count, min, max),
    // Date 4 (count, distinct, min, max), others 2 (count, distinct). With the row count in slot
    // 0, a Continuous profile starts at 1, a Date after it at 4 and the next one at 8.
    size_t first;  // position of its first aggregate in the select
};

// Row missing: a null, or NaN in a floating column (what dropna removes).
nb::object missing_expr(nb::handle frame, nb::list names) {
    // Builds one condition that is true when at least one of the named columns is missing in the
    // row. `names` needs at least one entry: with none, the returned object is invalid and cannot
    // be negated.
    nb::object f = F();
    nb::object out;
    for (nb::handle n : names) {
        nb::object c = column(n);
        nb::object miss = c.attr("isNull")();
        // `isnan` is added for floating columns only. Spark's `isnan` gives false for a null, so
        // the condition is true or false in every row and can be negated without a null slipping
        // through.
        if (floating_type(frame.attr("schema")[n].attr("dataType"))) miss = miss | f.attr("isnan")(c);
        // `out` starts out invalid, so the first column's condition is taken as it is and later
        // ones are joined with OR.
        out = out.is_valid() ? nb::object(out | miss) : miss;
    }
    return out;
}

// Appends the aggregates of one profile: rows without a missing value, the
// distinct such rows (kinds other than Continuous), and the smallest and
// largest value (Continuous and Date).
ProfileAsk ask_profile(nb::list &aggs, nb::handle frame, nb::list names, nb::handle feature, nb::handle atype) {
    nb::object f = F();
    // The position is taken from the length of `aggs` before anything is appended; measured later,
    // it would point past this profile's own aggregates.
    ProfileAsk a{nb::borrow(feature), nb::borrow(atype), atype.equal(feature_type("Continuous")),
                 atype.equal(feature_type("Date")), size_t(nb::len(aggs))};
    nb::object present = ~missing_expr(frame, names);
    // `when` without an `otherwise` gives null for rows that do not match, and `count` skips
    // nulls, so this counts the complete rows.
    aggs.append(f.attr("count")(f.attr("when")(present, lit_true())));
    if (!a.continuous) {
        nb::list cols;
        for (nb::handle n : names) cols.append(column(n));
        // One column is counted as it is; several are packed into a struct so that combinations of
        // values are counted. For (1, a), (1, b), (1, a) that gives 2.
        nb::object row = nb::len(cols) == 1 ? nb::object(cols[0]) : f.attr("struct")(*cols);
        aggs.append(f.attr("count_distinct")(f.attr("when")(present, row)));
    }
    if (a.continuous || a.date) {
        // The range is taken over `feature` alone, even where `names` holds more columns.
        // `build_profile` expects the minimum directly before the maximum.
        aggs.append(f.attr("min")(column(feature)));
        aggs.append(f.attr("max")(column(feature)));
    }
    return a;
}

// Reads the slots from `a.first` on in the very order in which `ask_profile` appended them; a
// change to one function needs the same change in the other. `rows` is the row count of the
// profiled frame, `samples` that of the dataset, and the two may differ.
nb::object build_profile(const ProfileAsk &a, nb::handle row, nb::handle rows, nb::handle samples) {
    size_t i = a.first;
    const Py_ssize_t present = ql::as_integer<Py_ssize_t>(row[nb::int_(i++)]);
    // `ask_profile` requests no distinct count for a Continuous feature; the sample count is
    // reported in its place.
    nb::object distinct = nb::borrow(samples);
    if (!a.continuous) distinct = row[nb::int_(i++)];
    // NaN stays in both bounds for the kinds without a range, and for a column that has no value
    // to take one from.
    nb::object minimum = nan(), maximum = nan();
    if (a.continuous || a.date) {
        nb::object lo = row[nb::int_(i)], hi = row[nb::int_(i + 1)];
        // Spark's min and max are null when the column has no non-null value, and a null could not
        // be turned into epoch seconds below.
        if (!lo.is_none() && !hi.is_none()) {
            minimum = a.date ? epoch_seconds(lo) : lo;
            maximum = a.date ? epoch_seconds(hi) : hi;
        }
    }
    // Missing rows are counted against the profiled frame, but their share is taken of the whole
    // dataset: 50 rows with 45 present out of 200 samples give 5 missing and 5 / 200 = 0.025.
    const Py_ssize_t missing = ql::as_integer<Py_ssize_t>(rows) - present;
    const Py_ssize_t total = ql::as_integer<Py_ssize_t>(samples);
    // A dataset without rows has nothing missing rather than a division by zero.
    const double share = total ? (double)missing / (double)total : 0.0;
    // `missing_values_percentage` receives a fraction, so 0.025 there means 2.5 percent.
    return S.FeatureDataProfile()(
        nb::arg("feature") = a.feature, nb::arg("condition") = nb::none(), nb::arg("type") = a.atype,
        nb::arg("minimum") = minimum, nb::arg("maximum") = maximum, nb::arg("distinct_values") = distinct,
        nb::arg("missing_values") = missing, nb::arg("missing_values_percentage") = share);
}

// The first aggregate counts the frame's rows; the others follow.
nb::list row_count_agg() {
    nb::list aggs;
    // A literal is never null, so `count` sees every row, including those whose columns are all
    // null.
    aggs.append(F().attr("count")(lit_true()));
    return aggs;
}

// Profiles a frame given by the caller. A row counts as present only if none of the frame's
// columns is missing, whereas the range is that of `feature`.
nb::object get_feature_profile(nb::handle self, nb::handle feature, nb::handle values, nb::handle atype) {
    nb::object samples = self.attr("number_of_samples");
    nb::list aggs = row_count_agg();
    ProfileAsk a = ask_profile(aggs, values, column_names(values), feature, atype);
    // A select made of aggregates alone yields exactly one row, even over an empty frame, so
    // `first()` has a row to return.
    nb::object row = values.attr("select")(*aggs).attr("first")();
    return build_profile(a, row, row[nb::int_(0)], samples);
}

// Every column of the profile is a column of the whole data, so one select
// over it answers them all, the dataset's sample count (the row count of the
// whole data) included: one aggregation for the dataset, not three or four
// queries per column.
nb::object generate_data_profile(nb::handle self, nb::handle group_by) {
    // Refused before any Spark work starts. The Python error is set first and `python_error` then
    // carries it through the C++ frames.
    if (!group_by.is_none()) {
        PyErr_SetString(PyExc_NotImplementedError, "Group By not implemented for Spark");
        throw nb::python_error();
    }
    nb::object profile =
        S.DataProfile()(nb::arg("name") = self.attr("name"), nb::arg("hash") = self.attr("overall_checksum"));
    nb::object all = self.attr("_all_data");
    nb::list aggs = row_count_agg();
    // Keeps the slot positions of each question in the order asked, so that the single result row
    // can be taken apart afterwards.
    std::vector<ProfileAsk> asks;
    // Adds one single-column question. It grows `aggs` and `asks` together, so the slot positions
    // stay in step with the select.
    auto ask = [&](nb::handle name, nb::handle atype) {
        nb::list names;
        names.append(name);
        asks.push_back(ask_profile(aggs, all, names, name, atype));
    };
    for (nb::handle name : self.attr("all_feature_names")) {
        // Date is the fallback for a feature that none of the three tests below claims.
        const char *kind = "Date";
        // The tests run in order and the first hit decides: a feature that is both categorical and
        // an id is profiled as Categorical.
        if (ql::truth(self.attr("is_categorical_feature")(name))) kind = "Categorical";
        else if (ql::truth(self.attr("is_continuous_feature")(name))) kind = "Continuous";
        else if (ql::truth(self.attr("is_id_feature")(name))) kind = "ID";
        ask(name, feature_type(kind));
    }
    // The target and the prediction have a yes-or-no flag instead of the three tests, so they
    // become either Categorical or Continuous.
    auto kind_of = [](nb::handle flag) { return feature_type(ql::truth(flag) ? "Categorical" : "Continuous"); };
    ask(self.attr("_target_name"), kind_of(self.attr("_target_categorical")));
    if (ql::truth(self.attr("has_predictions")))
        ask(self.attr("_prediction_name"), kind_of(self.attr("_prediction_categorical")));
    // The one Spark job of the whole profile; everything before it only builds expressions.
    nb::object row = all.attr("select")(*aggs).attr("first")();
    nb::object samples = row[nb::int_(0)];
    // The same count serves as `rows` and `samples`, because each column is read from the whole
    // data. Profiles are added in the order asked: features, then the target, then the prediction
    // if there is one.
    for (const ProfileAsk &a : asks) profile.attr("add_feature_profile")(build_profile(a, row, samples, samples));
    return profile;
}

// Values a histogram leaves out are told in the log: the result has no
// place for them.
void log_left_out(nb::handle feature_name, nb::handle count) {
    // Name and count are passed as arguments, so logging puts the text together only when the
    // warning is really emitted.
    S.logging().attr("getLogger")(kMod).attr("warning")(
        "histogram of %s leaves out %s infinite value(s): buckets span the finite values only", feature_name, count);
}

// Empty labels and empty counts, built anew on each call, so a caller that changes them affects no
// later result.
nb::object empty_histogram() {
    nb::list out;
    out.append(nb::list());
    out.append(nb::list());
    return out;
}

// Chooses between three forms: value counts for a non-numeric column, one bucket per code for
// consecutive whole numbers, and `bins` equal buckets otherwise. The first form returns a tuple,
// the numeric forms a list of two lists.
nb::object histogram(nb::handle self, nb::handle feature_name, nb::handle bins) {
    nb::object all = self.attr("_all_data");
    nb::list columns = column_names(all);
    if (!contains(columns, feature_name))
        refuse("No feature, protected feature or target " + text(feature_name) + " in dataset.");
    nb::object fields = all.attr("schema").attr("fields");
    // The schema fields stand in the same order as the column names, so the position of the name
    // finds the field. The check above guarantees that `index` finds it.
    nb::object data_type = nb::object(fields)[columns.attr("index")(feature_name)].attr("dataType");
    nb::object type_name = data_type.attr("typeName")();
    nb::object values = drop_missing(select_one(all, feature_name));
    nb::object str = ql::builtin("str"), round = ql::builtin("round"), integer = ql::builtin("int");
    nb::object f = F();
    if (!contains(self.attr("spark_numeric_types"), type_name)) {
        // Sorted on the host: the rows come back anyway, and a sort in Spark
        // would cost a sampling job of its own.
        nb::object counted = values.attr("groupBy")(column(feature_name)).attr("count")().attr("toPandas")();
        // The stable sort leaves values with equal counts in the order in which Spark returned
        // them.
        counted = counted.attr("sort_values")("count", nb::arg("ascending") = false, nb::arg("kind") = "stable");
        nb::list texts, counts;
        // Taken by position: after `groupBy` and `count` the grouped column comes first and the
        // count second.
        nb::object first_column = counted[nb::object(counted.attr("columns"))[nb::int_(0)]];
        for (nb::handle v : first_column) texts.append(str(v));
        // pandas hands out numpy integers; `int` makes them the plain Python integers that the
        // result promises.
        for (nb::handle c : counted[nb::str("count")]) counts.append(integer(c));
        return nb::make_tuple(texts, counts);
    }
    // One job for the bounds, the fractional and the infinite values; one
    // for the bucket counts. Infinite values have no bucket: the bounds are
    // those of the finite values, and the left-out count is logged.
    nb::object v = column(feature_name);
    // The three types of number need different tests: floating ones may be infinite or fractional,
    // decimals may be fractional only, and integers neither.
    const bool floating = floating_type(data_type);
    const std::string t = nb::cast<std::string>(type_name);
    const bool integral_type = t != "decimal" && !floating;
    // For types without infinities the condition stays a constant true, so the aggregates below
    // keep one form for every type.
    nb::object finite = lit_true();
    if (floating) {
        nb::object inf = nb::float_(INFINITY), ninf = nb::float_(-INFINITY);
        finite = compare(v, inf, Py_NE) & compare(v, ninf, Py_NE);
    }
    nb::list aggs;
    // Infinite values become null under `when`, and min and max skip nulls. With 1, 5 and infinity
    // the bounds are 1 and 5.
    aggs.append(f.attr("min")(f.attr("when")(finite, v)));
    aggs.append(f.attr("max")(f.attr("when")(finite, v)));
    aggs.append(f.attr("count")(f.attr("when")(~finite, lit_true())));
    // Counts the finite values with a fractional part: 2.5 leaves 0.5 and counts, 3.0 leaves 0 and
    // does not. Integer types need no test, but a constant 0 keeps the slot filled so that
    // `row[3]` can be read for every type.
    aggs.append(integral_type ? f.attr("lit")(0)
                              : f.attr("count")(f.attr("when")(finite & compare(remainder(v, nb::int_(1)), nb::int_(0), Py_NE),
                                                               lit_true())));
    nb::object row = values.attr("select")(*aggs).attr("first")();
    nb::object lo = row[nb::int_(0)], hi = row[nb::int_(1)];
    // The extra filter is added only when infinite values were found; `finite` is the condition
    // that the bounds were taken under, so bounds and buckets cover the same values.
    if (ql::truth(row[nb::int_(2)])) {
        log_left_out(feature_name, row[nb::int_(2)]);
        values = values.attr("filter")(finite);
    }
    // Nothing to count: no bucket bounds exist.
    if (lo.is_none()) return empty_histogram();
    // Integer codes get one bucket per value only when they are consecutive
    // and at most 100; codes with gaps (0, 1, 10) would merge neighbours and
    // mislabel buckets. Each integer of a consecutive range falls into a
    // bucket of its own, so an empty bucket shows a gap.
    bool coded = false;
    nb::object result;
    // No fractional value was found, so the column holds whole numbers, whatever its Spark type; a
    // double column with 0.0, 1.0 and 2.0 qualifies as well.
    if (ql::as_integer<long long>(row[nb::int_(3)]) == 0) {
        // Both ends count, hence the 1: codes 0 to 2 give 3.
        const long long span = ql::as_integer<long long>(integer(hi) - integer(lo)) + 1;
        if (span <= 100) {
            // A trial with one bucket per possible code. Codes 0, 1, 2 get the edges 0, 0.67,
            // 1.33, 2 and each code its own bucket. Codes 0, 1, 3 get width 0.75, and the bucket
            // from 1.5 to 2.25, where 2 would fall, stays empty.
            result = histogram_between(values, feature_name, lo, hi, (long)span);
            coded = true;
            // One single code cannot have a gap. Otherwise one empty bucket is enough to reject
            // the trial, and `result` is computed again below with `bins` buckets.
            if (span > 1)
                for (nb::handle c : nb::borrow(result[nb::int_(1)]))
                    if (nb::borrow(c).equal(nb::int_(0))) coded = false;
        }
    }
    // Reached for fractional values, for a span above 100 and for codes with gaps.
    if (!coded) result = histogram_between(values, feature_name, lo, hi, ql::as_integer<long>(bins));
    nb::list edges = ql::to_list(result[nb::int_(0)]);
    nb::object counts = result[nb::int_(1)];
    nb::list labels;
    if (coded) {
        // There is one more edge than there are buckets, so the loop stops one short and yields
        // one label per bucket.
        for (Py_ssize_t k = 0; k + 1 < length(edges); ++k) {
            // The first bucket is named by its lower edge, the smallest code itself; the others by
            // their midpoint. With edges 0, 0.67, 1.33, 2 the values are 0, 1 and 1.67, which
            // round to the codes 0, 1 and 2.
            nb::object e = k == 0 ? nb::object(edges[0])
                                  : nb::borrow(edges[k]) + (nb::borrow(edges[k + 1]) - nb::borrow(edges[k])) / nb::int_(2);
            // `round` without digits gives an integer, so the label reads "1" and not "1.0".
            labels.append(str(round(e)));
        }
    } else {
        // Here the labels are the bucket edges, so there is one label more than there are counts:
        // 15 buckets have 16 labels.
        for (nb::handle e : edges) labels.append(str(round(e, 2)));
    }
    nb::list out;
    out.append(labels);
    out.append(counts);
    return out;
}

// ---- segment data and statistics -----------------------------------------------------------

struct Part {
    // Attribute names on the dataset for one part of the data: `feature` is called with a name and
    // a mask, `target` is read as it is, and `frame` is the Spark frame with all its columns.
    const char *feature, *target, *frame;
};

Part part_of(nb::handle seg) {
    if (seg.equal(segment("TRAINING"))) return {"feature_training", "target_training", "_training_data"};
    if (seg.equal(segment("VALIDATION"))) return {"feature_validation", "target_validation", "_validation_data"};
    if (seg.equal(segment("TESTING"))) return {"feature_testing", "target_testing", "_testing_data"};
    // ALL ends up here, and so does every other value that is not one of the three parts above.
    return {"feature", "target", "_all_data"};
}

// Every column but the target, the prediction included, goes through the part's feature accessor,
// which also receives the mask. The target is handled here.
nb::object get_segment_data(nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
    Part p = part_of(seg);
    if (!name.equal(self.attr("target_name")))
        return self.attr(p.feature)(nb::arg("name") = name, nb::arg("mask") = mask);
    if (empty_text(mask)) return self.attr(p.target);
    // The mask is applied before the column is selected, so it may refer to columns other than the
    // target.
    return select_one(self.attr(p.frame).attr("filter")(mask), self.attr("target_name"));
}

// An empty condition adds no filter, so the whole part is counted.
nb::object filter_count(nb::handle self, nb::handle condition, nb::handle seg) {
    nb::object frame = self.attr(part_of(seg).frame);
    if (!empty_text(condition)) frame = frame.attr("filter")(condition);
    return nb::int_(row_count(frame));
}

// Goes through the Python attribute rather than the C++ function of the same purpose, so that the
// remembering wrapper set in `add_mixin_operations`, or an override in a subclass, takes effect.
nb::object segment_data(nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
    return self.attr("get_segment_data")(nb::arg("name") = name, nb::arg("dataset_segment") = seg,
                                         nb::arg("mask") = mask);
}

// `function` is the name of a Spark SQL function such as "min"; it is looked up at the call and
// applied to the one selected column.
nb::object aggregate(nb::handle self, const char *function, nb::handle name, nb::handle seg, nb::handle mask) {
    return first_value(segment_data(self, name, seg, mask).attr("select")(F().attr(function)(column(name))));
}

// Spark answers an aggregate over no values with null; this turns it into a float for callers that
// promise one.
nb::object none_as_nan(nb::handle v) { return v.is_none() ? nan() : nb::borrow(v); }

nb::object feature_combined_std(nb::handle self, nb::handle other, nb::handle name, nb::handle seg, nb::handle mask) {
    nb::object theirs_backend = other.attr("data_backend");
    // Checked before either column is read, since the union below needs both frames to come from
    // the same engine.
    if (!theirs_backend.equal(self.attr("data_backend"))) refuse("Incompatible dataset backends");
    nb::object mine = segment_data(self, name, seg, mask), theirs = segment_data(other, name, seg, mask);
    // Spark's `union` keeps repeated rows, so a row found in both datasets counts twice. The
    // deviation is that of the pooled rows, not a combination of two separate results.
    return first_value(mine.attr("union")(theirs).attr("select")(F().attr("stddev")(column(name))));
}

// Distinct values in ascending order; a null or NaN, which does not order
// against the others, comes last, as the pandas datasets give it.
nb::object get_feature_categories(nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
    // Kept apart because `sorted` cannot compare None with other values, and a NaN compares false
    // with everything and would leave the order undefined.
    nb::list present, missing;
    for (nb::handle row : segment_data(self, name, seg, mask).attr("dropDuplicates")().attr("collect")()) {
        nb::object v = row[nb::int_(0)];
        // None covers nulls of every type; the NaN test is made only on Python floats, where the C
        // macro may be used.
        const bool absent = v.is_none() || (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())));
        (absent ? missing : present).append(v);
    }
    // The values 3, null, 1 come out as (1, 3, None).
    nb::list out = ql::checked<nb::list>(ql::builtin("sorted")(present), "sorted()");
    for (nb::handle v : missing) out.append(v);
    return as_tuple(out);
}

bool all_identical(nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
    // Two distinct rows are enough to answer no, so the limit keeps the collected result small. A
    // column without rows gives 0 and so false; a column of nulls alone has one distinct value and
    // gives true.
    return length(segment_data(self, name, seg, mask).attr("dropDuplicates")().attr("limit")(2).attr("collect")()) == 1;
}

// Since `fractions` is a list, Spark returns an array with one value per fraction, or null when
// the column has no values; both callers handle that null. A higher `accuracy` costs Spark more
// memory.
nb::object percentiles(nb::handle self, nb::handle name, nb::handle fractions, long accuracy, const char *alias,
                       nb::handle seg, nb::handle mask) {
    return first_value(segment_data(self, name, seg, mask)
                           .attr("select")(F().attr("percentile_approx")(column(name), fractions, accuracy)
                                               .attr("alias")(alias)));
}

nb::object median(nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
    nb::list half;
    // A list of one fraction, so the answer is an array of one and is read with index 0 below.
    half.append(0.5);
    nb::object v = percentiles(self, name, half, 10000, "median", seg, mask);
    return v.is_none() ? nan() : nb::object(v[nb::int_(0)]);
}

// Null, Spark's mean over no values, becomes NaN here, unlike in the minimum and maximum, which
// return None.
nb::object mean(nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
    nb::object f = F();
    return none_as_nan(
        first_value(segment_data(self, name, seg, mask).attr("select")(f.attr("mean")(column(name)).attr("alias")("mean"))));
}

nb::object quantiles(nb::handle self, nb::handle name, nb::handle fractions, nb::handle seg, nb::handle mask) {
    nb::object v = percentiles(self, name, ql::to_list(fractions), 1000000, "quantiles", seg, mask);
    if (!v.is_none()) return ql::to_list(v);
    nb::list out;
    // One NaN per fraction keeps the result as long as the request: three fractions over an empty
    // column give three NaN.
    for (Py_ssize_t i = 0, n = length(fractions); i < n; ++i) out.append(nan());
    return out;
}

// ---- row checks and metric parameters ---------------------------------------------------------

// The record description column: "name=value|..." over `names`, or a null
// string when there is none. A '%' in a name is doubled so that the pattern
// takes it as text.
nb::object description(nb::handle names) {
    // For the names `id` and `a%b` the pattern becomes "id=%s|a%%b=%s", with the two columns as
    // arguments in the same order.
    nb::object f = F();
    std::string pattern;
    nb::list cols;
    for (nb::handle n : names) {
        // The separator goes in front of every name but the first, which leaves none at the end.
        if (!pattern.empty()) pattern += "|";
        for (char ch : text(n)) pattern += ch == '%' ? std::string("%%") : std::string(1, ch);
        pattern += "=%s";
        cols.append(column(n));
    }
    // The cast gives the null a string type, so the description column has the same type with and
    // without names.
    if (cols.size() == 0) return f.attr("lit")(nb::none()).attr("cast")(types().attr("StringType")());
    return f.attr("format_string")(pattern, *cols);
}

nb::list columns_of(nb::handle names) {
    nb::list out;
    for (nb::handle n : names) out.append(column(n));
    return out;
}

// Sorting makes the order of names in a description independent of the order in which the dataset
// lists them.
nb::list sorted_without(nb::handle names, nb::handle excluded) {
    nb::list out;
    for (nb::handle n : names)
        if (!contains(excluded, n)) out.append(n);
    return ql::to_list(ql::builtin("sorted")(out));
}

// Resolves the id list of a check: None means all id features, while an empty list stays empty and
// makes the caller describe rows by other features. With `include`, each accepted id is also
// appended there as an output column.
nb::object checked_ids(nb::handle self, nb::handle ids_in, nb::list *include) {
    nb::object ids = ids_in.is_none() ? nb::object(self.attr("id_feature_names")) : nb::borrow(ids_in);
    nb::object known = self.attr("id_feature_names");
    for (nb::handle id : ids) {
        if (!contains(known, id)) refuse(text(id) + " is not a valid id feature.");
        if (include) include->append(id);
    }
    return ids;
}

// The rows of `frame` on the driver, as pandas row pairs. A record without a
// description stays None: pandas' own string columns would turn the Spark
// null into NaN, which reads as a float where callers expect text or None.
nb::object collected_rows(nb::handle frame, const char *record) {
    // Brings every row of the frame to the driver, so callers filter down to the reported rows
    // first.
    nb::object rows = frame.attr("toPandas")();
    // The object type is needed before the replacement, since only such a column keeps None as
    // None.
    nb::object ids = rows[record].attr("astype")(ql::builtin("object"));
    rows[record] = ids.attr("where")(ids.attr("notna")(), nb::none());
    // The pairs are made one at a time while the caller iterates. Their integer index numbers the
    // collected rows and does not identify a row in Spark.
    return rows.attr("iterrows")();
}

// Reports the rows in which `lt` exceeds `gt`. Equal values pass, and so does a null on either
// side, because the comparison is then null and `where` keeps only true.
nb::object check_column_ordering_violations(nb::handle self, nb::handle gt, nb::handle lt, nb::handle ids_in) {
    nb::object names = self.attr("all_feature_names"), target = self.attr("target_name");
    for (nb::handle n : {gt, lt})
        if (!contains(names, n) && !n.equal(target)) refuse("Feature or target " + text(n) + " does not exist.");
    nb::list include;
    // The order of this list is the column order of the result: description, `lt`, `gt`, then the
    // ids.
    include.append("order_violation_id");
    include.append(lt);
    include.append(gt);
    nb::object ids = checked_ids(self, ids_in, &include);
    // Without ids, the remaining features describe the row; the two compared columns are left out
    // since the result shows them anyway.
    nb::object described = length(ids) ? ids : nb::object(sorted_without(names, nb::make_tuple(gt, lt)));
    PyObject *greater = PyObject_RichCompare(column(lt).ptr(), column(gt).ptr(), Py_GT);
    if (!greater) throw nb::python_error();
    // The description has to be added before the select: without ids it reads features that the
    // select then cuts away.
    nb::object frame = self.attr("_all_data")
                           .attr("withColumn")("order_violation_id", description(described))
                           .attr("where")(nb::steal(greater))
                           .attr("select")(columns_of(include));
    return collected_rows(frame, "order_violation_id");
}

// Groups the rows by the compared columns, marks the groups with more than one row and joins the
// marks back, so that every member of such a group is reported and not just the repeats.
nb::object check_duplicate_row_violations(nb::handle self, nb::handle subset_in, nb::handle ids_in) {
    // No output list is passed, because the result keeps all features, not a selection built from
    // the ids.
    nb::object ids = checked_ids(self, ids_in, nullptr);
    nb::object names = self.attr("all_feature_names");
    nb::list subset;
    if (!subset_in.is_none()) {
        // Going through a set drops names given twice, so each column is grouped and joined on
        // once.
        subset = ql::to_list(ql::builtin("set")(subset_in));
    } else {
        for (nb::handle n : names)
            if (!contains(ids, n)) subset.append(n);
    }
    nb::object described = length(ids) ? ids : nb::object(sorted_without(names, subset));
    nb::object f = F();
    // Compared over the whole frame, so that the target (which the feature
    // frame leaves out) can be compared too; its rows keep every compared column.
    nb::object features = self.attr("_all_data");
    // All features, plus compared columns that are not features, such as the target.
    nb::list kept = ql::to_list(names);
    for (nb::handle n : subset)
        if (!contains(kept, n)) kept.append(n);
    nb::object more_than_one =
        nb::steal(PyObject_RichCompare(f.attr("count")("*").ptr(), nb::int_(1).ptr(), Py_GT));
    if (!more_than_one.is_valid()) throw nb::python_error();
    // One row per combination of values, with 1 for a repeated one and 0 otherwise. For the rows
    // a, a, b the groups a and b get 1 and 0, and the join below returns both a rows.
    nb::object counts =
        features.attr("groupBy")(*columns_of(subset)).attr("agg")(more_than_one.attr("cast")("int").attr("alias")("is_duplicate"));
    nb::object flagged = nb::steal(PyObject_RichCompare(f.attr("col")("is_duplicate").ptr(), nb::int_(0).ptr(), Py_GT));
    if (!flagged.is_valid()) throw nb::python_error();
    // Joining on a list of names leaves each compared column in the result once, so it can still
    // be selected by name. Ordering by the same columns puts the rows of a group next to each
    // other. The description comes after the select and so can read the kept columns only.
    nb::object frame = features.attr("join")(counts, nb::arg("on") = subset, nb::arg("how") = "inner")
                           .attr("filter")(flagged)
                           .attr("select")(columns_of(kept))
                           .attr("orderBy")(columns_of(subset))
                           .attr("withColumn")("duplicate_record_id", description(described));
    return collected_rows(frame, "duplicate_record_id");
}

// Reports the rows whose `id_feature` is null, with all their features and a description. When
// `primary_in` is None, the other id features describe the row, as the tested one would have
// nothing to show.
nb::object check_missing_ids(nb::handle self, nb::handle id_feature, nb::handle primary_in) {
    nb::object primary = nb::borrow(primary_in);
    if (primary_in.is_none()) {
        nb::list others;
        for (nb::handle n : self.attr("id_feature_names"))
            if (!n.equal(id_feature)) others.append(n);
        primary = others;
    }
    // With no other id to name the row by, it is described by all features except the tested id.
    nb::object described =
        length(primary) ? primary : nb::object(sorted_without(self.attr("all_feature_names"), nb::make_tuple(id_feature)));
    nb::object frame = self.attr("all_features")
                           .attr("filter")(column(id_feature).attr("isNull")())
                           .attr("withColumn")("missing_record_id", description(described));
    return collected_rows(frame, "missing_record_id");
}

// The column order is fixed: model features, then the target, then the prediction if the dataset
// has one.
nb::object get_metric_calculation_params(nb::handle self, nb::handle condition) {
    nb::list names = ql::to_list(self.attr("_non_id_date_features"));
    names.append(self.attr("target_name"));
    if (ql::truth(self.attr("has_predictions"))) names.append(self.attr("prediction_name"));
    nb::object frame = self.attr("_validation_data");
    // Filtered before the columns are cut, so the condition may use id and date columns that the
    // result leaves out.
    if (!empty_text(condition)) frame = frame.attr("filter")(condition);
    return nb::make_tuple(frame.attr("select")(columns_of(names)), self.attr("prediction_name"),
                          self.attr("target_name"), nb::none());
}

}  // namespace

// The parameters the per-column statistics share, in the words of their docstrings.
constexpr const char *kNameParam = "name : str\n    The feature, target or prediction column.\n";
// Kept apart from the name parameter because `quantiles` documents an argument of its own between
// the two.
const std::string kPartParams =
    std::string("dataset_segment : DatasetSegment, default DatasetSegment.ALL\n    The part of the data to read.\n") +
    kMaskParam;
// Built from the string above when the module loads. Strings in one source file are initialised
// from top to bottom, so this one has to stay below `kPartParams`.
const std::string kSegmentParams = kNameParam + kPartParams;

// Lays out the docstring of a statistic; `returns` has to bring its own indentation and final line
// break.
std::string statistic_doc(const char *summary, const char *returns) {
    return std::string(summary) + "\n\nParameters\n----------\n" + kSegmentParams + "\nReturns\n-------\n" + returns;
}

// Lays out the docstring of a row check. `record` names the description column, and a null
// `refused` leaves out the Raises section, as `check_missing_ids` does.
std::string check_doc(const char *summary, const char *params, const char *record, const char *refused = nullptr) {
    return std::string(summary) + "\n\nParameters\n----------\n" + params +
           "\nReturns\n-------\niterator of (int, pandas.Series)\n    The rows found, collected to the driver as pandas "
           "row pairs; the column `" + record + "` describes each row by its ids (or, without ids, by the other "
           "features) as \"name=value|...\".\n" +
           (refused ? std::string("\nRaises\n------\nValueError\n    When ") + refused + "\n" : std::string());
}

// Registers the operations on the class `c`. `lru` is a Python callable that wraps a function; it
// is applied to `get_segment_data` and `filter_count`, the two whose results are remembered.
void add_mixin_operations(ql::Class &c, nb::handle lru) {
    // Looked up once and shared as the default segment of all the registrations below.
    nb::object ALL = segment("ALL");
    // `feature_vals` is a Spark frame, left open as the frames of every Spark member are.
    c.method("get_feature_profile", &get_feature_profile, nb::arg("self"), nb::arg("feature").none(),
             nb::arg("feature_vals").none(), nb::arg("atype").none(),
             "The profile of one feature (missing and distinct values, and the range of continuous and date "
             "features) over the frame `feature_vals`, counted in one Spark query; `atype` is its `FeatureType`.",
             ql::hints({{"feature", ql::builtin("str")},
                        {"atype", nb::str("quor_lumbrel.core.datasets.dataprofile.FeatureType")},
                        {"return", nb::str("quor_lumbrel.core.datasets.dataprofile.FeatureDataProfile")}}));
    c.method("generate_data_profile", &generate_data_profile, nb::arg("self"), nb::arg("group_by").none() = nb::none(),
             "The `DataProfile` of every feature, the target and the prediction, from one Spark aggregation.\n\n"
             "Parameters\n----------\ngroup_by : str, optional\n    Not supported by Spark datasets.\n\n"
             "Returns\n-------\nDataProfile\n    One `FeatureDataProfile` per column.\n\n"
             "Raises\n------\nNotImplementedError\n    When `group_by` is given.\n",
             spark_types("generate_data_profile"));
    c.method("histogram", &histogram, nb::arg("self"), nb::arg("feature_name").none(), nb::arg("bins").none() = 15,
             "The histogram of one column over all rows, missing values left out.\n\n"
             "Parameters\n----------\nfeature_name : str\n    A feature, protected feature or the target.\n"
             "bins : int, default 15\n    The number of equal buckets of a numeric column; consecutive integer codes "
             "(at most 100 of them) get one bucket each instead.\n\n"
             "Returns\n-------\n[list of str, list of int]\n    The bucket labels and their counts; a non-numeric column "
             "gives each value with its count, the most frequent first. Infinite values have no bucket (their number is "
             "logged).\n\nRaises\n------\nValueError\n    When the dataset has no such column.\n",
             spark_types("histogram"));
    // Created as a function object first and set as a class attribute, because `lru` has to wrap
    // it before it reaches the class. What is remembered is a lazy Spark frame, not its rows.
    c.attr("get_segment_data",
           lru(ql::function("get_segment_data", "BaseSparkDatasetMixin.get_segment_data", kMod, &get_segment_data,
                            nb::arg("self"), nb::arg("name").none(), nb::arg("dataset_segment").none() = ALL,
                            nb::arg("mask").none() = "",
                            statistic_doc("One column of one part of the data, as a one-column Spark DataFrame "
                                          "(remembered per dataset and arguments).",
                                          "pyspark.sql.DataFrame\n    The selected column.\n")
                                .c_str(), spark_types("get_segment_data"))));
    // Here the remembered result is the finished number, so a repeated question starts no Spark
    // job.
    c.attr("filter_count",
           lru(ql::function("filter_count", "BaseSparkDatasetMixin.filter_count", kMod, &filter_count, nb::arg("self"),
                            nb::arg("condition").none(), nb::arg("dataset_segment").none() = ALL,
                            "The number of rows of the part `dataset_segment` that meet the Spark SQL condition "
                            "`condition` (every row when it is empty); remembered per dataset and arguments.",
                            spark_types("filter_count"))));
    // Registers a statistic with the common arguments: name, segment (default ALL) and mask
    // (default empty). `fn` has to accept the four handles in that order.
    auto stat = [&](const char *name, auto fn, const std::string &doc) {
        c.method(name, fn, nb::arg("self"), nb::arg("name").none(), nb::arg("dataset_segment").none() = ALL,
                 nb::arg("mask").none() = "", doc.c_str(), spark_types(name));
    };
    // The lambda fixes the Spark function name, which turns `aggregate` into a function with the
    // four arguments that `stat` expects.
    stat("feature_min", [](nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
        return aggregate(self, "min", name, seg, mask);
    }, statistic_doc("The smallest value of a column.", "object\n    The minimum (None without values).\n"));
    stat("feature_max", [](nb::handle self, nb::handle name, nb::handle seg, nb::handle mask) {
        return aggregate(self, "max", name, seg, mask);
    }, statistic_doc("The largest value of a column.", "object\n    The maximum (None without values).\n"));
    // Registered by hand, since `other_dataset` comes before the name and `stat` has no place for
    // it.
    c.method("feature_combined_std", &feature_combined_std, nb::arg("self"), nb::arg("other_dataset").none(),
             nb::arg("name").none(), nb::arg("dataset_segment").none() = ALL, nb::arg("mask").none() = "",
             ("The sample standard deviation of a column over the rows of this dataset and `other_dataset` together.\n\n"
              "Parameters\n----------\nother_dataset : BaseSparkDatasetMixin\n    Another Spark dataset with the column.\n" +
              kSegmentParams +
              "\nReturns\n-------\nfloat\n    The standard deviation (None without values).\n\n"
              "Raises\n------\nValueError\n    When the other dataset has another backend.\n")
                 .c_str(), spark_types("feature_combined_std"));
    stat("get_feature_categories", &get_feature_categories,
         statistic_doc("The distinct values of a column.",
                       "tuple\n    The values in ascending order; a null or NaN comes last.\n"));
    stat("all_identical", &all_identical,
         statistic_doc("Whether a column holds exactly one distinct value.", "bool\n    True for one distinct value.\n"));
    stat("median", &median,
         statistic_doc("The median of a column (Spark's approximate percentile, accuracy 10000).",
                       "float\n    The median (NaN without values).\n"));
    stat("mean", &mean, statistic_doc("The mean of a column.", "float\n    The mean (NaN without values).\n"));
    // Takes the fractions between the name and the segment, so it cannot go through `stat` either.
    c.method("quantiles", &quantiles, nb::arg("self"), nb::arg("name").none(), nb::arg("quantile_vals").none(),
             nb::arg("dataset_segment").none() = ALL, nb::arg("mask").none() = "",
             ("The quantiles of a column (Spark's approximate percentiles, accuracy 1000000).\n\n"
              "Parameters\n----------\n" + std::string(kNameParam) +
              "quantile_vals : sequence of float\n    The fractions, each between 0 and 1.\n" + kPartParams +
              "\nReturns\n-------\nlist of float\n    One value per fraction (NaN each without values).\n")
                 .c_str(), spark_types("quantiles"));
    // The argument names are matched to the C++ parameters by position: the greater column first,
    // then the smaller. Swapping the two would turn the check around.
    c.method("check_column_ordering_violations", &check_column_ordering_violations, nb::arg("self"),
             nb::arg("gt_feature").none(), nb::arg("lt_feature").none(), nb::arg("ids").none() = nb::none(),
             check_doc("The rows where `lt_feature` is greater than `gt_feature`.",
                       "gt_feature : str\n    The feature or target expected to be the greater.\n"
                       "lt_feature : str\n    The feature or target expected to be the smaller.\n"
                       "ids : list of str, optional\n    The id features that describe a row (default: all of them).\n",
                       "order_violation_id", "a column is neither a feature nor the target, or an id is no id feature.")
                 .c_str(), spark_types("check_column_ordering_violations"));
    c.method("check_duplicate_row_violations", &check_duplicate_row_violations, nb::arg("self"),
             nb::arg("duplicate_features_subset").none() = nb::none(), nb::arg("ids").none() = nb::none(),
             check_doc("The rows that share their values with another row.",
                       "duplicate_features_subset : list of str, optional\n    The features compared (default: every "
                       "feature that is not one of `ids`).\n"
                       "ids : list of str, optional\n    The id features that describe a row (default: all of them).\n",
                       "duplicate_record_id", "an id is no id feature.")
                 .c_str(), spark_types("check_duplicate_row_violations"));
    c.method("check_missing_ids", &check_missing_ids, nb::arg("self"), nb::arg("id_feature").none(),
             nb::arg("primary_ids").none() = nb::none(),
             check_doc("The rows without a value in the id feature `id_feature`.",
                       "id_feature : str\n    The id feature that must be present.\n"
                       "primary_ids : list of str, optional\n    The id features that describe a row (default: the "
                       "other id features).\n",
                       "missing_record_id")
                 .c_str(), spark_types("check_missing_ids"));
    c.method("get_metric_calculation_params", &get_metric_calculation_params, nb::arg("self"),
             nb::arg("condition").none() = "",
             "What a metric calculation reads: the validation part (rows meeting the Spark SQL condition `condition` "
             "when given) cut to the model features, the target and the prediction, then the prediction name, the "
             "target name and None, as a tuple.",
             spark_types("get_metric_calculation_params"));
}

}  // namespace quor::spark_ds
