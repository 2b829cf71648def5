"""Writers racing on one library database: several threads of one process, and several processes, make
snapshots of the same data and model and run root-cause scans at the same moment on an empty database. Every
row that is looked up and made when missing (the user "demo", scan types, dataset, model, summary and profile
rows) ends up stored once, and later scans keep working. A database where an earlier version stored such rows
twice keeps working too, with one of the twins, and gets no third one."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import sqlalchemy as sa

from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
from quor_lumbrel.core.models import DefaultLogisticRegression

ROWS = 300
WRITERS = 4

# The rows that must be stored once, by their key columns.
ONCE = {
    "users": ("username",),
    "scantype": ("name",),
    "data": ("name", "hash"),
    "model": ("architecture", "label"),
    "chartsubmission": ("hash",),
    "datafeatureprofile": ("hash", "feature"),
}


def frames(seed=0):
    """A small base table and a later one whose `a` drifted where `b` is positive."""
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({"a": rng.normal(size=ROWS), "b": rng.normal(size=ROWS)})
    x["t"] = (x.a > 0).astype(int)
    return x, x.assign(a=x.a + 3 * (x.b > 0))


def datasets(base, later):
    return (SimpleDatasetBuilder.dataset(features=base, label="t", name="base"),
            SimpleDatasetBuilder.dataset(features=later, label="t", name="later"))


def model(base):
    fitted = DefaultLogisticRegression(model_label="shared")
    fitted.fit(base.drop(columns="t"), base.t)
    return fitted


def twins(connection):
    """Per table, the keys stored more than once, with their counts."""
    out = {}
    for table, columns in ONCE.items():
        names = ", ".join(columns)
        rows = connection.execute(sa.text(
            f"SELECT {names}, COUNT(*) FROM {table} GROUP BY {names} HAVING COUNT(*) > 1")).all()
        if rows:
            out[table] = [tuple(r) for r in rows]
    return out


def counts(connection):
    return {table: connection.execute(sa.text(f"SELECT COUNT(*) FROM {table}")).scalar() for table in ONCE}


def scan_types(connection):
    return sorted(connection.execute(sa.text("SELECT name FROM scantype")).scalars())


def test_threads_racing_on_an_empty_database_store_each_row_once(library):
    base, later = frames()
    fitted = model(base)
    start, scan = threading.Barrier(WRITERS), threading.Barrier(WRITERS)
    snapshots, errors = [None] * WRITERS, []

    def writer(i):
        try:
            start.wait()
            b, c = datasets(base, later)
            if i % 2:  # the same rows wanted in the other order
                b, c = c, b
            snapshots[i] = projects.open(f"writer {i}").snapshots.create(
                name="s", dataset=b, comparison_dataset=c, model=fitted, generate_data_profiles=True)
            scan.wait()
            snapshots[i].scan_drift_metrics_rca()
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)
            start.abort()
            scan.abort()

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(WRITERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    # a later scan on either kind of snapshot finds its one scan type
    for snapshot in snapshots[:2]:
        segments, issues, _ = snapshot.scan_drift_metrics_rca()
        assert "a" in set(issues["feature"])
    with library.get_engine().connect() as connection:
        assert twins(connection) == {}
        assert scan_types(connection) == ["DRIFT METRICS RCA"]
        stored = counts(connection)
    assert (stored["users"], stored["data"], stored["model"], stored["chartsubmission"]) == (1, 2, 1, 2)
    assert [len(s.get_all_scans()) for s in snapshots] == [2, 2] + [1] * (WRITERS - 2)


CHILD = """
import os, sys, time
sys.path.insert(0, {here!r})
from test_concurrent_writers import datasets, frames, model
from quor_lumbrel.core import projects
from quor_lumbrel.core.db.models.session import get_session

base, later = frames()
fitted = model(base)
get_session()  # the migrations, one process after the other, are over before the race
open(os.path.join({folder!r}, "ready-%s" % sys.argv[1]), "w").close()
while not os.path.exists(os.path.join({folder!r}, "go")):
    time.sleep(0.002)
b, c = datasets(base, later)
snapshot = projects.open("process " + sys.argv[1]).snapshots.create(
    name="s", dataset=b, comparison_dataset=c, model=fitted, generate_data_profiles=True)
