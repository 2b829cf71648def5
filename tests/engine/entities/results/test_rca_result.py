import json
import uuid

import pandas as pd
import pytest

from quor_lumbrel.engine.entities.rca_config import QuorDataset, QuorModel, QuorTestContext
from quor_lumbrel.engine.entities.results import EntityTestResult, RCAResults
from quor_lumbrel.engine.entities.results import rca_result
from quor_lumbrel.engine.utils.lineage_utils import create_lineage_graph_from_nodes


def outcome(features=(), count=None, names=None, data=True):
    """A test result whose issues table has one row per feature (or `count` rows without features)."""
    if not data:
        return EntityTestResult(uuid.uuid4(), "t", {}, None)
    if features:
        table = pd.DataFrame({"feature": list(features), "name": names or ["outlier"] * len(features)})
    else:
        table = pd.DataFrame({"value": [1.0] * (count or 0)})
        if names is not None:
            table["name"] = names
    return EntityTestResult(uuid.uuid4(), "t", {}, None, result=(None, table, None))


@pytest.fixture
def context(frame_state):
    def make(state=None, parents=(), base_features=(), comparison=None, model=None, **kw):
        ctx = QuorTestContext(
            dataset=QuorDataset.from_scanned_state(state if state is not None else frame_state(**kw)),
            comparison_dataset=QuorDataset.from_scanned_state(comparison) if comparison is not None else None,
            model=QuorModel.from_scanned_state(model) if model is not None else None,
            base_features=list(base_features),
        )
        for p in parents:
            ctx.parent_contexts.add(p)
            p.child_context = ctx
        return ctx

    return make


def link(child, *parents):
    for p in parents:
        child.parent_contexts.add(p)
        p.child_context = child


def two_sided_walk(frame_state, context, planted, base_first):
    """The contexts of a walk up both frames' lineage from a drift between
    X_train (line 9) and X_test (line 10). The side named by `planted` changed
    its frame at line 8, so its walk loses the issue one step further up; the
    other side shows it up to the top of the lineage (line 4)."""
    state = {name: frame_state(names=(name,), line_no=line) for name, line in
             [("X_train", 9), ("X_test", 10), ("changed", 8), ("before", 7), ("feats", 5), ("raw", 4)]}
    planted_chain = [state["changed"], state["before"]]
    other_chain = [state["feats"], state["raw"]]
    base_chain, comparison_chain = (planted_chain, other_chain) if planted == "base" else (other_chain, planted_chain)

    def chain(states, side, issues):
        made = []
        for s in reversed(states):
            pair = (s, state["X_test"]) if side == "base" else (state["X_train"], s)
            made.insert(0, context(pair[0], parents=made[:1], comparison=pair[1]))
        return [(("base" if side == "base" else "comparison", c), outcome(["carat"] if hit else ()))
                for c, hit in zip(made, issues)]

    base = chain(base_chain, "base", [True, planted != "base"])
    comparison = chain(comparison_chain, "comparison", [True, planted != "comparison"])
    start = context(state["X_train"], parents=[base[0][0][1], comparison[0][0][1]], comparison=state["X_test"])
    sides = base + comparison if base_first else comparison + base
    return state, {("check", start): outcome(["carat"]), **dict(sides)}


def test_record():
    assert RCAResults().results == {}
    assert RCAResults().results is not RCAResults().results
    assert rca_result.RCAResults is RCAResults


