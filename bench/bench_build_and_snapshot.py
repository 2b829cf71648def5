"""What a user waits for before the first scan: building two datasets and the snapshot over them.

1. `SimpleDatasetBuilder.dataset` on two frames of `rows` x 100 numeric
   features (a base and a drifted copy) against scikit-learn's
   `train_test_split` of the same frames (the split the builder makes).
   Beside it, the dataset checksum of the same rows alone (`hash_pandas_df`
   of both frames' feature columns and label column): every dataset stores
   it, the MD5 digest of every row's text, so building cannot take less.
2. `projects.open(...).snapshots.create(...)` with those datasets (it stores
   the datasets and the per-feature histograms of both) against the drift
   scan that follows it on the same snapshot.

Rounds alternate library and baseline; each line gives the range over the
rounds. Ratios are library / baseline (above 1: the library takes longer).

    PYTHONPATH=build/dev-build/dev python bench/bench_build_and_snapshot.py [rows] [rounds]

A team on one library database, each build in processes of its own
(BUILDS="before=/base/dev this=build/dev-build/dev", each a PYTHONPATH; the
builds alternate at every point, so they share the machine's load):

3. `team [sqlite|postgresql] [seconds] [rows] [rounds]`: creates per second
   of 2, 4, 8 and 16 processes creating snapshots at once for `seconds` (6),
   of `rows` x 10 features (2000) no create has seen (fresh) and of one
   dataset they all share (same). Each process builds its datasets first;
   only the creates are timed. Each point runs `rounds` (2) times per build,
   the builds alternating, and the best rounds are compared (KINDS="same"
   runs one kind only).
4. `wait [rows]`: one create of `rows` x 10 fresh features (2x10^6) on SQLite
   while another process keeps writing to another project (open a new
   project, store a small snapshot in it): the longest of its writes during
   the create.
5. `idle [rows]`: one create of `rows` x 10 fresh features (3x10^6) on a
   PostgreSQL server that ends sessions idle in a transaction for 1 s: stored
   or the error.
6. `readers [seconds] [rows] [rounds] [readers]`: the fresh creates of `team`
   on SQLite (2, 4, 8 and 16 processes for `seconds`, 4) while `readers` (4)
   other processes read the same database from the start to the end: each
   lists the projects, then one project's snapshots, and runs a scan of a
   snapshot of its own (`scan_mixed_datatypes`, whose start and end are
   stored), over and over. Each point runs `rounds` (5) times per build, the
   builds alternating (each round the other one first); it gives the medians
   of the rounds' creates per second and of their creates' median time, and
   this build against the first one.

PostgreSQL runs start a throw-away server as the tests do.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
from sklearn.model_selection import train_test_split

os.environ.setdefault("QUOR_LUMBREL_DSN", "sqlite:///" + os.path.join(tempfile.mkdtemp(), "bench.db"))

from quor_lumbrel.core import projects  # noqa: E402
from quor_lumbrel.core.datasets.builders import SimpleDatasetBuilder  # noqa: E402
from quor_lumbrel.core.datasets.utils import hash_pandas_df  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def frames(rows, seed, features=100):
    rng = np.random.default_rng(seed)
    base = pd.DataFrame(rng.normal(size=(rows, features)), columns=[f"f{i}" for i in range(features)])
    base["label"] = rng.integers(0, 2, rows)
    later = base.copy()
    later["f1"] += 0.5
    return base, later


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    build, split, checksum, create, scan = [], [], [], [], []
    for r in range(rounds):
        # new values each round: stored histograms are keyed by the data's checksum
        base, later = frames(rows, r)
        # The split's parts are dropped as they are made, as the builder's are
        # not: kept alive, they would leave the builder's copies to fresh
        # memory pages (page faults) that the split itself does not pay.
        t, _ = timed(lambda: [train_test_split(f, test_size=0.2, random_state=2) and None for f in (base, later)])
        split.append(t)
        t, (a, b) = timed(lambda: [SimpleDatasetBuilder.dataset(features=f, label="label", cat_col=["label"])
                                   for f in (base, later)])
        build.append(t)
        t, _ = timed(lambda: [(hash_pandas_df(f.drop(columns="label")), hash_pandas_df(f[["label"]]))
                              for f in (base, later)])
        checksum.append(t)
        project = projects.open(f"bench-{os.getpid()}-{r}")
        t, snapshot = timed(lambda: project.snapshots.create(name="s", dataset=a, comparison_dataset=b, model=None))
        create.append(t)
        t, _ = timed(lambda: snapshot.scan_drift_metrics())
        scan.append(t)
        print(f"round {r + 1}: split {split[-1]:.2f} s, build {build[-1]:.2f} s, checksums {checksum[-1]:.2f} s, "
              f"snapshot {create[-1]:.2f} s, scan {scan[-1]:.2f} s", flush=True)

    def span(xs):
        return f"{min(xs):.2f}-{max(xs):.2f} s"

    def ratio(xs, ys):
        rs = [x / y for x, y in zip(xs, ys)]
        return f"{min(rs):.1f}-{max(rs):.1f}x"

    print(f"{rows} rows x 100 features, {rounds} rounds, load {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"build two datasets    {span(build)}  train_test_split {span(split)}  ratio {ratio(build, split)}")
    print(f"  their checksums alone {span(checksum)}  ratio to the split {ratio(checksum, split)}  "
          f"building less the checksums {ratio([b - c for b, c in zip(build, checksum)], split)}")
    print(f"create the snapshot   {span(create)}  drift scan {span(scan)}  ratio {ratio(create, scan)}")


# ---- a team on one library database --------------------------------------------------

HERE = os.path.dirname(os.path.abspath(__file__))
FEATURES = 10


def team_frame(rows, seed, features=FEATURES):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(rows, features)), columns=[f"f{i}" for i in range(features)])
    frame["label"] = np.arange(rows) % 2
    return frame


def builds():
    """The builds to compare, by name: each a PYTHONPATH (BUILDS), else the running one."""
    spec = os.environ.get("BUILDS")
    if not spec:
        return {"this": os.environ.get("PYTHONPATH", "")}
    return dict(item.split("=", 1) for item in spec.split())


def in_build(path, *args, url, wait=True, **popen):
    env = dict(os.environ, PYTHONPATH=path, QUOR_LUMBREL_DSN=url)
    process = subprocess.Popen([sys.executable, os.path.abspath(__file__), *args], env=env, text=True, **popen)
    return process.communicate()[0] if wait else process


class Databases:
    """Fresh databases: SQLite files in a folder, or databases on a throw-away PostgreSQL server."""

    def __init__(self, backend):
        self.backend, self.folder, self.cluster, self.count = backend, tempfile.mkdtemp(), None, 0
        if backend == "postgresql":
            sys.path.insert(0, os.path.join(HERE, "..", "tests"))
            from conftest import PostgresCluster, _postgres_bin_dir  # the tests' own server

            self.cluster = PostgresCluster(_postgres_bin_dir())

    def fresh(self, options=""):
        self.count += 1
        if self.cluster is None:
            return f"sqlite:///{self.folder}/team-{self.count}.db" + options
        return self.cluster.create_database(f"team_{self.count}") + options

    def close(self):
        if self.cluster is not None:
            self.cluster.stop()


def wait_for_start(folder):
    given_up = time.monotonic() + 600  # a bench that ended without its start
    while not os.path.exists(os.path.join(folder, "go")):
        if time.monotonic() > given_up:
            sys.exit(1)
        time.sleep(0.001)


def worker_creates(folder, me, kind, seconds, rows, processes):
    """One creator of `processes`: builds its datasets, waits for the start, creates snapshots for `seconds`."""
    project = projects.open(f"team-{me}")
    # more than one process creates in the time (all together up to 200 a second), so none runs out early
    stock = 8 + int(seconds * 200 / processes)
    if kind == "same":
        shared = SimpleDatasetBuilder.dataset(features=team_frame(rows, 0), label="label", name="shared",
                                              register_creation=False)
        stock_sets = [shared] * (stock * 10)
    else:
        stock_sets = [SimpleDatasetBuilder.dataset(features=team_frame(rows, 1000 * int(me) + i + 1), label="label",
                                                   name=f"d{me}-{i}", register_creation=False) for i in range(stock)]
    open(os.path.join(folder, f"ready-{me}"), "w").close()
    wait_for_start(folder)
    started = time.perf_counter()
    done, errors, times = 0, [], []
    for i, dataset in enumerate(stock_sets):
        if time.perf_counter() - started >= seconds:
            break
        begun = time.perf_counter()
        try:
            project.snapshots.create(name=f"s{i}", dataset=dataset, model=None)
            done += 1
        except Exception as error:  # noqa: BLE001 - counted and reported
            errors.append(f"{type(error).__name__}: {str(error).splitlines()[0][:200]}")
        times.append(time.perf_counter() - begun)
    print(json.dumps({"done": done, "seconds": time.perf_counter() - started, "errors": errors,
                      "times": times, "ran out": done + len(errors) == len(stock_sets)}))


def worker_reads(folder, me):
    """One reader beside the creators: from the start until the creators are done, lists the projects, then one
    project's snapshots, and scans a snapshot of its own."""
    dataset = SimpleDatasetBuilder.dataset(features=team_frame(200, 90_000 + int(me)), label="label",
                                           register_creation=False)
    snapshot = projects.open(f"reader-{me}").snapshots.create(name="read", dataset=dataset, model=None)
    open(os.path.join(folder, f"reader-ready-{me}"), "w").close()
    wait_for_start(folder)
    rounds, errors = 0, []
    while not os.path.exists(os.path.join(folder, "done")):
        try:
            listed = projects.get_all_projects()
            listed[rounds % len(listed)].snapshots.get_all()
            snapshot.scan_mixed_datatypes()
        except Exception as error:  # noqa: BLE001 - counted and reported
            errors.append(f"{type(error).__name__}: {str(error).splitlines()[0][:200]}")
        rounds += 1
    print(json.dumps({"rounds": rounds, "errors": errors}))


