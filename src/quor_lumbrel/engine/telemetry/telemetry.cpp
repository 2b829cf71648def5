// quor_lumbrel.engine.telemetry.telemetry: the telemetry client.
//
// Each event is sent at once on the caller's thread; what cannot be sent is
// kept in the engine store's cache table (or in memory when that fails) and
// goes out at the next daemon start. A failure never reaches the caller.
// Nothing secret is logged: neither the session key nor the access token.
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/args.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref datetime{"datetime", "datetime"};
    ql::Ref exceptions{"exceptions", "requests.exceptions"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref sqlalchemy{"sqlalchemy", "sqlalchemy"};
    // From here on the references name no module to import: the module body at the end sets
    // attributes of these names.
    ql::Ref Event{"Event"};
    // The client class itself, from which `event` reads HTTP_UNAUTHORISED.
    ql::Ref Telemetry{"Telemetry"};
    ql::Ref TelemetryEvent{"TelemetryEvent"};
    ql::Ref get_session{"get_session"};
    ql::Ref login_to_dashboard{"login_to_dashboard"};
    ql::Ref send_user_telemetry_to_dashboard{"send_user_telemetry_to_dashboard"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.telemetry.telemetry");
}  // namespace


namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.telemetry.telemetry";

void debug(nb::handle self, nb::handle what) { self.attr("logger").attr("debug")(what); }
void debug(nb::handle self, const char *what) { self.attr("logger").attr("debug")(what); }

// Runs body; an error of the kind Exception goes to handler (interrupts pass).
template <typename Body, typename Handler>
void guarded(Body &&body, Handler &&handler) {
    try {
        body();
    } catch (nb::python_error &e) {
        // KeyboardInterrupt and SystemExit derive from BaseException but not from Exception, so
        // they are thrown on.
        if (!e.matches(PyExc_Exception)) throw;
        nb::object value = nb::borrow(e.value());
        // Only `body` is covered: the handler runs inside the catch block, so what it raises goes
        // on to the caller of guarded.
        handler(value);
    } catch (nb::builtin_exception &) {
        nb::object value = ql::current_exception();  // KeyError stays KeyError, ...
        handler(value);
    }
}

nb::object session_or_default(nb::handle db_session) {
    if (!db_session.is_none()) return nb::borrow(db_session);
    return S.get_session()();
}

nb::object event_row_class() { return S.TelemetryEvent.get(); }

// Reply bodies are logged with anything that looks like a credential masked.
nb::object redacted(nb::handle value) {
    // Recurses through dicts and lists, the two containers that parsed JSON can hold, and builds
    // new ones, so the reply itself is not changed. Only the keys decide what is masked; other
    // values are returned as they are.
    if (PyDict_Check(value.ptr())) {
        nb::dict out;
        for (auto [k, v] : ql::checked<nb::dict>(value, "value")) {
            // The words are matched anywhere in the lower-cased key: "accessToken" becomes
            // "accesstoken" and is masked for "token", and a harmless key such as "keyboard" is
            // masked for "key" as well.
            std::string key = nb::cast<std::string>(nb::str(k).attr("lower")());
            bool secret = false;
            for (const char *word : {"token", "key", "password", "secret", "authorization"})
                if (key.find(word) != std::string::npos) secret = true;
            // A masked value is replaced whole, so a dict or list under such a key is not
            // descended into.
            out[k] = secret ? nb::object(nb::str("***")) : redacted(v);
        }
        return out;
    }
    if (PyList_Check(value.ptr())) {
        nb::list out;
        for (nb::handle item : value) out.append(redacted(item));
        return out;
    }
    return nb::borrow(value);
}

void init(nb::handle self, nb::handle quor_token, nb::handle session_id, nb::handle user_id) {
    nb::setattr(self, "_metrics", nb::list());
    nb::setattr(self, "_quor_token", quor_token);
    nb::setattr(self, "_session_id", session_id);
    nb::setattr(self, "_user_id", user_id);
    // None means not logged in yet; the login waits until the first event or get_session_key call
    // needs the key.
    nb::setattr(self, "_session_key", nb::none());
    nb::setattr(self, "logger", S.logging().attr("getLogger")(kMod));
}

// Sets a new list instead of clearing the old one, so a list handed out earlier through `metrics`
// keeps its events.
void flush(nb::handle self) { nb::setattr(self, "_metrics", nb::list()); }

void save_all(nb::handle self, nb::handle db_session) {
    nb::object metrics = self.attr("_metrics");
    // Returns before a session is opened when there is nothing to save.
    if (nb::len(metrics) == 0) return;
    nb::object session = session_or_default(db_session);
    guarded(
        [&] {
            nb::list rows;
            // memory holds Event records, not rows, so each is converted here.
            for (nb::handle record : metrics) rows.append(record.attr("to_model")());
            session.attr("add_all")(rows);
            session.attr("commit")();
            // Only after the commit: if an earlier step fails, the events stay in memory and a
            // later save_all can try them again.
            self.attr("flush")();
        },
        [&](nb::handle exc) {
            // A SQLAlchemy session whose flush or commit failed must be rolled back before it can
            // be used again, which matters most for a session the caller passed in.
            session.attr("rollback")();
            debug(self, exc);
        });
}

nb::object select_all(nb::handle self, nb::handle db_session) {
    nb::object session = session_or_default(db_session);
    // Stays None unless the query and the close both succeed, so a caller can tell a failed read
    // (None) from an empty table (an empty list).
    nb::object result = nb::none();
    guarded(
        [&] {
            nb::object rows = session.attr("query")(event_row_class()).attr("all")();
            // all() has loaded the rows by now; closing detaches them from the session but their
            // loaded column values stay readable. A session passed in by the caller is closed too.
            session.attr("close")();
            result = rows;
        },
        [&](nb::handle exc) { debug(self, exc); });
    return result;
}

void delete_all(nb::handle self, nb::handle db_session) {
    nb::object session = session_or_default(db_session);
    guarded(
        [&] {
            // One DELETE without a condition, with no rows loaded first; a caller that still needs
            // the events must read them with select_all before this.
            session.attr("execute")(S.sqlalchemy().attr("delete")(event_row_class()));
            session.attr("commit")();
        },
        [&](nb::handle exc) {
            session.attr("rollback")();
            debug(self, exc);
        });
}

// Always opens its own session, and handles one event at a time, so a failure here affects no
// other event.
void save_or_cache(nb::handle self, nb::handle event) {
    nb::object session = S.get_session()();
    guarded(
        [&] {
            session.attr("add")(event.attr("to_model")());
            session.attr("commit")();
        },
        [&](nb::handle exc) {
            session.attr("rollback")();
            debug(self, exc);
            // Keeps the Event and not its row, because save_all calls `to_model` on what it finds
            // in this list.
            self.attr("_metrics").attr("append")(event);
        });
}

// The result may be None; it is stored as it is, which leaves the client in the not-logged-in
// state, and the next event tries to log in again.
nb::object login(nb::handle self) {
    debug(self, "Logging into telemetry dashboard.");
    nb::object key = S.login_to_dashboard()();
    nb::setattr(self, "_session_key", key);
    return key;
}

// Reads the attribute again after the login instead of using its return value, so both paths
// return what is stored.
nb::object get_session_key(nb::handle self) {
    if (self.attr("_session_key").is_none()) login(self);
    return self.attr("_session_key");
}

// Sends with the stored session key, logging in first if there is none. A refused key leads to one
// new login and one more send; other failures end in the handler at the bottom, which caches the
// record.
void event(nb::handle self, nb::handle event_type, nb::handle label) {
    nb::object dt = S.datetime.get();
    // Built outside guarded so that the handler can still reach it, and so that the timestamp is
    // the time of the event even when it is sent much later from the cache.
    nb::object record = S.Event()(event_type, label, self.attr("_user_id"), self.attr("_session_id"),
                                        dt.attr("datetime").attr("now")(dt.attr("UTC")), self.attr("_quor_token"));
    guarded(
        [&] {
            if (self.attr("_session_key").is_none()) login(self);
            // Asked a second time because the login may have returned no key. The return below
            // leaves only this lambda; as nothing was thrown, the handler does not run and the
            // event is cached once.
            if (self.attr("_session_key").is_none()) {
                debug(self, "Unable to get valid telemetry key. Caching telemetry event.");
                self.attr("save_or_cache_telemetry")(record);
                return;
            }
            debug(self, "Obtained Session Key");
            nb::object send = S.send_user_telemetry_to_dashboard.get();
            // Built once and used for both attempts, so the resent event has the same content and
            // timestamp.
            nb::object body = record.attr("to_json_dict")();
            nb::object response;
            try {
                response = send(nb::arg("metrics").none() = body, nb::arg("session_key").none() = self.attr("_session_key"));
            } catch (nb::python_error &e) {
                nb::object HTTPError = S.exceptions().attr("HTTPError");
                // A connection error or timeout is not an HTTPError and goes straight to the
                // handler, without a new login.
                if (!e.matches(HTTPError)) throw;
                nb::object args = nb::borrow(e.value()).attr("args");
                // The client's HTTPError is expected to carry the rejected response as its first
                // argument. Without arguments, or when that value has no `status_code`, the status
                // becomes None, which does not match below.
                nb::object rejected = nb::len(args) ? nb::object(args[0]) : nb::object(nb::none());
                nb::object status = nb::getattr(rejected, "status_code", nb::none());
                // A status of 401 goes on to the new login; 500, say, is thrown on and the event
                // is cached, since a new key would not help.
                if (!status.equal(S.Telemetry().attr("HTTP_UNAUTHORISED"))) throw;
                debug(self, "Access key not authorized. Obtaining new session key");
                // Replaces the stored key, so later events use the new one as well.
                nb::setattr(self, "_session_key", S.login_to_dashboard()());
                // This send lies outside the inner try, so a second refusal goes to the outer
                // handler and is cached: there are at most two attempts per event.
                send(nb::arg("metrics").none() = body, nb::arg("session_key").none() = self.attr("_session_key"));
                return;
            }
            // The event has been accepted: a reply that is not JSON is noted,
            // but must not put the event into the cache to be sent twice.
            try {
                debug(self, redacted(response.attr("json")()));
            } catch (nb::python_error &e) {
                // JSON decoding errors are ValueErrors, which is why this type stands for a reply
                // that is not JSON.
                if (!e.matches(PyExc_ValueError)) throw;
                debug(self, "The dashboard reply is not JSON.");
            }
            debug(self, "Telemetry event successfully sent to dashboard.");
        },
        [&](nb::handle exc) {
            debug(self, exc);
            // Called through the Python attribute, so a subclass or a test that replaces
            // `save_or_cache_telemetry` is respected.
            self.attr("save_or_cache_telemetry")(record);
        });
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.telemetry.telemetry", m) {
    nb::object client = ql::imp("quor_lumbrel.engine.client.http_client");
    // The names set here must stay equal to those in State, because S finds the functions and
    // classes under them.
    m.attr("login_to_dashboard") = client.attr("login_to_dashboard");
    m.attr("send_user_telemetry_to_dashboard") = client.attr("send_user_telemetry_to_dashboard");
    m.attr("SUCCESSFUL_RESPONSE_CODES") = client.attr("SUCCESSFUL_RESPONSE_CODES");
    m.attr("get_session") = ql::imp("quor_lumbrel.engine.db.db").attr("get_session");
    m.attr("TelemetryEvent") = ql::imp("quor_lumbrel.engine.db.models").attr("TelemetryEvent");
    nb::object metrics = ql::imp("quor_lumbrel.engine.telemetry.metrics");
    m.attr("Event") = metrics.attr("Event");
    m.attr("Metric") = metrics.attr("Metric");
    nb::object Base = ql::imp("quor_lumbrel.engine.telemetry.base_telemetry").attr("BaseTelemetry");
    m.attr("BaseTelemetry") = Base;

    // Shared by save_all, select_all and delete_all: None is accepted and is the default, and
    // session_or_default then opens a session.
    auto db_arg = nb::arg("db_session").none() = nb::none();
    nb::object uuid_t = ql::imp("uuid").attr("UUID");
    m.attr("Telemetry") =
        ql::Class("Telemetry", m)
            .bases({Base})
            .doc("The telemetry client: sends each event to the dashboard at once and keeps what cannot be sent "
                 "in the engine store's cache (or in memory) for the next daemon start; it never raises.")
            .attr("HTTP_OK", nb::int_(200))
            .attr("HTTP_UNAUTHORISED", nb::int_(401))
            .method("__init__", &init, nb::arg("self"), nb::arg("quor_token").none(), nb::arg("session_id").none(),
                    nb::arg("user_id").none(),
                    ql::hints({{"quor_token", nb::str("str | None")}, {"session_id", uuid_t}, {"user_id", uuid_t},
                               {"return", nb::none()}}))
            .property("metrics", [](nb::handle self) -> nb::object { return self.attr("_metrics"); },
                      ql::docstring{"The events kept in memory, not yet saved."}, ql::hints({{"return", nb::str("list[Event]")}}))
            .property("user_id", [](nb::handle self) -> nb::object { return self.attr("_user_id"); },
                      ql::docstring{"The anonymous id of the user."}, ql::hints({{"return", uuid_t}}))
            .property("session_id", [](nb::handle self) -> nb::object { return self.attr("_session_id"); },
                      ql::docstring{"The id of this session."}, ql::hints({{"return", uuid_t}}))
            .method("flush", &flush, nb::arg("self"), "Forgets the events kept in memory.")
            .method("save_all", &save_all, nb::arg("self"), db_arg,
                    "Saves the events kept in memory to the cache table and forgets them; a failure is logged.",
                    ql::hints({{"db_session", nb::str("sqlalchemy.orm.Session | None")}, {"return", nb::none()}}))
            .method("select_all", &select_all, nb::arg("self"), db_arg,
                    "Returns the cached events of the cache table; None when it cannot be read.",
                    ql::hints({{"db_session", nb::str("sqlalchemy.orm.Session | None")}, {"return", nb::str("list[TelemetryEvent] | None")}}))
            .method("delete_all", &delete_all, nb::arg("self"), db_arg,
                    "Deletes every cached event of the cache table; a failure is logged.",
                    ql::hints({{"db_session", nb::str("sqlalchemy.orm.Session | None")}, {"return", nb::none()}}))
            .method("save_or_cache_telemetry", &save_or_cache, nb::arg("self"), nb::arg("event").none(),
                    "Saves one event to the cache table, or keeps it in memory when that fails.",
                    ql::hints({{"event", nb::str("Event")}, {"return", nb::none()}}))
            .method("get_session_key", &get_session_key, nb::arg("self"),
                    "Returns the dashboard session key, logging in first when there is none yet.",
                    ql::hints({{"return", nb::str("str | None")}}))
            .method("event", &event, nb::arg("self"), nb::arg("event_type").none(), nb::arg("label").none(),
                    "Sends one event to the dashboard, logging in again once when the key is refused; an event "
                    "that cannot be sent is cached.",
                    ql::hints({{"event_type", nb::str("str")}, {"label", nb::str("str | None")}, {"return", nb::none()}}))
            .build();
}