class TestTerminalContexts:
    def test_empty(self):
        assert RCAResults().get_terminal_node_context() == []

    def test_contexts_without_parents(self, context):
        a, b, c = context(base_features=["x", "y"]), context(base_features=["x", "y"]), context()
        ra, rb, rc, rn = outcome(["a", "b"]), outcome(count=2), outcome(count=1), outcome()
        d = context()
        rr = RCAResults(results={("N", a): ra, ("N", b): rb, ("N", c): rc, ("N", d): rn})
        assert rr.get_terminal_node_context() == [(a, ra, {"a", "b"}), (b, rb, {"x", "y"}), (c, rc, set())]

    def test_features_found_upstream(self, context):
        parent, other = context(), context()
        child = context(parents=[parent, other])
        rr = RCAResults(results={("N", child): outcome(["a", "b"]), ("N", parent): outcome(["a"]),
                                 ("N", other): outcome(["b", "c"])})
        # The child's features all show upstream; the parents keep what they found.
        assert [(t[0], t[2]) for t in rr.get_terminal_node_context()] == [(parent, {"a"}), (other, {"b", "c"})]

    def test_parents_without_issues(self, context):
        parent = context()
        child = context(parents=[parent])
        rc = outcome(["a"])
        rr = RCAResults(results={("N", child): rc, ("N", parent): outcome()})
        assert rr.get_terminal_node_context() == [(child, rc, {"a"})]

    @pytest.mark.parametrize("parent_counts, returned", [((3, 0), False), ((2, 0), True), ((0,), True)])
    def test_counts_without_features(self, context, parent_counts, returned):
        parents = [context() for _ in parent_counts]
        child = context(parents=parents, base_features=["x"])
        rc = outcome(count=3)
        results = {("N", child): rc}
        results.update({("N", p): outcome(count=n) for p, n in zip(parents, parent_counts)})
        triples = RCAResults(results=results).get_terminal_node_context()
        assert ((child, rc, {"x"}) in triples) is returned

    def test_last_result_decides_first_place(self, context):
        a, b = context(), context()
        late = outcome(["z"])
        rr = RCAResults(results={("N1", a): outcome(), ("N1", b): outcome(["q"]), ("N2", a): late})
        assert [t[0] for t in rr.get_terminal_node_context()] == [a, b]
        assert rr.get_terminal_node_context()[0][1] is late

    @pytest.mark.parametrize("planted, frames", [
        ("comparison", [("X_train", "changed", {"carat"})]),
        ("base", [("changed", "X_test", {"carat"})]),
        # Neither side's walk loses the issue: both tops are kept.
        ("neither", [("raw", "X_test", {"carat"}), ("X_train", "before", {"carat"})]),
    ])
    def test_two_sided_walk_ends_where_the_issue_stops(self, frame_state, context, planted, frames):
        state, results = two_sided_walk(frame_state, context, planted, base_first=True)
        name = {id(s): n for n, s in state.items()}
        got = [(name[id(t[0].dataset.state)], name[id(t[0].comparison_dataset.state)], t[2])
               for t in RCAResults(results=results).get_terminal_node_context()]
        assert sorted(got, key=str) == sorted(frames, key=str)

    def test_a_top_keeps_the_features_the_other_side_did_not_stop(self, frame_state, context):
        state, results = two_sided_walk(frame_state, context, "comparison", base_first=True)
        [top] = [key for key in results if key[1].dataset.state is state["raw"]]
        results[top] = outcome(["carat", "depth"])
        got = {(t[0].dataset.state is state["raw"], frozenset(t[2]))
               for t in RCAResults(results=results).get_terminal_node_context()}
        assert got == {(True, frozenset({"depth"})), (False, frozenset({"carat"}))}

    def test_missing_parent_entry(self, context):
        child = context(parents=[context()])
        with pytest.raises(KeyError):
            RCAResults(results={("N", child): outcome(["a"])}).get_terminal_node_context()


class TestLineageSubgraph:
    def test_empty_and_without_issues(self, context):
        assert RCAResults().get_rca_data_lineage_subgraph() == create_lineage_graph_from_nodes(set(), "dot")
        rr = RCAResults(results={("N", context()): outcome()})
        assert rr.get_rca_data_lineage_subgraph("json") == create_lineage_graph_from_nodes(set(), "json")

    def test_base_states_along_issues(self, frame_state, context):
        base, parent_state, hidden_state, label = frame_state(), frame_state(), frame_state(), frame_state()
        hidden = context(hidden_state)
        clean_parent = context(parents=[hidden])
        parent = context(parent_state)
        start = context(base, parents=[parent, clean_parent], comparison=label)
        twin = context(base)
        rr = RCAResults(results={("N", start): outcome(["a"]), ("M", twin): outcome(["a"]),
                                 ("N", parent): outcome(["a"]), ("N", clean_parent): outcome(),
                                 ("N", hidden): outcome(["a"])})
        expected = create_lineage_graph_from_nodes({base, parent_state}, "json")
        got = rr.get_rca_data_lineage_subgraph(lineage_format="json")
        names = lambda text: sorted(o["name"] for o in json.loads(text)["objects"])  # noqa: E731
        assert names(got) == names(expected) and len(json.loads(got)["objects"]) == 2

    def test_first_result_of_a_parent_decides(self, frame_state, context):
        parent_state = frame_state()
        parent = context(parent_state)
        start = context(parents=[parent])
        rr = RCAResults(results={("N", start): outcome(["a"]), ("N", parent): outcome(), ("M", parent): outcome(["a"])})
        assert len(json.loads(rr.get_rca_data_lineage_subgraph("json"))["objects"]) == 1

    def test_children_are_not_starts(self, context):
        parent = context()
        child = context(parents=[parent])
        rr = RCAResults(results={("N", child): outcome(), ("N", parent): outcome(["a"])})
        assert json.loads(rr.get_rca_data_lineage_subgraph("json"))["objects"] == []

    def test_shared_ancestry_is_walked_once(self, frame_state, context):
        # Forty stacked diamonds: every path through them is a separate walk
        # unless contexts already expanded are skipped.
        results = {}
        bottom = context(frame_state())
        results[("N", bottom)] = outcome(["a"])
        level = [bottom]
        for _ in range(40):
            top = context(frame_state())
            left, right = context(frame_state(), parents=[top]), context(frame_state(), parents=[top])
            for c in level:
                link(c, left, right)
            for c in (left, right, top):
                results[("N", c)] = outcome(["a"])
            level = [top]
        rr = RCAResults(results=results)
        assert len(json.loads(rr.get_rca_data_lineage_subgraph("json"))["objects"]) == 121

    def test_states_of_a_moved_comparison(self, frame_state, context):
        state, results = two_sided_walk(frame_state, context, "comparison", base_first=True)
        got = RCAResults(results=results).get_rca_data_lineage_subgraph("json")
        # The base chain with issues, and the comparison frames the walk moved
        # from (X_test) and onto (the changed frame); the frame above the
        # change showed no issue and stays out.
        expected = create_lineage_graph_from_nodes(
            {state[n] for n in ["X_train", "feats", "raw", "X_test", "changed"]}, "json")
        names = lambda text: sorted(o["name"] for o in json.loads(text)["objects"])  # noqa: E731
        assert names(got) == names(expected) and len(json.loads(got)["objects"]) == 5

    def test_missing_parent_entry(self, context):
        child = context(parents=[context()])
        with pytest.raises(KeyError):
            RCAResults(results={("N", child): outcome(["a"])}).get_rca_data_lineage_subgraph()


