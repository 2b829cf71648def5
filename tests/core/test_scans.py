import dataclasses
import datetime as dt
from types import SimpleNamespace as NS

import pytest

from quor_lumbrel.core.scans import Aggregate, Issue, Scan, Segment, populate_record

T0 = dt.datetime(2024, 1, 1)


def seg_row(**kw):
    base = dict(name="s1", business_rule="`a` > 1", volume=25.0, volume_percent_total=0.25, metric_tag="t1:t2")
    return NS(**{**base, **kw})


def scan_row(**kw):
    base = dict(id="abc", name="scan", created=T0, modified=None, start_time=T0, end_time=None, status="started",
                log="", meta={"k": 1}, type=NS(name="ACCURACY METRICS"), segments=[seg_row()], issues=[],
                issuesaggregate=[])
    return NS(**{**base, **kw})


def test_from_record_copies_rows_in_order():
    issue = NS(issue="drift", feature="a", metric="acc", metric_value=0.5, measure="psi", measure_value=0.2,
               lower_threshold=0.0, upper_threshold=0.1, value="v", record="r")
    agg = NS(issue_name="drift", feature_count=1.0, segment_count=2.0, issues_tested_count=3.0,
             issues_found_count=1.0, metric="acc", measure="psi", lower_threshold=None, upper_threshold=0.1)
    s = Scan.from_record(scan_row(segments=[seg_row(), seg_row(name="s2")], issues=[issue], issuesaggregate=[agg]))
    assert s.type == "ACCURACY METRICS" and s.end_time is None and s.meta == {"k": 1}
    assert [x.name for x in s.segments] == ["s1", "s2"]
    assert s.segments[0] == Segment(name="s1", business_rule="`a` > 1", volume=25.0, volume_percent_total=0.25,
                                    metric_tag="t1:t2")
    assert s.issues == [Issue(**vars(issue))] and s.aggregates == [Aggregate(**vars(agg))]
    assert [f.name for f in dataclasses.fields(Scan)][-4:] == ["type", "segments", "issues", "aggregates"]
    assert repr(s.segments[0]).startswith("Segment(name='s1', business_rule=")


def test_records_are_frozen_and_empty_lists_convert():
    s = Scan.from_record(scan_row(segments=[]))
    assert (s.segments, s.issues, s.aggregates) == ([], [], [])
    with pytest.raises(dataclasses.FrozenInstanceError):
        s.name = "other"


@pytest.mark.parametrize("row, extra, error", [
    (scan_row(type=None), {}, AttributeError),
    (NS(name="s"), {}, AttributeError),
])
def test_from_record_failures(row, extra, error):
    with pytest.raises(error):
        Scan.from_record(row) if "type" in vars(row) else populate_record(Segment, row, **extra)


def test_populate_record_extra_values_win_and_unknown_fail():
    row = seg_row()
    assert populate_record(Segment, row, metric_tag="z").metric_tag == "z"
    # a field given as an extra value is never read from the row
    assert populate_record(Segment, NS(name="n", business_rule="", volume=1.0, volume_percent_total=0.1),
                           metric_tag=None).metric_tag is None
    with pytest.raises(TypeError):
        populate_record(Segment, row, colour="red")
