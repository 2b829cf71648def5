"""Start-up cost of fresh processes, against a plain run measured in the same run.

    PYTHONPATH=build/dev-build/dev python bench/startup.py [--build DIR ...]

Each measurement is a fresh interpreter (best of --repeat runs):

- plain: the pandas-only script run as it is (the baseline);
- scan: a code scanner created and scanning that script;
- store: loading the engine store and the telemetry built on it;
- daemon: from starting the daemon to its first ``pong``.

For each it prints wall time, peak resident memory and which optional heavy
libraries ended up loaded. Targets: the daemon answers within 2 s; the scan
loads none of the optional libraries and peaks within 1.5x the plain run's
memory; the store loads none of them. ``--build`` runs the package of another
build folder (e.g. an older one) next to the current one, for a before/after.
"""
import argparse
import os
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


def daemon_ping(build):
    with tempfile.TemporaryDirectory() as home:
        env = ide_client.isolated_env(home, {"PYTHONPATH": env_for(build)["PYTHONPATH"]})
        client = ide_client.DaemonClient(env, cwd=home)
        try:
            start = time.perf_counter()
            client.start()
            return time.perf_counter() - start
        finally:
            client.close()


def best(fn, repeat):
    runs = [fn() for _ in range(repeat)]
    return min(runs, key=lambda r: r[0] if isinstance(r, tuple) else r)


def measure(build, script, repeat):
    label = build or os.environ.get("PYTHONPATH", "(installed)")
    plain = best(lambda: run(PLAIN, script, build), repeat)
    scan = best(lambda: run(SCAN, script, build), repeat)
    store = best(lambda: run(STORE, script, build), repeat)
    ping = best(lambda: daemon_ping(build), repeat)
    print(f"\n{label}")
    print(f"  {'':8} {'wall s':>7} {'peak MB':>8}  optional libraries loaded")
    for name, (wall, peak, loaded) in (("plain", plain), ("scan", scan), ("store", store)):
        print(f"  {name:8} {wall:7.2f} {peak:8.0f}  {loaded}")
    print(f"  daemon first pong after {ping:.2f} s (target 2 s)")
    ratio = scan[1] / plain[1]
    print(f"  scan peak memory / plain run: {ratio:.2f}x (target 1.5x); scan wall / plain: {scan[0] / plain[0]:.1f}x")
    ok = ping <= 2.0 and ratio <= 1.5 and scan[2] == "-" and store[2] == "-"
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
        results = [measure(b, script, args.repeat) for b in args.build]
        results.append(measure(None, script, args.repeat))
    return 0 if results[-1] else 1


if __name__ == "__main__":
    sys.exit(main())
