// quor_lumbrel.engine.entities.results: test results and RCA results.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Binds the two result classes from their submodules on the package itself, so importing the
// package loads both submodules; `__all__` limits a star import to those names.
QL_MODULE("quor_lumbrel.engine.entities.results", m) {
    m.attr("EntityTestResult") =
        ql::imp("quor_lumbrel.engine.entities.results.entity_test_result").attr("EntityTestResult");
    m.attr("RCAResults") = ql::imp("quor_lumbrel.engine.entities.results.rca_result").attr("RCAResults");
    nb::list all;
    all.append("EntityTestResult");
    all.append("RCAResults");
    m.attr("__all__") = all;
}
