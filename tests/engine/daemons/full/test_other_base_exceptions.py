"""Code that raises an exception of `BaseException` which is neither an exit
request nor an interrupt (a class of its own, `GeneratorExit`, a
`BaseExceptionGroup`) fails as code that raised, in the daemon run by Python
and by IPython: `python` ends such a script with its traceback and status 1,
IPython's `run_cell` shows it and goes on. So the scan's reply carries the
error as it carries an ordinary one (the `ValueError` twin), and the daemon
answers the next request."""
import json
import re
import textwrap

import pytest

from .test_script_processes import labels, out_lines, run_each, run_python

HEAD = textwrap.dedent("""\
    import pandas as pd
    before = pd.DataFrame({'a': range(5)})
    print("OUT before", len(before), flush=True)
""")

ENDINGS = {
    "own_base_exception": "class Stop(BaseException):\n    pass\nraise Stop('halt here')\n",
    "own_base_exception_in_a_function": ("class Stop(BaseException):\n    pass\ndef leave():\n"
                                         "    raise Stop('from a function')\nleave()\n"),
    "generator_exit": "raise GeneratorExit('closing')\n",
    "base_exception_group": "raise BaseExceptionGroup('group', [KeyboardInterrupt(), ValueError('inner')])\n",
    "ordinary_error": "raise ValueError('plain')\n",
}
# The twin that always worked: the replies of every ending match its replies.
ORDINARY = "ordinary_error"

# A thread of the script that raises one: the interpreter reports it on
# standard error and the script goes on to its end.
THREAD = textwrap.dedent("""\
    import threading
    class Stop(BaseException):
        pass
    def work():
        raise Stop('in a thread')
    t = threading.Thread(target=work)
    t.start()
    t.join()
    print("OUT after the thread", flush=True)
""")

NORMAL = "import pandas as pd\nlater = pd.DataFrame({'b': [1, 2]})\nprint('OUT normal', len(later), flush=True)\n"

# IPython's own shell runs the cells: what each raised (type name, text, line
# of the deepest entry of its traceback), and what the namespace kept.
RUN_CELLS = textwrap.dedent("""\
    import json, sys
    from IPython.core.interactiveshell import InteractiveShell
    shell = InteractiveShell.instance()
    raised = []
    for code in json.loads(sys.argv[1]):
        error = shell.run_cell(code).error_in_exec
        tb = None if error is None else error.__traceback__
        while tb is not None and tb.tb_next is not None:
            tb = tb.tb_next
        raised.append(None if error is None else [type(error).__name__, str(error), tb.tb_lineno])
    print("CELLS", json.dumps({"raised": raised, "kept": "before" in shell.user_ns}))
""")


def scan(daemon, path):
    start = len(daemon.lines)
    replies = daemon.request({"action": "scan", "path": {"file": str(path), "workspace": str(path.parent)}}, 120)
    daemon.wait_line("Completed scan.", since=start)
    return replies, out_lines("\n".join(daemon.lines[start:]))


def still_answers(daemon, tmp_path):
    """A ping and then an ordinary scan are answered as always."""
    daemon.send({"action": "ping"})
    assert daemon.recv() == {"type": "pong", "result": None}
    path = tmp_path / "normal.py"
    path.write_text(NORMAL)
    replies, printed = scan(daemon, path)
    assert [r["type"] for r in replies] == ["df_lineage", "recommendations"], replies
    assert replies[0]["scan_error"] is None and "later" in labels(replies[0])
    assert printed == ["OUT normal 2"]
    assert daemon.proc.poll() is None


@pytest.fixture(scope="module")
def plain_runs(tmp_path_factory):
    """Each ending's script run by `python`: (its path, the finished run), by name."""
    return run_each(tmp_path_factory.mktemp("plain"), {name: HEAD + ending for name, ending in ENDINGS.items()})


