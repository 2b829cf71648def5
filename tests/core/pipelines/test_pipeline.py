import inspect
import logging
import pickle
import re
from types import SimpleNamespace

import pytest

from quor_lumbrel.core.issues import IssueBuilder, SegmentBuilder
from quor_lumbrel.core.pipelines import PipelineState
from quor_lumbrel.core.pipelines.pipeline import Pipeline, _pipelines_by_id
from quor_lumbrel.core.pipelines.step import Step
from quor_lumbrel.core.store import Store


def issue(name="i"):
    return IssueBuilder().add_issue_name(name).build()


def segment(name, rule, tags):
    return SegmentBuilder().add_name(name).add_business_rule(rule).add_tag(set(tags)).build()


class Count(Step):
    def execute(self, log, pipeline):
        pipeline.store.n = pipeline.store.get("n", 0) + 1
        pipeline.add_issue(issue())


class Boom(Step):
    def execute(self, log, pipeline):
        raise ValueError("boom")


def test_step_is_abstract_and_shows_its_class():
    with pytest.raises(TypeError):
        Step()

    class NoExecute(Step):
        pass

    with pytest.raises(TypeError):
        NoExecute()

    class Sub(Count):
        pass

    assert repr(Sub()) == "<Step: Sub>" and repr(Count()) == "<Step: Count>"
    assert Step.execute(Count(), None, None) is None


def test_defaults_and_stores():
    p = Pipeline()
    assert re.fullmatch(r"BasePipeline0\d{3}", p.name) and p.store._pipeline_name == p.name.lower()
    assert (p.state, p.deleted, p.issues, p.segments, p.model, p.parent_id, p.parent, p.issue_storage_limit) == (
        PipelineState.IDLE, False, [], [], None, None, None, 10000)
    assert re.fullmatch(r"BasePipeline0\d{3}", Pipeline(name="", unknown_keyword=1).name)
    given, inherited = Store(), Store()
    assert Pipeline(store=given, inherit_store=inherited).store is given
    inherited.x = 1
    q = Pipeline(inherit_store=inherited)
    q.store.y = 2
    assert q.store.x == 1 and inherited.get("y", None) is None
    assert p.get_metrics_for_pipeline() == {} and p.get_issues().empty
    assert p.log.name == "quor_lumbrel.core.pipelines.pipeline." + p.name
    positional = Pipeline("pos", [Count()], given, None, None, False, 7)
    assert (positional.name, positional.store, positional.record_to_db, positional.issue_storage_limit) == (
        "pos", given, False, 7)
    assert list(inspect.signature(Pipeline.__init__).parameters)[-1] == "kwargs"


def test_subclass_keeps_store_and_model_set_before_init():
    class Sub(Pipeline):
        TYPE = "identify-feature-drift"

        def __init__(self):
            self.store, self.model = Store(), SimpleNamespace(NAME="RF")
            super().__init__()

    s = Sub()
    assert re.fullmatch(r"IdentifyFeatureDriftPipeline0\d{3}", s.name)
    assert s.store._pipeline_name == s.name.lower() and s.get_algorithm_class_name() == "RF"


def test_ids_are_unique_and_parents_resolve():
    a, b = Pipeline(name="a", steps=[Count()]), Pipeline(name="b")
    assert a.id != b.id and a.id > 0 and _pipelines_by_id[a.id] is a
    child = Pipeline(name="c", parent_pipeline=a)
    assert child.parent is a and a.parent is None
    a.model = SimpleNamespace()
    assert child.get_algorithm_class_name() == "Unknown"
    a.model = None
    assert child.get_algorithm_class_name() is None
    # a pipeline never resolves as its own parent, even if given its own id
    a.parent_id = a.id
    assert a.parent is None and a.get_algorithm_class_name() is None


@pytest.mark.parametrize("limit,kept", [(2, 2), (0, 0), (5, 3)])
def test_issue_limit(limit, kept):
    p = Pipeline(issue_storage_limit=limit)
    for k in range(3):
        p.add_issue(issue(f"i{k}"))
    assert [i.name for i in p.issues] == [f"i{k}" for k in range(kept)]


