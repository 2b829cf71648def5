// quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender: which root-cause
// analysis fits a finished test run.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender", m) {
    m.attr("AbstractRCARecommender") = ql::Class("AbstractRCARecommender", m)
                                           .bases({ql::imp("abc").attr("ABC")})
                                           .abstract_method("recommend", {{"self"}, {"test_config"}})
                                           .build();
}
