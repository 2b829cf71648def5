// quor_lumbrel.engine.anomaly_detection.interpreters: the concrete interpreters.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Republishes seven interpreter classes from the implementation module as attributes of the
// package and builds `__all__` from the same names, so a class that cannot be found there makes
// the import fail with an attribute error.
QL_MODULE("quor_lumbrel.engine.anomaly_detection.interpreters", m) {
    nb::object mod = ql::imp("quor_lumbrel.engine.anomaly_detection.interpreters.interpreters");
    nb::list all;
    for (const char *name : {"CorrelationInterpreter", "DateRangeInterpreter", "MultivariateFeatureAnomalyInterpreter",
                             "NumericRangeInterpreter", "RuleInterpreter", "TypeDominanceInterpreter",
                             "UnivariateThresholdInterpreter"}) {
        m.attr(name) = mod.attr(name);
        all.append(nb::str(name));
    }
    m.attr("__all__") = all;
}
