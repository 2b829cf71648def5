import logging
import sys
import textwrap
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parents[3]))
from padded_texts import PADDINGS, PLACES, padded  # noqa: E402


@pytest.fixture(scope="module")
def tracer_cls(scanner_cls):
    from quor_lumbrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation

    return TracerScannerImplementation


def frame_in(filename, globals_=None):
    namespace = dict(globals_ or {})
    exec(compile("import sys\nf = sys._getframe()\n", filename, "exec"), namespace)
    return namespace["f"]


def by_name(result, name):
    found = [s for s in result.values if name in s.names]
    assert len(found) == 1, (name, [sorted(s.names) for s in result.values])
    return found[0]


class TestUserCode:
    @pytest.mark.parametrize("filename, expected", [
        ("<string>", True),
        ("<ipython-input-3>", True),
        ("<frozen importlib._bootstrap>", False),
        ("<frozen custom>", False),
        ("/tmp/helpers.py", False),
        ("/tmpdata/helpers.py", True),        # a directory that merely starts with "tmp"
        ("/opt/lib/vendor/mod.py", False),
        ("/opt/library/project/etl.py", True),  # shares a prefix with a skip path, not the directory
        ("/home/ana/project/etl.py", True),
    ])
    def test_verdicts(self, tracer_cls, filename, expected):
        tracer = tracer_cls(skip_module_paths={"/opt/lib"}, user_code_cache={})
        assert tracer.is_user_code(frame_in(filename)) is expected
        if not filename.startswith("<string"):
            assert tracer.user_code_cache[filename] is expected

    def test_cached_verdict_wins_and_no_skip_paths_means_all_user(self, tracer_cls):
        cache = {"/opt/lib/vendor/mod.py": True, "/home/ana/project/etl.py": False}
        tracer = tracer_cls(skip_module_paths={"/opt/lib"}, user_code_cache=cache)
        assert tracer.user_code_cache is cache
        assert tracer.is_user_code(frame_in("/opt/lib/vendor/mod.py")) is True
        assert tracer.is_user_code(frame_in("/home/ana/project/etl.py")) is False
        everything = tracer_cls()
        assert everything.is_user_code(frame_in("/tmp/helpers.py")) is True
        assert everything.user_code_cache == {}

    def test_tracer_is_callable_from_python_and_returns_itself(self, tracer_cls):
        tracer = tracer_cls(skip_module_paths=set())
        assert tracer.tracer(sys._getframe(), "opcode", None) == tracer.tracer
        assert tracer.tracer(sys._getframe(), "line", None) == tracer.tracer


class TestReturnsAndCalls:
    def test_self_containing_and_huge_sequences_end(self, shared_scanner):
        code = textwrap.dedent('''\
            import pandas as pd
            def pack(df):
                box = [df]
                box.append(box)
                return box
            def span():
                return range(10 ** 15)
            frame = pd.DataFrame({"a": [1, 2]})
            packed = pack(frame)
            ids = span()
            again = pack(frame)[0]
        ''')
        result = shared_scanner.scan_code(code)
        assert result.scan_errors is None
        assert "frame" in by_name(result, "frame").names

    def test_generator_frames_are_counted_per_resumption(self, shared_scanner):
        code = textwrap.dedent('''\
            import pandas as pd
            def batches():
                for n in range(3):
                    yield pd.DataFrame({"n": [n]})
            sizes = [len(b) for b in batches()]
            for batch in batches():
                last = batch
        ''')
        result = shared_scanner.scan_code(code)
        counts = shared_scanner.tracer_scanner._frame_id_index
        assert max(counts.values()) >= 3
        assert "last" in result.list_dataframes()

    def test_user_callback_called_by_a_library(self, shared_scanner):
        code = textwrap.dedent('''\
            import pandas as pd
            frame = pd.DataFrame({"g": [1, 1, 2], "v": [1.0, 2.0, 3.0]})
            def spread(part):
                return part.max() - part.min()
            out = frame.groupby("g")["v"].apply(spread)
        ''')
        result = shared_scanner.scan_code(code)
        assert result.scan_errors is None
        assert by_name(result, "out").parent == {by_name(result, "frame")}


