import collections
import os
import subprocess
import sys
import textwrap

import astroid
import pytest
from astroid import nodes

from quor_lumbrel.engine.implementations.scanner.ast_parser import AstParser


def parsed(src):
    p = AstParser()
    p.parse_source(textwrap.dedent(src))
    return p


def mapped_lines(p):
    return sorted(k for k, v in p.line_mappings.items() if v is not None)


def info(code):
    parent_info, names = AstParser().parse_node_info(astroid.parse(code).body[0])
    return {k: set(v) for k, v in parent_info.items()}, list(parent_info), names


LOAD_SRC = "import pandas as pd\n\ndef load(path):\n    df = pd.read_csv(\n        path)\n    return df\n\ndata = load(src)\n"


class TestStatementMap:
    def test_class_shape(self):
        assert AstParser.NODE_TYPES_TO_CAPTURE == (
            nodes.Expr, nodes.Assign, nodes.Return, nodes.For, nodes.If, nodes.With, nodes.AsyncWith)
        p = AstParser()
        assert isinstance(p.line_mappings, collections.defaultdict) and len(p.line_mappings) == 0
        from quor_lumbrel.engine.implementations import scanner

        assert scanner.AstParser is AstParser

    def test_lines_and_functions(self):
        p = parsed(LOAD_SRC)
        assert mapped_lines(p) == [3, 4, 5, 6, 8]
        assert p.line_mappings[4] is p.line_mappings[5] and isinstance(p.line_mappings[4], nodes.Assign)
        assert isinstance(p.line_mappings[3], nodes.FunctionDef)
        assert isinstance(p.line_mappings[6], nodes.Return)
        assert [p.get_func_name(i) for i in range(1, 9)] == ["main", "main", "load", "load", "load", "load",
                                                            "main", "main"]

    def test_reads_record_only_by_index(self):
        p = parsed(LOAD_SRC)
        assert p.get_func_name(2) == "main" and 2 not in p.line_mappings
        for missing in (0, -3, 999, None):
            assert p.get_func_name(missing) == "main"
        assert 999 not in p.line_mappings
        assert p.line_mappings[2] is None and 2 in p.line_mappings

    def test_semicolon_line_belongs_to_later_statement(self):
        p = parsed("a = 1; b = 2\n")
        assert p.line_mappings[1].targets[0].name == "b"

    def test_uncaptured_statements(self):
        p = parsed("""\
            def f(xs):
                total = 0
                while xs:
                    total += 1
                for x in xs:
                    total += x
                return total
            """)
        assert p.line_mappings.get(3) is None  # while header
        assert p.get_func_name(3) == "main"
        assert p.line_mappings.get(4) is None  # augmented assignment directly in the while
        assert isinstance(p.line_mappings[6], nodes.For)  # covered by the loop
        assert p.get_func_name(6) == "f"

    def test_nested_definitions_methods_and_lambdas(self):
        p = parsed("""\
            def outer():
                def inner():
                    return 1
                x = inner()
                g = lambda v: v
                return x
            class K:
                y = 2
                def method(self):
                    return self
            """)
        assert [p.get_func_name(i) for i in range(1, 11)] == [
            "outer", "inner", "inner", "outer", "outer", "outer", "main", "main", "method", "method"]

    def test_second_source_overlays_first(self):
        p = parsed("a = 1\nb = 2\nc = 3\n")
        first = p.line_mappings[3]
        p.parse_source("\nz = f(\n  1)\n")
        assert p.line_mappings[2].targets[0].name == "z" and p.line_mappings[3] is p.line_mappings[2]
        assert p.line_mappings[1].targets[0].name == "a" and first is not p.line_mappings[3]

    def test_syntax_error_leaves_map(self):
        p = parsed("a = 1\n")
        before = dict(p.line_mappings)
        with pytest.raises(astroid.AstroidSyntaxError):
            p.parse_source("def (:\n")
        assert dict(p.line_mappings) == before

    def test_subclass_replaces_captured_types(self):
        class OnlyReturns(AstParser):
            NODE_TYPES_TO_CAPTURE = (nodes.Return,)

        p = OnlyReturns()
        p.parse_source(LOAD_SRC)
        assert mapped_lines(p) == [3, 6]


