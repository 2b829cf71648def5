"""The library database shared on a server: the library's reads end the transaction they began, so a server
restart or an idle-session timeout takes nothing from the process; a call that fails leaves the thread's
session usable for the next one. On a PostgreSQL server of this module's own (it is restarted here), and on
SQLite files where the case applies."""
import concurrent.futures
import os
import sqlite3
import time

import numpy as np
import pandas as pd
import pytest
import sqlalchemy as sa

import quor_lumbrel.core.db.models as M
from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
from quor_lumbrel.core.db.events import Events, handle_event
from quor_lumbrel.core.models import DefaultLogisticRegression

from tests.conftest import PostgresCluster, _postgres_bin_dir


@pytest.fixture(scope="module")
def postgres_cluster():
    """A server of this module alone, so that restarting it disturbs no other test."""
    bin_dir = _postgres_bin_dir()
    if bin_dir is None:
        pytest.skip("PostgreSQL server programs (initdb, pg_ctl) are not installed")
    pytest.importorskip("psycopg")
    cluster = PostgresCluster(bin_dir)
    yield cluster
    cluster.stop()


def restart(cluster):
    cluster._run("pg_ctl", "-D", cluster.data, "-l", os.path.join(cluster.folder, "log"), "-m", "fast", "-w",
                 "restart")


# The cases of a database server only: the connection can be lost, and the server shows its sessions.
server_only = pytest.mark.parametrize("database_url", ["postgresql"], indirect=True)


def idle_in_transaction(cluster, database_url):
    """The connections to the test's database that sit in a transaction between statements."""
    engine = sa.create_engine(cluster.url(), isolation_level="AUTOCOMMIT")
    try:
        with engine.connect() as conn:
            return conn.execute(sa.text("SELECT pid, state, query FROM pg_stat_activity WHERE datname = :d AND "
                                        "state LIKE 'idle in transaction%'"),
                                {"d": sa.engine.make_url(database_url).database}).all()
    finally:
        engine.dispose()


@pytest.fixture
def stored(library):
    """A project with one snapshot that has run one scan."""
    rng = np.random.default_rng(0)
    x = pd.DataFrame({"a": rng.normal(size=120), "b": rng.normal(size=120)})
    x["t"] = (x.a + rng.normal(scale=0.5, size=120) > 0).astype(int)
    fitted = DefaultLogisticRegression(model_label="m")
    fitted.fit(x.drop(columns="t"), x.t)
    project = projects.open("team")
    snapshot = project.snapshots.create(name="s", dataset=SimpleDatasetBuilder.dataset(features=x, label="t"),
                                        model=fitted)
    snapshot.scan_accuracy_metrics()
    return project, snapshot


# Every read of the library, as a caller makes it; each gives comparable results.
READS = {
    "open": lambda p, s: projects.open("team").id,
    "open, missing": lambda p, s: projects.open("nobody", create_if_missing=False),
    "get_all_projects": lambda p, s: sorted(x.id for x in projects.get_all_projects()),
    "get_all": lambda p, s: sorted(x.id for x in p.snapshots.get_all()),
    "get_by_name": lambda p, s: p.snapshots.get_by_name("s").id,
    "get_by_id": lambda p, s: p.snapshots.get_by_id(s.id).id,
    "get_all_scans": lambda p, s: [(x.id, x.status, len(x.segments), len(x.issues)) for x in s.get_all_scans()],
    "permission check": lambda p, s: (handle_event(Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, p),
                                      p.run_validated),
}


def read_all(project, snapshot):
    out = {}
    for name, read in READS.items():
        try:
            out[name] = read(project, snapshot)
        except FileNotFoundError as error:  # the refused open of a missing project
            out[name] = str(error)
    return out


