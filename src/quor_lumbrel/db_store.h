// Mechanics shared by the two local databases (the engine store and the
// library database): the JSON column writer, the engine and its session
// registry, SQL-file migrations and the tables both keep (configuration
// entries, applied migrations, legacy schema number).
//
// Each database has its own modules, declarative base, tables and migration
// folder; these helpers fill a given module with the functions and classes
// that behave the same in both. Every function placed in a module reads the
// module's state (its `_dsn`, `_engine`, helpers such as `_get_sample_data_path`)
// when it runs, so tests and callers can repoint it before first use.
#pragma once
#include "ql/classes.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quor::store {
namespace nb = nanobind;

// ---- JSON column writer --------------------------------------------------------
// Puts NumpyJsonEncoder, _walk_object_for_floats, substitute_named_floats and
// json_serializer into `m`. json_serializer writes trees of dicts, lists,
// tuples, text, numbers, booleans and None in one native pass; any other value
// takes the documented path (deep copy, walk, json.dumps with the encoder and
// allow_nan off). Both give the same text, byte for byte.
void install_serializer(nb::module_ &m);

// ---- engine and sessions ----------------------------------------------------------
// Sets USER_DATA_DIR, SQLITE_DB_PATH and _dsn at import: the URL in `env_var`
// when set, else the SQLite file `file_name` in the user data folder (created
// when no URL is given). Nothing connects.
void init_dsn(nb::module_ &m, const char *env_var, const char *file_name);
// Puts get_dsn, get_engine, on_connect and _generate_shortuuid into `m`; the
// engine writes JSON columns through `serializer_module`.json_serializer and,
// on a server, checks a pooled connection before use. With
// `sqlite_wait_seconds` above 0, a SQLite connection waits that long for a
// lock another connection holds (unless the URL gives its own `timeout`), and
// a call that gives up says which database it waited for and how long.
void install_engine(nb::module_ &m, const char *serializer_module, double sqlite_wait_seconds = 0);
// A session class that stays usable for the thread when a call fails: a failed
// flush or commit rolls it back before the error reaches the caller, and so
// does a failed statement that began the transaction or lost it.
nb::object session_class(nb::module_ &m);
// scoped_session(sessionmaker(bind=engine, class_=session_cls)).
nb::object make_registry(nb::handle engine, nb::handle session_cls);

// Runs `read`, a lookup that builds its results in full (nothing left to load
// later), and then ends the transaction it began, so that the session does not
// sit idle in a transaction that a server restart or an idle timeout would take
// away. Only when the session held no transaction and no pending changes
// before the read, and no creation (commit_creating, CreationLock) is under
// way on this thread: then there is nothing of a caller's to end. The result
// of `read` is returned.
nb::object read_ending(nb::handle session, const std::function<nb::object()> &read);

// ---- migrations --------------------------------------------------------------------
// Puts migrate, apply_migrations_in_folder, get_available_migrations,
// get_applied_migrations, execute_sql_file, MigrationVersionError, the file
// record Migration and the logger into `m`. Tables come from `models_module`
// (Base, Config, Migration, SchemaVersion); the files from
// `m._get_sample_data_path(folder)`, which the caller sets.
void install_migrate(nb::module_ &m, const char *models_module, const char *folder);

// ---- rows that must exist once ------------------------------------------------------
// Rows that are looked up and made when missing (a scan type by name, a dataset
// by name and checksum, ...) carry no unique constraint, since databases of
// earlier versions may already hold twins of them. Their writers are
// serialised instead, so that however many threads and processes make one at
// the same moment, one row is made.

// What a writer is about to look up: a table and the key columns' values.
struct RowKey {
    std::string table;
    std::string values;  // "column=repr(value)" per column, in the order given
};
// The key of the rows of `record_type` (a table class) whose columns hold `values` (a mapping).
RowKey row_key(nb::handle record_type, nb::handle values);

// Held from before the lookup of `keys` on `session` until the session's
// transaction has ended (the caller commits or rolls back while it lives).
// On SQLite: one lock per database file in this process, then the database's
// write lock for other processes (an immediate transaction, or a write that
// changes nothing when the session is already in a transaction). On
// PostgreSQL: a transaction-scoped advisory lock per key, taken in key order
// so two writers of several keys never wait on each other. Waiting on SQLite
// is bounded by the engine's busy timeout (60 s for the library database),
// counted for the whole of the thread's outermost write call (a Unit, a
// CreationLock, a commit_creating): its waits for this process's lock and for
// the database's, at every turn, add up to at most that.
class CreationLock {
public:
    CreationLock(nb::handle session, const std::vector<RowKey> &keys);
    ~CreationLock();
    CreationLock(const CreationLock &) = delete;
    CreationLock &operator=(const CreationLock &) = delete;

private:
    struct Held;
    std::unique_ptr<Held> held_;
};

