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

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.core.db.models.session";
nb::handle g_module;

nb::object state(const char *name) { return g_module.attr(name); }

nb::object get_session_factory() {
    nb::object registry = state("_Session");
    if (registry.is_none()) {
        registry = quor::store::make_registry(state("get_engine")(), state("StoreSession"));
        g_module.attr("_Session") = registry;
    }
    return registry;
}

nb::object get_session() {
    nb::object registry = state("get_session_factory")();
    if (!ql::truth(state("__migrated"))) {
        state("migrate")(state("_engine"), registry);
        g_module.attr("__migrated") = nb::bool_(true);
    }
    return registry;
}

}  // namespace

QL_MODULE("quor_lumbrel.core.db.models.session", m) {
    g_module = m;
    g_module.inc_ref();
    m.attr("migrate") = ql::imp("quor_lumbrel.core.db.migrate").attr("migrate");
    m.attr("json_serializer") = ql::imp("quor_lumbrel.core.db.serializer").attr("json_serializer");

    quor::store::init_dsn(m, "QUOR_LUMBREL_DSN", "quor_lumbrel_core.db");
    m.attr("_Session") = nb::none();
    m.attr("__migrated") = nb::bool_(false);
    nb::object orm = ql::imp("sqlalchemy.orm");
    nb::dict ann;
    ann["_engine"] = ql::optional(ql::imp("sqlalchemy").attr("Engine"));
    ann["_Session"] = ql::optional(orm.attr("Session"));
    m.attr("__annotations__") = ann;

    quor::store::install_engine(m, "quor_lumbrel.core.db.serializer");
    m.attr("StoreSession") = quor::store::session_class(m);
    m.attr("get_session_factory") = ql::function("get_session_factory", "get_session_factory", kMod, &get_session_factory);
    nb::object get = ql::function("get_session", "get_session", kMod, &get_session);
    get.attr("__doc__") =
        "Get a valid db session\n\nWe don't create a connection until it's needed.\n"
        "This gives tests a chance to change the database to use.";
    m.attr("get_session") = get;
    m.attr("close_session") = ql::function("close_session", "close_session", kMod,
                                           []() { state("get_session")().attr("close")(); });
}
