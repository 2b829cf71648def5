"""Scripts that start processes behave in a scan as under plain Python, in the
daemon (plain and run by IPython) and in the library, and leave the daemon as
they found it: no zombie, no helper process, nothing for a later script's
os.wait() to find. A second interrupt goes into a script whose code still
runs, and is ignored once that code has ended until the scan is answered; and
what a test and its root-cause analysis report does not depend on the
process's hash seed."""
import concurrent.futures
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from ..conftest import ide_client, ipython_wrapper
from .process_table import children_of

HELPERS = ("multiprocessing.resource_tracker", "multiprocessing.forkserver")

# Each script prints its findings on lines that start with "OUT"; plain Python
# is the reference for those lines and for the error the script ends with.
SCRIPTS = {
    "fork_sys_exit": """\
        import os, sys
        pid = os.fork()
        if pid == 0:
            print("OUT child before exit", flush=False)
            sys.exit(4)
        print("OUT", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    """,
    "fork_system_exit_in_a_function": """\
        import os
        def leave():
            raise SystemExit(5)
        pid = os.fork()
        if pid == 0:
            leave()
        print("OUT", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
    """,
    "fork_exit_codes_of_every_kind": """\
        import os, signal, sys, time
        def child(end):
            pid = os.fork()
            if pid == 0:
                end()
            return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        def killed():
            os.kill(os.getpid(), signal.SIGKILL)
            time.sleep(10)
        def error():
            raise ValueError("boom in the child")
        def interrupted():
            raise KeyboardInterrupt
        print("OUT none", child(lambda: sys.exit()))
        print("OUT false", child(lambda: sys.exit(False)))
        print("OUT text", child(lambda: sys.exit("bye from the child")))
        print("OUT os._exit", child(lambda: os._exit(5)))
        print("OUT error", child(error))
        print("OUT killed", child(killed))
        print("OUT interrupted", child(interrupted))
        print("OUT end of script", child(lambda: None))
    """,
    "os_exit_pickles_by_reference": """\
        import os, pickle
        print("OUT", pickle.loads(pickle.dumps(os._exit)) is os._exit, pickle.dumps(os._exit) == pickle.dumps(os._exit))
    """,
    "pool_worker_ended_by_os_exit": """\
        import concurrent.futures, multiprocessing, os
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("fork")) as pool:
            try:
                pool.submit(os._exit, 1).result()
            except Exception as e:
                print("OUT", type(e).__name__)
    """,
    "children_never_waited_for": """\
        import os, subprocess, sys
        subprocess.Popen([sys.executable, "-c", "pass"])
        subprocess.Popen([sys.executable, "-c", "import time; time.sleep(0.5)"])
        os.posix_spawn("/bin/true", ["true"], dict(os.environ))
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        print("OUT started")
    """,
    "process_exit_codes_with_helpers": """\
        import multiprocessing, os, sys
        if __name__ == "__main__":
            for method in ("forkserver", "spawn"):
                p = multiprocessing.get_context(method).Process(target=os._exit, args=(3,))
                p.start()
                p.join()
                q = multiprocessing.get_context(method).Process(target=sys.exit, args=(6,))
                q.start()
                q.join()
                print("OUT", method, p.exitcode, q.exitcode)
    """,
    "pool_with_helpers": """\
        import multiprocessing
        if __name__ == "__main__":
            for method in ("forkserver", "spawn"):
                with multiprocessing.get_context(method).Pool(2) as pool:
                    print("OUT", method, pool.map(abs, [-1, 2, -3]))
    """,
    "own_waits_get_their_statuses": """\
        import os, subprocess, sys
        p = subprocess.Popen([sys.executable, "-c", "raise SystemExit(7)"])
        pid = os.fork()
        if pid == 0:
            os._exit(2)
        print("OUT", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), p.wait())
        try:
            os.wait()
        except ChildProcessError as e:
            print("OUT no child left", e.errno)
    """,
}
SCRIPTS = {name: textwrap.dedent(text) for name, text in SCRIPTS.items()}

