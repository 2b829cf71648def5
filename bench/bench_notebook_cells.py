"""What a notebook cell's scan costs in the IPython daemon (``ipython -m`` the
daemon module), against the notebook it runs in, measured in one run.

    PYTHONPATH=build/dev-build/dev python bench/bench_notebook_cells.py [--build DIR] [rows ...]

Rows (all of them without arguments):

- ``trivial``: the request of a trivial cell (``y = 1``), from the request
  until the daemon answers a ping sent after it (what it does once the
  cell is answered counts too),
  in a notebook that holds 2x10^6 small lists, then 5x10^6, beside an empty
  notebook in a second daemon (their cells alternate, so both see the same
  load). Against one full ``gc.collect()`` of the 2x10^6 heap timed in a cell
  of the same daemon (target 0.3x), and at 5x10^6 against the empty
  notebook (target 1.3x). Medians of --repeat cells, the range beside them.
- ``rescans``: resident memory of the daemon after 20 rescans of a cell that
  makes 24 MB of data frames, against after 3 (target +150 MB at most).
- ``day``: a long session of the daemon, round after round a rescan of a
  pandas script (with its recommendations), the recommended z-score test
  and its root-cause analysis; resident memory after each tenth round
  (target flat), and the full collections the day saw.

``--build DIR`` runs the daemons on another build's package (put first on
the import path), for a before/after in the same sitting.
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
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import ide_client  # noqa: E402

FILL = "data{n} = list(map(list, zip(range({count}))))"
GC_TIME = textwrap.dedent("""\
    import gc, time
    _t = time.perf_counter()
    gc.collect()
    print("GCTIME", time.perf_counter() - _t, flush=True)
""")
FRAMES = textwrap.dedent("""\
    import numpy as np
    import pandas as pd
    a = pd.DataFrame(np.random.default_rng(0).random((1000, 1000)))
    b = a * 2
    c = b + 1
""")
SCRIPT = textwrap.dedent("""\
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng({round})
    raw = pd.DataFrame({{'amount': np.append(rng.normal(10, 1, 20_000), 500.0),
                        'count': np.arange(20_001)}})
    clean = raw.dropna()
""")


def ipython_python(folder):
    ipython = pathlib.Path(sys.executable).with_name("ipython")
    wrapper = folder / "ipython-m"
    wrapper.write_text(f'#!/bin/sh\nshift\nmodule="$1"\nshift\nexec "{ipython}" --no-banner --colors=NoColor '
                       f'-m "$module" -- "$@"\n')
    wrapper.chmod(0o755)
    return str(wrapper)


def start(base, build):
    home = base / "home"
    home.mkdir(exist_ok=True)
    env = ide_client.isolated_env(str(home))
    if build:
        env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(build)] + [p for p in env.get("PYTHONPATH", "").split(
            os.pathsep) if p])
    client = ide_client.DaemonClient(env, cwd=str(base), python=ipython_python(base))
    client.start(180)
    client.notebook = str(base / "notebook.ipynb")
    return client


def cell(client, code, timeout=600):
    """Seconds from the request to its reply."""
    began = time.perf_counter()
    client.send({"action": "scan_cell", "cellId": "c1", "code": code, "filename": client.notebook})
    [*_, reply] = client.recv_until("df_lineage_cell", timeout)
    took = time.perf_counter() - began
    assert reply["scan_error"] is None, reply
    return took


def busy(client, code):
    """Seconds from the request until the daemon answers the ping sent after it:
    the cell's reply and whatever the daemon does after it."""
    began = time.perf_counter()
    [reply] = client.request({"action": "scan_cell", "cellId": "c1", "code": code, "filename": client.notebook}, 600)
    took = time.perf_counter() - began
    assert reply["type"] == "df_lineage_cell" and reply["scan_error"] is None, reply
    return took


