// quor_lumbrel.engine.rca.data_diff.data_differential: DataDifferential, the
// raw statistics of one data frame and the child-minus-parent differences of
// two. Per-column moments, coefficients of variation and target correlations
// are native passes over the frames' buffers; the correlation matrices and
// mutual-information estimates are the libraries' own.
#include "ql/checked.h"
#include "quor_lumbrel/engine/rca/data_diff/diff_stats.h"

namespace {
namespace nb = nanobind;
using namespace quor::data_diff;

// Has to equal the name in QL_MODULE below, since the module state is looked up by it.
constexpr const char *kMod = "quor_lumbrel.engine.rca.data_diff.data_differential";

// DataDifferential has no source module because it is this module's own class; DD reaches it
// through here, which is possible only once the module body has set that attribute.
struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref api_types{"api_types", "pandas.api.types"};
    ql::Ref feature_selection{"feature_selection", "sklearn.feature_selection"};
    ql::Ref DataDifferential{"DataDifferential"};
};
ql::ModuleState<State> S(kMod);

nb::handle pd() { return S.pd(); }
nb::handle np() { return S.np(); }
// Operations call each other through the class, so a replaced operation is the one used.
nb::object DD(const char *op) { return S.DataDifferential().attr(op); }

// pandas calls a frame empty when either axis has length zero, so a frame with columns but no rows
// counts, and so does one with rows but no columns.
bool is_empty(nb::handle frame) { return ql::truth(frame.attr("empty")); }
// The result has no columns at all, so code that receives it has to test for that before selecting
// a column by name.
nb::object empty_frame() { return pd().attr("DataFrame")(); }

// The numeric part of `df` without the first numeric column named `exclude_col`.
nb::object numeric_without(nb::handle df, nb::handle exclude_col) {
    nb::object num = numeric_part(df);
    if (!is_set(exclude_col)) return num;
    nb::list cols = ql::to_list(num.attr("columns"));
    // A column to exclude that is absent, or is not numeric, is no error: there is nothing to take
    // out.
    if (!ql::contains(cols, exclude_col)) return num;
    // Positions are used because labels can repeat. For columns [a, t, t] and exclude_col t, index
    // gives 1 and the kept positions are [0, 2], so the second t stays; dropping by label would
    // remove both.
    Py_ssize_t skip = ql::as_integer<Py_ssize_t>(cols.attr("index")(exclude_col));
    nb::list keep;
    for (Py_ssize_t i = 0; i < Py_ssize_t(qlen(cols)); ++i)
        if (i != skip) keep.append(i);
    return num.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), keep)];
}

// ------------------------------------------------------------ moments, MI

nb::object calc_moments(nb::object df, nb::object exclude_col) {
    if (is_empty(df)) return empty_frame();
    nb::object num = numeric_without(df, exclude_col);
    // One entry per column of num, in column order. The four vectors filled below and the feature
    // list are matched by position alone, so none of them may be reordered or filtered separately.
    std::vector<ColStats> stats = frame_stats(num);
    std::vector<double> mean, var, sk, ku;
    for (const ColStats &s : stats) {
        mean.push_back(s.mean);
        var.push_back(s.var);
        sk.push_back(s.skew());
        ku.push_back(s.kurt());
    }
    nb::dict cols;
    cols["feature"] = ql::to_list(num.attr("columns"));
    cols["mean"] = farray(mean);
    cols["var"] = farray(var);
    cols["skew"] = farray(sk);
    cols["kurt"] = farray(ku);
    // The feature names become the index, on which aligned_moments and diff_moments match the
    // child with the parent.
    return pd().attr("DataFrame")(cols).attr("set_index")("feature");
}

// This order is used twice, to select the columns in aligned_moments and as the inner level of the
// index in diff_moments. Both calls must see the same order, or differences would be filed under
// the wrong moment.
nb::list moment_names() {
    nb::list l;
    for (const char *m : {"mean", "var", "skew", "kurt"}) l.append(m);
    return l;
}

