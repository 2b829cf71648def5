"""Cell scans against IPython's own run of the same cells: what a cell sees of
the notebook, what it leaves there, and what its lineage reads."""
import contextlib
import importlib.util
import io
import json
import os
import sys

import pytest

from quor_lumbrel.engine.daemons import utils
from quor_lumbrel.engine.daemons.request_handlers import handlers

class Publisher:
    def __init__(self):
        self.sent = []

    def send_json(self, obj, flags=0, **kwargs):
        self.sent.append(obj)


@pytest.fixture(scope="module")
def scanner():
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    return DebuggerCodeScanner()


@pytest.fixture
def notebook(tmp_path):
    return str(tmp_path / "analysis.ipynb")


@pytest.fixture
def shell(monkeypatch):
    from IPython.core.interactiveshell import InteractiveShell

    # a cell scan runs in the notebook's folder
    monkeypatch.chdir(os.getcwd())
    monkeypatch.setattr(sys, "path", list(sys.path))

    shell = InteractiveShell.instance()
    shell.reset(new_session=False)
    shell.compile.reset_compiler_flags()
    monkeypatch.setattr(handlers, "get_ipython", lambda: shell)
    # the shell prints a failing cell's traceback; the scan reports it instead
    monkeypatch.setattr(shell, "_showtraceback", lambda *args, **kwargs: None)
    yield shell
    shell.reset(new_session=False)
    shell.compile.reset_compiler_flags()


@pytest.fixture
def scan_cell(shell, scanner, notebook):
    publisher = Publisher()
    context = utils.DaemonContext(publisher=publisher, telemetry=None, code_scanner_factory=lambda t: scanner)

    def run(code, cell_id="c1"):
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            handlers.handle_scan_cell({"cellId": cell_id, "code": code, "filename": notebook}, context)
        [reply] = publisher.sent
        publisher.sent.clear()
        assert reply["type"] == "df_lineage_cell" and reply["filename"] == cell_id
        text = printed.getvalue()
        assert text.endswith("Completed scan.\n")
        return reply, text[: -len("Completed scan.\n")]

    return run


def visible(ns):
    return {k: v for k, v in ns.items() if not k.startswith("_")}


def changes(before, after):
    """The names a cell assigned (new or bound to another object) and those it removed."""
    assigned = sorted(k for k, v in after.items() if k not in before or before[k] is not v)
    return assigned, sorted(k for k in before if k not in after)


CELLS = {
    "a function reads an earlier cell's import": [
        "import numpy as np", "def f():\n    return np.zeros(2)", "z1 = f()\nprint(z1.tolist())"],
    "a lambda reads a notebook name": ["m = 2", "h = lambda x: x * m\nprint(h(3))"],
    "a lambda applied to a column": [
        "import pandas as pd\nd0 = pd.DataFrame({'a': [1, 2]})\nfactor = 3",
        "d1 = d0.a.apply(lambda v: v * factor)\nprint(d1.tolist())"],
    "a generator expression": ["thr = 4", "n_big = sum(1 for v in range(10) if v > thr)\nprint(n_big)"],
    "a comprehension": ["base = 10", "vals = [v + base for v in range(3)]\nprint(vals)"],
    "a class body": ["K = 5", "class C:\n    k = K * 2\nprint(C.k)"],
    "a function calls an earlier cell's function": [
        "def g(v):\n    return v + 1", "def f2(v):\n    return g(v) * 2\nprint(f2(1))"],
    "an earlier cell's class": ["class Q:\n    def val(self):\n        return 7", "print(Q().val())"],
    "globals and locals are the notebook": ["a_var = 1\nprint('a_var' in globals(), 'a_var' in locals())"],
    "a global statement": ["counter = 0", "def bump():\n    global counter\n    counter += 1\nbump()\nprint(counter)"],
    "a redefinition, cells run again": [
        "def f():\n    return 1", "v = f()", "def f():\n    return 2", "v = f()\nprint(v)"],
    "a deletion": ["tmp = 1", "del tmp\nprint('tmp' in dir())"],
    "the module name": ["print(__name__)"],
    "a failing cell keeps what ran before the failure": ["x1 = 1", "y0 = 2\ny1 = x1 / 0\ny2 = 3"],
    "an unknown name": ["print(never_defined)"],
    "annotations evaluated without a future import": ["def f(a: UndefinedName):\n    return a"],
    "a future import reaches the cells after it": [
        "from __future__ import annotations", "def f(a: UndefinedName):\n    return a\nprint(f.__annotations__)",
        "x: int = 1\nprint(__annotations__)"],
    "a future import in a cell with code after it": [
        "from __future__ import annotations\nv: int = 2\nprint(__annotations__)",
        "def g() -> Missing:\n    pass\nprint(g.__annotations__)"],
    "a cell that fails keeps its future import": [
        "from __future__ import annotations\nstop = 1 / 0", "def h(a: Unknown):\n    pass\nprint(h.__annotations__)"],
}


@pytest.mark.parametrize("cells", CELLS.values(), ids=CELLS.keys())
def test_cells_run_as_the_shell_runs_them(shell, scan_cell, cells):
    def outcomes(run):
        shell.reset(new_session=False)
        shell.compile.reset_compiler_flags()
        seen = []
        for code in cells:
            before = visible(shell.user_ns)
            error, printed = run(code)
            seen.append((error, changes(before, visible(shell.user_ns)), printed))
        return seen

    def by_shell(code):
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            result = shell.run_cell(code, store_history=False)
        error = result.error_in_exec or result.error_before_exec
        return (None if error is None else (type(error).__name__, str(error))), printed.getvalue()

    def by_scan(code):
        reply, printed = scan_cell(code)
        error = reply["scan_error"]
        return (None if error is None else (error["type"], error["message"])), printed

    assert outcomes(by_scan) == outcomes(by_shell)


