"""Scans of scripts that misbehave, run by a real daemon over real sockets: each scan is answered,
leaves the daemon's process as it found it, and `ping` is answered after it."""
import json
import signal
import time

import pytest

from .process_table import children_of


def scan(daemon, path, timeout=120):
    """Scan `path` and return every reply up to the pong of the ping sent after it."""
    return daemon.request({"action": "scan", "path": {"file": str(path), "workspace": str(path.parent)}}, timeout)


def printed(daemon, start, wanted, timeout=30):
    """The lines from `start` on for which `wanted` holds, once there is one (standard output is read
    by a thread of the client, so a line can arrive after the replies that followed it)."""
    deadline = time.monotonic() + timeout
    while True:
        found = [line for line in daemon.lines[start:] if wanted(line)]
        if found or time.monotonic() > deadline:
            return found
        time.sleep(0.01)


def write(tmp_path, name, text, encoding="utf-8"):
    path = tmp_path / name
    path.write_bytes(text.encode(encoding) if isinstance(text, str) else text)
    return path


@pytest.mark.parametrize("name, content, says", [
    ("undeclared.py", b'x = 1\ny = "\xff\xfe"\n', "as utf-8 text: 'utf-8' codec can't decode byte 0xff"),
    ("unknown.py", b"# -*- coding: no-such-codec -*-\nx = 1\n", "unknown encoding"),
    ("wrong.py", b"# -*- coding: ascii -*-\nx = '\xc3\xa9'\n", "as ascii text: 'ascii' codec can't decode"),
])
def test_undecodable_source_is_a_scan_failure_that_says_so(shared_daemon, tmp_path, name, content, says):
    path = write(tmp_path, name, content)
    [reply] = scan(shared_daemon, path)
    assert reply["type"] == "scan_failure" and reply["filename"] == str(path)
    assert reply["result"].startswith(f"Cannot read {path}") and says in reply["result"]


def test_declared_encoding_is_honoured(shared_daemon, tmp_path):
    path = write(tmp_path, "latin.py", '# -*- coding: latin-1 -*-\nword = "caf\xe9"\nprint(word.upper())\n', "latin-1")
    start = len(shared_daemon.lines)
    replies = scan(shared_daemon, path)
    assert [r["type"] for r in replies] == ["df_lineage", "recommendations"]
    assert replies[0]["scan_error"] is None
    assert printed(shared_daemon, start, lambda line: line == "CAF\xc9")


def test_a_directory_is_a_scan_failure_that_says_so(shared_daemon, tmp_path):
    [reply] = scan(shared_daemon, tmp_path)
    assert reply["type"] == "scan_failure"
    assert reply["result"] == f"[Errno 21] Is a directory: '{tmp_path}'"


# What a scan could leave behind, as the next scanned script sees it.
PROBE = """\
import builtins, json, logging, os, signal, sys, warnings
import numpy as np
import pandas as pd
print("STATE", json.dumps({
    "cwd": os.getcwd(), "env": os.environ.get("QL_PROBE"), "path": sys.path, "argv": sys.argv,
    "stdin": sys.stdin.read(), "rows": pd.get_option("display.max_rows"),
    "precision": np.get_printoptions()["precision"], "err": np.geterr()["divide"],
    "builtin": hasattr(builtins, "ql_probe"), "filters": len(warnings.filters),
    "root": [logging.getLogger().level, len(logging.getLogger().handlers)],
    "sigterm": str(signal.getsignal(signal.SIGTERM)), "limit": sys.getrecursionlimit(),
    "modules": sorted(n for n in ("json", "pandas", "quor_lumbrel") if n in sys.modules),
}, sort_keys=True))
"""