# A later script's plain wait finds no child of an earlier script.
WAIT = textwrap.dedent("""\
    import os
    try:
        print("OUT", os.wait())
    except ChildProcessError as e:
        print("OUT", e.errno)
""")

# Runs a text through the library's scanner in a fresh interpreter, then a
# later script's wait.
LIBRARY = textwrap.dedent("""\
    import sys
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
    text = open(sys.argv[1]).read()
    error = DebuggerCodeScanner().scan_code(text).scan_errors
    print("ERROR", None if error is None else error["type"])
    import os, time
    def running_children():
        tasks = [f"/proc/self/task/{t}/children" for t in os.listdir("/proc/self/task")]
        pids = [p for path in tasks if os.path.exists(path) for p in open(path).read().split()]
        return [p for p in pids if open(f"/proc/{p}/stat").read().rsplit(")", 1)[1].split()[0] != "Z"]
    deadline = time.monotonic() + 15
    while running_children() and time.monotonic() < deadline:
        time.sleep(0.05)  # plain Python's script would not wait; a child that outlives it is not its to wait for
    DebuggerCodeScanner().scan_code(WAIT.replace('"OUT"', '"OUT later wait"'))
""").replace("WAIT", repr(WAIT))


def run_python(args, cwd):
    """`python ARGS` in `cwd`, with this interpreter's import path meaning the same there."""
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True, timeout=120, cwd=cwd,
                          env=env)


def out_lines(text):
    return [line for line in text.splitlines() if line.startswith("OUT")]


def run_each(folder, scripts):
    """Each script written to `folder` and run there by plain Python: (its path, the finished run), by name."""
    runs = {}
    for name, text in scripts.items():
        path = folder / f"{name}.py"
        path.write_text(text)
        runs[name] = (path, run_python([path], folder))
    return runs


@pytest.fixture(scope="module")
def plain_runs(tmp_path_factory):
    """Every script run by plain Python: (its OUT lines, its standard error), by name."""
    runs = {}
    for name, (_, done) in run_each(tmp_path_factory.mktemp("plain"), SCRIPTS).items():
        assert done.returncode == 0, done.stderr
        runs[name] = (out_lines(done.stdout), done.stderr)
    return runs


def left_behind(pid, timeout=15):
    """Zombies and multiprocessing helpers among the children of `pid`, once there are none or the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        found = [c for c in children_of(pid) if c[1] == "Z" or any(h in c[2] for h in HELPERS)]
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.1)


def scan(daemon, path, timeout=120):
    replies = daemon.request({"action": "scan", "path": {"file": str(path), "workspace": str(path.parent)}}, timeout)
    [lineage] = [r for r in replies if r["type"] == "df_lineage"]
    return lineage


def printed(daemon, start, count, timeout=30):
    """The OUT lines from `start` on, once there are `count` (a forked child's line can come late)."""
    deadline = time.monotonic() + timeout
    while True:
        found = out_lines("\n".join(daemon.lines[start:]))
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.02)


