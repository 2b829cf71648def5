"""What a scan request drops is given back without a full collection, in the
IPython daemon (`ipython -m` the daemon module): the frames of a cell's earlier
run die once the rescan is answered, a failed scan's states once its failure
is, and no cell or file scan starts a collection of generation 2. Full
collections are counted by a `gc.callbacks` probe inside the daemon."""
import itertools
import os
import signal
import textwrap

import pytest

from .test_rescans import HOLDERS, SCRIPT

PROBE = textwrap.dedent("""\
    import gc

    full = []


    def count(phase, info):
        if phase == "start" and info["generation"] == 2:
            full.append(info["generation"])


    gc.callbacks.append(count)
""")

PROBES = itertools.count()
INSTALL = "import sys\nsys.path.insert(0, {folder!r})\nimport {name}\n"
# Prints the full collections since the probe was installed and removes it.
COUNT = textwrap.dedent("""\
    import gc
    [probe] = [c for c in gc.callbacks if getattr(c, "__module__", None) == {name!r}]
    print("FULL", len(probe.__globals__["full"]), flush=True)
    gc.callbacks.remove(probe)
""")

FRAMES = "import pandas as pd\nframe = pd.DataFrame({'a': range(5)})\nfirst = frame.head(2)\n"

@pytest.fixture(scope="module")
def notebook(ipython_daemon):
    return ipython_daemon


def cell(daemon, code, reply="df_lineage_cell"):
    start = len(daemon.lines)
    daemon.send({"action": "scan_cell", "cellId": "c1", "code": code, "filename": daemon.notebook})
    answer = daemon.recv_until(reply, 120)[-1]
    if reply == "df_lineage_cell":
        assert answer["scan_error"] is None, answer
    return daemon.lines[start:]


def printed(lines, word):
    [line] = [x for x in lines if x.startswith(word + " ")]
    return line.split(" ", 1)[1]


@pytest.fixture
def probe(notebook, tmp_path_factory):
    """Installs the counting probe in the daemon; returns a reader of the full collections since."""
    folder = tmp_path_factory.mktemp("probe")
    name = f"gcprobe_{next(PROBES)}"  # a module of its own: an earlier one may still be loaded
    (folder / f"{name}.py").write_text(PROBE)
    cell(notebook, INSTALL.format(folder=str(folder), name=name))
    return lambda: int(printed(cell(notebook, COUNT.format(name=name)), "FULL"))


def test_trivial_cells_and_file_scans_start_no_full_collection(notebook, probe, tmp_path):
    for _ in range(3):
        cell(notebook, "y = 1")
    log = tmp_path / "freed.txt"
    log.touch()
    script = tmp_path / "pipeline.py"
    for run in range(1, 4):  # a first scan of the file, then rescans
        # the script's functions and classes keep its namespace in a cycle with them
        script.write_text(SCRIPT.format(log=str(log), holder=HOLDERS["frame attribute"].format(run=run)))
        replies = notebook.request({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}},
                                   timeout=120)
        assert [r["type"] for r in replies] == ["df_lineage", "recommendations"]
        # every run before the latest is gone (copies of a marker the scan makes die early too)
        assert set(range(1, run)) <= {int(x) for x in log.read_text().split()}
    cell(notebook, "y = 2")
    assert probe() == 0


def test_a_rescanned_cells_earlier_frames_die_before_the_next_request_is_answered(notebook):
    cell(notebook, FRAMES)
    cell(notebook, "import weakref\nearlier = [weakref.ref(frame), weakref.ref(first)]\n")
    cell(notebook, FRAMES)
    lines = cell(notebook, "print('ALIVE', [r() is not None for r in earlier], flush=True)\n")
    assert printed(lines, "ALIVE") == "[False, False]"


# The failed scan's frames are held by its states alone: the cell's names are gone.
FAILING = textwrap.dedent("""\
    import pandas as pd
    import weakref
    made = pd.DataFrame({{'a': range(5)}})
    kept = made.head(2)
    failed = [weakref.ref(made), weakref.ref(kept)]
    del made, kept
    {end}
""")

# The daemon's interrupt of a script that runs on.
RUNS_ON = "import time\nprint('tick', flush=True)\nwhile True:\n    time.sleep(0.001)"


def test_a_failed_scans_states_die_before_the_next_request_is_answered(notebook, probe):
    start = len(notebook.lines)
    notebook.send({"action": "scan_cell", "cellId": "c1", "code": FAILING.format(end=RUNS_ON),
                   "filename": notebook.notebook})
    notebook.wait_line("tick", 60, start)
    os.kill(notebook.proc.pid, signal.SIGINT)
    failure = notebook.recv_until("scan_failure", 120)[-1]
    assert failure["result"] == "KeyboardInterrupt()", failure
    lines = cell(notebook, "print('ALIVE', [r() is not None for r in failed], flush=True)\n")
    assert printed(lines, "ALIVE") == "[False, False]"
    assert probe() == 0