class TestAgents:
    def test_agent_inputs_outputs_and_secrets(self, shared_scanner):
        pytest.importorskip("pydantic_ai")
        code = textwrap.dedent('''\
            from pydantic_ai import Agent
            def make_agent(prompt, api_key=None):
                return Agent("test", system_prompt=prompt)
            instructions = "Answer briefly."
            creds = "sk-live-not-for-logs"
            service_token = "tok-123"
            agent = make_agent(instructions, api_key=creds)
            helper = Agent("test", system_prompt=instructions, name=service_token)
            answer = agent.run_sync("What is a data frame?")
            done = True
        ''')
        namespace = {}
        result = shared_scanner.scan_code(code, namespace)
        assert result.scan_errors is None
        values = [s.value for s in result.values]
        assert "sk-live-not-for-logs" not in values and "tok-123" not in values
        agent = [s for s in result.values if "agent" in s.names]
        assert agent
        prompt_states = [s for s in result.values if s.names == {"instructions"}]
        assert prompt_states and all(s.value == "Answer briefly." for s in prompt_states)
        answer = by_name(result, "answer")
        assert answer.value is namespace["answer"]
        assert any(p.object_id == id(namespace["agent"]) for p in answer.parent)
        assert answer.line_no == 9


class TestModelHooks:
    def test_user_model_with_its_own_fit_signature_runs_traced(self, shared_scanner, caplog):
        code = textwrap.dedent('''\
            import pandas as pd
            class Rule:
                def __init__(self):
                    self.cut = None
                def fit(self, data):
                    self.cut = data["v"].mean()
                    return self
                def predict(self, data):
                    return data["v"] > self.cut
            frame = pd.DataFrame({"v": [1.0, 5.0, 9.0]})
            rule = Rule()
            rule.fit(frame)
            flags = rule.predict(frame)
            kept = frame[flags]
        ''')
        namespace = {}
        with caplog.at_level(logging.WARNING):
            result = shared_scanner.scan_code(code, namespace)
        assert result.scan_errors is None
        assert list(namespace["kept"]["v"]) == [9.0]
        assert "kept" in result.list_dataframes()
        messages = [r.getMessage() for r in caplog.records]
        assert any("hook for fit" in m and "KeyError" in m for m in messages)
        assert any("hook for predict" in m for m in messages)

    def test_library_model_edge_inputs_do_not_break_the_run(self, shared_scanner):
        code = textwrap.dedent('''\
            import pandas as pd
            from sklearn.cluster import KMeans
            from sklearn.linear_model import LinearRegression
            two = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
            km = KMeans(n_clusters=1, n_init=1).fit(two)
            reg = LinearRegression()
            reg.fit(two[["a"]], two["b"])
            guess = reg.predict([[3.0]])
            after = two.copy()
        ''')
        namespace = {}
        result = shared_scanner.scan_code(code, namespace)
        assert result.scan_errors is None
        assert namespace["guess"][0] == pytest.approx(5.0)
        assert "after" in result.list_dataframes()
        km = [s for s in result.values if s.object_id == id(namespace["km"])]
        assert km and km[0].training_dataset.object_id == id(namespace["two"])
        assert km[0].training_labels is None


class TestLineageCases:
    def test_chained_calls_and_tuple_statements(self, shared_scanner):
        code = textwrap.dedent('''\
            import pandas as pd
            def load_a():
                return pd.DataFrame({"a": [1, None, 3]})
            def load_b():
                return pd.DataFrame({"b": [4, 5]})
            left, right = load_a(), load_b()
            tidy = left.dropna().reset_index(drop=True)
            def h(frame):
                return tidy_up(frame)
            def tidy_up(frame):
                return frame.fillna(0)
            filled = h(left)
        ''')
        result = shared_scanner.scan_code(code)
        left, right, tidy = (by_name(result, n) for n in ["left", "right", "tidy"])
        assert left.line_no == 6 and right.line_no == 6
        assert left.value.columns.tolist() == ["a"] and right.value.columns.tolist() == ["b"]
        # the nameless intermediate frame is taken out of the lineage
        assert tidy.parent == {left}
        assert all(s.names for s in result.values)
        named_return = [s for s in result.values if "tidy_up(frame)" in s.names]
        assert named_return and named_return[0].func_stack[1].startswith("h,")

    def test_model_passed_to_a_function_gets_an_unlinked_state(self, shared_scanner):
        from quor_lumbrel.engine.entities.scanner import ModelState

        code = textwrap.dedent('''\
            import pandas as pd
            from sklearn.linear_model import LinearRegression
            def train(estimator, features, target):
                estimator.fit(features, target)
                return estimator
            data = pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": [2.0, 4.0, 6.0]})
            reg = LinearRegression()
            fitted = train(reg, data[["x"]], data["y"])
        ''')
        result = shared_scanner.scan_code(code)
        models = [s for s in result.values if isinstance(s, ModelState)]
        inner = [m for m in models if "estimator" in m.names]
        outer = [m for m in models if "reg" in m.names]
        assert inner and outer
        assert inner[0].parent == {outer[0]} and inner[0].parent_func_mapping.function_name == "Assign"
        assert inner[0].func_stack[1].startswith("train,") and inner[0].line_no == 3
        assert outer[0].training_dataset is not None
        assert outer[0].training_dataset.datastate_type.value == "dataset"

    def test_two_scans_give_independent_results(self, shared_scanner):
        first = shared_scanner.scan_code("import pandas as pd\none = pd.DataFrame({'a': [1]})\n")
        before = [sorted(s.names) for s in first.values]
        second = shared_scanner.scan_code("import pandas as pd\ntwo = pd.DataFrame({'b': [2]})\n")
        assert first is not second
        assert [sorted(s.names) for s in first.values] == before == [["one"]]
        assert [sorted(s.names) for s in second.values] == [["two"]]