@pytest.mark.parametrize("name", list(SCRIPTS))
def test_scripts_that_start_processes_behave_as_plain_python_in_the_daemon(any_daemon, plain_runs, tmp_path, name):
    expected, plain_stderr = plain_runs[name]
    path = tmp_path / f"{name}.py"
    path.write_text(SCRIPTS[name])
    start, err_start = len(any_daemon.lines), len(any_daemon.stderr)
    lineage = scan(any_daemon, path)
    assert lineage["scan_error"] is None, lineage["scan_error"]
    got = printed(any_daemon, start, len(expected))
    assert sorted(got) == sorted(expected)  # a forked child's line comes when it is flushed
    if "bye from the child" in plain_stderr:
        deadline = time.monotonic() + 10
        while "bye from the child" not in any_daemon.stderr[err_start:] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert "bye from the child" in any_daemon.stderr[err_start:]
        assert "ValueError: boom in the child" in any_daemon.stderr[err_start:]
    assert left_behind(any_daemon.proc.pid) == []
    # a child still running when the script ended is collected once it has ended
    deadline = time.monotonic() + 15
    while children_of(any_daemon.proc.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert children_of(any_daemon.proc.pid) == []
    # the next script's wait finds none of this one's children
    waiting = tmp_path / "wait.py"
    waiting.write_text(WAIT)
    start = len(any_daemon.lines)
    assert scan(any_daemon, waiting)["scan_error"] is None
    assert printed(any_daemon, start, 1) == ["OUT 10"]
    any_daemon.send({"action": "ping"})
    assert any_daemon.recv() == {"type": "pong", "result": None}


@pytest.mark.parametrize("name", list(SCRIPTS))
def test_scripts_that_start_processes_behave_as_plain_python_in_the_library(plain_runs, tmp_path, name):
    expected, plain_stderr = plain_runs[name]
    path = tmp_path / "script.py"
    path.write_text(SCRIPTS[name])
    runner = tmp_path / "runner.py"
    runner.write_text(LIBRARY)
    done = run_python([runner, path], tmp_path)
    assert done.returncode == 0, done.stderr
    assert "ERROR None" in done.stdout.splitlines(), done.stdout + done.stderr
    got = out_lines(done.stdout)
    assert sorted(got) == sorted(expected + ["OUT later wait 10"])
    if "bye from the child" in plain_stderr:
        assert "bye from the child" in done.stderr
        assert "ValueError: boom in the child" in done.stderr
    assert "FileNotFoundError" not in done.stderr and "leaked" not in done.stderr, done.stderr


def test_the_library_scan_leaves_no_child_and_no_helper(tmp_path):
    path = tmp_path / "script.py"
    path.write_text(SCRIPTS["children_never_waited_for"] + SCRIPTS["pool_with_helpers"])
    runner = tmp_path / "runner.py"
    runner.write_text(LIBRARY + textwrap.dedent("""\
        import os, time
        time.sleep(1)  # the sleeping child ends meanwhile: the next scan collects it
        DebuggerCodeScanner().scan_code("x = 1")
        states = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        state, ppid = f.read().rsplit(")", 1)[1].split()[:2]
                except OSError:
                    continue
                if int(ppid) == os.getpid():
                    states.append(state)
        print("CHILDREN", states)
    """))
    done = run_python([runner, path], tmp_path)
    assert done.returncode == 0, done.stderr
    assert "CHILDREN []" in done.stdout.splitlines(), done.stdout + done.stderr


def test_a_popen_the_caller_still_holds_keeps_its_childs_status(tmp_path):
    # The scan collects nothing that a reachable Popen owns: its own wait gets the status.
    runner = tmp_path / "runner.py"
    runner.write_text(textwrap.dedent("""\
        import sys, time
        from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
        names = {}
        DebuggerCodeScanner().scan_code(
            "import subprocess, sys\\np = subprocess.Popen([sys.executable, '-c', 'raise SystemExit(9)'])\\n",
            scan_globals=names)
        time.sleep(0.5)
        DebuggerCodeScanner().scan_code("x = 1")
        print("STATUS", names["p"].wait())
    """))
    done = run_python([runner], tmp_path)
    assert "STATUS 9" in done.stdout.splitlines(), done.stdout + done.stderr


# After the first interrupt the script's own code may run on: it caught the
# interrupt, or its clean-up runs. A second interrupt goes into that code as
# plain Python's would; once the code has ended, and until the scan is
# answered, a second one is other work of the daemon.
CLEAN_UP = textwrap.dedent("""\
    import time
    try:
        print("tick", flush=True)
        while True:
            time.sleep(0.001)
    finally:
        print("cleaning up", flush=True)
        time.sleep(3)
        print("cleaned up", flush=True)
""")

CAUGHT = textwrap.dedent("""\
    import time
    def train():
        while True:
            time.sleep(0.001)
    try:
        print("tick", flush=True)
        train()
    except KeyboardInterrupt:
        print("caught", flush=True)
    print("more work", flush=True)
    train()
""")

# The script's error is described (its own __str__) once its code has ended.
DESCRIBED_LATE = textwrap.dedent("""\
    import time
    class Stopped(Exception):
        def __str__(self):
            print("describing", flush=True)
            time.sleep(0.4)
            return "stopped by the user"
    try:
        print("tick", flush=True)
        while True:
            time.sleep(0.001)
    except KeyboardInterrupt:
        raise Stopped()
""")


def start_scan(daemon, tmp_path, text):
    """Starts the scan of `text` (a script, or a cell under IPython); the daemon's line count before it."""
    start = len(daemon.lines)
    if daemon.kind == "ipython":
        daemon.send({"action": "scan_cell", "cellId": "c1", "code": text,
                     "filename": str(tmp_path / "notebook.ipynb")})
    else:
        path = tmp_path / "script.py"
        path.write_text(text)
        daemon.send({"action": "scan", "path": {"file": str(path), "workspace": str(tmp_path)}})
    daemon.wait_line("tick", 60, start)
    return start


def assert_alive(daemon):
    daemon.send({"action": "ping"})
    assert daemon.recv_until("pong")[-1] == {"type": "pong", "result": None}
    assert daemon.proc.poll() is None


@pytest.mark.parametrize("text, second_after, delay, never", [
    (CLEAN_UP, "tick", 0.01, "cleaned up"),
    (CLEAN_UP, "tick", 0.5, "cleaned up"),
    (CAUGHT, "more work", 0.05, None),
], ids=["clean-up-10ms", "clean-up-500ms", "caught-and-runs-on"])
def test_a_second_interrupt_while_the_scripts_code_runs_interrupts_it(any_daemon, tmp_path, text, second_after,
                                                                      delay, never):
    start = start_scan(any_daemon, tmp_path, text)
    os.kill(any_daemon.proc.pid, signal.SIGINT)
    any_daemon.wait_line(second_after, 30, start)
    time.sleep(delay)
    os.kill(any_daemon.proc.pid, signal.SIGINT)
    failure = any_daemon.recv(60)
    assert failure["type"] == "scan_failure" and failure["result"] == "KeyboardInterrupt()", failure
    lines = any_daemon.lines[start:]
    assert never not in lines and "Interrupt ignored: no user script is running" not in lines, lines
    assert_alive(any_daemon)


def test_a_second_interrupt_once_the_scripts_code_ended_is_ignored(any_daemon, tmp_path):
    start = start_scan(any_daemon, tmp_path, DESCRIBED_LATE)
    os.kill(any_daemon.proc.pid, signal.SIGINT)
    any_daemon.wait_line("describing", 30, start)
    time.sleep(0.05)
    os.kill(any_daemon.proc.pid, signal.SIGINT)
    lineage = any_daemon.recv_until("df_lineage_cell" if any_daemon.kind == "ipython" else "df_lineage", 60)[-1]
    error = lineage["scan_error"]
    assert error["type"] == "Stopped" and error["message"] == "stopped by the user", lineage
    assert "Interrupt ignored: no user script is running" in any_daemon.lines[start:]
    assert_alive(any_daemon)


OUTLIERS = textwrap.dedent("""\
    import pandas as pd
    raw = pd.read_csv({csv!r})
    df = raw.dropna()
    df = df[df.age > 25]
    X = df[['age', 'income', 'score']]
""")


def test_test_result_and_root_causes_in_the_same_order_whatever_the_hash_seed(tmp_path):
    csv = tmp_path / "d.csv"
    rows = ["age,income,score"] + [f"{30 + i % 20},{40000 + 250 * (i % 17)},{50 + i % 7}" for i in range(60)]
    rows[10:15] = [f"{35 + i},{9000000 + i},{5000 + i}" for i in range(5)]  # outliers in two features
    csv.write_text("\n".join(rows) + "\n")
    script = tmp_path / "outliers.py"
    script.write_text(OUTLIERS.format(csv=str(csv)))
    clients = []
    try:
        for seed in ("0", "1", "2"):
            home = tmp_path / f"home{seed}"
            home.mkdir()
            env = ide_client.isolated_env(str(home), {"PYTHONHASHSEED": seed})
            clients.append(ide_client.DaemonClient(env, cwd=str(tmp_path)))
        with concurrent.futures.ThreadPoolExecutor(len(clients)) as starting:  # side by side
            list(starting.map(lambda client: client.start(120), clients))
        answers = []
        for client in clients:
            replies = client.request({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}},
                                     180)
            [recs] = [r for r in replies if r["type"] == "recommendations"]
            [rec] = [r for r in recs["result"] if r["content"]["alias"] == "scan_outliers" and r["line_no"] == 5]
            [tested] = client.request({"action": "test", "test_id": rec["test_id"], "path": str(script),
                                       "line_no": rec["line_no"], "test_config": rec["content"]}, 120)
            assert tested["type"] == "test_result", tested
            [traced] = client.request({"action": "rca", "test_id": rec["test_id"], "path": str(script),
                                       "test_config": rec["content"], "rca_config": tested["result"]["rca_config"]},
                                      300)
            assert traced["type"] == "rca_result" and traced["result"]["state"] == "completed", traced
            answers.append((json.dumps(tested["result"]["result"]["issue_summary"]), traced["result"]["interpretation"]))
    finally:
        for client in clients:
            client.close()
    assert answers[1:] == answers[:1] * 2
    summary, interpretation = answers[0]
    assert json.loads(summary)[0]["features"] == ["income", "score"]
    roots = [line for line in interpretation.splitlines() if line.startswith("Root cause of issue")]
    assert [line.split('for feature "')[1].split('"')[0] for line in roots] == ["income", "score"]
    # the set texts keep their form
    assert all(line.startswith("Root cause of issue {'zscore_above_threshold'} for feature") for line in roots)


