"""One library database shared by many processes, as a team or a job scheduler shares it: a SQLite writer waits
for the others (a minute unless the address says otherwise) and says what it waited for when it gives up; many
processes opening one new project name get one project; a read-only copy of a database can be read."""
import contextlib
import json
import os
import queue
import re
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import sqlalchemy as sa

from quor_lumbrel.core import projects
from quor_lumbrel.core.db.models import Config


@pytest.fixture
def database_url(tmp_path):
    """The library fixture of this module points at a SQLite file."""
    return f"sqlite:///{tmp_path / 'lib.db'}"


def child(code, url, *args):
    """A process of its own on the library database `url`, running `code` with `args` in sys.argv."""
    env = dict(os.environ, QUOR_LUMBREL_DSN=url)
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *args], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(process, timeout=240):
    try:
        out, err = process.communicate(timeout=timeout)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert process.returncode == 0, err[-3000:]
    return json.loads(out.strip().splitlines()[-1])


def at_once(processes, ready, go):
    """The outcomes of `processes` (as `finish` reads them) once `ready()` counts them all ready and `go()` has
    started them together; any still running at the end is killed."""
    try:
        deadline = time.monotonic() + 120
        while ready() < len(processes):
            assert time.monotonic() < deadline and all(p.poll() is None for p in processes), \
                [p.stderr.read()[-3000:] for p in processes if p.poll() is not None]
            time.sleep(0.01)
        go()
        return [finish(p) for p in processes]
    finally:
        for p in processes:
            if p.poll() is None:
                p.kill()
                p.communicate()


@pytest.fixture
def stack():
    with contextlib.ExitStack() as stack:
        yield stack


def fresh_databases(request, backend, tmp_path, count):
    """URLs of `count` empty databases: SQLite files, or databases on the test PostgreSQL server."""
    if backend == "sqlite":
        return [f"sqlite:///{tmp_path / f'fresh-{i}.db'}" for i in range(count)]
    cluster = request.getfixturevalue("postgres_cluster")
    names = ["t_" + os.urandom(6).hex() for _ in range(count)]
    request.addfinalizer(lambda: [cluster.drop_database(name) for name in names])
    return [cluster.create_database(name) for name in names]


def hold_writes(url, stack):
    """Another connection keeps every other writer of `url` waiting until the returned call: the file's write
    lock on SQLite, an exclusive lock of the project table (reads go on) on a server."""
    if url.startswith("sqlite"):
        connection = sqlite3.connect(sa.engine.make_url(url).database, isolation_level=None)
        stack.callback(connection.close)
        connection.execute("BEGIN IMMEDIATE")
        return lambda: connection.execute("COMMIT")
    engine = sa.create_engine(url)
    stack.callback(engine.dispose)
    connection = stack.enter_context(engine.connect())
    connection.exec_driver_sql("LOCK TABLE project IN EXCLUSIVE MODE")
    return connection.commit


@pytest.mark.parametrize("url, wait_ms", [
    ("sqlite:///{folder}/a.db", 60000),
    ("sqlite:///{folder}/a.db?timeout=2.5", 2500),
    ("sqlite+pysqlite:///{folder}/a.db", 60000),
    ("sqlite+pysqlite:///{folder}/a.db?timeout=0", 0),
])
def test_sqlite_connections_wait_a_minute_unless_the_address_gives_a_timeout(library, monkeypatch, tmp_path, url,
                                                                              wait_ms):
    monkeypatch.setattr(library, "_dsn", url.format(folder=tmp_path))
    with library.get_engine().connect() as connection:
        assert connection.exec_driver_sql("PRAGMA busy_timeout").scalar() == wait_ms
        # the plain form's connections still serve any thread
        raw, failed = connection.connection.dbapi_connection, []
        worker = threading.Thread(target=lambda: failed.append(raw.execute("SELECT 1").fetchone() != (1,)))
        if url.startswith("sqlite:"):
            worker.start()
            worker.join()
            assert failed == [False]


@pytest.mark.parametrize("write, statement, stored", [
    pytest.param(lambda session: projects.open("new"), "BEGIN IMMEDIATE",
                 lambda session: projects.open("new", create_if_missing=False).name == "new", id="new project"),
    pytest.param(lambda session: Config.set(session, "k", 1), "INSERT INTO config",
                 lambda session: Config.get(session, "k") == 1, id="flushed write"),
])
def test_a_call_that_gives_up_waiting_names_the_database_and_the_wait(library, monkeypatch, tmp_path, stack, write,
                                                                      statement, stored):
    path = tmp_path / "short.db"
    # a wait just short of the next tenth, which the time measured from the statement's start passes
    monkeypatch.setattr(library, "_dsn", f"sqlite:///{path}?timeout=0.449")
    session = library.get_session()
    release = hold_writes(library.get_dsn(), stack)
    started = time.monotonic()
    with pytest.raises(sa.exc.OperationalError) as info:
        write(session)
    assert time.monotonic() - started >= 0.449
    text = str(info.value)
    found = re.match(r"\(sqlite3\.OperationalError\) database is locked: gave up waiting for the SQLite database "
                     r"'(.*)' after (\d+\.\d) s\n\[SQL: (.*)", text)
    assert found, text
    # the wait the address gave, to a tenth of a second, not the time measured past it
    assert found[1] == str(path) and found[2] == "0.4" and found[3].startswith(statement)
    assert info.value.orig.sqlite_errorname == "SQLITE_BUSY"
    # once the other writer is done, the same call works on the same session, whose wait is as given
    release()
    write(session)
    assert stored(session)
    assert session.connection().exec_driver_sql("PRAGMA busy_timeout").scalar() == 449


