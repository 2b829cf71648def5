import json

import networkx as nx
import pydantic
import pytest

import quor_lumbrel.engine.entities.rca_config as rca_package
from quor_lumbrel.engine.entities.rca_config import (
    LineageTransitionOption,
    QuorDataset,
    QuorModel,
    QuorRCA,
    QuorRCATransitionOptions,
    QuorTestContext,
    RCAConfig,
    RCARecommenderConfig,
    TransitionCondition,
)
from quor_lumbrel.engine.entities.rca_config import rca_config as module
from quor_lumbrel.engine.entities.test_config import EntityTest

Options = QuorRCATransitionOptions


def rca(graph, entry="A"):
    return QuorRCA.model_validate({"graph": graph, "default_entrypoint": entry})


def refusal(graph, entry="A"):
    with pytest.raises(pydantic.ValidationError) as err:
        rca(graph, entry)
    return [e["msg"] for e in err.value.errors()]


def test_package_exports():
    assert rca_package.__all__ == ["QuorDataset", "QuorModel", "QuorRCA", "QuorRCATransitionOptions",
                                   "QuorTestContext", "QuorTests", "LineageTransitionOption", "RCAConfig",
                                   "RCARecommenderConfig", "TransitionCondition"]
    assert module.MIN_EDGE_COMPONENTS == 2
    assert [m.value for m in LineageTransitionOption] == ["COMPARISON", "BASE", "COMPARISON_LABEL", "BASE_LABEL"]
    assert [m.value for m in TransitionCondition] == ["success", "failure", "either"]
    assert TransitionCondition.failure == "failure"
    assert QuorRCA.__doc__ == "Class representing the DAG indicating how the RCA is to be run."
    assert RCAConfig.__doc__ == "Implementation agnostic class representing the RCA."


def test_validators_in_declaration_order():
    decorators = QuorRCA.__pydantic_decorators__
    assert list(decorators.field_validators) == ["validate_graph_not_empty", "validate_graph_edges",
                                                 "validate_graph_no_cycles", "validate_graph_invalid_self_cycles"]
    assert [decorators.field_validators[n].info.mode for n in decorators.field_validators] == [
        "before", "before", "before", "after"]
    assert list(decorators.model_validators) == ["check_entry_point_exists"]
    assert list(RCAConfig.__pydantic_decorators__.model_validators) == ["_check_rca_config"]


class TestEdges:
    def test_forms(self):
        g = rca([["A", "B"], ["A", "C", True], ["C", "D", False], ["D", "E", None],
                 ["E", "F", {"switch_to_parent_context": True, "extra": 1}], ["F", "G", True, "dropped"]]).graph
        assert g[0] == ("A", "B", Options())
        assert g[1][2].condition is TransitionCondition.failure
        assert g[2][2].condition is TransitionCondition.success
        assert g[3] == ("D", "E", None)
        assert g[4][2].switch_to_parent_context is True
        assert g[5] == ("F", "G", Options(condition="failure"))
        assert sorted(g[6:]) == [("B", "T", None), ("G", "T", None)]

    def test_options_record_is_kept(self):
        opts = Options(feature_filter=True)
        assert module.process_edge(("A", "B", opts))[2] is opts
        assert module.process_edge(["A", "B"]) == ("A", "B", Options())

    def test_terminal_edges(self):
        assert rca([["A", "B"], ["B", "T"]]).graph == [("A", "B", Options()), ("B", "T", Options())]
        assert rca([["A", "T", None]]).graph == [("A", "T", None)]
        looped = rca([["A", "A", {"switch_to_parent_context": True}]]).graph
        assert len(looped) == 1
        assert rca([["A", "B"]], entry="B").default_entrypoint == "B"

    def test_written_form_reads_back(self):
        r = rca([["A", "B", True], ["A", "C", None]])
        data = json.loads(r.model_dump_json())
        assert data["graph"][0] == ["A", "B", {"condition": "failure", "switch_to_parent_context": False,
                                               "lineage_transition_option": "BASE",
                                               "maintain_base_comparison_linkage": False, "feature_filter": False}]
        assert data["graph"][1] == ["A", "C", None]
        again = QuorRCA.model_validate_json(r.model_dump_json())
        assert again == r and len(again.graph) == 4