MISBEHAVING = {
    "closes_redirected_stdout": """\
import sys
sink = open("sink.txt", "w")
sys.stdout = sink
print("into the sink")
sink.close()
""",
    "redirects_stdout_and_stderr": """\
import sys
sys.stdout = open("sink.txt", "w")
sys.stderr = sys.stdout
print("into the sink")
""",
    "closes_the_real_stdout": """\
import sys
sys.stdout.close()
""",
    "raises_keyboard_interrupt": "raise KeyboardInterrupt\n",
    "drops_modules": """\
import sys
for name in list(sys.modules):
    if name.split(".")[0] in ("quor_lumbrel", "pandas", "numpy", "json"):
        del sys.modules[name]
import pandas
""",
    "reads_stdin": "answer = input('name? ')\n",
    "calls_os_exit": "import os\nos._exit(3)\n",
    "changes_the_process": """\
import builtins, logging, os, signal, sys, warnings
import numpy as np
import pandas as pd
os.environ["QL_PROBE"] = "changed"
del os.environ["HOME"]
os.chdir("/")
sys.path.insert(0, "/nowhere")
sys.argv.append("--extra")
pd.set_option("display.max_rows", 3)
np.set_printoptions(precision=2)
np.seterr(divide="raise")
builtins.ql_probe = True
del builtins.len
warnings.simplefilter("error")
logging.basicConfig(level=logging.DEBUG, force=True)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
sys.setrecursionlimit(200)
sys.excepthook = None
""",
}


@pytest.fixture(scope="module")
def probe(shared_daemon, tmp_path_factory):
    path = write(tmp_path_factory.mktemp("probe"), "probe.py", PROBE)

    def state():
        start = len(shared_daemon.lines)
        replies = scan(shared_daemon, path)
        assert replies[0]["type"] == "df_lineage" and replies[0]["scan_error"] is None, replies[0]
        [line] = printed(shared_daemon, start, lambda x: x.startswith("STATE "))
        return line

    state.before = state()
    return state


@pytest.mark.parametrize("name", sorted(MISBEHAVING))
def test_a_misbehaving_script_leaves_the_daemon_as_it_was(shared_daemon, probe, tmp_path, name):
    path = write(tmp_path, f"{name}.py", MISBEHAVING[name])
    start = len(shared_daemon.lines)
    replies = scan(shared_daemon, path)
    assert replies and replies[0]["type"] == "df_lineage", replies
    # The daemon's own lines still reach its standard output (after a prompt left without a line end).
    assert printed(shared_daemon, start, lambda line: line.endswith("Completed scan."))
    assert probe() == probe.before
    assert shared_daemon.proc.poll() is None


@pytest.mark.parametrize("name, error, message", [
    ("raises_keyboard_interrupt", "KeyboardInterrupt", ""),
    ("reads_stdin", "EOFError", "EOF when reading a line"),
    ("calls_os_exit", "ScriptExit", "The script called os._exit(3)"),
])
def test_script_ends_are_the_scans_error(shared_daemon, tmp_path, name, error, message):
    path = write(tmp_path, f"{name}.py", MISBEHAVING[name])
    lineage = scan(shared_daemon, path)[0]
    assert (lineage["scan_error"]["type"], lineage["scan_error"]["message"]) == (error, message)
    assert lineage["scan_error"]["filename"] == str(path)


def test_redirected_output_reaches_the_scripts_file(shared_daemon, tmp_path):
    start = len(shared_daemon.lines)
    scan(shared_daemon, write(tmp_path, "redirect.py", MISBEHAVING["closes_redirected_stdout"]))
    shared_daemon.wait_line("Completed scan.", since=start)
    assert (tmp_path / "sink.txt").read_text() == "into the sink\n"
    assert "into the sink" not in shared_daemon.lines