OPEN_AND_SAVE = """
import json, sys, time
import pandas as pd
from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
dataset = SimpleDatasetBuilder.dataset(features=pd.DataFrame({"a": [0.5, 1.5, float("nan"), 2.0] * 5,
                                                              "t": [0, 1] * 10}), label="t", register_creation=False)
print("ready", flush=True)
project = projects.open("new")
snapshot = project.snapshots.create(name="saved", dataset=dataset, model=None)
print(json.dumps([time.time(), project.id, snapshot.id]))
"""


# SQLite's own wait would end after 5 s; a server's has no end of its own.
@pytest.mark.parametrize("backend, seconds", [("sqlite", 8), ("postgresql", 3)])
def test_a_new_project_and_its_snapshot_wait_for_another_process_holding_the_write_lock(request, tmp_path, stack,
                                                                                        backend, seconds):
    [url] = fresh_databases(request, backend, tmp_path, 1)
    finish(child("from quor_lumbrel.core import projects; projects.get_all_projects(); print('[]')", url))
    release = hold_writes(url, stack)
    opener = child(OPEN_AND_SAVE, url)
    stack.callback(lambda: opener.poll() is None and opener.kill())
    assert opener.stdout.readline().strip() == "ready"
    time.sleep(seconds)
    assert opener.poll() is None  # still waiting
    released = time.time()
    release()
    finished, project_id, snapshot_id = finish(opener)
    assert finished >= released
    engine = sa.create_engine(url)
    try:
        with engine.connect() as connection:
            assert [tuple(r) for r in connection.execute(sa.text("SELECT id, name FROM project"))] == [
                (project_id, "new")]
            assert [tuple(r) for r in connection.execute(sa.text("SELECT id, project_id, name FROM snapshot"))] == [
                (snapshot_id, project_id, "saved")]
    finally:
        engine.dispose()


OPEN_AT_ONCE = """
import json, os, sys, time
from quor_lumbrel.core import projects
import quor_lumbrel.core.db.models, sqlalchemy.orm  # loaded before the start: the opens meet at once
go = sys.argv[1]
open(go + "-ready-" + sys.argv[2], "w").close()
while not os.path.exists(go):
    time.sleep(0.002)
print(json.dumps(projects.open("together").id))
"""

PROCESSES = 12


@pytest.mark.parametrize("backend, rounds", [("sqlite", 3), ("postgresql", 1)])
def test_processes_opening_one_new_name_on_a_fresh_database_at_once_share_one_project(request, backend, rounds,
                                                                                      tmp_path):
    for round_, url in enumerate(fresh_databases(request, backend, tmp_path, rounds)):
        go = str(tmp_path / f"go-{round_}")
        openers = [child(OPEN_AT_ONCE, url, go, str(i)) for i in range(PROCESSES)]
        ids = at_once(openers, lambda: sum(name.startswith(f"go-{round_}-ready-") for name in os.listdir(tmp_path)),
                      lambda: open(go, "w").close())
        engine = sa.create_engine(url)
        try:
            with engine.connect() as connection:
                stored = connection.execute(sa.text("SELECT id, name FROM project")).all()
        finally:
            engine.dispose()
        assert [tuple(row) for row in stored] == [(ids[0], "together")] and set(ids) == {ids[0]}, round_


READ_ONLY = """
import json
from quor_lumbrel.core import projects
out = {"listed": [p.name for p in projects.get_all_projects()]}
project = projects.open("kept", create_if_missing=False)
out["same"] = projects.open("kept").id == project.id
[snapshot] = project.snapshots.get_all()
out["snapshot"] = [snapshot.name, project.snapshots.get_by_name("s").id == snapshot.id, snapshot.dataset is None]
out["scans"] = [[scan.name, scan.type, scan.status.value] for scan in snapshot.get_all_scans()]
writes = {"new project": lambda: projects.open("another"), "rename": lambda: setattr(project, "name", "renamed")}
for name, write in writes.items():
    try:
        write()
        out[name] = "written"
    except Exception as error:
        out[name] = [type(error).__module__ + "." + type(error).__name__, str(error).splitlines()[0]]
out["after"] = [p.name for p in projects.get_all_projects()]
print(json.dumps(out))
"""


def read_only_mount(source, target):
    """The shell words that bind `source` read-only at `target` in a mount namespace of their own (gone with
    the process); None when this machine does not let a test mount."""
    if shutil.which("unshare") is None:
        return None
    script = 'mount --bind "$1" "$2" && mount -o remount,bind,ro "$2" && ! touch "$2/probe" 2>/dev/null'
    words = ["unshare", "-m", "sh", "-c"]
    probe = subprocess.run(words + [script, "sh", str(source), str(target)], capture_output=True)
    if probe.returncode != 0:
        return None
    return words + [script + ' && shift 2 && exec "$@"', "sh", str(source), str(target)]


