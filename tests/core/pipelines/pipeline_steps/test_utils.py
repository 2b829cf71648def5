import numpy as np
import pytest

from quor_lumbrel.core.algorithms.segment_types import SegmentSummary
from quor_lumbrel.core.issues import IssueAggregate
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.pipelines.pipeline_steps.utils import update_segments


def psi(): ...


def accuracy(): ...


ALL = {
    "all": SegmentSummary(np.ones(4, bool), 0.1, 4, 4),
    "`a` <= 1.0": SegmentSummary(np.array([1, 1, 0, 0], bool), 0.9, 3, 4, "`a` <= 1.0", ""),
    "`a` > 1.0": SegmentSummary(None, 0.95, 2, 4, "`a` > 1.0", ""),
}
CRITICAL = {"`a` <= 1.0": ALL["`a` <= 1.0"], "`a` > 1.0": ALL["`a` > 1.0"]}
RULES = {0: "all", 1: "`a` <= 1.0", 2: "`a` > 1.0"}


def run(pipeline, aggregate_name="drift", **kw):
    agg = IssueAggregate(name=aggregate_name)
    update_segments(dict.fromkeys(RULES), RULES, ALL, CRITICAL, pipeline, "drift", (0.0, 0.5),
                    issue_aggregate=agg, **kw)
    return agg


def test_segments_issues_and_tally():
    p = Pipeline(name="u")
    agg = run(p, feature="a", measure=psi)
    # the summary's sample count wins over the mask's count; a dataset-tree summary has no mask
    assert [(g.name, g.tags, g.is_global, g.number_of_samples, g.raw_business_rule) for g in p.segments] == [
        (0, {"psi"}, False, 4, ""), (1, {"psi"}, False, 3, "`a` <= 1.0"), (2, {"psi"}, False, 2, "`a` > 1.0")]
    assert p.segments[2].mask is None
    assert [(i.segment, i.measure_value, i.threshold, i.feature, i.measure) for i in p.issues] == [
        (1, 0.9, (0.0, 0.5), "a", psi), (2, 0.95, (0.0, 0.5), "a", psi)]
    assert (agg.total_issues_tested, agg.issues_found, agg.features, agg.segments) == (3, 2, {"a"}, {1, 2})


def test_repeated_rules_merge_and_name_the_listed_segment():
    p = Pipeline(name="u")
    run(p, metric=accuracy, measure=psi)
    update_segments({7: None}, {7: "`a` > 1.0"}, ALL, CRITICAL, p, "other", (0.0, 0.5), metric=psi)
    assert len(p.segments) == 3 and p.segments[2].tags == {"accuracy", "psi"}
    last = p.issues[-1]
    assert (last.name, last.segment, last.metric, last.metric_value) == ("other", 2, psi, 0.95)
    assert (p.issues[0].metric, p.issues[0].measure, p.issues[0].metric_value) == (accuracy, psi, 0.9)


@pytest.mark.parametrize("limit,aggregate_name,found,issues", [(1, "drift", 2, 1), (10, "elsewhere", 0, 2)])
def test_limit_and_foreign_aggregate(limit, aggregate_name, found, issues):
    p = Pipeline(name="u", issue_storage_limit=limit)
    agg = run(p, aggregate_name=aggregate_name)
    assert (agg.issues_found, len(p.issues), agg.total_issues_tested) == (found, issues, 3 if found else 1)
    assert all(s.tags == set() for s in p.segments) and np.isnan(p.issues[0].metric_value)


def test_bad_threshold_stops_at_first_critical_segment():
    p = Pipeline(name="u")
    with pytest.raises(ValueError, match="lower threshold cannot be greater"):
        update_segments(dict.fromkeys(RULES), RULES, ALL, CRITICAL, p, "x", (0.9, 0.1))
    assert len(p.segments) == 2 and p.issues == []
