// quor_lumbrel.engine.interfaces.db: the test-log storage interface.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Imports the module that defines the storage interface and offers its class at package level,
// also listed in `__all__`.
QL_MODULE("quor_lumbrel.engine.interfaces.db", m) {
    m.attr("StorageTestLogs") = ql::imp("quor_lumbrel.engine.interfaces.db.storage_test_logs").attr("StorageTestLogs");
    nb::list all;
    all.append("StorageTestLogs");
    m.attr("__all__") = all;
}