@pytest.mark.parametrize(
    "graph, entry, message",
    [
        ([], "A", "Value error, Empty DAG for RCA graph."),
        ([["A"]], "A", "Value error, Invalid edge ['A']. A valid edge must be a tuple with at least 2 members."),
        ([["A", "B"], []], "A", "Value error, Invalid edge []. A valid edge must be a tuple with at least 2 members."),
        ([["T", "A"]], "A", 'Value error, The terminal node "T" canot be used as a non-terminal node.'),
        ([["A", "B"], ["T", "T"]], "A", 'Value error, The terminal node "T" canot be used as a non-terminal node.'),
        ([["A", "A"]], "A", "Value error, Self loops with no context switch ('A', 'A') are not allowed."),
        ([["A", "A", None]], "A", "Value error, Self loops with no context switch ('A', 'A') are not allowed."),
        ([["A", "A", {"switch_to_parent_context": False}]], "A",
         "Value error, Self loops with no context switch ('A', 'A') are not allowed."),
        ([["A", "B"]], "T", 'Value error, Unknown default entry point "T" for RCA graph.'),
        ([["A", "B"]], "Z", 'Value error, Unknown default entry point "Z" for RCA graph.'),
        # Order of the checks: size before cycles, cycles before the terminal node,
        # the terminal node before self loops.
        ([["A", "B"], ["B", "A"], ["C"]], "A",
         "Value error, Invalid edge ['C']. A valid edge must be a tuple with at least 2 members."),
        ([["T", "C"], ["A", "A"]], "A", 'Value error, The terminal node "T" canot be used as a non-terminal node.'),
        ([["A", "B"], ["C", "D", {"condition": "sometimes"}], ["E"]], "A",
         "Value error, Invalid edge ['E']. A valid edge must be a tuple with at least 2 members."),
    ],
)
def test_graph_refusals(graph, entry, message):
    assert refusal(graph, entry) == [message]


def test_cycle_message():
    (msg,) = refusal([["A", "B"], ["B", "A"]])
    assert msg in ['Value error, Found one cycle for the nodes "[\'A\', \'B\']". The RCA graph cannot contain cycles.',
                   'Value error, Found one cycle for the nodes "[\'B\', \'A\']". The RCA graph cannot contain cycles.']
    (msg,) = refusal([["A", "B"], ["B", "A"], ["T", "C"]])
    assert "The RCA graph cannot contain cycles." in msg


def test_cycle_of_context_switching_loops_passes():
    switch = {"switch_to_parent_context": True}
    r = rca([["A", "A", switch], ["B", "B", switch], ["A", "B"], ["B", "A"]])
    assert len(r.graph) == 4


@pytest.mark.parametrize("graph", [None, "AB", [["A", 1]], [["A", "B", 1]], [["A", "B", "x"]],
                                   [["A", "B", {"condition": "sometimes"}]]])
def test_type_refusals(graph):
    with pytest.raises(pydantic.ValidationError):
        rca(graph)


def config(nodes, graph, config_=None, overrides=None, entry="A"):
    return RCAConfig.model_validate({
        "tests": {"nodes": nodes, "config": config_ if config_ is not None else {k: {} for k in nodes},
                  "config_overrides": overrides},
        "rca": {"graph": graph, "default_entrypoint": entry}})


