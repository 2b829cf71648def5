"""What the library and engine migration tests share: an engine that records
the statements it runs, and readers and writers for the migration folder and
the tables the runs leave behind."""
import types

import sqlalchemy
from sqlalchemy import event
from sqlalchemy.orm import scoped_session, sessionmaker


def recording_store(url, **engine_kw):
    """Yields the engine, a session factory, the executed statements and the url; disposes after."""
    engine = sqlalchemy.create_engine(url, **engine_kw)
    executed = []

    @event.listens_for(engine, "before_cursor_execute")
    def record(conn, cursor, statement, params, context, executemany):
        executed.append(statement)

    factory = scoped_session(sessionmaker(bind=engine))
    yield types.SimpleNamespace(engine=engine, factory=factory, executed=executed, url=url)
    factory.remove()
    engine.dispose()


def write(folder, files):
    for name, sql in files.items():
        (folder / name).write_text(sql)


def rows(store, sql):
    with store.engine.connect() as conn:
        return [tuple(r) for r in conn.exec_driver_sql(sql)]


def applied(store):
    return sorted(r[0] for r in rows(store, "select name from migration"))


def marks(store):
    """Statements of the migration files that ran (they all touch the table `mark`)."""
    return [s for s in store.executed if "mark" in s.lower() and "information_schema" not in s and "pg_catalog" not in s
            and "sqlite_master" not in s and "PRAGMA" not in s]


def existing(store, base, schema_version=None, applied_names=()):
    """A database made by an earlier version: every table of `base`, a `mark` table, some history."""
    base.metadata.create_all(store.engine)
    with store.engine.begin() as conn:
        conn.exec_driver_sql("CREATE TABLE mark (v TEXT)")
        if schema_version is not None:
            conn.exec_driver_sql(f"INSERT INTO schema_version (version) VALUES ({schema_version})")
        for name in applied_names:
            conn.exec_driver_sql(f"INSERT INTO migration (name) VALUES ('{name}')")