def test_a_read_only_copy_is_read_without_a_migration_lock_and_refuses_writes(library, tmp_path):
    import pandas as pd

    from quor_lumbrel.core.datasets import SimpleDatasetBuilder

    frame = pd.DataFrame({"a": [1.0, None, 3.0, float("inf")] * 5, "t": [0, 1] * 10})
    project = projects.open("kept")
    snapshot = project.snapshots.create(
        name="s", dataset=SimpleDatasetBuilder.dataset(features=frame, label="t", register_creation=False),
        model=None)
    snapshot.scan_mixed_datatypes()
    library._Session.remove()
    library._engine.dispose()
    source, target = tmp_path / "archive", tmp_path / "mounted"
    source.mkdir()
    target.mkdir()
    shutil.copy(tmp_path / "lib.db", source / "lib.db")  # a copy without the lock file beside it
    mount = read_only_mount(source, target)
    if mount is None:
        pytest.skip("this machine does not let a test make a read-only mount")
    env = dict(os.environ, QUOR_LUMBREL_DSN=f"sqlite:///{target / 'lib.db'}")
    run = subprocess.run(mount + [sys.executable, "-c", READ_ONLY], env=env, capture_output=True, text=True,
                         timeout=240)
    assert run.returncode == 0, run.stderr[-3000:]
    out = json.loads(run.stdout.strip().splitlines()[-1])
    refused = ["sqlalchemy.exc.OperationalError", "(sqlite3.OperationalError) attempt to write a readonly database"]
    assert out == {"listed": ["kept"], "same": True, "snapshot": ["s", True, True],
                   "scans": [["Scan 1", "MIXED_DATATYPES", "completed"]],
                   "new project": refused, "rename": refused, "after": ["kept"]}
    assert sorted(os.listdir(source)) == ["lib.db"]


def test_the_migration_lock_is_taken_only_when_a_migration_is_due(library, monkeypatch, tmp_path):
    library.get_session()
    engine = library.get_engine()
    lock = tmp_path / "lib.db.migrate-lock"
    lock.unlink()
    lock.mkdir()  # a lock file that cannot be opened, as on a read-only mount

    def first_session_of_a_process():
        monkeypatch.setitem(library.__dict__, "__migrated", False)
        return library.get_session()

    assert first_session_of_a_process().query(Config).count() == 1  # current: the lock is not touched
    with engine.begin() as connection:
        connection.exec_driver_sql("DROP TABLE metric")
    with pytest.raises(IsADirectoryError):
        first_session_of_a_process()  # a table to make: the lock first
    lock.rmdir()
    first_session_of_a_process()
    assert "metric" in sa.inspect(engine).get_table_names() and lock.is_file()


CREATE_IN_TURN = """
import json, os, sys, time
import numpy as np, pandas as pd
from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
go, tries = sys.argv[1], int(sys.argv[2])
project = projects.open("p")
rng = np.random.default_rng(3)
for i in range(tries):
    # content never stored before, wide enough that its summary takes a while to make
    frame = pd.DataFrame(rng.normal(size=(2000, 150)), columns=[f"c{j}" for j in range(150)]).assign(t=[0, 1] * 1000)
    dataset = SimpleDatasetBuilder.dataset(features=frame, label="t", register_creation=False)
    while not os.path.exists(f"{go}-{i}"):
        time.sleep(0.002)
    try:
        project.snapshots.create(name=f"s{i}", dataset=dataset, model=None)
        print(json.dumps([i, dataset.overall_checksum, None]), flush=True)
    except Exception as error:
        print(json.dumps([i, dataset.overall_checksum, type(error).__name__ + ": " + str(error)[:300]]), flush=True)
print(json.dumps("done"))
"""


def stored_snapshots(url, name):
    """The ids of the snapshots named `name`, and the chart summaries of their base data."""
    engine = sa.create_engine(url)
    try:
        with engine.connect() as connection:
            ids = connection.execute(sa.text("SELECT id FROM snapshot WHERE name = :n"), {"n": name}).scalars().all()
            summaries = connection.execute(sa.text(
                "SELECT count(*) FROM chartsubmission c JOIN data d ON c.hash = d.hash "
                "JOIN snapshot s ON s.data_id = d.id WHERE s.name = :n"), {"n": name}).scalar()
    finally:
        engine.dispose()
    return ids, summaries


