// quor_lumbrel.core.algorithms.drift_dataset_decision_tree: the drift tree
// over two library datasets. Everything goes through condition texts that
// the datasets evaluate, so it runs on any back end. Each side of a split is
// counted and scored on the condition its child node will carry ("!=" and
// ">" for the right side), written with the trees' quoting rules.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/algorithms/tree_hints.h"

namespace {
namespace nb = nanobind;
using namespace quor::trees;

constexpr const char *kAbstract = "quor_lumbrel.core.algorithms.abstract_dataset_decision_tree";

struct State {
    ql::Ref DatasetSegment{"DatasetSegment", kAbstract, "DatasetSegment"};
    ql::Ref SplitMode{"SplitMode", kAbstract, "SplitMode"};
    // The class this module made, set once by the module body: super() in its
    // methods binds to it as Python's __class__ cell would.
    nb::handle cls;
};
ql::ModuleState<State> S("quor_lumbrel.core.algorithms.drift_dataset_decision_tree");

const Constraints kSettings = {
    {"maximize", Rule::Flag},          {"threshold", Rule::Real},          {"stop_min_threshold", Rule::RealOrNone},
    {"stop_max_threshold", Rule::RealOrNone}, {"min_samples", Rule::MinSamples}, {"max_depth", Rule::MaxDepth},
    {"find_most_granular", Rule::Flag}, {"split_on_features", Rule::NamesOrNone}};

void init(nb::handle self, nb::object base_dataset, nb::object comparison_dataset, nb::object score_feature,
          nb::object measure, nb::object maximize, nb::object threshold, nb::object stop_min_threshold,
          nb::object stop_max_threshold, nb::object min_samples, nb::object max_depth, nb::object find_most_granular,
          nb::object split_on_features, nb::kwargs kwargs) {
    nb::dict kw;
    kw["x"] = base_dataset, kw["y"] = comparison_dataset, kw["threshold"] = threshold;
    kw["stop_min_threshold"] = stop_min_threshold, kw["stop_max_threshold"] = stop_max_threshold;
    kw["min_samples"] = min_samples, kw["max_depth"] = max_depth, kw["maximize"] = maximize;
    kw["find_most_granular"] = find_most_granular, kw["disjoint_mask"] = true;
    kw["dataset_segment"] = S.DatasetSegment().attr("ALL"), kw["cont_split_mode"] = S.SplitMode().attr("PERCENTILES");
    kw["split_on_features"] = split_on_features;
    check_parameters(self, kSettings, kw);
    init_base(S.cls, self, kw, kwargs, false);
    self.attr("base_dataset") = base_dataset;
    self.attr("comparison_dataset") = comparison_dataset;
    self.attr("score_feature") = score_feature;
    self.attr("drift_measure") = measure;
    keep_kwargs(self, kwargs);
    if (compare(base_dataset.attr("number_of_samples"), nb::int_(0), Py_EQ))
        throw nb::value_error("The dataset has no data to use for drift calculation.");
}

bool is_split_feature(nb::handle self, nb::handle acolumn) {
    if (!ql::truth(super_attr(S.cls, self, "is_split_feature")(acolumn))) return false;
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

nb::str get_title(nb::handle self) {
    return cat({nb::str("Feature ["), self.attr("score_feature"), nb::str("] Drift RCA Decision Tree")});
}

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.drift_dataset_decision_tree", m) {
    nb::object base = ql::imp(kAbstract).attr("QuorBaseDecisionTree");
    nb::object psi = ql::imp("quor_lumbrel.core.measures").attr("psi");
    ql::Class c("QuorDriftDecisionTree", m);
    c.bases({base}).doc(
        "Dataset tree that finds the segments where the feature `score_feature` drifted between "
        "`base_dataset` and `comparison_dataset`.\n\n"
        "A segment is a condition both datasets evaluate; it scores `measure` (by default `psi`) of "
        "`score_feature` between the two. Segments past `threshold` are findings.");
    c.method("__init__", &init, nb::arg("self"), nb::arg("base_dataset"), nb::arg("comparison_dataset"),
             nb::arg("score_feature"), nb::arg("measure") = psi, nb::arg("maximize") = true,
             nb::arg("threshold") = 0.5, nb::arg("stop_min_threshold") = nb::none(),
             nb::arg("stop_max_threshold") = nb::none(), nb::arg("min_samples") = 2, nb::arg("max_depth") = -1,
             nb::arg("find_most_granular") = false, nb::arg("split_on_features") = nb::none(), nb::arg("kwargs"));
    c.method("is_split_feature", &is_split_feature, nb::arg("self"), nb::arg("acolumn"), docs::kSplitButScoreFeature);
    declare_condition_scorer(c, true);
    c.method("score_condition", &score_condition, nb::arg("self"), nb::arg("condition"),
        "The drift of `score_feature` between the base and the comparison dataset on the rows of `condition`, as "
        "`measure` gives it (its value).");
    c.method("get_title", &get_title, nb::arg("self"), docs::kDriftTitle);
    c.attr("_parameter_constraints", constraints_table(kSettings));
    S.cls = c.build().release();
    m.attr("QuorDriftDecisionTree") = S.cls;
    quor::trees::fill_dataset_tree_hints(m);
}