def test_imports_match_the_statement_map_listing(shared_scanner):
    from quor_lumbrel.engine.implementations.scanner.ast_parser import AstParser

    code = textwrap.dedent('''\
        import numpy as np
        from sklearn.linear_model import (LogisticRegression,
            LinearRegression as LR)
        import os.path, sys
        def f():
            import json
            if True:
                from collections import abc
        try:
            import ujson as json2
        except ImportError:
            pass
    ''')
    result = shared_scanner.scan_code(code)
    assert result.imports == AstParser.get_imports(code + " \npass")
    assert shared_scanner.scan_code("x = 1\n").imports == ""


def test_asyncio_program_is_traced(shared_scanner):
    code = textwrap.dedent('''\
        import asyncio
        import pandas as pd
        async def fetch(n):
            await asyncio.sleep(0)
            part = pd.DataFrame({"n": [n]})
            return part
        async def gather_all():
            first, second = await asyncio.gather(fetch(1), fetch(2))
            return pd.concat([first, second])
        result = asyncio.run(gather_all())
    ''')
    result = shared_scanner.scan_code(code)
    assert result.scan_errors is None
    names = result.list_dataframes()
    assert {"part", "first", "second", "result"} <= set(names)
    assert sys.gettrace() is None


def test_values_of_a_library_the_program_loads_itself_are_captured(run_fresh):
    # The scanner does not load polars; the scanned program does, mid-scan.
    out = run_fresh('''
        import sys, textwrap
        from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
        scanner = DebuggerCodeScanner()
        before = "polars" in sys.modules
        result = scanner.scan_code(textwrap.dedent("""
            import polars as pl
            frame = pl.DataFrame({"a": [1, 2]})
            lazy = frame.lazy()
        """))
        print(before, result.scan_errors, sorted((sorted(s.names), type(s).__name__) for s in result.values))
    ''').stdout.strip().split("\n")[-1]
    assert out == ("False None [(['frame'], 'PolarsDataFrameState'), (['lazy'], 'PolarsLazyDataFrameState')]")


# A parameter that holds a tracked value gets a state with the line number of
# its frame; numbers above 256 are not shared small ints, so the state must
# keep its own. Run in a fresh interpreter: a freed number crashed it (pandas'
# own frames pass such numbers when library code is traced).
LINE_NUMBER_CASES = {
    "user function past line 256": (
        "{'/nowhere'}",
        "import pandas as pd\ndf = pd.DataFrame({'a': [1.0, 2.0]})\n" + "\n" * 300
        + "def use(frame):\n    kept = frame\n    return kept\nout = use(df)\n",
        "('frame', 303)"),
    "library frames traced too": (
        "None",
        "import pandas as pd\ndf = pd.DataFrame({'a': [1, 2, 3]})\n",
        ""),  # the scan ends and reports no error
}