def test_a_snapshot_whose_rows_another_writer_comes_between_is_stored_whole_or_not_at_all(tmp_path, stack):
    # The other process takes the write lock for 3 s the moment a new snapshot row can be read, longer than
    # the creator waits: the snapshot's own rows and its summary are stored together or not at all.
    path, tries = tmp_path / "turns.db", 5
    url = f"sqlite:///{path}?timeout=1"
    finish(child("from quor_lumbrel.core import projects; projects.open('p'); print('[]')", url))
    go = str(tmp_path / "go")
    creator = child(CREATE_IN_TURN, url, go, str(tries))
    stack.callback(lambda: creator.poll() is None and creator.kill())
    watcher = sqlite3.connect(path, isolation_level=None, timeout=60)
    stack.callback(watcher.close)
    answers = queue.Queue()
    threading.Thread(target=lambda: [answers.put(json.loads(line)) for line in creator.stdout], daemon=True).start()
    outcomes = []
    for i in range(tries):
        open(f"{go}-{i}", "w").close()
        deadline = time.monotonic() + 120
        while answers.empty():
            if watcher.execute("SELECT count(*) FROM snapshot WHERE name = ?", (f"s{i}",)).fetchone()[0]:
                watcher.execute("BEGIN IMMEDIATE")
                time.sleep(3)
                watcher.execute("COMMIT")
                break
            assert time.monotonic() < deadline and creator.poll() is None, creator.stderr.read()[-3000:]
            time.sleep(0.001)
        outcomes.append(answers.get(timeout=120))
    assert answers.get(timeout=120) == "done"
    assert creator.wait(timeout=120) == 0, creator.stderr.read()[-3000:]
    for i, checksum, error in outcomes:
        ids, summaries = stored_snapshots(url, f"s{i}")
        if error is None:
            assert len(ids) == 1 and summaries == 1, (i, ids, summaries)
        else:
            assert "database is locked" in error and ids == [] and summaries == 0, (i, error, ids, summaries)
    # nothing comes between a snapshot's rows: every create returns
    assert [error for _, _, error in outcomes] == [None] * tries


CREATE_TWICE = """
import json, os, sys, time
import pandas as pd
from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
go = sys.argv[1]
project = projects.open("p")
dataset = SimpleDatasetBuilder.dataset(features=pd.DataFrame({"a": [0.5, 1.5, 2.5, 4.0] * 5, "t": [0, 1] * 10}),
                                       label="t", register_creation=False)
print(json.dumps("ready"), flush=True)
for i in range(2):
    while not os.path.exists(f"{go}-{i}"):
        time.sleep(0.002)
    try:
        project.snapshots.create(name="s", dataset=dataset, model=None)
        print(json.dumps(None), flush=True)
    except Exception as error:
        print(json.dumps(type(error).__name__ + ": " + str(error).splitlines()[0]), flush=True)
"""


def hold_summaries(url, stack):
    """Another connection keeps the chart summaries from being read or written until the returned call: the
    database's write lock on SQLite, an exclusive lock of the summary table on a server."""
    if url.startswith("sqlite"):
        return hold_writes(url, stack)
    engine = sa.create_engine(url)
    stack.callback(engine.dispose)
    connection = stack.enter_context(engine.connect())
    connection.exec_driver_sql("LOCK TABLE chartsubmission IN ACCESS EXCLUSIVE MODE")
    return connection.commit


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_a_create_that_gives_up_waiting_stores_nothing_and_its_retry_stores_one(request, tmp_path, stack, backend):
    [url] = fresh_databases(request, backend, tmp_path, 1)
    finish(child("from quor_lumbrel.core import projects; projects.open('p'); print('[]')", url))
    # a one-second wait on either database: SQLite's busy timeout, the server's lock timeout
    waiting = url + ("?timeout=1" if backend == "sqlite" else "?options=-c%20lock_timeout%3D1000")
    go = str(tmp_path / "go")
    creator = child(CREATE_TWICE, waiting, go)
    stack.callback(lambda: creator.poll() is None and creator.kill())
    assert json.loads(creator.stdout.readline()) == "ready"
    release = hold_summaries(url, stack)
    open(f"{go}-0", "w").close()
    first = json.loads(creator.stdout.readline())
    assert first.startswith("OperationalError") and ("database is locked" in first or "lock timeout" in first)
    release()
    assert stored_snapshots(url, "s") == ([], 0)
    open(f"{go}-1", "w").close()
    assert json.loads(creator.stdout.readline()) is None
    assert creator.wait(timeout=120) == 0, creator.stderr.read()[-3000:]
    ids, summaries = stored_snapshots(url, "s")
    assert len(ids) == 1 and summaries == 1


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_a_create_whose_handler_raises_stores_nothing_and_announces_nothing(request, library, monkeypatch,
                                                                             tmp_path, backend):
    import pandas as pd

    from quor_lumbrel.core.datasets import SimpleDatasetBuilder
    from quor_lumbrel.core.db import events

    [url] = fresh_databases(request, backend, tmp_path, 1)
    monkeypatch.setattr(library, "_dsn", url)
    project = projects.open("p")
    dataset = SimpleDatasetBuilder.dataset(features=pd.DataFrame({"a": [0.5, 1.5, 2.5, 4.0] * 5, "t": [0, 1] * 10}),
                                           label="t", register_creation=False)
    seen, failing = [], [True]

    def handler(event, *args):
        # Global handlers run after the database's own, before the create writes their rows.
        seen.append(event)
        if event is events.Events.SNAPSHOT_CREATED and failing[0]:
            raise RuntimeError("the handler of a creation failed")

    events.add_global_handler(handler)
    try:
        with pytest.raises(RuntimeError, match="the handler of a creation failed"):
            project.snapshots.create(name="s", dataset=dataset, model=None)
        assert stored_snapshots(url, "s") == ([], 0)
        assert project.snapshots.get_all() == []
        assert seen == [events.Events.SNAPSHOT_CREATED]  # the rows rolled back are not announced
        seen.clear()
        failing[0] = False
        snapshot = project.snapshots.create(name="s", dataset=dataset, model=None)
    finally:
        events.remove_global_handler(handler)
    ids, summaries = stored_snapshots(url, "s")
    assert ids == [snapshot.id] and summaries == 1
    assert [s.id for s in project.snapshots.get_all()] == [snapshot.id]
    # announced once they are committed
    assert seen[0] is events.Events.SNAPSHOT_CREATED
    assert events.Events.DB_RECORD_CREATED in seen and events.Events.SUMMARY_CREATED in seen


