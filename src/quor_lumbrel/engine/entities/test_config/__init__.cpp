// quor_lumbrel.engine.entities.test_config: the test-configuration record and its enums.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.entities.test_config", m) {
    nb::object mod = ql::imp("quor_lumbrel.engine.entities.test_config.entity_test");
    nb::list all;
    for (const char *name : {"Category", "EntityTest", "FeatureType"}) {
        m.attr(name) = mod.attr(name);
        all.append(nb::str(name));
    }
    m.attr("__all__") = all;
}
