// quor_lumbrel.engine.telemetry: the telemetry client and its records.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

// Gathers the public names of the telemetry submodules at package level: each table entry is
// imported from its submodule, set as an attribute of the package under the same name, and listed
// in `__all__`, so one new entry covers both.
QL_MODULE("quor_lumbrel.engine.telemetry", m) {
    const char *const names[][2] = {{"base_telemetry", "BaseTelemetry"},
                                    {"metrics", "Event"},
                                    {"metrics", "Metric"},
                                    {"telemetry", "Telemetry"},
                                    {"utils", "get_anonymous_user_id"}};
    nb::list all;
    for (auto &entry : names) {
        std::string mod = std::string("quor_lumbrel.engine.telemetry.") + entry[0];
        m.attr(entry[1]) = ql::imp(mod.c_str()).attr(entry[1]);
        all.append(entry[1]);
    }
    m.attr("__all__") = all;
}
