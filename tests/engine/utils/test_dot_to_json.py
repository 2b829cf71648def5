import inspect
import itertools
import json
import os
import shutil
import subprocess
import sys
import typing

import pydot
import pytest

from quor_lumbrel.engine.utils import dot_to_json
from quor_lumbrel.engine.utils.dot_to_json import (
    EdgeDict,
    NodeDict,
    NodeName,
    generate_json_lineage,
    get_node_name,
    set_edge_gvids,
    set_node_gvids,
    unquote,
    unquoted_attrs,
)


def items(doc):
    return [list(o.items()) for o in doc["objects"]], [list(e.items()) for e in doc["edges"]]


def cluster_graph():
    g = pydot.Dot(graph_type="digraph")
    sg = pydot.Subgraph("cluster_f", label="f")
    sg.add_node(pydot.Node("a"))
    sg.add_node(pydot.Node("b"))
    sg.add_edge(pydot.Edge("a", "b"))
    g.add_subgraph(sg)
    g.add_node(pydot.Node("c", shape="box"))
    g.add_edge(pydot.Edge("b", "c"))
    return g


def test_cluster_example():
    g = cluster_graph()
    objects, edges = items(json.loads(generate_json_lineage(g)))
    assert objects == [
        [("label", "f"), ("_gvid", 1), ("name", "cluster_f"), ("nodes", [2, 3])],
        [("_gvid", 2), ("name", "a")],
        [("_gvid", 3), ("name", "b")],
        [("shape", "box"), ("_gvid", 4), ("name", "c")],
    ]
    assert edges == [[("_gvid", 0), ("tail", 2), ("head", 3)], [("_gvid", 1), ("tail", 3), ("head", 4)]]


def test_numbers_stay_in_the_given_graph_and_reconversion_is_stable():
    g = cluster_graph()
    first = generate_json_lineage(g)
    sg = g.get_subgraph_list()[0]
    assert g.get("_gvid") == 0 and sg.get("_gvid") == 1
    assert [n.get("_gvid") for n in sg.get_node_list()] == [2, 3]
    assert [e.get("_gvid") for e in g.get_edge_list()] == [1]
    assert "_gvid=4" in g.to_string()
    assert generate_json_lineage(g) == first


def test_empty_graph():
    g = pydot.Dot()
    assert generate_json_lineage(g) == '{"objects": [], "edges": []}'
    assert g.get("_gvid") == 0


def test_nesting_numbers_depth_first():
    g = pydot.Dot(graph_type="digraph")
    s1, s2 = pydot.Subgraph("s1"), pydot.Subgraph("s2")
    s2.add_node(pydot.Node("x"))
    s2.add_edge(pydot.Edge("x", "y"))
    s1.add_subgraph(s2)
    s1.add_node(pydot.Node("y"))
    s1.add_edge(pydot.Edge("x", "z"))
    g.add_subgraph(s1)
    g.add_node(pydot.Node("z"))
    g.add_edge(pydot.Edge("y", "z"))
    objects, edges = items(json.loads(generate_json_lineage(g)))
    assert objects == [
        [("_gvid", 1), ("name", "s1"), ("nodes", [2, 4])],
        [("_gvid", 2), ("name", "s2"), ("nodes", [3])],
        [("_gvid", 3), ("name", "x")],
        [("_gvid", 4), ("name", "y")],
        [("_gvid", 5), ("name", "z")],
    ]
    assert edges == [
        [("_gvid", 0), ("tail", 3), ("head", 4)],
        [("_gvid", 1), ("tail", 3), ("head", 5)],
        [("_gvid", 2), ("tail", 4), ("head", 5)],
    ]


def test_empty_subgraph_and_parsed_dot_with_quotes():
    g = pydot.graph_from_dot_data(
        'digraph G { subgraph cluster_e { label="empty"; }\n'
        '"my node" [label="x \\"y\\"", fontsize=12];\n"other";\n"my node" -> "other" [color="#101010"]; }'
    )[0]
    objects, edges = items(json.loads(generate_json_lineage(g)))
    assert objects == [
        [("label", "empty"), ("_gvid", 1), ("name", "cluster_e"), ("nodes", [])],
        [("label", 'x \\"y\\"'), ("fontsize", "12"), ("_gvid", 2), ("name", "my node")],
        [("_gvid", 3), ("name", "other")],
    ]
    assert edges == [[("color", "#101010"), ("_gvid", 0), ("tail", 2), ("head", 3)]]


@pytest.mark.parametrize("value, expected", [
    ('"test"', "test"),
    (12, 12),
    ('"', ""),
    ('""', ""),
    ('"half', '"half'),
    ('half"', 'half"'),
    ("plain", "plain"),
    ('"a \\"b\\" c"', 'a \\"b\\" c'),
    ('""x""', '"x"'),
    (None, None),
])
def test_unquote(value, expected):
    assert unquote(value) == expected


def test_unquoted_attrs():
    attrs = {"color": '"#101010"', "number": 10}
    assert unquoted_attrs(attrs) == {"color": "#101010", "number": 10}
    assert attrs == {"color": '"#101010"', "number": 10}
    merged = unquoted_attrs({"label": "a", "shape": "box", '"label"': '"b"'})
    assert list(merged.items()) == [("label", "b"), ("shape", "box")]


