// quor_lumbrel.core.algorithms.decisiontree: the issue trees. Each node is an
// object of the tree's concrete class over a shared feature table; a node
// scores its rows, searches the best split over every column and makes one
// child per split value, until its score passes the threshold or it is too
// small. The proxy tree scores the association of one feature with `y`, the
// correlation tree the difference of that association between the protected
// groups, the skew tree the difference of positive rates between them.
//
// Every operation is an overridable method looked up on the node; the skew
// scores have a native sweep used when the node's class keeps the defaults.
#include "ql/checked.h"
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "quor_lumbrel/core/measures/kernels.h"
#include "quor_lumbrel/core/measures/pairs.h"
#include "kernels/tree_scores.h"
#include "ql/kernel_glue.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/algorithms/tree_hints.h"

#include <limits>

namespace {
namespace nb = nanobind;
using quor::trees::debug;
using quor::trees::debug_on;
using quor::trees::Column;
using quor::trees::Scores;
using quor::trees::SplitColumn;
constexpr const char *kMod = "quor_lumbrel.core.algorithms.decisiontree";
using quor::trees::kNaN;
using quor::trees::kInf;

// The classes' own hooks, set once by the module body and compared by
// identity: a native scorer stands for a hook only while a node keeps it.
PyObject *g_skew_continuous = nullptr;
PyObject *g_skew_categorical = nullptr;
PyObject *g_skew_masked = nullptr;
PyObject *g_proxy_continuous = nullptr;
PyObject *g_corr_continuous = nullptr;

// Python modules that this code calls into: pandas for the distinct values of a column, and the
// measures module for the default measure functions. The same measure objects are compared by
// identity in pearson_rows.
struct State {
    ql::Ref pd{"pd", "pandas"};
    ql::Ref measures{"measures", "quor_lumbrel.core.measures.measures"};
};
ql::ModuleState<State> S(kMod);

// Declared ahead because pearson_rows needs the column's kind before the proxy section defines
// this.
bool in_categorical(nb::handle self, Py_ssize_t col);
Py_ssize_t ssize(nb::handle h) { return Py_ssize_t(nb::len(h)); }
double as_double(nb::handle h) { return ql::to_double(h); }
// Python's own `>`, so scores and thresholds of any comparable type work, and an exception raised
// by the comparison is passed on. The test is strict: a score of 0.5 does not pass a threshold of
// 0.5, and a NaN score passes none.
bool gt(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}
nb::object abs_value(nb::handle measure_result) {
    return nb::float_(std::fabs(as_double(measure_result.attr("value"))));
}

// ---- BaseDecisionTree ----------------------------------------------------------

void base_init(nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth,
               nb::handle min_samples, nb::handle max_depth, nb::handle build, nb::handle segment_name) {
    // The order matters. The node's fields come first, then the measure, which the proxy and
    // correlation scores read, then the score, which the leaf test of the issue trees reads, and
    // growth comes last. With `build` false the node is scored but gets no children here.
    quor::trees::init_node(self, x, y, mask, depth, min_samples, max_depth, segment_name, "split_items", nb::list());
    self.attr("initialize_score_measure")();
    nb::setattr(self, "score", self.attr("calculate_score")());
    if (ql::truth(build)) quor::trees::expand(self, segment_name);
}

// Strictly fewer: with min_samples at 2 a node of two rows may still be split, and a node of one
// row may not.
bool base_isleaf(nb::handle self) {
    return ql::to_long(self.attr("number_of_samples")) < ql::to_long(self.attr("min_samples"));
}

// The text of a split value in a rule: its printed form, the decoded label of
// an encoded column, and for a category clause a quoted literal unless it is numeric.
std::string value_text(nb::handle self, nb::handle label, nb::handle v, bool quote) {
    nb::object s = ql::to_str(v);
    nb::object config = nb::getattr(self, "config");
    nb::object encoders = config.attr("get")("encoders");
    if (!encoders.is_none() && ql::truth(encoders) && ql::contains(encoders, label)) {
        // The column may hold its codes as floats, so 2.0 is made the integer 2 before it is
        // decoded. The encoder takes and returns a sequence, hence the list of one and the [0].
        nb::object code = ql::builtin("int")(v);
        s = ql::to_str(encoders[label].attr("inverse_transform")(ql::to_list(nb::make_tuple(code)))[0]);
    }
    std::string t = nb::cast<std::string>(s);
    // Python's isnumeric is true only for text made wholly of numeric characters, so 12 stays bare
    // while a text with a sign or a decimal point is quoted. Empty text is quoted too, since a
    // bare clause would then have nothing after its symbol.
    if (quote && !(t.size() && ql::truth(s.attr("isnumeric")()))) t = quor::trees::text_literal(t, '"');
    return t;
}

// Works on the full table, not on the node's rows: the new condition is joined with the node's own
// mask, so a child's mask has the length of x and can only select rows its parent has.
nb::object child_mask(nb::handle self, Py_ssize_t col, const char *symbol, nb::handle v) {
    nb::object column = quor::trees::column_at(self.attr("x"), col);
    // Every symbol other than `<=` and `>` is taken as equality, so a new kind of clause needs its
    // own case here.
    const int op = !std::strcmp(symbol, "<=") ? Py_LE : !std::strcmp(symbol, ">") ? Py_GT : Py_EQ;
    return quor::trees::np().attr("logical_and")(self.attr("mask"), quor::trees::row_mask(column, v, op));
}

// Builds and appends one child (the node's create_split_node).
void create_split_node(nb::handle self, nb::handle cls, nb::handle label, nb::handle v, const char *symbol,
                       bool quote, nb::object mask) {
    // The child's rule clause is the column's name, the symbol and the printed value. The mask was
    // already worked out while the split was checked, so it is passed in instead of being computed
    // again.
    quor::trees::make_child(self, cls, quor::trees::clause_text(quor::trees::name_token(label), symbol,
                                                                value_text(self, label, v, quote)),
                            mask);
}

// The callback given to the engine decides on the split of one node and returns one maker per
// child. An empty list means that the node stays a leaf.
void build_decision_tree(nb::handle self) {
    quor::trees::grow(self, [&]() {
        std::vector<quor::trees::Maker> make;
        // Set before any early return, so a node that is not split has an empty list. collect
        // recognises a leaf by exactly that.
        nb::setattr(self, "children", nb::list());
        if (ql::truth(self.attr("isleaf")())) return make;
        auto [score, col, items] = quor::trees::take_best_split(self, "split_items", "(score, column, items)");
        nb::object x = self.attr("x");
        nb::object label = col.is_none() ? nb::object(nb::none()) : quor::trees::label_at(x, col);
        debug("Best split is for feature ", label, " for values ", items, " with score ", score);
        // Zero is what the split scorers start from and return when no part qualified, so a best
        // score of zero means that no split shows any issue.
        if (ql::truth(self.attr("stop_split")()) || as_double(score) == 0.0) return make;
        if (col.is_none() || nb::len(items) == 0) return make;  // the search found no split
        // Children get the node's runtime class, so the hooks a Python subclass overrides stay in
        // force all the way down the tree.
        nb::object cls = nb::borrow(nb::handle((PyObject *)Py_TYPE(self.ptr())));
        const Py_ssize_t c = ql::to_long(col);
        // (symbol, value, quote) of each child, in order
        struct Spec { const char *symbol; nb::object value; bool quote; nb::object mask; };
        std::vector<Spec> specs;
        nb::list values = ql::to_list(items);
        // The number of items tells the two kinds of split apart. A list such as [3.5] is a
        // threshold and gives `<= 3.5` and `> 3.5`; a list such as [a, b, c] is a set of
        // categories and gives three equality children. This relies on IssueSearch not offering a
        // categorical column with a single value.
        if (nb::len(values) == 1) {
            specs.push_back({"<=", values[0], false, nb::object()});
            specs.push_back({">", values[0], false, nb::object()});
        } else {
            for (nb::handle v : values) specs.push_back({"==", nb::borrow(v), true, nb::object()});
        }
        // A child that keeps every row of its parent would repeat the parent's
        // split for ever (a threshold at the node's largest value, or a
        // category next to a missing value): such a split is not made.
        const long long rows = ql::to_long(self.attr("number_of_samples"));
        // Every child is checked before any is made, and one full child cancels the whole split.
        // In a node of 100 rows whose largest value is 9, a cut at 9 gives a `<= 9` child of 100
        // rows, so the node stays a leaf.
        for (Spec &s : specs) {
            s.mask = child_mask(self, c, s.symbol, s.value);
            if (ql::to_long(s.mask.attr("sum")()) == rows) return make;
        }
        // The makers are returned to the engine and run after this callback has ended. They
        // therefore hold a counted reference to the node and copies of the class, the label and
        // the spec, not references to locals.
        nb::object node = nb::borrow(self);
        for (Spec &s : specs)
            make.push_back([node, cls, label, s]() { create_split_node(node, cls, label, s.value, s.symbol, s.quote, s.mask); });
        return make;
    });
}

// get_segments / get_all_segments without recursion: a pre-order walk.
nb::dict collect(nb::handle self, bool valid_only) {
    nb::dict out;
    // The callback answers true for a node it passes over, so the walk goes on below it, and false
    // for one it has taken, so nothing beneath a reported segment is reported again.
    quor::trees::preorder(self, [&](nb::handle node) {
        const bool take = valid_only ? ql::truth(node.attr("is_valid_segment")()) : nb::len(nb::object(node.attr("children"))) == 0;
        if (!take) return true;
        nb::object name = node.attr("segment_name");
        // The root's rule is empty by default and would make a poor key, so it is listed as "all".
        // The masks are the nodes' own and span the full table.
        out[nb::len(name) ? name : nb::object(nb::str("all"))] = node.attr("mask");
        return false;
    });
    return out;
}

// ---- QuorBaseDecisionTree ------------------------------------------------------

// Distinct values in order of first appearance (pandas unique), as a list.
nb::list distinct(nb::handle values) { return ql::to_list(S.pd().attr("unique")(quor::trees::np().attr("asarray")(values))); }

// A group or class value is unset only when it is None: 0, "" and False are
// values. A missing one is the first distinct value other than the given one.
nb::object pick_other(nb::handle values, nb::handle other, const char *what) {
    // With no `other`, or None, the first value is returned. With values [0, 1] and other 0 the
    // answer is 1. If the given value is the only one there is, nothing can be paired with it and
    // the loop falls through to the error.
    for (nb::handle v : values) {
        if (other.is_valid() && !other.is_none() && ql::compare(v, other, Py_EQ)) continue;
        return nb::borrow(v);
    }
    throw nb::value_error((std::string("no value left to pick as ") + what).c_str());
}

// Fills in a pair of config entries from the data. When both are given, `source` is not read and
// config is left alone; when one is given, only the other is picked.
void resolve_pair(nb::dict config, const char *first, const char *second, nb::handle source) {
    nb::object a = config.contains(first) ? nb::object(config[first]) : nb::object(nb::none());
    nb::object b = config.contains(second) ? nb::object(config[second]) : nb::object(nb::none());
    if (a.is_none() || b.is_none()) {
        nb::list values = distinct(source);
        if (!a.is_none()) b = pick_other(values, a, second);
        else if (!b.is_none()) a = pick_other(values, b, first);
        else {
            // With both unset, the first value seen becomes `second` and the next one `first`. A
            // target that starts 0, 1, 1 therefore gets negative_class 0 and positive_class 1. The
            // result depends on row order, not on the size of the values.
            b = pick_other(values, nb::handle(), second);
            nb::list rest;
            bool dropped = false;
            for (nb::handle v : values) {
                // `b` is one of the objects in this very list, so it can be dropped by identity.
                // That also works for a value that does not equal itself, such as NaN.
                if (!dropped && v.ptr() == b.ptr()) { dropped = true; continue; }
                rest.append(v);
            }
            a = pick_other(rest, nb::handle(), first);
        }
        // Written back because quor_init reads the resolved values from config and not from a
        // return value.
        config[first] = a;
        config[second] = b;
    }
}

// Returns the entry and stores the fallback when the key is absent, so config ends up holding the
// value in use. A key that is present with None counts as set, and None is returned.
nb::object config_get(nb::dict config, const char *key, nb::handle fallback) {
    if (!config.contains(key)) config[key] = fallback;
    return config[key];
}

void quor_init(nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth, nb::handle min_samples,
               nb::handle max_depth, nb::handle build, nb::handle segment_name, nb::kwargs kwargs) {
    // This is the same dict object, not a copy. Every default filled in below therefore also shows
    // in self.config, where value_text later looks for the encoders.
    nb::dict config = kwargs;
    nb::setattr(self, "config", config);
    nb::object m = S.measures.get();
    // Each keyword names an attribute of the node and the function of the measures module used
    // when the caller gives none. get_measure of the concrete trees chooses among these four
    // attributes.
    const char *measures[][2] = {{"cont_cont_measure", "pearsons"}, {"cat_cat_measure", "cramersv"},
                                 {"cat_cont_measure", "rankbiserial"}, {"binary_cont_measure", "pointbiserial"}};
    for (auto &[key, fn] : measures) nb::setattr(self, key, config_get(config, key, m.attr(fn)));
    quor::trees::resolve_kinds(self, x, config);
    nb::setattr(self, "threshold", config_get(config, "threshold", nb::float_(0.5)));
    nb::setattr(self, "score_feature", config_get(config, "score_feature", nb::none()));
    nb::object cols = x.attr("columns");
    // Without a `protected` argument the first column of x is the protected one. It is stored
    // before the groups are resolved, since their default values are read from that column.
    nb::setattr(self, "protected", config.contains("protected") ? nb::object(config["protected"]) : nb::object(cols[0]));
    config["protected"] = self.attr("protected");
    // When both groups are given, an empty list stands in for the column, so the protected column
    // is not looked up in x just to be ignored.
    resolve_pair(config, "privileged", "unprivileged",
                 (config.contains("privileged") && !config["privileged"].is_none() &&
                  config.contains("unprivileged") && !config["unprivileged"].is_none())
                     ? nb::object(nb::list())
                     : nb::object(x[self.attr("protected")]));
    nb::setattr(self, "privileged", config["privileged"]);
    nb::setattr(self, "unprivileged", config["unprivileged"]);
    resolve_pair(config, "positive_class", "negative_class", y);
    nb::setattr(self, "positive_class", config["positive_class"]);
    nb::setattr(self, "negative_class", config["negative_class"]);
    // This has to stay last: it scores the node and may grow the whole tree, which reads the
    // measures, the threshold, the groups and the classes set above.
    base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name);
}

