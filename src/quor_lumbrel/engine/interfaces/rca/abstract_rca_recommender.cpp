// quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender: which root-cause
// analysis fits a finished test run.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/engine/typed_members.h"

namespace nb = nanobind;

// Defines an abstract class whose one operation maps a finished test result to an RCA
// configuration, or to None when no analysis fits. Callers therefore have to handle None before
// they pass the answer on.
QL_MODULE("quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender", m) {
    // Despite its name, `test_config` is annotated as an `EntityTestResult`, so an implementation
    // receives the result of a run and not a test configuration. The name is part of the contract,
    // since callers may pass the argument by keyword.
    m.attr("AbstractRCARecommender") = ql::Class("AbstractRCARecommender", m)
                                           .bases({ql::imp("abc").attr("ABC")})
                                           .doc("Chooses the root-cause analysis that fits a finished test run.")
                                           .attr("recommend",
                                                 quor::typed::abstract_method(
                                                     "quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender",
                                                     "AbstractRCARecommender.recommend",
                                                     {{"self"}, quor::typed::typed("test_config", "quor_lumbrel.engine.entities."
                                                                                   "results.entity_test_result.EntityTestResult")},
                                                     nb::str("quor_lumbrel.engine.entities.rca_config.rca_config.RCAConfig | None"),
                                                     "The RCA configuration to run for the test result "
                                                     "`test_config`, or None when none fits."))
                                           .build();
}
