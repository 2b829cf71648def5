// Shared mechanics of the engine store and the library database (see db_store.h).
#include "quor_lumbrel/db_store.h"

#include "ql/checked.h"
#include "ql/module.h"
#include "ql/convert.h"
#include "quor_lumbrel/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref copy{"copy", "copy"};
    ql::Ref dataclasses{"dataclasses", "dataclasses"};
    ql::Ref datetime{"datetime", "datetime"};
    ql::Ref exc{"exc", "sqlalchemy.exc"};
    ql::Ref json{"json", "json"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref orm{"orm", "sqlalchemy.orm"};
    ql::Ref os{"os", "os"};
    ql::Ref path{"path", "os.path"};
    ql::Ref pathlib{"pathlib", "pathlib"};
    ql::Ref secrets{"secrets", "secrets"};
    ql::Ref shortuuid{"shortuuid", "shortuuid"};
    ql::Ref sqlalchemy{"sqlalchemy", "sqlalchemy"};
    ql::Ref sqlite3{"sqlite3", "sqlite3"};
    ql::Ref sys{"sys", "sys"};
    ql::Ref uuid{"uuid", "uuid"};
};
ql::ModuleState<State> S("quor_lumbrel");
}  // namespace


namespace quor::store {
namespace {

std::string module_name(nb::handle m) { return nb::cast<std::string>(m.attr("__name__")); }

// ================================================================================
// JSON column writer
// ================================================================================

// The documented form walks a deep copy; the walk never needs to copy in C++
// because it builds new containers and returns leaves unchanged.
nb::object walk(nb::handle obj) {
    if (Py_EnterRecursiveCall(" while walking a JSON column value")) throw nb::python_error();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
        nb::list out;
        for (nb::handle item : obj) out.append(walk(item));
        return out;
    }
    if (PyDict_Check(obj.ptr())) {
        nb::dict out;
        // Items as the mapping yields them (subclasses may override items()).
        for (nb::handle pair : nb::borrow(obj).attr("items")()) out[pair[nb::int_(0)]] = walk(pair[nb::int_(1)]);
        return out;
    }
    if (PyFloat_Check(obj.ptr())) {
        double v = PyFloat_AsDouble(obj.ptr());
        if (std::isnan(v) || std::isinf(v)) return nb::str(obj);
    }
    return nb::borrow(obj);
}

nb::object substitute_named_floats(nb::handle obj) { return walk(S.copy().attr("deepcopy")(obj)); }

nb::object encoder_default(nb::handle self, nb::handle o) {
    // A NumPy value can only exist once NumPy is loaded; refusing a set must not load it.
    nb::object np = S.sys().attr("modules").attr("get")("numpy");
    if (!np.is_none() && nb::isinstance(o, np.attr("integer"))) return ql::builtin("int")(o);
    if (!np.is_none() && nb::isinstance(o, np.attr("floating"))) return ql::builtin("float")(o);
    if (ql::truth(S.dataclasses().attr("is_dataclass")(o)) && !PyType_Check(o.ptr()))
        return ql::builtin("vars")(o);
    return S.json().attr("JSONEncoder").attr("default")(self, o);
}

// One-pass writer for plain trees. write() returns false as soon as it meets a
// value whose text only the documented path can decide (containers of other
// types, dataclasses, a non-finite NumPy float, odd keys, very deep nesting);
// the caller then starts over on that path, which also raises its errors.
class JsonWriter {
public:
    explicit JsonWriter(std::string &out) : out_(out) {}

    bool value(PyObject *o, int depth, bool walked) {
        if (o == Py_None) return out_ += "null", true;
        if (o == Py_True) return out_ += "true", true;
        if (o == Py_False) return out_ += "false", true;
        if (PyUnicode_Check(o)) return text(o), true;
        if (PyLong_Check(o)) return integer(o);
        if (PyFloat_Check(o)) {
            double v = PyFloat_AS_DOUBLE(o);
            if (std::isfinite(v)) return real(v), true;
            // The walk names non-finite floats, except where it does not enter (dataclasses).
            if (!walked) return false;
            out_ += std::isnan(v) ? "\"nan\"" : (v > 0 ? "\"inf\"" : "\"-inf\"");
            return true;
        }
        if (depth > kMaxDepth) return false;
        if (PyList_CheckExact(o)) {
            Py_ssize_t n = PyList_GET_SIZE(o);
            out_ += '[';
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (i) out_ += ", ";
                // The list may change under a value's __repr__; hold the item.
                nb::object item = nb::borrow(PyList_GET_ITEM(o, i));  // ql: checked
                if (!value(item.ptr(), depth + 1, walked)) return false;
                if (PyList_GET_SIZE(o) != n) return false;
            }
            out_ += ']';
            return true;
        }
        if (PyTuple_CheckExact(o)) {
            Py_ssize_t n = PyTuple_GET_SIZE(o);
            out_ += '[';
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (i) out_ += ", ";
                if (!value(PyTuple_GET_ITEM(o, i), depth + 1, walked)) return false;  // ql: checked
            }
            out_ += ']';
            return true;
        }
        if (PyDict_CheckExact(o)) {
            out_ += '{';
            Py_ssize_t pos = 0, i = 0, n = PyDict_GET_SIZE(o);
            PyObject *k, *v;
            while (PyDict_Next(o, &pos, &k, &v)) {
                if (i++) out_ += ", ";
                nb::object key = nb::borrow(k), val = nb::borrow(v);
                if (!this->key(key.ptr())) return false;
                out_ += ": ";
                if (!value(val.ptr(), depth + 1, walked)) return false;
                if (PyDict_GET_SIZE(o) != n) return false;
            }
            out_ += '}';
            return true;
        }
        return numpy_scalar(o);
    }

private:
    static constexpr int kMaxDepth = 200;

    bool key(PyObject *k) {
        if (PyUnicode_Check(k)) return text(k), true;
        out_ += '"';
        bool ok = true;
        if (k == Py_True) out_ += "true";
        else if (k == Py_False) out_ += "false";
        else if (k == Py_None) out_ += "null";
        else if (PyLong_Check(k)) ok = integer(k);
        else if (PyFloat_Check(k) && std::isfinite(PyFloat_AS_DOUBLE(k))) real(PyFloat_AS_DOUBLE(k));
        else ok = false;
        out_ += '"';
        return ok;
    }

    // int.__repr__ of the value, as the encoder writes every int (subclasses too).
    bool integer(PyObject *o) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) {
            char buf[24];
            auto res = std::to_chars(buf, buf + sizeof buf, v);
            out_.append(buf, res.ptr);
            return true;
        }
        PyErr_Clear();
        PyObject *r = PyLong_Type.tp_repr(o);
        if (!r) {
            PyErr_Clear();  // the documented path raises it again
            return false;
        }
        Py_ssize_t len;
        const char *s = PyUnicode_AsUTF8AndSize(r, &len);
        out_.append(s, len);
        Py_DECREF(r);
        return true;
    }

    // float.__repr__: the shortest text that reads back to the same double.
    void real(double v) {
        char *s = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!s) throw nb::python_error();
        out_ += s;
        PyMem_Free(s);
    }

    // A JSON string with every character outside printable ASCII escaped (ensure_ascii).
    void text(PyObject *s) {
        static const char hex[] = "0123456789abcdef";
        const int kind = PyUnicode_KIND(s);
        const void *data = PyUnicode_DATA(s);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        out_ += '"';
        auto u4 = [&](Py_UCS4 c) {
            char buf[6] = {'\\', 'u', hex[(c >> 12) & 0xf], hex[(c >> 8) & 0xf], hex[(c >> 4) & 0xf], hex[c & 0xf]};
            out_.append(buf, 6);
        };
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c >= ' ' && c <= '~' && c != '"' && c != '\\') {
                out_ += static_cast<char>(c);
                continue;
            }
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            default:
                if (c >= 0x10000) {
                    Py_UCS4 v = c - 0x10000;
                    u4(0xd800 | ((v >> 10) & 0x3ff));
                    u4(0xdc00 | (v & 0x3ff));
                } else {
                    u4(c);
                }
            }
        }
        out_ += '"';
    }

    // NumPy integer and floating scalars (a NumPy value can only exist once NumPy is loaded).
    bool numpy_scalar(PyObject *o) {
        if (!numpy_integer_) {
            PyObject *np = PyImport_GetModule(nb::str("numpy").ptr());
            if (!np) {
                PyErr_Clear();
                return false;
            }
            nb::object mod = nb::steal(np);
            numpy_integer_ = mod.attr("integer");
            numpy_floating_ = mod.attr("floating");
        }
        // A value whose class check fails is not taken as a NumPy scalar.
        int integer_kind = PyObject_IsInstance(o, numpy_integer_.ptr());
        if (integer_kind < 0) return PyErr_Clear(), false;
        if (integer_kind) {
            PyObject *as_int = PyNumber_Long(o);
            if (!as_int) return PyErr_Clear(), false;
            nb::object held = nb::steal(as_int);
            return integer(as_int);
        }
        int floating_kind = PyObject_IsInstance(o, numpy_floating_.ptr());
        if (floating_kind < 0) return PyErr_Clear(), false;
        if (floating_kind) {
            double v = PyFloat_AsDouble(o);
            if (v == -1.0 && PyErr_Occurred()) return PyErr_Clear(), false;
            if (!std::isfinite(v)) return false;  // refused by the documented path
            real(v);
            return true;
        }
        PyErr_Clear();
        return false;
    }

    std::string &out_;
    nb::object numpy_integer_, numpy_floating_;
};

