// quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender: which root-cause
// analysis fits a finished test run.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender", m) {
    m.attr("AbstractRCARecommender") = ql::Class("AbstractRCARecommender", m)
                                           .bases({ql::imp("abc").attr("ABC")})
                                           .doc("Chooses the root-cause analysis that fits a finished test run.")
                                           .abstract_method("recommend", {{"self"}, {"test_config"}},
                                                            "The RCA configuration to run for the test result "
                                                            "`test_config`, or None when none fits.")
                                           .build();
}