// Rows of `table` (a moment table) placed at the positions of `features`; NaN where absent.
nb::object aligned_moments(nb::handle table, nb::handle features) {
    // Starts as all NaN, so a feature that the table lacks needs no further handling. The width 4
    // has to equal the number of names in moment_names.
    nb::object full = np().attr("full")(nb::make_tuple(qlen(features), 4), np().attr("nan"));
    // The table of an empty frame has no moment columns, and selecting them below would raise a
    // KeyError.
    if (qlen(table.attr("columns")) == 0 || qlen(table) == 0) return full;
    // get_indexer gives the row of each feature, or -1 where it is absent. For table rows [a, c]
    // and features [a, b, c] it gives [0, -1, 1]. The mask on the next line is needed because
    // numpy reads -1 as the last row, which would give b the moments of c.
    nb::object at = table.attr("index").attr("get_indexer")(features);
    nb::object found = at.attr("__ge__")(0);
    nb::object values = float_matrix(table[moment_names()]);
    full.attr("__setitem__")(found, values.attr("__getitem__")(at.attr("__getitem__")(found)));
    return full;
}

nb::object diff_moments(nb::object df_child, nb::object df_parent, nb::object exclude_col) {
    nb::object c = DD("calc_moments")(df_child, nb::arg("exclude_col") = exclude_col);
    nb::object p = DD("calc_moments")(df_parent, nb::arg("exclude_col") = exclude_col);
    // Features of either side are kept. One found on a single side gets NaN differences, because
    // its row in the other aligned matrix is NaN.
    nb::object features = c.attr("index").attr("union")(p.attr("index"));
    // ravel runs row by row: the four moments of the first feature, then those of the second. That
    // is the order in which from_product pairs features with moments, so values and index labels
    // meet by position.
    nb::object diff = aligned_moments(c, features).attr("__sub__")(aligned_moments(p, features)).attr("ravel")();
    nb::list names;
    names.append("feature");
    names.append("moment");
    nb::object index = pd().attr("MultiIndex").attr("from_product")(nb::make_tuple(features, moment_names()),
                                                                     nb::arg("names") = names);
    nb::dict data;
    data["diff"] = diff;
    return pd().attr("DataFrame")(data, nb::arg("index") = index);
}

// Carries the same name, "MI", as a filled result, so callers can treat both alike.
nb::object empty_mi() { return pd().attr("Series")(nb::list(), nb::arg("name") = "MI"); }

// The fixed random_state makes the small noise that the estimator adds to continuous variables
// repeatable. Without it, two runs on the same frame could differ, and a child-parent difference
// would carry some of that chance.
nb::object mi_estimates(nb::handle X, nb::handle y, bool regression, nb::handle discrete) {
    nb::handle fs = S.feature_selection();
    nb::object f = fs.attr(regression ? "mutual_info_regression" : "mutual_info_classif");
    return f(X, y, nb::arg("discrete_features") = discrete, nb::arg("random_state") = 0);
}

// Rows of a frame or series that hold an infinite value; the estimator takes
// them no more than missing ones.
nb::object infinite(nb::handle data) {
    // isin compares values and so also works on text columns, where numpy's own infinity test
    // would raise a TypeError.
    nb::list inf;
    inf.append(np().attr("inf"));
    inf.append(np().attr("inf").attr("__neg__")());
    return data.attr("isin")(inf);
}

// The first any reduces each column to one flag and the second reduces the flags to one; the
// checks for missing values in calc_mi do the same.
bool any_infinite(nb::handle frame) { return ql::truth(infinite(frame).attr("any")().attr("any")()); }

