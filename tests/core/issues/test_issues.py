import dataclasses
import math

import numpy as np
import pandas as pd
import pytest

import quor_lumbrel.core.issues as I
from quor_lumbrel.core.issues import (DataIssue, DataIssueBuilder, Issue, IssueAggregate, IssueBuilder, Segment,
                                      SegmentBuilder, find_segment_parent)

ISSUE_COLUMNS = ["name", "feature", "segment", "measure", "measure_value", "metric", "metric_value", "threshold",
                 "value", "record", "error_overview", "impact_analysis", "recommended_actions", "potential_causes"]


def test_package_exports_in_order():
    assert I.__all__ == ["Issue", "IssueAggregate", "IssueBuilder", "Segment", "SegmentBuilder",
                         "find_segment_parent", "DataIssue", "DataIssueBuilder", "DEFAULT_ISSUE_LIMIT"]
    assert I.DEFAULT_ISSUE_LIMIT == 10000
    assert Issue.__module__ == "quor_lumbrel.core.issues.issues"
    assert DataIssue.__module__ == "quor_lumbrel.core.issues.data_issues"
    for cls in (Issue, IssueAggregate, Segment, DataIssue):
        assert dataclasses.is_dataclass(cls)


def test_builder_defaults_chain_and_repeat_builds():
    b = IssueBuilder()
    i = b.add_issue_name("acc_below_threshold").add_upper_threshold(0.8).add_lower_threshold(0.2).build()
    assert i.threshold == (0.2, 0.8)
    assert (i.feature, i.segment, i.measure, i.metric) == (None, None, None, None)
    assert math.isnan(i.measure_value) and math.isnan(i.metric_value)
    assert b.build() == i and b.build() is not i and hash(b.build()) == hash(i)
    assert IssueBuilder().add_issue_name("x").build().threshold == (0.0, 1.0)
    b.add_threshold((0.1, 0.3)).reset()
    assert (b.issue_name, b.threshold, b.value) == (None, (0.0, 1.0), None)


def test_builder_fills_every_field():
    def measure(x, y):
        return 0.0

    causes = {"drift": 0.4}
    i = (IssueBuilder().add_issue_name("n").add_feature_name("f").add_segment("s").add_measure(measure, 0.3)
         .add_metric("accuracy", 0.9).add_threshold((0.1, 0.95)).add_value([1]).add_record({"r": 1})
         .add_error_overview("e").add_impact_analysis("i").add_recommended_actions("a").add_potential_causes(causes)
         .build())
    assert [getattr(i, f) for f in ISSUE_COLUMNS] == ["n", "f", "s", measure, 0.3, "accuracy", 0.9, (0.1, 0.95), [1],
                                                      {"r": 1}, "e", "i", "a", causes]
    again = IssueBuilder.from_issue(i).build()
    assert [getattr(again, f) for f in ISSUE_COLUMNS[:8]] == [getattr(i, f) for f in ISSUE_COLUMNS[:8]]
    assert (again.value, again.record, again.potential_causes) == (None, None, None)


@pytest.mark.parametrize("kwargs, message", [
    (dict(name="", threshold=(0, 1)), "The issue must have an non-empty name."),
    (dict(name=None, threshold=None), "The issue must have an non-empty name."),
    (dict(name="n"), "The issue must have a threshold."),
    (dict(name="n", threshold=(0.9, 0.1)), "The lower threshold cannot be greater than the upper threshold."),
    # zero is an end like any other
    (dict(name="n", threshold=(0.5, 0.0)), "The lower threshold cannot be greater than the upper threshold."),
    (dict(name="n", threshold=(0.0, -1.0)), "The lower threshold cannot be greater than the upper threshold."),
])
def test_validation(kwargs, message):
    with pytest.raises(ValueError, match=message):
        Issue(feature=None, segment=None, **kwargs)