// Position of score_feature among the columns of x, or -1.
Py_ssize_t feature_position(nb::handle self) {
    nb::object sf = self.attr("score_feature");
    if (sf.is_none()) return -1;
    Py_ssize_t i = 0;
    for (nb::handle l : quor::trees::labels(self.attr("x"))) {
        // get_loc is asked only after a label has matched, so a score_feature that is not a column
        // gives -1 and not a KeyError.
        if (ql::compare(l, sf, Py_EQ)) return ql::to_long(self.attr("x").attr("columns").attr("get_loc")(sf));
        ++i;
    }
    return -1;
}

// Without a usable score_feature only score_measure is set, to None, and score_feature_idx is left
// untouched. The methods that need a measure test score_measure for None, by way of
// require_feature or directly.
void initialize_score_measure(nb::handle self) {
    const Py_ssize_t idx = feature_position(self);
    if (idx < 0) {
        nb::setattr(self, "score_measure", nb::none());
        return;
    }
    nb::setattr(self, "score_feature_idx", nb::int_(idx));
    // Looked up on the node, so the concrete tree chooses the measure. SkewIssueDecisionTree
    // inherits the version that returns None and scores without a measure.
    nb::object measure = self.attr("get_measure")(idx);
    nb::setattr(self, "score_measure", measure);
    nb::object name = measure.is_none() ? nb::object(nb::none()) : nb::object(measure.attr("__name__"));
    debug("Scoring for feature ", self.attr("score_feature"), " with index ", idx, " using measure ", name);
}

