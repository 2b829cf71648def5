import dataclasses
import math
from types import SimpleNamespace as N

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from quor_lumbrel.core.db.events import Events, handle_event
from quor_lumbrel.core.db.models import Scan, ScanStatus
from quor_lumbrel.core.issues import Issue, IssueAggregate, IssueBuilder, SegmentBuilder
from quor_lumbrel.core.snapshots.snapshot_scans.abstract_scan import DEFAULT_ISSUE_LIMIT, output_to_dataframe
from quor_lumbrel.core.snapshots.snapshot_scans.accuracy_scans import AccuracyMetricScan
from quor_lumbrel.core.snapshots.snapshot_scans.scan_results import ScanResult
from quor_lumbrel.core.snapshots.types import SnapshotScanType
from quor_lumbrel.core.snapshot_stage import SnapshotStage, SnapshotStatus


class StubDataset:
    """What the snapshot-created handler reads of a dataset."""
    all_feature_names, target_name, prediction_name, has_predictions = ["x"], "y", "pred", True
    date_feature_names, id_feature_names = [], []
    name, id, overall_checksum = "d", "ds-d", "c0ffee"

    def histogram(self, feature_name, bins=15):
        return [[feature_name], [bins]]


@pytest.fixture
def snap(session):
    """A snapshot stored in the library database; its dataset is then swapped for a real one."""
    project = N(id=None, name="p", _selection_criteria=None, run_validated=False)
    handle_event(Events.PROJECT_CREATED, project)
    s = N(id=None, name="s", dataset=StubDataset(), comparison_dataset=None, model=None, project=project,
          stage=SnapshotStage.PRE_PRODUCTION, status=SnapshotStatus.INITIAL, significant_features=["x"],
          pipeline_id=None, run_id=None, generate_data_profiles=False, bias_params=None)
    handle_event(Events.SNAPSHOT_CREATED, s)
    rng = np.random.default_rng(4)
    df = pd.DataFrame({"x": rng.normal(size=200), "y": rng.integers(0, 2, 200)})
    df["pred"] = np.where(rng.random(200) < .6, df.y, 1 - df.y)
    s.dataset = SimpleDatasetBuilder.dataset(features=df, label="y", prediction="pred", register_creation=False)
    return s


def stored(session, record):
    session.expire_all()
    return session.get(Scan, record.id)


def test_scan_is_stored_between_its_events(session, snap, seen):
    segs, issues, aggs = AccuracyMetricScan.scan(snap, thresholds={"accuracy": (0.9, 1.0)}, unknown_option=1)
    kinds = [e for e, *_ in seen]
    started, finished = kinds.index(Events.SCAN_STARTED), kinds.index(Events.SCAN_EXECUTION_FINISHED)
    assert started < finished
    assert seen[started][-1] is SnapshotScanType.ACCURACY_METRICS and seen[finished][-1] == "scan_accuracy_metrics"
    record = seen[finished][2]
    row = stored(session, record)
    assert (row.status, row.type.name) == (ScanStatus.COMPLETED, "ACCURACY METRICS") and row.end_time is not None
    assert [i.issue for i in row.issues] == list(issues.name) == ["accuracy_below_threshold"]
    assert sorted(m.name for m in row.metrics) == ["accuracy", "true_neg_rate", "true_pos_rate"]
    assert [a.issue_name for a in row.issuesaggregate] == list(aggs.name)
    assert list(aggs.name) == ["accuracy_below_threshold", "true_pos_rate_below_threshold",
                               "true_neg_rate_below_threshold"]
    assert list(issues.columns) == [f.name for f in dataclasses.fields(Issue)] and issues.threshold[0] == (0.9, 1.0)
    assert segs.tags[0] == {"accuracy", "true_pos_rate", "true_neg_rate"}


