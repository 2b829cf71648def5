// quor_lumbrel.core.algorithms.bias_decision_trees: three segment searches
// for bias. The proxy tree scores a feature's association with the protected
// attribute, the correlation tree the difference of a feature's association
// with the target between the privileged and the unprivileged rows, the skew
// tree the gap between the two groups' positive rates. Each keeps the larger
// side of a split. With the library's own measures the candidates of one
// column are swept in one pass over the node's rows: prefix counts of group
// rows and positives (skew) and prefix sums of x, y, x², y², xy (Pearson and
// point-biserial) give both sides of every candidate.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "kernels/tree_scores.h"
#include "ql/kernel_glue.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/algorithms/tree_hints.h"

namespace {
namespace nb = nanobind;
using namespace quor::trees;

// Per-module state shared by the three trees. The two references let the sweeps recognise the
// library's own measures, and the class handles are what the init functions and the split-feature
// checks pass on as the defining class.
struct State {
    // The library's correlation measures, told apart by identity.
    ql::Ref pearsons{"pearsons", "quor_lumbrel.core.measures", "pearsons"};
    ql::Ref pointbiserial{"pointbiserial", "quor_lumbrel.core.measures", "pointbiserial"};
    // The classes this module made, set once by the module body: super() in
    // their methods binds to them as Python's __class__ cell would.
    nb::handle proxy, corr, skew;
};
ql::ModuleState<State> S("quor_lumbrel.core.algorithms.bias_decision_trees");

// Goes through Python's abs rather than std::fabs because a measure may be any callable the user
// passes, so its result is handled as a Python object.
nb::object abs_value(nb::handle v) { return ql::builtin("abs")(v); }

// Elementwise membership test, so a group may be made of several values of the protected column.
// With the group [1, 2] the values 1, 3, 2 give true, false, true.
nb::object group_flags(nb::handle values, nb::handle group) { return np().attr("isin")(values, group); }

nb::object bool_array(nb::handle flags) {
    // asarray drops a pandas index, so the result selects rows by position. The conversion follows
    // numpy truthiness, under which NaN counts as true.
    return np().attr("asarray")(flags, nb::arg("dtype") = ql::builtin("bool"));
}

// Stores the settings that the proxy and correlation trees share. It does not pick the measure in
// use: each init does that afterwards and stores it as measure.
void set_measures(nb::handle self, nb::object score_feature, nb::object bias_params, nb::object cont_cont,
                  nb::object cat_cat, nb::object cat_cont, nb::object binary_cont, nb::handle x) {
    self.attr("cont_cont_measure") = cont_cont;
    self.attr("cat_cat_measure") = cat_cat;
    self.attr("cat_cont_measure") = cat_cont;
    self.attr("binary_cont_measure") = binary_cont;
    self.attr("score_feature") = score_feature;
    self.attr("bias_params") = bias_params;
    // Names of the numeric columns of x, as pandas selects them by dtype. This is independent of
    // the continuous and categorical settings.
    self.attr("num_dtypes") =
        ql::to_list(x.attr("select_dtypes")(nb::arg("include") = np().attr("number")).attr("columns"));
}

// Reads self.categorical, so it can be used only once that attribute is set; the init functions
// therefore call it after init_base.
bool in_categorical(nb::handle self, nb::handle column) { return ql::contains(self.attr("categorical"), column); }

// cat_cont when the categorical side holds more than two values, else binary_cont.
nb::object by_arity(nb::handle self, Py_ssize_t values) {
    // A count of 2 picks binary_cont_measure and 3 picks cat_cont_measure. A column with a single
    // value also takes the binary one.
    return self.attr(values > 2 ? "cat_cont_measure" : "binary_cont_measure");
}

// Number of entries that cat_sets holds for the column. The column must have an entry there, so
// callers first check that it is categorical.
Py_ssize_t cat_set_size(nb::handle self, nb::handle column) {
    return PyObject_Length(self.attr("cat_sets")[column].ptr());
}

void log_split(nb::handle self, nb::handle split_feature, nb::handle split_symbol, nb::handle split_value, long long nl,
               long long nr, nb::handle left, nb::handle right) {
    log_split_scores(self, self.attr("score_feature"), split_feature, split_symbol, split_value, nl, nr, left, right,
                     " members ,                          not ");
}

// The two sides of one split as boolean masks over the node's rows, with the number of true
// entries in each. The masks index arrays that are already cut down to the node, not the whole
// table.
struct SplitFlags {
    nb::object lhs, rhs;
    long long nl, nr;
};

SplitFlags split_flags(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value, nb::handle split_symbol) {
    nb::object values = self.attr("get_x_masked_feature")(anode, split_feature);
    nb::object lhs = bool_array(split_function(values, split_value));
    // The right mask is built from the values and the symbol as well as from the left mask, so do
    // not replace it with a plain negation without checking right_flags.
    nb::object rhs = right_flags(values, lhs, split_symbol);
    return {lhs, rhs, count_true(lhs), count_true(rhs)};
}

// Side choice of the bias trees: the larger side, whatever the tree seeks.
nb::object larger_side(nb::handle self, nb::handle left, nb::handle right, long long nl, long long nr) {
    // The counts decide which score is returned, and the final true is what asks for the choice by
    // size. The split methods and the sweeps both end here, so they share one rule.
    return choose_side(left, right, nl, nr, min_samples_of(self), true);
}

bool is_split_base(nb::handle cls, nb::handle self, nb::handle acolumn) {
    // The defining class is passed explicitly instead of the type of self. With the type of self,
    // an instance of a Python subclass would find this same method again and recurse without end.
    return ql::truth(super_attr(cls, self, "is_split_feature")(acolumn));
}

// ---- Pearson sweeps ------------------------------------------------------------------------------

using quor::kernels::pearson_from_sums;
using quor::kernels::pearson_sums;
using quor::kernels::rate_gap;

// Point-biserial correlation is Pearson correlation with one variable of two values, so the same
// sums serve both. The test is by identity: a wrapper around pearsons, or a user's own function,
// does not match and the sweep is declined.
bool pearson_measure(nb::handle m) { return m.is(S.pearsons()) || m.is(S.pointbiserial()); }

// Emits one split score per candidate from the two side scores.
template <size_t K, typename SideScore>
nb::object emit_scores(nb::handle self, const SideSums<K> &counts, SideScore &&side_score) {
    nb::list out;
    for (size_t i = 0; i < counts.left.size(); ++i) {
        const long long nl = left_count(counts, i), nr = right_count(counts, i);
        // The same limit of two rows per side as in the split methods. Sides of 9 and 1 rows give
        // None, and side_score is not called for them.
        if (nl < 2 || nr < 2) {
            out.append(nb::none());
            continue;
        }
        auto [l, r] = side_score(i);
        out.append(larger_side(self, l, r, nl, nr));
    }
    return out;
}

// ---- proxy tree ------------------------------------------------------------------------------------

// The settings of each kind and what each may hold.
const Constraints kProxySettings = {
    {"continuous", Rule::NamesOrNone}, {"categorical", Rule::NamesOrNone}, {"threshold", Rule::Real},
    {"min_samples", Rule::MinSamples}, {"max_depth", Rule::MaxDepth},      {"split_on_features", Rule::NamesOrNone}};
// target_continuous is listed here although it is not a setting of the base class; corr_init hands
// its value to the check separately.
const Constraints kCorrelationSettings = {
    {"continuous", Rule::NamesOrNone}, {"categorical", Rule::NamesOrNone}, {"target_continuous", Rule::Flag},
    {"threshold", Rule::Real},         {"min_samples", Rule::MinSamples},  {"max_depth", Rule::MaxDepth}};
const Constraints kSkewSettings = {
    {"continuous", Rule::NamesOrNone}, {"categorical", Rule::NamesOrNone}, {"threshold", Rule::Real},
    {"min_samples", Rule::MinSamples}, {"max_depth", Rule::MaxDepth}};

// Sets up the base class first and then fixes the measure once, from the kinds of the two columns.
// Every later score of this tree uses that choice.
void proxy_init(nb::handle self, nb::object x, nb::object y, nb::object score_feature, nb::object bias_params,
                nb::object cont_cont, nb::object cat_cat, nb::object cat_cont, nb::object binary_cont,
                nb::object continuous, nb::object categorical, nb::object threshold, nb::object min_samples,
                nb::object max_depth, nb::object split_on_features, nb::kwargs kwargs) {
    nb::dict kw = frame_base_kwargs(x, y, continuous, categorical, threshold, min_samples, max_depth);
    kw["split_on_features"] = split_on_features;
    // The check runs before init_base, so a setting it rejects stops construction before the base
    // class does any work.
    check_parameters(self, kProxySettings, kw);
    // Has to come before the measure is chosen, because in_categorical and cat_set_size read
    // attributes of self that this function does not set itself.
    init_base(S.proxy, self, kw, kwargs, true);
    set_measures(self, score_feature, bias_params, cont_cont, cat_cat, cat_cont, binary_cont, x);
    nb::object p = bias_params.attr("protected");
    const bool s_cat = in_categorical(self, score_feature), p_cat = in_categorical(self, p);
    // The kind of y is taken from the protected column's entry in categorical, not from y itself.
    // Two categorical columns give cat_cat whatever their sizes. If one is categorical, its size
    // decides: a score feature with 2 values against a continuous protected column gives
    // binary_cont, one with 5 values gives cat_cont.
    nb::object measure = cont_cont;
    if (s_cat && p_cat) measure = cat_cat;
    else if (s_cat) measure = by_arity(self, cat_set_size(self, score_feature));
    else if (p_cat) measure = by_arity(self, cat_set_size(self, p));
    self.attr("measure") = measure;
}

bool proxy_is_split(nb::handle self, nb::handle acolumn) {
    // The base class may refuse a column for its own reasons, and that refusal is final; the two
    // comparisons below can only exclude more columns.
    if (!is_split_base(S.proxy, self, acolumn)) return false;
    return !compare(acolumn, self.attr("bias_params").attr("protected"), Py_EQ) &&
           !compare(acolumn, self.attr("score_feature"), Py_EQ);
}

// |measure| with the categorical side first.
nb::object proxy_value(nb::handle self, nb::handle xs, nb::handle ys) {
    const bool s_cat = in_categorical(self, self.attr("score_feature"));
    nb::object m = self.attr("measure");
    // If only the protected column is categorical, ys goes first; if the score feature is, xs
    // does. The order matters to measures that treat their arguments differently, such as one that
    // groups by the first. For two continuous columns ys comes first, which Pearson does not
    // notice.
    return abs_value(value_of(s_cat ? m(xs, ys) : m(ys, xs)));
}

nb::object proxy_score(nb::handle self, nb::handle anode) {
    nb::object v = proxy_value(self, self.attr("get_x_masked_feature")(anode, self.attr("score_feature")),
                               self.attr("get_y_masked_feature")(anode));
    return is_nan(v) ? nb::none() : v;
}

// Scores one split by calling the measure on each side. It is the general path that works with any
// measure, while proxy_candidates scores the same splits from sums; a change to the scoring here
// has to be matched there.
nb::object proxy_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value, nb::handle split_symbol) {
    nb::object xs = self.attr("get_x_masked_feature")(anode, self.attr("score_feature"));
    nb::object ys = self.attr("get_y_masked_feature")(anode);
    SplitFlags f = split_flags(self, anode, split_feature, split_function, split_value, split_symbol);
    // A correlation needs at least two points, so a split that leaves a side with 0 or 1 rows gets
    // no score and the measure is never called on it.
    if (f.nl < 2 || f.nr < 2) return nb::none();
    nb::object left = proxy_value(self, xs[f.lhs], ys[f.lhs]), right = proxy_value(self, xs[f.rhs], ys[f.rhs]);
    log_split(self, split_feature, split_symbol, split_value, f.nl, f.nr, left, right);
    return larger_side(self, left, right, f.nl, f.nr);
}