// A score past the threshold ends growth: the issue is found and the node need not be narrowed
// further. A NaN score does not pass, so such a node may still be split.
bool quor_isleaf(nb::handle self) {
    if (base_isleaf(self)) return true;
    return gt(self.attr("score"), self.attr("threshold"));
}

// The size is tested again because being a leaf is not enough. With a threshold of 0.5 and
// min_samples 30, a node of 12 rows scoring 0.9 is a leaf but is not reported.
bool quor_is_valid_segment(nb::handle self) {
    return gt(self.attr("score"), self.attr("threshold")) &&
           ql::to_long(self.attr("number_of_samples")) >= ql::to_long(self.attr("min_samples"));
}

// ---- native skew sweep -----------------------------------------------------------

// The per-row group and outcome flags of a node, as _score_masked_segment makes them.
using quor::kernels::SkewRows;
SkewRows skew_rows(nb::handle self, nb::handle frame, nb::handle y) {
    nb::object np = quor::trees::np();
    nb::object prot = frame[self.attr("protected")];
    SkewRows r;
    // isin accepts a single value as well as a list, so a group may be made of several values of
    // the protected column. A row in neither group has both flags false.
    r.priv = quor::trees::bools(np.attr("isin")(prot, self.attr("privileged")));
    r.unpriv = quor::trees::bools(np.attr("isin")(prot, self.attr("unprivileged")));
    r.pos = quor::trees::bools(quor::trees::row_mask(y, self.attr("positive_class"), Py_EQ));
    // The kernel reads the three flag vectors side by side by row, so y and the protected column
    // must have equal lengths before anything is scored.
    ql::require_length(Py_ssize_t(r.pos.size()), Py_ssize_t(r.priv.size()), "y");
    ql::require_length(Py_ssize_t(r.unpriv.size()), Py_ssize_t(r.priv.size()), "protected column");
    return r;
}

double masked_skew(const SkewRows &r, nb::handle mask) {
    // The mask must count the same rows as the flags: the node's rows when they came from x_mask,
    // all rows when they came from x. The length is checked first, and the Python mask is turned
    // into plain bytes before the interpreter lock may be let go.
    quor::trees::require_mask_length(mask, Py_ssize_t(r.priv.size()));
    std::vector<uint8_t> sel = quor::trees::bools(mask);
    ql::NoGilFor nogil(sel.size());
    return quor::kernels::skew_of(r, sel);
}

// Scores of every candidate of one continuous column from one sort.
std::vector<double> sweep_skew(const SkewRows &r, const std::vector<double> &values, const std::vector<size_t> &order,
                               const std::vector<double> &cands) {
    ql::require_length(Py_ssize_t(values.size()), Py_ssize_t(r.priv.size()), "column");
    ql::NoGilFor nogil(values.size());
    return quor::kernels::skew_sweep(r, values, order, cands);
}

// Stands for skew_split_categorical: the column is turned into integer codes once, and all its
// categories are scored in one pass instead of one hook call per category.
double skew_categorical_native(const SkewRows &r, nb::handle column) {
    ql_measures::Codes codes = ql_measures::factorize(column);
    ql::require_length(Py_ssize_t(codes.code.size()), Py_ssize_t(r.priv.size()), "column");
    ql::NoGilFor nogil(codes.code.size());
    return quor::kernels::skew_by_code(r, codes.code, codes.levels);
}

// ---- native Pearson sweep ------------------------------------------------------------
// With the library's own Pearson measure, the candidates of a continuous
// column are screened from moments over one sort of the column
// (kernels/tree_scores.h); only those that can win are computed exactly, by
// the measure's own kernel, so scores and ties are the measure's.
using quor::kernels::PearsonRows;

// Gathers what the Pearson sweep needs from the node, or returns null where the sweep cannot stand
// for the measure. Null is not an error: IssueScorer::continuous then gives no scores and the
// search falls back to the Python hook. With `groups` set, the flags of the two protected groups
// are added for the correlation tree.
std::unique_ptr<PearsonRows> pearson_rows(nb::handle self, bool groups) {
    nb::object measure = self.attr("score_measure");
    nb::object m = S.measures.get();
    // Compared by identity, so a measure supplied by the caller is not replaced by the native
    // sweep, even if it has the same name. The point-biserial measure is admitted too, since that
    // coefficient is Pearson's with a two-valued variable.
    if (measure.is_none() || (measure.ptr() != m.attr("pearsons").ptr() && measure.ptr() != m.attr("pointbiserial").ptr()))
        return nullptr;
    auto r = std::make_unique<PearsonRows>();
    const Py_ssize_t sf = feature_position(self);
    try {
        r->feat = quor::trees::floats(quor::trees::column_at(self.attr("x_mask"), sf));
        r->target = quor::trees::floats(self.attr("y_mask"));
    } catch (nb::python_error &) {
        return nullptr;  // not numbers: the measure itself will say so
    }
    if (r->feat.size() != r->target.size() || !quor::kernels::centre(*r)) return nullptr;
    // Records the argument order that association and group_difference use for this kind of
    // column, so that the sweep can pass its pairs to the kernel the same way round.
    r->feature_first = in_categorical(self, sf);
    r->groups = groups;
    if (groups) {
        nb::object np = quor::trees::np();
        nb::object prot = self.attr("x_mask")[self.attr("protected")].attr("to_numpy")();
        r->priv = quor::trees::bools(np.attr("isin")(prot, self.attr("privileged")));
        r->unpriv = quor::trees::bools(np.attr("isin")(prot, self.attr("unprivileged")));
        if (r->priv.size() != r->feat.size() || r->unpriv.size() != r->feat.size()) return nullptr;
    }
    return r;
}