def team_point(path, url, processes, kind, seconds, rows, readers=0):
    """Creates per second of the point, the creates' errors, the longest and the median create, whether a creator
    ran out of data, and the readers' rounds and errors."""
    folder = tempfile.mkdtemp()
    in_build(path, "tables", url=url)  # the tables, made once before the team starts
    reading = [in_build(path, "reader", folder, str(i), url=url, wait=False, stdout=subprocess.PIPE)
               for i in range(readers)]
    workers = [in_build(path, "worker", folder, str(i), kind, str(seconds), str(rows), str(processes), url=url,
                        wait=False, stdout=subprocess.PIPE) for i in range(processes)]
    while (sum(n.startswith("ready-") for n in os.listdir(folder)) < processes
           or sum(n.startswith("reader-ready-") for n in os.listdir(folder)) < readers):
        if any(w.poll() is not None for w in workers + reading):
            raise RuntimeError("a creator or reader ended before the start")
        time.sleep(0.01)
    open(os.path.join(folder, "go"), "w").close()
    outs = [json.loads(w.communicate()[0].strip().splitlines()[-1]) for w in workers]
    open(os.path.join(folder, "done"), "w").close()
    reads = [json.loads(r.communicate()[0].strip().splitlines()[-1]) for r in reading]
    done = sum(o["done"] for o in outs)
    wall = max(o["seconds"] for o in outs)
    errors = [e for o in outs for e in o["errors"]]
    times = [t for o in outs for t in o["times"]] or [0.0]
    return {"rate": done / wall, "errors": errors, "longest": max(times), "median": float(np.median(times)),
            "ran out": any(o["ran out"] for o in outs), "reads": sum(r["rounds"] for r in reads),
            "read errors": [e for r in reads for e in r["errors"]]}