@pytest.mark.parametrize("threshold", [(0.5, 0.5), (0.0, 0.0), (None, 0.3), (float("nan"), 0.1), (-1.0, 0.0)])
def test_thresholds_accepted(threshold):
    assert Issue(name="n", feature=None, segment=None, threshold=threshold).threshold == threshold


def test_builder_errors_leave_the_builder_unchanged():
    b = IssueBuilder().add_threshold(None)
    with pytest.raises(TypeError):
        b.add_upper_threshold(0.5)
    assert b.threshold is None
    with pytest.raises(ValueError, match="non-empty name"):
        IssueBuilder().build()


def test_issue_is_frozen_and_hashes_with_unhashable_fields():
    a = IssueBuilder().add_issue_name("n").add_potential_causes({"x": 1.0, "y": 2.0}).add_value([1, {2}]).build()
    b = IssueBuilder().add_issue_name("n").add_potential_causes({"y": 2.0, "x": 1.0}).add_value([1, {2}]).build()
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert IssueBuilder().add_issue_name("n").add_record(np.arange(3)).build().__hash__() is not None
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.name = "m"
    assert a != ("n",) and a != IssueBuilder().add_issue_name("m").build()


def test_issues_table_has_every_field_as_a_column():
    issues = [IssueBuilder().add_issue_name(n).build() for n in "ab"]
    frame = pd.DataFrame(issues)
    assert list(frame.columns) == ISSUE_COLUMNS and frame["potential_causes"].isna().all()


def test_aggregate_counts_found_and_tested_issues():
    a, fresh = IssueAggregate(name="k"), IssueAggregate(name="k")
    assert a == fresh and a.features is not fresh.features and a.threshold == (0.0, 1.0)
    a.add_issue_tested()
    a.add_issue_found(IssueBuilder().add_issue_name("other").add_feature_name("zz").build())
    assert (a.total_issues_tested, a.issues_found, a.features) == (1, 0, set())
    for s in ("s1", "s2"):
        a.add_issue_found(IssueBuilder().add_issue_name("k").add_feature_name("f").add_segment(s)
                          .add_metric("acc", 0.1).build())
    a.add_issue_found(IssueBuilder().add_issue_name("k").build())
    assert (a.total_issues_tested, a.issues_found, a.features, a.segments) == (4, 3, {"f"}, {"s1", "s2"})
    assert a.metric is None  # the last found issue had none
    assert a != fresh and hash(a) == hash(fresh) == hash("k")
    assert list(pd.DataFrame([a]).columns) == ["name", "metric", "measure", "features", "segments",
                                              "total_issues_tested", "issues_found", "threshold"]


def test_segment_builder_defaults_and_counts():
    e = SegmentBuilder().build()
    assert (e.name, e.raw_business_rule, e.parent_segment_business_rule, e.mask, e.tags) == (None, None, None, [], set())
    assert (e.volume, e.volume_percent_total) == (0, 0.0)
    s = SegmentBuilder().add_number_of_samples(500).add_mask([True, False, True]).add_total_number_of_samples(10).build()
    assert (s.number_of_samples, s.volume, s.volume_percent_total) == (2, 2, pytest.approx(2 / 3))
    assert SegmentBuilder().add_mask([]).add_number_of_samples(500).build().number_of_samples == 500
    kept = SegmentBuilder().add_number_of_samples(7).add_mask(None).add_total_number_of_samples(14).build()
    assert (kept.volume, kept.volume_percent_total) == (7, 0.5)
    b = SegmentBuilder()
    with pytest.raises(TypeError):
        b.add_mask("x > 1")
    assert (b.mask, b.number_of_samples) == ([], 0)
    tags = {"a"}
    t = SegmentBuilder().add_tag({"x"}).add_tag(tags).build()
    assert t.tags is tags


