"""SQL-file migrations of the library database, on SQLite files and on PostgreSQL."""
import logging
import sys
import threading
import types
import uuid
from pathlib import Path

import pytest
import sqlalchemy
from sqlalchemy.orm import scoped_session, sessionmaker

import quor_lumbrel.core.db.migrate as mig
from quor_lumbrel.core.db.models import Base, Config, SchemaVersion
from quor_lumbrel.core.db.serializer import json_serializer

sys.path.insert(0, str(Path(__file__).parents[2]))
from migration_support import applied, marks, recording_store, rows, write  # noqa: E402
from migration_support import existing as existing_db  # noqa: E402
import dataclasses

SHIPPED = Path(__file__).parents[3] / "src/quor_lumbrel/core/db/migrations"


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """The migration folder that the run resolves; the test writes its files."""
    path = tmp_path / "migrations"
    path.mkdir()
    monkeypatch.setattr(mig, "_get_sample_data_path", lambda name: path if name == "db/migrations" else None)
    return path


@pytest.fixture
def store(database_url):
    yield from recording_store(database_url, json_serializer=json_serializer)


def existing(store, schema_version=None, applied_names=()):
    existing_db(store, Base, schema_version, applied_names)


# ---- listing --------------------------------------------------------------------------

def test_files_are_listed_by_first_number_then_plain_before_web(tmp_path):
    for name in ["10_x.sql", "9_y.sql", "3_b.sql", "3_a.webapi.sql", "x0012y3.sql", "notes.txt"]:
        (tmp_path / name).write_text("")
    (tmp_path / "7_folder.sql").mkdir()
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "1_nested.sql").write_text("")
    found = mig.get_available_migrations(str(tmp_path))
    assert [(m.name, m.version, m.webapi) for m in found] == [
        ("3_b.sql", 3, False), ("3_a.webapi.sql", 3, True), ("9_y.sql", 9, False), ("10_x.sql", 10, False),
        ("x0012y3.sql", 12, False)]
    assert found[0] == mig.Migration("3_b.sql", 3, False) and len({found[0], mig.Migration("3_b.sql", 3, False)}) == 1
    with pytest.raises(dataclasses.FrozenInstanceError):
        found[0].version = 4


def test_a_name_without_digits_stops_the_run_before_anything_runs(folder, store):
    write(folder, {"0001_a.sql": "CREATE TABLE mark (v TEXT);", "bad.sql": ""})
    with pytest.raises(mig.MigrationVersionError, match=r"^No matching version found for bad\.sql$"):
        mig.migrate(store.engine, store.factory)
    assert issubclass(mig.MigrationVersionError, ValueError)
    assert applied(store) == [] and marks(store) == []


def test_missing_folder_lists_nothing(tmp_path):
    assert mig.get_available_migrations(tmp_path / "absent") == []


def test_shipped_folder_is_the_core_package_data_folder():
    path = Path(mig._get_sample_data_path("db/migrations"))
    assert path.parts[-4:] == ("quor_lumbrel", "core", "db", "migrations")
    assert sorted(p.name for p in path.glob("*.sql")) == sorted(p.name for p in SHIPPED.glob("*.sql"))


# ---- new and existing databases ---------------------------------------------------------

PLAIN = {
    "0001_init.sql": "CREATE TABLE mark (v TEXT);\n",
    "0002_add.sql": "INSERT INTO mark VALUES ('plain');\n",
    "0002_add.webapi.sql": "INSERT INTO mark VALUES ('web');\n",
}


def test_new_database_gets_tables_and_identifier_and_records_files_unrun(folder, store, caplog):
    write(folder, PLAIN)
    with caplog.at_level(logging.DEBUG, logger="quor_lumbrel.core.db.migrate"):
        mig.migrate(store.engine, store.factory)
    assert applied(store) == ["0001_init.sql", "0002_add.sql"]
    assert marks(store) == [] and caplog.records == []
    assert {"project", "snapshot", "scan", "migration", "schema_version", "config"} <= set(
        sqlalchemy.inspect(store.engine).get_table_names())
    ident = Config.get(store.factory(), Config.UUID)
    assert uuid.UUID(ident).version == 1 and len(ident) == 36
    # the node is random (multicast bit set), not the machine's network address
    assert uuid.UUID(ident).node & (1 << 40)

    mig.migrate(store.engine, store.factory)
    assert Config.get(store.factory(), Config.UUID) == ident


def test_pending_files_run_in_order_and_web_files_when_the_web_api_is_loaded(folder, store, caplog, monkeypatch):
    write(folder, PLAIN)
    existing(store, applied_names=["0001_init.sql"])
    with caplog.at_level(logging.INFO, logger="quor_lumbrel.core.db.migrate"):
        mig.migrate(store.engine, store.factory)
    assert rows(store, "select v from mark") == [("plain",)]
    assert applied(store) == ["0001_init.sql", "0002_add.sql"] and caplog.records == []

    monkeypatch.setitem(sys.modules, "quor_web_api", types.ModuleType("quor_web_api"))
    with caplog.at_level(logging.INFO, logger="quor_lumbrel.core.db.migrate"):
        mig.migrate(store.engine, store.factory)
    assert rows(store, "select v from mark") == [("plain",), ("web",)]
    assert applied(store) == ["0001_init.sql", "0002_add.sql", "0002_add.webapi.sql"]
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("INFO", "Applying 0002_add.webapi.sql")]