nb::object json_serializer(nb::handle module, nb::handle obj) {
    std::string out;
    out.reserve(256);
    if (JsonWriter(out).value(obj.ptr(), 0, true)) return nb::steal(PyUnicode_DecodeASCII(out.data(), out.size(), nullptr));
    return S.json().attr("dumps")(substitute_named_floats(obj), nb::arg("cls") = module.attr("NumpyJsonEncoder"),
                                         nb::arg("allow_nan") = false);
}

// ================================================================================
// Engine and sessions
// ================================================================================

bool starts_with(nb::handle text, const char *prefix) {
    return ql::truth(nb::str(text).attr("startswith")(prefix));
}

std::string generate_shortuuid() { return nb::cast<std::string>(S.shortuuid().attr("uuid")()); }

void roll_back_quietly(nb::handle session) {
    try {
        session.attr("rollback")();
    } catch (nb::python_error &) {
        // The original error says more than a failed rollback of a broken connection.
    }
}

nb::object rollback_on_error(nb::handle self, const char *method, nb::handle arg) {
    nb::object base = S.orm().attr("Session").attr(method);
    try {
        return arg.is_valid() ? base(self, arg) : base(self);
    } catch (nb::python_error &) {
        roll_back_quietly(self);
        throw;
    }
}

// Whether a failed statement took its transaction with it: the connection was
// lost (a server restart, an administrator or an idle timeout ending the
// session), or the transaction was already one that only a rollback clears.
bool transaction_lost(nb::handle session, nb::python_error &error) {
    nb::object exc = S.exc.get();
    if (error.matches(exc.attr("PendingRollbackError"))) return true;
    if (error.matches(exc.attr("DBAPIError")) && ql::truth(nb::getattr(error.value(), "connection_invalidated", nb::bool_(false))))
        return true;
    nb::object transaction = session.attr("get_transaction")();
    return !transaction.is_none() && !ql::truth(transaction.attr("is_active"));
}

// Whether a session holds nothing of a caller's: no transaction, and no
// changes waiting for a flush.
bool holds_nothing(nb::handle session) {
    return !ql::truth(session.attr("in_transaction")()) && !ql::truth(session.attr("new")) &&
           !ql::truth(session.attr("dirty")) && !ql::truth(session.attr("deleted"));
}

// A statement (a query, a lookup, a lazy load or refresh) that fails leaves a
// usable session: the transaction is rolled back when the statement began it
// or when it is lost. A transaction the caller opened and still holds (its
// writes, its locks), or changes of the caller's, are left for the caller.
nb::object execute_rolling_back(nb::handle self, const char *method, nb::args args, nb::kwargs kwargs) {
    bool began = holds_nothing(self);
    nb::object base = S.orm().attr("Session").attr(method);
    try {
        return base(self, *args, **kwargs);
    } catch (nb::python_error &error) {
        if (began || transaction_lost(self, error)) roll_back_quietly(self);
        throw;
    }
}

// ================================================================================
// Migrations
// ================================================================================

// Migration runs on one database are serialised across processes: an
// exclusive lock on a file beside a SQLite database, an advisory lock held by
// its own connection on a server database.
class MigrationLock {
public:
    explicit MigrationLock(nb::handle engine) {
        nb::object url = engine.attr("url");
        std::string backend = nb::cast<std::string>(url.attr("get_backend_name")());
        if (backend == "postgresql") {
            conn_ = engine.attr("connect")();
            conn_.attr("exec_driver_sql")("SELECT pg_advisory_lock(7321904857)");
            conn_.attr("commit")();
            return;
        }
        if (backend != "sqlite") return;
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
        if (conn_.is_valid()) {
            // Closing the connection ends its database session, which drops the lock anyway.
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            try {
                conn_.attr("exec_driver_sql")("SELECT pg_advisory_unlock(7321904857)");
                conn_.attr("commit")();
            } catch (nb::python_error &) {
            }
            try {
                conn_.attr("close")();
            } catch (nb::python_error &) {
            }
            PyErr_Restore(type, value, tb);
        }
    }
    MigrationLock(const MigrationLock &) = delete;
    MigrationLock &operator=(const MigrationLock &) = delete;

private:
    int fd_ = -1;
    nb::object conn_;
};