snapshot.scan_drift_metrics_rca()
"""


def test_processes_racing_on_an_empty_database_store_each_row_once(library, database_url, tmp_path):
    folder = tmp_path / "race"
    folder.mkdir()
    code = textwrap.dedent(CHILD).format(here=os.path.dirname(__file__), folder=str(folder))
    env = dict(os.environ, QUOR_LUMBREL_DSN=database_url)
    logs = [open(tmp_path / f"writer-{i}.log", "w+") for i in range(WRITERS)]
    children = [subprocess.Popen([sys.executable, "-c", code, str(i)], env=env, stdout=log, stderr=subprocess.STDOUT)
                for i, log in enumerate(logs)]

    def output():
        for log in logs:
            log.flush()
        return [(tmp_path / f"writer-{i}.log").read_text()[-3000:] for i in range(WRITERS)]

    try:
        deadline = time.monotonic() + 120
        while sum(name.startswith("ready-") for name in os.listdir(folder)) < WRITERS:
            assert time.monotonic() < deadline, output()
            assert all(c.poll() is None for c in children), output()
            time.sleep(0.01)
        (folder / "go").touch()
        for c in children:
            c.wait(timeout=240)
    finally:
        for c in children:
            if c.poll() is None:
                c.kill()
                c.wait()
    assert [c.returncode for c in children] == [0] * WRITERS, output()
    for log in logs:
        log.close()
    with library.get_engine().connect() as connection:
        assert twins(connection) == {}
        assert scan_types(connection) == ["DRIFT METRICS RCA"]
        stored = counts(connection)
        assert connection.execute(sa.text("SELECT COUNT(*) FROM snapshot")).scalar() == WRITERS
    assert (stored["users"], stored["data"], stored["model"], stored["chartsubmission"]) == (1, 2, 1, 2)
    # a later snapshot of the same data in this process, and its scan, find the rows the processes made
    base, later = frames()
    b, c = datasets(base, later)
    snapshot = projects.open("process 0").snapshots.create(name="later", dataset=b, comparison_dataset=c,
                                                           model=model(base))
    segments, issues, _ = snapshot.scan_drift_metrics_rca()
    assert "a" in set(issues["feature"]) and [s.type for s in snapshot.get_all_scans()] == ["DRIFT METRICS RCA"]
    with library.get_engine().connect() as connection:
        assert twins(connection) == {} and counts(connection) == stored


def test_a_database_with_twins_from_an_earlier_version_keeps_working(library):
    base, later = frames(1)
    b, c = datasets(base, later)
    fitted = model(base)
    session = library.get_session()
    # the twins an unserialised writer could leave, stored directly
    rows = [("users", "username", "'demo'"), ("scantype", "name", "'DRIFT METRICS RCA'")]
    for table, column, value in rows:
        for _ in range(2):
            session.execute(sa.text(f"INSERT INTO {table} ({column}) VALUES ({value})"))
    from quor_lumbrel.core.db.models import ChartSubmission, Data, Model
    for _ in range(2):
        session.add_all([Data(name="base", hash=b.overall_checksum), Data(name="later", hash=c.overall_checksum),
                         Model(architecture=fitted.NAME, label="shared"),
                         ChartSubmission(hash=b.overall_checksum, summary={"kept": 1})])
    session.commit()
    before = counts(session)
    snapshot = projects.open("twins").snapshots.create(name="s", dataset=b, comparison_dataset=c, model=fitted)
    for _ in range(2):
        segments, issues, _ = snapshot.scan_drift_metrics_rca()
        assert "a" in set(issues["feature"])
    assert [s.type for s in snapshot.get_all_scans()] == ["DRIFT METRICS RCA"] * 2
    after = counts(session)
    # nothing new but the summary of the later data, which had none
    assert after == dict(before, chartsubmission=before["chartsubmission"] + 1)
    first = lambda sql: session.execute(sa.text(sql)).scalar()  # noqa: E731
    stored = session.execute(sa.text("SELECT model_id, data_id FROM snapshot")).one()
    assert stored.model_id == first("SELECT MIN(id) FROM model")
    assert stored.data_id == first("SELECT MIN(id) FROM data WHERE name = 'base'")
    assert first("SELECT owner_id FROM project") == first("SELECT MIN(id) FROM users")
    assert first("SELECT DISTINCT scantype_id FROM scan") == first("SELECT MIN(id) FROM scantype")
