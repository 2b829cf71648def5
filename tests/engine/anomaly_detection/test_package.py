import importlib

import pytest

import quor_lumbrel.engine.anomaly_detection as ad
import quor_lumbrel.engine.anomaly_detection.core as core
import quor_lumbrel.engine.anomaly_detection.detectors as det
import quor_lumbrel.engine.anomaly_detection.interpreters as itp
from quor_lumbrel.engine.anomaly_detection.core.base_interpreter import BaseInterpreter
from quor_lumbrel.engine.anomaly_detection.interpreters import interpreters


def test_export_lists():
    assert ad.__all__ == ["BaseInterpreter", "BaseTest", "CorrelationInterpreter", "CorrelationTest",
                          "DateRangeInterpreter", "DateRangeTest", "IsolationForestTest", "MahalanobisTest",
                          "NumericRangeInterpreter", "PositiveValueTest", "UnivariateThresholdInterpreter",
                          "ZScoreTest"]
    assert det.__all__ == ["CorrelationTest", "DateRangeTest", "DominantTypeTest", "IQRTest",
                           "IsolationForestFeatureDetector", "IsolationForestTest", "MADTest",
                           "MahalanobisFeatureDetector", "MahalanobisTest", "MedianMADTest", "PositiveValueTest",
                           "TypeCheckTest", "ZScoreTest", "clean_rules", "consolidate_broader_rules",
                           "is_antecedent_broader", "is_consequent_broader", "is_rule_broader",
                           "prune_redundant_rules"]
    assert itp.__all__ == ["CorrelationInterpreter", "DateRangeInterpreter", "MultivariateFeatureAnomalyInterpreter",
                           "NumericRangeInterpreter", "RuleInterpreter", "TypeDominanceInterpreter",
                           "UnivariateThresholdInterpreter"]
    for pkg in (ad, det, itp):
        assert all(hasattr(pkg, name) for name in pkg.__all__)
    assert not hasattr(core, "__all__")
    assert ad.BaseInterpreter is BaseInterpreter and ad.BaseInterpreter is not interpreters.BaseInterpreter
    assert not hasattr(det, "MissingValuesTest") and "MissingValuesInterpreter" not in itp.__all__
    rules_helpers = importlib.import_module("quor_lumbrel.engine.anomaly_detection.detectors.rules_engine.rules_helpers")
    assert det.clean_rules is rules_helpers.clean_rules


def find(prefix, name, modules=("univariate_tests", "multivariate_tests", "feature_anomaly_detector")):
    """The configuration lookup of a class by name: the package, then its modules."""
    for module in (prefix, *(f"{prefix}.{m}" for m in modules)):
        try:
            mod = importlib.import_module(module)
        except ImportError:
            continue
        if hasattr(mod, name):
            return getattr(mod, name)
    raise ImportError(name)


@pytest.mark.parametrize(
    "prefix, name, module",
    [
        ("quor_lumbrel.engine.anomaly_detection.detectors", "ZScoreTest", "univariate_tests"),
        ("quor_lumbrel.engine.anomaly_detection.detectors", "MissingValuesTest", "univariate_tests"),
        ("quor_lumbrel.engine.anomaly_detection.interpreters.interpreters", "MissingValuesInterpreter", "interpreters"),
        ("quor_lumbrel.engine.anomaly_detection.interpreters.interpreters", "BaseInterpreter", "interpreters"),
    ],
)
def test_classes_are_found_by_name(prefix, name, module):
    cls = find(prefix, name)
    assert cls.__name__ == name and cls.__module__.endswith("." + module)
    with pytest.raises(ImportError):
        find(prefix, "NoSuchTest")
