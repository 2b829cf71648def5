// quor_lumbrel.engine.interfaces.db.storage_test_logs: where test results are kept as logs.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.interfaces.db.storage_test_logs", m) {
    m.attr("StorageTestLogs") = ql::Class("StorageTestLogs", m)
                                    .bases({ql::imp("abc").attr("ABC")})
                                    .doc("Where test results are kept as logs.")
                                    .abstract_method("store", {{"self"}, {"test_results"}}, "Keep the test results `test_results`.")
                                    .abstract_method("get", {{"self"}, {"args", ql::Kind::VarPositional}, {"kwargs", ql::Kind::VarKeyword}},
                                                     "The kept test results that match the filters given.")
                                    .build();
}