// Scores of every candidate: exact ones, and NaN for the candidates that cannot win.
std::vector<double> sweep_pearson(const PearsonRows &r, const std::vector<double> &values, const std::vector<size_t> &order,
                                  const std::vector<double> &cands, long long min_samples) {
    ql::require_length(Py_ssize_t(values.size()), Py_ssize_t(r.feat.size()), "column");
    ql::NoGilFor nogil(values.size());
    return quor::kernels::pearson_sweep(r, values, order, cands, min_samples);
}

// ---- split search ------------------------------------------------------------------
// The issue trees' kind for the engine's split search: every column but the
// protected and score columns; a categorical column is one candidate (all its
// values, one child each), a continuous one is cut at quantiles of its present
// values (a missing value would make every quantile missing and the column
// could never be split).

// The native scorer: the skew sweep, or the Pearson sweep of the proxy and
// correlation trees, each taken only while the node's class keeps the hooks
// the sweep stands for.
struct IssueScorer {
    bool skew_cat = false, skew_cont = false;
    // Null unless the node keeps the proxy or correlation hook and pearson_rows accepted its data.
    std::unique_ptr<PearsonRows> pearson;
    // Filled on first use by skew() and then shared by all columns of the node.
    std::unique_ptr<SkewRows> rows;

    explicit IssueScorer(nb::handle self) {
        // The hooks write a debug line for each part or cut, which a sweep would leave out, so the
        // sweeps are off while debugging is on. Both skew hooks score through
        // _score_masked_segment, hence an override of that alone also turns both skew sweeps off.
        const bool fast = !debug_on() && quor::trees::is_default(self, "_score_masked_segment", g_skew_masked);
        skew_cont = fast && quor::trees::is_default(self, "score_split_continuous", g_skew_continuous);
        skew_cat = fast && quor::trees::is_default(self, "score_split_categorical", g_skew_categorical);
        // The three trees have different functions for this hook, so at most one of skew_cont,
        // proxy_cont and corr_cont can be true for a node.
        const bool proxy_cont = !debug_on() && quor::trees::is_default(self, "score_split_continuous", g_proxy_continuous);
        const bool corr_cont = !debug_on() && quor::trees::is_default(self, "score_split_continuous", g_corr_continuous);
        if (proxy_cont || corr_cont) pearson = pearson_rows(self, corr_cont);
    }
    // The flags depend on the node and not on the column being tried, so they are computed once
    // per search. They are built lazily because a search on another kind of tree does not need
    // them.
    const SkewRows &skew(nb::handle self) {
        if (!rows) rows = std::make_unique<SkewRows>(skew_rows(self, self.attr("x_mask"), self.attr("y_mask")));
        return *rows;
    }
    std::optional<Scores> categorical(nb::handle self, nb::handle column) {
        if (!skew_cat) return std::nullopt;
        // One score, because a categorical column is a single candidate: all its categories
        // together.
        return Scores{nb::float_(skew_categorical_native(skew(self), column))};
    }
    std::optional<Scores> continuous(nb::handle self, const quor::trees::Cuts &cuts) {
        // No value tells the engine to use the hook for each candidate instead. The skew sweep
        // comes first, then the Pearson one.
        std::vector<double> swept;
        if (skew_cont) swept = sweep_skew(skew(self), cuts.values, cuts.sorted.order, cuts.cands);
        else if (pearson) swept = sweep_pearson(*pearson, cuts.values, cuts.sorted.order, cuts.cands, ql::to_long(self.attr("min_samples")));
        else return std::nullopt;
        // One entry per candidate, in the order of the cuts. An entry left empty marks a candidate
        // without a score, so positions still match the candidates.
        Scores out(swept.size());
        for (size_t k = 0; k < swept.size(); ++k)
            if (!std::isnan(swept[k])) out[k] = nb::float_(swept[k]);  // NaN: screened out, below the column's best
        return out;
    }
};

// The state of one search on one node. Members are initialised in the order they are declared, so
// `self` has to stay first: the others read the node through it. The attributes are fetched once
// here and not again for each column.
struct IssueSearch {
    nb::handle self;
    nb::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
    nb::object prot = self.attr("protected"), sf = self.attr("score_feature");
    nb::list items = ql::to_list(self.attr("x_mask").attr("items")());  // (label, node column) by position
    IssueScorer scorer{self};
    // The cuts of the continuous column being tried, replaced by the next such column. scores()
    // reads them only when the column is marked continuous, which happens after they are known to
    // be there.
    std::optional<quor::trees::Cuts> cuts;
    quor::trees::LargestScore best{nb::list()};

    Py_ssize_t columns() const { return ql::to_long(self.attr("number_of_features")); }

    // Prepares one column for the engine. Skip is for columns that take no part in the search,
    // NoSplit for those that do but offer nothing to cut, and Ready means that the candidates and
    // their count are filled in.
    Column column(SplitColumn &c) {
        c.label = items[c.position][0];
        if (ql::compare(c.label, prot, Py_EQ) || (!sf.is_none() && ql::compare(c.label, sf, Py_EQ))) return Column::Skip;
        c.values = items[c.position][1];
        if (ql::contains(categorical, c.label)) {
            debug("Testing split on categorical colummn ", c.label);
            // The values come from the node's rows, so a column with many categories in x may have
            // just one left here. pandas counts a missing value as a value of its own: a column of
            // "a" and gaps has two.
            nb::list values = ql::to_list(c.values.attr("unique")());
            if (nb::len(values) <= 1) {
                debug("No split");
                return Column::NoSplit;
            }
            // The list of categories is wrapped in another list, so that candidate 0 is the whole
            // list and not its first category.
            nb::list one;
            one.append(values);
            c.candidates = one, c.count = 1;
            return Column::Ready;
        }
        // A column listed as neither categorical nor continuous is left out of the search without
        // an error.
        if (!ql::contains(continuous, c.label)) return Column::Skip;
        cuts = quor::trees::quantile_cuts(self, c.label, c.values, false);
        if (!cuts) return Column::NoSplit;
        c.continuous = true;
        // The cuts are kept twice: as plain doubles for native use, and as an array from which the
        // Python hooks and the result take their candidates.
        c.cuts = cuts->cands;
        c.candidates = quor::trees::float_array(cuts->cands);
        c.count = cuts->cands.size();
        debug(c.label, " split values =  ", c.candidates);
        return Column::Ready;
    }
    std::optional<Scores> scores(const SplitColumn &c) {
        return c.continuous ? scorer.continuous(self, *cuts) : scorer.categorical(self, c.values);
    }
    // The fallback when no native score is given. A categorical hook gets only the column's
    // position and finds the values itself; a continuous one also gets the cut. Arguments go by
    // position, so overrides may name them as they like.
    nb::object hook(const SplitColumn &c, size_t i) {
        if (!c.continuous) return self.attr("score_split_categorical")(c.position);
        return self.attr("score_split_continuous")(c.candidate(i), c.position);
    }
    // A cut is wrapped in a list of one, so that the items of a split are a list for both kinds.
    // build_decision_tree depends on that length: [3.5] means two sides, ["a", "b"] means one
    // child per category.
    void offer(const SplitColumn &c, size_t i, nb::object score) {
        debug("Split Score = ", score);
        nb::object item = c.candidate(i);
        if (c.continuous) {
            nb::list one;
            one.append(item);
            item = one;
        }
        best.offer(std::move(score), c.position, item);
    }
    void column_done(const SplitColumn &) {}
};

