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

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.db.db";
nb::handle g_module;

nb::object state(const char *name) { return g_module.attr(name); }
void set_state(const char *name, nb::handle value) { g_module.attr(name) = value; }

nb::object get_scoped_session() {
    nb::object registry = state("_scoped_session");
    if (registry.is_none()) {
        registry = quor::store::make_registry(state("get_engine")(), state("StoreSession"));
        set_state("_scoped_session", registry);
    }
    return registry;
}

nb::object get_session() {
    if (state("_scoped_session").is_none()) set_state("_scoped_session", state("get_scoped_session")());
    if (!ql::truth(state("__migrated"))) {
        nb::object engine = state("_engine");
        if (engine.is_none()) throw nb::value_error("Unable to find engine");
        state("migrate")(engine, state("_scoped_session"));
        set_state("__migrated", nb::bool_(true));
    }
    return state("get_scoped_session")()();
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.db.db", m) {
    g_module = m;
    g_module.inc_ref();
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
    m.attr("get_scoped_session") = ql::function("get_scoped_session", "get_scoped_session", kMod, &get_scoped_session);
    m.attr("get_session") = ql::function("get_session", "get_session", kMod, &get_session);
    m.attr("close_session") = ql::function("close_session", "close_session", kMod,
                                           []() { state("get_session")().attr("close")(); });
}