// Splits a migration file into statements. A ";" ends a statement only where
// SQLite's tokenizer says the statement is complete, so semicolons inside
// quotes, comments and trigger bodies stay where they are.
std::vector<std::string> split_statements(const std::string &sql) {
    nb::object complete = S.sqlite3().attr("complete_statement");
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t pos = sql.find(';'); pos != std::string::npos; pos = sql.find(';', pos + 1)) {
        std::string candidate = sql.substr(start, pos + 1 - start);
        if (ql::truth(complete(candidate))) {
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

struct MigrateSpec {
    nb::handle module;
    std::string models;
    std::string folder;
    nb::object global(const char *name) const { return module.attr(name); }
    // The models package is named by the database package that migrates (two
    // share this code); it is looked up when a migration runs.
    nb::object models_attr(const char *name) const { return ql::imp(models.c_str()).attr(name); }
};

nb::list get_available_migrations(const MigrateSpec &spec, nb::handle migration_path) {
    nb::object Record = spec.global("Migration");
    nb::object path = S.pathlib().attr("Path")(migration_path);
    nb::list found;
    for (nb::handle entry : path.attr("glob")("*.sql")) {
        if (!ql::truth(entry.attr("is_file")())) continue;
        std::string name = nb::cast<std::string>(entry.attr("name"));
        nb::object version = first_digit_run(name);
        if (version.is_none()) {
            std::string msg = "No matching version found for " + name;
            PyErr_SetString(spec.global("MigrationVersionError").ptr(), msg.c_str());
            throw nb::python_error();
        }
        found.append(Record(nb::arg("name") = name, nb::arg("version") = version,
                            nb::arg("webapi") = ends_with(name, ".webapi.sql")));
    }
    nb::object key = nb::cpp_function(
        [](nb::handle rec) { return nb::make_tuple(rec.attr("version"), rec.attr("webapi")); });
    return ql::checked<nb::list>(ql::builtin("sorted")(found, nb::arg("key") = key), "sorted()");
}

nb::set get_applied_migrations(const MigrateSpec &spec, nb::handle session, nb::handle all_migrations, bool is_web) {
    nb::set applied;
    nb::object row = session.attr("query")(spec.models_attr("SchemaVersion")).attr("first")();
    if (!row.is_none()) {
        nb::object max_schema = row.attr("version");
        for (nb::handle rec : all_migrations) {
            bool eligible = !ql::truth(rec.attr("webapi")) || is_web;
            std::string name = nb::cast<std::string>(rec.attr("name"));
            if (eligible && name.rfind("version", 0) == 0 &&
                ql::compare(rec.attr("version"), max_schema, Py_LE))
                applied.add(rec.attr("name"));
        }
    }
    for (nb::handle r : session.attr("query")(spec.models_attr("Migration")).attr("all")()) applied.add(r.attr("name"));
    return applied;
}

void execute_sql_file(const MigrateSpec &spec, nb::handle session, nb::handle filename) {
    nb::object folder = S.pathlib().attr("Path")(spec.global("_get_sample_data_path")(spec.folder.c_str()));
    nb::object fh = ql::builtin("open")(folder.attr("joinpath")(filename), "r");
    std::string sql;
    try {
        sql = nb::cast<std::string>(fh.attr("read")());
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
    // The text goes to the database as written: no bind parameters are read
    // into ":name", and with no parameter collection the driver leaves "%" alone.
    nb::object connection = session.attr("connection")();
    nb::dict options;
    options["no_parameters"] = true;
    // The SQLite driver opens no transaction before schema statements, so a
    // file failing part-way would keep its earlier tables and fail on them at
    // every later run. A savepoint opens one: the file's changes and its
    // record in the migration table then commit, or roll back, together.
    if (nb::cast<std::string>(connection.attr("dialect").attr("name")) == "sqlite")
        connection.attr("exec_driver_sql")("SAVEPOINT apply_migration_file", nb::arg("execution_options") = options);
    for (const std::string &statement : split_statements(sql))
        connection.attr("exec_driver_sql")(statement, nb::arg("execution_options") = options);
}

void apply_migrations_in_folder(const MigrateSpec &spec, nb::handle session, nb::handle migration_path) {
    nb::object migrations = spec.global("get_available_migrations")(migration_path);
    bool is_web_api = ql::contains(S.sys().attr("modules"), "quor_web_api");
    nb::object applied = spec.global("get_applied_migrations")(session, migrations, is_web_api);
    bool is_new_install = nb::len(applied) == 0;
    nb::object table = spec.models_attr("Migration");
    for (nb::handle rec : migrations) {
        if (ql::truth(rec.attr("webapi")) && !is_web_api) continue;
        nb::object name = rec.attr("name");
        if (ql::contains(applied, name)) continue;
        if (!is_new_install) {
            if (is_web_api) spec.global("log").attr("info")("Applying %s", name);
            spec.global("execute_sql_file")(session, name);
        }
        session.attr("add")(table(nb::arg("name") = name));
        session.attr("commit")();
    }
}

// A time-based identifier whose node is random (the multicast bit set, as the
// UUID rules ask of a node that is no hardware address): it tells when the
// database was made without giving away the machine's network address.
nb::object database_identifier() {
    nb::object secrets = S.secrets.get();
    nb::object node = nb::int_(ql::as_integer<long long>(secrets.attr("randbits")(48)) | (1LL << 40));
    return nb::str(S.uuid().attr("uuid1")(nb::arg("node") = node));
}

// Whether a migration run has anything to do: a table of the models is
// missing, the database has no identifier, or a migration file that applies
// here is not recorded yet. Only reads, so a read-only copy of a current
// database (an archive, a shared mount) is opened without the lock, whose
// file could not be made there.
bool migration_due(const MigrateSpec &spec, nb::handle engine, nb::handle SessionClass) {
    nb::object present = ql::builtin("set")(S.sqlalchemy().attr("inspect")(engine).attr("get_table_names")());
    for (nb::handle table : spec.models_attr("Base").attr("metadata").attr("sorted_tables"))
        if (!ql::contains(present, table.attr("name"))) return true;
    nb::object session = SessionClass();
    bool due = false;
    try {
        nb::object Config = spec.models_attr("Config");
        due = Config.attr("get")(session, Config.attr("UUID")).is_none();
        if (!due) {
            nb::object folder = spec.global("_get_sample_data_path")(spec.folder.c_str());
            nb::object migrations = spec.global("get_available_migrations")(folder);
            bool is_web_api = ql::contains(S.sys().attr("modules"), "quor_web_api");
            nb::object applied = spec.global("get_applied_migrations")(session, migrations, is_web_api);
            for (nb::handle rec : migrations) {
                if (ql::truth(rec.attr("webapi")) && !is_web_api) continue;
                if (!ql::contains(applied, rec.attr("name"))) due = true;
            }
        }
    } catch (...) {
        session.attr("close")();
        throw;
    }
    session.attr("close")();
    return due;
}

void migrate(const MigrateSpec &spec, nb::handle engine, nb::handle SessionClass) {
    if (!migration_due(spec, engine, SessionClass)) return;
    MigrationLock lock(engine);
    spec.models_attr("Base").attr("metadata").attr("create_all")(nb::arg("bind") = engine);
    nb::object session = SessionClass();
    try {
        nb::object Config = spec.models_attr("Config");
        nb::object key = Config.attr("UUID");
        if (Config.attr("get")(session, key).is_none()) {
            Config.attr("set")(session, key, database_identifier());
            session.attr("commit")();
        }
        nb::object folder = spec.global("_get_sample_data_path")(spec.folder.c_str());
        spec.global("apply_migrations_in_folder")(session, folder);
    } catch (...) {
        session.attr("close")();
        throw;
    }
    session.attr("close")();
}

// ================================================================================
// Shared tables
// ================================================================================

nb::object config_get(nb::handle cls, nb::handle session, nb::handle key) {
    nb::object row = session.attr("get")(cls, key);
    if (row.is_none()) return nb::none();
    return row.attr("value");
}

void config_set(nb::handle cls, nb::handle session, nb::handle key, nb::handle value) {
    nb::object row = session.attr("get")(cls, key);
    if (!row.is_none())
        row.attr("value") = value;
    else
        session.attr("add")(cls(nb::arg("key") = key, nb::arg("value") = value));
    session.attr("commit")();
}

nb::object config_current_project(nb::handle cls, nb::handle session) {
    nb::object no_result = S.exc().attr("NoResultFound");
    try {
        nb::object q = session.attr("query")(cls).attr("filter")(cls.attr("key").attr("__eq__")(cls.attr("CURRENT_PROJECT")));
        return q.attr("one")().attr("value");
    } catch (nb::python_error &e) {
        if (e.matches(no_result)) return nb::none();
        throw;
    }
}

// ================================================================================
// Rows that must exist once
// ================================================================================

// One lock per SQLite database file of the process, so that threads queue here
// rather than spin in SQLite's busy handler for the file's write lock.
struct FileLocks {
    std::mutex guard;
    std::map<std::string, std::shared_ptr<std::recursive_timed_mutex>> by_path;
    // The files whose latest snapshot create in this process computed (see lock_unit).
    std::unordered_set<std::string> computed_last;
};
FileLocks *file_locks = new FileLocks;  // lives as long as the process
// A child made by fork starts with a fresh table: a lock that another thread
// of the parent held at the fork would never be released in the child (the
// old table is left as it is, since it may be locked).
void fresh_file_locks() { file_locks = new FileLocks; }
[[maybe_unused]] const int kFreshFileLocksAtFork = pthread_atfork(nullptr, nullptr, &fresh_file_locks);

std::shared_ptr<std::recursive_timed_mutex> file_lock(const std::string &path) {
    std::lock_guard<std::mutex> hold(file_locks->guard);
    auto &slot = file_locks->by_path[path];
    if (!slot) slot = std::make_shared<std::recursive_timed_mutex>();
    return slot;
}

bool computed_last(const std::string &path) {
    std::lock_guard<std::mutex> hold(file_locks->guard);
    return file_locks->computed_last.count(path) > 0;
}

void note_computed(const std::string &path, bool computed) {
    std::lock_guard<std::mutex> hold(file_locks->guard);
    if (computed)
        file_locks->computed_last.insert(path);
    else
        file_locks->computed_last.erase(path);
}

// When this thread's latest statement or commit began: a failure that reports
// the file locked says how long it waited, which a wait ended at once by
// SQLite (it would deadlock) tells apart from a wait that ran out.
// Unset (the clock's epoch) until the thread's first statement.
thread_local std::chrono::steady_clock::time_point statement_began{};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The waits of the outermost write call under way on this thread (a snapshot's
// create, an open that makes its project, a scan's start or end): every wait
// of the call for a SQLite file's lock (this process's lock of the file, then
// the database's write lock, at each of the call's turns to write) draws on
// one allowance, the wait its connection was given. Else a thread queued
// behind this process's other threads, each waiting its own full wait, and
// then waited its own.
struct CallWaits {
    int depth = 0;
    double waited = 0;  // seconds
};
thread_local CallWaits call_waits;
struct WaitingCall {
    WaitingCall() {
        if (call_waits.depth++ == 0) call_waits.waited = 0;
    }
    ~WaitingCall() { --call_waits.depth; }
    WaitingCall(const WaitingCall &) = delete;
    WaitingCall &operator=(const WaitingCall &) = delete;
};

// The creations (looking a row up and making it when missing, under its lock)
// under way on this thread; a lookup within one never ends the transaction.
thread_local int creations = 0;
struct Creating {
    Creating() { ++creations; }
    ~Creating() { --creations; }
    Creating(const Creating &) = delete;
    Creating &operator=(const Creating &) = delete;
};

// A stable 64-bit number of a key (FNV-1a), the same in every process.
long long advisory_key(const RowKey &key) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::string_view text) {
        for (unsigned char c : text) {
            h ^= c;
            h *= 1099511628211ull;
        }
    };
    mix(key.table);
    mix("\x1e");
    mix(key.values);
    return static_cast<long long>(h);
}

}  // namespace

// ---- public ------------------------------------------------------------------------

RowKey row_key(nb::handle record_type, nb::handle values) {
    RowKey key{nb::cast<std::string>(nb::str(record_type.attr("__tablename__"))), {}};
    for (nb::handle item : nb::borrow(values).attr("items")()) {
        key.values += nb::cast<std::string>(nb::str(item[nb::int_(0)]));
        key.values += '=';
        key.values += nb::cast<std::string>(nb::repr(item[nb::int_(1)]));
        key.values += '\x1f';
    }
    return key;
}

namespace {
// This process's lock of a SQLite file, held while it lives.
struct HeldFile {
    std::shared_ptr<std::recursive_timed_mutex> mutex;
    bool locked = false;
    void release() {
        if (locked) mutex->unlock();
        locked = false;
    }
    ~HeldFile() { release(); }
};

// The wait a SQLite connection was given (its busy timeout), in milliseconds.
long long busy_timeout_ms(nb::handle dbapi) {
    return ql::as_integer<long long>(dbapi.attr("execute")("PRAGMA busy_timeout").attr("fetchone")()[0]);
}

void set_busy_timeout(nb::handle dbapi, long long ms) {
    dbapi.attr("execute")("PRAGMA busy_timeout = " + std::to_string(ms < 0 ? 0 : ms));
}

// The error of a call that gave up waiting for this process's lock of the
// file (its other threads' writes), as SQLite's own wait that runs out
// reports it: SQLAlchemy's OperationalError of the statement it would have run.
[[noreturn]] void gave_up_waiting(nb::handle connection, const std::string &path, double waited,
                                  const std::string &statement) {
    nb::object sqlite3 = S.sqlite3.get();
    char seconds[48];
    std::snprintf(seconds, sizeof seconds, " after %.1f s", waited);
    nb::object text = nb::str("database is locked: gave up waiting for the SQLite database {}{}")
                          .format(nb::repr(nb::str(path.c_str(), path.size())), seconds);
    nb::object original = sqlite3.attr("OperationalError")(text);
    original.attr("sqlite_errorcode") = 5;
    original.attr("sqlite_errorname") = "SQLITE_BUSY";
    nb::object error = S.exc().attr("DBAPIError").attr("instance")(
        statement, nb::none(), original, sqlite3.attr("Error"), nb::arg("hide_parameters") = true,
        nb::arg("dialect") = connection.attr("dialect"));
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw nb::python_error();
}

// Takes this process's lock of the session's SQLite file, then the database's
// write lock, in the session's own transaction. `table` names a table for
// the write that changes nothing.
// Both waits draw on the call's allowance (CallWaits); this process's lock is
// waited for with a timed try only when another thread holds it.
void lock_sqlite_file(nb::handle connection, HeldFile &held, const std::string &table) {
    // Held already: the transaction that took it holds the write lock still.
    if (held.locked) return;
    nb::object database = connection.attr("engine").attr("url").attr("database");
    std::string path = database.is_none() ? std::string() : nb::cast<std::string>(nb::str(database));
    held.mutex = file_lock(path);
    // The driver opens a transaction only before a write, so a session in one
    // has written and holds the write lock; the write that changes nothing
    // takes it in the rare transaction opened otherwise (a savepoint).
    nb::object dbapi = connection.attr("connection").attr("dbapi_connection");
    const std::string statement = ql::truth(nb::getattr(dbapi, "in_transaction", nb::bool_(false)))
                                      ? "UPDATE \"" + table + "\" SET id = id WHERE 0"
                                      : "BEGIN IMMEDIATE";
    long long allowance_ms = -1;  // read when the call has to wait
    if (!held.mutex->try_lock()) {
        allowance_ms = busy_timeout_ms(dbapi);
        double left = allowance_ms / 1000.0 - call_waits.waited;
        auto began = std::chrono::steady_clock::now();
        bool got;
        {
            nb::gil_scoped_release release;
            got = held.mutex->try_lock_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(left > 0 ? left : 0)));
        }
        call_waits.waited += seconds_since(began);
        if (!got) gave_up_waiting(connection, path, std::min(call_waits.waited, allowance_ms / 1000.0), statement);
    }
    held.locked = true;
    // The database's own wait is what is left of the call's; a call that has
    // not waited yet (up to a millisecond) is given the whole of it as it is.
    bool shortened = call_waits.waited > 0.001;
    if (shortened) {
        if (allowance_ms < 0) allowance_ms = busy_timeout_ms(dbapi);
        set_busy_timeout(dbapi, static_cast<long long>(allowance_ms - call_waits.waited * 1000));
    }
    auto began = std::chrono::steady_clock::now();
    try {
        connection.attr("exec_driver_sql")(statement);
    } catch (...) {
        call_waits.waited += seconds_since(began);
        if (shortened) {
            nb::error_scope keep;
            try {
                set_busy_timeout(dbapi, allowance_ms);
            } catch (nb::python_error &) {
            }
        }
        throw;
    }
    call_waits.waited += seconds_since(began);
    if (shortened) set_busy_timeout(dbapi, allowance_ms);
}