nb::tuple find_best_split(nb::handle self) {
    // The empty list that `best` starts with stands for a search that found nothing;
    // build_decision_tree checks for it and for a missing column before it makes children.
    IssueSearch search{self};
    quor::trees::search_splits(search);
    return search.best.result();
}

nb::object get_issue_segments_by_feature(nb::handle self) {
    // Tries each valid segment against every column, the protected and score columns included. A
    // segment may be listed under several columns, and a column that passes on none is absent from
    // the result.
    nb::dict segs = ql::checked<nb::dict>(self.attr("get_segments")(), "get_segments()");
    nb::dict out;
    const Py_ssize_t nf = ql::to_long(self.attr("number_of_features"));
    nb::object x = self.attr("x"), threshold = self.attr("threshold");
    for (auto [name, mask] : segs) {
        for (Py_ssize_t col = 0; col < nf; ++col) {
            // The segment's mask spans the full table, as score_segment expects. The skew tree's
            // score_segment ignores the column, so there a segment gets the same score under each
            // column.
            nb::object s = self.attr("score_segment")(col, mask);
            if (!gt(s, threshold)) continue;
            nb::object label = quor::trees::label_at(x, nb::int_(col));
            if (!out.contains(label)) out[label] = nb::list();
            out[label].attr("append")(name);
        }
    }
    return out;
}

// ---- proxy tree ---------------------------------------------------------------------

bool in_categorical(nb::handle self, Py_ssize_t col) {
    return ql::contains(self.attr("categorical"), quor::trees::label_at(self.attr("x"), nb::int_(col)));
}

// Returns the position of the score feature for methods that cannot work without one. The test is
// on score_measure, which initialize_score_measure sets to None when score_feature is not a column
// of x.
Py_ssize_t require_feature(nb::handle self) {
    if (self.attr("score_measure").is_none())
        throw nb::value_error("the tree needs a score_feature that is a column of x");
    return feature_position(self);
}

// Whether the measure is one of the registered Pearson measures, whose
// arithmetic an infinity breaks as a gap does.
bool pearson_measure(nb::handle measure) { return ql_measures::pearson_measure(measure, S.measures()); }

// The measure of the pairs of `first` and `second` with both values (finite
// ones for Pearson's arithmetic), in that order.
nb::object measured_pairs(nb::handle measure, nb::handle first, nb::handle second) {
    return ql_measures::measure_pairs(measure, first, second, pearson_measure(measure));
}

// |measure| of column `col` against y over given values, ordered by the column's kind.
nb::object association(nb::handle self, Py_ssize_t col, nb::handle xs, nb::handle ys) {
    nb::object measure = self.attr("score_measure");
    if (measure.is_none()) throw nb::value_error("the tree needs a score_feature that is a column of x");
    // A categorical column goes before y. For a continuous one y goes first, as the category side
    // that cat_cont_measure expects, with the column as the numbers.
    return abs_value(in_categorical(self, col) ? measured_pairs(measure, xs, ys) : measured_pairs(measure, ys, xs));
}

nb::object proxy_calculate_score(nb::handle self) {
    const Py_ssize_t sf = require_feature(self);
    return association(self, sf, quor::trees::column_at(self.attr("x_mask"), sf), self.attr("y_mask"));
}

nb::object proxy_score_segment(nb::handle self, Py_ssize_t acol, nb::handle segment) {
    // The segment is a mask over all rows of x, unlike the parts scored during a split search,
    // which count the node's rows only.
    quor::trees::require_mask_length(segment, Py_ssize_t(nb::len(nb::object(self.attr("x")))));
    nb::object seg = quor::trees::np().attr("asarray")(segment, nb::arg("dtype") = "bool");
    return association(self, acol, quor::trees::column_at(self.attr("x"), acol).attr("iloc")[seg], self.attr("y")[seg]);
}

// Best |measure| of the score feature over parts with more than min_samples rows.
double best_part(nb::handle self, const std::vector<nb::object> &parts) {
    const Py_ssize_t sf = require_feature(self);
    nb::object np = quor::trees::np();
    // The values are taken out of pandas so that the boolean masks select by position and not by
    // index label.
    nb::object feat = quor::trees::column_at(self.attr("x_mask"), sf).attr("to_numpy")();
    nb::object ys = np.attr("asarray")(self.attr("y_mask"));
    const long long min_samples = ql::to_long(self.attr("min_samples"));
    double split = 0.0;
    for (const nb::object &part : parts) {
        if (ql::to_long(part.attr("sum")()) <= min_samples) continue;
        double s = as_double(association(self, sf, feat[part], ys[part]));
        // NaN has to be filtered: std::max returns its first argument when the comparison fails,
        // so a NaN score would replace the best one found so far.
        if (!std::isnan(s)) split = std::max(s, split);
    }
    return split;
}

// One part per distinct value of the node's column (a missing value selects no row).
std::vector<nb::object> category_parts(nb::handle self, Py_ssize_t col) {
    nb::object column = quor::trees::column_at(self.attr("x_mask"), col);
    std::vector<nb::object> parts;
    // The masks count the node's rows, since the column comes from x_mask. For a gap the
    // comparison holds for no row, so its part is empty and best_part passes it over.
    for (nb::handle v : ql::to_list(column.attr("unique")())) parts.push_back(quor::trees::row_mask(column, v, Py_EQ));
    return parts;
}

double proxy_split_categorical(nb::handle self, Py_ssize_t col) { return best_part(self, category_parts(self, col)); }

