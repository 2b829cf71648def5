// quor_lumbrel.core.models: the model wrappers offered to the library and its users.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref model{"model", "quor_lumbrel.core.models.model"};
};
ql::ModuleState<State> S("quor_lumbrel.core.models");
}  // namespace

QL_MODULE("quor_lumbrel.core.models", m) {
    namespace nb = nanobind;
    nb::object model = S.model.get();
    nb::list all;
    for (const char *n : {"BaseModel", "DefaultLogisticRegression", "DefaultRandomForestClassifier", "Model",
                          "PrecalculatedModel"}) {
        m.attr(n) = model.attr(n);
        all.append(n);
    }
    m.attr("__all__") = all;
}
