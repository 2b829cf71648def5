// quor_lumbrel.engine.interfaces.db.storage_test_logs: where test results are kept as logs.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/engine/typed_members.h"

namespace nb = nanobind;

// Builds an abstract Python class with two operations, one that takes test results in and one that
// gives kept results back. Signatures are described as data: parameter names, kinds and
// annotations, with the result type given as a string rather than as a class object.
constexpr const char *MOD = "quor_lumbrel.engine.interfaces.db.storage_test_logs";
// A macro rather than a constant, because adjacent literals are joined at compile time: `RESULT "
// | list[" RESULT "]"` becomes one annotation for a single result or a list.
#define RESULT "quor_lumbrel.engine.entities.results.entity_test_result.EntityTestResult"

QL_MODULE("quor_lumbrel.engine.interfaces.db.storage_test_logs", m) {
    m.attr("StorageTestLogs") = ql::Class("StorageTestLogs", m)
                                    .bases({ql::imp("abc").attr("ABC")})
                                    .doc("Where test results are kept as logs.")
                                    .attr("store", quor::typed::abstract_method(MOD, "StorageTestLogs.store",
                                                     {{"self"}, quor::typed::typed("test_results", RESULT " | list[" RESULT "]")},
                                                     nb::none(), "Keep the test results `test_results`."))
                                    .attr("get", quor::typed::abstract_method(MOD, "StorageTestLogs.get",
                                                     {{"self"}, quor::typed::typed("args", "Any", ql::Kind::VarPositional),
                                                      quor::typed::typed("kwargs", "Any", ql::Kind::VarKeyword)},
                                                     nb::str("list[Any]"),
                                                     "The kept test results that match the filters given."))
                                    .build();
}
