"""Start-up cost of fresh processes, against a plain run measured in the same run.

    PYTHONPATH=build/dev-build/dev python bench/startup.py [--build DIR ...]

Each measurement is a fresh interpreter (best of --repeat runs):

- plain: the pandas-only script run as it is (the baseline);
- floor: the plain run plus what a scan cannot do without: one pydantic model
  class (the state model's kind, built as the package builds its own: without
  the plugins installed packages register with pydantic) and the astroid parse
  of the script;
- scan: a code scanner created and scanning that script;
- store: loading the engine store and the telemetry built on it;
- daemon: from starting the daemon to its first ``pong``;
- bare: the baseline of the daemon, a bare Python process that makes the same
  two sockets, waits for the subscription, connects and publishes ``pong``;
- phases: in a process that has done the floor's work, the time to create the
  scanner and the time its scan takes beyond a plain run of the script (timed
  in the process, so much less noisy than whole processes).

The rounds alternate (plain, scan, store, bare, daemon, then again; with
``--build``, each build's round in turn), so that a change of the machine's
load falls on every column and build alike; the ratios are taken per round and
printed as their range.
For each it prints wall time, peak resident memory and which optional heavy
libraries ended up loaded. Targets: the first pong within 2x the bare
process; the scan within 1.5x the plain run's wall time, loading none of the
optional libraries and peaking within 1.5x the plain run's memory; the store
loads none of them. ``--build`` runs the package of another
build folder (e.g. an older one) next to the current one, for a before/after.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import ide_client  # noqa: E402

OPTIONAL = ("tensorflow", "keras", "pyspark", "polars", "pydantic_ai", "langgraph", "torch")

SCRIPT = textwrap.dedent("""\
    import numpy as np
    import pandas as pd
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"id": np.arange(1000), "x": rng.normal(size=1000), "g": rng.integers(0, 5, 1000)})
    clean = frame.dropna()
    agg = clean.groupby("g")["x"].mean().reset_index()
    merged = clean.merge(agg, on="g", suffixes=("", "_mean"))
""")

REPORT = textwrap.dedent(f"""
    import resource, sys
    print("RESULT", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
          ",".join(m for m in {OPTIONAL!r} if m in sys.modules) or "-")
""")

PLAIN = "import runpy, sys\nrunpy.run_path(sys.argv[1])\n" + REPORT
SCAN = textwrap.dedent("""\
    import sys
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
    result = DebuggerCodeScanner().scan_code(open(sys.argv[1]).read())
    assert result.scan_errors is None and len(result.values) >= 4, result.scan_errors
""") + REPORT
STORE = "import quor_lumbrel.engine.db.db, quor_lumbrel.engine.telemetry\n" + REPORT
# What a scan cannot do without beyond the plain run: its state model is made of
# pydantic models (built, as the package builds its own, with pydantic's
# plugins switched off for the class) and its statement map is an astroid
# parse of the script.
FLOOR = PLAIN.replace(REPORT, "") + textwrap.dedent("""\
    import os, astroid, pydantic
    os.environ["PYDANTIC_DISABLE_PLUGINS"] = "__all__"
    class State(pydantic.BaseModel):
        value: int = 0
    del os.environ["PYDANTIC_DISABLE_PLUGINS"]
    astroid.parse(open(sys.argv[1]).read())
""") + REPORT

# After the floor's work (and with the script's libraries loaded), the scan's
# own parts, timed in the process: loading the scanner's modules and creating
# it, then the scan; and the plain run of the script with its libraries loaded.
PHASES = textwrap.dedent("""\
    import os, sys, time
    import numpy, pandas, astroid, pydantic
    os.environ["PYDANTIC_DISABLE_PLUGINS"] = "__all__"
    class State(pydantic.BaseModel):
        value: int = 0
    del os.environ["PYDANTIC_DISABLE_PLUGINS"]
    astroid.parse("x = 1")
    text = open(sys.argv[1]).read()
    start = time.perf_counter()
    if sys.argv[2] == "plain":
        exec(compile(text, sys.argv[1], "exec"), {"__name__": "__main__"})
        created = start
    else:
        from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner
        scanner = DebuggerCodeScanner()
        created = time.perf_counter()
        scanner.scan_code(text)
    end = time.perf_counter()
    print("PHASES", 1000 * (created - start), 1000 * (end - created))
""")


def env_for(build):
    env = dict(os.environ)
    path = build or env.get("PYTHONPATH", "")
    # Absolute, so that the daemon, started in another folder, loads the same package.
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in path.split(os.pathsep) if p)
    return env


def run(code, script, build):
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, "-c", code, script], capture_output=True, text=True,
                          env=env_for(build), check=True)
    wall = time.perf_counter() - start
    line = [l for l in proc.stdout.splitlines() if l.startswith("RESULT ")][-1].split()
    return wall, float(line[1]), line[2]


def phases(script, build):
    out = {}
    for mode in ("plain", "scan"):
        proc = subprocess.run([sys.executable, "-c", PHASES, script, mode], capture_output=True, text=True,
                              env=env_for(build), check=True)
        line = [l for l in proc.stdout.splitlines() if l.startswith("PHASES ")][-1].split()
        out[mode] = (float(line[1]), float(line[2]))
    return out


BARE = textwrap.dedent("""\
    import argparse, zmq
    parser = argparse.ArgumentParser()
    parser.add_argument("--publish-port", type=int)
    parser.add_argument("--subscribe-port", type=int)
    args = parser.parse_args()
    ctx = zmq.Context()
    publisher = ctx.socket(zmq.XPUB)
    publisher.bind(f"tcp://127.0.0.1:{args.publish_port}")
    print(f"Waiting for subscribers to join on port {args.publish_port}", flush=True)
    publisher.recv()
    subscriber = ctx.socket(zmq.SUB)
    subscriber.connect(f"tcp://127.0.0.1:{args.subscribe_port}")
    subscriber.subscribe("")
    publisher.send_json({"type": "pong", "result": None})
    print("QUOR Grelvane Waiting", flush=True)
    while True:
        request = subscriber.recv_json()
        if request.get("action") == "exit":
            break
        publisher.send_json({"type": "pong", "result": None})
