// quor_lumbrel.engine.interfaces.runners: the test-runner interfaces.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Takes both runner interfaces from a single module. One loop sets each attribute and its
// `__all__` entry, so the two stay in step.
QL_MODULE("quor_lumbrel.engine.interfaces.runners", m) {
    nb::object mod = ql::imp("quor_lumbrel.engine.interfaces.runners.abstract_runner");
    nb::list all;
    for (const char *name : {"AbstractRunner", "ContextAwareAbstractRunner"}) {
        m.attr(name) = mod.attr(name);
        all.append(name);
    }
    m.attr("__all__") = all;
}
