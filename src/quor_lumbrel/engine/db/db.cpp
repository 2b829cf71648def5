// quor_lumbrel.engine.db.db: the engine store's one engine, its per-thread
// session registry and the one-time migration on first use.
//
// The state lives in the module namespace (_dsn, _engine, _scoped_session,
// __migrated) and every function reads it when it runs, so it can be pointed
// at another database before first use. The engine and session mechanics are
// shared with the library database (quor_lumbrel/db_store.h).
#include "ql/checked.h"
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref StoreSession{"StoreSession"};
    ql::Ref get_engine{"get_engine"};
    ql::Ref get_scoped_session{"get_scoped_session"};
    ql::Ref get_session{"get_session"};
    ql::Ref migrate{"migrate"};
    // The store's own state, read the same way: module variables that this
    // module rebinds (set_state) and a caller may point elsewhere first.
    ql::Ref _engine{"_engine"};
    ql::Ref _scoped_session{"_scoped_session"};
    ql::Ref private_migrated{"__migrated"};
    ql::Ref self_module{"sys.modules[__name__]", "quor_lumbrel.engine.db.db"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.db.db");
}  // namespace


namespace {
namespace nb = nanobind;

// Rebinds a module variable; the Ref of that name sees the new value.
void set_state(const char *name, nb::handle value) { nb::setattr(S.self_module(), name, value); }

nb::object get_scoped_session() {
    nb::object registry = S._scoped_session.get();
    if (registry.is_none()) {
        registry = quor::store::make_registry(S.get_engine()(), S.StoreSession.get());
        set_state("_scoped_session", registry);
    }
    return registry;
}

nb::object get_session() {
    if (S._scoped_session().is_none()) set_state("_scoped_session", S.get_scoped_session()());
    if (!ql::truth(S.private_migrated.get())) {
        nb::object engine = S._engine.get();
        if (engine.is_none()) throw nb::value_error("Unable to find engine");
        S.migrate()(engine, S._scoped_session.get());
        set_state("__migrated", nb::bool_(true));
    }
    return S.get_scoped_session()()();
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.db.db", m) {
    m.attr("migrate") = ql::imp("quor_lumbrel.engine.db.migrate").attr("migrate");
    m.attr("json_serializer") = ql::imp("quor_lumbrel.engine.db.serializer").attr("json_serializer");

    quor::store::init_dsn(m, "QUOR_DSN", "quor_lumbrel_engine.db");
    m.attr("_scoped_session") = nb::none();
    m.attr("__migrated") = nb::bool_(false);
    nb::dict ann;
    ann["_engine"] = ql::optional(ql::imp("sqlalchemy").attr("Engine"));
    ann["_scoped_session"] = ql::optional(ql::imp("sqlalchemy.orm").attr("scoped_session"));
    m.attr("__annotations__") = ann;

    quor::store::install_engine(m, "quor_lumbrel.engine.db.serializer");
    m.attr("StoreSession") = quor::store::session_class(m);
    ql::def(m, "get_scoped_session", &get_scoped_session,
            ql::hints({{"return", nb::str("sqlalchemy.orm.scoped_session[StoreSession]")}}),
            "Returns the per-thread session registry on the store's engine, made on first call.");
    ql::def(m, "get_session", &get_session, ql::hints({{"return", nb::str("StoreSession")}}),
            "Returns this thread's session of the engine store, migrating the store to the current schema on "
            "first use; raises `ValueError` when there is no engine.");
    ql::def(m, "close_session", []() { S.get_session()().attr("close")(); }, "Closes this thread's session.");
}
