"""How the scan attaches to the interpreter: beside other tools, without a free
monitoring tool id, and which generated code counts as the user's."""
import gc
import sys
import textwrap
from contextlib import contextmanager

import pytest

mon = sys.monitoring

SCRIPT = textwrap.dedent('''\
    import pandas as pd
    def grow(frame):
        bigger = frame.assign(b=frame["a"] * 2)
        return bigger
    base = pd.DataFrame({"a": [1, 2, 3]})
    grown = grow(base)
''')


def names(result):
    return [sorted(s.names) for s in result.values]


@contextmanager
def tool(tool_id, name, events=0, callbacks=None):
    """Holds a monitoring tool id for the block, with the given events and callbacks."""
    mon.use_tool_id(tool_id, name)
    for ev, fn in (callbacks or {}).items():
        mon.register_callback(tool_id, ev, fn)
    mon.set_events(tool_id, events)
    try:
        yield
    finally:
        mon.set_events(tool_id, 0)
        for ev in (callbacks or {}):
            mon.register_callback(tool_id, ev, None)
        mon.free_tool_id(tool_id)


SCANNER_TOOL = "quor_lumbrel scanner"


@contextmanager
def ids_3_and_4_held_by_others():
    """Takes both ids the scan could use; an idle scanner left over from an
    earlier test gives its id back once it is collected."""
    gc.collect()
    with tool(3, "holder a"), tool(4, "holder b"):
        yield


def free_id(*candidates):
    for tool_id in candidates:
        if mon.get_tool(tool_id) is None:
            return tool_id
    pytest.skip("no monitoring tool id free for the test")


def test_monitoring_tool_and_trace_function_beside_the_scan_keep_their_events(scanner):
    seen_lines, traced = [], []

    def on_line(code, line):
        if code.co_filename == "<string>":
            seen_lines.append(line)

    def trace(frame, event, arg):
        if frame.f_code.co_filename == "<string>":
            traced.append((event, frame.f_lineno))
        return trace

    other = free_id(mon.COVERAGE_ID, mon.PROFILER_ID, mon.DEBUGGER_ID)
    with tool(other, "other tool", mon.events.LINE, {mon.events.LINE: on_line}):
        sys.settrace(trace)
        try:
            result = scanner.scan_code(SCRIPT)
        finally:
            sys.settrace(None)
    assert names(result) == [["base"], ["frame"], ["bigger"], ["grown"]]
    # both tools saw the user's lines, the function's included
    assert {3, 4, 5, 6} <= set(seen_lines)
    assert ("line", 3) in traced and ("return", 4) in traced
    # between scans the scanner holds one id, and only that one
    assert sorted(map(str, (mon.get_tool(3), mon.get_tool(4)))) == ["None", SCANNER_TOOL]


def test_the_scan_id_is_held_between_scans_and_given_back_with_the_scanner(scanner_cls):
    gc.collect()
    assert (mon.get_tool(3), mon.get_tool(4)) == (None, None)
    first, second = scanner_cls(), scanner_cls()
    first.scan_code(SCRIPT)
    held = [i for i in (3, 4) if mon.get_tool(i) == SCANNER_TOOL]
    assert len(held) == 1
    # another scanner takes the same id over, and keeps it when the first goes
    assert names(second.scan_code(SCRIPT)) == [["base"], ["frame"], ["bigger"], ["grown"]]
    del first
    gc.collect()
    assert [i for i in (3, 4) if mon.get_tool(i) == SCANNER_TOOL] == held
    del second
    gc.collect()
    assert (mon.get_tool(3), mon.get_tool(4)) == (None, None)
    # an id freed by someone else meanwhile is not counted on
    third = scanner_cls()
    third.scan_code(SCRIPT)
    (kept,) = [i for i in (3, 4) if mon.get_tool(i) == SCANNER_TOOL]
    mon.set_events(kept, 0)
    mon.free_tool_id(kept)
    with tool(kept, "newcomer"):
        assert names(third.scan_code(SCRIPT)) == [["base"], ["frame"], ["bigger"], ["grown"]]
        assert mon.get_tool(kept) == "newcomer"


def test_without_a_free_tool_id_the_scan_falls_back_to_the_trace_hook(scanner):
    with ids_3_and_4_held_by_others():
        result = scanner.scan_code(SCRIPT)
        assert (mon.get_tool(3), mon.get_tool(4)) == ("holder a", "holder b")
    assert names(result) == [["base"], ["frame"], ["bigger"], ["grown"]]
    assert sys.gettrace() is None


