"""The reply time of a scan of ordinary scripts through the daemon, this build
against another one (the build before), measured in one run.

    python bench/bench_script_ends.py --build OTHER_DEV_DIR [--repeat N]

Two daemons run side by side, one on the installed package (or --mine DIR)
and one on the other build's package (put first on the import path). Each
round scans every script of bench/scan_overhead.py, and a trivial one, in
both daemons, alternating which goes first. Per script: the median seconds
from the request to its `df_lineage` reply, and to the `pong` of a ping sent
right after it (what the daemon does once the scan is answered counts too),
for each build, and the ratio of this build's medians to the other's.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
sys.path.insert(0, HERE)
import ide_client  # noqa: E402
from scan_overhead import SCRIPTS  # noqa: E402

ROWS = [("trivial", "x = 1\n")] + SCRIPTS


def start(base, build):
    home = base / "home"
    home.mkdir(parents=True, exist_ok=True)
    env = ide_client.isolated_env(str(home))
    if build:
        env["PYTHONPATH"] = os.pathsep.join([os.path.abspath(build)] + [p for p in env.get("PYTHONPATH", "").split(
            os.pathsep) if p])
    client = ide_client.DaemonClient(env, cwd=str(base))
    client.start(180)
    return client


def scan(client, path):
    """Seconds to the scan's reply, and to the pong of the ping sent after it."""
    began = time.perf_counter()
    client.send({"action": "scan", "path": {"file": str(path), "workspace": str(path.parent)}})
    [*_, reply] = client.recv_until("df_lineage", 600)
    answered = time.perf_counter() - began
    assert reply["scan_error"] is None, reply
    client.send({"action": "ping"})
    client.recv_until("pong", 60)
    return answered, time.perf_counter() - began


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the other build's dev folder")
    ap.add_argument("--mine", default=None, help="this build's dev folder (default: the installed package)")
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        daemons = {"this": start(tmp / "this", args.mine), "before": start(tmp / "before", args.build)}
        try:
            paths = []
            for i, (name, text) in enumerate(ROWS):
                path = tmp / f"script{i}.py"
                path.write_text(text)
                paths.append(path)
            for client in daemons.values():  # the first scan loads the scanner itself
                scan(client, paths[0])
            times = {(build, name): [] for build in daemons for name, _ in ROWS}
            for r in range(args.repeat):
                order = list(daemons) if r % 2 == 0 else list(daemons)[::-1]
                for (name, _), path in zip(ROWS, paths):
                    for build in order:
                        times[build, name].append(scan(daemons[build], path))
        finally:
            for client in daemons.values():
                client.close()
    print(f"{'script':34s} {'reply before':>12s} {'reply this':>10s} {'ratio':>6s} "
          f"{'pong before':>11s} {'pong this':>9s} {'ratio':>6s}")
    for name, _ in ROWS:
        med = {b: [statistics.median(t[k] for t in times[b, name]) for k in (0, 1)] for b in daemons}
        print(f"{name:34s} {med['before'][0]:12.3f} {med['this'][0]:10.3f} {med['this'][0] / med['before'][0]:6.2f} "
              f"{med['before'][1]:11.3f} {med['this'][1]:9.3f} {med['this'][1] / med['before'][1]:6.2f}")


if __name__ == "__main__":
    main()