nb::object proxy_candidates(nb::handle self, nb::handle anode, nb::handle, nb::handle values, nb::handle candidates,
                            const char *symbol) {
    // Returning None declines the whole column rather than reporting scores. This happens for any
    // measure that the Pearson sums cannot reproduce, such as cramersv or rankbiserial.
    if (!sweepable(self, S.proxy, {"score_split"}) || !pearson_measure(self.attr("measure"))) return nb::none();
    std::vector<double> x, y;
    // The sums work on doubles paired by position, so both columns must convert and have equal
    // length. A feature that cannot be turned into numbers ends the sweep here.
    if (!as_doubles(self.attr("get_x_masked_feature")(anode, self.attr("score_feature")), x) ||
        !as_doubles(self.attr("get_y_masked_feature")(anode), y) || x.size() != y.size())
        return nb::none();
    // Wrapping the symbol in std::string compares its characters; comparing the pointers would
    // not. The flag tells sweep_sides whether the candidates are ordered cuts, and any symbol
    // other than <= passes false.
    Sides s = sweep_sides(values, candidates, std::string(symbol) == "<=");
    // There is one bucket per row, and it is matched to x and y by position, so a different length
    // would pair rows with the wrong side.
    if (!s.ok || s.bucket.size() != x.size()) return nb::none();
    SideSums<6> sums;
    {
        // Inside this block only C++ vectors and the sweep structure are touched. Any use of a
        // Python object has to stay outside it, which is why the inputs are converted before and
        // the scores are emitted after.
        ql::NoGilFor nogil(x.size());
        // The null pointer means no group flags, so the sums run over all rows of a side. The
        // correlation tree passes its flags in this place.
        sums = pearson_sums(s, x, y, nullptr);
    }
    return emit_scores(self, sums, [&](size_t i) {
        // The absolute value matches proxy_value. The argument order chosen there is of no concern
        // here, since Pearson is symmetric in x and y.
        return std::pair{nb::float_(std::fabs(pearson_from_sums(sums.left[i]))),
                         nb::float_(std::fabs(pearson_from_sums(sums.right[i])))};
    });
}

