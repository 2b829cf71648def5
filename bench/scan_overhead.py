"""Overhead of a code scan against the untraced run of the same script.

For each script it prints the untraced time (best of several runs) and the
ratios of these runs to it, all measured in the same process. Each timed
untraced run follows an untimed one: a change of a monitoring tool's events
makes the interpreter re-instrument every code object when it next runs, so
the first untraced run after a scan or a floor run pays for taking the
library's instrumentation back off (about 1 ms on the pipeline). The timed run
is the script as it runs where no tool is attached.
  scan       scan_code of the script
  py-hook    exec under an empty Python trace function (sys.settrace of a
             function that only returns itself)
  mon-noop   exec with a Python no-op callback on the call, return and line
             events of the interpreter's monitoring interface
  cov-sysmon exec under coverage.py's sys.monitoring core (the script is
             compiled under a real file name so that coverage measures it)
  scan-rst   scan_code right after sys.monitoring.restart_events(): the
             scan as it runs just after another tool restarted every tool's
             events (coverage.py's start does), so that library code sends
             its start events to the scan once more
  c-floor    exec with the events the scan cannot do without, each answered
             by a C function that does nothing (operator.is_, slice): start
             and line events of the script's own code objects, return events
             of all code. What any scan that sees every executed line of the
             user's code and every return into it pays to the interpreter.
then scan/floor, the scan against its C floor, and scan/cov and floor/cov,
the scan and its floor against coverage.py's core. The other tools (py-hook,
mon-noop, cov-sysmon) run in rounds of their own, with plain runs of their
own, after the rounds of the others: a tool that turns on start events for
every code object (a trace function does too), or restarts every tool's
events (coverage.py's start calls sys.monitoring.restart_events()), takes
away the answers the scan's idle tool id keeps between scans, and would put
every scan in the scan-rst case. Their ratios are to the plain runs of their
own rounds.
Targets: every script at most 1.1x its C floor, the pandas/scikit-learn
pipeline at most 1.1x the untraced run, the dataclass-heavy script within 2x
of the untraced run.

coverage.py is a development requirement (requirements-dev.txt) used only here.

With --paired N it prints instead, per script, the medians of N paired runs
(a settled untraced run, then a scan; a settled untraced run, then a C floor
run): scan/plain, c-floor/plain, scan/c-floor and what each adds in ms. On a
shared machine these medians move far less than ratios of best runs. With
--as-library as well, each script also runs as the body of a function in a
module of a temporary folder (code the scanner counts as a library's), scanned
as `import m; m.run()`: the scan then receives the same events and runs the
same fixed steps but has nothing of the user's to capture, so the difference
between the two forms is what capturing the script's values costs.

    PYTHONPATH=build/dev-build/dev python bench/scan_overhead.py [--repeat N] [--only TEXT]
    PYTHONPATH=build/dev-build/dev python bench/scan_overhead.py --paired 40 [--as-library] [--only TEXT]
"""
import argparse
import gc
import operator
import os
import statistics
import sys
import tempfile
import time

# One thread per numeric library: on a machine shared with other work, the
# timing of a thread pool varies far more than the tracing costs measured here
# (the untraced pipeline run varied between 0.17 and 0.65 s). Untraced and
# traced runs share the setting, so the ratios keep their meaning.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

PANDAS_SKLEARN = '''
import numpy as np
import pandas as pd
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler
from sklearn.metrics import accuracy_score

rng = np.random.default_rng(0)
n = 20000
raw = pd.DataFrame({
    "age": rng.integers(18, 90, n),
    "income": rng.normal(50000, 15000, n),
    "city": rng.choice(["paris", "oslo", "lisbon", "seoul"], n),
    "visits": rng.poisson(3, n),
})
raw.loc[rng.choice(n, 500, replace=False), "income"] = np.nan
raw["label"] = (raw["age"] > 45).astype(int)

def clean(frame):
    out = frame.dropna()
    out = out[out["income"] > 0]
    return out.reset_index(drop=True)

df = clean(raw)
df["income_per_visit"] = df["income"] / (df["visits"] + 1)
dummies = pd.get_dummies(df["city"], prefix="city")
features = pd.concat([df[["age", "income", "visits", "income_per_visit"]], dummies], axis=1)
X = features
y = df["label"]
X_train, X_test, y_train, y_test = train_test_split(X, y, test_size=0.25, random_state=0)
scaler = StandardScaler()
X_train_s = scaler.fit_transform(X_train)
X_test_s = scaler.transform(X_test)
model = LogisticRegression(max_iter=200)
model.fit(X_train_s, y_train)
preds = model.predict(X_test_s)
acc = accuracy_score(y_test, preds)
summary = df.groupby("city").agg({"income": "mean", "age": "median"})
'''

