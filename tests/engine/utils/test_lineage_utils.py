import json

import astroid
import pandas as pd
import pydot
import pytest

from quor_lumbrel.engine.entities.scanner import (
    AgentStateFactory, DataframeState, FunctionMapping, ModelState, UnstructuredState,
)
from quor_lumbrel.engine.utils import create_lineage_graph_from_nodes
from quor_lumbrel.engine.utils import lineage_utils as lu


class Model:
    def fit(self, x, y):
        return self

    def predict(self, x):
        return x


def ds(stack=("main",), **kw):
    kw.setdefault("line_no", 1)
    return DataframeState(value=pd.DataFrame(), func_stack=stack, **kw)


def graph_of(states):
    """The DOT output parsed back into pydot."""
    (g,) = pydot.graph_from_dot_data(create_lineage_graph_from_nodes(states))
    return g


def unq(value):
    return value.strip('"') if isinstance(value, str) else value


def all_nodes(g):
    out = {unq(n.get_name()): n for n in g.get_node_list() if n.get_name() not in ("node", "graph", "edge")}
    for sub in g.get_subgraph_list():
        out.update(all_nodes(sub))
    return out


def edges(g):
    return {(unq(e.get_source()), unq(e.get_destination())) for e in g.get_edge_list()}


def node_id(state):
    return "node_" + state.state_id.hex


# ---------------------------------------------------------------- names


def test_display_names():
    p = ds(state_name="df")
    assert lu.state_get_name(ds(state_name="own")) == "own"
    c = ds(names={"df", "x"})
    c.parent.add(p)
    assert lu.state_get_name(c) == "df"
    c2 = ds(names={"y"})
    c2.parent.add(ds(state_name="z"))
    assert lu.state_get_name(c2) == "y"
    c3 = ds()
    c3.parent.add(ds(state_name="first"))
    assert lu.state_get_name(c3) == "first"
    assert lu.state_get_name(ds(names={"df"})) == "AnonymousDFState"
    assert lu.state_get_name(UnstructuredState(line_no=1, value=1)) == "AnonymousUnstructuredState"
    assert lu.state_get_name(ModelState(line_no=1, value=Model())) == "AnonymousState"


def test_agent_state_name():
    from pydantic_ai import Agent
    from pydantic_ai.models.test import TestModel

    s = AgentStateFactory.create_agentstate(line_no=1, value=Agent(TestModel()))
    assert lu.state_get_name(s) == "AnonymousAgentState"


@pytest.mark.parametrize("source, expected", [
    ("pd.read_csv('a.csv')", "pd.read_csv"),
    ("x", "x"),
    ("(a, b)", ""),
])
def test_format_func_name(source, expected):
    assert lu.format_func_name(astroid.extract_node(source)) == expected


def test_state_to_node_and_cluster_helpers():
    s = ds()
    node = lu.state_to_node(s)
    assert node.get_name() == node_id(s)
    assert list(node.obj_dict["attributes"].items()) == [
        ("style", "filled"), ("fillcolor", "#FFE18E"), ("shape", "circle"), ("fontsize", 12)]
    g = pydot.Dot("g", graph_type="digraph")
    lu.add_func_cluster(g, "loop,1,2")
    lu.add_func_cluster(g.get_subgraph("cluster_loop,1,2")[0], "f")
    inner = lu.find_subgraph(g, "cluster_f")
    assert inner.get("label") == "f" and inner.get("bgcolor") == "#50E6FF"
    assert g.get_subgraph("cluster_loop,1,2")[0].get("label") == "loop,1"
    assert lu.find_subgraph(g, "cluster_x") is None
    e = pydot.Edge("a", "b")
    lu.add_edge_to_lineage(g, e)
    lu.add_edge_to_lineage(g, pydot.Edge("a", "b", color="red"))
    assert len(g.get_edge_list()) == 1


