"""Engine connection and sessions: each scenario in a fresh process, since the engine,
the session registry and the one-time migration are process-wide."""
import json
import os
import sqlite3
import uuid
from pathlib import Path

SHIPPED = sorted(p.name for p in (Path(__file__).parents[3] / "src/quor_lumbrel/engine/db/migrations").glob("*.sql"))


def run_json(run_fresh, code, env):
    proc = run_fresh(code, env=env)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_default_database_in_user_data_folder(run_fresh, user_dirs):
    code = """
        import json, os, threading
        from sqlalchemy import text
        import quor_lumbrel.engine.db.db as db
        out = {"dsn": db.get_dsn(), "folder_after_import": os.path.isdir(db.USER_DATA_DIR),
               "file_after_import": os.path.exists(db.SQLITE_DB_PATH)}
        from quor_lumbrel.engine.db.models import Config
        s = db.get_session()
        out["same_in_thread"] = s is db.get_session()
        other = []
        t = threading.Thread(target=lambda: other.append(db.get_session())); t.start(); t.join()
        out["other_thread_differs"] = other[0] is not s
        out["same_engine"] = other[0].get_bind() is s.get_bind() is db.get_engine()
        out["short"] = [s.execute(text("select shortuuid()")).scalar() for _ in range(3)]
        out["uuid"] = Config.get(s, Config.UUID)
        out["migrations"] = sorted(r[0] for r in s.execute(text("select name from migration")))
        print(json.dumps(out))
    """
    out = run_json(run_fresh, code, user_dirs)
    path = os.path.join(user_dirs["XDG_DATA_HOME"], "quor_lumbrel", "quor_lumbrel_engine.db")
    assert out["dsn"] == "sqlite:///" + path
    assert out["folder_after_import"] and not out["file_after_import"]
    assert out["same_in_thread"] and out["other_thread_differs"] and out["same_engine"]
    assert all(len(v) == 22 for v in out["short"]) and len(set(out["short"])) == 3
    assert uuid.UUID(out["uuid"]).version == 1
    assert out["migrations"] == SHIPPED
    tables = {r[0] for r in sqlite3.connect(path).execute("select name from sqlite_master where type='table'")}
    assert tables == {"config", "migration", "schema_version", "test_logs", "telemetry_event"}

    # a later process keeps the database's identifier
    again = run_json(run_fresh, code, user_dirs)
    assert again["uuid"] == out["uuid"]


def test_dsn_from_environment_is_read_once_and_creates_no_folder(run_fresh, user_dirs, tmp_path):
    dsn = f"sqlite:///{tmp_path / 'elsewhere.db'}"
    out = run_json(run_fresh, """
        import json, os
        import quor_lumbrel.engine.db.db as db
        os.environ["QUOR_DSN"] = "sqlite:///changed.db"
        print(json.dumps({"dsn": db.get_dsn(), "folder": os.path.exists(db.USER_DATA_DIR)}))
    """, dict(user_dirs, QUOR_DSN=dsn))
    assert out == {"dsn": dsn, "folder": False}


def test_sqlite_urls_with_and_without_the_function(run_fresh, user_dirs, tmp_path):
    out = run_json(run_fresh, f"""
        import json
        from sqlalchemy import text
        import quor_lumbrel.engine.db.db as db
        res = {{}}
        for dsn in ["sqlite://", "sqlite+pysqlite:///{tmp_path / 'driver.db'}"]:
            db._dsn, db._engine, db._scoped_session = dsn, None, None
            db.__dict__["__migrated"] = False
            s = db.get_session()
            try:
                res[dsn] = len(s.execute(text("select shortuuid()")).scalar())
            except Exception as e:
                res[dsn] = type(e).__name__
            s.close()
        print(json.dumps(res))
    """, user_dirs)
    assert list(out.values()) == [22, "OperationalError"]


