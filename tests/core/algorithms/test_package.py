import importlib

import quor_lumbrel.core.algorithms as A
from quor_lumbrel.core.algorithms import abstract_dataset_decision_tree as DS
from quor_lumbrel.core.algorithms import abstract_decision_tree as DF

EXPORTS = ["QuorDriftDecisionTreeDataset", "QuorDriftDecisionTreePandas", "QuorMetricDecisionTreeDataset",
           "QuorMetricDecisionTreePandas", "QuorConceptDriftDecisionTree", "QuorCorrelationDecisionTree",
           "QuorProxyDecisionTree", "QuorSkewDecisionTree"]


def test_export_list_and_aliases():
    assert A.__all__ == EXPORTS
    ns = {}
    exec("from quor_lumbrel.core.algorithms import *", ns)
    assert sorted(k for k in ns if not k.startswith("__")) == sorted(EXPORTS)
    assert not hasattr(A, "QuorDriftDecisionTree") and not hasattr(A, "QuorMetricDecisionTree")
    for stem in ("Drift", "Metric"):
        pandas, dataset = getattr(A, f"Quor{stem}DecisionTreePandas"), getattr(A, f"Quor{stem}DecisionTreeDataset")
        assert pandas is not dataset and pandas.__name__ == dataset.__name__ == f"Quor{stem}DecisionTree"
        assert issubclass(pandas, DF.QuorBaseDecisionTree) and issubclass(dataset, DS.QuorBaseDecisionTree)
    for name in ("QuorConceptDriftDecisionTree", "QuorCorrelationDecisionTree", "QuorProxyDecisionTree",
                 "QuorSkewDecisionTree"):
        assert issubclass(getattr(A, name), DF.QuorBaseDecisionTree)


def test_classes_live_in_their_own_modules():
    where = {"QuorDriftDecisionTreePandas": "drift_decision_tree",
             "QuorDriftDecisionTreeDataset": "drift_dataset_decision_tree",
             "QuorMetricDecisionTreePandas": "metric_decision_tree",
             "QuorMetricDecisionTreeDataset": "metric_dataset_decision_tree",
             "QuorConceptDriftDecisionTree": "concept_drift_decision_tree",
             "QuorSkewDecisionTree": "bias_decision_trees"}
    for alias, module in where.items():
        cls = getattr(A, alias)
        assert cls.__module__ == f"quor_lumbrel.core.algorithms.{module}"
        assert getattr(importlib.import_module(cls.__module__), cls.__name__) is cls