def team(backend, seconds, rows, rounds):
    """Each point `rounds` times, the builds alternating (each round the other one first, so that neither
    keeps the place after the other); the best rounds of the builds are compared, and their medians."""
    databases = Databases(backend)
    names = list(builds())
    try:
        for processes in (2, 4, 8, 16):
            for kind in os.environ.get("KINDS", "fresh same").split():
                rates = {name: [] for name in names}
                for round_ in range(rounds):
                    for name in names if round_ % 2 == 0 else names[::-1]:
                        load = os.getloadavg()[0]
                        point = team_point(builds()[name], databases.fresh(), processes, kind, seconds, rows)
                        rate, errors, longest, ran_out = point["rate"], point["errors"], point["longest"], point["ran out"]
                        rates[name].append(rate)
                        print(f"{backend} {processes:2d} processes {kind:5s} {name:7s} {rate:6.1f} creates/s  "
                              f"longest create {longest:5.2f} s  errors {len(errors)}"
                              f"{' ' + errors[0] if errors else ''}{'  (ran out of data)' if ran_out else ''}"
                              f"  load {load:.1f}", flush=True)
                best = {name: max(rates[name]) for name in names}
                median = {name: float(np.median(rates[name])) for name in names}
                line = "  ".join(f"{name} {best[name]:.1f} (median {median[name]:.1f})" for name in names)
                if len(names) == 2:
                    line += (f"  {names[1]} / {names[0]}: {best[names[1]] / best[names[0]]:.2f}x"
                             f" (medians {median[names[1]] / median[names[0]]:.2f}x)")
                print(f"{backend} {processes:2d} processes {kind:5s} best: {line}", flush=True)
    finally:
        databases.close()


