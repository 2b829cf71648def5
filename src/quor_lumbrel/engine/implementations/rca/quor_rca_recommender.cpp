// quor_lumbrel.engine.implementations.rca.quor_rca_recommender: the RCA plan
// that the pool holds for a test with issues, with the test's parameters filled in.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref copy{"copy", "copy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref rca{"rca", "quor_lumbrel.engine.rca"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.rca.quor_rca_recommender");
}  // namespace


namespace {
namespace nb = nanobind;

void init(nb::handle self, nb::handle rca_test_pool) {
    nb::object pool = nb::borrow(rca_test_pool);
    if (pool.is_none()) pool = S.rca().attr("RCAConfigTestPool")();
    nb::setattr(self, "rca_config_pool", pool);
}

nb::object recommend(nb::handle self, nb::handle test_config) {
    nb::object result = test_config.attr("result");
    if (result.is_none()) return nb::none();
    nb::object issues = result[1];
    if (!nb::isinstance(issues, S.pd().attr("DataFrame"))) return nb::none();
    if (nb::len(issues) == 0) return nb::none();
    nb::object name = test_config.attr("test_name");
    nb::object pool = self.attr("rca_config_pool");
    if (PySequence_Contains(pool.ptr(), name.ptr()) != 1) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::none();
    }
    // Each recommendation gets its own copy: overriding the pool's object would
    // hand every earlier result of this test the parameters of the latest one.
    nb::object config = S.copy().attr("deepcopy")(pool[name].attr("rca_config"));
    config.attr("apply_test_overrides")(test_config.attr("test_params"));
    return config;
}

}  // namespace

#define ENTITIES "quor_lumbrel.engine.entities."
QL_MODULE("quor_lumbrel.engine.implementations.rca.quor_rca_recommender", m) {
    nb::object base = ql::imp("quor_lumbrel.engine.interfaces.rca.abstract_rca_recommender").attr("AbstractRCARecommender");
    m.attr("AbstractRCARecommender") = base;
    m.attr("QuorRCARecommender") = ql::Class("QuorRCARecommender", m)
                                       .bases({base})
                                       .doc("Recommends the RCA plan that the RCA test pool holds for a test whose "
                                            "result has issues, as a copy with the test's parameters filled in.\n\n"
                                            "Made as ``QuorRCARecommender(rca_test_pool=None)`` (None: the default pool).")
                                       .method("__init__", &init, nb::arg("self"), nb::arg("rca_test_pool") = nb::none(),
                                               ql::hints({{"rca_test_pool", nb::str("quor_lumbrel.engine.rca.rca_config_pool.RCAConfigTestPool | None")},
                                                          {"return", nb::none()}}))
                                       .method("recommend", &recommend, nb::arg("self"), nb::arg("test_config").none(),
                                               ql::hints({{"test_config", nb::str(ENTITIES "results.entity_test_result.EntityTestResult")},
                                                          {"return", nb::str(ENTITIES "rca_config.rca_config.RCAConfig | None")}}))
                                       .build();
}