# A script ends as the interpreter ends it: the non-daemon threads it started
# (a pool's workers among them) are waited for before its scan is answered,
# and what they make is the scan's. The pools are shut one by one, never by
# the interpreter's exit hooks: a later pool of the process still takes work.
# `work` sleeps, then makes `late` from a frame of the main code.
WORK = textwrap.dedent("""\
    import concurrent.futures, multiprocessing, threading, time
    import pandas as pd
    early = pd.DataFrame({"a": [1, 2, 3]})
    def work(wait, b=3):
        time.sleep(wait)
        late = early.assign(b=b() if callable(b) else b)
        print("OUT thread done", wait, late.shape, flush=True)
""")
STARTS = {
    "thread": "threading.Thread(target=work, args=(1.5,)).start()\n",
    "thread_of_a_thread": "threading.Thread(target=lambda: (time.sleep(0.5), threading.Thread(target=work, "
                          "args=(0.5,)).start())).start()\n",
    "thread_pool_left_open": "pool = concurrent.futures.ThreadPoolExecutor(2)\n"
                             "for n in (1, 2, 3):\n"
                             "    pool.submit(work, 0.5 * n, n)\n",
    "process_pool_left_open": "if __name__ == '__main__':\n"
                              "    fork = multiprocessing.get_context('fork')\n"
                              "    pool = concurrent.futures.ProcessPoolExecutor(1, mp_context=fork)\n"
                              "    threading.Thread(target=work, args=(0.5, pool.submit(abs, -3).result)).start()\n",
}
THREADED = {name: WORK + start + 'print("OUT main done", flush=True)\n' for name, start in STARTS.items()}
# the main code's error is the scan's, its thread still waited for
THREADED["error_after_starting_a_thread"] = THREADED["thread"] + 'raise ValueError("the main code failed")\n'

