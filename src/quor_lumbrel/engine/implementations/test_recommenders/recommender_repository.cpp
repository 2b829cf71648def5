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

// Both functions below pass this name to `getLogger`, which returns the same logger for the same
// name, so the level set at construction also governs the messages sent while recommending.
constexpr const char *kMod = "quor_lumbrel.engine.implementations.test_recommenders.recommender_repository";

void repo_init(nb::handle self, nb::handle recommenders, nb::handle test_pool_config) {
    nb::object logging = S.logging.get();
    nb::object logger = logging.attr("getLogger")(kMod);
    // `readable` reports a skipped state at info level; without this the level would be inherited
    // from a parent logger, by default WARNING, and the message dropped.
    logger.attr("setLevel")(logging.attr("INFO"));
    nb::list instances;
    for (nb::handle cls : recommenders) instances.append(cls(test_pool_config, logger));
    // Stored only once each class has been called, so a constructor that raises leaves the
    // attribute unset. A class listed twice gets two instances.
    nb::setattr(self, "recommender_instances", instances);
}

nb::list repo_recommend(nb::handle self, nb::handle state, nb::handle target_state) {
    nb::list result;
    // Must be declared before the first `readable` call. The outermost notes object on a thread
    // owns the list; without this one, the scope inside `readable` would own it and forget the
    // state on return, so a later check could log it again.
    quor::recommenders::UnreadableNotes notes;
    if (!quor::recommenders::readable(state, S.logging().attr("getLogger")(kMod))) return result;
    for (nb::handle rec : nb::getattr(self, "recommender_instances")) {
        nb::object accepted = rec.attr("input_state_type");
        int match = PyObject_IsInstance(state.ptr(), accepted.ptr());
        // A failed check gives -1, which `!match` would take for a match, so the error is raised
        // first.
        if (match < 0) throw nb::python_error();
        if (!match) continue;
        nb::object tests = rec.attr("recommend")(nb::arg("state") = state, nb::arg("target_state") = target_state);
        // Joined without removing duplicates: recommenders returning 2 and 3 tests give 5, even if
        // some are equal. An exception from one recommender ends the call and discards the tests
        // gathered so far.
        for (nb::handle t : tests) result.append(t);
    }
    return result;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.test_recommenders.recommender_repository", m) {
    // `.none()` lets None through the binding: as `recommenders` it then raises TypeError when
    // iterated.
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
