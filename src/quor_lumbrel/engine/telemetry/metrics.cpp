// quor_lumbrel.engine.telemetry.metrics: the record of one telemetry event and
// its two outward forms (the dashboard object and the cache-table row).
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref copy{"copy", "copy"};
    ql::Ref telemetry_event{"telemetry_event", "quor_lumbrel.engine.db.models.telemetry_event"};
    ql::Ref json{"json", "json"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.telemetry.metrics");
}  // namespace


namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.telemetry.metrics";

// The ids are stored as the 16 raw bytes of `UUID.bytes`, so both must be UUID objects and not
// text. The row is only built here; adding it to a session and committing is left to the caller,
// as Telemetry does.
nb::object to_model(nb::handle self) {
    nb::object row = S.telemetry_event().attr("TelemetryEvent");
    return row(nb::arg("event_type").none() = self.attr("event_type"), nb::arg("label").none() = self.attr("label"),
               nb::arg("user_id").none() = self.attr("user_id").attr("bytes"),
               nb::arg("session_id").none() = self.attr("session_id").attr("bytes"),
               nb::arg("timestamp").none() = self.attr("timestamp"), nb::arg("quor_token").none() = self.attr("quor_token"));
}

// Ids and timestamp stay Python objects, unlike in to_json_dict, so this dict cannot go to
// json.dumps as it is. The copies are shallow.
nb::dict to_dict(nb::handle self) {
    nb::object copy = S.copy().attr("copy");
    nb::dict out;
    // These names must match the fields given to the dataclass below; a field added there is
    // missing here until it is listed too.
    for (const char *name : {"event_type", "label", "user_id", "session_id", "timestamp", "quor_token"})
        out[name] = copy(self.attr(name));
    return out;
}

// UUID and datetime are not types json.dumps accepts, so they become text here; to_json depends on
// that.
nb::dict to_json_dict(nb::handle self) {
    nb::object str = ql::builtin("str");
    nb::dict out;
    out["userIndentifier"] = str(self.attr("user_id"));
    // For the UTC-aware time that Telemetry.event sets, the text ends in +00:00.
    out["timestamp"] = self.attr("timestamp").attr("isoformat")();
    out["sessionID"] = str(self.attr("session_id"));
    out["accessToken"] = self.attr("quor_token");
    out["eventType"] = self.attr("event_type");
    out["label"] = self.attr("label");
    return out;
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.telemetry.metrics", m) {
    // Made before Event because the finished class is passed to make_dataclass as its base.
    nb::object Metric = ql::Class("Metric", m)
                            .bases({ql::imp("abc").attr("ABC")})
                            .doc("Base of the telemetry records.")
                            .build();
    m.attr("Metric") = Metric;

    nb::object str_t = ql::builtin("str");
    // The order matters: Telemetry.event builds the record with positional arguments in this same
    // order, so swapping two fields here would silently put values under the wrong names.
    nb::list fields;
    fields.append(nb::make_tuple("event_type", str_t));
    fields.append(nb::make_tuple("label", str_t));
    fields.append(nb::make_tuple("user_id", ql::imp("uuid").attr("UUID")));
    fields.append(nb::make_tuple("session_id", ql::imp("uuid").attr("UUID")));
    fields.append(nb::make_tuple("timestamp", ql::imp("datetime").attr("datetime")));
    fields.append(nb::make_tuple("quor_token", str_t));
    nb::dict ns;
    ns["to_model"] = ql::function("to_model", "Event.to_model", kMod, &to_model, nb::arg("self"),
                                  "Returns the event as a row of the telemetry cache table (`TelemetryEvent`).",
                                  ql::hints({{"return", nb::str("quor_lumbrel.engine.db.models.telemetry_event.TelemetryEvent")}}));
    ns["to_dict"] = ql::function("to_dict", "Event.to_dict", kMod, &to_dict, nb::arg("self"),
                                 "Returns the event's fields by name, each copied.", ql::hints({{"return", nb::str("dict[str, Any]")}}));
    ns["to_json_dict"] = ql::function("to_json_dict", "Event.to_json_dict", kMod, &to_json_dict, nb::arg("self"),
                                      "Returns the event as the dashboard object: ids as text, the time as ISO text.",
                                      ql::hints({{"return", nb::str("dict[str, Any]")}}));
    // Calls the C++ to_json_dict directly, not through the Python attribute, so a subclass that
    // overrides `to_json_dict` does not change this text.
    ns["to_json"] = ql::function(
        "to_json", "Event.to_json", kMod,
        [](nb::handle self) -> nb::object { return S.json().attr("dumps")(to_json_dict(self)); },
        nb::arg("self"), "Returns the dashboard object of the event as JSON text.", ql::hints({{"return", ql::builtin("str")}}));
    m.attr("Event") = ql::make_dataclass("Event", m, fields, nb::dict(), ns, nb::make_tuple(Metric));
}