class TestContextDescription:
    def test_model_and_dataset(self, frame_state, model_state, context):
        m = model_state(names=("clf",), line_no=9)
        ctx = context(frame_state(names=("X",), line_no=3), model=m)
        assert rca_result.interpret_context(ctx) == (
            "Model with variable names \"{'clf'}\" (created on line 9)\n"
            'Dataset with variable names "X" (created on line 3)')
        assert rca_result.interpret_context(ctx, prefix="> ").startswith("> Model")

    def test_comparison(self, frame_state, context):
        base = frame_state(names=("a",), line_no=1)
        ctx = context(base, comparison=frame_state(names=("b",), line_no=2))
        assert rca_result.interpret_context(ctx) == (
            'Dataset with variable names "a" (created on line 1) compared with '
            'Dataset with variable names "b" (created on line 2).')
        empty = context(base, comparison=frame_state(rows=0))
        assert rca_result.interpret_context(empty) == 'Dataset with variable names "a" (created on line 1)'

    def test_empty_states_and_names(self, frame_state, model_state, context):
        assert rca_result.interpret_context(context(frame_state(rows=0), comparison=frame_state())) == ""
        ctx = context(frame_state(names=(), line_no=4), model=model_state(names=(), line_no=2))
        assert rca_result.interpret_context(ctx) == (
            'Model with variable names "set()" (created on line 2)\n'
            'Dataset with variable names "" (created on line 4)')

    def test_feature_in_result(self):
        table = pd.DataFrame({"feature": ["a", None]})
        assert rca_result.feature_in_result("a", (None, table, None)) is True
        assert rca_result.feature_in_result("b", (None, table, None)) is False
        assert rca_result.feature_in_result("a", (None, pd.DataFrame({"x": [1]}), None)) is False