// Mutual information of each feature with the label. A frame of numeric,
// complete, finite features takes one estimator call; otherwise (a text
// column, a missing or infinite value, text class labels: the raw frame
// before its features and label are split) each numeric feature is estimated
// on its own complete finite rows and any other feature, or one the estimator
// still rejects, gets NaN, so that one unreadable column does not end the
// whole lineage comparison.
nb::object calc_mi(nb::object df, nb::object label_col, nb::object discrete_features) {
    // A frame without the label gives an empty series, not a KeyError, so diff_mi can still
    // compare it with the other side, counting its features as 0.
    if (is_empty(df) || !ql::contains(df.attr("columns"), label_col)) return empty_mi();
    nb::list drop;
    drop.append(label_col);
    nb::object X = df.attr("drop")(nb::arg("columns") = drop, nb::arg("errors") = "ignore");
    // With the label as the sole column there is no feature left to estimate.
    if (is_empty(X)) return empty_mi();
    nb::object y = df[label_col];
    nb::object api = pd().attr("api").attr("types");
    // pandas counts booleans as numeric, so a boolean label goes to the regression estimator. The
    // choice is made before the conversion below and is not revisited after it.
    bool regression = ql::truth(api.attr("is_numeric_dtype")(y));
    nb::object num = numeric_part(X);
    // The single estimator call needs all of these at once: no non-numeric feature, nothing
    // missing in features or label, and no infinity in either.
    bool clean = qlen(num.attr("columns")) == qlen(X.attr("columns")) &&
                 !ql::truth(X.attr("isna")().attr("any")().attr("any")()) && !ql::truth(y.attr("isna")().attr("any")()) &&
                 !any_infinite(X) && !ql::truth(infinite(y).attr("any")());
    bool factorized = false;
    if (!regression) {
        try {
            // Text labels that read as integers, such as "0" and "1", convert here and may still
            // take the single call; they remain classes because regression is already false.
            y = y.attr("astype")(ql::builtin("int"));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            // Class labels that are not integer codes: the estimate does not
            // depend on how classes are named, so their codes serve (missing -> -1).
            y = pd().attr("Series")(pd().attr("factorize")(y)[0], nb::arg("index") = y.attr("index"));
            // A missing label is now -1, which the single call would take for a class of its own,
            // so the estimate is made column by column, where such rows are masked out.
            clean = false;
            factorized = true;
        }
    }
    nb::object index = X.attr("columns");
    if (clean) {
        try {
            return pd().attr("Series")(mi_estimates(X, y, regression, discrete_features), nb::arg("index") = index,
                                       nb::arg("name") = "MI");
        } catch (nb::python_error &e) {
            // Only a ValueError leads on to the per-column estimate; other errors reach the
            // caller.
            if (!e.matches(PyExc_ValueError)) throw;  // e.g. a value too large for the estimator: column by column
        }
    }
    nb::list values;
    // Factorized codes are integers with -1 for missing, so the sign decides; other labels are
    // tested for missing and infinite values.
    nb::object y_ok = factorized ? y.attr("__ge__")(0) : y.attr("notna")().attr("__and__")(infinite(y).attr("__invert__")());
    // A per-feature choice of discrete features (a mask or a list of
    // positions) goes with its own column when columns are estimated one by one.
    nb::object per_column;
    // True, False and a word such as "auto" apply to all features alike and leave per_column
    // unset; anything else is read as an array.
    if (!PyBool_Check(discrete_features.ptr()) && !PyUnicode_Check(discrete_features.ptr())) {
        nb::object mask = np().attr("asarray")(discrete_features);
        // A zero-dimensional array, such as a numpy boolean makes, is a single choice. The mask is
        // reset to an invalid object, so per_column stays unset and the given value is passed on
        // as it is.
        if (ql::to_long(mask.attr("ndim")) == 0) {
            mask = nb::object();
        } else if (!ql::truth(mask.attr("dtype").attr("__eq__")(ql::builtin("bool")))) {
            // Positions are turned into a mask over all features: [0, 2] with three features
            // becomes [true, false, true]. The positions are kept in their own variable because
            // mask is about to be overwritten.
            nb::object positions = mask;
            mask = np().attr("zeros")(qlen(index), nb::arg("dtype") = ql::builtin("bool"));
            mask.attr("__setitem__")(positions, true);
        }
        per_column = mask;
    }
    for (Py_ssize_t j = 0; j < Py_ssize_t(qlen(index)); ++j) {
        // Taken by position, so that a repeated column name yields one series, where selection by
        // label would yield a frame.
        nb::object col = X.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)];
        if (!ql::truth(api.attr("is_numeric_dtype")(col))) {
            // Each skipped feature still adds a NaN, because values must have one entry per label
            // of index when the series is built at the end.
            values.append(nb::float_(kNaN));
            continue;
        }
        // The mask is built anew for each feature, so a gap in one column does not cost another
        // its rows. The estimates of one frame can therefore rest on different row counts.
        nb::object rows = y_ok.attr("__and__")(col.attr("notna")()).attr("__and__")(infinite(col).attr("__invert__")());
        // The estimator wants a two-dimensional X, so the single column becomes a one-column
        // frame.
        nb::object xs = col.attr("__getitem__")(rows).attr("to_frame")();
        if (qlen(xs) < 4) {  // the estimator's three neighbours need four samples
            values.append(nb::float_(kNaN));
            continue;
        }
        // The flag is picked at the feature's position in the whole frame; the one-column X would
        // not fit a mask of full length.
        nb::object discrete = per_column.is_valid() ? nb::object(nb::bool_(ql::truth(per_column[nb::int_(j)])))
                                                    : discrete_features;
        try {
            nb::object est = mi_estimates(xs, y.attr("__getitem__")(rows), regression, discrete);
            // One feature went in, so the estimate is the sole element of the returned array.
            values.append(est[nb::int_(0)]);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            values.append(nb::float_(kNaN));
        }
    }
    return pd().attr("Series")(values, nb::arg("index") = index, nb::arg("name") = "MI", nb::arg("dtype") = "float64");
}

