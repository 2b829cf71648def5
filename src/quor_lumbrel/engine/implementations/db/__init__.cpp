// quor_lumbrel.engine.implementations.db: the test-log storage on the engine store.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.implementations.db", m) {
    m.attr("SQLiteStorageTestLogs") =
        ql::imp("quor_lumbrel.engine.implementations.db.storage_test_logs").attr("SQLiteStorageTestLogs");
    nb::list all;
    all.append("SQLiteStorageTestLogs");
    m.attr("__all__") = all;
}