def test_a_forked_child_ends_with_the_script(shared_daemon, tmp_path):
    path = write(tmp_path, "fork.py", """\
import os
pid = os.fork()
print("child" if pid == 0 else "parent", "of the fork")
""")
    start = len(shared_daemon.lines)
    replies = scan(shared_daemon, path)
    assert replies[0]["type"] == "df_lineage" and replies[0]["scan_error"] is None
    assert printed(shared_daemon, start, lambda line: line == "child of the fork")
    assert printed(shared_daemon, start, lambda line: line == "parent of the fork")
    # A child that ran on as a second daemon would answer this ping too.
    shared_daemon.send({"action": "ping"})
    assert shared_daemon.recv() == {"type": "pong", "result": None}
    assert not shared_daemon.replies.poll(1500)


def zombies_of(pid):
    """The children of process `pid` that have exited and wait to be collected."""
    return [child for child, state, _ in children_of(pid) if state == "Z"]


def test_forked_children_are_collected_after_the_scans(shared_daemon, tmp_path):
    path = write(tmp_path, "forks.py", """\
import os
import pandas as pd
a = pd.DataFrame({'v': [1, 2]})
os.fork()
b = a.assign(w=a.v * 2)
""")
    for _ in range(3):
        replies = scan(shared_daemon, path)
        assert replies[0]["type"] == "df_lineage" and replies[0]["scan_error"] is None
    # a child ends where the script ends; the daemon collects it between requests
    deadline = time.monotonic() + 20
    while zombies_of(shared_daemon.proc.pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert zombies_of(shared_daemon.proc.pid) == []


def test_the_script_collects_its_own_children_itself(shared_daemon, tmp_path):
    # Nothing is collected while the script runs: its own waits get their statuses.
    path = write(tmp_path, "waits.py", """\
import os, subprocess, sys
pid = os.fork()
if pid == 0:
    os._exit(0)
_, status = os.waitpid(pid, 0)
done = subprocess.run([sys.executable, "-c", "raise SystemExit(7)"])
print("STATUSES", os.waitstatus_to_exitcode(status), done.returncode)
""")
    start = len(shared_daemon.lines)
    replies = scan(shared_daemon, path)
    assert replies[0]["scan_error"] is None, replies[0]["scan_error"]
    assert printed(shared_daemon, start, lambda line: line == "STATUSES 0 7")


def test_script_runs_as_the_main_module(shared_daemon, tmp_path):
    path = write(tmp_path, "pickling.py", """\
import multiprocessing, pickle, sys

class Point:
    def __init__(self, x):
        self.x = x

def square(v):
    return v * v

restored = pickle.loads(pickle.dumps(Point(3)))
print("PICKLED", restored.x, __name__, sys.modules["__main__"].__file__ == __file__)
if __name__ == "__main__":
    with multiprocessing.get_context("fork").Pool(2) as pool:
        print("POOL", pool.map(square, [1, 2, 3]))
""")
    start = len(shared_daemon.lines)
    replies = scan(shared_daemon, path)
    assert replies[0]["scan_error"] is None, replies[0]["scan_error"]
    assert printed(shared_daemon, start, lambda line: line == "PICKLED 3 __main__ True")
    assert printed(shared_daemon, start, lambda line: line == "POOL [1, 4, 9]")


@pytest.mark.parametrize("calls", ["a = pick(0)\n", "a = pick(0)\nb = pick(1)\n"])
def test_lineage_of_a_function_returning_a_slice_of_a_global_frame(shared_daemon, tmp_path, calls):
    path = write(tmp_path, "slices.py", """\
import pandas as pd
sales = pd.DataFrame({"amount": [1.0, 2.0, 3.0, 4.0]})
def pick(k):
    part = sales.iloc[k::2]
    return part
""" + calls)
    replies = scan(shared_daemon, path)
    assert [r["type"] for r in replies] == ["df_lineage", "recommendations"], replies[0]
    doc = json.loads(replies[0]["result"])
    labels = {o.get("label") for o in doc["objects"]}
    assert {"sales", "part", "a", "pick"} <= labels
    gvids = {o["_gvid"] for o in doc["objects"]}
    assert all(e["tail"] in gvids and e["head"] in gvids for e in doc["edges"])