LOOP_FEATURES = '''
import random

random.seed(1)
rows = [{"price": random.random() * 100, "qty": random.randint(1, 9), "tag": random.choice("abcde")} for _ in range(20000)]

totals = {}
counts = {}
for row in rows:
    value = row["price"] * row["qty"]
    if value > 250:
        bucket = "high"
    elif value > 100:
        bucket = "mid"
    else:
        bucket = "low"
    key = row["tag"] + ":" + bucket
    totals[key] = totals.get(key, 0.0) + value
    counts[key] = counts.get(key, 0) + 1

def rolling_mean(values, window):
    out = []
    acc = 0.0
    for i, v in enumerate(values):
        acc += v
        if i >= window:
            acc -= values[i - window]
        out.append(acc / min(i + 1, window))
    return out

prices = [r["price"] for r in rows]
smooth = rolling_mean(prices, 7)
means = {k: totals[k] / counts[k] for k in totals}
'''

SMALL_CALLS = '''
def normalise(word):
    return word.strip().lower()

def is_stop(word):
    return word in ("the", "a", "of", "and", "to")

def score(word):
    return len(word) * 2 + (1 if word[0] in "aeiou" else 0)

text = ("The quick brown Fox jumps over the lazy dog and runs to a river of gold " * 2000).split()
total = 0
kept = []
for w in text:
    w = normalise(w)
    if is_stop(w):
        continue
    kept.append(w)
    total += score(w)
'''

PANDAS_MERGE_FOREST = '''
import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.model_selection import train_test_split

rng = np.random.default_rng(3)
n = 4500
customers = pd.DataFrame({
    "customer": np.arange(n),
    "age": rng.integers(18, 80, n),
    "region": rng.choice(["north", "south", "east", "west"], n),
})
orders = pd.DataFrame({
    "customer": rng.integers(0, n, 3 * n),
    "amount": rng.gamma(2.0, 30.0, 3 * n),
    "items": rng.integers(1, 6, 3 * n),
})
per_customer = orders.groupby("customer").agg(total=("amount", "sum"), items=("items", "mean")).reset_index()
joined = customers.merge(per_customer, on="customer", how="left").fillna(0)
joined["big"] = (joined["total"] > joined["total"].median()).astype(int)
features = pd.get_dummies(joined[["age", "total", "items", "region"]], columns=["region"])
labels = joined["big"]
X_train, X_test, y_train, y_test = train_test_split(features, labels, test_size=0.3, random_state=0)
forest = RandomForestClassifier(n_estimators=20, max_depth=6, random_state=0)
forest.fit(X_train, y_train)
predicted = forest.predict(X_test)
accuracy = (predicted == y_test.to_numpy()).mean()
'''

APPLY_ROWS = '''
import numpy as np
import pandas as pd

rng = np.random.default_rng(5)
frame = pd.DataFrame({"price": rng.random(50000) * 100, "qty": rng.integers(1, 9, 50000)})
frame["total"] = frame.apply(lambda row: row["price"] * row["qty"], axis=1)
'''

DATACLASS_ROWS = '''
from dataclasses import dataclass
from collections import namedtuple

@dataclass
class Reading:
    sensor: int
    value: float

Pair = namedtuple("Pair", "left right")

readings = []
for i in range(100000):
    readings.append(Reading(i % 17, i * 0.5))
pairs = [Pair._make((r.sensor, r.value)) for r in readings[:20000]]
total = 0.0
for r in readings:
    total += r.value
'''

SCRIPTS = [
    ("pandas/scikit-learn pipeline", PANDAS_SKLEARN),
    ("pandas merge + random forest", PANDAS_MERGE_FOREST),
    ("loop-heavy feature engineering", LOOP_FEATURES),
    ("many small function calls", SMALL_CALLS),
    ("DataFrame.apply(axis=1), lambda", APPLY_ROWS),
    ("dataclass-heavy", DATACLASS_ROWS),
]


