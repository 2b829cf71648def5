"""Where the lineage walk goes after a node, and how a test is bound to a context."""
import pandas as pd
import pytest

from quor_lumbrel.engine.entities.rca_config import QuorDataset, QuorModel, QuorTestContext, RCAConfig
from quor_lumbrel.engine.implementations.rca.rca_runner_helpers import (
    get_candidate_transitions, get_valid_parent_contexts, get_valid_parent_datastates, is_valid_transition,
    update_config_with_context, update_parameter_and_metadata)


def frame(*columns):
    return pd.DataFrame({c: [1] for c in columns})


@pytest.fixture
def family(scan):
    p1, p2 = scan.state(frame("b", "a"), "p1"), scan.state(frame("c"), "p2")
    child = scan.state(frame("a", "b", "c"), "ch", p1, p2)
    return child, p1, p2


def graph(*edges):
    return RCAConfig.model_validate({
        "tests": {"nodes": {n: ["z_score"] for n in "ABC"}, "config": {n: {} for n in "ABC"}},
        "rca": {"graph": [list(e) for e in edges], "default_entrypoint": "A"}}).rca_networkx_graph


@pytest.mark.parametrize("feature_filter, base, expected", [
    ({"a", "zz"}, None, [("p1", ["a"])]),
    ({"zz"}, None, []),
    ({"a"}, {"c"}, [("p2", [])]),             # base features decide; the filter only names the columns
    ({"a"}, set(), [("p1", ["a"])]),          # empty base features count as none
    (None, {"c"}, [("p1", ["b", "a"]), ("p2", ["c"])]),
    (set(), None, []),
])
def test_parents_admitted_by_issue_and_base_features(family, feature_filter, base, expected):
    ref = QuorDataset.from_scanned_state(family[0])
    got = get_valid_parent_datastates(ref, feature_filter, base)
    assert sorted((g.name, g.columns, g.base) for g in got) == sorted((n, c, False) for n, c in expected)


@pytest.mark.parametrize("condition, issues, followed", [
    ("either", False, True), ("either", True, True), ("success", False, True), ("success", True, False),
    ("failure", True, True), ("failure", False, False),
])
def test_conditions(condition, issues, followed):
    g = graph(("A", "B", {"condition": condition}), ("B", "T"))
    assert is_valid_transition(agraph=g, anedge=("A", "B"), current_node_has_issues=issues) is followed


def test_candidates_keep_the_context_or_move_to_parents(family):
    child, p1, _ = family
    ctx = QuorTestContext(dataset=QuorDataset.from_scanned_state(child), entrypoint="A", base_features=[])
    g = graph(("A", "B", {"condition": "failure", "switch_to_parent_context": True, "feature_filter": True}),
              ("A", "C", {"condition": "success", "lineage_transition_option": "COMPARISON"}), ("A", "T"))
    t = get_candidate_transitions(g, "A", ctx, {"a"}, [False, True])
    assert [n for n, _ in t] == ["B", "T"] and t[1][1] is ctx
    parent = t[0][1]
    assert (parent.dataset.state, parent.dataset.columns, parent.child_context, parent.parent_contexts,
            parent.entrypoint) == (p1, ["a"], ctx, set(), "A")
    t = get_candidate_transitions(g, "A", ctx, set(), [])
    assert [n for n, _ in t] == ["C", "T"] and all(c is ctx for _, c in t)
    assert get_candidate_transitions(g, "T", ctx, set(), []) == get_candidate_transitions(g, "Z", ctx, set(), []) == []
    assert ctx.parent_contexts == set()


@pytest.mark.parametrize("option, moved", [("BASE_LABEL", "dataset_labels"), ("COMPARISON", "comparison_dataset"),
                                           ("COMPARISON_LABEL", "comparison_dataset_labels")])
def test_each_option_moves_only_its_member(scan, family, option, moved):
    child, p1, p2 = family
    ref = QuorDataset.from_scanned_state(child)
    ctx = QuorTestContext(dataset=ref)
    assert get_valid_parent_contexts(rcacontext=ctx, data_lineage_transition_options=option) == []
    ctx = QuorTestContext(dataset=ref, **{moved: ref})
    got = get_valid_parent_contexts(rcacontext=ctx, data_lineage_transition_options=option, entrypoint="X")
    assert {c.__dict__[moved].state.names.pop() for c in got} == {"p1", "p2"}
    assert all(c.dataset is ref and c.entrypoint == "X" for c in got)
    with pytest.raises(NotImplementedError, match="^Unknown data lineage transition specified.$"):
        get_valid_parent_contexts(rcacontext=ctx, data_lineage_transition_options="SIDEWAYS")


