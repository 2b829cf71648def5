"""What a scan request drops is given back without a full collection, in the
IPython daemon (`ipython -m` the daemon module): the frames of a cell's earlier
run die once the rescan is answered, a failed scan's states once its failure
is, and no cell or file scan starts a collection of generation 2. Full
collections are counted by a `gc.callbacks` probe inside the daemon."""
import itertools
import json
import os
import signal
import textwrap

import pytest

from .test_rescans import HOLDERS, SCRIPT
from .test_script_processes import out_lines, run_python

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


# The collector's switches, set in the cell that makes a cycle with a
# finalizer and drops the data frame that holds it: the cell after it drops
# that cell's result (whose states held the frame), and the daemon gives back
# what the result held once that cell is answered. With collection off (a
# zero threshold, a frozen heap, the collector disabled) IPython never
# finalizes the cycle until the collector runs again; with it on, the daemon
# gives the cycle back before the next cell.
SWITCHES = {
    "threshold 0": ("gc.set_threshold(0)", "gc.set_threshold(*thresholds)"),
    "frozen": ("gc.freeze()", "gc.unfreeze()"),
    "disabled": ("gc.disable()", "gc.enable()"),
    "on": ("", ""),
}
SWITCH_SETUP = textwrap.dedent("""\
    import gc

    import pandas as pd
    names_before = set(globals()) - {"names_before", "thresholds", "finalized", "Finalized"}
    thresholds = gc.get_threshold()
    finalized = []


    class Finalized:
        def __init__(self, name):
            self.name = name

        def __del__(self):
            finalized.append(self.name)
""")


def switch_cells(name):
    switch, restore = SWITCHES[name]
    return [
        SWITCH_SETUP,
        f"cycle = Finalized({name!r})\ncycle.me = cycle\nframe = pd.DataFrame({{'a': [1, 2]}})\n"
        f"frame.attrs['cycle'] = cycle\n{switch}\ndel cycle, frame\n",
        "pass\n",
        "print('OUT finalized', finalized, flush=True)\n",
        f"{restore}\ngc.collect()\nprint('OUT collected', finalized, flush=True)\n",
        "print('OUT names', sorted(k for k in set(globals()) - names_before if not k.startswith('_')), flush=True)\n",
    ]


RUN_SWITCH_CELLS = textwrap.dedent("""\
    import json, sys
    from IPython.core.interactiveshell import InteractiveShell
    shell = InteractiveShell.instance()
    for code in json.loads(sys.argv[1]):
        assert shell.run_cell(code).success, code
""")


@pytest.fixture(scope="module")
def run_cell_switches(tmp_path_factory):
    """The OUT lines of each case's cells run by IPython's `run_cell`, by name (all in one shell)."""
    folder = tmp_path_factory.mktemp("switches")
    cells = [code for name in SWITCHES for code in switch_cells(name)]
    done = run_python(["-c", RUN_SWITCH_CELLS, json.dumps(cells)], folder)
    assert done.returncode == 0, done.stderr
    lines = iter(out_lines(done.stdout))
    return {name: [next(lines) for _ in range(3)] for name in SWITCHES}


@pytest.mark.parametrize("name", list(SWITCHES))
def test_the_clean_up_after_a_cell_honours_the_collectors_switches(notebook, run_cell_switches, name):
    printed_lines = []
    for code in switch_cells(name):
        start = len(notebook.lines)
        cell(notebook, code)
        notebook.wait_line("Completed scan.", since=start)
        printed_lines += out_lines("\n".join(notebook.lines[start:]))
    expected = run_cell_switches[name]
    assert expected[1:] == [f"OUT collected [{name!r}]",
                            "OUT names ['Finalized', 'finalized', 'names_before', 'thresholds']"]
    if name == "on":
        # freed before the next cell, without waiting for the collector
        assert printed_lines == [f"OUT finalized [{name!r}]"] + expected[1:]
    else:
        assert printed_lines == expected == ["OUT finalized []"] + expected[1:]


# A rescanned cell's dropped frame holds a cycle of the cell's beside a large
# list: the notebook's own (still held, so the clean-up need not walk
# through it), one that the cell made (garbage with the cycle), the
# notebook's list of slices of its own, the cell's copy of the notebook's
# list (garbage whose items the notebook holds), or a list of numbers.
REACHES = {
    "the notebook's list": "big",
    "the cell's own list": "list(map(list, zip(range(200_000))))",
    "the notebook's slices": "slices",
    "the cell's copy of the notebook's list": "list(big)",
    "the cell's list of numbers": "list(range(200_000))",
}
REACH_SETUP = textwrap.dedent("""\
    big = list(map(list, zip(range(200_000))))
    slices = [big[i:i + 100] for i in range(0, len(big), 100)]
    freed_runs = []
""")
REACH_CELL = textwrap.dedent("""\
    import pandas as pd


    class Held:
        def __init__(self, run, data):
            self.run = run
            self.me = self
            self.data = data

        def __del__(self):
            freed_runs.append(self.run)


    kept = pd.DataFrame({{'a': [1, 2]}})
    kept.attrs['held'] = Held({run}, {data})
""")


@pytest.mark.parametrize("reach", list(REACHES))
def test_a_rescans_dropped_cycle_is_freed_whatever_large_list_it_reaches(notebook, probe, reach):
    cell(notebook, REACH_SETUP)
    for run in range(1, 4):
        cell(notebook, REACH_CELL.format(run=run, data=REACHES[reach]))
    cell(notebook, "pass\n")  # the third run's frame is the notebook's `kept`
    start = len(notebook.lines)
    cell(notebook, "print('OUT freed', sorted(freed_runs), len(big), len(slices), flush=True)\n")
    notebook.wait_line("Completed scan.", since=start)
    assert out_lines("\n".join(notebook.lines[start:])) == ["OUT freed [1, 2] 200000 2000"]
    assert probe() == 0