# A later script's pool takes work, and the process-wide flag of the
# interpreter's exit is down, as in a fresh interpreter.
LATER_POOL = textwrap.dedent("""\
    import concurrent.futures, concurrent.futures.thread
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        print("OUT later pool", pool.submit(abs, -2).result(), concurrent.futures.thread._shutdown)
""")


def labels(lineage):
    return {node.get("label") for node in json.loads(lineage["result"])["objects"]}


@pytest.mark.parametrize("name", list(THREADED))
def test_a_scripts_threads_end_before_its_scan_is_answered(any_daemon, tmp_path, name):
    path = tmp_path / f"{name}.py"
    path.write_text(THREADED[name])
    plain = run_python([path], tmp_path)
    expected = out_lines(plain.stdout)
    assert expected[0].startswith("OUT main done") and expected[-1].startswith("OUT thread done"), plain.stderr
    start = len(any_daemon.lines)
    lineage = scan(any_daemon, path)
    lines = any_daemon.lines[start:]
    # the threads' lines come before the scan's end, in plain Python's order
    assert out_lines("\n".join(lines[:lines.index("Completed scan.")])) == expected
    assert "late" in labels(lineage), lineage
    if "ValueError" in plain.stderr:
        assert plain.returncode == 1
        assert lineage["scan_error"]["type"] == "ValueError", lineage
    else:
        assert plain.returncode == 0 and lineage["scan_error"] is None, lineage
    later = tmp_path / "later.py"
    later.write_text(LATER_POOL)
    assert out_lines(run_python([later], tmp_path).stdout) == ["OUT later pool 2 False"]
    start = len(any_daemon.lines)
    assert scan(any_daemon, later)["scan_error"] is None
    assert printed(any_daemon, start, 1) == ["OUT later pool 2 False"]
    assert left_behind(any_daemon.proc.pid) == []


