"""Projects in a real library database: creation and updates through events,
lookups by exact name, the KPI bookkeeping and its storage with the project."""
import json

import pytest

from quor_lumbrel.core import projects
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
