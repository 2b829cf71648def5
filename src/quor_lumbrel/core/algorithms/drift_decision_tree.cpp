// quor_lumbrel.core.algorithms.drift_decision_tree: the drift tree over two
// data frames. A segment is one condition evaluated on the base rows and on
// the comparison rows; its score is a drift measure of one column between
// the two. The measure is any callable, so every score is one call of it.
#include "quor_lumbrel/core/algorithms/variant_support.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
using namespace ql_variant;

nb::handle g_cls;

void init(nb::handle self, nb::object x, nb::object y, nb::object score_feature, nb::object measure,
          nb::object continuous, nb::object categorical, nb::object maximize, nb::object threshold,
          nb::object min_samples, nb::object max_depth, nb::object find_most_granular, nb::object split_on_features,
          nb::kwargs kwargs) {
    nb::dict kw;
    kw["x"] = x, kw["y"] = y, kw["continuous"] = continuous, kw["categorical"] = categorical;
    kw["threshold"] = threshold, kw["min_samples"] = min_samples, kw["max_depth"] = max_depth;
    kw["maximize"] = maximize, kw["find_most_granular"] = find_most_granular;
    kw["split_on_features"] = split_on_features;
    merge_kwargs(kw, kwargs);
    super_attr(g_cls, self, "__init__")(**kw);
    self.attr("score_feature") = score_feature;
    self.attr("measure") = measure;
    self.attr("disjoint_mask") = true;
    nb::dict own;
    for (auto [k, v] : kwargs) own[k] = v;
    self.attr("kwargs") = own;
    apply_max_tree_depth(self, own);
}

bool is_split_feature(nb::handle self, nb::handle acolumn) {
    if (!ql::truth(super_attr(g_cls, self, "is_split_feature")(acolumn))) return false;
    return !compare(acolumn, self.attr("score_feature"), Py_EQ);
}

nb::object measured(nb::handle self, nb::handle first, nb::handle second) {
    nb::dict kwargs = nb::borrow<nb::dict>(self.attr("kwargs"));
    return value_of(self.attr("measure")(first, second, **kwargs));
}

nb::object calculate_score(nb::handle self, nb::handle anode) {
    nb::object feature = self.attr("score_feature");
    return measured(self, self.attr("get_x_masked_feature")(anode, feature),
                    self.attr("get_y_masked_feature")(anode, feature));
}

nb::object score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value, nb::handle split_symbol) {
    nb::object feature = self.attr("score_feature");
    nb::object xs = self.attr("get_x_masked_feature")(anode, feature);
    nb::object ys = self.attr("get_y_masked_feature")(anode, feature);
    nb::object xsplit = self.attr("get_x_masked_feature")(anode, split_feature);
    nb::object ysplit = self.attr("get_y_masked_feature")(anode, split_feature);
    nb::object x_lhs = numpy().attr("asarray")(split_function(xsplit, split_value), nb::arg("dtype") = ql::builtin("bool"));
    nb::object x_rhs = right_flags(xsplit, x_lhs, split_symbol);
    nb::object y_lhs = numpy().attr("asarray")(split_function(ysplit, split_value), nb::arg("dtype") = ql::builtin("bool"));
    nb::object y_rhs = right_flags(ysplit, y_lhs, split_symbol);
    const long long nl = count_true(x_lhs), nr = count_true(x_rhs);
    if (nl < 2 || nr < 2) return nb::none();
    nb::object left = measured(self, ys[y_lhs], xs[x_lhs]);
    nb::object right = measured(self, ys[y_rhs], xs[x_rhs]);
    if (debugging(self)) {
        nb::str sp(" ");
        debug(self, cat({split_feature, sp, split_symbol, sp, split_value, nb::str(" = "), nb::int_(nl),
                         nb::str(" members not "), split_feature, sp, split_symbol, sp, split_value, nb::str(" = "),
                         nb::int_(nr), nb::str(" members")}));
        debug(self, cat({nb::str("Score for feature "), feature, nb::str(" where "), split_feature, sp, split_symbol,
                         sp, split_value, nb::str(" is "), left}));
        debug(self, cat({nb::str("Score for feature "), feature, nb::str(" where not ("), split_feature, sp,
                         split_symbol, sp, split_value, nb::str(" is "), right}));
    }
    return choose_side(left, right, nl, nr, min_samples_of(self), ql::truth(self.attr("maximize")));
}

nb::str get_title(nb::handle self) {
    return cat({nb::str("Feature ["), self.attr("score_feature"), nb::str("] Drift RCA Decision Tree")});
}

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.drift_decision_tree", m) {
    nb::object base = ql::imp("quor_lumbrel.core.algorithms.abstract_decision_tree").attr("QuorBaseDecisionTree");
    nb::object psi = ql::imp("quor_lumbrel.core.measures").attr("psi");
    m.attr("QuorBaseDecisionTree") = base;
    ql::Class c("QuorDriftDecisionTree", m);
    c.bases({base});
    c.method("__init__", &init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("score_feature"),
             nb::arg("measure") = psi, nb::arg("continuous") = nb::none(), nb::arg("categorical") = nb::none(),
             nb::arg("maximize") = true, nb::arg("threshold") = 0.5, nb::arg("min_samples") = 2,
             nb::arg("max_depth") = -1, nb::arg("find_most_granular") = false,
             nb::arg("split_on_features") = nb::none(), nb::arg("kwargs"));
    c.method("is_split_feature", &is_split_feature, nb::arg("self"), nb::arg("acolumn"));
    c.method("calculate_score", &calculate_score, nb::arg("self"), nb::arg("anode"));
    c.method("score_split", &score_split, nb::arg("self"), nb::arg("anode"), nb::arg("split_feature"),
             nb::arg("split_function"), nb::arg("split_value"), nb::arg("split_symbol"));
    c.method("get_title", &get_title, nb::arg("self"));
    g_cls = c.build().release();
    nb::getattr(g_cls, "calculate_score").attr("__doc__") = "Returns a score for this node.";
    m.attr("QuorDriftDecisionTree") = g_cls;
}