def python_line(stderr, path):
    """The line of the deepest entry in the script's file of the traceback that `python` printed."""
    return int(re.findall(rf'File "{re.escape(path)}", line (\d+)', stderr)[-1])


@pytest.mark.parametrize("name", list(ENDINGS))
def test_a_script_that_raises_it_is_a_scan_whose_code_raised(any_daemon, plain_runs, tmp_path, name):
    plain_path, plain = plain_runs[name]
    stderr = plain.stderr
    assert plain.returncode == 1, stderr
    path = tmp_path / f"{name}.py"
    path.write_text(HEAD + ENDINGS[name])
    replies, printed = scan(any_daemon, path)
    assert [r["type"] for r in replies] == ["df_lineage", "recommendations"], replies
    error = replies[0]["scan_error"]
    # what the interpreter's report of the same script says
    assert f"{error['type']}: {error['message']}" in [line.lstrip("| ") for line in stderr.splitlines()], (error, stderr)
    assert error["line_number"] == python_line(stderr, str(plain_path))
    assert error["filename"] == str(path)
    assert f"{error['type']}: {error['message']}" in error["traceback"]
    assert "before" in labels(replies[0])  # what ran before the error is drawn
    assert printed == out_lines(plain.stdout) == ["OUT before 5"]
    still_answers(any_daemon, tmp_path)


def test_a_thread_that_raises_it_is_reported_and_the_script_ends_well(any_daemon, tmp_path):
    path = tmp_path / "thread.py"
    path.write_text(THREAD)
    plain = run_python([path], tmp_path)
    assert plain.returncode == 0 and "Stop: in a thread" in plain.stderr, plain.stderr
    err_start = len(any_daemon.stderr)
    replies, printed = scan(any_daemon, path)
    assert [r["type"] for r in replies] == ["df_lineage", "recommendations"], replies
    assert replies[0]["scan_error"] is None
    assert printed == out_lines(plain.stdout) == ["OUT after the thread"]
    assert "Stop: in a thread" in any_daemon.stderr[err_start:]
    still_answers(any_daemon, tmp_path)


@pytest.fixture(scope="module")
def run_cell_oracle(tmp_path_factory):
    """Each ending's cell, then a cell that reads the notebook, run by IPython's `run_cell`, by name."""
    folder = tmp_path_factory.mktemp("run-cell")
    cells = {name: [HEAD + ending, "print(len(before))"] for name, ending in ENDINGS.items()}
    done = run_python(["-c", RUN_CELLS, json.dumps([code for pair in cells.values() for code in pair])], folder)
    [line] = [x for x in done.stdout.splitlines() if x.startswith("CELLS ")]
    found = json.loads(line.split(" ", 1)[1])
    assert found["kept"], done.stdout
    raised = iter(found["raised"])
    return {name: (next(raised), next(raised)) for name in cells}


@pytest.mark.parametrize("name", list(ENDINGS))
def test_a_cell_that_raises_it_is_a_cell_scan_whose_code_raised(any_daemon, run_cell_oracle, tmp_path, name):
    if any_daemon.kind != "ipython":
        pytest.skip("cells are scanned in the shell of a daemon that IPython runs")
    (kind, message, line), after = run_cell_oracle[name]
    assert after is None  # the shell went on
    notebook = str(tmp_path / "notebook.ipynb")
    any_daemon.send({"action": "scan_cell", "cellId": "c1", "code": HEAD + ENDINGS[name], "filename": notebook})
    [lineage] = any_daemon.recv_until("df_lineage_cell", 120)
    assert lineage["filename"] == "c1"
    error = lineage["scan_error"]
    assert (error["type"], error["message"], error["line_number"]) == (kind, message, line)
    assert "before" in labels(lineage)
    start = len(any_daemon.lines)
    any_daemon.send({"action": "scan_cell", "cellId": "c2", "code": "print('OUT kept', len(before))\n",
                     "filename": notebook})
    [later] = any_daemon.recv_until("df_lineage_cell", 120)
    assert later["scan_error"] is None
    any_daemon.wait_line("Completed scan.", since=start)
    assert out_lines("\n".join(any_daemon.lines[start:])) == ["OUT kept 5"]  # the notebook kept what ran before the raise
    still_answers(any_daemon, tmp_path)


