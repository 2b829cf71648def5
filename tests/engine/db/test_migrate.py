"""SQL-file migrations of the engine store, on real SQLite files."""
import logging
import subprocess
import sys
import types
import uuid

from pathlib import Path

import pytest
import sqlalchemy

import quor_lumbrel.engine.db.migrate as mig
from quor_lumbrel.engine.db.models import Config, Migration, SchemaVersion

sys.path.insert(0, str(Path(__file__).parents[2]))
from migration_support import applied, existing, marks, recording_store, rows, write  # noqa: E402
import dataclasses


@pytest.fixture
def folder(tmp_path, monkeypatch):
    """The migrations folder that migrate() resolves; files are written by the test."""
    path = tmp_path / "migrations"
    path.mkdir()
    monkeypatch.setattr(mig, "_get_sample_data_path", lambda name: path if name == "engine/db/migrations" else None)
    return path


@pytest.fixture
def store(tmp_path):
    yield from recording_store(f"sqlite:///{tmp_path / 'engine.db'}")


# ---- listing and order ------------------------------------------------------

def test_available_migrations_sorted_by_number_then_plain_first(tmp_path):
    for name in ["10_x.sql", "9_y.sql", "3_b.sql", "3_a.webapi.sql", "v2_step10.sql", "notes.txt"]:
        (tmp_path / name).write_text("")
    (tmp_path / "7_folder.sql").mkdir()
    found = mig.get_available_migrations(tmp_path)
    assert [m.name for m in found] == ["v2_step10.sql", "3_b.sql", "3_a.webapi.sql", "9_y.sql", "10_x.sql"]
    assert found[0] == mig.Migration(name="v2_step10.sql", version=2, webapi=False)
    assert found[2].webapi is True
    assert hash(found[0]) == hash(mig.Migration("v2_step10.sql", 2, False))
    with pytest.raises(dataclasses.FrozenInstanceError):
        found[0].version = 3  # immutable record


def test_name_without_digit_fails_before_anything_runs(tmp_path):
    (tmp_path / "0001_a.sql").write_text("")
    (tmp_path / "readme.sql").write_text("")
    with pytest.raises(mig.MigrationVersionError, match=r"^No matching version found for readme\.sql$"):
        mig.get_available_migrations(tmp_path)
    assert issubclass(mig.MigrationVersionError, ValueError)


def test_missing_folder_lists_nothing(tmp_path):
    assert mig.get_available_migrations(tmp_path / "absent") == []


# ---- new and existing databases ------------------------------------------------

PLAIN = {
    "0001_init.sql": "CREATE TABLE mark (v TEXT);\n",
    "0002_add.sql": "INSERT INTO mark VALUES ('plain');\n",
    "0002_add.webapi.sql": "INSERT INTO mark VALUES ('web');\n",
}


def write_plain(folder):
    write(folder, PLAIN)


def test_new_database_records_files_without_running_them(folder, store, caplog):
    write_plain(folder)
    with caplog.at_level(logging.DEBUG, logger="quor_lumbrel.engine.db.migrate"):
        mig.migrate(store.engine, store.factory)
    assert applied(store) == ["0001_init.sql", "0002_add.sql"]
    assert marks(store) == []
    assert caplog.records == []
    tables = set(sqlalchemy.inspect(store.engine).get_table_names())
    assert tables == {"config", "migration", "schema_version", "test_logs", "telemetry_event"}
    ident = rows(store, "select value from config where key='uuid'")[0][0]
    assert uuid.UUID(ident.strip('"')).version == 1


def test_existing_database_runs_pending_files_then_web_files_when_web_api_loaded(folder, store, caplog, monkeypatch):
    write_plain(folder)
    store.engine.dispose()
    prepare_existing(store, applied_names=["0001_init.sql"])
    with caplog.at_level(logging.INFO, logger="quor_lumbrel.engine.db.migrate"):
        mig.migrate(store.engine, store.factory)
    assert rows(store, "select v from mark") == [("plain",)]
    assert applied(store) == ["0001_init.sql", "0002_add.sql"]
    assert caplog.records == []

    monkeypatch.setitem(sys.modules, "quor_web_api", types.ModuleType("quor_web_api"))
    with caplog.at_level(logging.INFO, logger="quor_lumbrel.engine.db.migrate"):
        mig.migrate(store.engine, store.factory)
    assert rows(store, "select v from mark") == [("plain",), ("web",)]
    assert applied(store) == ["0001_init.sql", "0002_add.sql", "0002_add.webapi.sql"]
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [("INFO", "Applying 0002_add.webapi.sql")]


def test_up_to_date_database_changes_nothing(folder, store):
    write_plain(folder)
    mig.migrate(store.engine, store.factory)
    ident = rows(store, "select value from config")
    store.executed.clear()
    mig.migrate(store.engine, store.factory)
    assert marks(store) == []
    assert rows(store, "select value from config") == ident


def test_empty_folder_still_makes_tables_and_identifier(folder, store):
    mig.migrate(store.engine, store.factory)
    assert applied(store) == []
    assert len(rows(store, "select value from config where key='uuid'")) == 1


# ---- legacy schema numbers -----------------------------------------------------

def prepare_existing(store, schema_version=None, applied_names=()):
    from quor_lumbrel.engine.db.models import Base
    existing(store, Base, schema_version, applied_names)


