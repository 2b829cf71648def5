// quor_lumbrel.engine.implementations.test_recommenders.anomaly_detection_test_recommender:
// mines the association rules of one data state's frame into data-pattern
// tests, has a language model mark them, and binds them to the state.
//
// The package does not export it and the daemon's repository never holds it:
// a caller imports this module and builds it like any recommender. The miner,
// its parameter optimiser and the validator are read from this module's
// namespace at each call.
#include "ql/module.h"
#include "ql/state.h"
#include "recommender_support.h"

namespace {
namespace nb = nanobind;

// Turns patterns mined from a single state's frame into tests that carry the state's id.
// `recommend` turns away unsuitable states and converts failures into a logged message and an
// empty list, while `mine` does the work and simply throws. Both reach their collaborators through
// `S`, so the module body has to set those names before the first call.
constexpr const char *kMod = "quor_lumbrel.engine.implementations.test_recommenders.anomaly_detection_test_recommender";

// Names of this module's namespace, read through it (ql/state.h).
struct State {
    ql::Ref RulesEngineParamOptimizer{"RulesEngineParamOptimizer"};
    ql::Ref RuleEngine{"RuleEngine"};
    ql::Ref DataProfiler{"DataProfiler"};
    ql::Ref EntityTest{"EntityTest"};
    ql::Ref AbstractDataState{"AbstractDataState"};
};
ql::ModuleState<State> S(kMod);
// Counted in rows and inclusive: 999 rows yield no tests, 1000 are mined.
constexpr long MININUM_SAMPLE_SIZE = 1000;
constexpr double MININUM_SUPPORT = 0.05;


// Returns an empty list when the frame is too small to mine; other trouble leaves as an exception,
// which `recommend` reports.
nb::list mine(nb::handle state) {
    nb::object optimizer = S.RulesEngineParamOptimizer()();
    nb::object frame = state.attr("dataframe");
    nb::object ids = state.attr("id_features_in_lineage");
    // Id columns are removed before mining. Only ids present in the frame are collected, because
    // `drop` raises on an unknown column, and it returns a new frame, so the state's own frame
    // keeps its ids.
    if (ql::truth(ids)) {
        nb::list drop;
        for (nb::handle col : frame.attr("columns"))
            if (quor::recommenders::contains(ids, col)) drop.append(col);
        frame = frame.attr("drop")(nb::arg("columns") = drop);
    }
    nb::list none;
    // Counted after the ids are gone, since a rule relates at least two columns: three columns of
    // which two are ids leave one, and nothing is mined.
    if (nb::len(nb::object(frame.attr("columns"))) < 2) return none;
    if ((long)nb::len(frame) < MININUM_SAMPLE_SIZE) return none;
    nb::object engine = S.RuleEngine()(nb::arg("dataframe") = frame, nb::arg("optimizer") = optimizer);
    nb::object tests = engine.attr("generate_expectations")(nb::arg("min_confidence_threshold") = 0.9,
                                                            nb::arg("min_support_threshold") = MININUM_SUPPORT);
    // Fetched once, so the profiler instance and the `filter_expectations` call below use the same
    // class even if the module's name is rebound in between.
    nb::object DataProfiler = S.DataProfiler.get();
    nb::object profiler = DataProfiler(state.attr("value"));
    // Without this check another iterable would pass through the loop below unnoticed; the error
    // ends up in the log through `recommend`.
    if (!PyList_Check(tests.ptr())) throw nb::value_error("Unexpected output from rules engine");
    // The filter is given dumped records, not the test objects, which is why its result is
    // validated back into `EntityTest` below.
    nb::list dumped;
    for (nb::handle t : tests) dumped.append(t.attr("model_dump")());
    nb::object kept =
        DataProfiler.attr("filter_expectations")(nb::arg("expectations") = dumped, nb::arg("profiler") = profiler);
    nb::object EntityTest = S.EntityTest.get();
    nb::list out;
    for (nb::handle record : kept) {
        nb::object test = EntityTest.attr("model_validate")(record);
        // Written on the validated test, so it replaces any "dataset" entry the record brought
        // along.
        test.attr("parameters")["dataset"] = state.attr("object_id");
        out.append(test);
    }
    return out;
}

// The type test comes first so that `is_lazy` is not read from None or a foreign object, and a
// lazy state returns before its frame is touched. Both tests stand outside the try block, so an
// error in them reaches the caller.
nb::list recommend(nb::handle self, nb::handle state, nb::handle /*target_state*/) {
    if (!quor::recommenders::is_instance(state, S.AbstractDataState()) || ql::truth(state.attr("is_lazy")))
        return nb::list();
    // Logs the failure with the state's names and hands back the empty list that the catch blocks
    // return.
    auto report = [&](const std::string &error) {
        std::string message = "Error " + error + " while finding recommendations for " +
                              nb::cast<std::string>(ql::to_str(state.attr("names"))) + ". No recommendations obtained.";
        self.attr("logger").attr("error")(message);
        return nb::list();
    };
    // The Python handler must precede the general one: `nb::python_error` is itself a
    // `std::exception`, and in the other order an interrupt would be logged and swallowed.
    try {
        return mine(state);
    } catch (nb::python_error &e) {
        // Interrupts and exits are the user's, not a failed recommendation.
        if (!e.matches(PyExc_Exception)) throw;
        return report(nb::cast<std::string>(ql::to_str(e.value())));
    } catch (const std::exception &e) {
        // Takes C++ errors, including the `nb::value_error` thrown by `mine`.
        return report(e.what());
    }
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.test_recommenders.anomaly_detection_test_recommender", m) {
    m.attr("RuleEngine") = ql::imp("quor_lumbrel.engine.anomaly_detection.core.wrapper_classes").attr("RuleEngine");
    m.attr("DataProfiler") =
        ql::imp("quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler.llm_data_profiler")
            .attr("DataProfiler");
    m.attr("RulesEngineParamOptimizer") =
        ql::imp("quor_lumbrel.engine.anomaly_detection.detectors.rules_engine.rules_optimizer")
            .attr("RulesEngineParamOptimizer");
    nb::handle entities = quor::recommenders::entities_scanner();
    m.attr("AbstractDataState") = entities.attr("AbstractDataState");
    m.attr("State") = entities.attr("State");
    // Has to be set before the class is built, because the return hint of `recommend` reads it
    // back from the module.
    m.attr("EntityTest") = quor::recommenders::test_config().attr("EntityTest");
    nb::object Base = ql::imp("quor_lumbrel.engine.interfaces.test_recommenders").attr("BaseTestRecommender");
    m.attr("BaseTestRecommender") = Base;
    // This and the next attribute are copies for Python readers; `mine` uses the C++ constants, so
    // rebinding them changes no threshold.
    m.attr("MININUM_SAMPLE_SIZE") = MININUM_SAMPLE_SIZE;
    m.attr("MININUM_SUPPORT") = MININUM_SUPPORT;
    nb::object State = entities.attr("State");
    nb::object list_t = ql::builtin("list");
    m.attr("AnomalyDetectionTestRecommender") =
        ql::Class("AnomalyDetectionTestRecommender", m)
            .bases({Base})
            .doc("Recommends data-pattern tests for a data state: mines association rules of its frame, has a "
                 "language model mark them, and binds them to the state.\n\n"
                 "The package does not export it; import this module and make it like any recommender.")
            .attr("input_state_type", entities.attr("AbstractDataState"))
            .method("recommend", &recommend, nb::arg("self"), nb::arg("state").none(),
                    nb::arg("target_state").none() = nb::none(),
                    ql::hints({{"state", State},
                               {"target_state", ql::optional(State | ql::subscript(list_t, State))},
                               {"return", ql::subscript(list_t, m.attr("EntityTest"))}}),
                    "A method that returns test recommendations for a single data set.")
            .build();
}
