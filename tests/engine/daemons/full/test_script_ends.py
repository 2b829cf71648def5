"""What a scanned script leaves ends with its scan, as plain Python's exit
ends it: joblib's and scikit-learn's process pools, pools and executors left
open, the script's exit handlers, and the event loop the script sees is its
own. Each script goes through one daemon, against `python script.py`: its
output and the order of it, the files it writes, its exit status and the
time of the reply. After each scan the daemon has no child left, a later
script's wait finds none, and the daemon's descriptors, threads and memory
stay flat scan after scan."""
import os
import signal
import textwrap
import time

import pytest

from .process_table import children_of
from .test_script_processes import out_lines, run_cell_in_ipython, run_python

DATA = """\
        from sklearn.datasets import make_classification
        from sklearn.linear_model import LogisticRegression
        X, y = make_classification(n_samples=120, n_features=6, random_state=0)
"""

# Each script prints its findings on lines that start with "OUT" and writes
# what its exit handlers see into files beside it.
SCRIPTS = {
    "joblib_loky": """\
        from joblib import Parallel, delayed
        print("OUT", Parallel(n_jobs=2)(delayed(abs)(-i) for i in range(4)))
    """,
    "joblib_threading": """\
        from joblib import Parallel, delayed
        print("OUT", Parallel(n_jobs=2, backend="threading")(delayed(abs)(-i) for i in range(4)))
    """,
    "joblib_multiprocessing": """\
        from joblib import Parallel, delayed
        if __name__ == "__main__":
            print("OUT", Parallel(n_jobs=2, backend="multiprocessing")(delayed(abs)(-i) for i in range(4)))
    """,
    "cross_val_score": DATA + """\
        from sklearn.model_selection import cross_val_score
        print("OUT", cross_val_score(LogisticRegression(), X, y, cv=3, n_jobs=2).round(6).tolist())
    """,
    "cross_validate": DATA + """\
        from sklearn.model_selection import cross_validate
        scores = cross_validate(LogisticRegression(), X, y, cv=3, n_jobs=-1)
        print("OUT", sorted(scores), scores["test_score"].round(6).tolist())
    """,
    "grid_search": DATA + """\
        from sklearn.model_selection import GridSearchCV
        search = GridSearchCV(LogisticRegression(), {"C": [0.1, 1.0]}, cv=3, n_jobs=2).fit(X, y)
        print("OUT", search.best_params_, round(search.best_score_, 6))
    """,
    "asyncio_run": """\
        import asyncio, sys, threading
        before = set(threading.enumerate())
        async def work(n):
            await asyncio.sleep(0.01 * n)
            return n
        async def main():
            tasks = [asyncio.create_task(work(n)) for n in range(3)]
            done = await asyncio.gather(*tasks)
            total = await asyncio.to_thread(sum, done)
            return done, total, asyncio.current_task().get_name().startswith("Task-")
        try:
            asyncio.get_running_loop()
        except RuntimeError as e:
            print("OUT", e)
        print("OUT", sys.get_asyncgen_hooks())
        print("OUT", asyncio.run(main()))
        loop = asyncio.new_event_loop()
        print("OUT", loop.run_until_complete(work(2)))
        loop.close()
        print("OUT threads left", [t for t in threading.enumerate() if t not in before])
    """,
    "fork_pool_left_open": """\
        import multiprocessing
        pool = multiprocessing.get_context("fork").Pool(2)
        print("OUT", pool.map(abs, range(-3, 1)))
    """,
    "process_pool_executor_left_open": """\
        import concurrent.futures, multiprocessing
        if __name__ == "__main__":
            pool = concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn"))
            print("OUT", list(pool.map(abs, range(-3, 1))))
    """,
    "atexit_handlers": """\
        import atexit, os, sys
        here = os.path.dirname(os.path.abspath(__file__))
        def note(*words, **named):
            print("OUT handler", *words, sorted(named.items()), flush=True)
            with open(os.path.join(here, "handlers.txt"), "a") as f:
                f.write(" ".join(map(str, words)) + "\\n")
        def boom():
            raise ValueError("boom in a handler")
        atexit.register(note, "first", key=1)
        atexit.register(boom)
        atexit.register(sys.exit, 3)
        @atexit.register
        def dropped():
            print("OUT never")
        atexit.register(note, "last")
        atexit.unregister(dropped)
        print("OUT main done")
    """,
}
SCRIPTS = {name: textwrap.dedent(text) for name, text in SCRIPTS.items()}
LOKY = ["joblib_loky", "cross_val_score", "cross_validate", "grid_search"]
# what plain Python writes on standard error for each, that the daemon's must show too
STDERR = {"atexit_handlers": ["ValueError: boom in a handler", "SystemExit: 3",
                              "Exception ignored in atexit callback"]}