// The two sides of a threshold, counted and logged; empty when a side is under 2 rows.
std::vector<nb::object> threshold_sides(nb::handle self, nb::handle value, Py_ssize_t col, bool log_counts) {
    nb::object column = quor::trees::column_at(self.attr("x_mask"), col);
    // A missing value is on neither side, so the two counts may add up to less than the node's
    // rows. In a node of 10 rows with 3 gaps, a cut may give 4 and 3.
    nb::object lhs = quor::trees::row_mask(column, value, Py_LE), rhs = quor::trees::row_mask(column, value, Py_GT);
    const long long nl = ql::to_long(lhs.attr("sum")()), nr = ql::to_long(rhs.attr("sum")());
    if (log_counts) debug("LHS Split count = ", std::to_string(nl), ", RHS Split count = ", std::to_string(nr));
    if (nl < 2 || nr < 2) return {};
    return {lhs, rhs};
}

double proxy_split_continuous(nb::handle self, nb::handle value, Py_ssize_t col) {
    std::vector<nb::object> sides = threshold_sides(self, value, col, true);
    // A cut with a side too small to measure scores 0.0, the score that build_decision_tree treats
    // as no split.
    return sides.empty() ? 0.0 : best_part(self, sides);
}

// Chooses by the column's kind, with the target taken as categorical: a continuous column gets the
// binary measure for a two-valued target and the category measure otherwise, and a categorical
// column gets the category pair.
nb::object proxy_get_measure(nb::handle self, Py_ssize_t col1) {
    nb::object label = quor::trees::label_at(self.attr("x"), nb::int_(col1));
    if (ql::contains(self.attr("continuous"), label)) {
        // Counted on the whole target and not on the node's rows, so a node that holds a single
        // class does not change the measure. A missing target counts as a value: 0, 1 and a gap
        // make three.
        if (nb::len(distinct(self.attr("y"))) == 2) return self.attr("binary_cont_measure");
        return self.attr("cat_cont_measure");
    }
    if (ql::contains(self.attr("categorical"), label)) return self.attr("cat_cat_measure");
    return self.attr("cont_cont_measure");
}

// ---- correlation tree ------------------------------------------------------------------

void corr_init(nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth, nb::handle min_samples,
               nb::handle max_depth, nb::handle build, nb::handle segment_name, nb::handle target_continuous,
               nb::kwargs kwargs) {
    // Set before the shared initialisation, because that already calls get_measure, which reads
    // this attribute.
    nb::setattr(self, "target_continuous", target_continuous);
    quor_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name, kwargs);
}

// measure(first group) - measure(second group) of the score feature against the target.
nb::object group_difference(nb::handle self, nb::handle feat, nb::handle ys, nb::handle m1, nb::handle m2) {
    nb::object measure = self.attr("score_measure");
    if (measure.is_none()) throw nb::value_error("the tree needs a score_feature that is a column of x");
    const bool cat = in_categorical(self, require_feature(self));
    // Each group's association keeps its sign, and only the difference is made absolute. With 0.6
    // in one group and -0.3 in the other the score is 0.9; comparing magnitudes would give 0.3 and
    // hide that the relation is reversed. If either value is NaN, so is the result.
    auto value = [&](nb::handle m) {
        nb::object f = feat[m], t = ys[m];
        return as_double((cat ? measured_pairs(measure, f, t) : measured_pairs(measure, t, f)).attr("value"));
    };
    const double a = value(m1), b = value(m2);
    return nb::float_(std::fabs(a - b));
}

// The score feature, the target and the two group flags of a node as arrays of equal meaning by
// position: entry i of each belongs to the same row of the node.
struct NodeGroups {
    nb::object feat, ys, priv, unpriv;
};
NodeGroups node_groups(nb::handle self) {
    nb::object np = quor::trees::np();
    const Py_ssize_t sf = require_feature(self);
    nb::object x_mask = self.attr("x_mask");
    // Plain arrays, so that the flags combine with a part's mask by position. The frame's index
    // labels play no role.
    nb::object prot = x_mask[self.attr("protected")].attr("to_numpy")();
    return {quor::trees::column_at(x_mask, sf).attr("to_numpy")(), np.attr("asarray")(self.attr("y_mask")),
            np.attr("isin")(prot, self.attr("privileged")), np.attr("isin")(prot, self.attr("unprivileged"))};
}

nb::object corr_diff_abs(nb::handle self, nb::handle amask1, nb::handle amask2) {
    // Both masks count the rows of this node and not those of x, so their length is checked
    // against number_of_samples.
    const Py_ssize_t rows = ql::to_long(self.attr("number_of_samples"));
    quor::trees::require_mask_length(amask1, rows);
    quor::trees::require_mask_length(amask2, rows);
    NodeGroups g = node_groups(self);
    nb::object np = quor::trees::np();
    return group_difference(self, g.feat, g.ys, np.attr("asarray")(amask1, nb::arg("dtype") = "bool"),
                            np.attr("asarray")(amask2, nb::arg("dtype") = "bool"));
}

double corr_best(nb::handle self, const std::vector<nb::object> &parts) {
    // Read once for all parts: the groups belong to the node, and each part only narrows them.
    NodeGroups g = node_groups(self);
    nb::object np = quor::trees::np();
    const long long min_samples = ql::to_long(self.attr("min_samples"));
    double split = 0.0;
    for (const nb::object &part : parts) {
        double s = as_double(group_difference(self, g.feat, g.ys, np.attr("logical_and")(part, g.priv),
                                              np.attr("logical_and")(part, g.unpriv)));
        // The size test is on the whole part, not on each group within it, and a part of exactly
        // min_samples rows counts. NaN, as when the measure is undefined for one group, is left
        // out so that it cannot displace the best score.
        if (!std::isnan(s) && ql::to_long(part.attr("sum")()) >= min_samples) split = std::max(s, split);
    }
    return split;
}

double corr_split_categorical(nb::handle self, Py_ssize_t col) { return corr_best(self, category_parts(self, col)); }

double corr_split_continuous(nb::handle self, nb::handle value, Py_ssize_t col) {
    std::vector<nb::object> sides = threshold_sides(self, value, col, false);
    return sides.empty() ? 0.0 : corr_best(self, sides);
}

nb::object corr_score_segment(nb::handle self, Py_ssize_t acol, nb::handle segment) {
    quor::trees::require_mask_length(segment, Py_ssize_t(nb::len(nb::object(self.attr("x")))));
    nb::object np = quor::trees::np();
    nb::object seg = np.attr("asarray")(segment, nb::arg("dtype") = "bool");
    nb::object x = self.attr("x");
    // The groups are worked out on the full table here, because the segment spans it. node_groups
    // would give flags for this node's rows only, which have another length.
    nb::object prot = x[self.attr("protected")].attr("to_numpy")();
    nb::object priv = np.attr("logical_and")(seg, np.attr("isin")(prot, self.attr("privileged")));
    nb::object unpriv = np.attr("logical_and")(seg, np.attr("isin")(prot, self.attr("unprivileged")));
    return group_difference(self, quor::trees::column_at(x, acol).attr("to_numpy")(), np.attr("asarray")(self.attr("y")),
                            priv, unpriv);
}

