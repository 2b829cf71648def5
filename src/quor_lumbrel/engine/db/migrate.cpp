// quor_lumbrel.engine.db.migrate: brings the engine store up to date.
//
// A new database gets its tables from the table classes and only records the
// shipped SQL files as applied; an older database runs the files it has not
// run yet, each committed together with its `migration` row. Processes that
// share a SQLite file migrate one at a time (an exclusive lock on a file
// beside the database), so two daemons starting at once cannot interleave
// their table creation, identifier and migration rows.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {
namespace nb = nanobind;

constexpr const char *kMod = "quor_lumbrel.engine.db.migrate";
constexpr const char *kFolder = "engine/db/migrations";

nb::handle g_module;  // this module (kept alive for the process): helpers are looked up in its namespace at call time

nb::object global(const char *name) { return g_module.attr(name); }

// Exclusive lock held for the whole migration of a SQLite file database.
class MigrationLock {
public:
    explicit MigrationLock(nb::handle engine) {
        nb::object url = engine.attr("url");
        if (nb::cast<std::string>(url.attr("get_backend_name")()) != "sqlite") return;
        nb::object database = url.attr("database");
        if (database.is_none()) return;
        std::string path = nb::cast<std::string>(database);
        if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
        path += ".migrate-lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw nb::python_error();
        }
        int rc;
        {
            nb::gil_scoped_release release;
            do rc = ::flock(fd_, LOCK_EX);
            while (rc != 0 && errno == EINTR);
        }
        if (rc != 0) {
            int err = errno;
            ::close(fd_);
            fd_ = -1;
            errno = err;
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw nb::python_error();
        }
    }
    ~MigrationLock() {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    MigrationLock(const MigrationLock &) = delete;
    MigrationLock &operator=(const MigrationLock &) = delete;

private:
    int fd_ = -1;
};

// Splits a migration file into statements. A ";" ends a statement only where
// SQLite's own tokenizer says the statement is complete, so semicolons inside
// quotes, comments and trigger bodies stay where they are.
std::vector<std::string> split_statements(const std::string &sql) {
    nb::object complete = ql::imp("sqlite3").attr("complete_statement");
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t pos = sql.find(';'); pos != std::string::npos; pos = sql.find(';', pos + 1)) {
        std::string candidate = sql.substr(start, pos + 1 - start);
        if (nb::cast<bool>(complete(candidate))) {
            out.push_back(sql.substr(start, pos - start));
            start = pos + 1;
        }
    }
    out.push_back(sql.substr(start));
    std::vector<std::string> kept;
    for (auto &piece : out)
        if (piece.find_first_not_of(" \t\r\n\f\v") != std::string::npos) kept.push_back(piece);
    return kept;
}

nb::object first_digit_run(const std::string &name) {
    size_t i = 0;
    while (i < name.size() && !(name[i] >= '0' && name[i] <= '9')) ++i;
    if (i == name.size()) return nb::none();
    size_t j = i;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
    return ql::builtin("int")(name.substr(i, j - i));
}

