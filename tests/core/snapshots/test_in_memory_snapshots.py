"""Embeddings, time-series and recommender snapshots: one scan each; only the
recommender snapshot and its scans are stored."""
import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core import projects
from quor_lumbrel.core.config import PipelineDetails, quor_pipeline_details
from quor_lumbrel.core.datasets.pandas import PandasRecommenderDataset, PandasTimeSeriesDataset
from quor_lumbrel.core.db.events import Events
from quor_lumbrel.core.db.models.scan import ScanStatus
from quor_lumbrel.core.snapshots import EmbeddingsSnapshot, SnapshotStatus, TimeseriesSnapshot

NEEDS_COMPARISON = r"^This snapshot needs a comparison dataset in order to be able to run a drift metrics scan\.$"


@pytest.fixture
def project(library):
    return projects.open("memory")


@pytest.mark.parametrize("manager, cls", [("embeddings_snapshots", EmbeddingsSnapshot),
                                          ("timeseries_snapshots", TimeseriesSnapshot)])
def test_create_announces_nothing_and_keeps_own_store(project, event_names, session, manager, cls):
    event_names.clear()
    first = getattr(project, manager).create(name="e", dataset=object())
    second = getattr(project, manager).create(name="e", dataset=object())
    assert first.store is not second.store and first != first and first != second
    assert (first.id, first.pipeline_id, first.run_id, first.status) == (None, None, None, SnapshotStatus.INITIAL)
    with quor_pipeline_details("p", run_id="r"):
        ambient = getattr(project, manager).create(name="t", dataset=object())
        given = getattr(project, manager).create(name="t", dataset=object(),
                                                 pipeline_details=PipelineDetails(name="q", run_id="t"))
    assert (ambient.pipeline_id, ambient.run_id, given.pipeline_id, given.run_id) == ("p", "r", "q", "t")
    assert event_names == [] and ambient.project is project
    with pytest.raises(TypeError):
        getattr(project, manager).create("e", object())
    record = {"id": "a", "name": "n", "status": 1, "pipeline_id": None, "run_id": None}
    rebuilt = cls.from_json(record, project)
    assert rebuilt.status == 1 and rebuilt == cls.from_json({**record, "name": "m"}, project)
    assert hash(rebuilt) == hash("a") and rebuilt != object()
    with pytest.raises(KeyError):
        cls.from_json({k: v for k, v in record.items() if k != "run_id"}, project)


def test_embeddings_scan_needs_a_comparison(project):
    snapshot = project.embeddings_snapshots.create(name="e", dataset=object())
    with pytest.raises(ValueError, match=NEEDS_COMPARISON):
        snapshot.scan_drift_metrics()


def test_embeddings_scan_finds_drift_between_its_datasets(project, event_names):
    from quor_lumbrel.core.datasets.pandas import PandasEmbeddingsDataset
    base = np.random.default_rng(2).normal(size=(60, 4))
    embeddings = lambda m: PandasEmbeddingsDataset(pd.DataFrame(m, columns=list("abcd")).assign(item_id=range(len(m))))
    names = {}
    for shift in (0.0, 2.0):
        snapshot = project.embeddings_snapshots.create(name="e", dataset=embeddings(base),
                                                       comparison_dataset=embeddings(base + shift))
        event_names.clear()
        segments, issues, aggregates = snapshot.scan_drift_metrics()
        names[shift] = list(issues["name"]) if len(issues) else []
        assert len(aggregates) == 2 and event_names == []
    # By default only values under the lower bounds (0.5) are issues.
    assert names == {0.0: ["encoding_drift_below_threshold"], 2.0: ["hypercube_iou_below_threshold"]}


def test_timeseries_scan_returns_frames_and_stores_nothing(project, event_names, session):
    series = pd.Series([3.0, 4.0, 2.0, 5.0, 6.0] * 4, index=pd.date_range("2024-01-01", periods=20), name="sales")
    snapshot = project.timeseries_snapshots.create(name="t", dataset=PandasTimeSeriesDataset(series, "sales"))
    event_names.clear()
    segments, issues, aggregates = snapshot.scan_timeseries_metrics()
    assert len(segments) == 1 and len(aggregates) and event_names == []
    assert list(issues.columns)[:2] == ["name", "feature"]
    with pytest.raises(TypeError):
        snapshot.scan_timeseries_metrics(dataset=object())