nb::str proxy_title(nb::handle self) {
    // With the protected column sex and the score feature income the title is "Proxy RCA Decision
    // Tree sex/income".
    return cat({nb::str("Proxy RCA Decision Tree "), self.attr("bias_params").attr("protected"), nb::str("/"),
                self.attr("score_feature")});
}

// ---- correlation-difference tree ---------------------------------------------------------------

void corr_init(nb::handle self, nb::object x, nb::object y, nb::object score_feature, nb::object bias_params,
               nb::object cont_cont, nb::object cat_cat, nb::object cat_cont, nb::object binary_cont,
               nb::object continuous, nb::object categorical, nb::object target_continuous, nb::object threshold,
               nb::object min_samples, nb::object max_depth, nb::kwargs kwargs) {
    nb::dict kw = frame_base_kwargs(x, y, continuous, categorical, threshold, min_samples, max_depth);
    // target_continuous is given to the check on its own and kept out of kw, because kw is what
    // goes on to the base class's init.
    check_parameters(self, kCorrelationSettings, kw, {{"target_continuous", target_continuous}});
    init_base(S.corr, self, kw, kwargs, true);
    set_measures(self, score_feature, bias_params, cont_cont, cat_cat, cat_cont, binary_cont, x);
    const bool s_cat = in_categorical(self, score_feature), t_cont = ql::truth(target_continuous);
    // Here the kind of the target comes from target_continuous, not from a column of x. A discrete
    // target with a categorical feature gives cat_cat; if just one of the two is discrete, its
    // number of values decides; two continuous ones keep cont_cont.
    nb::object measure = cont_cont;
    if (s_cat && !t_cont) measure = cat_cat;
    else if (s_cat) measure = by_arity(self, cat_set_size(self, score_feature));
    else if (!t_cont) {
        // Takes the first column of y by position, so y has to be a two-dimensional pandas frame.
        // Missing values count as a value of their own: a target holding 0, 1 and NaN has 3 values
        // and so gets cat_cont_measure.
        nb::object target = y.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)];
        measure = by_arity(self, ql::to_long(target.attr("nunique")(nb::arg("dropna") = false)));
    }
    self.attr("measure") = measure;
}