std::string dialect_of(nb::handle connection) {
    return nb::cast<std::string>(connection.attr("dialect").attr("name"));
}

// A write kept by a gathering unit for its commit.
struct Kept {
    nb::object session;
    std::vector<RowKey> keys;
    std::function<void()> write, then;
    bool first = false;
};

// The units open on this thread, the calls they hold back until the
// outermost commits, the writes it keeps while it gathers (null otherwise),
// and whether it is writing them.
thread_local int units = 0;
thread_local std::vector<std::function<void()>> *held_back = nullptr;
thread_local std::vector<Kept> *kept_writes = nullptr;
thread_local bool unit_writing = false;

// The gathering outermost unit's write lock, taken as it starts (lock_unit),
// the SQLite file it is of (none on a server), and whether the unit has
// computed (or let a handler of another's run).
struct LookupLock {
    nb::object session;
    HeldFile *file = nullptr;
    bool let_go = false;
    bool computed = false;
    std::string path;
    bool sqlite = false;
};
thread_local LookupLock *lookup_lock = nullptr;

void roll_back_keeping_error(nb::handle session) {
    nb::error_scope keep;  // a pending error stays out of the rollback call
    try {
        session.attr("rollback")();
    } catch (nb::python_error &) {
    }
}
}  // namespace