def with_readers(seconds, rows, rounds, readers):
    """Fresh creates on SQLite beside `readers` reading processes, each point `rounds` times per build, the builds
    alternating; the medians of the rounds are compared."""
    databases = Databases("sqlite")
    names = list(builds())
    try:
        for processes in (2, 4, 8, 16):
            rates, medians = {name: [] for name in names}, {name: [] for name in names}
            for round_ in range(rounds):
                for name in names if round_ % 2 == 0 else names[::-1]:
                    load = os.getloadavg()[0]
                    point = team_point(builds()[name], databases.fresh(), processes, "fresh", seconds, rows,
                                       readers=readers)
                    rates[name].append(point["rate"])
                    medians[name].append(point["median"])
                    errors = point["errors"] + point["read errors"]
                    print(f"readers {processes:2d} processes {name:7s} {point['rate']:6.1f} creates/s  median create "
                          f"{point['median']:.3f} s  longest {point['longest']:5.2f} s  reader rounds "
                          f"{point['reads']}  errors {len(errors)}{' ' + errors[0] if errors else ''}"
                          f"{'  (ran out of data)' if point['ran out'] else ''}  load {load:.1f}", flush=True)
            rate = {name: float(np.median(rates[name])) for name in names}
            one = {name: float(np.median(medians[name])) for name in names}
            line = "  ".join(f"{name} {rate[name]:.1f} creates/s (one create {one[name]:.3f} s)" for name in names)
            if len(names) == 2:
                line += f"  {names[1]} / {names[0]}: {rate[names[1]] / rate[names[0]]:.2f}x"
            print(f"readers {processes:2d} processes, medians of {rounds} rounds: {line}", flush=True)
    finally:
        databases.close()