nb::object diff_mi(nb::object df_child, nb::object df_parent, nb::object label_col) {
    // A NaN estimate becomes 0, and the reindexing below gives 0 to a feature that one side lacks.
    // An estimate of 0.3 in the child with none in the parent thus shows as +0.3, where
    // diff_moments would show NaN.
    nb::object c = DD("calc_mi")(df_child, nb::arg("label_col") = label_col).attr("fillna")(0);
    nb::object p = DD("calc_mi")(df_parent, nb::arg("label_col") = label_col).attr("fillna")(0);
    nb::object features = c.attr("index").attr("union")(p.attr("index"));
    // The cast to float64 gives the subtraction plain numbers whatever type the series came with,
    // which matters for an empty one that has no values to take a type from.
    nb::object cv = c.attr("reindex")(features, nb::arg("fill_value") = 0).attr("astype")("float64");
    nb::object pv = p.attr("reindex")(features, nb::arg("fill_value") = 0).attr("astype")("float64");
    // Subtracted as plain arrays, which is right because both sides have just been put in the
    // order of features.
    return pd().attr("Series")(cv.attr("to_numpy")().attr("__sub__")(pv.attr("to_numpy")()), nb::arg("index") = features,
                               nb::arg("dtype") = "float64", nb::arg("name") = "mi_diff");
}

// ------------------------------------------------------------ correlation structure

nb::object calc_corr_matrix(nb::object df, nb::object exclude_col) {
    if (is_empty(df)) return empty_frame();
    nb::object cols = numeric_part(df).attr("columns");
    // Dropping a label that is absent from an index raises a KeyError, so its presence is tested
    // first; a non-numeric target is already gone from cols.
    if (is_set(exclude_col) && ql::contains(cols, exclude_col)) cols = cols.attr("drop")(exclude_col);
    // pandas computes Pearson correlations on the rows complete for each pair of columns, and a
    // constant column gives NaN.
    return df[cols].attr("corr")();
}

// The two correlation matrices on the union of their labels.
std::pair<nb::object, nb::object> aligned_corr(nb::handle c, nb::handle p) {
    // With columns [a, b] in the child and [b, c] in the parent, both matrices become 3 by 3 over
    // a, b and c. Cells that a side did not have are NaN, so only (b, b) has a number on both
    // sides.
    nb::object common = c.attr("index").attr("union")(p.attr("index"));
    return {c.attr("reindex")(nb::arg("index") = common, nb::arg("columns") = common),
            p.attr("reindex")(nb::arg("index") = common, nb::arg("columns") = common)};
}

// The pair is left unaligned, because compute_corr_avg_distance has to see the size of each side
// before the union hides it.
std::pair<nb::object, nb::object> corr_pair(nb::handle df_child, nb::handle df_parent, nb::handle exclude_col) {
    return {DD("calc_corr_matrix")(df_child, nb::arg("exclude_col") = exclude_col),
            DD("calc_corr_matrix")(df_parent, nb::arg("exclude_col") = exclude_col)};
}

nb::object diff_corr_matrix(nb::object df_child, nb::object df_parent, nb::object exclude_col) {
    auto [c0, p0] = corr_pair(df_child, df_parent, exclude_col);
    auto [c, p] = aligned_corr(c0, p0);
    // The sign tells the direction: a correlation of 0.2 in the parent and 0.5 in the child gives
    // 0.3. The diagonal is 0 where both sides have a defined correlation.
    return c.attr("__sub__")(p);
}

nb::object f64(double v) { return np().attr("float64")(v); }

nb::object calc_corr_det_val(nb::object df, nb::object exclude_col) {
    nb::object cmat = DD("calc_corr_matrix")(df, nb::arg("exclude_col") = exclude_col);
    // numpy gives 1 as the determinant of a matrix of size zero, which would read as fully
    // uncorrelated columns; NaN says that there is nothing to measure.
    if (is_empty(cmat)) return np().attr("nan");
    return np().attr("linalg").attr("det")(cmat.attr("to_numpy")());
}

