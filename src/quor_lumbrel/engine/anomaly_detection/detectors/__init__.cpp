// quor_lumbrel.engine.anomaly_detection.detectors: the anomaly and regularity
// tests, the per-feature detectors and the rule-set helpers of the rule engine.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Classes and functions are bound here from the sibling modules that define them, so importing the
// package also runs each module listed in the table.
QL_MODULE("quor_lumbrel.engine.anomaly_detection.detectors", m) {
    const char *P = "quor_lumbrel.engine.anomaly_detection.detectors.";
    struct From {
        const char *module;
        // The strings behind this list live as long as the table only because From is an
        // aggregate; filling the field through a constructor would leave it dangling.
        std::initializer_list<const char *> names;
    };
    const From imports[] = {
        {"feature_anomaly_detector", {"IsolationForestFeatureDetector", "MahalanobisFeatureDetector"}},
        {"multivariate_tests", {"CorrelationTest", "IsolationForestTest", "MahalanobisTest"}},
        {"rules_engine.rules_helpers",
         {"clean_rules", "consolidate_broader_rules", "is_antecedent_broader", "is_consequent_broader",
          "is_rule_broader", "prune_redundant_rules"}},
        {"univariate_tests",
         {"DateRangeTest", "DominantTypeTest", "IQRTest", "MADTest", "MedianMADTest", "PositiveValueTest",
          "TypeCheckTest", "ZScoreTest"}},
    };
    for (const From &f : imports) {
        std::string name = std::string(P) + f.module;
        nb::object mod = ql::imp(name.c_str());
        // Binds the same object under the same name; a name the module lacks raises here and fails
        // the package import.
        for (const char *n : f.names) m.attr(n) = mod.attr(n);
    }
    nb::list all;
    // Kept by hand apart from the import table: a name added only there is importable explicitly
    // but skipped by a star import. Sorted by character code, so capitals come before lowercase.
    for (const char *n : {"CorrelationTest", "DateRangeTest", "DominantTypeTest", "IQRTest",
                          "IsolationForestFeatureDetector", "IsolationForestTest", "MADTest",
                          "MahalanobisFeatureDetector", "MahalanobisTest", "MedianMADTest", "PositiveValueTest",
                          "TypeCheckTest", "ZScoreTest", "clean_rules", "consolidate_broader_rules",
                          "is_antecedent_broader", "is_consequent_broader", "is_rule_broader", "prune_redundant_rules"})
        all.append(nb::str(n));
    m.attr("__all__") = all;
}