def other_writer(go, done):
    """Another project's writer: opens a new project and stores a small snapshot, over and over, until `done`."""
    dataset = SimpleDatasetBuilder.dataset(features=team_frame(20, 5, features=2), label="label",
                                           register_creation=False)
    projects.get_all_projects()
    print(json.dumps("ready"), flush=True)
    while not os.path.exists(go):
        time.sleep(0.001)
    writes, i = [], 0
    while not os.path.exists(done):
        begun = time.perf_counter()
        project = projects.open(f"other-{i}")
        project.snapshots.create(name="small", dataset=dataset, model=None)
        writes.append(time.perf_counter() - begun)
        i += 1
    print(json.dumps(writes))


def one_long_create(go, done, rows):
    dataset = SimpleDatasetBuilder.dataset(features=team_frame(rows, 42), label="label", register_creation=False)
    project = projects.open("long")
    open(go, "w").close()
    begun = time.perf_counter()
    outcome = "stored"
    try:
        project.snapshots.create(name="long", dataset=dataset, model=None, generate_data_profiles=True)
    except Exception as error:  # noqa: BLE001 - reported
        outcome = f"{type(error).__name__}: {str(error).splitlines()[0][:200]}"
    took = time.perf_counter() - begun
    if done:
        open(done, "w").close()
    print(json.dumps([outcome, took]))


def wait(rows):
    databases = Databases("sqlite")
    for name, path in builds().items():
        url = databases.fresh()
        folder = tempfile.mkdtemp()
        go, done = os.path.join(folder, "go"), os.path.join(folder, "done")
        load = os.getloadavg()[0]
        writer = in_build(path, "writer", go, done, url=url, wait=False, stdout=subprocess.PIPE)
        assert json.loads(writer.stdout.readline()) == "ready"
        outcome, took = json.loads(in_build(path, "long", go, done, str(rows), url=url, stdout=subprocess.PIPE))
        writes = json.loads(writer.communicate()[0].strip().splitlines()[-1])
        print(f"wait {name:7s} create of {rows} rows {took:.1f} s ({outcome}); the other project's writes: "
              f"{len(writes)}, longest {max(writes):.2f} s, median {sorted(writes)[len(writes) // 2]:.2f} s"
              f"  load {load:.1f}", flush=True)


def idle(rows):
    databases = Databases("postgresql")
    try:
        for name, path in builds().items():
            url = databases.fresh("?options=-c%20idle_in_transaction_session_timeout%3D1000")
            load = os.getloadavg()[0]
            outcome, took = json.loads(in_build(path, "long", "/dev/null", "", str(rows), url=url,
                                                stdout=subprocess.PIPE))
            print(f"idle {name:7s} create of {rows} rows under a 1 s idle timeout: {outcome} in {took:.1f} s"
                  f"  load {load:.1f}", flush=True)
    finally:
        databases.close()


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "team":
        team(sys.argv[2] if len(sys.argv) > 2 else "sqlite", float(sys.argv[3]) if len(sys.argv) > 3 else 6,
             int(sys.argv[4]) if len(sys.argv) > 4 else 2000, int(sys.argv[5]) if len(sys.argv) > 5 else 2)
    elif mode == "worker":
        worker_creates(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]))
    elif mode == "readers":
        with_readers(float(sys.argv[2]) if len(sys.argv) > 2 else 4, int(sys.argv[3]) if len(sys.argv) > 3 else 2000,
                     int(sys.argv[4]) if len(sys.argv) > 4 else 5, int(sys.argv[5]) if len(sys.argv) > 5 else 4)
    elif mode == "reader":
        worker_reads(sys.argv[2], sys.argv[3])
    elif mode == "wait":
        wait(int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000)
    elif mode == "tables":
        projects.get_all_projects()
    elif mode == "writer":
        other_writer(sys.argv[2], sys.argv[3])
    elif mode == "long":
        one_long_create(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif mode == "idle":
        idle(int(sys.argv[2]) if len(sys.argv) > 2 else 3_000_000)
    else:
        main()