def test_a_failing_scan_is_recorded_failed(session, snap, seen):
    snap.dataset = N(has_predictions=False)  # and no model: the precondition fails
    with pytest.raises(ValueError, match="has no model"):
        AccuracyMetricScan.scan(snap)
    record = next(a[1]["scan"] for e, *a in seen if e is Events.SCAN_STARTED)
    row = stored(session, record)
    assert row.status == ScanStatus.FAILED and row.end_time is not None and row.issues == []
    assert Events.SCAN_EXECUTION_FINISHED not in [e for e, *_ in seen]
    # every call makes its own record
    with pytest.raises(ValueError):
        AccuracyMetricScan.scan(snap)
    assert session.query(Scan).count() == 2


def test_scan_without_a_start_handler_fails_before_execute(snap, monkeypatch):
    calls = []
    monkeypatch.setattr(AccuracyMetricScan, "execute", classmethod(lambda cls, **kw: calls.append(kw)))
    from quor_lumbrel.core.db.events import EVENT_HANDLERS
    monkeypatch.setitem(EVENT_HANDLERS, Events.SCAN_STARTED, type(EVENT_HANDLERS[Events.SCAN_STARTED])())
    with pytest.raises(KeyError, match="scan"):
        AccuracyMetricScan.scan(snap)
    assert calls == []


def metric(): ...


def test_output_to_dataframe_copies_records_in_field_order():
    mask = [True, False]
    seg = SegmentBuilder().reset().add_name("s").add_tag({"t"}).add_business_rule("r").add_mask(mask).build()
    issue = IssueBuilder().reset().add_issue_name("n").add_metric(metric, 0.2).add_segment("s").build()
    agg = IssueAggregate(name="n", metric=metric, threshold=(0.0, 1.0))
    agg.add_issue_found(issue)
    segs, issues, aggs = output_to_dataframe(ScanResult(segments=[seg], issues=[issue, issue], aggregate_issues=[agg],
                                                        metrics={"m": 1.0}))
    assert list(segs.columns) == ["name", "business_rule", "mask", "tags", "is_global", "number_of_samples",
                                  "total_number_of_samples", "raw_business_rule", "parent_segment_business_rule"]
    assert segs["mask"][0] == mask and segs["mask"][0] is not seg.mask and segs.tags[0] == {"t"}
    assert list(issues.index) == [0, 1] and issues.metric[1] is metric and math.isnan(issues.measure_value[0])
    assert aggs.features[0] == set() and aggs.segments[0] == {"s"} and aggs.threshold[0] == (0.0, 1.0)
    empty = output_to_dataframe(ScanResult(segments=[seg], issues=[], aggregate_issues=[], metrics={}))
    # empty lists give frames without rows but with their records' columns
    assert len(empty[0]) == 1 and list(empty[1].columns) == list(issues.columns) and len(empty[1]) == 0
    assert list(empty[2].columns) == list(aggs.columns) and len(empty[2]) == 0
    assert DEFAULT_ISSUE_LIMIT == 10000


@pytest.mark.parametrize("value", [
    [True, False, np.bool_(True)],
    [[True], [False]],  # nested: the inner lists are copied too
    {"a", "b"},
    {("a", 1)},
    (0.0, 1.0),
    ([1], [2]),
    {"k": [1, 2]},
])
def test_output_to_dataframe_cells_are_deep_copies(value):
    issue = IssueBuilder().reset().add_issue_name("n").add_segment("s").build()
    issue = dataclasses.replace(issue, value=value)
    cell = output_to_dataframe(ScanResult(segments=[], issues=[issue], aggregate_issues=[], metrics={}))[1].value[0]
    assert type(cell) is type(value) and cell == value

    def mutable_parts(v):
        if isinstance(v, (list, dict, set)):
            yield v
        for item in (v.values() if isinstance(v, dict) else v if isinstance(v, (list, tuple, set)) else ()):
            yield from mutable_parts(item)

    assert not {id(p) for p in mutable_parts(cell)} & {id(p) for p in mutable_parts(value)}
