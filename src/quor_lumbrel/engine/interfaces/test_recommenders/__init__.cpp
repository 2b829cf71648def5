// quor_lumbrel.engine.interfaces.test_recommenders: the recommender interface.
#include "ql/classes.h"
#include "ql/module.h"

// Re-exports the recommender base class from the module that defines it and names it in `__all__`,
// so callers can import it from the package.
QL_MODULE("quor_lumbrel.engine.interfaces.test_recommenders", m) {
    namespace nb = nanobind;
    m.attr("BaseTestRecommender") =
        ql::imp("quor_lumbrel.engine.interfaces.test_recommenders.base_test_recommender").attr("BaseTestRecommender");
    nb::list all;
    all.append("BaseTestRecommender");
    m.attr("__all__") = all;
}