bool corr_is_split(nb::handle self, nb::handle acolumn) {
    if (!is_split_base(S.corr, self, acolumn)) return false;
    // Unlike the proxy tree, this one does not exclude the protected column itself.
    return !compare(acolumn, self.attr("score_feature"), Py_EQ);
}

// Applies the measure to each group separately and compares the two results. Rows that neither
// mask selects have no influence, and a row that both select counts in both.
nb::object corr_diff_abs(nb::handle self, nb::handle x_mask, nb::handle y_mask, nb::handle mask_priv,
                         nb::handle mask_unpriv) {
    const bool s_cat = in_categorical(self, self.attr("score_feature"));
    nb::object m = self.attr("measure");
    // Plain arrays make the boolean masks select by position, whatever index the incoming pandas
    // objects carry.
    nb::object xs = np().attr("asarray")(x_mask), ys = np().attr("asarray")(y_mask);
    nb::object p = bool_array(mask_priv), u = bool_array(mask_unpriv);
    nb::object a = s_cat ? value_of(m(xs[p], ys[p])) : value_of(m(ys[p], xs[p]));
    nb::object b = s_cat ? value_of(m(xs[u], ys[u])) : value_of(m(ys[u], xs[u]));
    // The difference is taken between signed associations. With 0.6 for the privileged and -0.2
    // for the unprivileged rows the score is 0.8, where comparing absolute values would give 0.4.
    return abs_value(a - b);
}