nb::object diff_corr_det(nb::object df_child, nb::object df_parent, nb::object exclude_col) {
    double c = ql::to_double(DD("calc_corr_det_val")(df_child, nb::arg("exclude_col") = exclude_col));
    double p = ql::to_double(DD("calc_corr_det_val")(df_parent, nb::arg("exclude_col") = exclude_col));
    // The absolute value drops the direction of the change: 0.9 against 0.4 and 0.4 against 0.9
    // both give 0.5. A NaN on either side carries through.
    return f64(std::fabs(c - p));
}

// Mean absolute change over the pairs of distinct columns. Without two
// columns on both sides there is no pair to compare: the change is unknown
// (NaN), not "no change".
nb::object compute_corr_avg_distance(nb::object df_child, nb::object df_parent, nb::object exclude_col) {
    // Each frame's matrix is computed once and then aligned.
    auto [c0, p0] = corr_pair(df_child, df_parent, exclude_col);
    // Tested before alignment: a child with column a alone and a parent with b alone would have
    // two columns in the union, though neither side has a pair.
    if (is_empty(c0) || qlen(c0) < 2 || is_empty(p0) || qlen(p0) < 2) return f64(kNaN);
    auto [c, p] = aligned_corr(c0, p0);
    // The matrices are held in named variables because the views on the next line read from them
    // until the loop ends.
    nb::object a = float_matrix(c), b = float_matrix(p);
    ql::NumericView va(a), vb(b);
    const Py_ssize_t n = va.rows();
    // Each pair is entered twice, as (r, i) and (i, r), which leaves the mean unchanged: three
    // columns give 3 * 2 = 6 cells for 3 pairs.
    std::vector<double> cells;
    cells.reserve(size_t(n * (n > 0 ? n - 1 : 0)));
    for (Py_ssize_t i = 0; i < n; ++i)
        va.visit([&](auto ca) {
            vb.visit([&](auto cb) {
                // The nested visits give typed access to column i of each matrix. The diagonal is
                // skipped because a column correlates with itself at 1 on both sides, and those
                // zeros would pull the mean down. NaN cells are entered as they are, not filtered
                // out.
                for (Py_ssize_t r = 0; r < n; ++r)
                    if (r != i) cells.push_back(std::fabs(double(ca[r]) - double(cb[r])));
            }, i);
        }, i);
    if (cells.empty()) return f64(kNaN);
    // Pairwise summation keeps the rounding error small when there are many cells.
    return f64(quor::kernels::pairwise_sum(cells.data(), Py_ssize_t(cells.size())) / double(cells.size()));
}

nb::object calc_corr_avg_distance(nb::object df_child, nb::object df_parent, nb::object exclude_col) {
    // Forwards through the class, as diff_corr_avg_distance does below, so a replacement of either
    // inner operation also changes the outer ones.
    return DD("compute_corr_avg_distance")(df_child, df_parent, nb::arg("exclude_col") = exclude_col);
}
nb::object diff_corr_avg_distance(nb::object df_child, nb::object df_parent, nb::object exclude_col) {
    return DD("calc_corr_avg_distance")(df_child, df_parent, nb::arg("exclude_col") = exclude_col);
}

// ------------------------------------------------------------ dispersion, target correlation

double two_sided_p(double z) { return std::isnan(z) ? kNaN : std::erfc(std::fabs(z) / M_SQRT2); }

