// quor_lumbrel.core.algorithms: the segment-search tree variants under their
// package names; the two drift and the two metric trees share a class name
// and are told apart by the suffixes Pandas and Dataset.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.algorithms", m) {
    const char *prefix = "quor_lumbrel.core.algorithms.";
    auto load = [&](const char *name) { return ql::imp((std::string(prefix) + name).c_str()); };
    m.attr("QuorConceptDriftDecisionTree") = load("concept_drift_decision_tree").attr("QuorConceptDriftDecisionTree");
    m.attr("QuorDriftDecisionTreePandas") = load("drift_decision_tree").attr("QuorDriftDecisionTree");
    m.attr("QuorDriftDecisionTreeDataset") = load("drift_dataset_decision_tree").attr("QuorDriftDecisionTree");
    m.attr("QuorMetricDecisionTreeDataset") = load("metric_dataset_decision_tree").attr("QuorMetricDecisionTree");
    m.attr("QuorMetricDecisionTreePandas") = load("metric_decision_tree").attr("QuorMetricDecisionTree");
    nanobind::object bias = load("bias_decision_trees");
    for (const char *name : {"QuorCorrelationDecisionTree", "QuorProxyDecisionTree", "QuorSkewDecisionTree"})
        m.attr(name) = bias.attr(name);
    nanobind::list all;
    for (const char *name : {"QuorDriftDecisionTreeDataset", "QuorDriftDecisionTreePandas",
                             "QuorMetricDecisionTreeDataset", "QuorMetricDecisionTreePandas",
                             "QuorConceptDriftDecisionTree", "QuorCorrelationDecisionTree", "QuorProxyDecisionTree",
                             "QuorSkewDecisionTree"})
        all.append(name);
    m.attr("__all__") = all;
}