def test_parent_func_nodes():
    p1, p2, out = ds(), ds(), ds()
    s = ds(parent_func_mapping=FunctionMapping(function_name="merge"))
    s.parent.update({p1, p2, out})
    pairs = lu.state_get_parent_func_nodes(s, restricted_parent_subset={p1, p2, s})
    fnodes = {id(f) for f, _ in pairs}
    assert len(pairs) == 2 and len(fnodes) == 1
    f = next(iter(pairs))[0]
    assert f.get_name() == f"merge,{s.parent_func_mapping.function_id}" and f.get("shape") == "diamond"
    assert {(e.get_source(), e.get_destination()) for _, e in pairs} == {
        (node_id(p1), f.get_name()), (node_id(p2), f.get_name())}
    assert lu.state_get_parent_func_nodes(ds()) == set()


# ---------------------------------------------------------------- graph


def test_empty_graph():
    text = create_lineage_graph_from_nodes(set())
    (g,) = pydot.graph_from_dot_data(text)
    assert unq(g.get_name()) == "full-lineage" and unq(g.get("compound")) == "true"
    assert all_nodes(g) == {} and g.get_edge_list() == []


def test_repeat_marks_per_stack():
    states = [ds(line_no=i) for i in range(3)] + [ds(stack=("main", "f,1"), line_no=9)]
    labels = sorted(unq(n.get("label")) for n in all_nodes(graph_of(set(states))).values())
    assert labels == ["AnonymousDFState", "AnonymousDFState", "AnonymousDFState`", "AnonymousDFState``"]


def test_clusters_nest_by_stack():
    a = ds(stack=("main", "f,1", "for i in x,2"))
    b = ds(stack=("main", "f,1"))
    solo = ds(stack=("g,3",))
    g = graph_of({a, b, solo})
    f = g.get_subgraph('"cluster_f,1"')[0]
    loop = f.get_subgraph('"cluster_for i in x,2"')[0]
    assert unq(loop.get("label")) == "for i in x" and unq(f.get("label")) == "f"
    assert node_id(a) in all_nodes(loop) and node_id(b) in {unq(n.get_name()) for n in f.get_node_list()}
    assert node_id(solo) in {unq(n.get_name()) for n in g.get_node_list()}
    assert len(g.get_subgraph_list()) == 1


def test_recorded_call_shares_one_diamond():
    p1, p2 = ds(state_name="a"), ds(state_name="b")
    fm = FunctionMapping(function_name="merge")
    c1, c2 = ds(parent_func_mapping=fm, names={"c"}), ds(parent_func_mapping=fm, names={"d"})
    for c in (c1, c2):
        c.parent.update({p1, p2})
    g = graph_of({p1, p2, c1, c2})
    diamond = f"merge,{fm.function_id}"
    assert [n for n in all_nodes(g) if n.startswith("merge,")] == [diamond]
    assert edges(g) == {(node_id(p1), diamond), (node_id(p2), diamond), (diamond, node_id(c1)), (diamond, node_id(c2))}
    assert len(g.get_edge_list()) == 4


def test_function_node_from_source():
    stmt = astroid.extract_node("df = pd.read_csv('x.csv')")
    s = ds(node=stmt, state_name="df")
    s.parent.add(ds(state_name="outside"))
    g = graph_of({s})
    name = f"pd.read_csv,{s.state_id}"
    assert unq(all_nodes(g)[name].get("label")) == "pd.read_csv"
    assert edges(g) == {(name, node_id(s))}
    tup = ds(node=astroid.extract_node("a = (x, y)"))
    g = graph_of({tup})
    assert unq(all_nodes(g)[f",{tup.state_id}"].get("label")) == ""
    bare = ds()
    assert edges(graph_of({bare})) == set() and len(all_nodes(graph_of({bare}))) == 1


def test_cluster_edge_for_a_drawn_function():
    inner = ds(stack=("main", "clean,1"), state_name="tmp")
    p = ds(state_name="raw")
    out = ds(names={"df"}, parent_func_mapping=FunctionMapping(function_name="clean"))
    out.parent.add(p)
    g = graph_of([inner, p, out])
    es = [e for e in g.get_edge_list()]
    assert len(es) == 1 and unq(es[0].get("ltail")) == "cluster_clean,1"
    assert (unq(es[0].get_source()), unq(es[0].get_destination())) == (node_id(inner), node_id(out))
    assert not any(n.startswith("clean,") for n in all_nodes(g))