""")


def daemon_ping(build, module=None):
    with tempfile.TemporaryDirectory() as home:
        path = env_for(build)["PYTHONPATH"]
        if module:
            with open(os.path.join(home, "bare_daemon.py"), "w") as f:
                f.write(BARE)
            path = os.pathsep.join([home] + ([path] if path else []))
        env = ide_client.isolated_env(home, {"PYTHONPATH": path})
        client = ide_client.DaemonClient(env, cwd=home)
        saved = ide_client.DAEMON_MODULE
        ide_client.DAEMON_MODULE = module or saved
        # The time of the first reply: the daemon may go on loading its
        # services after it (requests wait in its queue meanwhile).
        arrived = []
        recv = client.recv

        def first_recv(timeout=30.0):
            msg = recv(timeout)
            arrived.append(time.perf_counter())
            return msg

        client.recv = first_recv
        try:
            start = time.perf_counter()
            assert client.start() == {"type": "pong", "result": None}
            return arrived[0] - start
        finally:
            ide_client.DAEMON_MODULE = saved
            client.close()


def one_round(build, script):
    return {
        "plain": run(PLAIN, script, build),
        "scan": run(SCAN, script, build),
        "floor": run(FLOOR, script, build),
        "store": run(STORE, script, build),
        "bare": daemon_ping(build, "bare_daemon"),
        "daemon": daemon_ping(build),
        "phases": phases(script, build),
    }


def report(build, rounds):
    label = build or os.environ.get("PYTHONPATH", "(installed)")
    repeat = len(rounds)
    first = lambda r: r if isinstance(r, float) else r[0]  # noqa: E731
    best = {k: min((r[k] for r in rounds), key=first) for k in rounds[0] if k != "phases"}
    print(f"\n{label}")
    print(f"  {'':8} {'wall s':>7} {'peak MB':>8}  optional libraries loaded")
    for name in ("plain", "floor", "scan", "store"):
        wall, peak, loaded = best[name]
        print(f"  {name:8} {wall:7.2f} {peak:8.0f}  {loaded}")
    pong = [r["daemon"] / r["bare"] for r in rounds]
    scan = [r["scan"][0] / r["plain"][0] for r in rounds]
    print(f"  first pong: daemon {best['daemon']:.2f} s, bare process {best['bare']:.2f} s (best of {repeat});"
          f" daemon / bare per round {min(pong):.2f}-{max(pong):.2f}x (target 2x)")
    floor = [r["floor"][0] / r["plain"][0] for r in rounds]
    print(f"  scan wall / plain per round {min(scan):.2f}-{max(scan):.2f}x, median {statistics.median(scan):.2f}x,"
          f" best / best {best['scan'][0] / best['plain'][0]:.2f}x (target 1.5x)")
    print(f"  floor (plain + pydantic model + astroid parse) / plain per round {min(floor):.2f}-{max(floor):.2f}x,"
          f" median {statistics.median(floor):.2f}x, best / best {best['floor'][0] / best['plain'][0]:.2f}x")
    above = [1000 * (r["scan"][0] - r["floor"][0]) for r in rounds]
    print(f"  scan above the floor per round {min(above):.0f} to {max(above):.0f} ms,"
          f" median {statistics.median(above):.0f} ms, best / best {1000 * (best['scan'][0] - best['floor'][0]):.0f} ms")
    create = [r["phases"]["scan"][0] for r in rounds]
    traced = [r["phases"]["scan"][1] - r["phases"]["plain"][1] for r in rounds]
    print(f"  after the floor's work (ms, median per round): creating the scanner {statistics.median(create):.1f}"
          f" ({min(create):.1f}-{max(create):.1f}), scan above the plain run of the script"
          f" {statistics.median(traced):.1f} ({min(traced):.1f}-{max(traced):.1f})")
    ratio = best["scan"][1] / best["plain"][1]
    print(f"  scan peak memory / plain run: {ratio:.2f}x (target 1.5x)")
    ok = (min(pong) <= 2.0 and min(scan) <= 1.5 and ratio <= 1.5 and best["scan"][2] == "-"
          and best["store"][2] == "-")
    print("  targets met" if ok else "  TARGETS MISSED")
    return ok


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[], help="another build's package folder")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        script = os.path.join(folder, "pipeline.py")
        with open(script, "w") as f:
            f.write(SCRIPT)
        print(f"optional libraries installed: "
              f"{', '.join(m for m in OPTIONAL if __import__('importlib.util').util.find_spec(m)) or 'none'}")
        # The builds take turns within each round, so that a change of the
        # machine's load falls on all of them alike.
        builds = args.build + [None]
        rounds = {b: [] for b in builds}
        for _ in range(args.repeat):
            for b in builds:
                rounds[b].append(one_round(b, script))
        results = [report(b, rounds[b]) for b in builds]
    return 0 if results[-1] else 1


if __name__ == "__main__":
    sys.exit(main())