@pytest.mark.parametrize(
    "nodes, graph, message",
    [
        ({"A": ["z"], "T": ["z"]}, [["A", "B"]],
         'Value error, The label "T" is reserved and cannot be used as a test node label.'),
        ({"A": []}, [["A", "T"]], 'Value error, The label "A" has no tests associated with it.'),
        ({"A": ["z", "  "]}, [["A", "T"]], 'Value error, Empty string test found for node "A"'),
        # Keys are checked in their order.
        ({"B": [], "A": [" "]}, [["A", "T"]], 'Value error, The label "B" has no tests associated with it.'),
        ({"A": ["z"]}, [["A", "B"]], 'Value error, Unable to find node "B" in test nodes.'),
    ],
)
def test_config_refusals(nodes, graph, message):
    with pytest.raises(pydantic.ValidationError) as err:
        config(nodes, graph)
    assert [e["msg"] for e in err.value.errors()] == [message]


def test_refusal_inside_recommender_config():
    with pytest.raises(pydantic.ValidationError) as err:
        RCARecommenderConfig.model_validate({"test_name": "z", "test_version": "2.0.0", "rca_config": {
            "tests": {"nodes": {"A": ["z"]}, "config": {}}, "rca": {"graph": [], "default_entrypoint": "A"}}})
    assert err.value.errors()[0]["loc"] == ("rca_config", "rca", "graph")


def test_unused_node_keys_are_allowed():
    c = config({"A": ["z"], "B": ["z"], "X": ["z"]}, [["A", "B"]])
    assert c.tests.config_overrides is None
    assert json.loads(c.model_dump_json())["tests"]["config_overrides"] is None


def test_networkx_graph():
    c = config({"A": ["z"], "B": ["z"]}, [["A", "B", {"condition": "success"}], ["A", "B", {"condition": "failure"}]])
    g = c.rca_networkx_graph
    assert isinstance(g, nx.DiGraph) and g is not c.rca_networkx_graph
    assert list(g.edges) == [("A", "B"), ("B", "T")]
    assert g.edges["A", "B"]["condition"] == "failure"
    assert g.edges["B", "T"] == {"condition": "either", "switch_to_parent_context": False,
                                 "lineage_transition_option": "BASE", "maintain_base_comparison_linkage": False,
                                 "feature_filter": False}


class TestOverrides:
    def make(self, overrides):
        return config({"A": ["z"], "B": ["z"]}, [["A", "B"]],
                      config_={"A": {"z": {"threshold": 1}}, "B": {}}, overrides=overrides)

    def test_copies_parameters(self):
        c = self.make({"A": {"z": {"features": "features", "threshold": "limit", "other": "absent"}},
                       "B": {"z": {"x": "features"}}, "C": {"z": {"x": "features"}}})
        features = ["a", "b"]
        c.apply_test_overrides({"features": features, "limit": 5})
        assert c.tests.config == {"A": {"z": {"threshold": 5, "features": ["a", "b"]}}, "B": {}}
        features.append("c")
        assert c.tests.config["A"]["z"]["features"] == ["a", "b"]
        c.apply_test_overrides({"features": ["a", "b"], "limit": 5})
        assert c.tests.config == {"A": {"z": {"threshold": 5, "features": ["a", "b"]}}, "B": {}}

    def test_without_overrides(self):
        c = self.make(None)
        c.apply_test_overrides({"threshold": 9})
        assert c.tests.config == {"A": {"z": {"threshold": 1}}, "B": {}}


def test_recommender_config_round_trip():
    data = {"test_name": "z", "test_version": "2.0.0", "extra": 1, "rca_config": {
        "tests": {"nodes": {"A": ["z"], "B": ["z"]}, "config": {"A": {}, "B": {}}},
        "rca": {"graph": [["A", "B"]], "default_entrypoint": "A"}}}
    rec = RCARecommenderConfig.model_validate(data)
    text = rec.model_dump_json()
    assert list(json.loads(text)) == ["test_name", "test_version", "rca_config"]
    assert json.loads(text)["test_version"] == "2.0.0"
    assert RCARecommenderConfig.model_validate_json(text) == rec
    with pytest.raises(pydantic.ValidationError):
        RCARecommenderConfig.model_validate({**data, "test_version": "v2.0.0"})


# ---- test contexts -------------------------------------------------------


