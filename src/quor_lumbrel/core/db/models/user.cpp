// quor_lumbrel.core.db.models.user: the local users; the library works on
// behalf of the user "demo", created on first use.
#include "ql/module.h"
#include "quor_lumbrel/core/db/models/columns.h"
#include "ql/state.h"
#include "quor_lumbrel/db_store.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    // Looked up when a function runs and not at load, which keeps the user model from importing
    // the session module just to be declared.
    ql::Ref session{"session", "quor_lumbrel.core.db.models.session"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db.models.user");
}  // namespace

namespace {
namespace nb = nanobind;
namespace cols = quor::cols;

constexpr const char *kMod = "quor_lumbrel.core.db.models.user";

// Goes through get_session on each call, so the first lookup in a process also runs the migration.
// The result is the registry, which passes calls such as get on to the current thread's session.
nb::object session_registry() { return S.session().attr("get_session")(); }

// The same criteria serve the search for a row and the key its creation is locked under, so the
// two cannot drift apart.
nb::dict named(nb::handle username) {
    nb::dict key;
    key["username"] = username;
    return key;
}

// Two first uses at the same moment (threads, processes) make one "demo": the
// lookup is repeated under the lock before the row is made. A database where
// an earlier version made twins keeps working with the first of them.
nb::object get_current_user(nb::handle cls, nb::handle session) {
    nb::dict key = named(nb::str("demo"));
    // The usual path: once the row exists, it is found here and no lock is taken.
    nb::object user = quor::store::first_row(session, cls, key);
    if (!user.is_none()) return user;
    // The callback captures user by reference, so whichever row it finds or makes is the one
    // returned below. The return inside it leaves the callback only, without adding a second row.
    quor::store::commit_creating(session, {quor::store::row_key(cls, key)}, [&] {
        user = quor::store::first_row(session, cls, key);
        if (!user.is_none()) return;
        // Only the name is given; is_active takes its default of true, and no password is set.
        user = cls(nb::arg("username") = "demo");
        session.attr("add")(user);
    });
    return user;
}

// Uses the current thread's session, unlike get_current_user, which works on the session its
// caller passes in.
nb::object lookup(nb::handle cls, nb::handle username) {
    return quor::store::first_row(session_registry(), cls, named(username));
}

// A search by primary key, which answers from the session's already loaded objects before it asks
// the database.
nb::object identify(nb::handle cls, nb::handle user_id) { return session_registry().attr("get")(cls, user_id); }

// Roles are kept as one text, so "admin,editor" gives two names. Spaces around a comma stay part
// of the name.
nb::object rolenames(nb::handle self) {
    nb::object roles = self.attr("roles");
    if (roles.is_none()) return nb::list();
    return roles.attr("split")(",");
}

// A user without a full name is shown with the word None in the quotes, as in <User [1] demo
// "None">.
nb::object user_repr(nb::handle self) {
    nb::object s = ql::builtin("str");
    return nb::str("<User [{}] {} \"{}\">").format(s(self.attr("id")), s(self.attr("username")), s(self.attr("full_name")));
}

}  // namespace

QL_MODULE("quor_lumbrel.core.db.models.user", m) {
    nb::object Base = cols::base();
    m.attr("Base") = Base;
    // is_active has two defaults: the Python one fills rows made through this class, the server
    // one rows inserted by other SQL. The table is called users, and Project.owner_id refers to it
    // by that name. The JSON fields leave out the password, so a field added there becomes visible
    // wherever a user is serialised.
    nb::object cls =
        ql::Class("User", m)
            .bases({Base})
            .doc("A row of a local user of the library: name, roles and whether the account is active.")
            .attr("__tablename__", nb::str("users"))
            .attr("id", cols::int_id())
            .attr("username", cols::column(cols::type("String")))
            .attr("password", cols::column(cols::type("String"), {{"nullable", true}}))
            .attr("full_name", cols::column(cols::type("String")))
            .attr("is_active", cols::column(cols::type("Boolean"), {{"default", true}, {"server_default", "true"}}))
            .attr("roles", cols::column(cols::type("String")))
            .attr("created", cols::created(kMod))
            .attr("modified", cols::modified(kMod))
            .class_method("get_current_user", &get_current_user, nb::arg("cls"), nb::arg("session"),
                          ql::hints({{"session", nb::str("sqlalchemy.orm.Session")}, {"return", nb::str("User")}}))
            .class_method("lookup", &lookup, nb::arg("cls"), nb::arg("username"),
                          ql::hints({{"username", nb::str("str")}, {"return", nb::str("User | None")}}),
                          "The user named `username` on the current session, or None.")
            .class_method("identify", &identify, nb::arg("cls"), nb::arg("user_id"),
                          ql::hints({{"user_id", nb::str("int")}, {"return", nb::str("User | None")}}),
                          "The user with the id `user_id` on the current session, or None.")
            .property("rolenames", &rolenames, ql::docstring{"The user's roles, as a list ([] when it has none)."},
                      ql::hints({{"return", nb::str("list[str]")}}))
            .property("identity", [](nb::handle self) { return self.attr("id"); },
                      ql::docstring{"The user's id."}, ql::hints({{"return", nb::str("int")}}))
            .attr("__json__", cols::json_fields(m, "User", {"id", "username", "full_name", "is_active", "roles"}))
            .method("__repr__", &user_repr, nb::arg("self"))
            .build();
    // Set on the underlying function, because reading a class method from the class gives a bound
    // method, whose docstring cannot be assigned.
    cls.attr("get_current_user").attr("__func__").attr("__doc__") = "Default user is 'demo'";
    m.attr("User") = cls;
}