# ---- what a snapshot create holds while it computes ------------------------------------------------------------

# A server that ends any session idle in a transaction for more than a second.
IDLE_ENDING = "?options=-c%20idle_in_transaction_session_timeout%3D1000"


def table(rows, seed, features=8):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(rows, features)), columns=[f"c{j}" for j in range(features)])
    return frame.assign(t=np.arange(rows) % 2)


def dataset_of(frame, name=""):
    from quor_lumbrel.core.datasets import SimpleDatasetBuilder

    return SimpleDatasetBuilder.dataset(features=frame, label="t", name=name, register_creation=False)


@contextlib.contextmanager
def creation_handler(handler, last=False):
    """`handler` runs for every snapshot created in this process while the block runs, among the creation
    event's own handlers (or, `last`, as a global handler after all of them: the library's lookups of stored
    content have run), so whatever it does is part of the create's computation."""
    from quor_lumbrel.core.db import events

    if last:
        def after_the_own(event, *args):
            if event == events.Events.SNAPSHOT_CREATED:
                handler(*args)

        events.add_global_handler(after_the_own)
        try:
            yield
        finally:
            events.remove_global_handler(after_the_own)
        return
    events.register_handler(events.Events.SNAPSHOT_CREATED, handler)
    try:
        yield
    finally:
        events.EVENT_HANDLERS[events.Events.SNAPSHOT_CREATED].discard(handler)


def stored_rows(url):
    """Per table, its rows' count; and whatever a create left half-stored: data rows no snapshot names, data
    without its summary or profile, summaries and profiles of no stored data, keys stored twice."""
    engine = sa.create_engine(url)
    try:
        with engine.connect() as connection:
            def rows(sql):
                return [tuple(r) for r in connection.execute(sa.text(sql))]

            counts = {t: rows(f"SELECT count(*) FROM {t}")[0][0]
                      for t in ("snapshot", "data", "chartsubmission", "datafeatureprofile")}
            half = {
                "data of no snapshot": rows("SELECT id FROM data d WHERE NOT EXISTS (SELECT 1 FROM snapshot s "
                                            "WHERE s.data_id = d.id OR s.comparison_data_id = d.id)"),
                "data without summary": rows("SELECT id FROM data d WHERE NOT EXISTS "
                                             "(SELECT 1 FROM chartsubmission c WHERE c.hash = d.hash)"),
                "data without profile": rows("SELECT id FROM data d WHERE NOT EXISTS "
                                             "(SELECT 1 FROM datafeatureprofile p WHERE p.hash = d.hash)"),
                "summary of no data": rows("SELECT hash FROM chartsubmission c WHERE NOT EXISTS "
                                           "(SELECT 1 FROM data d WHERE d.hash = c.hash)"),
                "profile of no data": rows("SELECT DISTINCT hash FROM datafeatureprofile p WHERE NOT EXISTS "
                                           "(SELECT 1 FROM data d WHERE d.hash = p.hash)"),
                "twin data": rows("SELECT name, hash FROM data GROUP BY name, hash HAVING count(*) > 1"),
                "twin summaries": rows("SELECT hash FROM chartsubmission GROUP BY hash HAVING count(*) > 1"),
                "twin profiles": rows("SELECT hash, feature FROM datafeatureprofile GROUP BY hash, feature "
                                      "HAVING count(*) > 1"),
                "profiles of other sizes": rows("SELECT hash FROM datafeatureprofile GROUP BY hash "
                                                "HAVING count(*) <> 9"),
            }
    finally:
        engine.dispose()
    return counts, {k: v for k, v in half.items() if v}


@pytest.mark.parametrize("slow", ["handler", "rows"])
def test_a_create_computing_longer_than_the_servers_idle_timeout_is_stored(request, library, monkeypatch, tmp_path,
                                                                           slow):
    # The create's summary and profile (or a handler of its creation event) take longer than the server lets a
    # session idle in a transaction: no transaction is open while they are computed.
    [url] = fresh_databases(request, "postgresql", tmp_path, 1)
    monkeypatch.setattr(library, "_dsn", url + IDLE_ENDING)
    project = projects.open("p")
    # a profile of 3 million rows takes well over the second on its own (1.5 s on a quiet machine at half the
    # rows); the handler waits 2.5 s
    base = dataset_of(table(1_000 if slow == "handler" else 3_000_000, 1), "base")

    def pause(snapshot):
        if slow == "handler":
            time.sleep(2.5)

    with creation_handler(pause):
        started = time.monotonic()
        snapshot = project.snapshots.create(name="s", dataset=base, model=None, generate_data_profiles=True)
        took = time.monotonic() - started
    assert took > 1.5, f"the create took {took:.2f} s, not longer than the server's idle timeout"
    assert stored_rows(url) == ({"snapshot": 1, "data": 1, "chartsubmission": 1, "datafeatureprofile": 9}, {})
    assert [s.id for s in project.snapshots.get_all()] == [snapshot.id]
    # the session goes on: a second create of the same data adds its row only
    again = project.snapshots.create(name="again", dataset=base, model=None, generate_data_profiles=True)
    assert again.id != snapshot.id
    assert stored_rows(url) == ({"snapshot": 2, "data": 1, "chartsubmission": 1, "datafeatureprofile": 9}, {})