# A model of the script's own that predicts during the scan and, once the
# marker file is there, raises: the `test` and `rca` requests run it again.
# name: (what the script defines first, the exception its predict raises)
RAISES = {
    "own_base_exception": ("class Stop(BaseException):\n    pass\n", "Stop('halt here')"),
    "generator_exit": ("", "GeneratorExit('closing')"),
    "base_exception_group": ("", "BaseExceptionGroup('group', [KeyboardInterrupt(), ValueError('inner')])"),
    "ordinary_error": ("", "ValueError('plain')"),
}

MODEL = textwrap.dedent("""\
    import os
    import numpy as np
    import pandas as pd
    from sklearn.linear_model import LogisticRegression
    {defines}
    class Picky(LogisticRegression):
        def predict(self, X):
            if os.path.exists({marker!r}):
                raise {raised}
            return super().predict(X)
    rng = np.random.default_rng(0)
    a, b = rng.normal(size=240), rng.normal(size=240)
    df = pd.DataFrame({{"a": a, "b": b, "y": (a + b + rng.normal(size=240) > 0).astype(int)}})
    train = df.iloc[:180]
    test = df.iloc[180:]
    X_train, y_train = train[["a", "b"]], train["y"]
    X_test, y_test = test[["a", "b"]], test["y"]
    model = Picky().fit(X_train, y_train)
    preds = model.predict(X_test)
""")

# Thresholds no figure meets: the test fails and gets the plan of its root-cause search.
REPORT_ALL = {"thresholds": {m: [1.5, 2.0] for m in ("accuracy", "true_pos_rate", "true_neg_rate")}}


def raised_text(name):
    """The text of the exception that the model of `name` raises, made here."""
    defines, raised = RAISES[name]
    ns = {}
    exec(defines, ns)
    return str(eval(raised, ns))


@pytest.mark.parametrize("name", list(RAISES))
def test_a_model_that_raises_it_fails_the_test_and_the_rca_as_an_ordinary_error(any_daemon, tmp_path, name):
    marker = tmp_path / "raise-now"
    path = tmp_path / f"{name}_model.py"
    defines, raised = RAISES[name]
    path.write_text(MODEL.format(defines=defines, marker=str(marker), raised=raised))
    replies, _ = scan(any_daemon, path)
    assert replies[0]["scan_error"] is None, replies[0]
    [rec] = [r for r in replies[1]["result"] if r["content"]["alias"] == "scan_accuracy_metrics"]
    config = json.loads(json.dumps(rec["content"]))
    config["parameters"].update(REPORT_ALL)
    test = {"action": "test", "test_id": rec["test_id"], "path": str(path), "line_no": rec["line_no"],
            "test_config": config}
    [passed] = any_daemon.request(test, 180)
    assert passed["type"] == "test_result" and passed["result"]["result"]["issues"], passed
    rca = {"action": "rca", "test_id": rec["test_id"], "path": str(path), "test_config": config,
           "rca_config": passed["result"]["rca_config"]}
    assert rca["rca_config"], passed
    marker.touch()
    text = raised_text(name)
    # the replies of the ValueError twin, which always had them
    assert any_daemon.request(test, 180) == [{"type": "test_failure", "result": text, "test_id": rec["test_id"],
                                              "filename": str(path)}]
    still_answers(any_daemon, tmp_path)
    assert any_daemon.request(rca, 300) == [{"type": "rca_failure", "result": {
        "state": "error", "result": text, "test_id": rec["test_id"], "filename": str(path)}}]
    still_answers(any_daemon, tmp_path)
