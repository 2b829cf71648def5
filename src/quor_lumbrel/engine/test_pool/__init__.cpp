// quor_lumbrel.engine.test_pool: the data-test catalogue.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.test_pool", m) {
    m.attr("ConfigTestPool") = ql::imp("quor_lumbrel.engine.test_pool.config_test_pool").attr("ConfigTestPool");
    nb::list all;
    all.append("ConfigTestPool");
    m.attr("__all__") = all;
}