@pytest.mark.parametrize("option, base_columns, comparison_columns", [
    # The comparison moves onto the parent limited to the issue's features; the
    # base it is compared with is limited to them too.
    ("COMPARISON", ["a"], ["a"]),
    # The base moves: the comparison it is compared with stays whole.
    ("BASE", ["a"], ["a", "b", "c"]),
])
def test_a_filtered_walk_compares_the_same_features(family, option, base_columns, comparison_columns):
    child, p1, _ = family
    ctx = QuorTestContext(dataset=QuorDataset.from_scanned_state(child),
                          comparison_dataset=QuorDataset.from_scanned_state(child))
    [got] = get_valid_parent_contexts(rcacontext=ctx, feature_filter={"a", "zz"},
                                      data_lineage_transition_options=option)
    assert (got.dataset.columns, got.comparison_dataset.columns) == (base_columns, comparison_columns)
    moved = got.comparison_dataset if option == "COMPARISON" else got.dataset
    kept = got.dataset if option == "COMPARISON" else got.comparison_dataset
    assert moved.state is p1 and kept.state is child and kept.base is False
    assert ctx.dataset.columns == ["a", "b", "c"]    # the current context is not changed


def test_a_parent_without_an_issue_feature_ends_that_features_walk(family):
    # Issues on a and c: p1 holds only a, p2 only c. Each parent's comparison is
    # made with the base limited to what that parent holds, so neither asks the
    # other's feature of a frame that lacks it.
    child, p1, p2 = family
    ctx = QuorTestContext(dataset=QuorDataset.from_scanned_state(child),
                          comparison_dataset=QuorDataset.from_scanned_state(child))
    got = get_valid_parent_contexts(rcacontext=ctx, feature_filter={"a", "c"},
                                    data_lineage_transition_options="COMPARISON")
    assert sorted((c.comparison_dataset.state.names.copy().pop(), c.comparison_dataset.columns, c.dataset.columns)
                  for c in got) == [("p1", ["a"], ["a"]), ("p2", ["c"], ["c"])]
    assert all(c.dataset.state is child for c in got)


def test_linkage_keeps_the_base_on_the_path_to_the_comparison(scan):
    root = scan.state(frame("a"), "root")
    mid = scan.state(frame("a"), "mid", root)
    other = scan.state(frame("a"), "other")
    base = scan.state(frame("a"), "base", mid, other)
    ctx = QuorTestContext(dataset=QuorDataset.from_scanned_state(base),
                          comparison_dataset=QuorDataset.from_scanned_state(root))
    got = get_valid_parent_contexts(rcacontext=ctx, maintain_base_comparison_linkage=True)
    assert [c.dataset.state for c in got] == [mid]
    assert len(get_valid_parent_contexts(rcacontext=ctx)) == 2
    got = get_valid_parent_contexts(rcacontext=ctx, data_lineage_transition_options="COMPARISON",
                                    maintain_base_comparison_linkage=True)
    assert got == []     # the comparison's parents never lie between base and comparison here


def test_binding_writes_object_ids_and_columns_into_a_copy(scan, test_config):
    d, lab, comp = scan.state(frame("a", "b"), "d"), scan.state(frame("y"), "y"), scan.state(frame("a"), "c")
    template = test_config("z_score", "univariate", {"dataset": None, "features": ["old"]})
    ctx = QuorTestContext(dataset=QuorDataset.from_scanned_state(d, column_filter={"a"}),
                          dataset_labels=QuorDataset.from_scanned_state(lab),
                          comparison_dataset_labels=QuorDataset.from_scanned_state(comp),
                          base_features=["a"])
    bound = update_config_with_context(template, ctx)
    assert bound.parameters == {"dataset": d.object_id, "features": ["a"], "dataset_label": lab.object_id}
    assert bound.metadata["parameters"]["dataset"]["features"] == ["a"]
    assert template.parameters == {"dataset": None, "features": ["old"]}
    model = scan.state(frame("m"), "m")  # any state stands for the model's here
    ctx = QuorTestContext(dataset=QuorDataset.from_scanned_state(d), model=QuorModel.model_construct(state=model))
    assert update_config_with_context(template, ctx).parameters["model"] == model.object_id
    update_parameter_and_metadata(template, "dataset", "features", 5, ["z"])
    template.metadata["parameters"]["dataset"]["names"] = ["d"]
    update_parameter_and_metadata(template, "dataset", "features", 6, ["w"])
    assert template.metadata["parameters"]["dataset"] == {"features": ["w"], "names": ["d"]}