struct CreationLock::Held {
    WaitingCall call;
    Creating creating;
    HeldFile file;
};

CreationLock::CreationLock(nb::handle session, const std::vector<RowKey> &keys) : held_(std::make_unique<Held>()) {
    if (keys.empty()) return;
    // The session's own connection: the lock must belong to the transaction
    // that the lookup and the insert run in.
    nb::object connection = session.attr("connection")();
    std::string dialect = dialect_of(connection);
    if (dialect == "postgresql") {
        std::vector<long long> ids;
        for (const RowKey &key : keys) ids.push_back(advisory_key(key));
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        // The number is ours, never outside text.
        for (long long id : ids)
            connection.attr("exec_driver_sql")("SELECT pg_advisory_xact_lock(" + std::to_string(id) + ")");
        return;
    }
    if (dialect == "sqlite") lock_sqlite_file(connection, held_->file, keys.front().table);
}

CreationLock::~CreationLock() = default;

struct Unit::Held {
    WaitingCall call;
    nb::object session;
    HeldFile file;
    LookupLock lookups;
    LookupLock *outer_lookups = nullptr;
    std::vector<Kept> writes;
    std::vector<std::function<void()>> calls;
    std::vector<std::function<void()>> *outer = nullptr;
    std::vector<Kept> *outer_writes = nullptr;
    bool outermost = false, committed = false, gathering = false;
    // The thread's state as before the unit.
    void stop_gathering() {
        if (!gathering) return;
        gathering = false;
        held_back = outer;
        kept_writes = outer_writes;
        lookup_lock = outer_lookups;
    }
};

namespace {
// On SQLite, this process's lock of the file and the write lock, in the
// unit's session. A create is taken for one of the kind of this process's
// latest create on the file: after one that computed (new content, a
// handler of another's), the next starts holding nothing, as a create of new
// content would go on after its lookups. Its lookups are then reads that end
// their transactions, and the write lock is taken once, for the writes,
// instead of once for the lookups and again for the writes: beside other
// writers (and readers, whom a commit waits for) every turn at the lock is a
// wait.
void lock_unit(nb::handle session, HeldFile &file, LookupLock &lookups) {
    // From the bind: asking the session for its connection would begin a transaction.
    nb::object bind = session.attr("get_bind")();
    if (nb::cast<std::string>(bind.attr("dialect").attr("name")) != "sqlite") return;
    nb::object database = bind.attr("url").attr("database");
    lookups.sqlite = true;
    lookups.path = database.is_none() ? std::string() : nb::cast<std::string>(nb::str(database));
    if (computed_last(lookups.path)) {
        lookups.let_go = true;
        return;
    }
    try {
        lock_sqlite_file(session.attr("connection")(), file, "config");
    } catch (...) {
        roll_back_keeping_error(session);
        file.release();
        throw;
    }
}
}  // namespace

Unit::Unit(nb::handle session) : held_(std::make_unique<Held>()) {
    held_->session = nb::borrow(session);
    held_->outermost = units == 0;
    if (held_->outermost) {
        // Nothing is opened or locked here: the handlers compute first.
        held_->outer = held_back;
        held_->outer_writes = kept_writes;
        held_back = &held_->calls;
        kept_writes = &held_->writes;
        held_->outer_lookups = lookup_lock;
        held_->lookups.session = held_->session;
        held_->lookups.file = &held_->file;
        lookup_lock = &held_->lookups;
        held_->gathering = true;
    }
    ++units;
    // On SQLite the write lock is taken at once, as a create of stored
    // content, which computes nothing, needs it from its first lookup on;
    // it is let go before anything is computed.
    if (!held_->outermost) return;
    try {
        lock_unit(session, held_->file, held_->lookups);
    } catch (...) {
        --units;  // no destructor runs for a unit whose construction fails
        held_->stop_gathering();
        throw;
    }
}

Unit::~Unit() {
    --units;
    // Kept writes and held-back calls are dropped with the unit; a write
    // phase that failed has rolled its transaction back already, and the
    // transaction of lookups under the unit's lock ends here.
    held_->stop_gathering();
    if (held_->file.locked && !held_->committed) {
        roll_back_keeping_error(held_->session);
        held_->file.release();
    }
}

void release_for_computing() {
    LookupLock *lock = lookup_lock;
    if (!lock || unit_writing) return;
    lock->computed = true;
    if (lock->let_go) return;
    lock->let_go = true;
    if (!lock->file->locked) return;
    try {
        lock->session.attr("rollback")();  // reads only: the unit's writes are kept
    } catch (...) {
        lock->file->release();
        throw;
    }
    lock->file->release();
}

namespace {
// The library's handlers that compute nothing under a unit's lock; they live
// as long as the process.
std::unordered_set<PyObject *> &own_handlers() {
    static auto *handlers = new std::unordered_set<PyObject *>();
    return *handlers;
}
}  // namespace

void note_own_handler(nb::handle handler) {
    handler.inc_ref();
    own_handlers().insert(handler.ptr());
}

void before_handler(nb::handle handler) {
    if (lookup_lock && !lookup_lock->computed && !own_handlers().count(handler.ptr())) release_for_computing();
}

namespace {
// Takes the locks of every key of `writes` on `session`'s connection in one
// go: this process's lock of a SQLite file and then the database's write lock
// (also when no key is given, since the unit's rows must not be split by
// another writer), or the advisory locks of all keys on PostgreSQL, in key
// order, as a creation lock takes its own.
void lock_for_writes(nb::handle session, HeldFile &file, const std::vector<Kept> &writes) {
    nb::object connection = session.attr("connection")();
    std::string dialect = dialect_of(connection);
    // Both databases keep the config table, for the write that changes nothing.
    if (dialect == "sqlite") {
        lock_sqlite_file(connection, file, "config");
        return;
    }
    if (dialect != "postgresql") return;
    std::vector<long long> ids;
    for (const Kept &kept : writes)
        for (const RowKey &key : kept.keys) ids.push_back(advisory_key(key));
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // The numbers are ours, never outside text.
    for (long long id : ids)
        connection.attr("exec_driver_sql")("SELECT pg_advisory_xact_lock(" + std::to_string(id) + ")");
}

void write_kept(nb::handle session, HeldFile &file, std::vector<Kept> &writes) {
    Creating creating;  // a lookup among the writes never ends the transaction
    unit_writing = true;
    struct Done {
        ~Done() { unit_writing = false; }
    } done;
    // The rows others refer to are written first (a server checks a row's
    // reference as it is inserted); the rest keep their order.
    std::stable_partition(writes.begin(), writes.end(), [](const Kept &kept) { return kept.first; });
    try {
        lock_for_writes(session, file, writes);
        for (Kept &kept : writes) {
            commit_creating(kept.session, kept.keys, kept.write);
            if (kept.then) kept.then();
        }
        for (Kept &kept : writes)
            if (!kept.session.is(session)) kept.session.attr("commit")();
        session.attr("commit")();
    } catch (...) {
        {
            nb::error_scope keep;
            for (Kept &kept : writes)
                if (!kept.session.is(session)) roll_back_keeping_error(kept.session);
        }
        roll_back_keeping_error(session);
        file.release();
        throw;
    }
}
}  // namespace

