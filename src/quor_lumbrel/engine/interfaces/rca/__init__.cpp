// quor_lumbrel.engine.interfaces.rca: the RCA recommender and runner interfaces.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Gathers the two RCA interfaces from their own modules, so importing this package loads both. A
// name added here needs its attribute and its `__all__` entry, which are written separately.
QL_MODULE("quor_lumbrel.engine.interfaces.rca", m) {
    m.attr("AbstractRCARecommender") =
        ql::imp("quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender").attr("AbstractRCARecommender");
    m.attr("AbstractRCARunner") = ql::imp("quor_lumbrel.engine.interfaces.rca.abstract_rca_runner").attr("AbstractRCARunner");
    nb::list all;
    all.append("AbstractRCARecommender");
    all.append("AbstractRCARunner");
    m.attr("__all__") = all;
}