@server_only
def test_no_read_leaves_a_transaction_open(stored, library, postgres_cluster, database_url):
    project, snapshot = stored
    assert idle_in_transaction(postgres_cluster, database_url) == []
    for name, read in READS.items():
        try:
            read(project, snapshot)
        except FileNotFoundError:
            pass
        assert idle_in_transaction(postgres_cluster, database_url) == [], name
        assert not library.get_session()().in_transaction(), name
    # creating a project on open is a read and a write: neither leaves a transaction
    assert projects.open("another").id is not None
    assert idle_in_transaction(postgres_cluster, database_url) == []


@server_only
def test_every_call_works_from_the_first_after_a_server_restart(stored, library, postgres_cluster, database_url):
    project, snapshot = stored
    before = read_all(project, snapshot)
    restart(postgres_cluster)
    assert read_all(project, snapshot) == before
    restart(postgres_cluster)  # writes after a restart: a scan, a new project
    assert len(snapshot.scan_accuracy_metrics()) == 3
    restart(postgres_cluster)
    assert projects.open("after the restart").id is not None
    assert len(snapshot.get_all_scans()) == 2


@server_only
def test_a_caller_transaction_lost_with_its_connection_fails_one_call_only(stored, library, postgres_cluster,
                                                                            database_url):
    project, snapshot = stored
    before = read_all(project, snapshot)
    session = library.get_session()
    for lose in (lambda: restart(postgres_cluster), lambda: terminate_all(postgres_cluster, database_url)):
        session.execute(sa.text("SELECT 1"))  # the caller's own read, whose transaction it leaves open
        lose()
        with pytest.raises(sa.exc.OperationalError) as info:
            project.snapshots.get_all()
        assert info.value.connection_invalidated
        assert not session().in_transaction()
        assert read_all(project, snapshot) == before


def terminate_all(cluster, database_url):
    engine = sa.create_engine(cluster.url(), isolation_level="AUTOCOMMIT")
    try:
        with engine.connect() as conn:
            conn.execute(sa.text("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = :d"),
                         {"d": sa.engine.make_url(database_url).database})
    finally:
        engine.dispose()


@server_only
def test_a_server_ending_idle_transactions_after_one_second(library, postgres_cluster, database_url):
    name = sa.engine.make_url(database_url).database
    postgres_cluster._admin(f"ALTER DATABASE \"{name}\" SET idle_in_transaction_session_timeout = '1s'")
    project = projects.open("team")  # the library's first connection: the setting applies
    assert project.snapshots.get_all() == []
    # another thread leaves a transaction of its own open, which the server ends
    caller = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    caller.submit(lambda: library.get_session().execute(sa.text("SELECT 1"))).result()
    time.sleep(3)
    assert projects.open("team").id == project.id
    assert project.snapshots.get_all() == [] and projects.open("second").id is not None

    def after_the_timeout():
        outcomes = []
        for _ in range(3):
            try:
                outcomes.append(len(projects.get_all_projects()))
            except sa.exc.DBAPIError as error:
                outcomes.append((type(error.orig).__name__, error.connection_invalidated))
        return outcomes

    assert caller.submit(after_the_timeout).result() == [("IdleInTransactionSessionTimeout", True), 2, 2]
    caller.submit(library.get_session().remove).result()
    caller.shutdown()


def other_client(database_url):
    """A connection of another client of the database, outside the library (autocommit)."""
    if database_url.startswith("sqlite"):
        conn = sqlite3.connect(sa.engine.make_url(database_url).database, timeout=0, isolation_level=None)
        return conn, conn.execute
    engine = sa.create_engine(database_url, isolation_level="AUTOCOMMIT")
    conn = engine.connect()
    conn.exec_driver_sql("SET lock_timeout = '5s'")
    return conn, lambda sql: conn.exec_driver_sql(sql)