nb::object diff_cv(nb::object df_child, nb::object df_parent, nb::object exclude_col, nb::object alpha) {
    if (is_empty(df_child) || is_empty(df_parent)) return empty_frame();
    // Both frames are replaced by the versions that go with cols, so that cs[j], ps[j] and cols[j]
    // below describe the same feature.
    auto [child, parent, cols] = common_numeric(df_child, df_parent, exclude_col);
    df_child = child;
    df_parent = parent;
    const double a = ql::to_double(alpha);
    std::vector<ColStats> cs = frame_stats(df_child, cols, false);
    std::vector<ColStats> ps = frame_stats(df_parent, cols, false);
    nb::list results;
    for (size_t j = 0; j < cs.size(); ++j) {
        const ColStats &c = cs[j], &p = ps[j];
        // One value has no sample variance, and n - 1 would put a zero in the denominator of the
        // standard error. Such a feature gets no row at all.
        if (c.n < 2 || p.n < 2) continue;
        // The coefficient is the standard deviation divided by the mean, so a negative mean makes
        // it negative; a mean of zero leaves it undefined.
        double cv_c = c.mean != 0 ? std::sqrt(c.var) / c.mean : kNaN;
        double cv_p = p.mean != 0 ? std::sqrt(p.var) / p.mean : kNaN;
        double z = kNaN, pv = kNaN, diff = kNaN;
        int sig = 0;
        // The test works on logarithms and so needs both coefficients above zero. A constant
        // column (0) or a negative mean fails this; the row is kept with its coefficients, NaN
        // statistics and significance 0.
        if (!(std::isnan(cv_c) || std::isnan(cv_p) || cv_c <= 0 || cv_p <= 0)) {
            diff = cv_c - cv_p;
            // The variance of log(CV) is approximated as 1 / (2(n - 1)). With 51 values on each
            // side, se is sqrt(0.01 + 0.01) = 0.141; coefficients of 0.3 and 0.2 then give z =
            // 0.405 / 0.141 = 2.87 and p of about 0.004, which is significant at 0.1.
            double se = std::sqrt(1.0 / (2.0 * double(c.n - 1)) + 1.0 / (2.0 * double(p.n - 1)));
            z = (std::log(cv_c) - std::log(cv_p)) / se;
            pv = two_sided_p(z);
            sig = pv < a ? 1 : 0;
        }
        nb::dict row;
        row["feature"] = cols[j];
        row["cv_parent"] = nb::float_(cv_p);
        row["cv_child"] = nb::float_(cv_c);
        row["cv_diff"] = nb::float_(diff);
        row["z_stat"] = nb::float_(z);
        row["p_value"] = nb::float_(pv);
        row["significant_10"] = nb::int_(sig);
        results.append(row);
    }
    // When no feature qualifies, the list is empty and the frame has no columns, like the early
    // return above.
    return pd().attr("DataFrame")(results);
}

using Pearson = quor::kernels::PairedPearson;

// Target-feature correlations of each feature of `feats` in `df`.
std::vector<Pearson> target_correlations(nb::handle df, nb::handle target, nb::handle feats) {
    std::vector<Pearson> out(size_t(qlen(feats)));
    nb::object tcol = frame_column(df, target, 0);
    // Booleans are excluded by name because pandas counts them as numeric; they take the pandas
    // path below.
    bool numeric_target = ql::truth(S.api_types().attr("is_numeric_dtype")(tcol)) &&
                          !ql::truth(S.api_types().attr("is_bool_dtype")(tcol));
    if (!numeric_target || qlen(feats) == 0) {
        // A target the native pass cannot read goes through pandas as it stands.
        for (size_t j = 0; j < out.size(); ++j) {
            nb::list two;
            two.append(target);
            two.append(feats[nb::int_(j)]);
            // Rows are dropped for this pair alone, so each feature has its own count n. The
            // target is column 0 and the feature column 1, following the order of the list.
            nb::object data = df[two].attr("dropna")();
            out[j].n = Py_ssize_t(qlen(data));
            // The same limit of four is applied by diff_target_corr_fisher, which skips such an
            // entry and so does not read its r.
            if (out[j].n < 4) continue;
            try {
                out[j].r = ql::to_double(frame_column(data, nb::handle(), 0).attr("corr")(frame_column(data, nb::handle(), 1)));
            } catch (nb::python_error &e) {
                // A target without numbers (text class labels) has no Pearson
                // correlation: undefined, not the end of the comparison.
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            }
        }
        return out;
    }
    // The buffer object is kept in a variable of its own for as long as the view on the next line
    // is in use.
    nb::object t = column_buffer(tcol);
    ql::NumericView vt(t);
    // Built while the interpreter lock is still held, since it reads Python objects.
    ColumnViews features(df, feats);
    {
        // From here to the end of the block no Python object may be touched or created: the loop
        // works on the prepared views and C++ vectors alone.
        nb::gil_scoped_release nogil;
        // Working space handed to each call, declared outside the loop so that its memory can be
        // reused from one feature to the next.
        std::vector<double> xs, ys;
        for (size_t j = 0; j < features.size(); ++j)
            vt.visit([&](auto tc) { features.views[j]->visit([&](auto fc) { out[j] = quor::kernels::complete_pearson(kernel_view(tc), kernel_view(fc), xs, ys); }); });
    }
    return out;
}

// Stretches correlations so that their sampling error hardly depends on r: 0.5 becomes 0.549. At r
// = 1 the division by zero gives plus infinity, and at -1 the logarithm of zero gives minus
// infinity.
double fisher_z(double r) { return 0.5 * std::log((1 + r) / (1 - r)); }

