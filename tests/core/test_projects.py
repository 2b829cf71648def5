"""Projects in a real library database: creation and updates through events,
lookups by exact name, the KPI bookkeeping and its storage with the project, and
one project per name when threads and processes open a new name at once."""
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time

import pandas as pd
import pytest
import sqlalchemy as sa

from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
from quor_lumbrel.core.db.events import Events


def test_open_creates_once_and_matches_names_exactly(event_names):
    assert projects.__all__ == ["open", "get_all_projects"]
    with pytest.raises(FileNotFoundError) as missing:
        projects.open("credit", create_if_missing=False)
    assert str(missing.value) == "No existing project 'credit'"
    first = projects.open("credit")
    assert first.id and event_names.count(Events.PROJECT_CREATED) == 1
    again = projects.open(name="credit")
    assert again == first and again is not first and again.id == first.id and hash(again) == hash(first)
    assert again != "credit" and event_names.count(Events.PROJECT_CREATED) == 1
    assert projects.open("Credit").id != first.id
    assert sorted(p.name for p in projects.get_all_projects()) == ["Credit", "credit"]
    for manager in ("snapshots", "recommender_snapshots", "embeddings_snapshots", "timeseries_snapshots"):
        if hasattr(first, manager):
            assert getattr(first, manager)._project is first


def test_setters_write_only_changes(event_names, session):
    project = projects.open("loans")
    event_names.clear()
    project.name = "loans"
    project.selection_criteria = None
    assert event_names == []
    project.selection_criteria = "2024 loans"
    project.name = "loans-2024"
    assert event_names.count(Events.PROJECT_UPDATED) == 2
    stored = projects.open("loans-2024", create_if_missing=False)
    assert stored.id == project.id and stored.selection_criteria == "2024 loans"


def test_deleted_projects_are_not_listed(library, session):
    project = projects.open("gone")
    row = project._get_project_record(session)
    row.deleted = True
    session.commit()
    assert all(p.name != "gone" for p in projects.get_all_projects())


def test_texts_and_html_escaping(library):
    project = projects.open('<script>alert("x")</script>')
    assert repr(project) == f'<QUOR:Project [{project.id}] "<script>alert("x")</script>">'
    html = project._repr_html_()
    assert "<script>" not in html and "&lt;script&gt;" in html
    plain = projects.open("credit")
    assert plain._repr_html_() == f"\n<h3>credit</h3>\n<p>Project ID: {plain.id}</p>\n"


class Final:
    def __init__(self):
        self.calls = 0

    def assign_final(self):
        self.calls += 1


DATA_1 = dict(percentage_fn_privileged=.1, percentage_fn_unprivileged=.3, diff_priv_unpriv_due_mislabel=.2,
              additional_good_customers_potential_gain=5, extra=1)
DATA_2 = dict(percentage_fn_privileged=.2, percentage_fn_unprivileged=.4, diff_priv_unpriv_due_mislabel=.1,
              additional_good_customers_potential_gain=6)
DEBIAS = dict(decrease_in_diff_priv_unpriv_due_mislabel=.05, decrease_in_nr_customers_mislabeled_due_bias=3,
              percentage_capture_additional_good_customers=.4)


def test_kpi_defaults_keep_given_dictionary(library):
    given = {"custom": 1}
    project = projects.Project("kpi-a", _kpis=given)
    assert project.kpis is given and len(given) == 14 and given["types_pipeline_run"] == []
    empty = {}
    other = projects.Project("kpi-b", _kpis=empty)
    assert empty == {} and list(json.loads(other.get_kpis())) == list(other.kpis) and len(other.kpis) == 13
    assert other.kpis["data_pipeline_kpis"] is not project.kpis["data_pipeline_kpis"]


