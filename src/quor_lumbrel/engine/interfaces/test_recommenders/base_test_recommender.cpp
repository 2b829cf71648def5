// quor_lumbrel.engine.interfaces.test_recommenders.base_test_recommender: the
// interface of a test recommender. A recommender turns catalogue templates of
// one test category into configurations bound to one state of a scan result.
#include "ql/classes.h"
#include "quor_lumbrel/engine/typed_members.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref logging{"logging", "logging"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.interfaces.test_recommenders.base_test_recommender");
}  // namespace


namespace {
namespace nb = nanobind;

// Names the logger that base_init makes and is handed to the abstract method as its module; it
// repeats the literal given to ModuleState and QL_MODULE, so a rename has to change them together.
constexpr const char *kMod = "quor_lumbrel.engine.interfaces.test_recommenders.base_test_recommender";

// The choice of logger goes by Python truth, not by a test for None: a logger object that
// evaluates as false is replaced by the module's own, just as None is.
void base_init(nb::handle self, nb::handle test_pool_config, nb::handle logger) {
    // PyObject_IsTrue gives -1 with a Python error set when the object's truth test raises; the
    // next line turns that into a C++ exception instead of reading it as true.
    int given = logger.is_none() ? 0 : PyObject_IsTrue(logger.ptr());
    if (given < 0) throw nb::python_error();
    if (given) {
        nb::setattr(self, "logger", logger);
    } else {
        // getLogger returns the same object for the same name, so recommenders made without a
        // logger share one, and each such construction sets its level to INFO again.
        nb::object logging = S.logging.get();
        nb::object own = logging.attr("getLogger")(kMod);
        own.attr("setLevel")(logging.attr("INFO"));
        nb::setattr(self, "logger", own);
    }
    // The configuration is stored as given, with no check here; the binding accepts None for it
    // too.
    nb::setattr(self, "test_pool_config", test_pool_config);
}

}  // namespace

// A macro and not a constant, because the hints below join it to neighbouring string literals at
// compile time, as in STATE " | list[" STATE "]".
#define STATE "quor_lumbrel.engine.entities.scanner.base_state_objects.State[Any]"

QL_MODULE("quor_lumbrel.engine.interfaces.test_recommenders.base_test_recommender", m) {
    nb::object abc = ql::imp("abc");
    nb::object typing = ql::imp("typing");
    nb::object State = ql::imp("quor_lumbrel.engine.entities.scanner").attr("State");
    // ABCMeta is what makes Python refuse to instantiate a class that still has abstract methods,
    // so a concrete recommender has to define recommend before the constructor above can serve it.
    nb::object cls =
        ql::Class("BaseTestRecommender", m)
            .metaclass(abc.attr("ABCMeta"))
            .doc("A test recommender: turns the catalogue's templates of one test category into test "
                 "configurations bound to a state of a scan result.\n\n"
                 "Made with the test pool configuration whose templates it reads and, optionally, a logger "
                 "(else one of its own). `input_state_type` is the kind of state it takes.")
            .annotation("input_state_type", typing.attr("ClassVar")[ql::builtin("type")[State]])
            .annotation("test_pool_config", nb::str("ConfigTestPool"))
            .annotation("logger", nb::str("logging.Logger"))
            .method("__init__", &base_init, nb::arg("self"), nb::arg("test_pool_config").none(),
                    nb::arg("logger").none() = nb::none(),
                    ql::hints({{"test_pool_config", nb::str("quor_lumbrel.engine.test_pool.config_test_pool.ConfigTestPool")},
                               {"logger", ql::optional(ql::imp("logging").attr("Logger"))}, {"return", nb::none()}}))
            .attr("recommend", quor::typed::abstract_method(kMod, "BaseTestRecommender.recommend",
                             {ql::Param{"self"}, quor::typed::typed("state", STATE),
                              ql::Param{"target_state", ql::Kind::PositionalOrKeyword, nb::none(), nb::str(STATE " | list[" STATE "] | None")}},
                             nb::str("list[quor_lumbrel.engine.entities.test_config.entity_test.EntityTest]"),
                             "The test configurations recommended for `state`, as a list of copies of catalogue "
                             "templates bound to it (`target_state`, when given, is a state to compare with)."))
            .build();
    m.attr("BaseTestRecommender") = cls;
}
