"""Scans and their results in the library database."""
import datetime as dt

import pytest
import sqlalchemy as sa

from quor_lumbrel.core.db.models import (Issue, IssueAggregate, Metric, Scan, ScanConfig, ScanStatus, ScanType, Segment,
                                         Snapshot)
from quor_lumbrel.core.db.models.scan import SCAN_TYPE_MAP

UTC = dt.timezone.utc


@pytest.fixture
def snapshot(session):
    row = Snapshot(name="s")
    session.add(row)
    session.commit()
    return row


def started(session, snapshot, kind="ACCURACY METRICS", **kw):
    """A scan row as the start of a scan stores it."""
    found = session.scalars(sa.select(ScanType).where(ScanType.name == kind)).one_or_none() or ScanType(name=kind)
    number = session.query(Scan).filter(Scan.snapshot_id == snapshot.id).count() + 1
    row = Scan(name=f"Scan {number}", snapshot_id=snapshot.id, start_time=dt.datetime.now(UTC),
               status=ScanStatus.STARTED, type=found, **kw)
    session.add(row)
    session.commit()
    return row


def test_start_stores_a_started_row_and_reuses_its_type(session, snapshot):
    first = started(session, snapshot)
    second = started(session, snapshot)
    other = started(session, snapshot, kind="DRIFT METRICS")
    assert [first.name, second.name, other.name] == ["Scan 1", "Scan 2", "Scan 3"]
    assert session.query(ScanType).count() == 2 and first.type is second.type
    assert session.execute(sa.text("select status from scan where id = :i"), {"i": first.id}).scalar() == "STARTED"
    assert first.modified is None and first.end_time is None and first.log is None and first.meta is None
    assert snapshot.scans == [first, second, other]


def test_finish_stores_results_config_and_times_in_one_commit(session, snapshot):
    scan = started(session, snapshot)
    parent = Segment(name="all", business_rule="r", volume=10, volume_percent_total=1.0, metric_tag="::")
    child = Segment(name="young", business_rule="age < 30", parent=parent, metric_tag=":accuracy:")
    scan.end_time = dt.datetime.now(UTC)
    scan.status = ScanStatus.FAILED
    scan.segments = [parent, child]
    scan.metrics = [Metric(name="accuracy", value=0.8), Metric(name="dp", privileged=0.8, unprivileged=0.6)]
    scan.issues = [Issue(issue="accuracy_below_threshold", segment=child, feature="", value="", lower_threshold=0.9)]
    scan.issuesaggregate = [IssueAggregate(issue_name="x", feature_count=2, params=["f1", "f2"])]
    scan.config = ScanConfig(config={"threshold": (0.1, float("nan"))})
    session.add(scan)
    session.commit()
    session.expire_all()
    assert scan.status is ScanStatus.FAILED and scan.modified is not None
    assert child.parent_id == parent.id and parent.children == [child] and child.scan_id == scan.id
    assert scan.issues[0].segment_id == child.id and scan.issues[0].scan_id == scan.id
    assert scan.issuesaggregate[0].params == ["f1", "f2"] and scan.issuesaggregate[0].feature_count == 2.0
    assert sorted((m.name, m.value, m.privileged, m.unprivileged) for m in scan.metrics) == [
        ("accuracy", 0.8, None, None), ("dp", None, 0.8, 0.6)]
    assert scan.config.config == {"threshold": [0.1, "nan"]} and scan.config.scan_id == scan.id


def test_a_finished_scan_is_never_left_started(session, snapshot):
    scan = started(session, snapshot)
    scan.end_time = dt.datetime.now(UTC)  # the finish of a class scan writes no status
    session.commit()
    assert scan.status is ScanStatus.COMPLETED
    assert session.execute(sa.text("select status from scan")).scalar() == "COMPLETED"


def test_scan_times_are_stored_as_utc_and_durations_mix_stored_and_fresh_times(session, snapshot, database_url):
    if database_url.startswith("postgresql"):
        session.execute(sa.text("SET TIME ZONE 'Asia/Tokyo'"))
    start = dt.datetime(2024, 1, 1, 12, 0, tzinfo=dt.timezone(dt.timedelta(hours=2)))
    scan = Scan(name="Scan 1", snapshot=snapshot, start_time=start)
    session.add(scan)
    session.commit()
    session.expire_all()
    assert scan.start_time == dt.datetime(2024, 1, 1, 10, 0)  # read back naive
    scan.end_time = dt.datetime(2024, 1, 1, 10, 0, 2, 500000, tzinfo=UTC)  # fresh and aware
    assert scan.duration == 2.5
    session.commit()
    session.expire_all()
    assert scan.duration == 2.5


@pytest.mark.parametrize("start, end, seconds", [
    (None, None, 0), (dt.datetime(2024, 1, 1, 10), None, 0), (None, dt.datetime(2024, 1, 1, 10), 0),
    (dt.datetime(2024, 1, 1, 10), dt.datetime(2024, 1, 1, 10, 0, 2, 500000), 2.5),
    (dt.datetime(2024, 1, 1, 10, 0, 5), dt.datetime(2024, 1, 1, 10), -5.0),
])
def test_duration(start, end, seconds):
    assert Scan(start_time=start, end_time=end).duration == seconds


def test_segment_text_form_and_type_map():
    assert repr(Segment(id="abc", scan_id="xyz", business_rule="r", volume_percent_total=0.25)) == \
        "<Segment abc: xyz r 0.25>"
    assert repr(Segment()) == "<Segment None: None None None>"
    assert len(SCAN_TYPE_MAP) == 11 and SCAN_TYPE_MAP["DRIFT METRICS"] == "Drift" and "SPARSITY" not in SCAN_TYPE_MAP
    assert list(SCAN_TYPE_MAP)[:2] == ["ACCURACY METRICS RCA", "ACCURACY METRICS"]
    assert [m.value for m in ScanStatus] == ["started", "completed", "failed"]