def test_update_kpis_sums_collects_and_is_stored(event_names):
    project = projects.open("kpi")
    event_names.clear()
    project.update_kpis(types_pipeline_run=["a", "b"], nr_issues_found=3, data_pipeline_kpis=DATA_1)
    final = Final()
    project.update_kpis(["a", "c"], None, 4, 0, DATA_2, DEBIAS, final)
    project.update_kpis()
    kpis = project.kpis
    assert event_names.count(Events.PROJECT_KPIS_UPDATED) == 3
    assert sorted(kpis["types_pipeline_run"]) == ["a", "b", "c"]
    assert (kpis["nr_issues_found"], kpis["nr_issues_tested"], kpis["nr_pipelines_run"]) == (7, 0, 0)
    assert kpis["data_pipeline_kpis"][0] is DATA_1 and kpis["diff_priv_unpriv_due_mislabel"] == .1
    assert kpis["decrease_in_nr_customers_mislabeled_due_bias"] == 3 and final.calls == 1
    frame = project.get_kpis_dataframe()
    assert frame.index.tolist() == [0, 1, 2] and frame.loc[0, "extra"] == 1 and frame["extra"][1:].isna().all()
    assert frame.loc[2, "percentage_capture_additional_good_customers"] == .4
    # The KPIs are stored with the project: a reopened project continues them.
    reopened = projects.open("kpi", create_if_missing=False)
    assert reopened.kpis["nr_issues_found"] == 7 and reopened.kpis["data_pipeline_kpis"][1] == DATA_2


def test_update_kpis_failures_keep_counts(library):
    project = projects.open("kpi-fail")
    with pytest.raises(KeyError):
        project.update_kpis(nr_issues_found=2, data_pipeline_kpis={"extra": 1})
    with pytest.raises(AttributeError):
        project.update_kpis(debias_pipeline_kpis=DEBIAS, pipeline_object=object())
    assert project.kpis["nr_issues_found"] == 2 and len(project.kpis["debias_pipeline_kpis"]) == 1
    assert projects.open("kpi-fail").get_kpis_dataframe().empty


# ---- one project per name, however many open it at the same moment -----------------

ROUNDS = 4
RACERS = 6


def rows_by_name(library):
    with library.get_engine().connect() as connection:
        return dict(connection.execute(sa.text("SELECT name, COUNT(*) FROM project GROUP BY name")).all())


def tiny_dataset(name):
    frame = pd.DataFrame({"a": [0.5, 1.5, 2.5, 3.5], "t": [0, 1, 0, 1]})
    return SimpleDatasetBuilder.dataset(features=frame, label="t", name=name)