// Membership masks of the two groups over one node's rows. They need not be complements: a row
// whose protected value is in neither group is false in both.
struct Groups {
    nb::object priv, unpriv;
};

Groups node_groups(nb::handle self, nb::handle anode) {
    nb::object bp = self.attr("bias_params");
    // The protected column is read through the node's mask, so the flags line up row by row with
    // the other columns fetched for the same node.
    nb::object prot = self.attr("get_x_masked_feature")(anode, bp.attr("protected"));
    return {group_flags(prot, bp.attr("privileged")), group_flags(prot, bp.attr("unprivileged"))};
}

nb::object corr_score(nb::handle self, nb::handle anode) {
    Groups g = node_groups(self, anode);
    // Looked up on self, so a subclass that overrides corr_diff_abs changes the score. corr_split
    // does the same for its sides.
    return self.attr("corr_diff_abs")(nb::arg("x_mask") = self.attr("get_x_masked_feature")(anode, self.attr("score_feature")),
                                      nb::arg("y_mask") = self.attr("get_y_masked_feature")(anode),
                                      nb::arg("mask_priv") = g.priv, nb::arg("mask_unpriv") = g.unpriv);
}

nb::object corr_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                      nb::handle split_value, nb::handle split_symbol) {
    nb::object xs = self.attr("get_x_masked_feature")(anode, self.attr("score_feature"));
    nb::object ys = self.attr("get_y_masked_feature")(anode);
    SplitFlags f = split_flags(self, anode, split_feature, split_function, split_value, split_symbol);
    if (f.nl < 2 || f.nr < 2) return nb::none();
    // The groups are worked out once for the node and then cut with each side's mask, so the
    // values, targets and group flags of a side keep the same row order.
    Groups g = node_groups(self, anode);
    nb::object diff = self.attr("corr_diff_abs");
    auto side = [&](nb::handle k) {
        return diff(nb::arg("x_mask") = xs[k], nb::arg("y_mask") = ys[k], nb::arg("mask_priv") = g.priv[k],
                    nb::arg("mask_unpriv") = g.unpriv[k]);
    };
    nb::object left = side(f.lhs), right = side(f.rhs);
    log_split(self, split_feature, split_symbol, split_value, f.nl, f.nr, left, right);
    return larger_side(self, left, right, f.nl, f.nr);
}

// Turns a mask into 1.0 and 0.0 per row, the form in which the sweeps hand group membership and
// positive outcomes to the kernels.
std::vector<double> flags_of(nb::handle flags) {
    std::vector<double> d;
    as_doubles(bool_array(flags), d);
    return d;
}

nb::object corr_candidates(nb::handle self, nb::handle anode, nb::handle, nb::handle values, nb::handle candidates,
                           const char *symbol) {
    // The sweep calls neither of the two methods named here but computes their result directly, so
    // a change to corr_diff_abs has to be repeated in the lambda below.
    if (!sweepable(self, S.corr, {"score_split", "corr_diff_abs"}) || !pearson_measure(self.attr("measure")))
        return nb::none();
    std::vector<double> x, y;
    if (!as_doubles(self.attr("get_x_masked_feature")(anode, self.attr("score_feature")), x) ||
        !as_doubles(self.attr("get_y_masked_feature")(anode), y) || x.size() != y.size())
        return nb::none();
    Groups g = node_groups(self, anode);
    std::vector<double> p = flags_of(g.priv), u = flags_of(g.unpriv);
    Sides s = sweep_sides(values, candidates, std::string(symbol) == "<=");
    if (!s.ok || s.bucket.size() != x.size() || p.size() != x.size()) return nb::none();
    SideSums<6> sp, su;
    {
        ql::NoGilFor nogil(x.size());
        // One pass per group over the same sides: the first counts the privileged rows, the second
        // the unprivileged ones. Both use the same s, so index i means the same candidate in sp
        // and su.
        sp = pearson_sums(s, x, y, p.data());
        su = pearson_sums(s, x, y, u.data());
    }
    return emit_scores(self, sp, [&](size_t i) {
        // Subtracts the signed correlations before taking the absolute value, as corr_diff_abs
        // does.
        return std::pair{nb::float_(std::fabs(pearson_from_sums(sp.left[i]) - pearson_from_sums(su.left[i]))),
                         nb::float_(std::fabs(pearson_from_sums(sp.right[i]) - pearson_from_sums(su.right[i])))};
    });
}