@pytest.mark.parametrize("name", list(LINE_NUMBER_CASES))
def test_states_of_parameters_keep_their_line_number(run_fresh, name):
    skip, script, expected = LINE_NUMBER_CASES[name]
    proc = run_fresh(f"""
        from quor_lumbrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation
        res = TracerScannerImplementation(skip_module_paths={skip}).scan({script!r}, {{}})
        print(res.scan_errors, sorted((n, s.line_no) for s in res.values for n in s.names))
        """, check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.startswith("None ") and expected in proc.stdout, proc.stdout


# Classes of every kind the tracer judges (a data holder, a model-like object,
# a dataclass, a class made inside a function); each scan appends weak
# references to them and to the frame they hold.
KEPT_CLASSES = """\
import dataclasses
import weakref
import pandas as pd


class Box:
    def __init__(self, frame):
        self.frame = frame


class Model:
    def fit(self, X, y):
        return self

    def predict(self, X):
        return X


@dataclasses.dataclass
class Settings:
    frame: pd.DataFrame


def make_local():
    class Local:
        pass
    return Local()


frame = pd.DataFrame({"a": range(50)})
box = Box(frame)
settings = Settings(frame)
model = Model().fit(frame, frame["a"])
local = make_local()
refs.extend(weakref.ref(o) for o in (Box, Model, Settings, type(local), frame))
"""


def test_a_rescan_keeps_nothing_of_the_earlier_runs(scanner_cls):
    # The daemon keeps one scanner for all its scans: neither a class the tracer
    # has judged nor the parser's view of the process may keep an earlier run
    # alive (its functions' globals hold every value of the run). The scanner
    # keeps its latest result, so the latest run may live on.
    import gc

    scanner = scanner_cls()
    runs = []
    for _ in range(4):
        refs = []
        result = scanner.scan_code(KEPT_CLASSES, scan_globals={"refs": refs})
        assert result.scan_errors is None and len(refs) == 5
        runs.append(refs)
        del result
        gc.collect()
    alive = [(run, ref()) for run, refs in enumerate(runs[:-1]) for ref in refs if ref() is not None]
    assert alive == []


def long_text(*middle, lines=1500):
    """A text of `lines` counter lines with the given lines put in at the places given."""
    body = ["vmb = 0"] + ["vmb += 1"] * lines
    for place, line in sorted(middle, reverse=True):
        body.insert(place, line)
    return "\n".join(body) + "\n"


LONG_TEXTS = {
    "a docstring, and string statements where parts may begin": (
        '"""The text\'s own doc."""\n' + long_text(*[(i, '"a note"') for i in range(150, 1500, 50)]),
        ["__doc__", "vmb"]),
    "future annotations reach every part": (
        "from __future__ import annotations\n" + long_text(
            (1400, "def g(x: NotDefinedAnywhere) -> NotDefinedEither:\n    return x"), (1401, "ann = g.__annotations__")),
        ["ann", "vmb"]),
    "module annotations, read before the first": (
        "seen = dict(__annotations__)\n" + long_text((1200, "late: int = 3")), ["seen", "late", "vmb"]),
    "two statements on the lines of part boundaries": (
        "\n".join(["a = 0"] + [f"a = a + 1; b{i % 7} = a" for i in range(1500)]) + "\n", ["a"] + [f"b{i}" for i in range(7)]),
    "a function and a loop across boundaries": (
        long_text((190, "def grow(v):\n" + "    v = v + 1\n" * 30 + "    return v"),
                  (600, "for k in range(3):\n" + "    vmb = grow(vmb)\n" * 40)),
        ["vmb", "k"]),
    "an error in a late part stops the text there": (
        long_text((1300, "stop = 1 / 0"), (1301, "after = 1")), ["vmb", "after"]),
}


@pytest.mark.parametrize("text, names", LONG_TEXTS.values(), ids=LONG_TEXTS.keys())
def test_a_long_text_runs_as_the_interpreter_runs_it(shared_scanner, text, names):
    plain = {"__name__": "__main__"}
    try:
        exec(compile(text, "<string>", "exec"), plain)
        plain_error = None
    except ZeroDivisionError as e:
        plain_error = (type(e).__name__, e.__traceback__.tb_next.tb_lineno)
    scanned = {"__name__": "__main__"}
    result = shared_scanner.scan_code(text, scanned)
    error = result.scan_errors and (result.scan_errors["type"], result.scan_errors["line_number"])
    assert error == plain_error
    assert {n: scanned.get(n, "missing") for n in names} == {n: plain.get(n, "missing") for n in names}


def test_every_state_of_a_long_text_is_named_and_linked(shared_scanner):
    n = 1500
    text = "import pandas as pd\nf0 = pd.DataFrame({'a': [1, 2, 3]})\n" + "".join(
        f"f{i} = f{i - 1}.head(3)\n" for i in range(1, n + 1))
    for _ in ("parsed", "from the kept statement map and code"):
        states = list(shared_scanner.scan_code(text).values)
        assert [(sorted(s.names), s.line_no) for s in states] == [([f"f{i}"], i + 2) for i in range(n + 1)]
        assert all(s.parent == {states[i - 1]} for i, s in enumerate(states) if i)
        assert all(s.func_stack == ("main",) for s in states)


# A short pipeline whose last frame is a leaf of its lineage.
PIPELINE = """import pandas as pd
df = pd.DataFrame({'a': [1.0, None, 3.0, 4.0], 'b': ['x', 'y', 'z', 'x']})
a = df.dropna()
def grow(frame):
    return frame.assign(c=frame.a * 2)
b = grow(a.head(2))
c = pd.concat([a, b])
"""


def lineage(result, origin=None):
    """Every state of the result, its parents and children, as (names, line of the unpadded text, kind) so that a
    padded and an unpadded scan compare; a child outside the result is shown as such."""
    origin = origin or {}

    def seen(s):
        return sorted(s.names), origin.get(s.line_no, s.line_no), type(s).__name__

    states = list(result.values)
    inside = {id(s) for s in states}
    return ([(seen(s), sorted(seen(p) for p in s.parent),
              sorted((seen(c), id(c) in inside) for c in s.children)) for s in states],
            [seen(s) for s in result.candidate_test_states])


@pytest.fixture(scope="module")
def unpadded_lineage(shared_scanner):
    result = shared_scanner.scan_code(PIPELINE, {"__name__": "__main__"})
    assert result.scan_errors is None
    found = lineage(result)
    # the last frame is a leaf, worth testing
    assert (["c"], 7, "DataframeState") in found[1]
    return found


@pytest.mark.parametrize("total", [998, 999, 1000, 1001, 1500])
@pytest.mark.parametrize("place", PLACES)
@pytest.mark.parametrize("padding", PADDINGS)
def test_a_padded_text_has_the_lineage_of_the_unpadded_one(shared_scanner, unpadded_lineage, padding, place,
                                                           total):
    text, origin = padded(PIPELINE, PADDINGS[padding], place, total)
    result = shared_scanner.scan_code(text, {"__name__": "__main__"})
    assert result.scan_errors is None
    assert lineage(result, origin) == unpadded_lineage


ANNOTATED = {
    "an attribute": "class O:\n    pass\no = O()\no.x: int = 3",
    "a subscript": "d = {}\nd['k']: int = 1",
    "a parenthesised name": "(late): int",
    "a name": "late: int = 3",
    "a name without a value": "late: int",
    "in a loop": "for i in range(2):\n    d = {}\n    d[i]: int = i",
    "in a branch never taken": "if len('') > 0:\n    never: int = 0",
    "in a handler": "try:\n    1 / 0\nexcept ZeroDivisionError:\n    caught: str = 'y'",
    "in a with block": "import contextlib\nwith contextlib.nullcontext():\n    inside: int = 1",
    "in a case": "match 3:\n    case 3:\n        matched: int = 3",
    "in a function only": "def f():\n    local: int = 1\n    return local\nf()",
    "in a class body only": "class K:\n    field: int = 1",
    "a deleted dictionary": "del __annotations__\nagain: int = 1",
}


@pytest.mark.parametrize("lines", [300, 1500])
@pytest.mark.parametrize("held", [False, True], ids=["fresh namespace", "namespace holds one"])
@pytest.mark.parametrize("annotated", ANNOTATED.values(), ids=ANNOTATED.keys())
def test_annotations_are_set_up_as_the_interpreter_sets_them_up(shared_scanner, annotated, held, lines):
    # the annotation late in the text, far past the first part when it runs in parts
    text = "vmb = 0\nstarted = '__annotations__' in globals()\n" + "vmb += 1\n" * (lines - 60) + annotated + "\n" + (
        "vmb += 1\n" * 50) + "kept = dict(globals().get('__annotations__', {'none': 0}))\n"

    def namespace():
        ns = {"__name__": "__main__"}
        if held:
            ns["__annotations__"] = {"held": str}
        return ns

    plain = namespace()
    try:
        exec(compile(text, "<string>", "exec"), plain)
        plain_error = None
    except NameError as e:
        plain_error = type(e).__name__
    scanned = namespace()
    result = shared_scanner.scan_code(text, scanned)
    assert (result.scan_errors and result.scan_errors["type"]) == plain_error
    names = ["started", "kept", "vmb"]
    assert {n: scanned.get(n, "missing") for n in names} == {n: plain.get(n, "missing") for n in names}
