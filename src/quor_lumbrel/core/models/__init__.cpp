// quor_lumbrel.core.models: the model wrappers offered to the library and its users.
#include "ql/classes.h"
#include "ql/module.h"

QL_MODULE("quor_lumbrel.core.models", m) {
    namespace nb = nanobind;
    nb::object model = ql::imp("quor_lumbrel.core.models.model");
    nb::list all;
    for (const char *n : {"BaseModel", "DefaultLogisticRegression", "DefaultRandomForestClassifier", "Model",
                          "PrecalculatedModel"}) {
        m.attr(n) = model.attr(n);
        all.append(n);
    }
    m.attr("__all__") = all;
}