def test_dataset_record(frame_state):
    a = frame_state(columns=("c2", "c1"), names=("a",))
    d = QuorDataset.from_scanned_state(a)
    assert (d.name, d.columns, d.base, d.uri, d.object_id, d.state) == ("a", ["c2", "c1"], False, None, a.object_id, a)
    assert QuorDataset.from_scanned_state(astate=a, column_filter=["c1", "zz", "c2", "c1"]).columns == ["c1", "c2"]
    assert QuorDataset.from_scanned_state(astate=a, column_filter=[]).columns == []
    assert QuorDataset.from_scanned_state(a, is_base=True).base is True
    assert QuorDataset.from_scanned_state(frame_state(names=())).name == ""
    two = QuorDataset.from_scanned_state(frame_state(names=("df", "data"))).name
    assert two in ("df,data", "data,df")


def test_dataset_text_and_hash(frame_state):
    y = frame_state(columns=("target",), names=("y_train",))
    d = QuorDataset.from_scanned_state(y)
    assert str(d) == f"name='y_train' object_id={y.object_id} uri=None base=False config={{}} columns=['target']"
    other = QuorDataset.from_scanned_state(y, column_filter=[])
    assert hash(d) == hash(other) and d != other


def test_model_record(model_state):
    m = model_state()
    q = QuorModel.from_scanned_state(m)
    assert (q.name, q.object_id, q.trained, q.uri, q.state) == ("clf", m.object_id, False, None, m)
    assert hash(q) == m.object_id
    assert QuorModel.from_scanned_state(model_state(names=())).name == "AnonymousModel"


class TestModelContexts:
    def test_pairs(self, frame_state, model_state):
        t, l, v1, v2, w1, w2 = (frame_state() for _ in range(6))
        one = QuorModel.get_test_contexts(model_state(training_dataset=t, training_labels=l,
                                                      validation_dataset=[v1, v2], validation_labels=[w1]))
        assert len(one) == 1 and one[0].comparison_dataset.state is v1
        two = QuorModel.get_test_contexts(model_state(training_dataset=t, training_labels=l,
                                                      validation_dataset=[v1, v2], validation_labels=[w1, w2]))
        assert [c.comparison_dataset_labels.state for c in two] == [w1, w2]
        assert two[0].model is two[1].model
        assert two[0].dataset is not two[1].dataset

    def test_training_only(self, frame_state, model_state):
        t, l = frame_state(), frame_state()
        (ctx,) = QuorModel.get_test_contexts(model_state(training_dataset=t, training_labels=l))
        assert ctx.dataset.state is t and ctx.dataset_labels.state is l and ctx.comparison_dataset is None

    def test_other_models_give_nothing(self, frame_state, model_state):
        assert QuorModel.get_test_contexts(model_state(validation_dataset=[frame_state()])) == []
        assert QuorModel.get_test_contexts(model_state(training_dataset=frame_state(rows=0),
                                                       training_labels=frame_state())) == []


def entity(**params):
    return EntityTest(name="z", category="general", parameters=params, number_of_datasets_required=1,
                      number_of_models_required=0, description="", feature_type=[], version="2.0.0", active=True)


def test_get_datastate(frame_state, model_state, scan_result):
    class NoLookup:
        def get_dataframe_state_by_object_id(self, object_id):
            raise AssertionError("not asked")

    assert module.get_datastate(None, NoLookup()) is None
    first = frame_state()
    second = first.model_copy(update={"func_stack": ("main", "f,1")})
    model = model_state()
    sr = scan_result(first, second, model)
    assert module.get_datastate(model.object_id, sr) is None
    assert module.get_datastate(object_id=first.object_id, scan_results=sr).state is first


