// quor_lumbrel.core.algorithms.drift_dataset_decision_tree: the drift tree
// over two library datasets. Everything goes through condition texts that
// the datasets evaluate, so it runs on any back end. Each side of a split is
// counted and scored on the condition its child node will carry ("!=" and
// ">" for the right side), written with the trees' quoting rules.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "ql/checked.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
using namespace quor::trees;

nb::handle g_cls, g_segment, g_split_mode;

void init(nb::handle self, nb::object base_dataset, nb::object comparison_dataset, nb::object score_feature,
          nb::object measure, nb::object maximize, nb::object threshold, nb::object stop_min_threshold,
          nb::object stop_max_threshold, nb::object min_samples, nb::object max_depth, nb::object find_most_granular,
          nb::object split_on_features, nb::kwargs kwargs) {
    nb::dict kw;
    kw["x"] = base_dataset, kw["y"] = comparison_dataset, kw["threshold"] = threshold;
    kw["stop_min_threshold"] = stop_min_threshold, kw["stop_max_threshold"] = stop_max_threshold;
    kw["min_samples"] = min_samples, kw["max_depth"] = max_depth, kw["maximize"] = maximize;
    kw["find_most_granular"] = find_most_granular, kw["disjoint_mask"] = true;
    kw["dataset_segment"] = g_segment.attr("ALL"), kw["cont_split_mode"] = g_split_mode.attr("PERCENTILES");
    kw["split_on_features"] = split_on_features;
    merge_kwargs(kw, kwargs);
    super_attr(g_cls, self, "__init__")(**kw);
    self.attr("base_dataset") = base_dataset;
    self.attr("comparison_dataset") = comparison_dataset;
    self.attr("score_feature") = score_feature;
    self.attr("drift_measure") = measure;
    nb::dict own;
    for (auto [k, v] : kwargs) own[k] = v;
    self.attr("kwargs") = own;
    apply_max_tree_depth(self, own);
    if (compare(base_dataset.attr("number_of_samples"), nb::int_(0), Py_EQ))
        throw nb::value_error("The dataset has no data to use for drift calculation.");
}

bool is_split_feature(nb::handle self, nb::handle acolumn) {
    if (!ql::truth(super_attr(g_cls, self, "is_split_feature")(acolumn))) return false;
    return !compare(acolumn, self.attr("score_feature"), Py_EQ);
}

nb::object score_condition(nb::handle self, nb::handle condition) {
    nb::object segment = self.attr("dataset_segment"), feature = self.attr("score_feature");
    auto values = [&](const char *ds) {
        return self.attr(ds).attr("get_segment_data")(nb::arg("name") = feature, nb::arg("mask") = condition,
                                                       nb::arg("dataset_segment") = segment);
    };
    nb::object base_values = values("base_dataset"), comparison_values = values("comparison_dataset");
    nb::dict kwargs = ql::checked<nb::dict>(self.attr("kwargs"), "kwargs");
    return value_of(self.attr("drift_measure")(base_values, comparison_values, **kwargs));
}

nb::object calculate_score(nb::handle self, nb::handle anode) {
    return self.attr("score_condition")(anode.attr("x_mask"));
}

nb::tuple score_split(nb::handle self, nb::handle anode, nb::handle split_value, nb::handle split_feature,
                      nb::handle split_symbol) {
    return dataset_score_split(self, anode, split_value, split_feature, split_symbol, true);
}

nb::str get_title(nb::handle self) {
    return cat({nb::str("Feature ["), self.attr("score_feature"), nb::str("] Drift RCA Decision Tree")});
}

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.drift_dataset_decision_tree", m) {
    nb::object mod = ql::imp("quor_lumbrel.core.algorithms.abstract_dataset_decision_tree");
    nb::object base = mod.attr("QuorBaseDecisionTree");
    g_segment = nb::object(mod.attr("DatasetSegment")).release();
    g_split_mode = nb::object(mod.attr("SplitMode")).release();
    nb::object psi = ql::imp("quor_lumbrel.core.measures").attr("psi");
    ql::Class c("QuorDriftDecisionTree", m);
    c.bases({base});
    c.method("__init__", &init, nb::arg("self"), nb::arg("base_dataset"), nb::arg("comparison_dataset"),
             nb::arg("score_feature"), nb::arg("measure") = psi, nb::arg("maximize") = true,
             nb::arg("threshold") = 0.5, nb::arg("stop_min_threshold") = nb::none(),
             nb::arg("stop_max_threshold") = nb::none(), nb::arg("min_samples") = 2, nb::arg("max_depth") = -1,
             nb::arg("find_most_granular") = false, nb::arg("split_on_features") = nb::none(), nb::arg("kwargs"));
    c.method("is_split_feature", &is_split_feature, nb::arg("self"), nb::arg("acolumn"));
    c.method("calculate_score", &calculate_score, nb::arg("self"), nb::arg("anode"));
    c.method("score_split", &score_split, nb::arg("self"), nb::arg("anode"), nb::arg("split_value"),
             nb::arg("split_feature"), nb::arg("split_symbol"));
    c.method("score_condition", &score_condition, nb::arg("self"), nb::arg("condition"));
    c.method("get_title", &get_title, nb::arg("self"));
    g_cls = c.build().release();
    m.attr("QuorDriftDecisionTree") = g_cls;
}
