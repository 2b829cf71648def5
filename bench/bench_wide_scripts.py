"""Recommendations for wide scripts, over the daemon's sockets, against the
plain run of the script and against the same script at a tenth of its length.

A wide script is N lines ``df = df.assign(cI=df.a + I)`` on a 3-row frame:
every line makes a state with one column more than its parent, so the script
has N states and N columns. The "rewrite" shape, N lines that each rewrite the
one column, has N states of one column. For each size the bench starts from one
daemon (played by examples/ide_client.py, as the IDE extension does), sends
the ``scan`` of the script file and times, from the request:

- lineage: the ``df_lineage`` reply (the scan and its lineage graph);
- recs: from the ``df_lineage`` reply to the ``recommendations`` reply (what
  the recommenders cost);

and beside them:

- plain: the script run on its own in a fresh interpreter (``python script.py``);

each the median of --repeat rounds, the rounds of all sizes taken in turn so
that a change of the machine's load falls on every size. The last lines give
recs(N) / recs(N / 10) for the sizes that have their tenth in the run: a cost
linear in the script's states and columns gives 10x; the target is 12x for
N = 300 against N = 30.

    PYTHONPATH=build/dev-build/dev python bench/bench_wide_scripts.py [--repeat N] [--sizes 30,300] [--shape add]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import ide_client  # noqa: E402

SIZES = (30, 100, 300)


def wide_script(n, shape="add"):
    lines = ["import pandas as pd", "df = pd.DataFrame({'a': [1, 2, 3]})"]
    for i in range(1, n + 1):
        lines.append(f"df = df.assign(c{i}=df.a + {i})" if shape == "add" else "df = df.assign(a=df.a + 1)")
    return "\n".join(lines) + "\n"


def plain_run(path, env):
    t = time.perf_counter()
    subprocess.run([sys.executable, path], check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - t


def scan(client, path, timeout):
    """Seconds to the df_lineage reply and from it to the recommendations reply, and how many were made."""
    client.send({"action": "scan", "path": {"file": path, "workspace": os.path.dirname(path)}})
    start = time.perf_counter()
    lineage = None
    deadline = start + timeout
    while True:
        reply = client.recv(max(0.01, deadline - time.perf_counter()))
        kind = reply.get("type")
        if kind == "df_lineage":
            assert not reply["scan_error"], reply["scan_error"]
            lineage = time.perf_counter()
        elif kind == "recommendations":
            done = time.perf_counter()
            return lineage - start, done - lineage, len(reply["result"])
        elif kind.endswith("failure"):
            raise RuntimeError(f"the daemon answered {reply}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sizes", default=",".join(map(str, SIZES)))
    ap.add_argument("--shape", default="add", choices=("add", "rewrite"))
    ap.add_argument("--timeout", type=float, default=900.0, help="seconds to wait for one scan's replies")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    times = {n: {"plain": [], "lineage": [], "recs": []} for n in sizes}
    made = {}
    with tempfile.TemporaryDirectory() as home:
        env = ide_client.isolated_env(home, {"OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"})
        paths = {}
        for n in sizes:
            paths[n] = os.path.join(home, f"wide_{args.shape}_{n}.py")
            with open(paths[n], "w") as f:
                f.write(wide_script(n, args.shape))
        with ide_client.DaemonClient(env, cwd=home) as client:
            client.start()
            scan(client, paths[sizes[0]], args.timeout)  # the first scan loads the libraries
            for _ in range(args.repeat):
                for n in sizes:
                    times[n]["plain"].append(plain_run(paths[n], env))
                    lineage, recs, count = scan(client, paths[n], args.timeout)
                    times[n]["lineage"].append(lineage)
                    times[n]["recs"].append(recs)
                    made[n] = count
            client.stop()
    med = {n: {k: statistics.median(v) for k, v in t.items()} for n, t in times.items()}
    print(f"shape {args.shape}, medians of {args.repeat} rounds")
    print(f"{'N':>5} {'plain s':>8} {'lineage s':>10} {'recs s':>8} {'recs/plain':>11} {'recommended':>12}")
    for n in sizes:
        m = med[n]
        print(f"{n:5d} {m['plain']:8.3f} {m['lineage']:10.3f} {m['recs']:8.3f} {m['recs'] / m['plain']:11.2f} "
              f"{made[n]:12d}")
    for n in sizes:
        if n % 10 == 0 and n // 10 in med:
            ratios = [a / b for a, b in zip(times[n]["recs"], times[n // 10]["recs"])]
            print(f"recs(N={n}) / recs(N={n // 10}): {med[n]['recs'] / med[n // 10]['recs']:.1f}x "
                  f"(per round {min(ratios):.1f}-{max(ratios):.1f}x; linear: 10x)")


if __name__ == "__main__":
    main()
