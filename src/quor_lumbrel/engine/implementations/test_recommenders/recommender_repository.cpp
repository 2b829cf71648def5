// quor_lumbrel.engine.implementations.test_recommenders.recommender_repository:
// holds one instance of each recommender and asks those whose state type
// matches the given state, in the order the classes were given.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/engine/implementations/test_recommenders/recommender_support.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref logging{"logging", "logging"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.implementations.test_recommenders.recommender_repository");
}  // namespace


namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.implementations.test_recommenders.recommender_repository";

void repo_init(nb::handle self, nb::handle recommenders, nb::handle test_pool_config) {
    nb::object logging = S.logging.get();
    nb::object logger = logging.attr("getLogger")(kMod);
    logger.attr("setLevel")(logging.attr("INFO"));
    nb::list instances;
    for (nb::handle cls : recommenders) instances.append(cls(test_pool_config, logger));
    nb::setattr(self, "recommender_instances", instances);
}

// Whether the state wraps a Spark frame whose session has been stopped (a
// script that ends with stop(), as Spark's own examples do). Such a frame
// can no longer be read: the library fails deep in its call-site
// bookkeeping. No frame of Spark exists while its module is not loaded.
bool of_stopped_session(nb::handle state) {
    nb::object spark = nb::steal(PyImport_GetModule(nb::str("pyspark.sql").ptr()));
    if (!spark.is_valid()) {
        if (PyErr_Occurred()) throw nb::python_error();
        return false;
    }
    nb::object states = ql::imp("quor_lumbrel.engine.entities.scanner.datastate_objects");
    nb::object spark_state = nb::getattr(states, "SparkDataFrameState", nb::none());
    if (spark_state.is_none() || !quor::recommenders::is_instance(state, spark_state)) return false;
    nb::object session = nb::getattr(nb::getattr(state, "value", nb::none()), "sparkSession", nb::none());
    if (session.is_none()) return false;
    // a session of a remote server says so itself; a local one has lost its
    // context's link to the JVM
    nb::object stopped = nb::getattr(session, "is_stopped", nb::none());
    if (PyBool_Check(stopped.ptr())) return stopped.ptr() == Py_True;
    nb::object context = nb::getattr(session, "_sc", nb::none());
    return !context.is_none() && nb::hasattr(context, "_jsc") && context.attr("_jsc").is_none();
}

nb::list repo_recommend(nb::handle self, nb::handle state, nb::handle target_state) {
    nb::list result;
    // No recommender accepts a state that can no longer be read.
    if (of_stopped_session(state)) {
        S.logging().attr("getLogger")(kMod).attr("info")(
            "No tests for the state of %s (line %s): its Spark session is stopped",
            ql::builtin("sorted")(state.attr("names")), state.attr("line_no"));
        return result;
    }
    for (nb::handle rec : nb::getattr(self, "recommender_instances")) {
        nb::object accepted = rec.attr("input_state_type");
        int match = PyObject_IsInstance(state.ptr(), accepted.ptr());
        if (match < 0) throw nb::python_error();
        if (!match) continue;
        nb::object tests = rec.attr("recommend")(nb::arg("state") = state, nb::arg("target_state") = target_state);
        for (nb::handle t : tests) result.append(t);
    }
    return result;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.test_recommenders.recommender_repository", m) {
    nb::object cls =
        ql::Class("RecommenderRepository", m)
            .doc("One instance of each recommender class given, made with the test pool configuration.\n\n"
                 "Made as ``RecommenderRepository(recommenders, test_pool_config)``; `recommend` asks the "
                 "recommenders whose state type fits, in the order the classes were given.")
            .annotation("recommender_instances", nb::str("list[BaseTestRecommender]"))
            .method("__init__", &repo_init, nb::arg("self"), nb::arg("recommenders").none(), nb::arg("test_pool_config").none(),
                    ql::hints({{"recommenders", nb::str("list[type[quor_lumbrel.engine.interfaces.test_recommenders.base_test_recommender.BaseTestRecommender]]")},
                               {"test_pool_config", nb::str("quor_lumbrel.engine.test_pool.config_test_pool.ConfigTestPool")},
                               {"return", nb::none()}}))
            .method("recommend", &repo_recommend, nb::arg("self"), nb::arg("state").none(),
                    nb::arg("target_state").none() = nb::none(), quor::recommenders::recommend_hints(),
                    "The test configurations of every held recommender whose `input_state_type` `state` is an "
                    "instance of, joined into one list in the order of the recommenders.")
            .build();
    m.attr("RecommenderRepository") = cls;
}
