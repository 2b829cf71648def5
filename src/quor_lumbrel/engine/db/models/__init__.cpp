// quor_lumbrel.engine.db.models: importing it registers every engine-store table on Base.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Walks a table of submodule and attribute pairs, imports each submodule and sets its attribute on
// the package, while the same names collect into `__all__`.
QL_MODULE("quor_lumbrel.engine.db.models", m) {
    // The pair "schemaversion", "SchemaVersion" imports
    // quor_lumbrel.engine.db.models.schemaversion and publishes its SchemaVersion here.
    const char *const names[][2] = {{"base", "Base"},
                                    {"config", "Config"},
                                    {"migration", "Migration"},
                                    {"model_test", "ModelTestLogs"},
                                    {"schemaversion", "SchemaVersion"},
                                    {"telemetry_event", "TelemetryEvent"}};
    nb::list all;
    for (auto &entry : names) {
        std::string mod = std::string("quor_lumbrel.engine.db.models.") + entry[0];
        m.attr(entry[1]) = ql::imp(mod.c_str()).attr(entry[1]);
        all.append(entry[1]);
    }
    m.attr("__all__") = all;
}