// A feature that becomes perfectly correlated with the target (a leak) keeps
// its row: its Fisher z is infinite, so the change is maximally significant;
// perfect on both sides gives an undefined (NaN) change.
nb::object diff_target_corr_fisher(nb::object df_child, nb::object df_parent, nb::object target) {
    if (!ql::contains(df_child.attr("columns"), target) || !ql::contains(df_parent.attr("columns"), target))
        return empty_frame();
    nb::list t;
    t.append(target);
    // difference takes the target out of the features and returns unique labels, so a repeated
    // column name is compared once.
    nb::object cf = numeric_part(df_child).attr("columns").attr("difference")(t);
    nb::object pf = numeric_part(df_parent).attr("columns").attr("difference")(t);
    nb::object common = cf.attr("intersection")(pf);
    // Both calls receive the same common labels, so cr[j], pr[j] and common[j] belong together.
    std::vector<Pearson> cr = target_correlations(df_child, target, common);
    std::vector<Pearson> pr = target_correlations(df_parent, target, common);
    nb::list results;
    for (size_t j = 0; j < cr.size(); ++j) {
        const Pearson &c = cr[j], &p = pr[j];
        // The standard error divides by n - 3, so four complete rows are the least that give a
        // positive denominator.
        if (c.n < 4 || p.n < 4) continue;
        double z_diff = fisher_z(c.r) - fisher_z(p.r);
        // With 103 rows on each side, se is sqrt(0.01 + 0.01) = 0.141. Correlations of 0.5 and 0.3
        // give z_diff = 0.549 - 0.310 = 0.240, z of about 1.70 and p of about 0.09.
        double se = std::sqrt(1.0 / double(c.n - 3) + 1.0 / double(p.n - 3));
        double z = z_diff / se;
        nb::dict row;
        row["feature"] = common[nb::int_(j)];
        row["child_corr"] = nb::float_(c.r);
        row["parent_corr"] = nb::float_(p.r);
        row["z_diff"] = nb::float_(z_diff);
        row["z_stat"] = nb::float_(z);
        row["p_value"] = nb::float_(two_sided_p(z));
        row["n_child"] = nb::int_(c.n);
        row["n_parent"] = nb::int_(p.n);
        results.append(row);
    }
    // A frame made from an empty list has no "feature" column, and set_index would raise a
    // KeyError.
    if (qlen(results) == 0) return empty_frame();
    return pd().attr("DataFrame")(results).attr("set_index")("feature");
}

const char *kDoc =
    "Computes raw metrics and differences between two states (child and parent).\n"
    "It includes:\n"
    "    - Statistical Moments\n"
    "    - Mutual Information (MI)\n"
    "    - Correlation-based metrics (matrix differences, determinant, average difference)\n"
    "    - Coefficient of Variation (CV) difference with significance test\n"
    "    - Target\u2013Feature Correlation differences using Fisher\u2019s z\u2013test";

const char *kCvDoc =
    "Compare coefficient of variation (CV) for child vs. parent using\n"
    "log(CV) difference and z-test. This returns a DataFrame with columns:\n"
    "[feature, cv_parent, cv_child, cv_diff, z_stat, p_value, significant_10]\n"
    "where 'significant_10' indicates p_value < alpha.";

const char *kFisherDoc =
    "Compute the difference in target\u2013feature correlations between child and parent.\n"
    "Applies Fisher\u2019s z\u2013transformation and computes a z_stat and p_value for each feature.";

}  // namespace