nb::object corr_calculate_score(nb::handle self) {
    NodeGroups g = node_groups(self);
    return group_difference(self, g.feat, g.ys, g.priv, g.unpriv);
}

nb::object corr_get_measure(nb::handle self, Py_ssize_t col1) {
    nb::object label = quor::trees::label_at(self.attr("x"), nb::int_(col1));
    const bool tc = ql::truth(self.attr("target_continuous"));
    // The pair of kinds decides. Both continuous gives the numeric measure, both categorical the
    // category one. Past these two cases, a continuous target has a column that is not continuous
    // and a categorical target one that is not categorical, which both come to a category against
    // numbers.
    if (ql::contains(self.attr("continuous"), label) && tc) return self.attr("cont_cont_measure");
    if (ql::contains(self.attr("categorical"), label) && !tc) return self.attr("cat_cat_measure");
    if (tc) return self.attr("cat_cont_measure");
    // The two-valued measure is considered only here, where the target is not continuous. As in
    // the proxy tree, the whole target is counted.
    if (nb::len(distinct(self.attr("y"))) == 2) return self.attr("binary_cont_measure");
    return self.attr("cat_cont_measure");
}

// ---- skew tree ----------------------------------------------------------------------------

double skew_masked(nb::handle self, nb::handle masked_segment) {
    // The mask counts the node's rows. The flags are built anew at each call, which is what
    // IssueScorer saves by keeping them for the whole search.
    SkewRows r = skew_rows(self, self.attr("x_mask"), self.attr("y_mask"));
    return masked_skew(r, masked_segment);
}

double skew_score_segment(nb::handle self, nb::handle, nb::handle segment) {
    // Uses the full table, because the segment is a mask over all rows. The column argument is
    // ignored: a difference of positive rates depends on the rows chosen and not on a feature.
    SkewRows r = skew_rows(self, self.attr("x"), self.attr("y"));
    return masked_skew(r, segment);
}

// The 0 merely fills the column argument, which the skew tree ignores. As score_segment is looked
// up on the node, an override of it changes the node's own score as well.
nb::object skew_calculate_score(nb::handle self) { return self.attr("score_segment")(0, self.attr("mask")); }

double skew_split_categorical(nb::handle self, Py_ssize_t col) {
    nb::object column = quor::trees::column_at(self.attr("x_mask"), col);
    nb::object label = quor::trees::label_at(self.attr("x"), nb::int_(col));
    double split = 0.0;
    for (nb::handle item : ql::to_list(column.attr("unique")())) {
        // Called through the node, so that a subclass can change how a part is scored and keep
        // this loop. IssueScorer tests that same hook before it replaces the loop with the native
        // pass.
        nb::object ascore = self.attr("_score_masked_segment")(quor::trees::row_mask(column, item, Py_EQ));
        debug("Scoring for split at feature ", label, " at value ", item, " is ", ascore);
        split = std::max(as_double(ascore), split);
    }
    return split;
}

double skew_split_continuous(nb::handle self, nb::handle value, Py_ssize_t col) {
    nb::object column = quor::trees::column_at(self.attr("x_mask"), col);
    nb::object label = quor::trees::label_at(self.attr("x"), nb::int_(col));
    double split = 0.0;
    // Each side is scored by itself and the better one stands for the cut: sides scoring 0.1 and
    // 0.4 give 0.4. Rows with a missing value belong to neither side.
    for (nb::object side : {quor::trees::row_mask(column, value, Py_LE), quor::trees::row_mask(column, value, Py_GT)}) {
        nb::object ascore = self.attr("_score_masked_segment")(side);
        debug("Scoring for split at feature ", label, " at value ", value, " is ", ascore);
        split = std::max(as_double(ascore), split);
    }
    return split;
}

// ---- declarations ----------------------------------------------------------------------------

using ql::Param;

// Used for the constructors, whose parameter list is given explicitly; fn below serves the
// abstract methods, which need none.
template <typename F, typename... A>
nb::object method(const char *cls, const char *name, F &&f, std::vector<Param> params, const A &...annotations) {
    return quor::trees::signed_method(kMod, cls, name, std::forward<F>(f), std::move(params), annotations...);
}

using quor::trees::abstract;

template <typename F, typename... A>
nb::object fn(const char *cls, const char *name, F &&f, const A &...a) {
    return quor::trees::method_fn(kMod, cls, name, std::forward<F>(f), a...);
}

