// quor_lumbrel.engine.telemetry.base_telemetry: what the scanner and the test
// runner are given to report their events.
#include "ql/classes.h"
#include "quor_lumbrel/engine/typed_members.h"
#include "ql/module.h"

namespace nb = nanobind;

// Builds the abstract base class of the telemetry clients: ABC as its base and one abstract
// method, `event`, which takes an event type and a label that may be None. By the rule of ABC, a
// subclass can be instantiated only once it defines `event`; Telemetry in telemetry.cpp does so.
QL_MODULE("quor_lumbrel.engine.telemetry.base_telemetry", m) {
    m.attr("BaseTelemetry") = ql::Class("BaseTelemetry", m)
                                  .bases({ql::imp("abc").attr("ABC")})
                                  .doc("What the scanner and the test runner report their events to.")
                                  .attr("event", quor::typed::abstract_method("quor_lumbrel.engine.telemetry.base_telemetry",
                                                   "BaseTelemetry.event",
                                                   {ql::Param{"self"}, quor::typed::typed("event_type", "str"),
                                                    quor::typed::typed("label", "str | None")},
                                                   nb::none(), "Reports one event of `event_type` with its `label`."))
                                  .build();
}