# A thread that never ends keeps the script from ending until an interrupt,
# which ends the wait: the script's own end stands (plain Python's status is
# 0), and the interrupt is shown on standard error.
ENDLESS_THREAD = textwrap.dedent("""\
    import os, threading, time
    def work():
        while not os.path.exists({flag!r}):
            time.sleep(0.01)
    threading.Thread(target=work).start()
    print("tick", flush=True)
""")


def test_a_thread_that_never_ends_keeps_the_scan_waiting_until_an_interrupt(any_daemon, tmp_path):
    flag = tmp_path / "stop"
    path = tmp_path / "endless.py"
    path.write_text(ENDLESS_THREAD.format(flag=str(flag)))
    plain = subprocess.Popen([sys.executable, str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert plain.stdout.readline() == "tick\n"
    time.sleep(0.5)
    assert plain.poll() is None
    plain.send_signal(signal.SIGINT)
    plain_out, plain_err = plain.communicate(timeout=30)
    assert plain.returncode == 0 and plain_err.rstrip().endswith("KeyboardInterrupt:"), plain_err

    start, err_start = len(any_daemon.lines), len(any_daemon.stderr)
    any_daemon.send({"action": "scan", "path": {"file": str(path), "workspace": str(tmp_path)}})
    any_daemon.wait_line("tick", 60, start)
    with pytest.raises(TimeoutError):
        any_daemon.recv(1.5)  # still waiting for the thread
    os.kill(any_daemon.proc.pid, signal.SIGINT)
    lineage = any_daemon.recv_until("df_lineage", 60)[-1]
    assert lineage["scan_error"] is None, lineage
    assert "KeyboardInterrupt" in any_daemon.stderr[err_start:]
    flag.write_text("")  # the thread left running ends
    assert_alive(any_daemon)


# Under IPython's run_cell, a cell's thread outlives the cell: the cell's
# reply comes first. Also the handler a cell sees.
CELL_THREAD = textwrap.dedent("""\
    import threading, time
    def work():
        time.sleep(1)
        print("OUT thread done", flush=True)
    threading.Thread(target=work).start()
    print("OUT cell done", flush=True)
""")

RUN_CELL = textwrap.dedent("""\
    import sys, time
    from IPython.core.interactiveshell import InteractiveShell
    shell = InteractiveShell.instance()
    shell.run_cell(open(sys.argv[1]).read(), store_history=False)
    print("OUT cell returned", flush=True)
    time.sleep(2)
""")


def run_cell_in_ipython(tmp_path, text):
    """The OUT lines of `text` run by IPython's run_cell, then a line once it returned."""
    cell = tmp_path / "cell.py"
    cell.write_text(text)
    runner = tmp_path / "run_cell.py"
    runner.write_text(RUN_CELL)
    done = run_python([runner, cell], tmp_path)
    assert done.returncode == 0, done.stderr
    return out_lines(done.stdout)


def scan_cell(daemon, tmp_path, text):
    daemon.send({"action": "scan_cell", "cellId": "c1", "code": text, "filename": str(tmp_path / "notebook.ipynb")})
    return daemon.recv_until("df_lineage_cell", 60)[-1]


def test_a_cells_threads_stay_the_notebooks(any_daemon, tmp_path):
    if any_daemon.kind != "ipython":
        pytest.skip("cells are scanned under IPython")
    assert run_cell_in_ipython(tmp_path, CELL_THREAD) == ["OUT cell done", "OUT cell returned", "OUT thread done"]
    start = len(any_daemon.lines)
    assert scan_cell(any_daemon, tmp_path, CELL_THREAD)["scan_error"] is None
    assert "OUT thread done" not in any_daemon.lines[start:]
    assert printed(any_daemon, start, 2) == ["OUT cell done", "OUT thread done"]


# The user's code sees the interpreter's own interrupt handler; a script that
# installs its own only in place of that one gets it, and the daemon's rules
# for interrupts are back once the script has ended.
HANDLER = textwrap.dedent("""\
    import os, signal
    print("OUT default", signal.getsignal(signal.SIGINT) is signal.default_int_handler)
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, lambda signum, frame: print("OUT own handler", flush=True))
    os.kill(os.getpid(), signal.SIGINT)
    for _ in range(1000):
        pass
    print("OUT after", flush=True)
""")


def test_the_users_code_sees_the_default_interrupt_handler(any_daemon, tmp_path):
    path = tmp_path / "handler.py"
    path.write_text(HANDLER)
    expected = out_lines(run_python([path], tmp_path).stdout)
    assert expected == ["OUT default True", "OUT own handler", "OUT after"]
    start = len(any_daemon.lines)
    assert scan(any_daemon, path)["scan_error"] is None
    assert printed(any_daemon, start, 3) == expected
    if any_daemon.kind == "ipython":
        assert run_cell_in_ipython(tmp_path, HANDLER) == expected + ["OUT cell returned"]
        start = len(any_daemon.lines)
        assert scan_cell(any_daemon, tmp_path, HANDLER)["scan_error"] is None
        assert printed(any_daemon, start, 3) == expected
    # a script still running is interrupted, and the daemon answers on
    start_scan(any_daemon, tmp_path, CLEAN_UP)
    os.kill(any_daemon.proc.pid, signal.SIGINT)
    failure = any_daemon.recv(60)
    assert failure["type"] == "scan_failure" and failure["result"] == "KeyboardInterrupt()", failure
    assert_alive(any_daemon)


# A script that starts multiprocessing's helpers, and one scanned right after
# it: the helpers have ended and been collected before the second runs.
FORKSERVER = textwrap.dedent("""\
    import multiprocessing, os
    if __name__ == "__main__":
        p = multiprocessing.get_context("forkserver").Process(target=os.getpid)
        p.start()
        p.join()
        print("OUT forkserver", p.exitcode)
""")


def test_the_next_script_right_after_a_fork_server_finds_no_child(any_daemon, tmp_path):
    first, second = tmp_path / "forkserver.py", tmp_path / "wait.py"
    first.write_text(FORKSERVER)
    second.write_text(WAIT)
    expected = out_lines(run_python([first], tmp_path).stdout) + out_lines(run_python([second], tmp_path).stdout)
    assert expected == ["OUT forkserver 0", "OUT 10"]
    for _ in range(3):
        start = len(any_daemon.lines)
        for path in (first, second):  # the second request waits in the queue meanwhile
            any_daemon.send({"action": "scan", "path": {"file": str(path), "workspace": str(tmp_path)}})
        any_daemon.send({"action": "ping"})
        any_daemon.recv_until("pong", 120)
        assert printed(any_daemon, start, 2) == expected
    assert left_behind(any_daemon.proc.pid) == []


@pytest.mark.parametrize("kind", ["python", "ipython"])
def test_an_idle_daemon_ended_by_an_interrupt_reports_no_leak(tmp_path, kind):
    home = tmp_path / "home"
    home.mkdir()
    python = sys.executable if kind == "python" else ipython_wrapper(tmp_path)
    if python is None:
        pytest.skip("IPython is not installed")
    client = ide_client.DaemonClient(ide_client.isolated_env(str(home)), cwd=str(tmp_path), python=python)
    try:
        client.start(120)
        path = tmp_path / "frame.py"
        path.write_text("import pandas as pd\ndf = pd.DataFrame({'a': [1, 2]})\n")
        assert scan(client, path)["scan_error"] is None
        # the work that follows a scan's reply is not idle time (an interrupt then is ignored): the
        # pong of a later ping comes once the daemon waits for requests again
        assert_alive(client)
        seen = len(client.lines)
        os.kill(client.proc.pid, signal.SIGINT)
        deadline = time.monotonic() + 60
        while True:
            try:
                status = client.proc.wait(5)
                break
            except subprocess.TimeoutExpired:
                # the pong goes out just before the ping's handler is done, so a loaded machine may deliver
                # the interrupt while the daemon still serves: it says so and runs on, and is interrupted again
                if any("Interrupt ignored" in line for line in client.lines[seen:]):
                    seen = len(client.lines)
                    os.kill(client.proc.pid, signal.SIGINT)
                elif time.monotonic() > deadline:
                    raise
        time.sleep(0.5)  # the rest of standard error
        # as `python -m` and `ipython -m` end at an uncaught interrupt
        assert status == (-signal.SIGINT if kind == "python" else 0), client.stderr
        assert "KeyboardInterrupt" in client.stderr or kind == "ipython"
        assert "nanobind" not in client.stderr and "leaked" not in client.stderr, client.stderr
    finally:
        client.close()


def test_the_library_scan_of_a_script_returns_after_its_threads_and_of_a_namespace_before(tmp_path):
    runner = tmp_path / "runner.py"
    runner.write_text(textwrap.dedent("""\
        import sys
        from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
        text = open(sys.argv[1]).read()
        result = DebuggerCodeScanner().scan_code(text)
        print("OUT script scanned", sorted(s.state_name for s in result.values), flush=True)
        ns = {}
        DebuggerCodeScanner().scan_code(text, scan_globals=ns, scan_locals=ns)
        print("OUT namespace scanned", flush=True)
    """))
    path = tmp_path / "script.py"
    path.write_text(THREADED["thread"])
    done = run_python([runner, path], tmp_path)
    assert done.returncode == 0, done.stderr
    assert out_lines(done.stdout) == [
        "OUT main done", "OUT thread done 1.5 (3, 2)", "OUT script scanned ['early', 'late']",
        "OUT main done", "OUT namespace scanned", "OUT thread done 1.5 (3, 2)"], done.stdout + done.stderr
