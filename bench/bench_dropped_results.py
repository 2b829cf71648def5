"""What the IPython daemon's clean-up after a rescan costs when the result the
rescan drops reaches a large value of the notebook, against one full
``gc.collect()`` of the same daemon, this build beside another in one run.

    PYTHONPATH=build/dev-build/dev python bench/bench_dropped_results.py [--before DIR] [--repeat N]

The notebook holds ``data0``, a list of 3x10^6 one-item lists. Each row is a
cell scanned once and then rescanned ``--repeat`` times; the rescan drops the
earlier scan's result, whose states hold the earlier run's data frame ``h``:

- ``attribute``: ``h.attrs['data'] = data0``;
- ``nested``: ``h.attrs['data'] = nested``, a notebook list of 3,000 slices
  of ``data0`` (3x10^6 objects, none with more than 3,000 referents);
- ``copy``: ``h.attrs['data'] = list(data0)``, a copy the cell made (3x10^6
  slots, each an item the notebook holds through ``data0``);
- ``cycle``: ``h.attrs['held']`` is an object of the cell's class that refers
  to itself and to ``data0``, so the dropped frame holds cyclic garbage that
  the clean-up gives back (shown: the runs whose finalizer has run before the
  next cell).

The clean-up is timed from the rescan's reply until the daemon answers a
ping sent right after the request (what the daemon does once the cell is
answered); the first scan's reply time is beside it. Medians of the rescans,
the range beside them; the full collection is the fastest of three, timed in
a cell of the same daemon. ``--before DIR`` runs a second daemon on another
build's package (put first on the import path); the two daemons' cells
alternate, so both see the same load. Target: the clean-up at most 0.3x one
full collection.
"""
import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_notebook_cells import GC_TIME, cell, start  # noqa: E402

FILL = textwrap.dedent("""\
    import pandas as pd
    data0 = list(map(list, zip(range(3_000_000))))
    nested = [data0[i:i + 1000] for i in range(0, len(data0), 1000)]
    freed = []
""")
ROWS = {
    "attribute": "h = pd.DataFrame({{'a': [1, 2]}})\nh.attrs['data'] = data0\n",
    "nested": "h = pd.DataFrame({{'a': [1, 2]}})\nh.attrs['data'] = nested\n",
    "copy": "h = pd.DataFrame({{'a': [1, 2]}})\nh.attrs['data'] = list(data0)\n",
    "cycle": textwrap.dedent("""\
        class Held:
            def __init__(self, run):
                self.run = run
                self.me = self
                self.data = data0

            def __del__(self):
                freed.append(self.run)


        h = pd.DataFrame({{'a': [1, 2]}})
        h.attrs['held'] = Held({run})
    """),
}
FREED = "print('FREED', sorted(freed), flush=True)\n"


def timed_scan(client, code):
    """Seconds to the cell's reply, and from it to the pong of a ping sent after the request."""
    began = time.perf_counter()
    client.send({"action": "scan_cell", "cellId": "c1", "code": code, "filename": client.notebook})
    client.send({"action": "ping"})
    [*_, reply] = client.recv_until("df_lineage_cell", 600)
    replied = time.perf_counter()
    assert reply["scan_error"] is None, reply
    client.recv_until("pong", 600)
    return replied - began, time.perf_counter() - replied


def settled(client):
    """Waits until the daemon has done what it does after its last reply."""
    client.send({"action": "ping"})
    client.recv_until("pong", 600)


def printed(client, code, word):
    start_line = len(client.lines)
    cell(client, code)
    [line] = [x for x in client.lines[start_line:] if x.startswith(word + " ")]
    return line.split(" ", 1)[1]


def full_collection(client):
    return min(float(printed(client, GC_TIME, "GCTIME")) for _ in range(3))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", help="the package folder of the build to compare with")
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}")
    builds = [("now", None)] + ([("before", args.before)] if args.before else [])
    with tempfile.TemporaryDirectory() as tmp:
        clients = {}
        try:
            for name, build in builds:
                base = pathlib.Path(tmp) / name
                base.mkdir()
                clients[name] = start(base, build)
                cell(clients[name], FILL)
                settled(clients[name])
            full = {name: full_collection(c) for name, c in clients.items()}
            for row, code in ROWS.items():
                first = {}
                cleanups = {name: [] for name in clients}
                for name, c in clients.items():
                    first[name] = timed_scan(c, code.format(run=0))
                for n in range(1, args.repeat + 1):
                    for name, c in clients.items():
                        cleanups[name].append(timed_scan(c, code.format(run=n))[1])
                for name, c in clients.items():
                    got = sorted(cleanups[name])
                    med = statistics.median(got)
                    note = ""
                    if row == "cycle":
                        # every run but the latest has been given back
                        cell(c, "pass\n")
                        freed = printed(c, FREED, "FREED")
                        note = f"; freed before the next cell: {freed}"
                    print(f"{row:9} {name:6}: first scan {first[name][0] * 1000:7.1f} ms; clean-up after a rescan "
                          f"{med * 1000:7.1f} ms ({got[0] * 1000:.1f}-{got[-1] * 1000:.1f}); one full gc.collect() "
                          f"{full[name] * 1000:6.1f} ms; ratio {med / full[name]:.3f}x "
                          f"({got[0] / full[name]:.3f}-{got[-1] / full[name]:.3f})  target 0.3x{note}")
                    cell(c, "freed.clear()\n")
                    settled(c)
                sys.stdout.flush()
        finally:
            for c in clients.values():
                c.close()


if __name__ == "__main__":
    main()
