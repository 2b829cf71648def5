// quor_lumbrel.engine.telemetry.base_telemetry: what the scanner and the test
// runner are given to report their events.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.telemetry.base_telemetry", m) {
    m.attr("BaseTelemetry") = ql::Class("BaseTelemetry", m)
                                  .bases({ql::imp("abc").attr("ABC")})
                                  .abstract_method("event", {ql::Param{"self"}, ql::Param{"event_type"}, ql::Param{"label"}})
                                  .build();
}