def test_segments_merge_by_rule_and_tags_accumulate():
    p = Pipeline()
    assert p.add_segment(segment("A", "r", {"t1"})) == "A"
    assert p.add_segment(segment("B", "r", {"t2"})) == "A"
    assert p.add_segment(segment("C", "s", {"t3"})) == "C"
    assert [(s.name, s.tags) for s in p.get_segments()] == [("A", {"t1", "t2"}), ("C", {"t3"})]
    # the list is the caller's: a stored segment replaced, the list emptied or another pipeline's segments
    # recorded in between, each rule still merges with the first stored segment of it as the list is now
    p.segments[0] = segment("D", "r", {"t4"})
    assert p.add_segment(segment("E", "r", {"t5"})) == "D"
    other = Pipeline()
    assert [other.add_segment(segment(n, "s", set())) for n in "FG"] == ["F", "F"]
    assert p.add_segment(segment("H", "s", {"t6"})) == "C"
    p.segments.clear()
    assert p.add_segment(segment("I", "s", set())) == "I"
    many = Pipeline()
    names = [many.add_segment(segment(f"m{k}", f"rule {k % 500}", {k})) for k in range(2000)]
    assert names == [f"m{k % 500}" for k in range(2000)]
    assert [s.tags for s in many.segments[:2]] == [{0, 500, 1000, 1500}, {1, 501, 1001, 1501}]
    inherited = Store()
    inherited.tags = ["x"]
    q = Pipeline(inherit_store=inherited)
    q.add_tag("y")
    q.add_tag("y")
    assert inherited.tags == ["x", "y", "y"]


def test_run_shares_store_with_children_and_logs(caplog):
    child = Pipeline(name="child", steps=[Count()], store=Store())
    parent = Pipeline(name="parent", steps=[Count(), child, Count()], issue_storage_limit=1)
    kept = parent.get_issues_output()
    with caplog.at_level(logging.INFO, logger="quor_lumbrel.core.pipelines.pipeline"):
        parent.run()
    assert parent.state is child.state is PipelineState.COMPLETE and child.store is parent.store
    assert parent.store.n == 3 and len(parent.issues) == 1 and len(child.issues) == 1 and kept is parent.issues
    assert child.parent_id == parent.id and child.parent is parent
    assert parent.start_date.tzinfo is not None
    assert [(r.name.rsplit(".", 1)[1], r.getMessage()) for r in caplog.records] == [
        ("parent", "Starting pipeline"), ("parent", "Start Phase child"), ("child", "Starting pipeline"),
        ("child", "Completed pipeline"), ("parent", "Completed Phase child"), ("parent", "Completed pipeline")]
    parent.run()
    assert parent.store.n == 6 and len(parent.issues) == 1


def test_failures():
    empty = Pipeline()
    with pytest.raises(NotImplementedError, match="Pipeline must define steps"):
        empty.run()
    assert empty.state is PipelineState.IDLE and empty.start_date is None
    failing_child = Pipeline(name="c", steps=[Count(), Boom()])
    outer = Pipeline(name="o", steps=[failing_child])
    with pytest.raises(ValueError, match="boom"):
        outer.run()
    assert outer.state is failing_child.state is PipelineState.FAILED and len(failing_child.issues) == 1
    keeps = Pipeline(name="k", steps=[Count()])
    keeps.parent_id = 12345
    Pipeline(name="p", steps=[keeps]).run()
    assert keeps.parent_id == 12345


def test_delete_undelete(caplog):
    a, b, c = Pipeline(name="A"), Pipeline(name="B"), Pipeline(name="C")
    a.child_pipelines.append(b)
    b.child_pipelines.append(c)
    with caplog.at_level(logging.WARNING):
        a.delete()
    assert a.deleted and b.deleted and c.deleted
    assert [r.getMessage() for r in caplog.records] == [
        "Also deleted child pipelines: C", "Also deleted child pipelines: B"]
    assert a.undelete(str(c.id)) is None and a.undelete(-99) is None
    assert a.undelete(c.id) is c and not c.deleted and a.deleted and b.deleted


def test_pickle_round_trip_without_logger():
    p = Pipeline(name="P", steps=[Count()])
    p.store.dataset, p.store.kept = object(), 5
    p.run()
    state = p.__getstate__()
    assert "log" not in state and p.log is not None
    r = pickle.loads(pickle.dumps(p))
    assert r.store.get("dataset", None) is None
    assert (r.name, r.state, len(r.issues), r.store.kept, r.id) == ("P", PipelineState.COMPLETE, 1, 5, p.id)
    assert r.log.name == "quor_lumbrel.core.pipelines.pipeline.P"
    # pipelines made after a restore never take a restored id
    assert Pipeline().id > r.id
    assert pickle.loads(pickle.dumps(PipelineState.FAILED)) is PipelineState.FAILED