void Unit::commit() {
    if (!held_->outermost) return;
    if (held_->lookups.sqlite) note_computed(held_->lookups.path, held_->lookups.computed);
    // The writes' own calls are held back with the others until the commit;
    // a write that would keep another runs it at once, in the transaction.
    kept_writes = nullptr;
    if (!held_->writes.empty())
        write_kept(held_->session, held_->file, held_->writes);
    else if (held_->file.locked)
        held_->session.attr("rollback")();  // the lookups' transaction: nothing to write
    held_->stop_gathering();
    held_->committed = true;
    held_->file.release();  // the transaction has ended: other threads may write
    std::vector<std::function<void()>> calls = std::move(held_->calls);
    // The calls run as after the unit: a unit that one of them opens is outermost again.
    --units;
    struct Recount {
        ~Recount() { ++units; }
    } recount;
    for (auto &call : calls) call();
}

bool Unit::committed() const { return held_->committed; }

void after_commit(std::function<void()> call) {
    if (units > 0 && held_back) {
        held_back->push_back(std::move(call));
        return;
    }
    call();
}

void commit_creating(nb::handle session, const std::vector<RowKey> &keys, const std::function<void()> &write) {
    WaitingCall call;
    Creating creating;
    std::optional<CreationLock> lock;  // outlives the commit or the rollback
    try {
        lock.emplace(session, keys);
        write();
        // A unit's writes wait for the unit's commit; the flush still gives
        // them their ids and shows a failed write here.
        if (unit_writing)
            session.attr("flush")();
        else
            session.attr("commit")();
    } catch (...) {
        {
            nb::error_scope keep;  // a pending error stays out of the rollback call
            try {
                session.attr("rollback")();
            } catch (nb::python_error &) {
            }
        }
        throw;
    }
}

void commit_creating_later(nb::handle session, std::vector<RowKey> keys, std::function<void()> write,
                           std::function<void()> then, bool first) {
    if (kept_writes) {
        kept_writes->push_back(Kept{nb::borrow(session), std::move(keys), std::move(write), std::move(then), first});
        return;
    }
    commit_creating(session, keys, write);
    if (then) then();
}

nb::object read_ending(nb::handle registry_or_session, const std::function<nb::object()> &read) {
    // A thread's registry stands for its session, which alone tells whether it is in a transaction.
    nb::object session = nb::borrow(registry_or_session);
    if (nb::isinstance(session, S.orm().attr("scoped_session"))) session = session();
    bool own = creations == 0 && holds_nothing(session);
    nb::object result;
    try {
        result = read();
    } catch (...) {
        // A later statement of the read, or the building of its results, may
        // fail after an earlier statement began the transaction.
        if (own) {
            nb::error_scope keep;  // a pending error stays out of the rollback call
            roll_back_quietly(session);
        }
        throw;
    }
    if (!own) return result;
    try {
        session.attr("rollback")();  // nothing was written: a rollback ends the read
    } catch (nb::python_error &error) {
        // The results are complete. A connection lost just now took the
        // transaction with it; the next statement clears what is left.
        if (!error.matches(PyExc_Exception)) throw;
    }
    return result;
}

nb::object first_row(nb::handle session, nb::handle record_type, nb::handle values) {
    nb::dict columns;
    for (nb::handle item : nb::borrow(values).attr("items")()) columns[item[nb::int_(0)]] = item[nb::int_(1)];
    return session.attr("query")(record_type)
        .attr("filter_by")(**columns)
        .attr("order_by")(record_type.attr("id"))
        .attr("first")();
}

nb::object utc_now_naive() {
    nb::object dt = S.datetime.get();
    return dt.attr("datetime").attr("now")(dt.attr("UTC")).attr("replace")(nb::arg("tzinfo") = nb::none());
}

nb::object utc_now_default(const char *module) {
    return ql::function("_utc_now", "_utc_now", module, []() { return utc_now_naive(); });
}

void install_serializer(nb::module_ &m) {
    nb::handle module = m;
    module.inc_ref();  // modules live for the process
    nb::object json = S.json.get();
    m.attr("NumpyJsonEncoder") = ql::Class("NumpyJsonEncoder", m)
                                     .bases({json.attr("JSONEncoder")})
                                     .doc("Extend default JSON behaviour to support numpy values")
                                     .method("default", &encoder_default, nb::arg("self"), nb::arg("o"),
                                             ql::hints({{"o", nb::str("Any")}, {"return", nb::str("Any")}}),
                                             "The JSON form of `o`: a NumPy integer or float as a number, a "
                                             "dataclass instance as its fields; anything else as the base encoder "
                                             "has it (TypeError).")
                                     .build();
    ql::def(m, "_walk_object_for_floats", [](nb::handle obj) { return walk(obj); },
                     nb::arg("obj"));
    ql::def(m, "substitute_named_floats", &substitute_named_floats, nb::arg("obj"),
            ql::hints({{"obj", ql::imp("typing").attr("Any")}, {"return", ql::imp("typing").attr("Any")}}),
            "A copy of `obj` whose NaN and infinite floats, in lists, tuples (made lists) and dicts at any depth, are "
            "the strings \"nan\", \"inf\" and \"-inf\".");
    ql::def(
        m, "json_serializer", [module](nb::handle obj) { return json_serializer(module, obj); },
        nb::arg("obj"), ql::hints({{"obj", ql::imp("typing").attr("Any")}, {"return", ql::builtin("str")}}),
        "Custom serialiser");
}

void init_dsn(nb::module_ &m, const char *env_var, const char *file_name) {
    nb::object os = S.os.get();
    nb::object data_dir = quor::user_data_dir();
    nb::object dsn_env = os.attr("environ").attr("get")(env_var);
    bool dsn_given = !dsn_env.is_none() && nb::len(dsn_env) > 0;
    if (!dsn_given) os.attr("makedirs")(data_dir, nb::arg("mode") = 0700, nb::arg("exist_ok") = true);
    nb::object db_path = S.path().attr("join")(data_dir, file_name);
    m.attr("USER_DATA_DIR") = data_dir;
    m.attr("SQLITE_DB_PATH") = db_path;
    m.attr("_dsn") = dsn_env.is_none() ? nb::object(nb::str("sqlite:///") + nb::str(db_path)) : dsn_env;
    m.attr("_engine") = nb::none();
}

// ---- waits for a SQLite file's lock ---------------------------------------------

void note_statement_start() { statement_began = std::chrono::steady_clock::now(); }

// Whether `error` (a driver error) is SQLite's report of a file another
// connection holds locked (SQLITE_BUSY and its extended codes).
bool sqlite_busy(nb::handle error) {
    nb::object code = nb::getattr(error, "sqlite_errorcode", nb::none());
    if (PyLong_Check(code.ptr())) return (ql::as_integer<long long>(code) & 0xff) == 5;
    return starts_with(nb::str(error), "database is locked");
}

// The engine's handler of failed calls: a SQLite call that gave up waiting for
// the file's lock raises SQLAlchemy's OperationalError as before, its message
// naming the database file and the time waited: measured from the statement's
// start, with the waits of the call under way before it (this process's lock
// of the file, earlier turns at the write lock). A wait that ran out so reads
// a little more than the wait the connection was given (`wait_seconds`,
// below 0 when unknown); it is given as that wait, while a wait that SQLite
// ended early keeps its measure. Other failures pass unchanged.
nb::object reworded_locked_error(nb::handle context, double wait_seconds) {
    nb::object original = context.attr("original_exception");
    nb::object sqlite3 = S.sqlite3.get();
    if (!nb::isinstance(original, sqlite3.attr("OperationalError")) || !sqlite_busy(original)) return nb::none();
    nb::object database = context.attr("engine").attr("url").attr("database");
    if (database.is_none() || nb::len(database) == 0) database = nb::str(":memory:");
    std::string text = nb::cast<std::string>(nb::str("{}: gave up waiting for the SQLite database {}")
                                                 .format(nb::str(original), nb::repr(database)));
    if (statement_began != std::chrono::steady_clock::time_point{}) {
        double waited = seconds_since(statement_began) + (call_waits.depth > 0 ? call_waits.waited : 0);
        if (wait_seconds >= 0 && waited > wait_seconds) waited = wait_seconds;
        char seconds[48];
        std::snprintf(seconds, sizeof seconds, " after %.1f s", waited);
        text += seconds;
    }
    nb::object reworded = nb::borrow(nb::handle((PyObject *)Py_TYPE(original.ptr())))(nb::str(text.c_str(), text.size()));
    for (const char *name : {"sqlite_errorcode", "sqlite_errorname"})
        if (nb::hasattr(original, name)) reworded.attr(name) = original.attr(name);
    nb::object wrapped = context.attr("sqlalchemy_exception");
    return S.exc().attr("DBAPIError").attr("instance")(
        context.attr("statement"), context.attr("parameters"), reworded, sqlite3.attr("Error"),
        nb::arg("hide_parameters") = context.attr("engine").attr("hide_parameters"),
        nb::arg("connection_invalidated") = context.attr("is_disconnect"), nb::arg("dialect") = context.attr("dialect"),
        nb::arg("ismulti") = wrapped.is_none() ? nb::object(nb::none()) : nb::getattr(wrapped, "ismulti", nb::none()));
}