def empty_hook(frame, event, arg):
    return empty_hook


def noop_callback(*args):
    return None


def compiled(text, filename="<string>"):
    return compile(text + " \npass", filename, "exec")


def timed(code, before=None, after=None):
    gc.collect()
    t = time.perf_counter()
    if before:
        before()
    try:
        exec(code, {"__name__": "__main__"})
    finally:
        if after:
            after()
    return time.perf_counter() - t


def run_plain(text):
    return timed(compiled(text))


def run_plain_settled(text):
    run_plain(text)  # re-instruments what the previous run's events left
    return run_plain(text)


def run_hooked(text):
    return timed(compiled(text), lambda: sys.settrace(empty_hook), lambda: sys.settrace(None))


def run_monitor_noop(text):
    mon = sys.monitoring
    tool = 5 if mon.get_tool(5) is None else 2
    events = mon.events.PY_START | mon.events.PY_RETURN | mon.events.LINE

    def on():
        mon.use_tool_id(tool, "bench no-op")
        for ev in (mon.events.PY_START, mon.events.PY_RETURN, mon.events.LINE):
            mon.register_callback(tool, ev, noop_callback)
        mon.set_events(tool, events)

    def off():
        mon.set_events(tool, 0)
        for ev in (mon.events.PY_START, mon.events.PY_RETURN, mon.events.LINE):
            mon.register_callback(tool, ev, None)
        mon.free_tool_id(tool)

    return timed(compiled(text), on, off)


def code_tree(code):
    found, todo = [], [code]
    while todo:
        c = todo.pop()
        if isinstance(c, type(code)):
            found.append(c)
            todo.extend(c.co_consts)
    return found


def run_c_floor(text):
    mon = sys.monitoring
    ev = mon.events
    tool = 5 if mon.get_tool(5) is None else 2
    code = compiled(text)
    codes = code_tree(code)
    # C callables that return at once: no Python frame, no object kept
    callbacks = {ev.PY_START: operator.is_, ev.LINE: operator.is_, ev.PY_RETURN: slice}

    def on():
        mon.use_tool_id(tool, "bench C floor")
        for e, fn in callbacks.items():
            mon.register_callback(tool, e, fn)
        mon.set_events(tool, ev.PY_RETURN)
        for c in codes:
            mon.set_local_events(tool, c, ev.PY_START | ev.LINE)

    def off():
        mon.set_events(tool, 0)
        for c in codes:
            mon.set_local_events(tool, c, 0)
        for e in callbacks:
            mon.register_callback(tool, e, None)
        mon.free_tool_id(tool)

    return timed(code, on, off)


def run_coverage(text, folder):
    import coverage

    path = os.path.join(folder, "bench_script.py")
    with open(path, "w") as f:
        f.write(text + " \npass\n")
    code = compiled(text, path)
    os.environ["COVERAGE_CORE"] = "sysmon"
    cov = coverage.Coverage(data_file=None, config_file=False, include=[path])
    holder = {}

    def start():
        cov.start()
        holder["tool"] = sys.monitoring.get_tool(sys.monitoring.COVERAGE_ID)

    elapsed = timed(code, start, cov.stop)
    assert holder["tool"] is not None, "coverage.py did not attach through sys.monitoring"
    return elapsed


def run_scan(scanner, text):
    gc.collect()
    t = time.perf_counter()
    result = scanner.scan_code(text, {"__file__": "bench_script.py"})
    elapsed = time.perf_counter() - t
    assert result.scan_errors is None, result.scan_errors
    assert sys.gettrace() is None
    return elapsed


def run_scan_after_restart(scanner, text):
    sys.monitoring.restart_events()
    return run_scan(scanner, text)


def library_form(text, folder, index):
    """The script as the body of run() in a module of `folder`, and the text that runs it."""
    module = f"scan_bench_library_{index}"
    body = "".join("    " + line if line.strip() else line for line in text.strip("\n").splitlines(True))
    with open(os.path.join(folder, module + ".py"), "w") as f:
        f.write("def run():\n" + body + "\n")
    if folder not in sys.path:
        sys.path.insert(0, folder)
    return f"import {module}\n{module}.run()\n"