@pytest.mark.parametrize("args, volume, share", [
    (("all", "all", None, set(), True, 1000, 4000), 1000, 0.25),
    (("all", "all", [], set(), True, 1000), 1000, 1.0),
    (("all", "all", [False, True], set(), True, 7), 7, 1.0),
    (("c", "r", "x > 1", set(), False, 3, 12), 3, 0.25),
    (("c", "r", np.array([True, False, True, True]), set(), False, 99), 3, 0.75),
    (("c", "r", [1, 0, 1, 0], set()), 2, 0.5),
])
def test_segment_volume(args, volume, share):
    s = Segment(*args)
    assert s.volume == volume and s.volume_percent_total == share


def test_segment_volume_of_random_masks_equals_numpy():
    rng = np.random.default_rng(1)
    for n in (1, 17, 10_000):
        mask = rng.random(n) < 0.3
        s = Segment("c", "r", mask, set())
        assert s.volume == np.count_nonzero(mask)
        assert s.volume_percent_total == np.count_nonzero(mask) / n
        assert Segment("c", "r", mask[::3], set()).volume == np.count_nonzero(mask[::3])
        assert Segment("c", "r", pd.Series(mask), set()).volume == np.count_nonzero(mask)
        assert SegmentBuilder().add_mask(pd.Series(mask)).number_of_samples == np.count_nonzero(mask)
        assert Segment("c", "r", mask.astype("int8"), set()).volume == np.count_nonzero(mask)


def test_segment_share_without_total_divides_by_zero():
    with pytest.raises(ZeroDivisionError):
        Segment("c", "r", "x > 1", set()).volume_percent_total


def test_segments_with_array_masks_compare_and_hash():
    a = Segment("a", "r", np.array([True, False]), {"t"})
    b = Segment("a", "r", np.array([True, False]), {"t"})
    assert a == b and hash(a) == hash(b)
    assert a != Segment("a", "r", np.array([True, True]), {"t"})
    assert a != Segment("a", "r", np.array([True, False, False]), {"t"})
    assert Segment("a", "r", [True], set()) == Segment("a", "r", [True], set())
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.mask = None
    a.tags.add("u")
    assert b.tags == {"t"} and "u" in a.tags


def test_find_segment_parent():
    e = SegmentBuilder().build()
    p1, p2 = (Segment(n, "r", None, set(), raw_business_rule="R") for n in "pq")
    child = Segment("c", "r", None, set(), parent_segment_business_rule="R")
    assert find_segment_parent(child, [e, p1, p2]) is p1
    assert find_segment_parent(child, []) is None
    assert find_segment_parent(e, [e]) is None
    selfish = Segment("s", "r", None, set(), raw_business_rule="R", parent_segment_business_rule="R")
    assert find_segment_parent(selfish, [selfish, p1]) is selfish


def test_data_issue_and_builder():
    d = DataIssue("n", "f", "v", "s")
    assert (d.value, d.segment) == ("v", "s")
    assert DataIssueBuilder().build() == DataIssue(None, None, None, None)
    b = DataIssueBuilder().add_issue_name("missing").add_feature_name("age").add_segment("all").add_value("")
    assert b.build() == DataIssue(name="missing", feature="age", value="", segment="all") and b.build() is not b.build()
    with pytest.raises(dataclasses.FrozenInstanceError):
        d.value = 1
    assert [f.name for f in dataclasses.fields(DataIssue)] == ["name", "feature", "value", "segment"]


def test_records_pickle_and_keep_their_function_references():
    import pickle

    from quor_lumbrel.core.measures import pearsons
    from quor_lumbrel.core.metrics.accuracy import accuracy

    issue = IssueBuilder().add_issue_name("n").add_measure(pearsons, 0.3).add_metric(accuracy, 0.2).build()
    again = pickle.loads(pickle.dumps(issue))
    assert again == issue and again.measure is pearsons and again.metric is accuracy
    assert dataclasses.asdict(issue)["measure"] is pearsons
    for record in (Segment("a", "b", [True], {"x"}), IssueAggregate(name="k"), DataIssue("n", "f", 1.5, "s")):
        assert pickle.loads(pickle.dumps(record)) == record
