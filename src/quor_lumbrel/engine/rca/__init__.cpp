// quor_lumbrel.engine.rca: the pool of RCA plans.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Re-exports the RCA pool class from its defining module and lists it in `__all__` for
// package-level imports.
QL_MODULE("quor_lumbrel.engine.rca", m) {
    m.attr("RCAConfigTestPool") = ql::imp("quor_lumbrel.engine.rca.rca_config_pool").attr("RCAConfigTestPool");
    nb::list all;
    all.append("RCAConfigTestPool");
    m.attr("__all__") = all;
}