@pytest.mark.parametrize("definition, build", [
    ("from dataclasses import dataclass\n@dataclass\nclass Box:\n    frame: object\n    size: int = 0\n",
     "box = Box(base, 3)"),
    ("from collections import namedtuple\nBox = namedtuple('Box', 'frame size')\n", "box = Box(base, 3)"),
])
def test_generated_methods_are_not_user_code(scanner, definition, build):
    # The generated initialiser runs under the file name "<string>" too; its
    # lines must not be read as lines of the scanned script.
    code = "import pandas as pd\n" + definition + "base = pd.DataFrame({'a': [1]})\n" + build + "\nafter = base.copy()\n"
    result = scanner.scan_code(code, {})
    assert result.scan_errors is None
    assert all(s.func_stack == ("main",) for s in result.values), [s.func_stack for s in result.values]
    assert names(result) == [["base"], ["after"]]


def test_scanned_code_run_in_another_namespace_by_the_script_is_not_user_code(scanner):
    # The script runs a function of its own text in a second namespace: only
    # the scan's namespace is the user's.
    code = textwrap.dedent('''\
        import pandas as pd
        def make():
            made = pd.DataFrame({"a": [1]})
            return made
        other = dict(pd=pd)
        exec(make.__code__, other)
        mine = make()
    ''')
    result = scanner.scan_code(code, {})
    assert result.scan_errors is None
    assert names(result) == [["made"], ["mine"]]


@pytest.mark.parametrize("body, expected", [
    # a name bound on the line before a comprehension line is named after it
    ("frame = pd.DataFrame({'a': [1]})\nsquares = [v * v for v in range(3)]\nend = 1\n", [["frame"]]),
    # names bound by a loop header, a with statement and tuple unpacking
    ("for part in [pd.DataFrame({'a': [1]})]:\n    pass\n", [["part"]]),
    ("import contextlib\nwith contextlib.nullcontext(pd.DataFrame({'a': [1]})) as held:\n    pass\n", [["held"]]),
    ("left, right = pd.DataFrame({'a': [1]}), pd.DataFrame({'b': [2]})\nend = 1\n", [["left"], ["right"]]),
])
def test_names_come_from_what_each_line_binds(scanner, body, expected):
    result = scanner.scan_code("import pandas as pd\n" + body, {})
    assert result.scan_errors is None
    assert sorted(names(result)) == sorted(expected)


def test_a_single_line_loop_names_its_variable_on_every_pass(scanner):
    code = textwrap.dedent('''\
        import pandas as pd
        frames = [pd.DataFrame({"a": [i]}) for i in range(3)]
        kept = []
        for f in frames: kept.append(f)
    ''')
    result = scanner.scan_code(code, {})
    named = [s for s in result.values if "f" in s.names]
    assert len(named) == 3


def test_a_generator_yielding_plain_values_is_counted_at_each_resumption(scanner):
    code = textwrap.dedent('''\
        def numbers():
            for i in range(3):
                yield i
        for n in numbers():
            pass
    ''')
    scanner.scan_code(code, {})
    # first call plus three resumptions
    assert sorted(scanner.tracer_scanner._frame_id_index.values()) == [1, 4]


def test_objects_built_in_loops_give_the_same_states_when_one_scanner_scans_twice(scanner_cls, telemetry):
    # After a few calls the interpreter runs __init__ behind a helper record of
    # its own; returns are judged by the caller beyond it, in the first scan
    # and in a second one whose generated code sends no start events any more.
    code = textwrap.dedent('''\
        import pandas as pd
        from dataclasses import dataclass

        @dataclass
        class Reading:
            value: float

        class Model:
            def __init__(self, depth):
                self.depth = depth
            def fit(self, X, y):
                return self
            def predict(self, X):
                return X

        readings = [Reading(i * 0.5) for i in range(40)]
        for d in range(40):
            model = Model(d)
        frame = pd.DataFrame({"v": [r.value for r in readings]})
        last = Model(99)
    ''')

    def summary(result):
        assert result.scan_errors is None
        return sorted((type(s).__name__, tuple(sorted(s.names)), s.func_stack) for s in result.values)

    scanner = scanner_cls(telemetry=telemetry)
    first, second = summary(scanner.scan_code(code, {})), summary(scanner.scan_code(code, {}))
    assert first == second
    kinds = [(kind, names) for kind, names, _ in first]
    assert kinds.count(("ModelState", ("model",))) == 40
    assert ("ModelState", ("last",)) in kinds and ("DataframeState", ("frame",)) in kinds


def _view(result):
    assert result.scan_errors is None, result.scan_errors
    return sorted(
        # a call's stack entry names the function and hashes the calling
        # frame, whose address differs between runs: the names are compared
        (type(s).__name__, tuple(sorted(s.names)), s.state_name or "", s.line_no,
         tuple(entry.split(",")[0] if not entry.startswith(",") else entry for entry in s.func_stack),
         tuple(sorted(tuple(sorted(p.names)) for p in s.parent)))
        for s in result.values)