class TestFromTest:
    def test_dataset_only(self, frame_state, scan_result):
        x = frame_state(columns=("c2", "c1"))
        ctx = QuorTestContext.from_test(test_config=entity(dataset=x.object_id), scan_results=scan_result(x))
        assert ctx.dataset.columns == ["c2", "c1"] and ctx.base_features == []
        assert (ctx.dataset_labels, ctx.comparison_dataset, ctx.comparison_dataset_labels, ctx.model) == (None,) * 4
        assert str(ctx) == ("Base Dataset = X, Base Label Dataset = None, Comparison Dataset = None, "
                            "Comparison Label Dataset = None, Model = None")

    def test_features(self, frame_state, scan_result):
        x, c, y = frame_state(columns=("a", "b")), frame_state(columns=("q",)), frame_state(columns=("t",))
        sr = scan_result(x, c, y)
        t = entity(dataset=x.object_id, comparison_dataset=c.object_id, dataset_label=y.object_id, features=["b", "zz"])
        t.requires_dataset_features = True
        ctx = QuorTestContext.from_test(test_config=t, scan_results=sr)
        assert ctx.dataset.columns == ctx.comparison_dataset.columns == ctx.base_features == ["b", "zz"]
        assert ctx.base_features is not t.parameters["features"]
        assert ctx.dataset_labels.columns == ["t"]
        del t.parameters["features"]
        ctx = QuorTestContext.from_test(test_config=t, scan_results=sr)
        assert ctx.comparison_dataset.columns == ["a", "b"] == ctx.base_features

    def test_model(self, frame_state, model_state, scan_result):
        x, m = frame_state(), model_state(names=("clf",))
        sr = scan_result(x, m)
        ctx = QuorTestContext.from_test(test_config=entity(dataset=x.object_id, model=m.object_id), scan_results=sr)
        assert str(ctx).endswith(", Model = clf") and ctx.model.state is m
        ctx = QuorTestContext.from_test(test_config=entity(dataset=x.object_id, model=x.object_id), scan_results=sr)
        assert ctx.model is None

    @pytest.mark.parametrize("params", [{}, {"dataset": None}, {"dataset": 1}])
    def test_missing_dataset(self, params, scan_result):
        with pytest.raises(pydantic.ValidationError) as err:
            QuorTestContext.from_test(test_config=entity(**params), scan_results=scan_result())
        assert err.value.errors()[0]["loc"] == ("dataset",)


def test_context_text_with_labels(frame_state):
    x, y = frame_state(names=("X_train",)), frame_state(columns=("target",), names=("y_train",))
    ctx = QuorTestContext(dataset=QuorDataset.from_scanned_state(x), dataset_labels=QuorDataset.from_scanned_state(y))
    assert str(ctx) == ("Base Dataset = X_train, Base Label Dataset = name='y_train' "
                        f"object_id={y.object_id} uri=None base=False config={{}} columns=['target'], "
                        "Comparison Dataset = None, Comparison Label Dataset = None, Model = None")


def test_context_equality_and_hash(frame_state):
    d = QuorDataset.from_scanned_state(frame_state())
    ctx = QuorTestContext(dataset=d)
    same = ctx.model_copy(update={"base_features": ["x"], "child_context": QuorTestContext(dataset=d)})
    assert same == ctx and hash(same) == hash(ctx)
    for other in (ctx.model_copy(update={"entrypoint": "A"}),
                  ctx.model_copy(update={"parent_contexts": {QuorTestContext(dataset=d, entrypoint="P")}})):
        assert other != ctx and hash(other) == hash(ctx)
    assert (ctx == "ctx") is False
    other_data = QuorTestContext(dataset=QuorDataset.from_scanned_state(frame_state()))
    assert other_data != ctx
    assert len({ctx, same, other_data}) == 2


def test_loading_leaves_warning_filters_alone(run_fresh):
    proc = run_fresh("""
        import sys, warnings
        import quor_lumbrel.engine.entities.scanner, quor_lumbrel.engine.utils.semver_pydantic
        assert "networkx" not in sys.modules
        before = list(warnings.filters)
        import quor_lumbrel.engine.entities.rca_config.rca_config
        assert "networkx" in sys.modules
        assert list(warnings.filters) == before
        print("ok")
    """)
    assert proc.stdout.strip() == "ok"
