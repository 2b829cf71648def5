// quor_lumbrel.engine.entities.rca_config: RCA plans and test contexts.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Imports the rca_config submodule and republishes ten of its names on the package, listing them
// in `__all__`; a name the submodule lacks fails this import. Helpers such as process_edge are not
// republished.
QL_MODULE("quor_lumbrel.engine.entities.rca_config", m) {
    nb::object mod = ql::imp("quor_lumbrel.engine.entities.rca_config.rca_config");
    nb::list all;
    for (const char *name : {"QuorDataset", "QuorModel", "QuorRCA", "QuorRCATransitionOptions", "QuorTestContext",
                             "QuorTests", "LineageTransitionOption", "RCAConfig", "RCARecommenderConfig",
                             "TransitionCondition"}) {
        m.attr(name) = mod.attr(name);
        all.append(nb::str(name));
    }
    m.attr("__all__") = all;
}