def recommender_scores(strings=False):
    rng = np.random.default_rng(3)
    users, items = np.repeat(np.arange(6), 4), np.tile(np.arange(4), 6)
    frame = pd.DataFrame({"user_id": users, "item_id": items,
                          "recommendation_score": rng.uniform(1, 5, len(users)).round(1),
                          "engagement_score": rng.uniform(1, 5, len(users)).round(1)})
    if strings:
        frame["recommendation_score"] = frame["recommendation_score"].astype(str)
    return PandasRecommenderDataset(user_item_engagement_scores=frame, item_metadata=None)


def test_recommender_snapshots_get_an_id_and_store_their_scans(project, event_names):
    manager = project.recommender_snapshots
    with quor_pipeline_details("p", run_id="r"):
        first = manager.create(name="r", dataset=recommender_scores(), pipeline_id="mine")
    second = manager.create(name="r", dataset=recommender_scores())
    assert first.id and second.id and first.id != second.id and first.store is not second.store
    assert (first.pipeline_id, first.run_id, second.pipeline_id) == ("mine", "r", None)
    with pytest.raises(TypeError):
        manager.create(name="r", dataset=object(), colour="red")
    event_names.clear()
    segments, issues, aggregates = first.scan_accuracy_metrics(k=2)
    assert len(segments) == 1 and len(aggregates)
    assert event_names.count(Events.SCAN_STARTED) == 1 and event_names.count(Events.SCAN_FINISHED) == 1
    second.scan_accuracy_metrics(10, k=2)
    # Each snapshot numbers its own scans, readable through the project.
    for snapshot in (first, second):
        stored = project.snapshots.get_by_id(snapshot.id).get_all_scans()
        assert [(s.name, s.type, s.status) for s in stored] == [("Scan 1", "RECOMMENDER METRICS",
                                                                 ScanStatus.COMPLETED)]


def test_recommender_scan_failing_after_start_is_recorded_failed(project):
    snapshot = project.recommender_snapshots.create(name="bad", dataset=recommender_scores(strings=True))
    with pytest.raises(TypeError):
        snapshot.scan_accuracy_metrics()
    [stored] = project.snapshots.get_by_id(snapshot.id).get_all_scans()
    assert stored.status == ScanStatus.FAILED


def test_recommender_scan_runs_with_the_defaults_it_shows(project, session):
    import inspect
    from quor_lumbrel.core.db.models import Scan as ScanRecord
    from quor_lumbrel.core.snapshots import RecommenderSnapshot
    snapshot = project.recommender_snapshots.create(name="r", dataset=recommender_scores())
    limit = inspect.signature(RecommenderSnapshot.scan_accuracy_metrics).parameters["issue_storage_limit"]
    assert (limit.kind, limit.default) == (limit.POSITIONAL_OR_KEYWORD, 10000)
    snapshot.scan_accuracy_metrics(k=2)
    snapshot.scan_accuracy_metrics(3, k=2)
    stored = {row.name: row.config.config for row in session.query(ScanRecord).filter_by(snapshot_id=snapshot.id)}
    assert stored == {"Scan 1": {"scan_accuracy_metrics": {"issue_storage_limit": 10000, "extras": {"k": 2}}},
                      "Scan 2": {"scan_accuracy_metrics": {"issue_storage_limit": 3, "extras": {"k": 2}}}}
    for args, kwargs in (((3, 4), {}), ((3,), {"issue_storage_limit": 4})):   # refused before the scan starts
        with pytest.raises(TypeError):
            snapshot.scan_accuracy_metrics(*args, **kwargs)
    assert len(stored) == len(session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).all())


@pytest.mark.parametrize("as_", [list, pd.DataFrame, np.asarray, pd.Series])
def test_recommender_scan_takes_later_scores_in_any_form_and_stores_what_json_can_hold(project, session, as_):
    from quor_lumbrel.core.db.models import Scan as ScanRecord
    later = np.random.default_rng(4).uniform(1, 5, 24).round(1)
    given = {list: later.tolist(), pd.DataFrame: pd.DataFrame({"score": later}), np.asarray: later,
             pd.Series: pd.Series(later, name="score")}[as_]
    snapshot = project.recommender_snapshots.create(name="drift", dataset=recommender_scores())
    segments, issues, aggregates = snapshot.scan_accuracy_metrics(metric_filter=["prediction_drift"], pred_test=given)
    assert sorted(aggregates["name"]) == ["prediction_drift_above_threshold", "prediction_drift_below_threshold"]
    [stored] = session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).all()
    assert stored.status == ScanStatus.COMPLETED
    extras = {"metric_filter": ["prediction_drift"]}
    if as_ is list:   # a value JSON cannot write is left out of the record, as a parameter's is
        extras["pred_test"] = later.tolist()
    assert stored.config.config == {"scan_accuracy_metrics": {"issue_storage_limit": 10000, "extras": extras}}
