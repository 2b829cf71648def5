// quor_lumbrel.engine.db.models.telemetry_event: telemetry events that could not
// be sent, kept until the next daemon start sends them again.
//
// The access token of each event is a credential, so the column holds it
// encrypted with the user's store key; rows read back carry the plain token.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/engine/db/models/json_forms.h"
#include "quor_lumbrel/settings.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref fernet{"fernet", "cryptography.fernet"};
    ql::Ref logging{"logging", "logging"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.db.models.telemetry_event");
}  // namespace


namespace {
namespace nb = nanobind;

nb::object encrypt_token(nb::handle, nb::handle value, nb::handle) {
    if (value.is_none()) return nb::none();
    nb::object raw = nb::str(value).attr("encode")("utf-8");
    return quor::store_cipher().attr("encrypt")(raw).attr("decode")("ascii");
}

nb::object decrypt_token(nb::handle, nb::handle value, nb::handle) {
    if (value.is_none()) return nb::none();
    try {
        nb::object raw = nb::str(value).attr("encode")("ascii");
        return quor::store_cipher().attr("decrypt")(raw).attr("decode")("utf-8");
    } catch (nb::python_error &e) {
        // A row written under another key (the key was replaced) has lost its token.
        if (!e.matches(S.fernet().attr("InvalidToken"))) throw;
        S.logging().attr("getLogger")("quor_lumbrel.engine.db.models.telemetry_event").attr("debug")(
            "A cached telemetry token cannot be decrypted with the current store key.");
        return nb::none();
    }
}

}  // namespace

namespace quor::db {
ql::ModuleState<FormRefs> forms("quor_lumbrel.engine.db.models");
}  // namespace quor::db

QL_MODULE("quor_lumbrel.engine.db.models.telemetry_event", m) {
    nb::object sa = ql::imp("sqlalchemy");
    nb::object Base = ql::imp("quor_lumbrel.engine.db.models.base").attr("Base");
    m.attr("Base") = Base;
    nb::object Column = sa.attr("Column");

    // Both directions take and give a text, or None for an empty column.
    const std::vector<std::pair<std::string, nb::object>> token_hints = {
        {"value", nb::str("str | None")}, {"dialect", nb::str("sqlalchemy.engine.Dialect | None")}, {"return", nb::str("str | None")}};
    nb::object token_type = ql::Class("EncryptedToken", m)
                                .bases({sa.attr("types").attr("TypeDecorator")})
                                .doc("A text column that holds its value encrypted with the user's store key.")
                                .attr("impl", sa.attr("VARCHAR"))
                                .attr("cache_ok", nb::bool_(true))
                                .method("process_bind_param", &encrypt_token, nb::arg("self"), nb::arg("value").none(),
                                        nb::arg("dialect").none(), "Returns the token encrypted, for the column.",
                                        ql::hints(token_hints, false))
                                .method("process_result_value", &decrypt_token, nb::arg("self"), nb::arg("value").none(),
                                        nb::arg("dialect").none(),
                                        "Returns the stored token decrypted; None when it was written under another key.",
                                        ql::hints(token_hints, false))
                                .build();
    m.attr("EncryptedToken") = token_type;

    nb::object cls =
        ql::Class("TelemetryEvent", m)
            .bases({Base})
            .doc("A telemetry event that could not be sent, kept until the next daemon start sends it again.")
            .attr("__tablename__", nb::str("telemetry_event"))
            .attr("user_id", Column(sa.attr("BLOB")(), nb::arg("primary_key").none() = true))
            .attr("session_id", Column(sa.attr("BLOB")(), nb::arg("primary_key").none() = true))
            .attr("timestamp", Column(sa.attr("TIMESTAMP")(), nb::arg("primary_key").none() = true))
            .attr("event_type", Column(sa.attr("VARCHAR")()))
            .attr("label", Column(sa.attr("VARCHAR")()))
            .attr("quor_token", Column(token_type()))
            .method("to_json",
                    [](nb::handle self) -> nb::dict {
                        nb::dict out;
                        out["userIndentifier"] = quor::db::ascii85_text(self.attr("user_id"));
                        out["sessionID"] = quor::db::ascii85_text(self.attr("session_id"));
                        out["eventType"] = self.attr("event_type");
                        out["label"] = self.attr("label");
                        out["timestamp"] = quor::db::iso_text(self.attr("timestamp"));
                        out["accessToken"] = self.attr("quor_token");
                        return out;
                    },
                    nb::arg("self"),
                    "Returns the event as the dashboard takes it: the ids as Ascii85 text, the time as ISO text.")
            .build();
    m.attr("TelemetryEvent") = cls;
}
