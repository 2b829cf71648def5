"""Engine and sessions of the library database. Import-time behaviour runs in fresh
processes; the rest points the session module at an empty SQLite file or PostgreSQL database."""
import json
import logging
import os
import threading
import traceback
import uuid

import pytest
import sqlalchemy as sa

import quor_lumbrel.core.db.models as M

TABLES = {"users", "project", "contributor", "data", "dataconfig", "chartsubmission", "datafeatureprofile", "model",
          "snapshot", "scan", "scantype", "scanconfig", "segment", "issue", "issueaggregate", "metric", "config",
          "migration", "schema_version"}


def run_json(run_fresh, code, env):
    return json.loads(run_fresh(code, env=env).stdout.strip().splitlines()[-1])


def test_default_database_file_appears_in_the_user_data_folder_on_first_session(run_fresh, user_dirs):
    out = run_json(run_fresh, """
        import json, os, sqlite3
        import quor_lumbrel.core.db.models as M
        from quor_lumbrel.core.db.models import session as S
        out = {"dsn": S.get_dsn(), "folder": os.path.isdir(S.USER_DATA_DIR), "file": os.path.exists(S.SQLITE_DB_PATH),
               "engine": S._engine is None and S._Session is None}
        M.get_session()
        out["file_after"] = os.path.exists(S.SQLITE_DB_PATH)
        out["tables"] = sorted(r[0] for r in sqlite3.connect(S.SQLITE_DB_PATH).execute(
            "select name from sqlite_master where type='table'"))
        print(json.dumps(out))
    """, dict(user_dirs, QUOR_LUMBREL_DSN=None))
    path = os.path.join(user_dirs["XDG_DATA_HOME"], "quor_lumbrel", "quor_lumbrel_core.db")
    assert out == {"dsn": "sqlite:///" + path, "folder": True, "file": False, "engine": True, "file_after": True,
                   "tables": sorted(TABLES)}


def test_url_from_the_environment_is_read_once_at_import(run_fresh, user_dirs, tmp_path):
    dsn = f"sqlite:///{tmp_path / 'elsewhere.db'}"
    out = run_json(run_fresh, """
        import json, os
        from quor_lumbrel.core.db.models import session as S
        os.environ["QUOR_LUMBREL_DSN"] = "sqlite:///changed.db"
        S.get_session()
        print(json.dumps([S.get_dsn(), str(S.get_engine().url), os.path.exists(S.USER_DATA_DIR),
                          S.SQLITE_DB_PATH.endswith("quor_lumbrel_core.db")]))
    """, dict(user_dirs, QUOR_LUMBREL_DSN=dsn))
    assert out == [dsn, dsn, False, True]


def test_package_exports_and_no_template_table(session, library):
    assert M.__all__[:3] == ["Base", "ChartSubmission", "DataFeatureProfile"] and len(M.__all__) == 24
    assert M.__all__[-3:] == ["get_engine", "get_session", "get_session_factory"]
    assert M.__doc__.startswith("Define database records within the library.")
    assert set(sa.inspect(library.get_engine()).get_table_names()) == TABLES


def test_one_registry_per_process_and_one_session_per_thread(session, library):
    assert library.get_session() is session is library.get_session_factory()
    assert library.get_engine() is library.get_engine() is session.get_bind()
    out = []
    t = threading.Thread(target=lambda: out.append((library.get_session(), library.get_session()())))
    t.start()
    t.join()
    assert out[0][0] is session and out[0][1] is not session()
    assert uuid.UUID(M.Config.get(session, "uuid")).version == 1


def test_migration_runs_once_and_again_after_a_failure(library, monkeypatch):
    real, calls = library.migrate, []

    def flaky(engine, factory):
        calls.append(engine)
        if len(calls) == 1:
            raise RuntimeError("disk full")
        real(engine, factory)

    monkeypatch.setattr(library, "migrate", flaky)
    with pytest.raises(RuntimeError, match="disk full"):
        library.get_session()
    assert library.__dict__["__migrated"] is False and library._engine is not None
    library.get_session()
    library.get_session()
    assert len(calls) == 2 and calls[1] is library._engine


def test_close_session_as_first_call_migrates_and_the_session_is_usable_again(library):
    library.close_session()
    assert library.__dict__["__migrated"] is True
    s = library.get_session()
    assert s.query(M.Migration).count() >= 1


def test_sqlite_urls_get_the_shortuuid_function(library, tmp_path, monkeypatch):
    for dsn, expected in [(f"sqlite:///{tmp_path / 'x.db'}", 22), ("sqlite://", 22)]:
        monkeypatch.setattr(library, "_dsn", dsn)
        monkeypatch.setattr(library, "_engine", None)
        monkeypatch.setattr(library, "_Session", None)
        monkeypatch.setitem(library.__dict__, "__migrated", False)
        s = library.get_session()
        a, b = s.execute(sa.text("select shortuuid(), shortuuid()")).one()
        assert len(a) == len(b) == expected and a != b
        library._Session.remove()
        library._engine.dispose()


