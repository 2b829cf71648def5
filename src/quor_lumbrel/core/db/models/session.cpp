// quor_lumbrel.core.db.models.session: the library database's one engine, its
// thread-scoped session registry and the migration run before the first
// session of a process is handed out.
//
// The state lives in the module namespace (_dsn, _engine, _Session,
// __migrated) and every function reads it when it runs, so a caller can point
// the library at another database before first use. The URL is never logged
// or put into an error of this module: it may hold a password.
#include "ql/checked.h"
#include "ql/module.h"
#include "quor_lumbrel/db_store.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use (ql/state.h).
struct State {
    ql::Ref Engine{"Engine", "sqlalchemy", "Engine"};
    ql::Ref migration{"migration", "quor_lumbrel.core.db.migrate"};
    ql::Ref orm{"orm", "sqlalchemy.orm"};
    ql::Ref serializer{"serializer", "quor_lumbrel.core.db.serializer"};
    // The module itself, for state it reads and writes by name.
    ql::Ref self_module{"sys.modules[__name__]", "quor_lumbrel.core.db.models.session"};
};
ql::ModuleState<State> S("quor_lumbrel.core.db.models.session");
}  // namespace

namespace {
namespace nb = nanobind;

nb::object state(const char *name) { return S.self_module().attr(name); }

nb::object get_session_factory() {
    nb::object registry = state("_Session");
    if (registry.is_none()) {
        registry = quor::store::make_registry(state("get_engine")(), state("StoreSession"));
        S.self_module().attr("_Session") = registry;
    }
    return registry;
}

nb::object get_session() {
    nb::object registry = state("get_session_factory")();
    if (!ql::truth(state("__migrated"))) {
        state("migrate")(state("_engine"), registry);
        S.self_module().attr("__migrated") = nb::bool_(true);
    }
    return registry;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.db.models.session", m) {
    m.attr("migrate") = S.migration().attr("migrate");
    m.attr("json_serializer") = S.serializer().attr("json_serializer");

    quor::store::init_dsn(m, "QUOR_LUMBREL_DSN", "quor_lumbrel_core.db");
    m.attr("_Session") = nb::none();
    m.attr("__migrated") = nb::bool_(false);
    nb::object orm = S.orm.get();
    nb::dict ann;
    ann["_engine"] = ql::optional(S.Engine.get());
    ann["_Session"] = ql::optional(orm.attr("Session"));
    m.attr("__annotations__") = ann;

    // A library file is often a team's or a scheduler's, written by many
    // processes: a writer waits for the others as long as a user would wait
    // for a shared database, not the driver's 5 s.
    constexpr double kWaitForOtherWritersSeconds = 60.0;
    quor::store::install_engine(m, "quor_lumbrel.core.db.serializer", kWaitForOtherWritersSeconds);
    m.attr("StoreSession") = quor::store::session_class(m);
    ql::def(m, "get_session_factory", &get_session_factory,
            ql::hints({{"return", nb::str("sqlalchemy.orm.scoped_session[StoreSession]")}}),
            "The thread-scoped registry of `StoreSession` objects on the module's engine, made on first use; unlike "
            "`get_session`, it runs no migration.");
    ql::def(m, "get_session", &get_session, ql::hints({{"return", nb::str("StoreSession")}}),
            "Get a valid db session\n\nWe don't create a connection until it's needed.\n"
            "This gives tests a chance to change the database to use.");
    ql::def(m, "close_session", []() { state("get_session")().attr("close")(); },
            "Close the current thread's session (after migrating the database on first use, as `get_session` does).");
}