OTHER_PROJECTS_WRITER = """
import json, os, sys, time
import pandas as pd
from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
dataset = SimpleDatasetBuilder.dataset(features=pd.DataFrame({"a": [0.5, 1.5, 2.5, 4.0] * 5, "t": [0, 1] * 10}),
                                       label="t", register_creation=False)
projects.get_all_projects()
print(json.dumps("ready"), flush=True)
while not os.path.exists(sys.argv[1]):
    time.sleep(0.002)
started = time.monotonic()
project = projects.open("other")
opened = time.monotonic()
project.snapshots.create(name="small", dataset=dataset, model=None)
print(json.dumps([opened - started, time.monotonic() - opened]), flush=True)
"""


# Fresh data; or data stored already, whose summary and profile the create finds (under the database's lock on
# SQLite) before the other handler computes.
@pytest.mark.parametrize("data", ["fresh", "stored"])
def test_another_processs_writer_does_not_wait_for_a_creates_computation(library, monkeypatch, tmp_path, stack,
                                                                         data):
    # While this process's create computes (held in a handler of its creation event until the other process is
    # done), another process opens a new project and stores a small snapshot in it, each waiting at most 5 s.
    url = f"sqlite:///{tmp_path / 'team.db'}"
    monkeypatch.setattr(library, "_dsn", url)
    project = projects.open("p")
    long_data = dataset_of(table(2000, 3))
    if data == "stored":
        project.snapshots.create(name="first", dataset=long_data, model=None, generate_data_profiles=True)
    go = str(tmp_path / "go")
    writer = child(OTHER_PROJECTS_WRITER, url + "?timeout=5", go)
    stack.callback(lambda: writer.poll() is None and writer.kill())
    assert json.loads(writer.stdout.readline()) == "ready"
    waits = []

    def computing(snapshot):
        if snapshot.name == "long":
            open(go, "w").close()
            waits.append(finish(writer, timeout=60))

    with creation_handler(computing, last=data == "stored"):
        snapshot = project.snapshots.create(name="long", dataset=long_data, model=None,
                                            generate_data_profiles=True)
    [(opening, creating)] = waits
    assert opening < 4 and creating < 4, waits
    names = {p.name: sorted(s.name for s in p.snapshots.get_all()) for p in projects.get_all_projects()}
    assert names == {"p": ["first", "long"] if data == "stored" else ["long"], "other": ["small"]} and snapshot.id


@pytest.mark.parametrize("backend,data", [("sqlite", "fresh"), ("postgresql", "fresh"), ("sqlite", "stored")])
def test_another_threads_create_does_not_wait_for_a_creates_computation(request, library, monkeypatch, tmp_path,
                                                                        backend, data):
    # A one-second wait on either database; the long create computes until the other thread's create is done.
    [url] = fresh_databases(request, backend, tmp_path, 1)
    monkeypatch.setattr(library, "_dsn", url + ("?timeout=1" if backend == "sqlite" else
                                                "?options=-c%20lock_timeout%3D1000"))
    long_project, other_project = projects.open("long"), projects.open("other")
    small = dataset_of(table(50, 4))
    long_data = dataset_of(table(2000, 5))
    if data == "stored":
        long_project.snapshots.create(name="first", dataset=long_data, model=None)
    outcome = {}

    def other_create():
        started = time.monotonic()
        try:
            outcome["stored"] = other_project.snapshots.create(name="small", dataset=small, model=None).id
        except Exception as error:  # noqa: BLE001 - reported below
            outcome["error"] = repr(error)
        outcome["took"] = time.monotonic() - started

    def computing(snapshot):
        if snapshot.name == "long":
            other = threading.Thread(target=other_create)
            other.start()
            other.join(timeout=30)
            outcome["done while computing"] = not other.is_alive()

    with creation_handler(computing, last=data == "stored"):
        snapshot = long_project.snapshots.create(name="long", dataset=long_data, model=None)
    assert outcome.get("done while computing") and "error" not in outcome and outcome["took"] < 5, outcome
    assert [s.id for s in other_project.snapshots.get_all()] == [outcome["stored"]]
    assert sorted(s.name for s in long_project.snapshots.get_all()) == (["first", "long"] if data == "stored"
                                                                         else ["long"]) and snapshot.id