DIFFERENTIAL = textwrap.dedent('''\
    import pandas as pd

    def twice(value):
        return value * 2

    def head(frame):
        top = frame[:2]
        return top

    def depth(n):
        return n if n == 0 else depth(n - 1)

    def fails(n):
        raise ValueError(n)

    for i in range(30):
        doubled = twice(i)
    try:
        fails(1)
    except ValueError:
        pass
    for k in range(3):
        listed = head(list(range(k + 2)))
    base = pd.DataFrame({"a": range(6)})
    first = head(base)
    again = head(first)
    deep = depth(50)
    squares = [twice(v) for v in range(40)]
    frames = [base.copy() for _ in range(3)]
    for n in range(200):
        globals()["filler_%d" % n] = n
    moved = base.assign(b=1)
    del moved
    moved = base.assign(c=2)
    globals()[1] = "not a name"
    after = moved.copy()
    late = head(after)
''')


def test_monitoring_and_the_trace_hook_give_the_same_states(scanner_cls):
    # Calls that start at their first line event, loops on one line that stop
    # sending events, and module names read from the namespace's entry table
    # (grown, deleted, re-bound, beside a key that is no name) must give what
    # the plain trace hook gives: same states, names, lines, stacks, parents.
    scanner = scanner_cls()
    monitored = _view(scanner.scan_code(DIFFERENTIAL, {}))
    again = _view(scanner.scan_code(DIFFERENTIAL, {}))
    del scanner
    with ids_3_and_4_held_by_others():
        hooked = _view(scanner_cls().scan_code(DIFFERENTIAL, {}))
    assert monitored == hooked
    assert again == hooked
    named = {names for _, names, *_ in monitored}
    assert {("base",), ("first",), ("again",), ("after",), ("late",), ("moved",)} <= named
    # the call given a frame that has a state is recorded at its definition line
    at_call = [s for s in monitored if s[2] == "frame"]
    assert at_call and {s[3] for s in at_call} == {6}


def test_a_comprehension_line_met_again_once_an_agent_exists(scanner_cls):
    # The comprehension's repeated line events are switched off while no agent
    # state exists; the same line run again with an agent gives what the
    # trace hook gives.
    pytest.importorskip("pydantic_ai")
    code = textwrap.dedent('''\
        from pydantic_ai import Agent
        class Echo:
            def run_sync(self, q):
                return q.upper()
        def ask_all(who, questions):
            answers = [who.run_sync(q) for q in questions]
            return answers
        questions = ["one?", "two?", "three?"]
        plain = ask_all(Echo(), questions * 10)
        agent = Agent("test", system_prompt="Answer briefly.")
        replies = ask_all(agent, questions)
    ''')
    scanner = scanner_cls()
    monitored = _view(scanner.scan_code(code, {}))
    del scanner
    with ids_3_and_4_held_by_others():
        hooked = _view(scanner_cls().scan_code(code, {}))
    assert monitored == hooked
    assert ("UnstructuredState", ("replies",)) in {s[:2] for s in monitored}


PAUSE_HELPER = textwrap.dedent('''\
    import pandas as pd

    def build(n):
        made = pd.DataFrame({"a": list(range(n))})
        return made

    def tick(x):
        return x + 1
''')


@pytest.mark.parametrize("pause", ["library code", "user code", "user code past the budget", "events restarted"])
def test_code_run_between_scans_is_seen_by_the_next_scan(scanner_cls, tmp_path, monkeypatch, pause):
    # Between scans the scanner's id stays held and library code keeps its
    # start events off; the user's code, run in the pause (a little or a
    # lot), must still be seen by the next scan, as must anything after
    # another tool restarted the events.
    import importlib

    helper = tmp_path / "ql_pause_helper.py"
    helper.write_text(PAUSE_HELPER)
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module("ql_pause_helper")
    scanner = scanner_cls()
    scanner.user_code_cache[str(helper)] = True  # a file under /tmp is no user code otherwise
    code = "from ql_pause_helper import build\nframe = build(3)\nwider = frame.assign(b=1)\n"
    try:
        first = _view(scanner.scan_code(code, {}))
        assert ("DataframeState", ("made",), "made", 4, ("main", "build"), ()) in first
        if pause == "library code":
            module.pd.DataFrame({"a": [1, 2]}).describe()
        elif pause == "user code":
            module.build(2)
        elif pause == "user code past the budget":
            for i in range(12_000):
                module.tick(i)
            module.build(2)  # met once the pause has let enough through
        else:
            mon.restart_events()
        assert _view(scanner.scan_code(code, {})) == first
    finally:
        sys.modules.pop("ql_pause_helper", None)