def test_attribute_types_and_existing_name_and_gvid_keys():
    g = pydot.Dot()
    node = pydot.Node("n", _gvid=99, fontsize=14)
    node.set("name", '"shown"')
    node.set("label", "l")
    g.add_node(node)
    (record,), _ = items(json.loads(generate_json_lineage(g)))
    assert record == [("_gvid", 1), ("fontsize", 14), ("name", "n"), ("label", "l")]


def test_quoted_and_unquoted_names_are_two_nodes_with_one_name():
    g = pydot.Dot()
    g.add_node(pydot.Node('"q"'))
    g.add_node(pydot.Node("q"))
    objects, _ = items(json.loads(generate_json_lineage(g)))
    assert objects == [[("_gvid", 1), ("name", "q")], [("_gvid", 2), ("name", "q")]]
    assert get_node_name(g.get_node_list()[0]) == "q"


def test_duplicate_node_name_fails_after_numbering():
    g = pydot.Dot()
    for name in ("s1", "s2"):
        sg = pydot.Subgraph(name)
        sg.add_node(pydot.Node("dup"))
        g.add_subgraph(sg)
    with pytest.raises(AssertionError) as err:
        generate_json_lineage(g)
    assert err.value.args == ()
    assert [sg.get("_gvid") for sg in g.get_subgraph_list()] == [1, 3]


@pytest.mark.parametrize("src, dst, missing", [
    ("a:port", "b", "a:port"),
    ("a", "s", "s"),
    ("a", "ghost", "ghost"),
])
def test_edge_end_that_is_no_node(src, dst, missing):
    g = pydot.Dot()
    g.add_subgraph(pydot.Subgraph("s"))
    g.add_node(pydot.Node("a"))
    g.add_node(pydot.Node("b"))
    g.add_edge(pydot.Edge(src, dst))
    with pytest.raises(KeyError) as err:
        generate_json_lineage(g)
    assert err.value.args == (missing,)


def test_top_level_gvid_already_set():
    g = pydot.Dot(_gvid=7)
    g.add_node(pydot.Node("a"))
    objects, _ = items(json.loads(generate_json_lineage(g)))
    assert g.get("_gvid") == 7 and objects == [[("_gvid", 0), ("name", "a")]]

    g = pydot.Dot(_gvid=7)
    g.add_subgraph(pydot.Subgraph("s"))
    objects, _ = items(json.loads(generate_json_lineage(g)))
    assert objects == [[("_gvid", 1), ("name", "s"), ("nodes", [])]]


def test_indent_and_non_ascii():
    g = pydot.Dot()
    g.add_node(pydot.Node("a", label="Grüße ✓"))
    text = generate_json_lineage(g, indent=2)
    assert text == (
        '{\n  "objects": [\n    {\n      "label": "Gr\\u00fc\\u00dfe \\u2713",\n'
        '      "_gvid": 1,\n      "name": "a"\n    }\n  ],\n  "edges": []\n}'
    )
    assert "\n" not in generate_json_lineage(g)


def test_unserialisable_attribute_raises_encoder_error():
    g = pydot.Dot()
    g.add_node(pydot.Node("a", weight=object()))
    with pytest.raises(TypeError):
        generate_json_lineage(g)


def test_numbering_with_given_counter():
    g = cluster_graph()
    set_node_gvids(g, itertools.count(10))
    set_edge_gvids(g, gvid_counter=itertools.count(5))
    assert g.get("_gvid") == 10 and g.get_node_list()[0].get("_gvid") == 14
    assert [e.get("_gvid") for e in g.get_subgraph_list()[0].get_edge_list() + g.get_edge_list()] == [5, 6]
    # an explicit None starts a fresh counter; the graph keeps its true number
    set_node_gvids(g, None)
    set_edge_gvids(g, None)
    assert g.get("_gvid") == 10 and g.get_subgraph_list()[0].get("_gvid") == 1
    assert g.get_node_list()[0].get("_gvid") == 4
    assert g.get_edge_list()[0].get("_gvid") == 1
    assert generate_json_lineage(g, None) == generate_json_lineage(g, indent=None)


def test_module_members():
    assert set_node_gvids.__doc__ == "Assign unique ids for each node including subgraphs"
    assert set_edge_gvids.__doc__ == "Set unique incrementing id for edges"
    assert get_node_name.__doc__ == "Remove quotes from around a node name"
    assert list(inspect.signature(generate_json_lineage).parameters) == ["dot_lineage", "indent"]
    assert inspect.signature(generate_json_lineage).parameters["indent"].default is None
    assert list(inspect.signature(dot_to_json._generate_nodes_and_edges).parameters) == [
        "dot_lineage", "all_nodes_by_name"]
    assert NodeName("x") == "x" and NodeName.__supertype__ is str
    assert typing.get_type_hints(NodeDict) == {"name": NodeName, "_gvid": int, "nodes": typing.Optional[list[int]]}
    assert set(EdgeDict.__annotations__) == {"_gvid", "head", "tail"}
    assert NodeDict.__module__ == EdgeDict.__module__ == "quor_lumbrel.engine.utils.dot_to_json"