// Runs `write` (look up, then add what is missing) under a CreationLock for
// `keys` (none: no lock) and commits (flushes, while a Unit on this thread
// writes its kept writes: the unit commits); on any error the session is
// rolled back and the error passes on unchanged.
void commit_creating(nb::handle session, const std::vector<RowKey> &keys, const std::function<void()> &write);

// One transaction for a call whose rows are written by several writers (a
// snapshot and the rows its creation handlers store), held for the writing
// only. While the unit gathers (from its start to commit()), no transaction
// of its own is open and no lock is held: commit_creating_later keeps its
// writes, after_commit holds its calls back, and lookups end the transaction
// they began, so whatever the handlers compute meanwhile keeps no server
// transaction idle and no other writer waiting. commit() then takes the
// creation locks of every kept write at once (on SQLite this process's lock
// of the file, then the database's write lock; on PostgreSQL the advisory
// locks of all their keys, in key order, so two units never wait on each
// other), runs the writes in order (each looks its rows up again and adds
// what is missing; commit_creating flushes where it would commit), commits
// once and runs the held-back calls: every kept row commits with the others,
// or none does. A unit left without commit() stores nothing. Units nest: the
// outermost one commits.
class Unit {
public:
    explicit Unit(nb::handle session);
    // A unit left without commit() drops the writes it kept and the calls it held back.
    ~Unit();
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;
    // Writes the kept writes in one transaction and commits (the outermost
    // unit), then runs the held-back calls in order.
    void commit();
    // Whether commit() has committed the rows (an error may still come from a held-back call).
    bool committed() const;

private:
    struct Held;
    std::unique_ptr<Held> held_;
};

// commit_creating of `write` for `keys`, then `then` once the rows are
// committed, at once; or, while a Unit on this thread gathers, kept for the
// unit's commit: `write` runs there in the unit's transaction under the
// locks of every kept write, and `then` right after its flush (its
// after_commit calls still wait for the unit's commit). Both may run after
// the caller has returned, so they own what they capture. A `first` write
// (the row the unit's other rows refer to: its snapshot) runs before the
// writes kept without the flag, whichever handler kept it first.
void commit_creating_later(nb::handle session, std::vector<RowKey> keys, std::function<void()> write,
                           std::function<void()> then = {}, bool first = false);

// On SQLite the outermost unit takes the database's write lock as it starts,
// as its writes would: content found stored needs no computing, so a create
// of stored content runs its lookups and writes in one transaction under one
// lock, instead of taking the lock once per lookup and again for the writes.
// A unit after one that computed (in this process, on the same file) starts
// holding nothing, as if let go, and takes the lock once, at its commit.
// Called before computing within a unit (content not stored, a user's
// handler): that lock, and the transaction holding it (its reads only: the
// unit's writes are kept), are let go, and the unit's lookups and writes go
// on as when it holds nothing.
void release_for_computing();
// A handler of the library's own that computes nothing under a unit's lock
// (or lets go first); any other handler of an event raised within a unit
// runs with the lock let go.
void note_own_handler(nb::handle handler);
void before_handler(nb::handle handler);

// Runs `call` now, or, within a Unit on this thread, once the outermost unit
// has committed (never, when it does not): announcements of stored rows wait
// for the rows.
void after_commit(std::function<void()> call);

// The row of `record_type` whose columns hold `values` (a mapping), the first
// by `id` when an earlier version left twins; None when there is none.
nb::object first_row(nb::handle session, nb::handle record_type, nb::handle values);

// ---- shared tables -----------------------------------------------------------------
// The declarative base of a database's tables, placed in `m` as `Base` under
// `m`'s name (SQLAlchemy's factory names its own module), with `doc`.
nb::object declarative_base(nb::module_ &m, const char *doc);
nb::object make_config_table(nb::module_ &m, nb::handle base);
nb::object make_migration_table(nb::module_ &m, nb::handle base);
nb::object make_schema_version_table(nb::module_ &m, nb::handle base);

// The current UTC time as a naive timestamp (column default of `created` and friends).
nb::object utc_now_naive();
// A ql.Function that returns utc_now_naive(), for column defaults.
nb::object utc_now_default(const char *module);

}  // namespace quor::store
