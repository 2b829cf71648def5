// quor_lumbrel.engine.anomaly_detection: the tests and interpreters that data
// checks and configurations reach by name.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Importing this package loads the modules listed below and re-exports their classes as its own
// attributes, so a caller need not know where a test or interpreter lives. The table is the one
// place to edit: each name is read from its module, so a misspelt or removed class fails the
// import, and it joins `__all__` in the same step.
QL_MODULE("quor_lumbrel.engine.anomaly_detection", m) {
    struct From {
        const char *module;
        std::initializer_list<const char *> names;
    };
    const From imports[] = {
        {"quor_lumbrel.engine.anomaly_detection.core.base_interpreter", {"BaseInterpreter"}},
        {"quor_lumbrel.engine.anomaly_detection.core.base_test", {"BaseTest"}},
        {"quor_lumbrel.engine.anomaly_detection.detectors.multivariate_tests",
         {"CorrelationTest", "IsolationForestTest", "MahalanobisTest"}},
        {"quor_lumbrel.engine.anomaly_detection.detectors.univariate_tests",
         {"DateRangeTest", "PositiveValueTest", "ZScoreTest"}},
        {"quor_lumbrel.engine.anomaly_detection.interpreters.interpreters",
         {"CorrelationInterpreter", "DateRangeInterpreter", "NumericRangeInterpreter",
          "UnivariateThresholdInterpreter"}},
    };
    nb::list all;
    for (const From &f : imports) {
        nb::object mod = ql::imp(f.module);
        for (const char *n : f.names) {
            m.attr(n) = mod.attr(n);
            all.append(nb::str(n));
        }
    }
    // Sorted, so `__all__` does not depend on the order of the table.
    all.attr("sort")();
    m.attr("__all__") = all;
}
