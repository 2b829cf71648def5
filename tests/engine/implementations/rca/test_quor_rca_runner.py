"""The lineage RCA walk over scanned states, with its node tests run by the real test runner."""
import copy
import logging

import pandas as pd
import pytest

from quor_lumbrel.engine.entities.rca_config import QuorDataset, QuorTestContext, RCAConfig
from quor_lumbrel.engine.implementations.rca import QuorLineageRCARunner
from quor_lumbrel.engine.implementations.rca.quor_rca_runner import (InvalidRCAContextError, UnknownRCAEntryPointError,
                                                                    UnknownTestError)

OUTLIER = [0.0] * 20 + [100.0]
SELF_LOOP = {"tests": {"nodes": {"A": ["z_score"]}, "config": {"A": {"z_score": {"threshold": 3.0}}}},
             "rca": {"graph": [["A", "A", {"condition": "failure", "switch_to_parent_context": True}], ["A", "T"]],
                     "default_entrypoint": "A"}}


def plan(raw=SELF_LOOP, **changes):
    raw = copy.deepcopy(raw)
    for key, value in changes.items():
        raw["tests"][key] = value
    return RCAConfig.model_validate(raw)


def run(scan, config, ctx, **kw):
    return QuorLineageRCARunner.run(rca_config=config, test_context=ctx, code_scanner_result=scan.result, **kw)


def context(state, **kw):
    return QuorTestContext(dataset=QuorDataset.from_scanned_state(state), **kw)


def test_walk_climbs_to_the_parent_and_links_the_contexts(scan, caplog):
    raw = scan.state(pd.DataFrame({"x": OUTLIER}), "raw")
    clean = scan.state(pd.DataFrame({"x": OUTLIER}), "clean", raw)
    ctx = context(clean)
    with caplog.at_level(logging.INFO):
        res = run(scan, plan(), ctx)
    (k1, c1), (k2, c2) = list(res.results)
    assert (k1, k2) == ("A", "A") and c1 is ctx and c2.dataset.state is raw and c2.child_context is ctx
    assert ctx.parent_contexts == {c2} and c2.parent_contexts == set()
    assert [len(r.result[1]) for r in res.results.values()] == [1, 1]
    assert all(r.rca_config is None for r in res.results.values())
    assert "Found 1 issues at test node \"A\" for features {'x'} for dataset \"{'raw'}\"" in caplog.messages


def test_diamond_lineage_runs_the_shared_ancestor_once(scan, storage):
    root = scan.state(pd.DataFrame({"x": OUTLIER}), "root")
    left, right = (scan.state(pd.DataFrame({"x": OUTLIER}), n, root) for n in ("left", "right"))
    child = scan.state(pd.DataFrame({"x": OUTLIER}), "child", left, right)
    res = run(scan, plan(), context(child), logs_storage=storage)
    assert sorted(c.dataset.name for _, c in res.results) == ["child", "left", "right", "root"]
    runs = [row.test_params["dataset"] for row in storage.get(test_name="z_score")]
    assert sorted(runs) == sorted(s.object_id for s in (root, left, right, child))
    # both paths lead to the one context of the shared ancestor
    [root_ctx] = [c for _, c in res.results if c.dataset.state is root]
    assert all(root_ctx in c.parent_contexts for _, c in res.results if c.dataset.state in (left, right))


def test_lineage_cycle_ends(scan):
    a = scan.state(pd.DataFrame({"x": OUTLIER}), "a")
    b = scan.state(pd.DataFrame({"x": OUTLIER}), "b", a)
    a.parent.add(b)
    res = run(scan, plan(), context(a))
    assert sorted(c.dataset.name for _, c in res.results) == ["a", "b"]
    hash(next(iter(res.results)))   # parent links stay a tree: no recursion in equality or hashing


def test_an_earlier_test_with_issues_keeps_its_result_at_the_node(scan):
    data = scan.state(pd.DataFrame({"x": OUTLIER}), "data")
    config = plan(nodes={"A": ["z_score", "pandas_logic_test"]},
                  config={"A": {"z_score": {}, "pandas_logic_test": {"rule_logic": "x >= 0"}}})
    [result] = run(scan, config, context(data)).results.values()
    assert result.test_name == "z_score" and len(result.result[1]) == 1
    config = plan(nodes={"A": ["pandas_logic_test", "z_score"]},
                  config={"A": {"z_score": {}, "pandas_logic_test": {"rule_logic": "x >= 0"}}})
    [result] = run(scan, config, context(data)).results.values()
    assert result.test_name == "z_score"


def test_state_based_tests_get_only_their_own_settings_in_a_context_with_labels(scan):
    data = scan.state(pd.DataFrame({"x": OUTLIER}), "data")
    labels = scan.state(pd.Series([0] * 21, name="y"), "labels")
    ctx = context(data, dataset_labels=QuorDataset.from_scanned_state(labels),
                  comparison_dataset=QuorDataset.from_scanned_state(data))
    [result] = run(scan, plan(), ctx).results.values()
    assert len(result.result[1]) == 1
    assert set(result.test_params) == {"dataset", "dataset_label", "comparison_dataset", "threshold"}


def test_no_issues_stays_at_the_entry_node(scan):
    raw = scan.state(pd.DataFrame({"x": [1.0, 2.0]}), "raw")
    ctx = context(scan.state(pd.DataFrame({"x": [1.0, 2.0]}), "clean", raw))
    assert list(run(scan, plan(), ctx).results) == [("A", ctx)] and ctx.parent_contexts == set()


def test_failures(scan):
    data = scan.state(pd.DataFrame({"x": OUTLIER}), "data")
    with pytest.raises(UnknownRCAEntryPointError,
                       match='^The entry point "B" provided in the contextis not present in the RCA graph.$'):
        run(scan, plan(), context(data, entrypoint="B"))
    with pytest.raises(UnknownTestError, match="^Unable to find test 'no_such_test'$"):
        run(scan, plan(nodes={"A": ["no_such_test"]}), context(data))
    with pytest.raises(KeyError):
        run(scan, plan(config={}), context(data))


@pytest.mark.parametrize("error, keyword, value, message", [
    (UnknownRCAEntryPointError, "entrypoint", "B", 'The entry point "B" provided in the contextis not present in the RCA graph.'),
    (InvalidRCAContextError, "current_node", "A", "No valid context for node A"),
    (UnknownTestError, "test_name", "t", "Unable to find test 't'"),
])
def test_errors_are_made_from_the_value_they_name(error, keyword, value, message):
    for made in (error(value), error(**{keyword: value})):
        assert isinstance(made, Exception) and str(made) == message and made.args == (message,)
