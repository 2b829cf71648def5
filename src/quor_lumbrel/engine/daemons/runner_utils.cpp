// quor_lumbrel.engine.daemons.runner_utils: tests and root-cause analyses run in
// bulk over one scan result, for the chat's full test-and-fix run.
#include "quor_lumbrel/engine/daemons/common.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref logging{"logging", "logging"};
    ql::Ref quor_rca_runner{"quor_rca_runner", "quor_lumbrel.engine.implementations.rca.quor_rca_runner"};
    ql::Ref rca_config{"rca_config", "quor_lumbrel.engine.entities.rca_config"};
    ql::Ref runners{"runners", "quor_lumbrel.engine.implementations.runners"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.daemons.runner_utils");
}  // namespace


namespace {
namespace nb = nanobind;
using namespace quor::daemons;

// Also used as the logger name, so logging settings made for this dotted path or its parent
// packages apply to the messages below.
constexpr const char *kMod = "quor_lumbrel.engine.daemons.runner_utils";

// The recommender repository picks test configurations for each state, and the runner turns each
// one into a result. rca_repo and telemetry only go into the default runner; a runner passed in is
// used as it is. States become dictionary keys, so they must be hashable.
nb::dict run_tests(nb::handle scan_results, nb::handle repository, nb::handle runner, nb::handle rca_repo,
                   nb::handle max_tests, nb::handle telemetry) {
    nb::object repo = repository.is_none() ? utils("default_test_recommender_repo_factory")() : nb::borrow(repository);
    nb::object rca = rca_repo.is_none() ? utils("default_rca_recommender_repo_factory")() : nb::borrow(rca_repo);
    nb::object run = nb::borrow(runner);
    if (run.is_none())
        run = S.runners()
                  .attr("QuorV1ContextAwareRunner")(nb::arg("code_scan_results").none() = scan_results,
                                                    nb::arg("rca_recommender").none() = rca, nb::arg("telemetry").none() = telemetry);
    nb::object log = S.logging().attr("getLogger")(kMod);
    nb::dict out;
    for (nb::handle state : scan_results.attr("debug_candidate_test_states")) {
        nb::object configs = repo.attr("recommend")(state);
        // Same as configs[:max_tests] in Python, so the limit applies to each state and not to the
        // whole scan. With 20 recommendations and a limit of 15, the first 15 run in the order
        // recommended; None keeps all of them and 0 keeps none.
        nb::object kept = configs[nb::slice(nb::none(), max_tests, nb::none())];
        for (nb::handle cfg : kept) {
            try {
                // Only running and storing are guarded. An error from recommend or from the slice
                // above ends the whole call.
                nb::object result = run.attr("run")(cfg);
                // The list is made only once a run has returned, so a state whose tests all failed
                // has no key, rather than an empty list.
                if (!out.contains(state)) out[state] = nb::list();
                out[state].attr("append")(result);
            } catch (nb::python_error &e) {
                // An error that is_ordinary rejects goes on to the caller, and the results
                // gathered so far are lost with it.
                if (!is_ordinary(e)) throw;
                log.attr("debug")("Unhandled exception while running %s on variable with names %s", cfg.attr("name"),
                                  state.attr("names"));
            }
        }
    }
    return out;
}

// The configuration is checked first, so number_of_issues is not called on a result without one. A
// count of 1 qualifies, 0 does not.
bool qualifies(nb::handle result) {
    if (result.attr("rca_config").is_none()) return false;
    if (!(result.attr("number_of_issues")() > nb::int_(0))) return false;
    return !result.attr("test").is_none();
}

nb::dict run_rca_on_test_results(nb::handle test_results, nb::handle scan_results) {
    nb::list entries;
    for (nb::handle kv : test_results.attr("items")()) {
        nb::object state = kv[0];
        nb::object chosen = nb::none();
        // No early exit, because a later match replaces an earlier one: with issue counts 3, 0 and
        // 1, all else present, the third result is chosen.
        for (nb::handle r : kv[1])
            if (qualifies(r)) chosen = nb::borrow(r);
        if (chosen.is_none()) continue;
        // Looked up only after a state has a qualifying result, so input with nothing to analyse
        // never needs the RCA modules.
        nb::object context_cls = S.rca_config().attr("QuorTestContext");
        nb::object runner = S.quor_rca_runner().attr("QuorLineageRCARunner");
        nb::object ctx = context_cls.attr("from_test")(nb::arg("test_config").none() = chosen.attr("test"),
                                                       nb::arg("scan_results").none() = scan_results);
        // Nothing is caught here, unlike in run_tests: one failing analysis ends the call and no
        // partial result is returned.
        nb::object rca = runner.attr("run")(nb::arg("rca_config").none() = chosen.attr("rca_config"),
                                            nb::arg("test_context").none() = ctx,
                                            nb::arg("code_scanner_result").none() = scan_results);
        entries.append(nb::make_tuple(state, nb::make_tuple(chosen, rca)));
    }
    // Stable: states on the same line keep the input's order.
    nb::object key = nb::cpp_function([](nb::handle entry) { return entry[0].attr("line_no"); });
    // The key reads only line_no, so states and results are never compared with each other, but
    // the line numbers must be mutually comparable. The dictionary built next keeps insertion
    // order, which carries this order to the caller.
    entries.attr("sort")(nb::arg("key").none() = key);
    nb::dict out;
    for (nb::handle e : entries) out[e[0]] = e[1];
    return out;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.daemons.runner_utils", m) {
    nb::object none = nb::none();
    // Arguments bind by position to the C++ parameters, whose names differ, so both lists must
    // keep the same order. Leaving out max_tests gives 15, while passing None removes the limit.
    ql::def(m, "run_tests", &run_tests, nb::arg("scan_results").none(),
            nb::arg("test_recommender_repository").none() = none, nb::arg("test_runner").none() = none,
            nb::arg("rca_repo").none() = none, nb::arg("max_tests").none() = 15, nb::arg("telemetry").none() = none,
            "Runs up to `max_tests` recommended tests on each debug candidate state of the scan and returns their "
            "results by state; a test that fails to run is logged and left out.",
            daemon_hints({{"return", nb::str("dict[quor_lumbrel.engine.entities.scanner.base_state_objects.State[Any], list[quor_lumbrel.engine.entities.results.entity_test_result.EntityTestResult]]")}}));
    ql::def(m, "run_rca_on_test_results", &run_rca_on_test_results, nb::arg("test_results_dict").none(),
            nb::arg("scan_results").none(),
            "Runs the root-cause analysis of the last test of each state that found issues and has an RCA "
            "configuration; returns (test result, analysis) by state, in line order.",
            daemon_hints({{"test_results_dict", nb::str("dict[quor_lumbrel.engine.entities.scanner.base_state_objects.State[Any], list[quor_lumbrel.engine.entities.results.entity_test_result.EntityTestResult]]")},
                          {"return", nb::str("dict[quor_lumbrel.engine.entities.scanner.base_state_objects.State[Any], tuple[quor_lumbrel.engine.entities.results.entity_test_result.EntityTestResult, quor_lumbrel.engine.entities.results.rca_result.RCAResults]]")}}));
}