@pytest.mark.parametrize("before, cell, after", [
    (None, "seen = __file__", None),
    ("/work/notebooks/started_from.py", "seen = __file__", "/work/notebooks/started_from.py"),
    (None, "seen = __file__\n__file__ = 'chosen.py'", "chosen.py"),
    ("/work/notebooks/started_from.py", "seen = __file__\ndel __file__", None),
    ("/work/notebooks/started_from.py", "seen = __file__\nraise ValueError('stop')",
     "/work/notebooks/started_from.py"),
])
def test_the_cell_sees_the_notebook_as_its_file(shell, scan_cell, notebook, before, cell, after):
    if before is not None:
        shell.user_ns["__file__"] = before
    scan_cell(cell)
    assert shell.user_ns["seen"] == notebook
    assert shell.user_ns.get("__file__") == after


def states_of(reply):
    graph = json.loads(reply["result"])
    return {o["label"]: o for o in graph.get("objects", []) if "label" in o}


def test_a_module_spec_in_the_namespace_keeps_the_cell_on_its_own_statements(shell, scan_cell, tmp_path):
    # the namespace of a notebook started from a module: its spec names a
    # file whose statements are not the cell's
    other = tmp_path / "started_from.py"
    other.write_text("import os\n\n\nunrelated = os.getcwd()\n")
    shell.user_ns["__spec__"] = importlib.util.spec_from_file_location("started_from", other)
    reply, _ = scan_cell("import pandas as pd\nframe = pd.DataFrame({'a': range(4)})\nsmall = frame.head(2)\n")
    assert reply["scan_error"] is None
    assert {"frame", "small"} <= set(states_of(reply))


def test_an_earlier_cells_function_is_not_read_against_the_calling_cell(shell, scan_cell, scanner):
    # apply_twice runs under "<string>" on lines 2 and 3; in the calling cell
    # lines 2 and 3 are the function `other`, which never runs
    scan_cell("def apply_twice(fn, v):\n    r = fn(v)\n    return fn(r)\n", "c1")
    reply, _ = scan_cell(
        "import pandas as pd\n"
        "def other():\n"
        "    return 0\n"
        "def step(d):\n"
        "    return d.head(2)\n"
        "frame = pd.DataFrame({'a': range(5)})\n"
        "out = apply_twice(step, frame)\n", "c2")
    assert reply["scan_error"] is None
    result = scanner.tracer_scanner.scan_results
    stacks = [s.func_stack for s in result.values]
    assert stacks and not any(entry.startswith(("other,", "apply_twice,")) for stack in stacks for entry in stack)
    assert shell.user_ns["out"].shape == (2, 1)


def test_a_cells_lineage_shows_the_functions_defined_in_that_cell(shell, scan_cell, scanner):
    make = "def load():\n    inner = pd.DataFrame({'a': [1, 2, 3]})\n    return inner\n"
    scan_cell("import pandas as pd\n" + make + "frame = load()\n")
    here = [s.func_stack for s in scanner.tracer_scanner.scan_results.values]
    assert any(len(stack) > 1 and stack[1].startswith("load,") for stack in here)
    scan_cell("again = load()\n")
    later = list(scanner.tracer_scanner.scan_results.values)
    assert [sorted(s.names) for s in later] == [["again"]]
    assert later[0].func_stack == ("main",) and later[0].line_no == 1


@pytest.mark.parametrize("lines", [300, 1500])
@pytest.mark.parametrize("annotation", ["o.x: int = 3", "d['k']: int = 1", "(late): int"])
def test_a_cell_sets_up_its_annotations_as_a_module_does(shell, scan_cell, annotation, lines):
    # the cell's only annotation late in it: a long cell runs in parts
    text = "class O:\n    pass\nstarted = '__annotations__' in globals()\no = O()\nd = {}\nvmb = 0\n" + (
        "vmb += 1\n" * lines) + annotation + "\n"
    plain = {"__name__": "__main__"}
    exec(compile(text, "<string>", "exec"), plain)
    shell.user_ns.pop("__annotations__", None)
    reply, _ = scan_cell(text)
    assert reply["scan_error"] is None
    assert (shell.user_ns["started"], shell.user_ns["__annotations__"]) == (plain["started"], plain["__annotations__"])


def test_a_cell_takes_no_other_flag_of_the_shells_compiler(shell, scanner, notebook):
    import ast

    publisher = Publisher()
    context = utils.DaemonContext(publisher=publisher, telemetry=None, code_scanner_factory=lambda t: scanner)
    # the shell's compiler allows a top-level await while it runs a cell; a scan compiles the cell as a module
    shell.compile.flags |= ast.PyCF_ALLOW_TOP_LEVEL_AWAIT
    with contextlib.redirect_stdout(io.StringIO()):
        handlers.handle_scan_cell({"cellId": "c1", "code": "import asyncio\nawait asyncio.sleep(0)",
                                   "filename": notebook}, context)
    [reply] = publisher.sent
    assert (reply["type"], reply["result"]) == ("scan_failure", "'await' outside function (<string>, line 2)")


def test_a_child_that_a_cell_forks_is_left_to_the_notebook_to_wait_for(shell, scan_cell):
    # The notebook keeps what the cell made of its child, so a later wait gets its status.
    scan_cell("import os, time\npid = os.fork()\nif pid == 0:\n    os._exit(3)\ntime.sleep(0.5)\n")
    pid = shell.user_ns["pid"]
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 3