def test_listener_ignores_other_databases(run_fresh, user_dirs):
    out = run_json(run_fresh, """
        import json
        import quor_lumbrel.engine.db.db as db
        calls = []
        class Conn:
            def create_function(self, *a): calls.append(a[:2])
        for dsn in ["postgresql://db.example/x", "sqlite:///x.db"]:
            db._dsn = dsn
            db.on_connect(Conn(), None)
        print(json.dumps(calls))
    """, user_dirs)
    assert out == [["shortuuid", 0]]


def test_failed_migration_is_tried_again(run_fresh, user_dirs):
    out = run_json(run_fresh, """
        import json
        import quor_lumbrel.engine.db.db as db
        real, calls = db.migrate, []
        def flaky(engine, factory):
            calls.append(1)
            if len(calls) == 1:
                raise RuntimeError("disk on fire")
            real(engine, factory)
        db.migrate = flaky
        try:
            db.get_session()
            first = "no error"
        except RuntimeError as e:
            first = str(e)
        migrated_after_failure = db.__dict__["__migrated"]
        db.get_session(); db.get_session()
        print(json.dumps([first, migrated_after_failure, len(calls)]))
    """, user_dirs)
    assert out == ["disk on fire", False, 2]


def test_close_session_first_migrates_and_session_is_reused(run_fresh, user_dirs):
    out = run_json(run_fresh, """
        import json, os
        from sqlalchemy import text
        import quor_lumbrel.engine.db.db as db
        db.close_session()
        made = os.path.exists(db.SQLITE_DB_PATH)
        s = db.get_session()
        db.close_session()
        s2 = db.get_session()
        print(json.dumps([made, s is s2, s2.execute(text("select count(*) from config")).scalar()]))
    """, user_dirs)
    assert out == [True, True, 1]


def test_registry_without_engine_cannot_migrate(run_fresh, user_dirs):
    proc = run_fresh("""
        from sqlalchemy import create_engine
        from sqlalchemy.orm import scoped_session, sessionmaker
        import quor_lumbrel.engine.db.db as db
        db._scoped_session = scoped_session(sessionmaker(bind=create_engine("sqlite://")))
        try:
            db.get_session()
        except ValueError as e:
            print(repr(e))
    """, env=user_dirs)
    assert proc.stdout.strip() == "ValueError('Unable to find engine')"


def test_unparsable_url_leaves_no_engine(run_fresh, user_dirs):
    proc = run_fresh("""
        import quor_lumbrel.engine.db.db as db
        for _ in range(2):
            try:
                db.get_session()
            except Exception as e:
                print(type(e).__name__, db._engine is None, db._scoped_session is None)
    """, env=dict(user_dirs, QUOR_DSN=""))
    assert proc.stdout.split("\n")[:2] == ["ArgumentError True True"] * 2


def test_failed_commit_leaves_the_session_usable(run_fresh, user_dirs):
    out = run_json(run_fresh, """
        import json
        import quor_lumbrel.engine.db.db as db
        from quor_lumbrel.engine.db.models import Config
        s = db.get_session()
        s.add(Config(key="k", value=1)); s.commit()
        s.add(Config(key="k", value=2))
        try:
            s.commit()
            failed = None
        except Exception as e:
            failed = type(e).__name__
        Config.set(s, "after", "ok")
        print(json.dumps([failed, Config.get(s, "k"), Config.get(s, "after")]))
    """, user_dirs)
    assert out == ["IntegrityError", 1, "ok"]


def test_failed_statement_rolls_back_only_a_transaction_it_began(run_fresh, user_dirs):
    out = run_json(run_fresh, """
        import json
        from sqlalchemy import text
        import quor_lumbrel.engine.db.db as db
        from quor_lumbrel.engine.db.models import Config
        s = db.get_session()
        s.commit()
        out = []
        for write in (False, True):
            if write:
                s.add(Config(key="w", value=1)); s.flush()
            try:
                s.execute(text("select * from no_such_table"))
            except Exception as e:
                out.append([type(e).__name__, s.in_transaction()])
        s.commit()
        out.append(Config.get(s, "w"))
        print(json.dumps(out))
    """, user_dirs)
    assert out == [["OperationalError", False], ["OperationalError", True], 1]