class TestNodeInfo:
    @pytest.mark.parametrize(
        "code, expected, names",
        [
            ("df2 = pd.merge(df, other, on=key)",
             {"pd": {"pd.merge"}, "df": {"pd.merge"}, "other": {"pd.merge"}, "key": {"key"}}, ["df2"]),
            ("clean = df.dropna().reset_index(drop=True)", {"df": {"df.dropna"}}, ["clean"]),
            ("y = df[cols].mean()", {"df": {"df[cols].mean"}, "cols": {"df[cols].mean"}}, ["y"]),
            ("train, test = split(df)", {"split": {"split"}, "df": {"split"}}, ["train", "test"]),
            ("self.model = build()", {"build": {"build"}}, ["model"]),
            ("df[col] = a + b", {"a": {"a"}, "b": {"b"}}, [""]),
            ("a, *rest = items", {"items": {"items"}}, ["a", ""]),
            ("a = b = load()", {"load": {"load"}}, ["a", "b"]),
            ("z = f(x) + x", {"f": {"f"}, "x": {"f", "x"}}, ["z"]),
            ("return model.predict(X_test)", {"model": {"model.predict"}, "X_test": {"model.predict"}},
             ["anon_return"]),
            ("return a + f(b)", {"a": {"a + f"}, "f": {"a + f"}, "b": {"a + f"}}, ["anon_return"]),
            ("return", {}, ["anon_return"]),
            ("df.dropna(inplace=True)", {"df": {"df.dropna"}}, ["anon_return"]),
            ("print(df.head())", {"print": {"print"}, "df": {"print"}}, ["anon_return"]),
        ],
    )
    def test_statements(self, code, expected, names):
        got, _, got_names = info(code)
        assert got == expected and got_names == names

    def test_list_target_uses_astroid_repr_name(self):
        stmt = astroid.parse("[a, b] = pair").body[0]
        pi, names = AstParser().parse_node_info(stmt)
        assert names == [stmt.targets[0].repr_name()] and dict(pi) == {"pair": {"pair"}}

    def test_key_order(self):
        _, order, _ = info("df2 = pd.merge(df, other, on=key)")
        assert order == ["pd", "df", "other", "key"]
        _, order, _ = info("a, b = b, a")
        assert order == ["b", "a"]

    def test_for_over_call_and_over_name(self):
        for_call = astroid.extract_node("for batch in loader.batches(size):\n    pass")
        pi, names = AstParser().parse_node_info(for_call)
        assert names == ["loader"] and dict(pi) == {"loader": {"loader.batches"}, "size": {"loader.batches"}}
        for_name = astroid.extract_node("for x in xs:\n    y = g(x)")
        pi, names = AstParser().parse_node_info(for_name)
        assert names == ["anon_return"]
        assert dict(pi) == {"xs": {"for x in xs:\n    y = g"}, "g": {"for x in xs:\n    y = g"},
                            "x": {"for x in xs:\n    y = g"}}

    @pytest.mark.parametrize(
        "code, names, keys",
        [("get_model().fit(X)", ["get_model"], ["get_model", "X"]),
         ("', '.join(parts)", ["parts"], ["parts"]),
         ("'x'.upper()", [], [])],
    )
    def test_call_parsed_alone(self, code, names, keys):
        call = astroid.extract_node(code)
        assert isinstance(call, nodes.Call)
        pi, got = AstParser().parse_node_info(call)
        assert got == names and list(pi) == keys

    @pytest.mark.parametrize("seed", ["0", "1", "2", "3", "random"])
    def test_operation_texts_come_in_first_seen_order(self, seed):
        # The scanner names the producing call after the first text of the
        # first name: in hash order that name changed with the process's seed.
        code = ("wine = wine.assign(sample_id=np.arange(len(wine)), "
                "target_name=wine['target'].map(names), scaled=wine.alcohol / 2)")
        probe = textwrap.dedent(f"""\
            import astroid
            from quor_lumbrel.engine.implementations.scanner.ast_parser import AstParser
            pi, _ = AstParser().parse_node_info(astroid.extract_node({code!r}))
            print([list(v) for v in pi.values()])
        """)
        env = {**os.environ, "PYTHONHASHSEED": seed}
        out = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, check=True)
        assert out.stdout.strip() == repr([["wine.assign", "np.arange", "wine['target'].map", "wine.alcohol"],
                                           ["np.arange"], ["np.arange"], ["wine['target'].map"]])

    def test_first_seen_sets_are_sets(self):
        pi, _ = AstParser().parse_node_info(astroid.extract_node("z = f(x) + g(x) + f(x)"))
        texts = pi["x"]
        assert isinstance(texts, set) and texts == {"f", "g"} and list(texts) == ["f", "g"]
        texts.discard("f")
        texts |= {"h"}
        assert list(texts) == ["g", "h"] and len(texts) == 2
        texts.add("f")
        assert list(texts)[:2] == ["g", "f"] and sorted(texts) == ["f", "g", "h"]
        assert list(pi["unseen"]) == [] and isinstance(pi["unseen"], set)

    def test_parent_info_defaults_to_empty_set(self):
        pi, _ = AstParser().parse_node_info(astroid.extract_node("x = y"))
        assert pi["unknown"] == set() and "unknown" in pi

    @pytest.mark.parametrize(
        "code, text",
        [("pd.read_csv(path)", "pd.read_csv"), ("df.groupby(k).sum()", "df.groupby"), ("df[cols]", "df[cols]"),
         ("(a + b).sum()", ""), ("'('.join(parts)", "'")],
    )
    def test_format_func_name(self, code, text):
        assert AstParser.format_func_name(astroid.extract_node(code)) == text