CREATE_UNTIL_KILLED = """
import json, sys
import numpy as np, pandas as pd
from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
seed = int(sys.argv[1])
project = projects.open("p")
rng = np.random.default_rng(seed)
for i in range(1000):
    frame = pd.DataFrame(rng.normal(size=(20000, 8)), columns=[f"c{j}" for j in range(8)]).assign(t=[0, 1] * 10000)
    base = SimpleDatasetBuilder.dataset(features=frame, label="t", name="base", register_creation=False)
    later = SimpleDatasetBuilder.dataset(features=frame.assign(c0=frame.c0 + 1), label="t", name="later",
                                         register_creation=False)
    print(json.dumps(i), flush=True)
    project.snapshots.create(name=f"s{seed}-{i}", dataset=base, comparison_dataset=later, model=None,
                             generate_data_profiles=True)
"""


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_creates_killed_at_any_moment_leave_nothing_half_stored(request, tmp_path, backend):
    import random

    [url] = fresh_databases(request, backend, tmp_path, 1)
    finish(child("from quor_lumbrel.core import projects; projects.open('p'); print('[]')", url))
    draw = random.Random(11)
    for kill in range(4):
        creator = child(CREATE_UNTIL_KILLED, url, str(kill))
        try:
            # a create or two in, then a moment within the next one
            for _ in range(draw.randint(1, 2)):
                line = creator.stdout.readline()
                assert line, creator.stderr.read()[-3000:]
            time.sleep(draw.uniform(0, 0.6))
        finally:
            creator.kill()
            creator.communicate()
        counts, half = stored_rows(url)
        assert half == {}, (kill, counts, half)
    assert counts["snapshot"] >= 1
    assert counts["data"] == 2 * counts["snapshot"] and counts["chartsubmission"] == counts["data"]


SAME_DATA_AT_ONCE = """
import json, os, sys, time
import numpy as np, pandas as pd
from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
from quor_lumbrel.core.db import events
folder, me = sys.argv[1], sys.argv[2]
project = projects.open("p")
frame = pd.DataFrame(np.random.default_rng(7).normal(size=(2000, 8)), columns=[f"c{j}" for j in range(8)])
dataset = SimpleDatasetBuilder.dataset(features=frame.assign(t=[0, 1] * 1000), label="t", name="shared",
                                       register_creation=False)
met = []
def meet(snapshot):
    # each create waits within its computation until the other one computes too
    open(os.path.join(folder, "computing-" + me), "w").close()
    deadline = time.monotonic() + 20
    while sum(n.startswith("computing-") for n in os.listdir(folder)) < 2 and time.monotonic() < deadline:
        time.sleep(0.005)
    met.append(time.monotonic() < deadline)
events.register_handler(events.Events.SNAPSHOT_CREATED, meet)
open(os.path.join(folder, "ready-" + me), "w").close()
while not os.path.exists(os.path.join(folder, "go")):
    time.sleep(0.002)
snapshot = project.snapshots.create(name="s" + me, dataset=dataset, model=None, generate_data_profiles=True)
print(json.dumps([met, snapshot.id]))
"""


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_two_creates_of_the_same_new_data_computing_at_once_store_one_profile(request, tmp_path, backend):
    [url] = fresh_databases(request, backend, tmp_path, 1)
    finish(child("from quor_lumbrel.core import projects; projects.open('p'); print('[]')", url))
    folder = tmp_path / "meet"
    folder.mkdir()
    creators = [child(SAME_DATA_AT_ONCE, url, str(folder), str(i)) for i in range(2)]
    outcomes = at_once(creators, lambda: sum(n.startswith("ready-") for n in os.listdir(folder)),
                       (folder / "go").touch)
    assert [met for met, _ in outcomes] == [[True], [True]]  # both computed at the same time
    counts, half = stored_rows(url)
    assert half == {} and counts == {"snapshot": 2, "data": 1, "chartsubmission": 1, "datafeatureprofile": 9}


@pytest.mark.parametrize("event, profiles", [("DB_RECORD_CREATED", False), ("SUMMARY_CREATED", False),
                                             ("DATA_PROFILE_CREATED", True)])
@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_a_failing_handler_of_an_announcement_leaves_the_snapshot_stored(request, library, monkeypatch, tmp_path,
                                                                         backend, event, profiles):
    # The announcements come after the commit: their handler's error reaches the caller with everything
    # stored, so a retry stores a second snapshot.
    from quor_lumbrel.core.db import events

    [url] = fresh_databases(request, backend, tmp_path, 1)
    monkeypatch.setattr(library, "_dsn", url)
    project = projects.open("p")
    dataset = dataset_of(table(100, 6))

    def boom(*args):
        raise RuntimeError("boom")

    kind = getattr(events.Events, event)
    events.register_handler(kind, boom)
    try:
        with pytest.raises(RuntimeError, match="boom"):
            project.snapshots.create(name="s", dataset=dataset, model=None, generate_data_profiles=profiles)
        assert [s.name for s in project.snapshots.get_all()] == ["s"]
        assert stored_rows(url)[0]["chartsubmission"] == 1
        try:
            project.snapshots.create(name="s", dataset=dataset, model=None, generate_data_profiles=profiles)
        except RuntimeError:
            pass  # the profile, stored already, is not announced again; the others are
    finally:
        events.EVENT_HANDLERS[kind].discard(boom)
    assert [s.name for s in project.snapshots.get_all()] == ["s", "s"]


# ---- a scan run by a handler of the creation --------------------------------------------------------------------