nb::str corr_title(nb::handle self) {
    return cat({nb::str("Correlation RCA Decision Tree "), self.attr("score_feature")});
}

// ---- skew tree -------------------------------------------------------------------------------------

void skew_init(nb::handle self, nb::object x, nb::object y, nb::object score_feature, nb::object bias_params,
               nb::object continuous, nb::object categorical, nb::object threshold, nb::object min_samples,
               nb::object max_depth, nb::kwargs kwargs) {
    nb::dict kw = frame_base_kwargs(x, y, continuous, categorical, threshold, min_samples, max_depth);
    check_parameters(self, kSkewSettings, kw);
    init_base(S.skew, self, kw, kwargs, true);
    // This tree compares rates and has no measure to choose, so it stores these two attributes
    // directly instead of calling set_measures.
    self.attr("bias_params") = bias_params;
    self.attr("score_feature") = score_feature;
}

bool skew_is_split(nb::handle self, nb::handle acolumn) {
    if (!is_split_base(S.skew, self, acolumn)) return false;
    // As in the correlation tree, the protected column itself is not ruled out here.
    return !compare(acolumn, self.attr("score_feature"), Py_EQ);
}

nb::object skew_calculation(nb::handle self, nb::handle y_mask, nb::handle mask_priv, nb::handle mask_unpriv) {
    nb::object pos = bool_array(np().attr("equal")(np().attr("asarray")(y_mask),
                                                      self.attr("bias_params").attr("positive_outcome_label")));
    nb::object p = bool_array(mask_priv), u = bool_array(mask_unpriv);
    nb::object land = np().attr("logical_and");
    const double up = double(count_true(land(u, pos))), un = double(count_true(u));
    const double pp = double(count_true(land(p, pos))), pn = double(count_true(p));
    // The order is unprivileged positives, unprivileged rows, privileged positives, privileged
    // rows. The sums in skew_candidates are passed in the same order.
    return nb::float_(rate_gap(up, un, pp, pn));
}

nb::object skew_score(nb::handle self, nb::handle anode) {
    Groups g = node_groups(self, anode);
    // Called through self so that an override of skew_calculation takes effect, both here and in
    // skew_split.
    return self.attr("skew_calculation")(nb::arg("y_mask") = self.attr("get_y_masked_feature")(anode),
                                         nb::arg("mask_priv") = g.priv, nb::arg("mask_unpriv") = g.unpriv);
}

nb::object skew_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                      nb::handle split_value, nb::handle split_symbol) {
    nb::object ys = self.attr("get_y_masked_feature")(anode);
    SplitFlags f = split_flags(self, anode, split_feature, split_function, split_value, split_symbol);
    // The limit of two rows per side is kept in line with emit_scores, so the single split and the
    // sweep leave out the same candidates.
    if (f.nl < 2 || f.nr < 2) return nb::none();
    Groups g = node_groups(self, anode);
    nb::object calc = self.attr("skew_calculation");
    auto side = [&](nb::handle k) {
        return calc(nb::arg("y_mask") = ys[k], nb::arg("mask_priv") = g.priv[k], nb::arg("mask_unpriv") = g.unpriv[k]);
    };
    nb::object left = side(f.lhs), right = side(f.rhs);
    log_split(self, split_feature, split_symbol, split_value, f.nl, f.nr, left, right);
    return larger_side(self, left, right, f.nl, f.nr);
}