class TestStructuralQueries:
    @pytest.mark.parametrize(
        "code, expected",
        [("x, y = f(a), g(b)", True), ("x, y = 1, 2", True), ("a, *b = f(x), g(y)", True),
         ("x, y = f(a)", False), ("x, y = f(a), g(b), h(c)", False), ("[x, y] = f(a), g(b)", False),
         ("x: tuple = 1, 2", False), ("x += 1, 2", False), ("f(x)", False)],
    )
    def test_is_tuple_return(self, code, expected):
        assert AstParser.is_tuple_return(astroid.extract_node(code)) is expected

    def test_predicates_on_none(self):
        assert AstParser.is_tuple_return(None) is False and AstParser.is_list_comprehension(None) is False

    @pytest.mark.parametrize(
        "code, expected",
        [("y = [f(v) for v in xs]", True), ("y = (v for v in xs)", True), ("y = {v for v in xs}", True),
         ("y = {k: v for k, v in d.items()}", True), ("y = lambda v: v", True),
         ("y = sorted(v for v in xs)", False), ("[v for v in xs]", False), ("y: list = [v for v in xs]", False)],
    )
    def test_is_list_comprehension(self, code, expected):
        assert AstParser.is_list_comprehension(astroid.extract_node(code)) is expected

    def test_split_nested_and_positions(self):
        stmt = astroid.extract_node("(a, b), c = (f(x), g(y)), h(z)")
        q = AstParser.split_tuple_return(stmt)
        assert isinstance(q, collections.deque)
        assert [n.targets[0].name for n in q] == ["a", "b", "c"]
        assert [n.value.as_string() for n in q] == ["f(x)", "g(y)", "h(z)"]
        assert all(isinstance(n, nodes.Assign) and n.parent is stmt.parent for n in q)
        assert q[2].value is stmt.value.elts[1]  # shared, not copied
        assert q[2].value.parent is stmt.value

        one_line = astroid.extract_node("x, y = f(a), g(b)")
        second = AstParser.split_tuple_return(one_line)[1]
        y, gb = one_line.targets[0].elts[1], one_line.value.elts[1]
        assert (second.lineno, second.col_offset) == (y.lineno, y.col_offset)
        assert (second.end_lineno, second.end_col_offset) == (gb.end_lineno, gb.end_col_offset)

    def test_split_variants(self):
        q = AstParser.split_tuple_return(astroid.extract_node("(a, b), c = t, h(z)"))
        assert [n.as_string() for n in q] == ["(a, b) = t", "c = h(z)"]
        q = AstParser.split_tuple_return(astroid.extract_node("x, y = z = f(a), g(b)"))
        assert [n.as_string() for n in q] == ["x = f(a)", "y = g(b)"]
        assert len(AstParser.split_tuple_return(astroid.extract_node("x, y = f(a)"))) == 0
        with pytest.raises(IndexError):
            AstParser.split_tuple_return(astroid.extract_node("x, y, z = f(a), g(b)"))

    def test_split_result_feeds_parse_node_info(self):
        first = AstParser.split_tuple_return(astroid.extract_node("x, y = f(a), g(b)"))[0]
        pi, names = AstParser().parse_node_info(first)
        assert names == ["x"] and dict(pi) == {"f": {"f"}, "a": {"f"}}

    def test_get_imports(self):
        assert AstParser.get_imports("x = 1\n") == ""
        assert AstParser.get_imports("import os\nfrom a import b\n") == "from a import b\nimport os"
        src = "import os\ndef f():\n    import json as j\n    if x:\n        from . import y\n"
        assert AstParser.get_imports(src) == "from . import y\nimport json as j\nimport os"
        with pytest.raises(astroid.AstroidSyntaxError):
            AstParser.get_imports("import (\n")

    def test_enclosing_loops(self):
        mod = astroid.parse(textwrap.dedent("""\
            for outer in xs:
                def f():
                    for i in ys:
                        while cond:
                            target = 1
                z = 2
            top = 3
            """))
        for_outer = mod.body[0]
        func = for_outer.body[0]
        for_i = func.body[0]
        loop_while = for_i.body[0]
        target = loop_while.body[0]
        assert AstParser.find_enclosing_loop_astroid(target) is loop_while
        assert AstParser.find_enclosing_loop_astroid(for_i) is for_i
        assert AstParser.find_enclosing_loop_astroid(func) is for_outer  # crosses the definition
        assert AstParser.find_enclosing_loop_astroid(mod.body[1]) is None
        assert AstParser.find_enclosing_loop_astroid(None) is None
        assert AstParser.find_all_enclosing_loop_astroid(target) == [loop_while, for_i]
        assert AstParser.find_all_enclosing_loop_astroid(func) == []
        assert AstParser.find_all_enclosing_loop_astroid(None) == []
        assert AstParser.find_all_enclosing_loop_astroid(for_outer.body[1]) == [for_outer]

    def test_loop_iterated_variables(self):
        mod = astroid.parse(textwrap.dedent("""\
            for i, (a,
                    b) in items:
                if a:
                    for k in ks:
                        pass
                    else:
                        for never in zs:
                            pass
                def f():
                    for inner in q:
                        pass
                v = [c for c in cs]
                for self.x in xs:
                    pass
            else:
                for e in es:
                    pass
            while cond:
                async def g():
                    async for w in aws:
                        pass
            """))
        got = AstParser.get_loop_iterated_variables(mod.body[0])
        assert got == {("i", 1), ("a", 1), ("b", 2), ("k", 4), ("never", 7), ("inner", 10)}
        assert AstParser.get_loop_iterated_variables(mod.body[1]) == {("w", 20)}
        assert AstParser.get_loop_iterated_variables(None) == set()
        assert AstParser.get_loop_iterated_variables(astroid.extract_node("x = 1")) == set()

    @pytest.mark.parametrize(
        "code, expected",
        [("y = f(a, g(b), k=c)", ["a", "c", "b"]),
         ("agent = Agent(model, tools=[search], system_prompt=prompt)", ["model", "prompt"]),
         ("f(*items)", []), ("f(**options)", ["options"]), ("f(x, x)", ["x", "x"]),
         ("obj.m(a.b, 1, [c])", [])],
    )
    def test_get_function_inputs(self, code, expected):
        assert AstParser.get_function_inputs(astroid.extract_node(code)) == expected
