"""Embeddings and time-series snapshots: in memory only, one scan each."""
import pandas as pd
import pytest

from quor_lumbrel.core import projects
from quor_lumbrel.core.config import PipelineDetails, quor_pipeline_details
from quor_lumbrel.core.datasets.pandas import PandasTimeSeriesDataset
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


def test_timeseries_scan_returns_frames_and_stores_nothing(project, event_names, session):
    series = pd.Series([3.0, 4.0, 2.0, 5.0, 6.0] * 4, index=pd.date_range("2024-01-01", periods=20), name="sales")
    snapshot = project.timeseries_snapshots.create(name="t", dataset=PandasTimeSeriesDataset(series, "sales"))
    event_names.clear()
    segments, issues, aggregates = snapshot.scan_timeseries_metrics()
    assert len(segments) == 1 and len(aggregates) and event_names == []
    assert list(issues.columns)[:2] == ["name", "feature"]
    with pytest.raises(TypeError):
        snapshot.scan_timeseries_metrics(dataset=object())