def test_listener_registers_the_function_only_for_sqlite(library, monkeypatch):
    calls = []

    class Conn:
        def create_function(self, *args):
            calls.append(args[:2])

    for dsn in ["postgresql://db.example/x", "sqlite+pysqlite:///x.db", "sqlite:///x.db"]:
        monkeypatch.setattr(library, "_dsn", dsn)
        library.on_connect(Conn(), None)
    assert calls == [("shortuuid", 0)]


def test_failed_commit_is_rolled_back_and_the_session_stays_usable(session):
    session.add(M.Config(key="k", value=1))
    session.commit()
    session.add(M.Config(key="k", value=2))  # same primary key
    with pytest.raises(sa.exc.IntegrityError):
        session.commit()
    M.Config.set(session, "other", {"a": float("nan")})
    assert M.Config.get(session, "k") == 1 and M.Config.get(session, "other") == {"a": "nan"}

    session.add(M.Config(key="bad", value={1, 2}))  # the JSON writer refuses sets
    with pytest.raises((sa.exc.StatementError, TypeError)):  # wrapped by some drivers only
        session.flush()
    assert session.get(M.Config, "bad") is None
    M.Config.set(session, "after", "fine")
    assert M.Config.get(session, "after") == "fine"


def test_the_password_of_a_url_never_reaches_logs_or_errors(library, monkeypatch, caplog, database_url):
    url = sa.engine.make_url(database_url)
    if url.get_backend_name() == "sqlite":
        pytest.skip("a SQLite URL holds no credentials")
    secret = "s3cret-Pa55"
    bad = url.set(password=secret).render_as_string(hide_password=False)
    monkeypatch.setattr(library, "_dsn", bad)
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(sa.exc.OperationalError) as info:
            library.get_session()
    assert secret not in caplog.text and secret not in str(info.value)
    assert secret not in repr(library.get_engine())


def test_template_table_exists_only_for_a_module_that_imports_it(run_fresh, user_dirs, tmp_path):
    out = run_json(run_fresh, """
        import json
        import quor_lumbrel.core.db.models as M
        before = "template" in M.Base.metadata.tables
        from quor_lumbrel.core.db.models.__template__ import Template
        print(json.dumps([before, Template.__tablename__, [c.name for c in Template.__table__.columns],
                          Template.__table__.c.modified.default is None, "Template" in M.__all__]))
    """, dict(user_dirs, QUOR_LUMBREL_DSN=f"sqlite:///{tmp_path / 't.db'}"))
    assert out == [False, "template", ["id", "name", "created", "modified"], True, False]


def sqlalchemy_error(dsn):
    """What SQLAlchemy itself raises for `dsn`, making an engine and connecting."""
    try:
        with sa.create_engine(dsn).connect():
            pass
    except Exception as error:  # noqa: BLE001 - the error is the result
        return error
    raise AssertionError(f"{dsn} connected")


SECRET = "s3cret-Pa55"
MALFORMED = [
    f"postgresql+psycopg://quor:{SECRET}@127.0.0.1:port/db",  # a port that is no number
    f"postgresql+nosuchdriver://quor:{SECRET}@127.0.0.1/db",  # a driver that is not installed
    f"quor:{SECRET} is no URL",
    f"postgresql+psycopg://quor:{SECRET}@127.0.0.1:1/db?sslmode=bogus",  # an option the driver refuses
    f"postgresql+psycopg://quor:{SECRET}@127.0.0.1:1/db?connect_timeout=soon",
    f"postgresql+psycopg://quor:{SECRET}@127.0.0.1:1/db",  # nothing listens there
]


@pytest.mark.parametrize("database_url", ["sqlite://"])  # replaced by each malformed URL
@pytest.mark.parametrize("dsn", MALFORMED)
def test_a_malformed_url_gets_sqlalchemy_s_own_error_without_the_password(library, monkeypatch, caplog, dsn):
    expected = sqlalchemy_error(dsn)
    monkeypatch.setattr(library, "_dsn", dsn)
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(Exception) as info:
            library.get_session()
    assert type(info.value) is type(expected) and str(info.value) == str(expected)
    shown = "".join(traceback.format_exception(info.value)) + repr(info.value) + caplog.text
    assert SECRET not in shown


def test_only_server_engines_check_a_pooled_connection_before_use(library, database_url):
    server = sa.engine.make_url(database_url).get_backend_name() != "sqlite"
    assert library.get_engine().pool._pre_ping is server
