// quor_lumbrel.engine.interfaces.quor_tests.base_test: the contract of a test
// that runs directly on a scanned data state and answers with the triple
// (segments, issues, issue summary) of data frames.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.interfaces.quor_tests.base_test", m) {
    m.attr("QuorV2Test") = ql::Class("QuorV2Test", m)
                               .metaclass(ql::imp("abc").attr("ABCMeta"))
                               .doc("A test that runs directly on a scanned data state and answers with the triple "
                                    "(segments, issues, issue summary) of data frames. Calling it runs it.")
                               .annotation("name", ql::builtin("str"))
                               .abstract_method("__call__", {{"self"}, {"args", ql::Kind::VarPositional}, {"kwargs", ql::Kind::VarKeyword}})
                               .build();
}