def test_legacy_numbered_files_count_as_applied(folder, store):
    prepare_existing(store, schema_version=3)
    write(folder, {"version2.sql": "NOT SQL;", "version3.sql": "NOT SQL;",
          "version4.sql": "INSERT INTO mark VALUES ('v4');", "0002_x.sql": "INSERT INTO mark VALUES ('x');"})
    mig.migrate(store.engine, store.factory)
    assert sorted(rows(store, "select v from mark")) == [("v4",), ("x",)]
    assert applied(store) == ["0002_x.sql", "version4.sql"]


def test_schema_number_covering_no_file_means_new_database(folder, store):
    prepare_existing(store, schema_version=1)
    write(folder, {"version5.sql": "NOT SQL;", "0007_y.sql": "NOT SQL;"})
    mig.migrate(store.engine, store.factory)
    assert applied(store) == ["0007_y.sql", "version5.sql"]


def test_schema_version_text_form():
    assert repr(SchemaVersion(version=7)) == "<QUOR:Schema version 7>"


# ---- statements -----------------------------------------------------------------

def test_two_statements_and_a_final_newline_run_exactly_twice(folder, store):
    prepare_existing(store, applied_names=["0001_old.sql"])
    write(folder, {"0002_two.sql": "INSERT INTO mark VALUES ('a');\nINSERT INTO mark VALUES ('b');\n"})
    mig.migrate(store.engine, store.factory)
    assert len([s for s in marks(store) if s.strip().startswith("INSERT")]) == 2
    assert rows(store, "select v from mark") == [("a",), ("b",)]


def test_semicolons_inside_quotes_comments_and_triggers_stay_in_their_statement(folder, store):
    prepare_existing(store, applied_names=["0001_old.sql"])
    write(folder, {"0002_tricky.sql": """
        -- a comment; with a semicolon
        INSERT INTO mark VALUES ('a;b');
        INSERT INTO mark VALUES ("c;d") /* also; here */;
        CREATE TABLE mark_log (v TEXT);
        CREATE TRIGGER mark_copy AFTER INSERT ON mark BEGIN
            INSERT INTO mark_log VALUES (new.v);
            INSERT INTO mark_log VALUES (new.v || ';');
        END;
        INSERT INTO mark VALUES ('e')
    """})
    mig.migrate(store.engine, store.factory)
    assert rows(store, "select v from mark") == [("a;b",), ("c;d",), ("e",)]
    assert rows(store, "select v from mark_log") == [("e",), ("e;",)]


def test_failing_file_keeps_earlier_files_and_is_retried(folder, store):
    prepare_existing(store, applied_names=["0001_old.sql"])
    write(folder, {"0002_a.sql": "INSERT INTO mark VALUES ('a');",
          "0003_b.sql": "INSERT INTO mark VALUES ('b'); INSERT INTO nowhere VALUES (1);",
          "0004_c.sql": "INSERT INTO mark VALUES ('c');"})
    with pytest.raises(sqlalchemy.exc.OperationalError):
        mig.migrate(store.engine, store.factory)
    assert applied(store) == ["0001_old.sql", "0002_a.sql"]
    assert rows(store, "select v from mark") == [("a",)]  # nothing of the failed file is kept

    write(folder, {"0003_b.sql": "INSERT INTO mark VALUES ('b');"})
    mig.migrate(store.engine, store.factory)
    assert applied(store) == ["0001_old.sql", "0002_a.sql", "0003_b.sql", "0004_c.sql"]
    assert rows(store, "select v from mark") == [("a",), ("b",), ("c",)]


# ---- processes ------------------------------------------------------------------

def test_processes_migrating_one_new_database_at_once(tmp_path, user_dirs):
    """Several daemons starting together on a new file: all succeed, one identifier, one row per file."""
    import os
    import time

    db = tmp_path / "shared.db"
    go = tmp_path / "go"
    code = (
        "import os, sys, time, pathlib\n"
        "import quor_lumbrel.engine.db.db as db\n"
        "from quor_lumbrel.engine.db.models import Config\n"
        "pathlib.Path(os.environ['READY'] + sys.argv[1]).touch()\n"
        "while not os.path.exists(os.environ['GO']): time.sleep(0.002)\n"
        "s = db.get_session()\n"
        "print(Config.get(s, 'uuid'))\n"
    )
    n = 8
    env = dict(os.environ, **user_dirs, QUOR_DSN=f"sqlite:///{db}", READY=str(tmp_path / "ready-"), GO=str(go))
    procs = [subprocess.Popen([sys.executable, "-c", code, str(i)], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for i in range(n)]
    deadline = time.time() + 240
    while len(list(tmp_path.glob("ready-*"))) < n and time.time() < deadline:
        if any(p.poll() is not None for p in procs):
            break
        time.sleep(0.01)
    go.touch()  # all of them start migrating together
    outs = [p.communicate(timeout=300) for p in procs]
    assert [p.returncode for p in procs] == [0] * n, [o[1][-2000:] for o in outs]
    assert len({o[0].strip() for o in outs}) == 1
    engine = sqlalchemy.create_engine(f"sqlite:///{db}")
    with engine.connect() as conn:
        assert conn.exec_driver_sql("select count(*) from config").scalar() == 1
        names = [r[0] for r in conn.exec_driver_sql("select name from migration")]
    assert len(names) == len(set(names)) > 0
