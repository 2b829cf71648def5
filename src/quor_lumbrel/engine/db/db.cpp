// quor_lumbrel.engine.db.db: the engine store's one engine, its per-thread
// session registry and the one-time migration on first use.
//
// The state lives in the module namespace (_dsn, _engine, _scoped_session,
// __migrated) and every function reads it when it runs, so it can be pointed
// at another database before first use.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/settings.h"

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.db.db";
nb::handle g_module;

nb::object state(const char *name) { return g_module.attr(name); }
void set_state(const char *name, nb::handle value) { g_module.attr(name) = value; }

bool starts_with(nb::handle text, const char *prefix) {
    return nb::cast<bool>(nb::str(text).attr("startswith")(prefix));
}

std::string generate_shortuuid() { return nb::cast<std::string>(ql::imp("shortuuid").attr("uuid")()); }

void on_connect(nb::handle dbapi_connection, nb::handle) {
    if (starts_with(state("_dsn"), "sqlite://"))
        dbapi_connection.attr("create_function")("shortuuid", 0, state("_generate_shortuuid"));
}

nb::object get_engine() {
    nb::object engine = state("_engine");
    if (!engine.is_none()) return engine;
    nb::object dsn = state("_dsn");
    nb::dict kw;
    kw["json_serializer"] = ql::imp("quor_lumbrel.engine.db.serializer").attr("json_serializer");
    if (starts_with(dsn, "sqlite:")) {
        nb::dict connect_args;
        connect_args["check_same_thread"] = false;
        kw["connect_args"] = connect_args;
    }
    engine = ql::imp("sqlalchemy").attr("create_engine")(dsn, **kw);
    set_state("_engine", engine);
    ql::imp("sqlalchemy").attr("event").attr("listen")(engine, "connect", state("on_connect"));
    return engine;
}

nb::object get_scoped_session() {
    nb::object registry = state("_scoped_session");
    if (registry.is_none()) {
        nb::object orm = ql::imp("sqlalchemy.orm");
        registry = orm.attr("scoped_session")(orm.attr("sessionmaker")(nb::arg("bind").none() = state("get_engine")()));
        set_state("_scoped_session", registry);
    }
    return registry;
}

nb::object get_session() {
    if (state("_scoped_session").is_none()) set_state("_scoped_session", state("get_scoped_session")());
    if (!nb::cast<bool>(state("__migrated"))) {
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

    nb::object os = ql::imp("os");
    nb::object data_dir = quor::user_data_dir();
    nb::object dsn_env = os.attr("environ").attr("get")("QUOR_DSN");
    bool dsn_given = !dsn_env.is_none() && nb::len(dsn_env) > 0;
    if (!dsn_given) os.attr("makedirs")(data_dir, nb::arg("mode").none() = 0700, nb::arg("exist_ok").none() = true);
    nb::object db_path = ql::imp("os.path").attr("join")(data_dir, "quor_lumbrel_engine.db");
    m.attr("USER_DATA_DIR") = data_dir;
    m.attr("SQLITE_DB_PATH") = db_path;
    m.attr("_dsn") = dsn_env.is_none() ? nb::object(nb::str("sqlite:///") + nb::str(db_path)) : dsn_env;
    m.attr("_engine") = nb::none();
    m.attr("_scoped_session") = nb::none();
    m.attr("__migrated") = nb::bool_(false);
    nb::object sa = ql::imp("sqlalchemy");
    nb::dict ann;
    ann["_engine"] = ql::optional(sa.attr("Engine"));
    ann["_scoped_session"] = ql::optional(ql::imp("sqlalchemy.orm").attr("scoped_session"));
    m.attr("__annotations__") = ann;

    m.attr("get_dsn") = ql::function("get_dsn", "get_dsn", kMod, []() { return nb::str(state("_dsn")); });
    m.attr("get_engine") = ql::function("get_engine", "get_engine", kMod, &get_engine);
    m.attr("get_scoped_session") = ql::function("get_scoped_session", "get_scoped_session", kMod, &get_scoped_session);
    m.attr("get_session") = ql::function("get_session", "get_session", kMod, &get_session);
    m.attr("close_session") = ql::function("close_session", "close_session", kMod,
                                           []() { state("get_session")().attr("close")(); });
    nb::object gen = ql::function("_generate_shortuuid", "_generate_shortuuid", kMod, &generate_shortuuid);
    gen.attr("__doc__") = "Generates a short uuid string";
    m.attr("_generate_shortuuid") = gen;
    m.attr("on_connect") = ql::function("on_connect", "on_connect", kMod, &on_connect, nb::arg("dbapi_connection").none(),
                                        nb::arg("_connection_record").none());
}
