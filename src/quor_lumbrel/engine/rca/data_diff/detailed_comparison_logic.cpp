// quor_lumbrel.engine.rca.data_diff.detailed_comparison_logic: judges which
// child-versus-parent differences of the chain differential are significant.
// The moment tests (Welch, Bartlett, skewness and kurtosis z-tests) take their
// statistics from one native pass per column; the p-values come from
// scipy.special in one vectorised call per test.
#include "quor_lumbrel/engine/rca/data_diff/diff_stats.h"

namespace {
namespace nb = nanobind;
using namespace quor::data_diff;

constexpr const char *kMod = "quor_lumbrel.engine.rca.data_diff.detailed_comparison_logic";

// Python modules the native code calls at run time: np for the float64 scalars of evaluate_corr,
// pd for building frames and for type checks, special for the p-value functions.
struct State {
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref special{"special", "scipy.special"};
};
ql::ModuleState<State> S(kMod);

nb::handle pd() { return S.pd(); }
bool is_empty(nb::handle frame) { return ql::truth(frame.attr("empty")); }
// PyObject_IsInstance answers -1 with a Python exception set, so that case must leave as a C++
// exception; reading it as false would carry on with an error still pending.
bool is_instance(nb::handle v, nb::handle t) {
    int r = PyObject_IsInstance(v.ptr(), t.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Anything with a columns attribute passes through as the same object. Other input goes through
// the DataFrame constructor, so a Series becomes a one-column frame.
nb::object as_frame(nb::handle v) {
    if (nb::hasattr(v, "columns")) return nb::borrow(v);
    return pd().attr("DataFrame")(v);
}

// Calls one scipy.special ufunc on whole arrays and copies the result back, one value per column
// in the same order. With x given the call is fn(second_or_df, x) and first is ignored; without it
// the call is fn(first, second_or_df), the scalar broadcasting over the array.
std::vector<double> special(const char *fn, double first, const std::vector<double> &second_or_df,
                            const std::vector<double> *x = nullptr) {
    nb::object f = S.special().attr(fn);
    nb::object r = x ? f(farray(second_or_df), farray(*x)) : f(nb::float_(first), farray(second_or_df));
    std::vector<double> out;
    for (nb::handle v : r) out.push_back(ql::to_double(v));
    return out;
}

// Two-sided p-value of a standard normal z, since erfc(|z| / sqrt 2) equals twice the upper tail.
// For example z = 1.96 or -1.96 gives about 0.05, and z = 0 gives 1.
double z_p(double z) { return std::isnan(z) ? kNaN : std::erfc(std::fabs(z) / M_SQRT2); }

// Builds one row per shared numeric column. The statistics are gathered in a first loop so that
// the t and chi-square p-values need one Python call each; a second loop computes the normal
// p-values and assembles the rows. Index j means the same column in cols, cs, ps and every vector
// here.
nb::object diff_moments_significance(nb::object self, nb::object df_child, nb::object df_parent, nb::object exclude_col,
                                     nb::object alpha) {
    (void)self;
    df_child = as_frame(df_child);
    df_parent = as_frame(df_parent);
    auto [child, parent, cols] = common_numeric(df_child, df_parent, exclude_col);
    df_child = child;
    df_parent = parent;
    // With no shared column the result has neither rows nor columns. evaluate_moments tests for
    // emptiness before it looks up a column, so it accepts this frame.
    if (qlen(cols) == 0) return pd().attr("DataFrame")(nb::list());
    const double a = ql::to_double(alpha);
    std::vector<ColStats> cs = frame_stats(df_child, cols);
    std::vector<ColStats> ps = frame_stats(df_parent, cols);
    const size_t k = cs.size();
    // Welch's t and its degrees of freedom, Bartlett's statistic, per column.
    std::vector<double> t(k, kNaN), dof(k, 1.0), bart(k, kNaN);
    // Columns that are skipped keep their starting values of NaN, 1 and NaN. They stay in the
    // vectors so that positions still match when the p-values come back.
    for (size_t j = 0; j < k; ++j) {
        const ColStats &c = cs[j], &p = ps[j];
        // Each side needs two values, because the formulas below divide by n - 1.
        if (c.n < 2 || p.n < 2) continue;
        const double n1 = double(c.n), n2 = double(p.n);
        double vn1 = c.var / n1, vn2 = p.var / n2;
        // Welch-Satterthwaite degrees of freedom. With 10 values and variance 4 on both sides, vn1
        // = vn2 = 0.4 and df = 0.64 / (0.16 / 9 + 0.16 / 9) = 18, the same as n1 + n2 - 2; unequal
        // variances or sizes pull it lower.
        double df = (vn1 + vn2) * (vn1 + vn2) / (vn1 * vn1 / (n1 - 1) + vn2 * vn2 / (n2 - 1));
        dof[j] = std::isnan(df) ? 1.0 : df;  // zero variances: any defined df serves
        // When both variances are zero this divides by zero: equal means give NaN, different means
        // give an infinite t. The NaN goes through to the p-value and ends as a flag of 0.
        t[j] = (c.mean - p.mean) / std::sqrt(vn1 + vn2);
        double ntot = n1 + n2;
        // Pooled variance, each side weighted by its n - 1.
        double spsq = ((n1 - 1) * c.var + (n2 - 1) * p.var) / (ntot - 2);
        // Compares the log of the pooled variance with the weighted logs of the two variances; it
        // is zero when they are equal and grows as they part. With 11 values each and variances 1
        // and 4, spsq = 2.5, numer = 20 ln 2.5 - 10 ln 4, about 4.46, denom = 1.05 and the
        // statistic about 4.25. One zero variance makes it infinite, two make it NaN.
        double numer = (ntot - 2) * std::log(spsq) - ((n1 - 1) * std::log(c.var) + (n2 - 1) * std::log(p.var));
        double denom = 1 + 1.0 / 3.0 * ((1 / (n1 - 1) + 1 / (n2 - 1)) - 1 / (ntot - 2));
        bart[j] = numer / denom;
    }
    std::vector<double> neg_abs_t(k);
    // Negating |t| lets stdtr, the lower-tail CDF, return the small tail directly. That is doubled
    // later for the two-sided p-value and avoids the precision lost in computing 1 - CDF for large
    // t.
    for (size_t j = 0; j < k; ++j) neg_abs_t[j] = -std::fabs(t[j]);
    std::vector<double> t_p = special("stdtr", 0, dof, &neg_abs_t);
    // Upper tail of the chi-square distribution. The 1.0 is its degrees of freedom: two groups
    // minus one.
    std::vector<double> b_p = special("chdtrc", 1.0, bart);
    // The comparison is strict, and a NaN p-value compares false, so an undefined test is reported
    // as not significant.
    auto flag = [a](double p) { return nb::int_(p < a ? 1 : 0); };
    nb::list rows;
    for (size_t j = 0; j < k; ++j) {
        const ColStats &c = cs[j], &p = ps[j];
        nb::dict row;
        row["feature"] = cols[j];
        // A column with too little data still gets a row, with the same keys as a full row, NaN
        // figures and zero flags. The feature stays visible in the table without being able to
        // trigger a decision.
        if (c.n < 2 || p.n < 2) {
            for (const char *name : {"mean", "var", "skew", "kurt"}) {
                std::string s(name);
                for (const char *suffix : {"_child", "_parent", "_diff", "_p_value"})
                    row[nb::str((s + suffix).c_str())] = nb::float_(kNaN);
                row[nb::str((s + "_significant").c_str())] = nb::int_(0);
            }
            rows.append(row);
            continue;
        }
        const double n1 = double(c.n), n2 = double(p.n);
        double mean_p = 2.0 * t_p[j];
        double sk_c = c.skew(), sk_p = p.skew(), sk_d = sk_c - sk_p;
        // The standard error uses the large-sample variance 6/n of skewness. With 600 values on
        // each side it is sqrt(0.01 + 0.01), about 0.141, so a skewness change of 0.3 gives z of
        // about 2.12 and p of about 0.034.
        double sk_pv = z_p(sk_d / std::sqrt(6.0 / n1 + 6.0 / n2));
        // Subtracting 3 turns kurtosis into excess kurtosis, which is zero for a normal
        // distribution. It cancels in the difference and matters only for the reported child and
        // parent values.
        double ku_c = c.kurt() - 3.0, ku_p = p.kurt() - 3.0, ku_d = ku_c - ku_p;
        // Kurtosis has large-sample variance 24/n, four times that of skewness, so the same
        // difference yields half the z.
        double ku_pv = z_p(ku_d / std::sqrt(24.0 / n1 + 24.0 / n2));
        // Rows follow the order of names below, and columns are child, parent, difference,
        // p-value. A change to either order must be made in both places, or values land under the
        // wrong key.
        const double v[4][4] = {{c.mean, p.mean, c.mean - p.mean, mean_p},
                                {c.var, p.var, c.var - p.var, b_p[j]},
                                {sk_c, sk_p, sk_d, sk_pv},
                                {ku_c, ku_p, ku_d, ku_pv}};
        const char *names[] = {"mean", "var", "skew", "kurt"};
        for (int m = 0; m < 4; ++m) {
            std::string s(names[m]);
            row[nb::str((s + "_child").c_str())] = nb::float_(v[m][0]);
            row[nb::str((s + "_parent").c_str())] = nb::float_(v[m][1]);
            row[nb::str((s + "_diff").c_str())] = nb::float_(v[m][2]);
            row[nb::str((s + "_p_value").c_str())] = nb::float_(v[m][3]);
            row[nb::str((s + "_significant").c_str())] = flag(v[m][3]);
        }
        rows.append(row);
    }
    return pd().attr("DataFrame")(rows);
}

// One dict per row, keyed by column name; the frame's index is not part of the records.
nb::object records(nb::handle frame) { return frame.attr("to_dict")(nb::arg("orient") = "records"); }
nb::tuple pair(bool triggered, nb::handle details) { return nb::make_tuple(nb::bool_(triggered), details); }
// The result for input that cannot be judged: not triggered, with no details. It has the same
// shape as a real result, so decide can unpack both alike.
nb::tuple nothing() { return pair(false, nb::list()); }

// Selects the rows whose mean, skewness or kurtosis flag is 1. The variance flag takes no part: a
// row with only var_significant set does not trigger, though its variance figures appear in the
// records when another flag selects it.
nb::object evaluate_moments(nb::object self, nb::object diff_df) {
    (void)self;
    if (is_empty(diff_df)) return nothing();
    // reset_index turns the old index into an ordinary column, so it shows up in each record
    // beside the moment columns.
    nb::object r = diff_df.attr("reset_index")();
    nb::object mean = r["mean_significant"].attr("__eq__")(1);
    nb::object sk = r["skew_significant"].attr("__eq__")(1);
    nb::object ku = r["kurt_significant"].attr("__eq__")(1);
    bool trig = ql::truth(mean.attr("any")()) || ql::truth(sk.attr("any")()) || ql::truth(ku.attr("any")());
    nb::object mask = mean.attr("__or__")(sk).attr("__or__")(ku);
    return pair(trig, records(r.attr("__getitem__")(mask)));
}

nb::object evaluate_mi(nb::object self, nb::object diff_series, nb::object threshold) {
    (void)self;
    if (is_empty(diff_series)) return nothing();
    // Strictly greater, so a change equal to the threshold does not count, and NaN entries compare
    // false and drop out.
    nb::object mask = diff_series.attr("abs")().attr("__gt__")(threshold);
    bool trig = ql::truth(mask.attr("any")());
    nb::list details;
    nb::object labels = diff_series.attr("__getitem__")(mask).attr("index");
    for (nb::handle label : labels) {
        nb::dict d;
        d["feature"] = label;
        d["mi_diff"] = diff_series.attr("loc")[label];
        details.append(d);
    }
    return pair(trig, details);
}

// Cells above the diagonal, by position, walked over the matrix's buffer.
nb::object evaluate_corr(nb::object self, nb::object diff_df, nb::object threshold) {
    (void)self;
    if (is_empty(diff_df)) return nothing();
    const double thr = ql::to_double(threshold);
    nb::object values = float_matrix(diff_df);
    ql::NumericView view(values);
    const Py_ssize_t rows = view.rows(), cols = view.cols();
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> hits;
    // Starting j at i + 1 skips the diagonal and the mirrored lower half, so each pair is seen
    // once: three features give (0,1), (0,2) and (1,2).
    for (Py_ssize_t i = 0; i < rows; ++i)
        for (Py_ssize_t j = i + 1; j < cols; ++j)
            view.visit([&](auto col) {
                double v = double(col[i]);
                if (!std::isnan(v) && std::fabs(v) > thr) hits.emplace_back(i, j);
            }, j);
    // Orders the pairs by row and then column, which fixes the order of the reported details.
    std::sort(hits.begin(), hits.end());
    nb::list index = ql::to_list(diff_df.attr("index")), columns = ql::to_list(diff_df.attr("columns"));
    nb::object f64 = S.np().attr("float64");
    nb::list details;
    for (auto [i, j] : hits) {
        nb::dict d;
        // Labels are taken by position from the index and the columns, so the row and column
        // labels need not be unique.
        d["feature_pair"] = nb::make_tuple(index[i], columns[j]);
        double v = 0;
        view.visit([&](auto col) { v = double(col[i]); }, j);
        d["corr_diff"] = f64(v);
        details.append(d);
    }
    return pair(qlen(details) > 0, details);
}

nb::object evaluate_cv(nb::object self, nb::object cv_df) {
    (void)self;
    // The emptiness test comes first, and a frame without the significant_10 column counts as not
    // triggered instead of raising a lookup error below.
    if (is_empty(cv_df) || !ql::contains(cv_df.attr("columns"), "significant_10")) return nothing();
    nb::object mask = cv_df["significant_10"].attr("__eq__")(1);
    return pair(ql::truth(mask.attr("any")()), records(cv_df.attr("__getitem__")(mask)));
}

nb::object evaluate_target_corr(nb::object self, nb::object df, nb::object threshold) {
    (void)self;
    if (is_empty(df) || !ql::contains(df.attr("columns"), "p_value")) return nothing();
    // The direction is the reverse of the other thresholds: a p-value triggers when it lies below
    // the limit. NaN p-values compare false and are left out.
    nb::object mask = df["p_value"].attr("__lt__")(threshold);
    return pair(ql::truth(mask.attr("any")()), records(df.attr("__getitem__")(mask)));
}

// Describes a state using just the attributes it has, so None gives an empty dict and a partial
// state gives fewer keys. state_id is stored under the key uuid as a string; the other two are
// passed on unchanged.
nb::dict metadata(nb::handle state) {
    nb::dict d;
    if (state.is_none()) return d;
    if (nb::hasattr(state, "state_id")) d["uuid"] = ql::to_str(state.attr("state_id"));
    if (nb::hasattr(state, "line_no")) d["line_no"] = state.attr("line_no");
    if (nb::hasattr(state, "state_name")) d["state_name"] = state.attr("state_name");
    return d;
}

// Stands in an empty frame for a state that is None or has no value attribute, so the moment test
// always receives an object it can treat as a frame.
nb::object value_or_empty(nb::handle state) {
    if (!state.is_none() && nb::hasattr(state, "value")) return state.attr("value");
    return pd().attr("DataFrame")();
}

// Turns one metric's difference into a decision dict. The branch depends on the metric name and on
// the type of raw together; a known name with an unexpected type falls to the last branch and is
// reported as not evaluated. The evaluators are looked up on self, so an override in a Python
// subclass takes effect.
nb::dict decide(nb::handle self, const std::string &name, nb::handle raw, nb::handle child, nb::handle parent,
                nb::handle moments_t, nb::handle corr_t, nb::handle mi_t, nb::handle target_t) {
    nb::object frame_t = pd().attr("DataFrame"), series_t = pd().attr("Series");
    bool evaluated = true, trig = false;
    nb::object details = nb::list();
    const char *message = nullptr;
    // Unpacks an evaluator's (triggered, details) pair. The message is kept even if nothing
    // triggered, and is used further down only when trig is true.
    auto take = [&](nb::object result, const char *msg) {
        trig = ql::truth(result[nb::int_(0)]);
        details = result[nb::int_(1)];
        message = msg;
    };
    // Judges a single number by its absolute value against corr_t. With corr_t = 0.1, a corr_det
    // of -0.25 triggers with the details [{"corr_det": -0.25}], while 0.1 or NaN gives an empty
    // list.
    auto number = [&](const char *key, const char *msg) {
        double v = ql::to_double(raw);
        trig = std::fabs(v) > ql::to_double(corr_t);
        nb::list l;
        if (trig) {
            nb::dict rec;
            rec[key] = raw;
            l.append(rec);
        }
        details = l;
        message = msg;
    };
    // Here raw serves only as a sign that a moments frame exists. The test needs counts and
    // variances, so the table is computed again from the values of the child and parent states.
    if (name == "moments" && is_instance(raw, frame_t)) {
        nb::object table = self.attr("diff_moments_significance")(value_or_empty(child), value_or_empty(parent),
                                                                   nb::arg("exclude_col") = "target",
                                                                   nb::arg("alpha") = moments_t);
        take(self.attr("evaluate_moments")(table), "Significant difference in moments");
    } else if (name == "mi" && is_instance(raw, series_t)) {
        take(self.attr("evaluate_mi")(raw, mi_t), "Significant difference in MI");
    } else if (name == "corr" && is_instance(raw, frame_t)) {
        take(self.attr("evaluate_corr")(raw, corr_t), "Significant difference in correlation");
    } else if (name == "corr_det" && PyFloat_Check(raw.ptr())) {
        number("corr_det", "Significant difference in correlation determinant");
    } else if (name == "corr_avg" && PyFloat_Check(raw.ptr())) {
        number("corr_avg", "Significant average difference in correlation");
    } else if (name == "cv" && is_instance(raw, frame_t)) {
        take(self.attr("evaluate_cv")(raw), "Significant difference in CV");
    } else if (name == "target_corr" && is_instance(raw, frame_t)) {
        take(self.attr("evaluate_target_corr")(raw, target_t), "Significant change in target-feature correlation");
    } else {
        evaluated = false;
    }
    nb::dict d;
    d["triggered"] = nb::bool_(trig);
    // message is still null when no branch matched, so evaluated has to be tested before it is
    // used.
    d["message"] = evaluated ? nb::str(trig ? message : "OK") : nb::str(("Metric " + name + " not evaluated").c_str());
    d["triggered_features"] = details;
    // State metadata is attached to triggered decisions only; the keys are present in every
    // decision, with empty dicts otherwise.
    d["child_metadata"] = trig ? metadata(child) : nb::dict();
    d["parent_metadata"] = trig ? metadata(parent) : nb::dict();
    return d;
}

// Walks chain_results, a mapping of chain to step to entry, and returns the same nesting with a
// decision per metric. It reads the attribute that init sets, and leaves the entries themselves
// unchanged.
nb::object make_decisions(nb::object self, nb::object moments_t, nb::object corr_t, nb::object mi_t, nb::object target_t) {
    nb::dict out;
    nb::object chain_results = self.attr("chain_results");
    for (nb::handle chain_name : chain_results) {
        nb::dict steps_out;
        // The dict is stored before it is filled; both names refer to the same object, so the
        // steps added below appear in out. A chain without steps keeps an empty dict.
        out[chain_name] = steps_out;
        nb::object steps = chain_results[chain_name];
        for (nb::handle idx : steps) {
            nb::object entry = steps[idx];
            // An entry with an info key carries a note in place of a comparison. The note is
            // copied and no decisions are made, even if the entry also holds diffs.
            if (ql::contains(entry, "info")) {
                nb::dict d;
                d["info"] = entry["info"];
                steps_out[idx] = d;
                continue;
            }
            // get returns None for an absent state, which metadata and value_or_empty both accept.
            // An entry without diffs yields an empty decisions dict.
            nb::object child = entry.attr("get")("child_state");
            nb::object parent = entry.attr("get")("parent_state");
            nb::object diffs = entry.attr("get")("diffs", nb::dict());
            nb::dict decisions;
            for (nb::handle metric : diffs) {
                // The text form of the key selects the test in decide, while the original key
                // object is used in the output.
                std::string name = nb::cast<std::string>(ql::to_str(metric));
                decisions[metric] = decide(self, name, diffs[metric], child, parent, moments_t, corr_t, mi_t, target_t);
            }
            nb::dict d;
            d["decisions"] = decisions;
            steps_out[idx] = d;
        }
    }
    return out;
}

// Keeps a reference to the caller's object and no copy, so changes made to it later are seen by
// the next make_decisions call.
void init(nb::object self, nb::object chain_results) { nb::setattr(self, "chain_results", chain_results); }

const char *kClassDoc =
    "Evaluates the differences that the chain differential computed between each data state\n"
    "and its parent:\n"
    "    - moments: Welch's t-test (mean), Bartlett's test (variance) and z-tests (skewness, kurtosis)\n"
    "    - mutual information: absolute difference above a threshold\n"
    "    - correlation: matrix cells, determinant and average change above a threshold\n"
    "    - coefficient of variation: the significance flag of its z-test\n"
    "    - target-feature correlation: the p-value of Fisher's z-test below a threshold\n\n"
    "Each decision holds whether it triggered, a message, the triggering features and the\n"
    "metadata of the child and parent states.";

// Shown to Python callers as the method's docstring. The column names listed here are assembled
// from prefixes and suffixes in diff_moments_significance, so a renamed suffix must be changed in
// both places, and in the evaluate_moments lookups if it is a flag.
const char *kSigDoc =
    "Test the moment differences of every numeric column shared by child and parent:\n"
    "Welch's t-test for the mean, Bartlett's test for the variance, and normal-approximation\n"
    "z-tests for skewness and (excess) kurtosis.\n\n"
    "Columns: feature, mean_child, mean_parent, mean_diff, mean_p_value, mean_significant,\n"
    "var_child, var_parent, var_diff, var_p_value, var_significant, skew_child, skew_parent,\n"
    "skew_diff, skew_p_value, skew_significant, kurt_child, kurt_parent, kurt_diff,\n"
    "kurt_p_value, kurt_significant. A flag is 1 when its p-value is below alpha.";

const char *kDecisionsDoc =
    "Decide for every metric of every chain step whether its difference is significant.\n\n"
    "moments_threshold is the significance level of the moment tests; corr_threshold bounds the\n"
    "absolute correlation changes (corr, corr_det, corr_avg); mi_threshold bounds the absolute MI\n"
    "changes; target_corr_threshold is the level for the target-correlation p-values.\n"
    "Each decision holds: triggered, message, triggered_features, child_metadata, parent_metadata.";

}  // namespace

// The name is the same text as kMod, which also identifies the module state and the logger, so the
// two must be changed together.
QL_MODULE("quor_lumbrel.engine.rca.data_diff.detailed_comparison_logic", m) {
    m.attr("logger") = imp("logging").attr("getLogger")(kMod);
    m.attr("math") = imp("math");
    m.attr("np") = imp("numpy");
    m.attr("pd") = imp("pandas");
    nb::object stats = imp("scipy.stats");
    // Makes these scipy.stats functions available as attributes of the module. The p-values above
    // are computed with scipy.special and erfc, not with these functions.
    for (const char *n : {"bartlett", "kurtosis", "norm", "skew", "ttest_ind"}) m.attr(n) = stats.attr(n);
    nb::str frame("pd.DataFrame"), flt("float"), pair_t("tuple[bool, list[dict[str, str | float]]]"),
        pair_any("tuple[bool, list[dict[str, Any]]]");
    // Registers the functions as methods of a Python class. The argument names and defaults given
    // here are the Python interface: decide passes exclude_col and alpha by keyword, so renaming
    // either breaks the moments branch.
    m.attr("DetailedComparisonLogic") =
        ql::Class("DetailedComparisonLogic", m)
            .doc(kClassDoc)
            .method("__init__", &init, nb::arg("self"), nb::arg("chain_results"),
                    ql::hints({{"chain_results", nb::str("dict[str, dict[int, Any]]")}, {"return", nb::str("None")}}))
            .method("diff_moments_significance", &diff_moments_significance, nb::arg("self"), nb::arg("df_child"),
                    nb::arg("df_parent"), nb::arg("exclude_col") = "target", nb::arg("alpha") = 0.1, kSigDoc,
                    ql::hints({{"df_child", frame}, {"df_parent", frame}, {"exclude_col", nb::str("str | None")},
                               {"alpha", flt}, {"return", frame}}))
            .method("evaluate_moments", &evaluate_moments, nb::arg("self"), nb::arg("diff_df"),
                    "Returns whether any feature's mean, skewness or kurtosis changed significantly, and the "
                    "records of those features.",
                    ql::hints({{"diff_df", frame}, {"return", pair_t}}))
            .method("evaluate_mi", &evaluate_mi, nb::arg("self"), nb::arg("diff_series"), nb::arg("threshold"),
                    "Returns whether any feature's mutual-information change exceeds `threshold` in absolute "
                    "value, and those features with their change.",
                    ql::hints({{"diff_series", nb::str("pd.Series")}, {"threshold", flt}, {"return", pair_t}}))
            .method("evaluate_corr", &evaluate_corr, nb::arg("self"), nb::arg("diff_df"), nb::arg("threshold"),
                    "Returns whether any pair of distinct features' correlation change exceeds `threshold` in "
                    "absolute value, and those pairs with their change.",
                    ql::hints({{"diff_df", frame}, {"threshold", flt}, {"return", pair_any}}))
            .method("evaluate_cv", &evaluate_cv, nb::arg("self"), nb::arg("cv_df"),
                    "Returns whether any feature's coefficient of variation changed significantly "
                    "(`significant_10`), and the records of those features.",
                    ql::hints({{"cv_df", frame}, {"return", pair_any}}))
            .method("evaluate_target_corr", &evaluate_target_corr, nb::arg("self"), nb::arg("df"), nb::arg("threshold"),
                    "Returns whether any feature's correlation with the target changed with a p-value below "
                    "`threshold`, and the records of those features.",
                    ql::hints({{"df", frame}, {"threshold", flt}, {"return", pair_any}}))
            .method("make_decisions", &make_decisions, nb::arg("self"), nb::arg("moments_threshold") = 0.1,
                    nb::arg("corr_threshold") = 0.1, nb::arg("mi_threshold") = 0.05,
                    nb::arg("target_corr_threshold") = 0.05, kDecisionsDoc,
                    ql::hints({{"moments_threshold", flt}, {"corr_threshold", flt}, {"mi_threshold", flt},
                               {"target_corr_threshold", flt},
                               {"return", nb::str("dict[str, dict[int, dict[str, Any]]]")}}))
            .build();
}
