// quor_lumbrel.engine.interfaces.runners.abstract_runner: the test-runner interfaces.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.interfaces.runners.abstract_runner", m) {
    nb::object abc = ql::imp("abc").attr("ABC");
    m.attr("AbstractRunner") = ql::Class("AbstractRunner", m).bases({abc}).abstract_method("run", {{"self"}}).build();
    m.attr("ContextAwareAbstractRunner") =
        ql::Class("ContextAwareAbstractRunner", m)
            .bases({abc})
            .abstract_method("run", {{"self"}, {"test_config"}, {"line_no", ql::Kind::PositionalOrKeyword, nb::none()}, {"logs_storage", ql::Kind::PositionalOrKeyword, nb::none()}})
            .build();
}