nb::object locked_error(nb::handle context, double wait_seconds) {
    try {
        return reworded_locked_error(context, wait_seconds);
    } catch (nb::python_error &error) {
        // An error raised here would take the place of the call's own: the
        // call's error goes on as SQLAlchemy made it.
        if (!error.matches(PyExc_Exception)) throw;
        return nb::none();
    }
}

// The keyword arguments of the SQLite driver's connect that the engine adds:
// `check_same_thread` off for URLs of the plain "sqlite:" form, and a busy
// timeout of `wait_seconds` (when above 0) for the default driver, unless the
// URL gives its own `timeout`, which the driver then takes from it. `waits`
// tells whether the URL names a database of that driver, and `wait` is then the
// wait in seconds its connections get (below 0 when the URL's cannot be read).
nb::dict sqlite_connect_args(nb::handle dsn, double wait_seconds, bool &waits, double &wait) {
    nb::dict args;
    waits = false;
    wait = -1;
    if (starts_with(dsn, "sqlite:")) args["check_same_thread"] = false;
    if (wait_seconds <= 0) return args;
    nb::object url;
    try {
        url = S.sqlalchemy().attr("engine").attr("make_url")(dsn);
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception)) throw;
        return args;  // create_engine reports the URL's fault itself
    }
    if (nb::cast<std::string>(url.attr("get_backend_name")()) != "sqlite") return args;
    if (nb::cast<std::string>(url.attr("get_driver_name")()) != "pysqlite") return args;
    waits = true;
    nb::object query = url.attr("query");
    if (!ql::contains(query, "timeout")) {
        args["timeout"] = nb::float_(wait_seconds);
        wait = wait_seconds;
        return args;
    }
    // The URL's text, read as the driver reads it (a float); one it cannot read
    // is the driver's to report, and the wait stays unknown.
    nb::object given = nb::steal(PyNumber_Float(nb::object(query[nb::str("timeout")]).ptr()));
    if (!given.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
        PyErr_Clear();
        return args;
    }
    double seconds = ql::to_double(given);
    if (std::isfinite(seconds)) wait = seconds < 0 ? 0 : seconds;
    return args;
}

void install_engine(nb::module_ &m, const char *serializer_module, double sqlite_wait_seconds) {
    nb::handle module = m;
    module.inc_ref();
    std::string serializer = serializer_module;
    ql::def(m, "get_dsn", [module]() { return nb::str(module.attr("_dsn")); });
    m.attr("get_dsn").attr("__doc__") = "Get the datasource name";
    ql::def(m, "get_engine", [module, serializer, sqlite_wait_seconds]() -> nb::object {
        nb::object engine = module.attr("_engine");
        if (!engine.is_none()) return engine;
        nb::object dsn = module.attr("_dsn");
        nb::dict kw;
        // Named by the installing package and loaded once, when its engine is made.
        kw["json_serializer"] = ql::imp(serializer.c_str()).attr("json_serializer");
        // A failed statement's error text leaves out the values it was given:
        // they may be a user's data (a whole frame) or a secret.
        kw["hide_parameters"] = true;
        bool waits = false;
        double wait = -1;
        nb::dict connect_args = sqlite_connect_args(dsn, sqlite_wait_seconds, waits, wait);
        if (nb::len(connect_args)) kw["connect_args"] = connect_args;
        if (!starts_with(dsn, "sqlite:")) {
            // A pooled connection that the server has dropped (a restart, an
            // idle session ended) is replaced before use, not handed to a call.
            kw["pool_pre_ping"] = true;
        }
        engine = S.sqlalchemy().attr("create_engine")(dsn, **kw);
        module.attr("_engine") = engine;
        nb::object listen = S.sqlalchemy().attr("event").attr("listen");
        listen(engine, "connect", module.attr("on_connect"));
        if (waits) {
            std::string name = module_name(module);
            listen(engine, "before_cursor_execute",
                   ql::function("_note_statement_start", "_note_statement_start", name,
                                [](nb::args) { note_statement_start(); }));
            listen(engine, "commit",
                   ql::function("_note_commit_start", "_note_commit_start", name, [](nb::handle) { note_statement_start(); }));
            listen(engine, "handle_error",
                   ql::function("_locked_error", "_locked_error", name,
                                [wait](nb::handle context) { return locked_error(context, wait); }),
                   nb::arg("retval") = true);
        }
        return engine;
    }, ql::hints({{"return", S.sqlalchemy().attr("Engine")}}),
       "The database engine of the module's data source name, made on first use and kept.");
    ql::def(m, "on_connect", [module](nb::handle dbapi_connection, nb::handle) {
            if (starts_with(module.attr("_dsn"), "sqlite://"))
                dbapi_connection.attr("create_function")("shortuuid", 0, module.attr("_generate_shortuuid"));
        },
        nb::arg("dbapi_connection"), nb::arg("_connection_record"),
        ql::hints({{"dbapi_connection", ql::imp("typing").attr("Any")}, {"_connection_record", ql::imp("typing").attr("Any")}}),
        "Called for each new connection of the engine: gives an SQLite connection the SQL function "
        "`shortuuid()`.");
    ql::def(m, "_generate_shortuuid", &generate_shortuuid).attr("__doc__") = "Generates a short uuid string";
}

nb::object session_class(nb::module_ &m) {
    nb::object any_t = ql::imp("typing").attr("Any");
    // The arguments are the ORM session's own, passed on as given.
    auto statement_hints = [&](const char *result) {
        return ql::hints({{"args", any_t}, {"kwargs", any_t}, {"return", nb::str(result)}});
    };
    return ql::Class("StoreSession", m)
        .bases({S.orm().attr("Session")})
        .doc("A session that stays usable when a call fails: a failed flush or commit rolls it back, and so does a "
             "failed statement that began the transaction or lost it with its connection.")
        .method("flush",
                [](nb::handle self, nb::handle objects) { return rollback_on_error(self, "flush", objects); },
                nb::arg("self"), nb::arg("objects") = nb::none(),
                ql::hints({{"objects", nb::str("collections.abc.Sequence[Any] | None")}, {"return", nb::none()}}),
                "Flush the pending changes (of `objects`, or all); when that fails the session is rolled back and "
                "the error raised again.")
        .method("commit", [](nb::handle self) { return rollback_on_error(self, "commit", nb::handle()); }, nb::arg("self"),
                ql::hints({{"return", nb::none()}}),
                "Commit the transaction; when that fails the session is rolled back and the error raised again.")
        .method("execute", [](nb::handle self, nb::args a, nb::kwargs kw) { return execute_rolling_back(self, "execute", a, kw); },
                nb::arg("self"), nb::arg("args"), nb::arg("kwargs"), statement_hints("sqlalchemy.engine.Result[Any]"),
                "Execute a statement as the ORM session does; when that fails the session is rolled back (if the "
                "call began its transaction, or the transaction or connection is lost) and the error raised again.")
        .method("scalars", [](nb::handle self, nb::args a, nb::kwargs kw) { return execute_rolling_back(self, "scalars", a, kw); },
                nb::arg("self"), nb::arg("args"), nb::arg("kwargs"), statement_hints("sqlalchemy.engine.ScalarResult[Any]"),
                "The scalar results of a statement, as the ORM session gives them; a failure is handled as by "
                "`execute`.")
        .method("scalar", [](nb::handle self, nb::args a, nb::kwargs kw) { return execute_rolling_back(self, "scalar", a, kw); },
                nb::arg("self"), nb::arg("args"), nb::arg("kwargs"), statement_hints("Any"),
                "The first column of the first row of a statement's result, as the ORM session gives it; a failure "
                "is handled as by `execute`.")
        .build();
}