def test_a_link_that_cannot_be_placed_is_left_out_with_a_warning(caplog):
    # The producing function's cluster holds only an inner cluster: no node to draw the edge from.
    deep = ds(stack=("main", "clean,1", "loop,2"))
    p = ds(state_name="raw")
    out = ds(parent_func_mapping=FunctionMapping(function_name="clean"))
    out.parent.add(p)
    g = graph_of([deep, p, out])
    assert {node_id(s) for s in (deep, p, out)} <= set(all_nodes(g))
    assert g.get_edge_list() == []
    [record] = [r for r in caplog.records if r.name == "quor_lumbrel.engine.utils.lineage_utils"]
    assert record.levelname == "WARNING" and str(out.state_id) in record.getMessage()
    assert "holds no node yet" in record.getMessage()


@pytest.mark.parametrize("statement", [
    "part = sales.iloc[k::2]", "part = sales.loc[:, ['a']]", "part = df.loc[:, \"a\"]",
    "part = (lambda x: x)(sales)", "part = sales.assign(**{'b': 1})",
])
def test_function_names_from_any_source_text_are_one_node(statement):
    # Names with a colon once split into node and port: the node and its edge disagreed.
    state = ds(state_name="part", node=astroid.extract_node(statement))
    doc = json.loads(create_lineage_graph_from_nodes({state}, "json"))
    by_gvid = {o["_gvid"]: o for o in doc["objects"]}
    [edge] = doc["edges"]
    tail, head = by_gvid[edge["tail"]], by_gvid[edge["head"]]
    assert head["name"] == node_id(state)
    assert tail["shape"] == "diamond" and tail["name"].endswith("," + str(state.state_id))
    assert tail["label"] == lu.format_func_name(astroid.extract_node(statement).value)


@pytest.mark.parametrize("fmt", ["DOT", "xml", ""])
def test_invalid_format(fmt):
    with pytest.raises(ValueError, match=f"^Invalid format: {fmt}$"):
        create_lineage_graph_from_nodes(set(), fmt)


def test_json_form():
    anon = [ds(line_no=i) for i in range(3)]
    doc = json.loads(create_lineage_graph_from_nodes(anon, "json"))
    assert [o["label"] for o in doc["objects"]] == ["AnonymousDFState", "AnonymousDFState`", "AnonymousDFState``"]
    p = ds(state_name="raw")
    c = ds(stack=("main", "f,1234"), parent_func_mapping=FunctionMapping(function_name="clean"), names={"c"})
    c.parent.add(p)
    doc = json.loads(create_lineage_graph_from_nodes([p, c], "json"))
    by_name = {o["name"]: o for o in doc["objects"]}
    cluster = by_name["cluster_f,1234"]
    assert cluster["label"] == "f" and cluster["bgcolor"] == "#50E6FF"
    diamond = by_name[f"clean,{c.parent_func_mapping.function_id}"]
    assert diamond["label"] == "clean" and diamond["_gvid"] in cluster["nodes"]
    gv = {name: o["_gvid"] for name, o in by_name.items()}
    assert {(e["tail"], e["head"]) for e in doc["edges"]} == {
        (gv[node_id(p)], diamond["_gvid"]), (diamond["_gvid"], gv[node_id(c)])}


def test_one_call_drawn_from_two_clusters_is_one_node():
    # The same recorded call reached from states of two clusters used to be
    # declared twice, and the JSON form then failed for the whole lineage.
    fm = FunctionMapping(function_name="clean")
    p = ds(state_name="raw")
    a = ds(stack=("main", "f,1"), parent_func_mapping=fm, names={"a"})
    b = ds(stack=("main", "g,2"), parent_func_mapping=fm, names={"b"})
    a.parent.add(p)
    b.parent.add(p)
    diamond = f"clean,{fm.function_id}"
    text = create_lineage_graph_from_nodes([p, a, b])
    assert text.count(f'"{diamond}" [') == 1
    doc = json.loads(create_lineage_graph_from_nodes([p, a, b], "json"))
    by_name = {o["name"]: o for o in doc["objects"]}
    assert [o["name"] for o in doc["objects"]].count(diamond) == 1
    d = by_name[diamond]["_gvid"]
    assert {(e["tail"], e["head"]) for e in doc["edges"]} == {
        (by_name[node_id(p)]["_gvid"], d), (d, by_name[node_id(a)]["_gvid"]), (d, by_name[node_id(b)]["_gvid"])}
