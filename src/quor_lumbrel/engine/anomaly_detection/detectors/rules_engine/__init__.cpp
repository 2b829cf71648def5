// quor_lumbrel.engine.anomaly_detection.detectors.rules_engine: the rule-set
// coverage helpers. The optimiser module is left for callers to import, so
// that loading the detectors does not load scikit-learn.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.anomaly_detection.detectors.rules_engine", m) {
    nb::object helpers = ql::imp("quor_lumbrel.engine.anomaly_detection.detectors.rules_engine.rules_helpers");
    nb::list all;
    for (const char *name : {"consolidate_broader_rules", "is_antecedent_broader", "is_consequent_broader",
                             "is_rule_broader"}) {
        m.attr(name) = helpers.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