# A later script's wait finds no child of an earlier one.
WAIT = textwrap.dedent("""\
    import os
    try:
        print("OUT", os.waitpid(-1, os.WNOHANG))
    except ChildProcessError:
        print("OUT no child")
""")


def written(folder):
    """The files a run left in `folder` beside its script, with their contents."""
    return {p.name: p.read_text() for p in sorted(folder.iterdir()) if p.is_file() and p.suffix != ".py"}


def plain(folder, name):
    """`python script.py` in a folder of its own: (OUT lines, status, stderr, files, seconds)."""
    folder.mkdir()
    path = folder / "script.py"
    path.write_text(SCRIPTS[name])
    start = time.monotonic()
    done = run_python([path], folder)
    return out_lines(done.stdout), done.returncode, done.stderr, written(folder), time.monotonic() - start


def scan(daemon, path, timeout=120):
    """Scans `path`; its lineage reply and the seconds until it came."""
    start, first = time.monotonic(), len(daemon.lines)
    daemon.send({"action": "scan", "path": {"file": str(path), "workspace": str(path.parent)}})
    lineage = daemon.recv_until("df_lineage", timeout)[-1]
    took = time.monotonic() - start
    daemon.send({"action": "ping"})
    daemon.recv_until("pong", 30)
    # the printed lines come over a pipe of their own: wait until the ping's
    # line is read, so every line of this scan is read before the next begins
    daemon.wait_line("Received Ping: {'action': 'ping'}", 30, since=first)
    return lineage, took