def test_threads_opening_one_new_name_at_once_share_one_project(library):
    projects.open("warm-up")  # the user "demo" and the tables exist before the races
    start = threading.Barrier(RACERS)
    got, errors = {}, []

    def racer(i):
        try:
            for r in range(ROUNDS):
                start.wait(timeout=60)
                project = projects.open(f"race-{r}")
                got[r, i] = project.id
                project.snapshots.create(name=f"t{i}", dataset=tiny_dataset(f"t{i}-{r}"), model=None)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)
            start.abort()

    threads = [threading.Thread(target=racer, args=(i,)) for i in range(RACERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    stored = rows_by_name(library)
    for r in range(ROUNDS):
        assert len({got[r, i] for i in range(RACERS)}) == 1 and stored[f"race-{r}"] == 1
        project = projects.open(f"race-{r}", create_if_missing=False)
        assert project.id == got[r, 0]
        assert sorted(s.name for s in project.snapshots.get_all()) == [f"t{i}" for i in range(RACERS)]


RACER = """
import json, os, sys, threading, time
import pandas as pd
from quor_lumbrel.core import projects
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
from quor_lumbrel.core.db.models.session import get_session

folder, me, rounds, threads = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
get_session()  # the migrations, one process after the other, are over before the races
frame = pd.DataFrame({"a": [0.5, 1.5, 2.5, 3.5], "t": [0, 1, 0, 1]})


def start_of(r):
    # the instant every racer of round r waits for, written by the test once all are ready
    open(os.path.join(folder, f"ready-{r}-{me}"), "w").close()
    path = os.path.join(folder, f"go-{r}")
    while not os.path.exists(path):
        time.sleep(0.001)
    return float(open(path).read())


def racer(r, t, at, out):
    while time.time() < at:
        pass
    project = projects.open(f"race-{r}")
    name = f"p{me}.{t}"
    project.snapshots.create(name=name, model=None,
                             dataset=SimpleDatasetBuilder.dataset(features=frame, label="t", name=f"{name}-{r}"))
    out.append([r, name, project.id])


for r in range(rounds):
    at, out = start_of(r), []
    workers = [threading.Thread(target=racer, args=(r, t, at, out)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert len(out) == threads
    print(json.dumps(out), flush=True)
"""


def test_processes_opening_one_new_name_at_once_share_one_project(library, database_url, tmp_path):
    processes, threads = 4, 2
    projects.open("warm-up")
    folder = tmp_path / "race"
    folder.mkdir()
    env = dict(os.environ, QUOR_LUMBREL_DSN=database_url)
    children = [subprocess.Popen([sys.executable, "-c", RACER, str(folder), str(i), str(ROUNDS), str(threads)],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                for i in range(processes)]
    try:
        for r in range(ROUNDS):
            deadline = time.monotonic() + 120
            while sum(f.startswith(f"ready-{r}-") for f in os.listdir(folder)) < processes:
                assert time.monotonic() < deadline and all(c.poll() is None for c in children), \
                    [c.communicate()[0][-3000:] for c in children if c.poll() is not None]
                time.sleep(0.005)
            (folder / "go.tmp").write_text(repr(time.time() + 0.2))
            (folder / "go.tmp").rename(folder / f"go-{r}")
        outputs = [c.communicate(timeout=240)[0] for c in children]
    finally:
        for c in children:
            if c.poll() is None:
                c.kill()
                c.wait()
    assert [c.returncode for c in children] == [0] * processes, [o[-3000:] for o in outputs]
    got = [entry for o in outputs for line in o.splitlines() for entry in json.loads(line)]
    assert len(got) == ROUNDS * processes * threads
    stored = rows_by_name(library)
    for r in range(ROUNDS):
        ids = {project_id for rr, _, project_id in got if rr == r}
        assert len(ids) == 1 and stored[f"race-{r}"] == 1
        project = projects.open(f"race-{r}")
        assert {project.id} == ids
        assert sorted(s.name for s in project.snapshots.get_all()) == sorted(n for rr, n, _ in got if rr == r)


def test_a_database_with_twins_keeps_opening_the_first(library, session):
    projects.open("warm-up")
    owner = session.execute(sa.text("SELECT id FROM users")).scalar()
    for id_ in ("twin-a", "twin-b"):
        session.execute(sa.text("INSERT INTO project (id, name, owner_id, deleted) VALUES (:id, 'twins', :owner, :no)"),
                        {"id": id_, "owner": owner, "no": False})
    session.commit()
    first = next(p for p in projects.get_all_projects() if p.name == "twins")
    results = []
    threads = [threading.Thread(target=lambda: results.append(projects.open("twins").id)) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [first.id] * 3 and projects.open("twins", create_if_missing=False).id == first.id
    assert rows_by_name(library)["twins"] == 2


@pytest.mark.parametrize("database_url", ["sqlite"], indirect=True)
def test_open_looks_again_once_it_holds_the_creation_lock(library, database_url):
    # Another writer holds the database while it stores the name: an open with creation on waits for it and
    # returns that writer's row; one without creation takes no lock and answers at once.
    projects.open("warm-up")
    other = sqlite3.connect(database_url.removeprefix("sqlite:///"), isolation_level=None)
    other.execute("BEGIN IMMEDIATE")
    opened = []
    opener = threading.Thread(target=lambda: opened.append(projects.open("held")))
    opener.start()
    begun = time.monotonic()
    with pytest.raises(FileNotFoundError):
        projects.open("other", create_if_missing=False)
    assert time.monotonic() - begun < 2
    time.sleep(0.3)
    other.execute("INSERT INTO project (id, name, deleted) VALUES ('theirs', 'held', 0)")
    other.execute("COMMIT")
    opener.join(timeout=30)
    other.close()
    assert [p.id for p in opened] == ["theirs"] and rows_by_name(library)["held"] == 1