def rss_mb(client):
    with open(f"/proc/{client.proc.pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]) / 1024


def trivial_cells(clients, repeat):
    """Medians and ranges of trivial cells, one daemon after the other in each round."""
    for client in clients:
        for _ in range(3):  # warm: the scanner built, the parser loaded
            cell(client, "y = 1")
    times = [[] for _ in clients]
    for _ in range(repeat):
        for client, got in zip(clients, times):
            got.append(busy(client, "y = 1"))
    return [(statistics.median(t), min(t), max(t)) for t in times]


def row_trivial(base, build, repeat):
    # Two daemons side by side: the empty notebook's cells alternate with
    # those of the one that grows, so that both see the same load.
    (base / "empty").mkdir()
    (base / "full").mkdir()
    empty, grown = start(base / "empty", build), start(base / "full", build)
    try:
        cell(grown, FILL.format(n=0, count=2_000_000))
        empty_at_two, two = trivial_cells([empty, grown], repeat)
        gcs = []
        for _ in range(3):
            start_line = len(grown.lines)
            cell(grown, GC_TIME)
            [line] = [x for x in grown.lines[start_line:] if x.startswith("GCTIME")]
            gcs.append(float(line.split()[1]))
        full = min(gcs)
        cell(grown, FILL.format(n=1, count=3_000_000))
        empty_at_five, five = trivial_cells([empty, grown], repeat)
    finally:
        empty.close()
        grown.close()
    ms = lambda t: f"{t[0] * 1000:.1f} ms ({t[1] * 1000:.1f}-{t[2] * 1000:.1f})"  # noqa: E731
    print(f"trivial cell, empty notebook:        {ms(empty_at_two)}, {ms(empty_at_five)}")
    print(f"trivial cell, 2x10^6 lists:          {ms(two)}; full gc.collect() of that heap {full * 1000:.1f} ms; "
          f"ratio {two[0] / full:.2f}x (range {two[1] / full:.2f}-{two[2] / full:.2f}x)  target 0.3x")
    print(f"trivial cell, 5x10^6 lists:          {ms(five)}; against the empty notebook beside it "
          f"{five[0] / empty_at_five[0]:.2f}x  target 1.3x")


def row_rescans(base, build):
    client = start(base, build)
    try:
        cell(client, "y = 1")
        rss = {}
        for n in range(1, 21):
            cell(client, FRAMES)
            if n in (3, 20):
                rss[n] = rss_mb(client)
    finally:
        client.close()
    print(f"rescans of a 24 MB cell: resident {rss[3]:.0f} MB after 3, {rss[20]:.0f} MB after 20, "
          f"{rss[20] - rss[3]:+.0f} MB  target +150 MB at most")


def row_day(base, build, rounds):
    client = start(base, build)
    script = base / "pipeline.py"
    rss = []
    try:
        for n in range(1, rounds + 1):
            script.write_text(SCRIPT.format(round=n))
            replies = client.request({"action": "scan", "path": {"file": str(script), "workspace": str(base)}}, 300)
            [recs] = [r for r in replies if r["type"] == "recommendations"]
            z_scores = [r for r in recs["result"] if r["content"]["alias"] == "z_score"]
            rec = max(z_scores, key=lambda r: r["line_no"]) if z_scores else recs["result"][0]
            [test] = client.request({"action": "test", "test_id": rec["test_id"], "path": str(script),
                                     "line_no": rec["line_no"], "test_config": rec["content"]}, 300)
            assert test["type"] == "test_result", test
            [rca] = client.request({"action": "rca", "test_id": rec["test_id"], "path": str(script),
                                    "test_config": rec["content"],
                                    "rca_config": test["result"]["rca_config"]}, 300)
            assert rca["type"] == "rca_result", rca
            if n % 10 == 0:
                rss.append(rss_mb(client))
        start_line = len(client.lines)
        cell(client, "import gc\nprint('FULL', gc.get_stats()[2]['collections'], flush=True)\n")
        [full] = [x.split()[1] for x in client.lines[start_line:] if x.startswith("FULL ")]
    finally:
        client.close()
    print(f"a daemon day, resident MB after every tenth round of scan, test and RCA ({rec['content']['alias']}): "
          + ", ".join(f"{m:.0f}" for m in rss) + f"; last against the first {rss[-1] - rss[0]:+.0f} MB, "
          f"{full} full collections in the day  target flat")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", nargs="*", default=["trivial", "rescans", "day"])
    parser.add_argument("--build", help="the package folder of another build")
    parser.add_argument("--repeat", type=int, default=31)
    parser.add_argument("--rounds", type=int, default=150)
    args = parser.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}; build {args.build or 'on the import path'}")
    with tempfile.TemporaryDirectory() as tmp:
        for row in args.rows:
            base = pathlib.Path(tmp) / row
            base.mkdir()
            if row == "trivial":
                row_trivial(base, args.build, args.repeat)
            elif row == "rescans":
                row_rescans(base, args.build)
            elif row == "day":
                row_day(base, args.build, args.rounds)
            sys.stdout.flush()


if __name__ == "__main__":
    main()