bool ends_with(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

nb::list get_available_migrations(nb::handle migration_path) {
    nb::object Record = global("Migration");
    nb::list found;
    for (nb::handle entry : migration_path.attr("glob")("*.sql")) {
        if (!nb::cast<bool>(entry.attr("is_file")())) continue;
        std::string name = nb::cast<std::string>(entry.attr("name"));
        nb::object version = first_digit_run(name);
        if (version.is_none()) {
            std::string msg = "No matching version found for " + name;
            PyErr_SetString(global("MigrationVersionError").ptr(), msg.c_str());
            throw nb::python_error();
        }
        found.append(Record(nb::arg("name").none() = name, nb::arg("version").none() = version,
                            nb::arg("webapi").none() = ends_with(name, ".webapi.sql")));
    }
    nb::object key = nb::cpp_function(
        [](nb::handle rec) { return nb::make_tuple(rec.attr("version"), rec.attr("webapi")); });
    return nb::borrow<nb::list>(ql::builtin("sorted")(found, nb::arg("key").none() = key));
}

nb::set get_applied_migrations(nb::handle session, nb::handle all_migrations, bool is_web) {
    nb::object models = ql::imp("quor_lumbrel.engine.db.models");
    nb::set applied;
    nb::object row = session.attr("query")(models.attr("SchemaVersion")).attr("first")();
    if (!row.is_none()) {
        nb::object max_schema = row.attr("version");
        for (nb::handle rec : all_migrations) {
            bool eligible = !nb::cast<bool>(rec.attr("webapi")) || is_web;
            std::string name = nb::cast<std::string>(rec.attr("name"));
            if (eligible && name.rfind("version", 0) == 0 && PyObject_RichCompareBool(rec.attr("version").ptr(), max_schema.ptr(), Py_LE) == 1)
                applied.add(rec.attr("name"));
        }
    }
    for (nb::handle r : session.attr("query")(models.attr("Migration")).attr("all")()) applied.add(r.attr("name"));
    return applied;
}

void execute_sql_file(nb::handle session, nb::handle filename) {
    nb::object folder = global("_get_sample_data_path")(kFolder);
    nb::object path = folder.attr("joinpath")(filename);
    nb::object fh = ql::builtin("open")(path, "r");
    std::string sql;
    try {
        sql = nb::cast<std::string>(fh.attr("read")());
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
    nb::object connection = session.attr("connection")();
    for (const std::string &statement : split_statements(sql)) connection.attr("exec_driver_sql")(statement);
}

void apply_migrations_in_folder(nb::handle session, nb::handle migration_path) {
    nb::object migrations = global("get_available_migrations")(migration_path);
    bool is_web_api = ql::contains(ql::imp("sys").attr("modules"), "quor_web_api");
    nb::object applied = global("get_applied_migrations")(session, migrations, is_web_api);
    bool is_new_install = nb::len(applied) == 0;
    nb::object table = ql::imp("quor_lumbrel.engine.db.models").attr("Migration");
    for (nb::handle rec : migrations) {
        if (nb::cast<bool>(rec.attr("webapi")) && !is_web_api) continue;
        nb::object name = rec.attr("name");
        if (ql::contains(applied, name)) continue;
        if (!is_new_install) {
            if (is_web_api) global("log").attr("info")("Applying %s", name);
            global("execute_sql_file")(session, name);
        }
        session.attr("add")(table(nb::arg("name").none() = name));
        session.attr("commit")();
    }
}

void migrate(nb::handle engine, nb::handle SessionClass) {
    MigrationLock lock(engine);
    nb::object models = ql::imp("quor_lumbrel.engine.db.models");
    models.attr("Base").attr("metadata").attr("create_all")(engine);
    nb::object session = SessionClass();
    try {
        nb::object Config = models.attr("Config");
        nb::object key = Config.attr("UUID");
        if (Config.attr("get")(session, key).is_none()) {
            nb::object ident = nb::str(ql::imp("uuid").attr("uuid1")());
            Config.attr("set")(session, key, ident);
            session.attr("commit")();
        }
        nb::object folder = global("_get_sample_data_path")(kFolder);
        global("apply_migrations_in_folder")(session, folder);
    } catch (...) {
        session.attr("close")();
        throw;
    }
    session.attr("close")();
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.db.migrate", m) {
    g_module = m;
    g_module.inc_ref();
    nb::object models = ql::imp("quor_lumbrel.engine.db.models");
    (void)models;
    m.attr("_get_sample_data_path") =
        ql::imp("quor_lumbrel.engine.utils.get_sample_data_path").attr("_get_sample_data_path");
    m.attr("log") = ql::imp("logging").attr("getLogger")(kMod);

    nb::object ValueError = ql::builtin("ValueError");
    m.attr("MigrationVersionError") = ql::Class("MigrationVersionError", m).bases({ValueError}).build();

    nb::list fields;
    fields.append(nb::make_tuple("name", ql::builtin("str")));
    fields.append(nb::make_tuple("version", ql::builtin("int")));
    fields.append(nb::make_tuple("webapi", ql::builtin("bool")));
    nb::dict options;
    options["frozen"] = true;
    m.attr("Migration") = ql::make_dataclass("Migration", m, fields, options);

    m.attr("migrate") = ql::function("migrate", "migrate", kMod, &migrate, nb::arg("engine").none(), nb::arg("SessionClass").none());
    m.attr("apply_migrations_in_folder") =
        ql::function("apply_migrations_in_folder", "apply_migrations_in_folder", kMod, &apply_migrations_in_folder,
                     nb::arg("session").none(), nb::arg("migration_path").none());
    m.attr("get_available_migrations") = ql::function("get_available_migrations", "get_available_migrations", kMod,
                                                      &get_available_migrations, nb::arg("migration_path").none());
    m.attr("get_applied_migrations") =
        ql::function("get_applied_migrations", "get_applied_migrations", kMod, &get_applied_migrations,
                     nb::arg("session").none(), nb::arg("all_migrations").none(), nb::arg("is_web").none());
    m.attr("execute_sql_file") = ql::function("execute_sql_file", "execute_sql_file", kMod, &execute_sql_file,
                                              nb::arg("session").none(), nb::arg("filename").none());
}