using quor::trees::init_params;

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.decisiontree", m) {
    nb::object abc = ql::imp("abc");
    // The default for `mask` in all three constructors. It is one shared array, so code that
    // receives it must not change it in place.
    nb::object empty = quor::trees::np().attr("array")(nb::list());
    // Names an argument and lets it be None, which a nanobind argument may otherwise refuse.
    auto a = [](const char *n) { return nb::arg(n).none(); };

    const char *B = "BaseDecisionTree";
    // Extra keywords are accepted and ignored at this level; quor_init is the one that keeps them,
    // as the node's config.
    nb::object base_init_fn = method(
        B, "__init__",
        [](nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth, nb::handle min_samples,
           nb::handle max_depth, nb::handle build, nb::handle segment_name, nb::kwargs) {
            base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name);
        },
        init_params(empty, false), a("self"), a("x"), a("y"), a("mask") = empty, a("depth") = 0,
        a("min_samples") = 2, a("max_depth") = -1, a("build") = true, a("segment_name") = "", nb::arg("kwargs"));
    // With ABCMeta, a class that still has abstract methods cannot be instantiated, so the stub
    // bodies below only fill the slot until a subclass overrides them.
    nb::object Base =
        ql::Class(B, m)
            .metaclass(abc.attr("ABCMeta"))
            .doc("Abstract decision tree")
            .attr("__init__", base_init_fn)
            .attr("calculate_score", abstract(fn(B, "calculate_score", [](nb::handle) { return 0.0; }, a("self"), "The score of this node's rows.")))
            .attr("find_best_split", abstract(fn(B, "find_best_split", [](nb::handle) { return nb::none(); }, a("self"),
                "The best split of this node as (score, column position, split values).")))
            .attr("initialize_score_measure",
                  abstract(fn(B, "initialize_score_measure", [](nb::handle) {}, a("self"),
                      "Sets `score_measure`, the measure that scores the column `score_feature` (None without one).")))
            .method("is_valid_segment", [](nb::handle self) { return ql::truth(self.attr("isleaf")()); }, a("self"),
                "Whether this node is reported as a segment: here, when it is a leaf.")
            .method("isleaf", &base_isleaf, a("self"),
                "Whether this node is grown no further: here, when it has fewer rows than `min_samples`.")
            .method("stop_split", &quor::trees::node_stop_split, a("self"),
                "Whether this node stops splitting: too few rows, the depth limit, or an infinite score.")
            .method("build_decision_tree", &build_decision_tree, a("self"),
                "Grows this node's children at its best split, one per side of a cut or per category, each a node of "
                "the tree's class.")
            .method("get_segments", [](nb::handle self) { return collect(self, true); }, a("self"),
                "The valid segments under this node, each rule (\"all\" for the root) with its row mask.")
            .method("get_all_segments", [](nb::handle self) { return collect(self, false); }, a("self"),
                "The leaves under this node, each rule (\"all\" for the root) with its row mask.")
            .build();
    m.attr(B) = Base;

    const char *Q = "QuorBaseDecisionTree";
    nb::object quor_init_fn = method(Q, "__init__", &quor_init, init_params(empty, false), a("self"), a("x"), a("y"),
                                     a("mask") = empty, a("depth") = 0, a("min_samples") = 2, a("max_depth") = -1,
                                     a("build") = true, a("segment_name") = "", nb::arg("kwargs"));
    auto zero_col = [](nb::handle, nb::handle) { return 0.0; };
    // Still abstract: it supplies the split search and the measure setup, but calculate_score and
    // the three scoring hooks are left to the concrete trees.
    nb::object Quor =
        ql::Class(Q, m)
            .bases({Base})
            .doc("Abstract decision tree for quor segmentation")
            .attr("__init__", quor_init_fn)
            .method("initialize_score_measure", &initialize_score_measure, a("self"))
            .method("isleaf", &quor_isleaf, a("self"),
                "Whether this node is grown no further: too few rows, or a score past the threshold.")
            .method("is_valid_segment", &quor_is_valid_segment, a("self"),
                "Whether this node is reported: a score past the threshold and at least `min_samples` rows.")
            .method("find_best_split", &find_best_split, a("self"))
            .attr("score_split_categorical",
                  abstract(fn(Q, "score_split_categorical", zero_col, a("self"), a("split_col_idx"),
                      "The best score of a part of this node, one part per value of the column at position "
                      "`split_col_idx`.")))
            .attr("score_split_continuous",
                  abstract(fn(Q, "score_split_continuous", [](nb::handle, nb::handle, nb::handle) { return 0.0; },
                              a("self"), a("split_value"), a("split_col_idx"),
                                  "The best score of the two sides of the cut at `split_value` of the column at "
                                  "position `split_col_idx`.")))
            .attr("score_segment",
                  abstract(fn(Q, "score_segment", [](nb::handle, nb::handle, nb::handle) { return 0.0; }, a("self"),
                              a("acol"), a("segment"),
                                  "The score of the rows that the mask `segment` selects, for the column at "
                                  "position `acol`.")))
            .method("get_issue_segments_by_feature", &get_issue_segments_by_feature, a("self"),
                "For each column, the rules of the valid segments on which that column scores past the threshold.")
            .method("get_measure", [](nb::handle, nb::handle) { return nb::none(); }, a("self"), a("col1"),
                "The measure that scores the column at position `col1` against the target, as each is categorical or "
                "continuous (None here).")
            .build();
    m.attr(Q) = Quor;

    nb::object Proxy =
        ql::Class("ProxyIssueDecisionTree", m)
            .bases({Quor})
            .doc("Proxy issue decision tree class.")
            .method("calculate_score", &proxy_calculate_score, a("self"),
                "The absolute association of `score_feature` with the target on this node's rows.")
            .method("score_segment", &proxy_score_segment, a("self"), a("acol"), a("segment"))
            .method("score_split_categorical", &proxy_split_categorical, a("self"), a("split_col_idx"))
            .method("score_split_continuous", &proxy_split_continuous, a("self"), a("split_value"), a("split_col_idx"))
            .method("get_measure", &proxy_get_measure, a("self"), a("col1"))
            .build();
    m.attr("ProxyIssueDecisionTree") = Proxy;
    // Taken from the class's own dict, so it is the function as defined on this class. The
    // reference is released on purpose and not given back: the object stays alive, and its address
    // can be compared for as long as the module is in use.
    g_proxy_continuous = nb::object(Proxy.attr("__dict__")["score_split_continuous"]).release().ptr();

    const char *C = "CorrelationIssueDecisionTree";
    nb::object corr_init_fn = method(C, "__init__", &corr_init, init_params(empty, true), a("self"), a("x"), a("y"),
                                     a("mask") = empty, a("depth") = 0, a("min_samples") = 2, a("max_depth") = -1,
                                     a("build") = true, a("segment_name") = "", a("target_continuous") = false,
                                     nb::arg("kwargs"));
    // Its continuous hook names the cut `row_value` where the base class has `split_value`, so
    // calls by keyword differ between the trees; the search passes it by position.
    nb::object Corr = ql::Class(C, m)
                    .bases({Quor})
                    .doc("Correlation Difference Decision Tree")
                    .attr("__init__", corr_init_fn)
                    .method("corr_diff_abs", &corr_diff_abs, a("self"), a("amask1"), a("amask2"),
                        "The absolute difference of the association of `score_feature` with the target between the "
                        "rows of `amask1` and of `amask2`.")
                    .method("score_split_categorical", &corr_split_categorical, a("self"), a("split_col_idx"))
                    .method("score_split_continuous", &corr_split_continuous, a("self"), a("row_value"),
                            a("split_col_idx"))
                    .method("score_segment", &corr_score_segment, a("self"), a("acol"), a("segment"))
                    .method("calculate_score", &corr_calculate_score, a("self"),
                        "The absolute difference of the association of `score_feature` with the target between the "
                        "privileged and the unprivileged rows of this node.")
                    .method("get_measure", &corr_get_measure, a("self"), a("col1"))
                    .build();
    m.attr(C) = Corr;
    g_corr_continuous = nb::object(Corr.attr("__dict__")["score_split_continuous"]).release().ptr();

    // Does not override get_measure, so score_measure stays None and no Pearson data is gathered.
    // The scores come from the group and outcome flags alone.
    nb::object Skew =
        ql::Class("SkewIssueDecisionTree", m)
            .bases({Quor})
            .doc("Skew issue decision tree class.")
            .method("_score_masked_segment", &skew_masked, a("self"), a("masked_segment"))
            .method("score_split_categorical", &skew_split_categorical, a("self"), a("split_col_idx"))
            .method("score_split_continuous", &skew_split_continuous, a("self"), a("split_value"), a("split_col_idx"))
            .method("calculate_score", &skew_calculate_score, a("self"),
                "The difference of positive-outcome rates between the privileged and the unprivileged rows of this "
                "node.")
            .method("score_segment", &skew_score_segment, a("self"), a("_"), a("segment"))
            .build();
    m.attr("SkewIssueDecisionTree") = Skew;
    nb::dict ns = ql::checked<nb::dict>(Skew.attr("__dict__").attr("copy")(), "copy()");
    // Recorded after the class is built, as the functions do not exist before. Their references
    // are kept for good, like those of the other two trees, for the identity tests in IssueScorer.
    g_skew_continuous = nb::object(ns["score_split_continuous"]).release().ptr();
    g_skew_categorical = nb::object(ns["score_split_categorical"]).release().ptr();
    g_skew_masked = nb::object(ns["_score_masked_segment"]).release().ptr();
    quor::trees::fill_mask_tree_hints(m);
}