# Calls that fail when their table is gone, with that table; each begins the session's transaction.
FAILING = {
    "get_all_scans": ("scan", lambda lib, p, s: s.get_all_scans()),
    "get_all": ("snapshot", lambda lib, p, s: p.snapshots.get_all()),
    "get_by_id": ("snapshot", lambda lib, p, s: p.snapshots.get_by_id(s.id)),
    "get_all_projects": ("project", lambda lib, p, s: projects.get_all_projects()),
    "open": ("project", lambda lib, p, s: projects.open("team")),
    "session.execute": ("config", lambda lib, p, s: lib.get_session().execute(sa.select(M.Config)).all()),
    "session.scalars": ("config", lambda lib, p, s: lib.get_session().scalars(sa.select(M.Config)).all()),
    "session.scalar": ("config", lambda lib, p, s: lib.get_session().scalar(sa.select(M.Config.key))),
    "session.get": ("scan", lambda lib, p, s: lib.get_session().get(M.Scan, "no such id")),
    "session.query": ("project", lambda lib, p, s: lib.get_session().query(M.Project).count()),
}


def test_a_failed_read_leaves_the_session_usable(stored, library, database_url):
    project, snapshot = stored
    before = read_all(project, snapshot)
    conn, run = other_client(database_url)
    try:
        for name, (table, call) in FAILING.items():
            run(f"ALTER TABLE {table} RENAME TO {table}_away")
            with pytest.raises(sa.exc.DBAPIError) as info:
                call(library, project, snapshot)
            assert f"{table}" in str(info.value), name
            assert not library.get_session()().in_transaction(), name
            run(f"ALTER TABLE {table}_away RENAME TO {table}")
            call(library, project, snapshot)
            if name.startswith("session."):
                library.get_session().commit()  # a caller's own statement leaves its transaction to the caller
            assert read_all(project, snapshot) == before, name
    finally:
        conn.close()


def flushed_row(session):
    row = M.Config(key="written", value=1)
    session.add(row)
    session.flush()
    return row


def changed_row(session):
    """A stored row changed by the caller: a change waiting for the next flush."""
    M.Config.set(session, "written", 0)
    row = session.get(M.Config, "written")
    row.value = 1
    assert row in session.dirty
    return row


@pytest.mark.parametrize("write", [flushed_row, changed_row])
def test_a_failed_read_inside_a_caller_write_leaves_that_write_to_the_caller(stored, library, database_url, write):
    project, snapshot = stored
    conn, run = other_client(database_url)
    session = library.get_session()
    try:
        run("ALTER TABLE snapshot RENAME TO snapshot_away")  # before the write, which locks a SQLite file
        row = write(session)
        with pytest.raises(sa.exc.DBAPIError):
            project.snapshots.get_all()
        assert session().in_transaction() and row in session
        if database_url.startswith("sqlite"):
            session.commit()
            assert run("SELECT value FROM config WHERE key = 'written'").fetchall() == [(1,)]
        else:  # the server has aborted the caller's transaction; ending it is the caller's to do
            session.rollback()
        run("ALTER TABLE snapshot_away RENAME TO snapshot")
        assert [x.id for x in project.snapshots.get_all()] == [snapshot.id]
    finally:
        conn.close()


def test_a_read_inside_a_caller_write_leaves_its_transaction_and_lock(stored, library, database_url):
    project, snapshot = stored
    before = read_all(project, snapshot)
    conn, run = other_client(database_url)
    session = library.get_session()
    try:
        session.add(M.Config(key="written", value=1))
        session.flush()  # on SQLite the file's write lock is the session's from here
        server = not database_url.startswith("sqlite")
        if server:
            session.execute(sa.text("SELECT pg_advisory_xact_lock(4242)"))
        assert read_all(project, snapshot) == before
        assert session().in_transaction() and session.get(M.Config, "written").value == 1
        assert run("SELECT count(*) FROM config WHERE key = 'written'").fetchall() == [(0,)]
        if server:
            assert run("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242 "
                       "AND granted").fetchall() == [(1,)]
        else:
            with pytest.raises(sqlite3.OperationalError, match="locked"):
                run("BEGIN IMMEDIATE")
        session.commit()
        assert run("SELECT count(*) FROM config WHERE key = 'written'").fetchall() == [(1,)]
    finally:
        conn.close()