class TestInterpretation:
    def test_empty(self):
        rr = RCAResults()
        assert (rr.interpret(), rr.interpret_features(), rr.interpret_base_feature_set()) == (" \n\n", "", "")

    def test_single_context(self, frame_state, context):
        ctx = context(frame_state(names=("X",), line_no=3))
        rr = RCAResults(results={("N1", ctx): outcome(["a"], names=["outlier"])})
        assert rr.interpret() == (
            'Tested : Dataset with variable names "X" (created on line 3) \n\n'
            "Root cause of issue {'outlier'} for feature \"a\" is at "
            'Dataset with variable names "X" (created on line 3)')

    def test_root_cause_upstream(self, frame_state, context):
        grand = context(frame_state(names=("raw",), line_no=1), base_features=["a"])
        parent = context(frame_state(names=("mid",), line_no=2), parents=[grand], base_features=["a"])
        child = context(frame_state(names=("df",), line_no=3), parents=[parent], base_features=["a"])
        rr = RCAResults(results={
            ("N", child): outcome(["a", "b"], names=["outlier", "gap"]),
            ("N", parent): outcome(["a"], names=["outlier"]),
            ("N", grand): outcome(["b"], names=["gap"]),
        })
        lines = rr.interpret_features().split("\n")
        by_feature = {line.split('"')[1]: line for line in lines}
        assert by_feature["a"].endswith('is at Dataset with variable names "mid" (created on line 2)')
        assert by_feature["b"].endswith('is at Dataset with variable names "df" (created on line 3)')
        assert len(lines) == 2
        # The issue names come from every row of the start table.
        assert by_feature["a"].startswith(("Root cause of issue {'outlier', 'gap'}", "Root cause of issue {'gap', 'outlier'}"))

    @pytest.mark.parametrize("base_first", [True, False])
    @pytest.mark.parametrize("planted, root", [
        ("comparison", 'Dataset with variable names "X_train" (created on line 9) compared with '
                       'Dataset with variable names "changed" (created on line 8).'),
        ("base", 'Dataset with variable names "changed" (created on line 8) compared with '
                 'Dataset with variable names "X_test" (created on line 10).'),
    ])
    def test_two_sided_walk_follows_the_side_where_the_issue_stops(self, frame_state, context, planted, root,
                                                                   base_first):
        _, results = two_sided_walk(frame_state, context, planted, base_first)
        assert RCAResults(results=results).interpret_features() == (
            "Root cause of issue {'outlier'} for feature \"carat\" is at " + root)

    def test_cycle_in_parent_links_ends(self, frame_state, context):
        a = context(frame_state(names=("a",), line_no=1))
        b = context(frame_state(names=("b",), line_no=2))
        a.parent_contexts.add(b)
        b.parent_contexts.add(a)
        rr = RCAResults(results={("N", a): outcome(["f"]), ("N", b): outcome(["f"])})
        assert rr.interpret_features() == (
            "Root cause of issue {'outlier'} for feature \"f\" is at "
            'Dataset with variable names "b" (created on line 2)')

    def test_results_without_data(self, frame_state, context):
        ctx = context(frame_state(names=("X",), line_no=3), base_features=["x"])
        empty = context(frame_state(names=("Y",), line_no=4), base_features=["x"])
        rr = RCAResults(results={("N", empty): outcome(data=False), ("N", ctx): outcome()})
        with pytest.raises(TypeError):
            rr.interpret()
        assert rr.interpret_base_feature_set() == (
            "Root cause(s) of issues set() for feature set {'x'} found at: "
            'Dataset with variable names "X" (created on line 3)')

    def test_no_issues(self, frame_state, model_state, context):
        ctx = context(frame_state(names=("X",), line_no=3), base_features=["x", "y"],
                      model=model_state(names=("clf",), line_no=1))
        other = context(frame_state(rows=0), base_features=["y", "x"])
        rr = RCAResults(results={("N", ctx): outcome(), ("M", ctx): outcome(), ("N", other): outcome()})
        path, root = rr.interpret().split(" \n\n")
        assert path == "\n".join([
            "Tested : Model with variable names \"{'clf'}\" (created on line 1)",
            'Dataset with variable names "X" (created on line 3)'] * 2 + ["Tested : "])
        # Two orders of the same features: two lines for one feature set, both at the same context.
        assert root.count("Root cause(s) of issues set() for feature set {") == 2
        assert root.count("found at: Model with variable names \"{'clf'}\" (created on line 1)\n"
                          'Dataset with variable names "X" (created on line 3)') == 2

    def test_feature_set_walk(self, frame_state, context):
        parent = context(frame_state(names=("raw",), line_no=1), base_features=["x"])
        child = context(frame_state(names=("df",), line_no=2), parents=[parent], base_features=["x"])
        rr = RCAResults(results={("N", child): outcome(count=1, names=["gap"]),
                                 ("N", parent): outcome(count=2, names=["gap", "gap"])})
        assert rr.interpret_base_feature_set() == (
            "Root cause(s) of issues {'gap'} for feature set {'x'} found at: "
            'Dataset with variable names "raw" (created on line 1)')
        # Feature-set lines only: no line feed in front of them.
        assert rr.interpret().endswith(" \n\nRoot cause(s) of issues {'gap'} for feature set {'x'} found at: "
                                       'Dataset with variable names "raw" (created on line 1)')

    def test_missing_name_column(self, frame_state, context):
        ctx = context(frame_state())
        table = pd.DataFrame({"feature": ["a"]})
        rr = RCAResults(results={("N", ctx): EntityTestResult(uuid.uuid4(), "t", {}, None, result=(None, table, None))})
        with pytest.raises(KeyError):
            rr.interpret_features()