def paired(scanner, text, n):
    """Medians over n pairs: (plain ms, scan/plain, floor/plain, scan/floor, scan +ms, floor +ms)."""
    tools = {"scan": lambda: run_scan(scanner, text), "c-floor": lambda: run_c_floor(text)}
    for tool in tools.values():  # warm caches once
        run_plain_settled(text)
        tool()
    plain, ratio, extra = [], {k: [] for k in tools}, {k: [] for k in tools}
    for _ in range(n):
        for k, tool in tools.items():
            p = run_plain_settled(text)
            t = tool()
            plain.append(p)
            ratio[k].append(t / p)
            extra[k].append(t - p)
    med = statistics.median
    return (med(plain) * 1e3, med(ratio["scan"]), med(ratio["c-floor"]), med(ratio["scan"]) / med(ratio["c-floor"]),
            med(extra["scan"]) * 1e3, med(extra["c-floor"]) * 1e3)


def main_paired(scanner, args, folder):
    cols = ("plain ms", "scan", "c-floor", "scan/floor", "scan +ms", "floor +ms")
    print(f"{'script':44} " + " ".join(f"{c:>10}" for c in cols))
    for i, (name, text) in enumerate(SCRIPTS):
        if args.only and args.only not in name:
            continue
        forms = [(name, text)]
        if args.as_library:
            forms.append((name + " (as a library)", library_form(text, folder, i)))
        for label, form in forms:
            row = paired(scanner, form, args.paired)
            print(f"{label:44} {row[0]:10.1f} " + " ".join(f"{r:10.3f}" for r in row[1:4]) +
                  " ".join(f"{r:11.2f}" for r in row[4:]))
            sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only", help="run only the scripts whose name holds this text")
    ap.add_argument("--paired", type=int, metavar="N", help="medians of N paired runs (see above)")
    ap.add_argument("--as-library", action="store_true", help="with --paired: also run each script as a library's code")
    args = ap.parse_args()
    import numpy, pandas, sklearn.ensemble, sklearn.linear_model, sklearn.model_selection, sklearn.preprocessing  # noqa: F401
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    scanner = DebuggerCodeScanner()
    folder = tempfile.mkdtemp(prefix="scan_bench_")
    if args.paired:
        gc.collect()
        gc.freeze()
        main_paired(scanner, args, folder)
        gc.unfreeze()
        return
    # The libraries above leave a large heap; freezing it keeps full garbage
    # collections, which would land in random runs, out of the timings.
    gc.collect()
    gc.freeze()
    cols = ("scan", "scan-rst", "py-hook", "mon-noop", "cov-sysmon", "c-floor", "scan/floor", "scan/cov",
            "floor/cov")
    print(f"{'script':34} {'plain s':>9} " + " ".join(f"{c:>10}" for c in cols))
    for name, text in SCRIPTS:
        if args.only and args.only not in name:
            continue
        blocks = [{
            "plain": lambda: run_plain_settled(text),
            "scan": lambda: run_scan(scanner, text),
            "scan-rst": lambda: run_scan_after_restart(scanner, text),
            "c-floor": lambda: run_c_floor(text),
        }, {
            "plain": lambda: run_plain_settled(text),
            "py-hook": lambda: run_hooked(text),
            "mon-noop": lambda: run_monitor_noop(text),
            "cov-sysmon": lambda: run_coverage(text, folder),
        }]
        rel = {}
        for runs in blocks:
            for fn in runs.values():  # warm caches (imports, first-time statement maps) once
                fn()
            times = {k: [] for k in runs}
            for _ in range(args.repeat):
                for k, fn in runs.items():
                    times[k].append(fn())
            best = {k: min(v) for k, v in times.items()}
            rel.update({k: v / best["plain"] for k, v in best.items() if k != "plain"})
            rel.setdefault("plain s", best["plain"])
        p = rel["plain s"]
        ratios = [rel["scan"], rel["scan-rst"], rel["py-hook"], rel["mon-noop"], rel["cov-sysmon"], rel["c-floor"],
                  rel["scan"] / rel["c-floor"], rel["scan"] / rel["cov-sysmon"], rel["c-floor"] / rel["cov-sysmon"]]
        print(f"{name:34} {p:9.4f} " + " ".join(f"{r:10.2f}" for r in ratios))
        sys.stdout.flush()
    gc.unfreeze()


if __name__ == "__main__":
    main()
