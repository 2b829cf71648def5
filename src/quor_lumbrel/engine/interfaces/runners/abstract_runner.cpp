// quor_lumbrel.engine.interfaces.runners.abstract_runner: the test-runner interfaces.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.interfaces.runners.abstract_runner", m) {
    nb::object abc = ql::imp("abc").attr("ABC");
    m.attr("AbstractRunner") = ql::Class("AbstractRunner", m)
                                    .bases({abc})
                                    .doc("A test runner that needs nothing but itself to run its tests.")
                                    .abstract_method("run", {{"self"}}, "Run the runner's tests and return their result.")
                                    .build();
    m.attr("ContextAwareAbstractRunner") =
        ql::Class("ContextAwareAbstractRunner", m)
            .bases({abc})
            .doc("A test runner that runs one test configuration on the states of a scan result.")
            .abstract_method("run", {{"self"}, {"test_config"}, {"line_no", ql::Kind::PositionalOrKeyword, nb::none()}, {"logs_storage", ql::Kind::PositionalOrKeyword, nb::none()}},
                             "Run the test configuration `test_config` and return its `EntityTestResult`; with "
                             "`logs_storage` the finished result is also stored there. `line_no` is not used.")
            .build();
}
