// quor_lumbrel.engine.interfaces.runners.abstract_runner: the test-runner interfaces.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/engine/typed_members.h"

namespace nb = nanobind;

// Defines two separate abstract runner classes, one whose `run` takes no arguments and one whose
// `run` is given a test configuration at each call. The macros hold type names used as annotation
// strings, so `RUN_STORAGE " | None"` joins into one literal.
#define RUN_TEST "quor_lumbrel.engine.entities.test_config.entity_test.EntityTest"
#define RUN_RESULT "quor_lumbrel.engine.entities.results.entity_test_result.EntityTestResult"
#define RUN_STORAGE "quor_lumbrel.engine.interfaces.db.storage_test_logs.StorageTestLogs"
QL_MODULE("quor_lumbrel.engine.interfaces.runners.abstract_runner", m) {
    nb::object abc = ql::imp("abc").attr("ABC");
    // Since `run` takes only `self`, whatever a subclass needs must already be in the instance
    // when it is called.
    m.attr("AbstractRunner") = ql::Class("AbstractRunner", m)
                                    .bases({abc})
                                    .doc("A test runner that needs nothing but itself to run its tests.")
                                    .abstract_method("run", {{"self"}}, "Run the runner's tests and return their result.")
                                    .build();
    // Derives from `ABC` and not from `AbstractRunner`, so an `isinstance` check for one does not
    // cover the other. `line_no` stands before `logs_storage`, so `run(config, storage)` would
    // bind the storage to `line_no`; pass it by keyword.
    m.attr("ContextAwareAbstractRunner") =
        ql::Class("ContextAwareAbstractRunner", m)
            .bases({abc})
            .doc("A test runner that runs one test configuration on the states of a scan result.")
            .attr("run", quor::typed::abstract_method(
                             "quor_lumbrel.engine.interfaces.runners.abstract_runner", "ContextAwareAbstractRunner.run",
                             {{"self"}, quor::typed::typed("test_config", RUN_TEST),
                              {"line_no", ql::Kind::PositionalOrKeyword, nb::none(), nb::str("int | None")},
                              {"logs_storage", ql::Kind::PositionalOrKeyword, nb::none(), nb::str(RUN_STORAGE " | None")}},
                             nb::str(RUN_RESULT),
                             "Run the test configuration `test_config` and return its `EntityTestResult`; with "
                             "`logs_storage` the finished result is also stored there. `line_no` is not used."))
            .build();
}