def no_child_left(daemon, timeout=0):
    """The daemon's children, once there are none or the time is up (none: as the pong after a scan came)."""
    deadline = time.monotonic() + timeout
    while children_of(daemon.proc.pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return children_of(daemon.proc.pid)


def printed(daemon, start, count, timeout=10):
    deadline = time.monotonic() + timeout
    while len(out_lines("\n".join(daemon.lines[start:]))) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    return out_lines("\n".join(daemon.lines[start:]))


def assert_later_wait_finds_no_child(daemon, folder):
    path = folder / "wait.py"
    path.write_text(WAIT)
    start = len(daemon.lines)
    assert scan(daemon, path)[0]["scan_error"] is None
    assert printed(daemon, start, 1) == ["OUT no child"]


def scan_as_plain_python(daemon, tmp_path, name, rounds):
    expected, status, stderr, files, took = plain(tmp_path / "plain", name)
    assert expected and status == 0, stderr
    descriptors = []
    for n in range(rounds):
        folder = tmp_path / f"scan{n}"
        folder.mkdir()
        path = folder / "script.py"
        path.write_text(SCRIPTS[name])
        start, err_start = len(daemon.lines), len(daemon.stderr)
        lineage, reply = scan(daemon, path)
        assert lineage["scan_error"] is None, lineage["scan_error"]
        lines = daemon.lines[start:]
        # everything the script prints, its exit handlers' lines too, comes before the scan's end
        assert out_lines("\n".join(lines[:lines.index("Completed scan.")])) == expected, (n, lines)
        assert written(folder) == files, n
        for text in STDERR.get(name, []):
            assert text in stderr and text in daemon.stderr[err_start:], (text, daemon.stderr[err_start:])
        assert reply <= 1.5 * took + 1, (n, reply, took)
        assert no_child_left(daemon) == [], n
        assert_later_wait_finds_no_child(daemon, folder)
        descriptors.append(len(os.listdir(f"/proc/{daemon.proc.pid}/fd")))
    # what the first scan opened for good (a library's own state) aside, nothing is kept
    assert descriptors[1:] == descriptors[1:2] * (rounds - 1), descriptors


@pytest.fixture(scope="module", autouse=True)
def warm(shared_daemon, tmp_path_factory):
    """The daemon's first scan also loads the scanner's own machinery: the scripts' replies are timed after it."""
    path = tmp_path_factory.mktemp("warm") / "warm.py"
    path.write_text("import pandas as pd\nframe = pd.DataFrame({'a': [1]})\n")
    assert scan(shared_daemon, path)[0]["scan_error"] is None


@pytest.mark.parametrize("name", [name for name in SCRIPTS if name not in LOKY])
def test_a_scripts_pools_handlers_and_loop_end_with_its_scan(shared_daemon, tmp_path, name):
    scan_as_plain_python(shared_daemon, tmp_path, name, 3)


@pytest.mark.parametrize("name", LOKY)
def test_joblibs_default_back_end_ends_with_each_scan(shared_daemon, tmp_path, name):
    scan_as_plain_python(shared_daemon, tmp_path, name, 3)


# The handlers of an earlier script are gone: a later one's run alone, and
# what a handler held is let go with it.
HOLDING = textwrap.dedent("""\
    import atexit
    import numpy as np
    big = np.ones(5_000_000)
    atexit.register(lambda: print("OUT R atexit", big.size, flush=True))
""")


def test_the_handlers_of_each_scan_run_once_at_its_end(shared_daemon, tmp_path):
    path = tmp_path / "holding.py"
    path.write_text(HOLDING)
    assert out_lines(run_python([path], tmp_path).stdout) == ["OUT R atexit 5000000"]
    memory = []
    for _ in range(4):
        start = len(shared_daemon.lines)
        assert scan(shared_daemon, path)[0]["scan_error"] is None
        lines = shared_daemon.lines[start:]
        assert out_lines("\n".join(lines)) == ["OUT R atexit 5000000"]
        assert lines.index("OUT R atexit 5000000") < lines.index("Completed scan.")
        memory.append(usage(shared_daemon.proc.pid)[2])
    assert memory[-1] - memory[0] < 30, memory  # each scan's array is 40 MB


# Cheap scripts that leave a pool, an executor, a handler holding memory and
# an event loop of their own, scanned over and over.
SOAK = textwrap.dedent("""\
    import asyncio, atexit, concurrent.futures, multiprocessing
    import numpy as np
    from joblib import Parallel, delayed
    if __name__ == "__main__":
        fork = multiprocessing.get_context("fork")
        pool = fork.Pool(2)
        executor = concurrent.futures.ProcessPoolExecutor(1, mp_context=fork)
        big = np.ones(2_000_000)
        atexit.register(lambda: big.sum())
        async def main():
            return await asyncio.to_thread(abs, -1)
        print("OUT", pool.map(abs, [-1]), executor.submit(abs, -2).result(), asyncio.run(main()),
              Parallel(n_jobs=2, backend="threading")(delayed(abs)(-i) for i in range(2)))
""")


def usage(pid):
    """The process's open descriptors, threads and resident memory in MB."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return len(os.listdir(f"/proc/{pid}/fd")), int(fields["Threads"]), int(fields["VmRSS"].split()[0]) / 1024


def test_the_daemon_stays_flat_over_many_scans(shared_daemon, tmp_path):
    path = tmp_path / "soak.py"
    path.write_text(SOAK)
    expected = out_lines(run_python([path], tmp_path).stdout)
    assert expected == ["OUT [1] 2 1 [0, 1]"]
    seen = []
    for _ in range(20):
        start = len(shared_daemon.lines)
        assert scan(shared_daemon, path)[0]["scan_error"] is None
        assert printed(shared_daemon, start, 1) == expected
        assert no_child_left(shared_daemon) == []
        seen.append(usage(shared_daemon.proc.pid))
    fds, threads, memory = zip(*seen)
    assert fds[-1] <= fds[1] and threads[-1] <= threads[1], seen
    assert memory[-1] - memory[1] < 12, seen  # each scan's array is 16 MB


def test_asyncio_runs_in_the_ipython_daemon_as_a_script_and_as_a_cell(ipython_daemon, tmp_path):
    path = tmp_path / "script.py"
    path.write_text(SCRIPTS["asyncio_run"])
    expected = out_lines(run_python([path], tmp_path).stdout)
    start = len(ipython_daemon.lines)
    assert scan(ipython_daemon, path)[0]["scan_error"] is None
    assert printed(ipython_daemon, start, len(expected)) == expected
    assert run_cell_in_ipython(tmp_path, SCRIPTS["asyncio_run"]) == expected + ["OUT cell returned"]
    for _ in range(2):  # the daemon's loop runs again between the cells
        start = len(ipython_daemon.lines)
        ipython_daemon.send({"action": "scan_cell", "cellId": "c1", "code": SCRIPTS["asyncio_run"],
                             "filename": str(tmp_path / "notebook.ipynb")})
        cell = ipython_daemon.recv_until("df_lineage_cell", 60)[-1]
        assert cell["scan_error"] is None, cell
        assert printed(ipython_daemon, start, len(expected)) == expected
    ipython_daemon.send({"action": "ping"})
    assert ipython_daemon.recv_until("pong")[-1] == {"type": "pong", "result": None}


# An interrupt in the middle of joblib's work: the next scan of it works as
# the first, and nothing of the interrupted one is left.
INTERRUPTED = textwrap.dedent("""\
    import time
    from joblib import Parallel, delayed
    print("tick", flush=True)
    print("OUT", Parallel(n_jobs=2)(delayed(time.sleep)(0.5) for i in range(40)))
""")


def test_a_scan_after_an_interrupted_joblib_scan_works_as_the_first(shared_daemon, tmp_path):
    path = tmp_path / "interrupted.py"
    path.write_text(INTERRUPTED)
    start = len(shared_daemon.lines)
    shared_daemon.send({"action": "scan", "path": {"file": str(path), "workspace": str(tmp_path)}})
    shared_daemon.wait_line("tick", 60, start)
    time.sleep(1)
    os.kill(shared_daemon.proc.pid, signal.SIGINT)
    failure = shared_daemon.recv(60)
    assert failure["type"] == "scan_failure" and failure["result"] == "KeyboardInterrupt()", failure
    shared_daemon.send({"action": "ping"})
    shared_daemon.recv_until("pong", 30)
    assert no_child_left(shared_daemon, 15) == []
    (tmp_path / "after").mkdir()
    scan_as_plain_python(shared_daemon, tmp_path / "after", "joblib_loky", 1)


def test_exit_ends_the_daemon_after_the_scans(shared_daemon):
    # the last test of the module: the daemon's own exit joins nothing the scripts left
    shared_daemon.send({"action": "exit"})
    assert shared_daemon.proc.wait(30) == 0


# In the library: a script's handlers run at its scan's end and never again,
# the caller's own run at its exit, as do those of a scan into the caller's
# namespace (a cell's, which the caller keeps).
LIBRARY_HANDLERS = textwrap.dedent("""\
    import atexit
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
    atexit.register(print, "OUT host handler")
    DebuggerCodeScanner().scan_code("x = 1")
    count = atexit._ncallbacks()
    script = "import atexit\\natexit.register(print, 'OUT script handler')\\nprint('OUT script done')\\n"
    DebuggerCodeScanner().scan_code(script)
    print("OUT scanned", atexit._ncallbacks() - count)
    DebuggerCodeScanner().scan_code("x = 1")
    ns = {}
    DebuggerCodeScanner().scan_code("import atexit\\natexit.register(print, 'OUT cell handler')\\n",
                                    scan_globals=ns, scan_locals=ns)
    print("OUT cell scanned", atexit._ncallbacks() - count)
""")


def test_the_library_runs_a_scripts_handlers_once_and_keeps_its_callers(tmp_path):
    runner = tmp_path / "runner.py"
    runner.write_text(LIBRARY_HANDLERS)
    done = run_python([runner], tmp_path)
    assert done.returncode == 0, done.stderr
    assert out_lines(done.stdout) == [
        "OUT script done", "OUT script handler", "OUT scanned 0",
        "OUT cell scanned 1", "OUT cell handler", "OUT host handler"], done.stdout + done.stderr
