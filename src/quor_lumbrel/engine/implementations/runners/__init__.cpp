// quor_lumbrel.engine.implementations.runners: the test runner.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Loads the quor_test_runner module on import and re-exports its runner class from the package.
QL_MODULE("quor_lumbrel.engine.implementations.runners", m) {
    m.attr("QuorV1ContextAwareRunner") =
        ql::imp("quor_lumbrel.engine.implementations.runners.quor_test_runner").attr("QuorV1ContextAwareRunner");
    // Names listed here must exist as module attributes, or a star import raises AttributeError.
    nb::list all;
    all.append("QuorV1ContextAwareRunner");
    m.attr("__all__") = all;
}