QL_MODULE("quor_lumbrel.engine.rca.data_diff.data_differential", m) {
    // np and pd are published under the names that the module state looks up, so they are the
    // attributes to set when replacing either library for this module.
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    nb::object stats = imp("scipy.stats");
    for (const char *n : {"kurtosis", "norm", "skew"}) m.attr(n) = stats.attr(n);
    nb::object fs = imp("sklearn.feature_selection");
    for (const char *n : {"mutual_info_classif", "mutual_info_regression"}) m.attr(n) = fs.attr(n);

    nb::str frame("pd.DataFrame"), opt("str | None"), flt("float"), ser("pd.Series"), str_t("str");
    // Makes a new exclude_col argument with default None for each binding that takes one, so the
    // name and default stay the same across them.
    auto X = [] { return nb::arg("exclude_col") = nb::none(); };
    // All operations are static and share no state; what links them is the lookup through DD.
    // Their argument names are part of the contract: chain_differential passes the target by
    // keyword as exclude_col, label_col or target, so renaming one here breaks its metric table.
    m.attr("DataDifferential") =
        ql::Class("DataDifferential", m)
            .doc(kDoc)
            .static_method("calc_moments", &calc_moments, nb::arg("df"), X(),
                           "Returns the mean, variance, skewness and kurtosis of each numeric column of `df` but "
                           "`exclude_col`, by feature.",
                           ql::hints({{"df", frame}, {"exclude_col", opt}, {"return", frame}}))
            .static_method("diff_moments", &diff_moments, nb::arg("df_child"), nb::arg("df_parent"), X(),
                           "Returns the child-minus-parent difference of each moment of each feature (NaN where a side "
                           "lacks the feature).",
                           ql::hints({{"df_child", frame}, {"df_parent", frame}, {"exclude_col", opt}, {"return", frame}}))
            .static_method("calc_mi", &calc_mi, nb::arg("df"), nb::arg("label_col") = "target",
                           nb::arg("discrete_features") = "auto",
                           "Returns the mutual information of each feature with `label_col` (regression for a numeric "
                           "label, classification otherwise); NaN for a feature that cannot be estimated.",
                           ql::hints({{"df", frame}, {"label_col", str_t},
                                      {"discrete_features", nb::str("bool | str | list[bool]")}, {"return", ser}}))
            .static_method("diff_mi", &diff_mi, nb::arg("df_child"), nb::arg("df_parent"), nb::arg("label_col") = "target",
                           "Returns the child-minus-parent difference of each feature's mutual information with "
                           "`label_col`, a missing estimate counting as 0.",
                           ql::hints({{"df_child", frame}, {"df_parent", frame}, {"label_col", str_t}, {"return", ser}}))
            .static_method("calc_corr_matrix", &calc_corr_matrix, nb::arg("df"), X(),
                           "Returns the correlation matrix of the numeric columns of `df` but `exclude_col`.",
                           ql::hints({{"df", frame}, {"exclude_col", opt}, {"return", frame}}))
            .static_method("diff_corr_matrix", &diff_corr_matrix, nb::arg("df_child"), nb::arg("df_parent"), X(),
                           "Returns the child-minus-parent difference of the correlation matrices, on the union of their "
                           "columns.",
                           ql::hints({{"df_child", frame}, {"df_parent", frame}, {"exclude_col", opt}, {"return", frame}}))
            .static_method("calc_corr_det_val", &calc_corr_det_val, nb::arg("df"), X(),
                           "Returns the determinant of the correlation matrix of `df` (NaN for an empty one).",
                           ql::hints({{"df", frame}, {"exclude_col", opt}, {"return", flt}}))
            .static_method("diff_corr_det", &diff_corr_det, nb::arg("df_child"), nb::arg("df_parent"), X(),
                           "Returns the absolute difference of the determinants of the two correlation matrices.",
                           ql::hints({{"df_child", frame}, {"df_parent", frame}, {"exclude_col", opt}, {"return", flt}}))
            .static_method("compute_corr_avg_distance", &compute_corr_avg_distance, nb::arg("df_child"),
                           nb::arg("df_parent"), X(),
                           "Returns the mean absolute change of the correlations of the pairs of distinct columns; NaN when "
                           "a side has fewer than two columns.",
                           ql::hints({{"df_child", frame}, {"df_parent", frame}, {"exclude_col", opt}, {"return", flt}}))
            .static_method("calc_corr_avg_distance", &calc_corr_avg_distance, nb::arg("df_child"), nb::arg("df_parent"),
                           X(),
                           "Returns `compute_corr_avg_distance` of the two frames.",
                           ql::hints({{"df_child", frame}, {"df_parent", frame}, {"exclude_col", opt}, {"return", flt}}))
            .static_method("diff_corr_avg_distance", &diff_corr_avg_distance, nb::arg("df_child"), nb::arg("df_parent"),
                           X(),
                           "Returns `calc_corr_avg_distance` of the two frames.",
                           ql::hints({{"df_child", frame}, {"df_parent", frame}, {"exclude_col", opt}, {"return", flt}}))
            .static_method("diff_cv", &diff_cv, nb::arg("df_child"), nb::arg("df_parent"), X(), nb::arg("alpha") = 0.1,
                           kCvDoc,
                           ql::hints({{"df_child", frame}, {"df_parent", frame}, {"exclude_col", opt}, {"alpha", flt},
                                      {"return", frame}}))
            .static_method("diff_target_corr_fisher", &diff_target_corr_fisher, nb::arg("df_child"), nb::arg("df_parent"),
                           nb::arg("target") = "target", kFisherDoc,
                           ql::hints({{"df_child", frame}, {"df_parent", frame}, {"target", str_t}, {"return", frame}}))
            .build();
}