def scan_rows(url):
    """The stored scans (id, snapshot id, status) and each scan's count of issue rows."""
    engine = sa.create_engine(url)
    try:
        with engine.connect() as connection:
            scans = [tuple(r) for r in connection.execute(sa.text("SELECT id, snapshot_id, status FROM scan"))]
            issues = dict(tuple(r) for r in connection.execute(
                sa.text("SELECT scan_id, count(*) FROM issue GROUP BY scan_id")))
    finally:
        engine.dispose()
    return scans, issues


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_a_scan_run_by_a_handler_of_the_creation_is_stored_under_its_snapshot(request, library, monkeypatch,
                                                                              tmp_path, backend):
    import numpy as np
    import pandas as pd

    from quor_lumbrel.core.datasets.builders import SimpleDatasetBuilder
    from quor_lumbrel.core.db import events
    from quor_lumbrel.core.models import DefaultRandomForestClassifier

    [url] = fresh_databases(request, backend, tmp_path, 1)
    monkeypatch.setattr(library, "_dsn", url)
    rng = np.random.default_rng(1)
    frame = pd.DataFrame({"income": rng.normal(50, 10, 400), "north": rng.integers(0, 2, 400)})
    frame["default"] = np.where(rng.random(400) < 0.8, frame.income > 50, rng.integers(0, 2, 400)).astype(int)
    ds = SimpleDatasetBuilder.dataset(features=frame, label="default", cat_col=["north", "default"],
                                      register_creation=False)
    seen, failing = [], [False]

    def on_created(snap, *a):
        seen.append((snap.id, len(snap.scan_accuracy_metrics(thresholds={"accuracy": (0.999, 1.0)})[1])))
        if failing[0]:
            raise RuntimeError("the handler failed after its scan")

    # as the user registers it: among the creation event's own handlers, in no set order
    events.register_handler(events.Events.SNAPSHOT_CREATED, on_created)
    try:
        s = projects.open("r").snapshots.create(name="s", dataset=ds, model=DefaultRandomForestClassifier())
        [(seen_id, issues)] = seen
        assert seen_id is not None and seen_id == s.id and issues > 0
        [scan] = s.get_all_scans()
        assert (scan.name, scan.status.value) == ("Scan 1", "completed")
        [stored] = projects.open("r").snapshots.get_all()
        assert [x.name for x in stored.get_all_scans()] == ["Scan 1"]
        scans, issue_counts = scan_rows(url)
        assert [(snapshot_id, status) for _, snapshot_id, status in scans] == [(s.id, "COMPLETED")]
        assert issue_counts == {scans[0][0]: issues}
        # a create whose handler raises after its scan stores neither the snapshot nor the scan
        failing[0], seen[:] = True, []
        with pytest.raises(RuntimeError, match="the handler failed after its scan"):
            projects.open("r").snapshots.create(name="t", dataset=ds, model=DefaultRandomForestClassifier())
        assert len(seen) == 1 and seen[0][0] is not None
    finally:
        events.EVENT_HANDLERS[events.Events.SNAPSHOT_CREATED].discard(on_created)
    assert [x.name for x in projects.open("r").snapshots.get_all()] == ["s"]
    assert scan_rows(url) == (scans, issue_counts)


# ---- a process's threads beside another process's writer ----------------------------------------------------------

HOLD_THE_WRITE_LOCK = """
import sqlite3, sys, time
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN IMMEDIATE")
print("held", flush=True)
time.sleep(float(sys.argv[2]))
connection.execute("COMMIT")
print("[]")
"""


def test_each_thread_of_a_process_waits_the_addresss_timeout_from_its_own_call(library, monkeypatch, tmp_path, stack):
    # Four threads each create once while another process holds the write lock for 5 s: each gives up after
    # the second the address gives, counted from its own call, not after the waits of the threads before it.
    path = tmp_path / "threads.db"
    monkeypatch.setattr(library, "_dsn", f"sqlite:///{path}?timeout=1")
    project = projects.open("p")
    datasets = [dataset_of(table(20, seed)) for seed in range(4)]
    holder = subprocess.Popen([sys.executable, "-c", HOLD_THE_WRITE_LOCK, str(path), "5"], text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    stack.callback(lambda: holder.poll() is None and holder.kill())
    assert holder.stdout.readline().strip() == "held"
    outcomes = {}

    def create(i):
        started = time.monotonic()
        try:
            project.snapshots.create(name=f"s{i}", dataset=datasets[i], model=None)
            outcomes[i] = ("stored", time.monotonic() - started)
        except sa.exc.OperationalError as error:
            outcomes[i] = (str(error), time.monotonic() - started)

    threads = [threading.Thread(target=create, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=30)
    assert holder.poll() is None, "the other process let go before the threads gave up"
    assert sorted(outcomes) == [0, 1, 2, 3]
    for i, (text, took) in outcomes.items():
        found = re.match(r"\(sqlite3\.OperationalError\) database is locked: gave up waiting for the SQLite "
                         r"database '(.*)' after (\d+\.\d) s\n\[SQL: ", text)
        assert found and found[1] == str(path), (i, text)
        assert 0.95 <= took < 1.6 and found[2] == "1.0", (i, took, text)
    finish(holder)
    # once the other process is done, every thread's create works, its connection's wait as the address gives it
    for thread in [threading.Thread(target=create, args=(i,)) for i in range(4)]:
        thread.start()
        thread.join(timeout=30)
    assert all(text == "stored" for text, _ in outcomes.values()), outcomes
    assert sorted(s.name for s in project.snapshots.get_all()) == ["s0", "s1", "s2", "s3"]
    with library.get_engine().connect() as connection:
        assert connection.exec_driver_sql("PRAGMA busy_timeout").scalar() == 1000