nb::object skew_candidates(nb::handle self, nb::handle anode, nb::handle, nb::handle values, nb::handle candidates,
                           const char *symbol) {
    // There is no test of a measure as in the other sweeps, since this score does not depend on
    // one. The two names are the methods whose work the sweep replaces.
    if (!sweepable(self, S.skew, {"score_split", "skew_calculation"})) return nb::none();
    nb::object ys = np().attr("asarray")(self.attr("get_y_masked_feature")(anode));
    // The targets are compared with the label first and just the resulting flags become doubles,
    // so text labels can be swept too.
    std::vector<double> pos = flags_of(np().attr("equal")(ys, self.attr("bias_params").attr("positive_outcome_label")));
    Groups g = node_groups(self, anode);
    std::vector<double> p = flags_of(g.priv), u = flags_of(g.unpriv);
    Sides s = sweep_sides(values, candidates, std::string(symbol) == "<=");
    if (!s.ok || s.bucket.size() != pos.size() || p.size() != pos.size()) return nb::none();
    SideSums<4> sums;
    {
        ql::NoGilFor nogil(pos.size());
        // The kernel takes the privileged flags before the unprivileged ones, while rate_gap takes
        // the unprivileged counts first. Keep the two orders apart when editing.
        sums = quor::kernels::skew_sums(s, pos, p, u);
    }
    return emit_scores(self, sums, [&](size_t i) {
        const auto &l = sums.left[i], &r = sums.right[i];
        // The four sums of a side are unprivileged positives, unprivileged rows, privileged
        // positives and privileged rows, the order in which skew_calculation passes its counts.
        return std::pair{nb::float_(rate_gap(l[0], l[1], l[2], l[3])), nb::float_(rate_gap(r[0], r[1], r[2], r[3]))};
    });
}