nb::object make_registry(nb::handle engine, nb::handle session_cls) {
    nb::object orm = S.orm.get();
    return orm.attr("scoped_session")(orm.attr("sessionmaker")(nb::arg("bind") = engine, nb::arg("class_") = session_cls));
}

void install_migrate(nb::module_ &m, const char *models_module, const char *folder) {
    std::string mod = module_name(m);
    nb::handle module = m;
    module.inc_ref();
    auto spec = std::make_shared<MigrateSpec>(MigrateSpec{module, models_module, folder});
    m.attr("log") = S.logging().attr("getLogger")(mod.c_str());
    m.attr("MigrationVersionError") = ql::Class("MigrationVersionError", m)
                                          .bases({ql::builtin("ValueError")})
                                          .doc("Raised for a migration file whose name holds no version number.")
                                          .build();

    nb::list fields;
    fields.append(nb::make_tuple("name", ql::builtin("str")));
    fields.append(nb::make_tuple("version", ql::builtin("int")));
    fields.append(nb::make_tuple("webapi", ql::builtin("bool")));
    nb::dict options;
    options["frozen"] = true;
    m.attr("Migration") = ql::make_dataclass("Migration", m, fields, options);

    auto doc = [&](const char *name, const char *text) { m.attr(name).attr("__doc__") = text; };
    // The types of the migration functions' parameters, by name.
    nb::object migration_t = m.attr("Migration");
    const ql::hints h({{"engine", S.sqlalchemy().attr("Engine")},
                       {"SessionClass", nb::str("collections.abc.Callable[[], sqlalchemy.orm.Session]")},
                       {"session", S.orm().attr("Session")},
                       {"migration_path", nb::str("str | os.PathLike[str]")},
                       {"all_migrations", ql::subscript(ql::builtin("list"), migration_t)},
                       {"filename", nb::str("str | os.PathLike[str]")}},
                      true);
    auto returning = [&](nb::handle type) {
        ql::hints r = h;
        r.items.emplace_back("return", nb::borrow(type));
        return r;
    };
    ql::def(m, "migrate", [spec](nb::handle engine, nb::handle factory) { migrate(*spec, engine, factory); },
        nb::arg("engine"), nb::arg("SessionClass"), h);
    doc("migrate", "Connect to the db and ensure the tables are current");
    ql::def(m, "apply_migrations_in_folder", [spec](nb::handle session, nb::handle path) { apply_migrations_in_folder(*spec, session, path); },
        nb::arg("session"), nb::arg("migration_path"), h);
    doc("apply_migrations_in_folder", "Apply all migrations missing from folder");
    ql::def(m, "get_available_migrations", [spec](nb::handle path) { return get_available_migrations(*spec, path); }, nb::arg("migration_path"),
        returning(ql::subscript(ql::builtin("list"), migration_t)));
    doc("get_available_migrations", "Find a list of migration files ordered by (version, webapi)");
    ql::def(m, "get_applied_migrations", [spec](nb::handle session, nb::handle all, bool is_web) { return get_applied_migrations(*spec, session, all, is_web); },
        nb::arg("session"), nb::arg("all_migrations"), nb::arg("is_web"),
        returning(ql::subscript(ql::builtin("set"), migration_t)));
    doc("get_applied_migrations", "Which migrations have been applied already?");
    ql::def(m, "execute_sql_file", [spec](nb::handle session, nb::handle filename) { execute_sql_file(*spec, session, filename); },
        nb::arg("session"), nb::arg("filename"), h);
    doc("execute_sql_file", "Execute a SQL file from the db/migrations folder");
}

nb::object declarative_base(nb::module_ &m, const char *doc) {
    nb::object base = S.orm().attr("declarative_base")();
    ql::place(base, m, "Base");
    base.attr("__doc__") = nb::str(doc);
    m.attr("Base") = base;
    return base;
}

nb::object make_config_table(nb::module_ &m, nb::handle base) {
    nb::object sa = S.sqlalchemy.get();
    // An entry's value is any JSON value (None when the entry is not there).
    const std::vector<std::pair<std::string, nb::object>> config_hints = {
        {"session", nb::str("sqlalchemy.orm.Session")}, {"key", nb::str("str")}, {"return", nb::str("Any")}};
    nb::object Column = sa.attr("Column");
    nb::object cls =
        ql::Class("Config", m)
            .bases({base})
            .doc("Persistent user configuration lives in this database")
            .attr("__tablename__", nb::str("config"))
            .attr("CURRENT_PROJECT", nb::str("current-project"))
            .attr("UUID", nb::str("uuid"))
            .attr("TELEMETRY_ENABLED", nb::str("telemetry-enabled"))
            .attr("key", Column(sa.attr("String")(), nb::arg("primary_key") = true, nb::arg("nullable") = false))
            .attr("value", Column(sa.attr("JSON")(), nb::arg("nullable") = true))
            .method("__str__",
                    [](nb::handle self) -> nb::object {
                        nb::object s = ql::builtin("str");
                        return nb::str("<QUOR:Config {}={}>").format(s(self.attr("key")), s(self.attr("value")));
                    },
                    nb::arg("self"))
            .class_method("get_current_project_id", &config_current_project, nb::arg("cls"), nb::arg("session"),
                          ql::hints(config_hints, true))
            .class_method("get", &config_get, nb::arg("cls"), nb::arg("session"), nb::arg("key"), ql::hints(config_hints, true))
            .class_method("set", &config_set, nb::arg("cls"), nb::arg("session"), nb::arg("key"), nb::arg("value"),
                          ql::hints({{"session", nb::str("sqlalchemy.orm.Session")}, {"key", nb::str("str")},
                                     {"value", nb::str("Any")}}))
            .build();
    cls.attr("get_current_project_id").attr("__func__").attr("__doc__") = "Get the current project id";
    cls.attr("get").attr("__func__").attr("__doc__") = "Get configuration value";
    cls.attr("set").attr("__func__").attr("__doc__") = "Set a configuration value and commit";
    return cls;
}

nb::object make_migration_table(nb::module_ &m, nb::handle base) {
    nb::object sa = S.sqlalchemy.get();
    nb::object Column = sa.attr("Column");
    return ql::Class("Migration", m)
        .bases({base})
        .doc("Define which migrations have been applied to this database")
        .attr("__tablename__", nb::str("migration"))
        .attr("name", Column(sa.attr("String")(), nb::arg("primary_key") = true))
        .attr("date", Column(sa.attr("TIMESTAMP")(), nb::arg("default") = utc_now_default(module_name(m).c_str())))
        .build();
}

nb::object make_schema_version_table(nb::module_ &m, nb::handle base) {
    nb::object sa = S.sqlalchemy.get();
    return ql::Class("SchemaVersion", m)
        .bases({base})
        .doc("A row of the legacy schema number of the database (read only).")
        .attr("__tablename__", nb::str("schema_version"))
        .attr("version", sa.attr("Column")(sa.attr("Integer")(), nb::arg("primary_key") = true))
        .method("__repr__",
                [](nb::handle self) -> nb::object { return nb::str("<QUOR:Schema version {}>").format(self.attr("version")); },
                nb::arg("self"))
        .build();
}

}  // namespace quor::store
