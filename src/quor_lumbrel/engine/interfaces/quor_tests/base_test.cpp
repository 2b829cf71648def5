// quor_lumbrel.engine.interfaces.quor_tests.base_test: the contract of a test
// that runs directly on a scanned data state and answers with the triple
// (segments, issues, issue summary) of data frames.
#include "ql/classes.h"
#include "quor_lumbrel/engine/typed_members.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.interfaces.quor_tests.base_test", m) {
    m.attr("QuorV2Test") = ql::Class("QuorV2Test", m)
                               .metaclass(ql::imp("abc").attr("ABCMeta"))
                               .doc("A test that runs directly on a scanned data state and answers with the triple "
                                    "(segments, issues, issue summary) of data frames. Calling it runs it.")
                               .annotation("name", ql::builtin("str"))
                               .attr("__call__", quor::typed::abstract_method(
                                   "quor_lumbrel.engine.interfaces.quor_tests.base_test", "QuorV2Test.__call__",
                                   {{"self"}, {"args", ql::Kind::VarPositional, {}, nb::str("Any")},
                                    {"kwargs", ql::Kind::VarKeyword, {}, nb::str("Any")}},
                                   nb::str("tuple[pd.DataFrame, pd.DataFrame, pd.DataFrame]")))
                               .build();
}
