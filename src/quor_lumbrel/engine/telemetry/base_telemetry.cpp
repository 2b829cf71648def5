// quor_lumbrel.engine.telemetry.base_telemetry: what the scanner and the test
// runner are given to report their events.
#include "ql/classes.h"
#include "ql/module.h"

namespace nb = nanobind;

QL_MODULE("quor_lumbrel.engine.telemetry.base_telemetry", m) {
    m.attr("BaseTelemetry") = ql::Class("BaseTelemetry", m)
                                  .bases({ql::imp("abc").attr("ABC")})
                                  .doc("What the scanner and the test runner report their events to.")
                                  .abstract_method("event", {ql::Param{"self"}, ql::Param{"event_type"}, ql::Param{"label"}},
                                                   "Reports one event of `event_type` with its `label`.")
                                  .build();
}