nb::str skew_title(nb::handle self) { return cat({nb::str("Skew RCA Decision Tree "), self.attr("score_feature")}); }

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.bias_decision_trees", m) {
    nb::object base = ql::imp("quor_lumbrel.core.algorithms.abstract_decision_tree").attr("QuorBaseDecisionTree");
    nb::object measures = ql::imp("quor_lumbrel.core.measures");
    // These objects become the default arguments below. They come from the same module that the
    // references in State name, so a tree built with the defaults passes the identity test and can
    // be swept.
    nb::object pearsons = measures.attr("pearsons"), cramersv = measures.attr("cramersv"),
               rankbiserial = measures.attr("rankbiserial"), pointbiserial = measures.attr("pointbiserial");
    // Shared docstring for calculate_score of the correlation and skew trees, attached at the end
    // of the module body. The proxy tree has its own text.
    nb::str doc("Returns a score for this node.");

    ql::Class proxy("QuorProxyDecisionTree", m);
    proxy.bases({base}).doc(
        "Mask tree that finds the segments where the feature `score_feature` is a proxy for `y` (typically the "
        "protected attribute).\n\n"
        "A segment scores the absolute association of `score_feature` with `y` by the measure their kinds call for "
        "(`cont_cont_measure`, `cat_cat_measure`, `cat_cont_measure` or `binary_cont_measure`); `bias_params` "
        "names the protected column, which is not split on. Segments past `threshold` are findings.");
    proxy.method("__init__", &proxy_init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("score_feature"),
                 nb::arg("bias_params"), nb::arg("cont_cont_measure") = pearsons, nb::arg("cat_cat_measure") = cramersv,
                 nb::arg("cat_cont_measure") = rankbiserial, nb::arg("binary_cont_measure") = pointbiserial,
                 nb::arg("continuous") = nb::none(), nb::arg("categorical") = nb::none(), nb::arg("threshold") = 0.5,
                 nb::arg("min_samples") = 2, nb::arg("max_depth") = -1, nb::arg("split_on_features") = nb::none(),
                 nb::arg("kwargs"));
    proxy.method("is_split_feature", &proxy_is_split, nb::arg("self"), nb::arg("acolumn"),
        "Whether the tree may split on the column `acolumn`: neither the protected column nor `score_feature`.");
    proxy.method("calculate_score", &proxy_score, nb::arg("self"), nb::arg("anode"),
        "The absolute association of `score_feature` with `y` on the rows of node `anode` (None where it is NaN).");
    // Registers both ways of scoring: one split at a time, and all candidates of a column at once.
    // The second may decline with None, so the first has to stay complete.
    declare_split_hook(proxy, &proxy_split);
    declare_candidate_scorer(proxy, &proxy_candidates);
    proxy.method("get_title", &proxy_title, nb::arg("self"),
        "The title of the tree: the proxy tree and its `score_feature`.");
    // Built from the same table that proxy_init checks against, so the published constraints and
    // the enforced ones cannot drift apart.
    proxy.attr("_parameter_constraints", constraints_table(kProxySettings));
    // release gives up ownership without dropping the reference, so the bare handle in State keeps
    // pointing to a live class. It must be set before an instance is made, because proxy_init
    // passes it to init_base.
    S.proxy = proxy.build().release();

    ql::Class corr("QuorCorrelationDecisionTree", m);
    corr.bases({base}).doc(
        "Mask tree that finds the segments where the association of `score_feature` with the target differs "
        "between the privileged and the unprivileged rows.\n\n"
        "The groups come from `bias_params`; the measure is chosen by the kinds of the feature and the target "
        "(`target_continuous`). Segments whose absolute difference passes `threshold` are findings.");
    corr.method("__init__", &corr_init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("score_feature"),
                nb::arg("bias_params"), nb::arg("cont_cont_measure") = pearsons, nb::arg("cat_cat_measure") = cramersv,
                nb::arg("cat_cont_measure") = rankbiserial, nb::arg("binary_cont_measure") = pointbiserial,
                nb::arg("continuous") = nb::none(), nb::arg("categorical") = nb::none(),
                nb::arg("target_continuous") = false, nb::arg("threshold") = 0.5, nb::arg("min_samples") = 2,
                nb::arg("max_depth") = -1, nb::arg("kwargs"));
    corr.method("is_split_feature", &corr_is_split, nb::arg("self"), nb::arg("acolumn"), docs::kSplitButScoreFeature);
    corr.method("corr_diff_abs", &corr_diff_abs, nb::arg("self"), nb::arg("x_mask"), nb::arg("y_mask"),
                nb::arg("mask_priv"), nb::arg("mask_unpriv"),
                    "The absolute difference of the association of the values `x_mask` with the targets `y_mask` "
                    "between the rows that `mask_priv` and `mask_unpriv` select.");
    // Declared without a docstring, since the loop near the end of the module body sets it.
    corr.method("calculate_score", &corr_score, nb::arg("self"), nb::arg("anode"));
    declare_split_hook(corr, &corr_split);
    declare_candidate_scorer(corr, &corr_candidates);
    corr.method("get_title", &corr_title, nb::arg("self"),
        "The title of the tree: the correlation tree and its `score_feature`.");
    corr.attr("_parameter_constraints", constraints_table(kCorrelationSettings));
    S.corr = corr.build().release();

    ql::Class skew("QuorSkewDecisionTree", m);
    skew.bases({base}).doc(
        "Mask tree that finds the segments where the positive-outcome rates of the privileged and the "
        "unprivileged rows differ most.\n\n"
        "The groups and the positive outcome come from `bias_params`; segments whose rate gap passes `threshold` "
        "are findings.");
    skew.method("__init__", &skew_init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("score_feature"),
                nb::arg("bias_params"), nb::arg("continuous") = nb::none(), nb::arg("categorical") = nb::none(),
                nb::arg("threshold") = 0.5, nb::arg("min_samples") = 2, nb::arg("max_depth") = -1, nb::arg("kwargs"));
    skew.method("is_split_feature", &skew_is_split, nb::arg("self"), nb::arg("acolumn"), docs::kSplitButScoreFeature);
    skew.method("calculate_score", &skew_score, nb::arg("self"), nb::arg("anode"));
    skew.method("skew_calculation", &skew_calculation, nb::arg("self"), nb::arg("y_mask"), nb::arg("mask_priv"),
                nb::arg("mask_unpriv"),
                    "The absolute gap between the positive-outcome rates of the unprivileged (`mask_unpriv`) and the "
                    "privileged (`mask_priv`) rows of the targets `y_mask` (a group without rows has rate 0).");
    declare_split_hook(skew, &skew_split);
    declare_candidate_scorer(skew, &skew_candidates);
    skew.method("get_title", &skew_title, nb::arg("self"),
        "The title of the tree: the skew tree and its `score_feature`.");
    skew.attr("_parameter_constraints", constraints_table(kSkewSettings));
    S.skew = skew.build().release();

    // Runs after the classes are built because it changes the finished function objects.
    for (nb::handle cls : {S.corr, S.skew}) nb::getattr(cls, "calculate_score").attr("__doc__") = doc;
    m.attr("QuorProxyDecisionTree") = S.proxy;
    m.attr("QuorCorrelationDecisionTree") = S.corr;
    m.attr("QuorSkewDecisionTree") = S.skew;
    // Comes last, when the module already holds all three classes.
    quor::trees::fill_mask_tree_hints(m);
}