def test_legacy_schema_number_counts_numbered_files_up_to_it(folder, store):
    existing(store, schema_version=5)
    write(folder, {"version3.sql": "NOT SQL;", "version5.sql": "NOT SQL;",
                   "version7.sql": "INSERT INTO mark VALUES ('v7');", "0002_x.sql": "INSERT INTO mark VALUES ('x');"})
    session = store.factory()
    assert mig.get_applied_migrations(session, mig.get_available_migrations(folder), False) == {
        "version3.sql", "version5.sql"}
    mig.migrate(store.engine, store.factory)
    assert rows(store, "select v from mark") == [("x",), ("v7",)]
    assert applied(store) == ["0002_x.sql", "version7.sql"]


def test_legacy_number_below_every_file_counts_as_a_new_database(folder, store):
    existing(store, schema_version=1)
    write(folder, {"version5.sql": "NOT SQL;", "0007_y.sql": "NOT SQL;"})
    mig.migrate(store.engine, store.factory)
    assert applied(store) == ["0007_y.sql", "version5.sql"]


def test_statements_split_at_semicolons_outside_quotes_and_comments(folder, store):
    existing(store, applied_names=["0001_old.sql"])
    write(folder, {"0002_two.sql": """
        -- a comment; with a semicolon
        INSERT INTO mark VALUES ('a;b');
        INSERT INTO mark VALUES ('c') /* also; here */;
        INSERT INTO mark VALUES ('50%% :not_a_bind');

    """})
    mig.migrate(store.engine, store.factory)
    assert rows(store, "select v from mark") == [("a;b",), ("c",), ("50%% :not_a_bind",)]


def test_failing_file_keeps_earlier_files_and_is_retried_on_the_next_run(folder, store):
    existing(store, applied_names=["0001_old.sql"])
    write(folder, {"0002_a.sql": "INSERT INTO mark VALUES ('a');",
                   "0003_b.sql": "INSERT INTO mark VALUES ('b'); INSERT INTO nowhere VALUES (1);",
                   "0004_c.sql": "INSERT INTO mark VALUES ('c');"})
    with pytest.raises(sqlalchemy.exc.ProgrammingError if store.url.startswith("postgresql")
                       else sqlalchemy.exc.OperationalError):
        mig.migrate(store.engine, store.factory)
    assert applied(store) == ["0001_old.sql", "0002_a.sql"]
    assert rows(store, "select v from mark") == [("a",)]

    write(folder, {"0003_b.sql": "INSERT INTO mark VALUES ('b');"})
    mig.migrate(store.engine, store.factory)
    assert applied(store) == ["0001_old.sql", "0002_a.sql", "0003_b.sql", "0004_c.sql"]
    assert rows(store, "select v from mark") == [("a",), ("b",), ("c",)]


def test_file_failing_after_a_schema_change_leaves_no_trace_and_reruns_cleanly(folder, store):
    """A table made before the failing statement must not stay behind: otherwise the
    next run fails on "already exists" and the database never opens again."""
    existing(store, applied_names=["0001_old.sql"])
    write(folder, {"0002_a.sql": "CREATE TABLE extra (v TEXT); INSERT INTO extra VALUES ('x'); "
                                 "INSERT INTO nowhere VALUES (1);"})
    with pytest.raises(sqlalchemy.exc.DatabaseError):
        mig.migrate(store.engine, store.factory)
    assert applied(store) == ["0001_old.sql"]
    assert "extra" not in sqlalchemy.inspect(store.engine).get_table_names()

    write(folder, {"0002_a.sql": "CREATE TABLE extra (v TEXT); INSERT INTO extra VALUES ('x');"})
    mig.migrate(store.engine, store.factory)
    assert applied(store) == ["0001_old.sql", "0002_a.sql"]
    assert rows(store, "select v from extra") == [("x",)]


def test_runs_started_together_on_one_database_do_not_interleave(folder, store):
    """Two processes opening a new database at once: one identifier, each file recorded once."""
    write(folder, {f"{i:04d}_f.sql": "SELECT 1;" for i in range(1, 6)})
    engines = [sqlalchemy.create_engine(store.url, json_serializer=json_serializer) for _ in range(3)]
    errors, start = [], threading.Barrier(len(engines))

    def run(engine):
        factory = scoped_session(sessionmaker(bind=engine))
        try:
            start.wait()
            mig.migrate(engine, factory)
        except Exception as exc:  # reported below
            errors.append(exc)
        finally:
            factory.remove()
            engine.dispose()

    threads = [threading.Thread(target=run, args=(e,)) for e in engines]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert applied(store) == [f"{i:04d}_f.sql" for i in range(1, 6)]
    assert len(rows(store, "select key from config")) == 1


def test_schema_version_text_form():
    assert repr(SchemaVersion(version=4)) == "<QUOR:Schema version 4>"