# ---- developer entry -------------------------------------------------------------

MODULE = "quor_lumbrel.engine.utils.dot_to_json"


def package_env():
    import quor_lumbrel

    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(quor_lumbrel.__file__))
    return env


def run_entry(*args, cwd):
    return subprocess.run([sys.executable, "-m", MODULE, *args], capture_output=True, text=True,
                          cwd=cwd, env=package_env(), timeout=120)


def test_entry_usage(tmp_path):
    proc = run_entry(cwd=tmp_path)
    assert proc.returncode == 1 and proc.stdout == ""
    lines = proc.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("Usage: ") and lines[0].endswith(" script.py")


def test_entry_with_the_real_scanner(tmp_path):
    (tmp_path / "s.py").write_text("import pandas as pd\nraw = pd.DataFrame({'a': [1, None]})\nclean = raw.dropna()\n")
    proc = run_entry("s.py", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    dot_line, json_line = proc.stdout.splitlines()
    assert dot_line.startswith("Wrote the DOT lineage graph to ")
    with open(json_line.rsplit(" ", 1)[1]) as f:
        text = f.read()
    assert "raw" in text and "clean" in text


# A stand-in for the code scanner: the entry only needs scan_code and the
# result's DOT lineage graph.
STAND_IN = """
import os, sys, types, runpy
mod = types.ModuleType("quor_lumbrel.engine.implementations.scanner.code_scanner")
class Result:
    def __init__(self, names):
        self.names = names
    def create_full_lineage_graph(self, graph_format="dot"):
        assert graph_format == "dot"
        if os.environ.get("STAND_IN_DOT") is not None:
            return os.environ["STAND_IN_DOT"]
        body = "".join(f'"{n}" [label="{n}"];' for n in self.names)
        edges = "".join(f'"{a}" -> "{b}";' for a, b in zip(self.names, self.names[1:]))
        return "digraph full { subgraph cluster_run { label=\\"r\\"; " + body + " } " + edges + " }"
class DebuggerCodeScanner:
    def __init__(self, telemetry_client=None):
        assert telemetry_client is None
    def scan_code(self, code_str, scan_globals=None, scan_locals=None):
        if os.environ.get("STAND_IN_DOT") is None:
            print("cwd", os.getcwd(), "file", scan_globals["__file__"], "keys", sorted(scan_globals))
        exec(code_str, scan_globals)
        return Result(sorted(k for k in scan_globals if not k.startswith("__")))
mod.DebuggerCodeScanner = DebuggerCodeScanner
sys.modules[mod.__name__] = mod
sys.argv = ["dot_to_json", *sys.argv[1:]]
runpy.run_module("quor_lumbrel.engine.utils.dot_to_json", run_name="__main__", alter_sys=True)
"""


def test_entry_writes_both_files_into_a_fresh_folder(tmp_path):
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    (scripts / "s.py").write_text("a = 1\nb = a + 1\n")
    outs = []
    for _ in range(2):
        proc = subprocess.run([sys.executable, "-c", STAND_IN, "scripts/s.py", "ignored"], cwd=tmp_path,
                              env=package_env(), capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        lines = proc.stdout.splitlines()
        assert lines[0] == f"cwd {scripts} file scripts/s.py keys ['__file__']"
        dot_line, json_line = lines[1:]
        assert dot_line.startswith("Wrote the DOT lineage graph to ")
        assert json_line.startswith("Wrote the JSON lineage graph to ")
        dot_path = dot_line.rsplit(" ", 1)[1]
        json_path = json_line.rsplit(" ", 1)[1]
        folder = os.path.dirname(dot_path)
        assert os.path.dirname(json_path) == folder and os.path.basename(folder).startswith("dot_to_json-")
        assert os.stat(folder).st_mode & 0o777 == 0o700
        with open(dot_path) as f:
            assert f.read().startswith("digraph full {")
        with open(json_path) as f:
            doc = json.load(f)
        objects, edges = items(doc)
        assert objects == [
            [("label", "r"), ("_gvid", 1), ("name", "cluster_run"), ("nodes", [2, 3])],
            [("label", "a"), ("_gvid", 2), ("name", "a")],
            [("label", "b"), ("_gvid", 3), ("name", "b")],
        ]
        assert edges == [[("_gvid", 0), ("tail", 2), ("head", 3)]]
        outs.append(folder)
        shutil.rmtree(folder)
    assert outs[0] != outs[1]


def test_entry_stops_when_the_dot_text_gives_no_graph(tmp_path):
    (tmp_path / "s.py").write_text("a = 1\n")
    env = package_env()
    env["STAND_IN_DOT"] = ""
    proc = subprocess.run([sys.executable, "-c", STAND_IN, "s.py"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 1
    assert proc.stderr.rstrip().endswith("AssertionError")
    assert proc.stdout.startswith("Wrote the DOT lineage graph to ") and "JSON" not in proc.stdout
    shutil.rmtree(os.path.dirname(proc.stdout.splitlines()[0].split()[-1]))
