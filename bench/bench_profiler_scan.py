"""Overhead of the profiler-based scanner against the unprofiled run of the same script.

For each script of bench/scan_overhead.py, and call-heavy shapes of its own
(module-level calls, recursion, method calls on one object, generator
pipelines, and module-level loops that write globals), it prints the plain time (best of
several runs) and the ratios of these runs to it, all in the same process:
  profiler   ProfilerScannerImplementation.scan of the script, with the
             interpreter's and the installed libraries' folders as library code
  py-noop    exec under a Python profile function that does nothing
  cProfile   exec under the standard library's deterministic profiler
  tracer     the tracer-based back end's scan of the same text
and last the profiler scan's ratio to cProfile (target: at most 1.5x).

    PYTHONPATH=build/dev-build/dev python bench/bench_profiler_scan.py [--repeat N]
"""
import argparse
import cProfile
import gc
import os
import site
import sys
import sysconfig
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scan_overhead import SCRIPTS, compiled, timed  # noqa: E402


# Call-heavy shapes beyond the six scripts: each makes well over 10^5 calls of
# small functions, where the per-event work of a profile function shows most.
MODULE_CALLS = '''
import math

def area(r):
    return math.pi * r * r

def clip(v, lo, hi):
    return lo if v < lo else hi if v > hi else v

acc = 0.0
for i in range(60000):
    acc += clip(area(i % 13), 1.0, 400.0)
'''

RECURSION = '''
def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)

def depth(tree):
    return 0 if not tree else 1 + max(depth(tree[0]), depth(tree[1]))

def build(n):
    return () if n == 0 else (build(n - 1), build(n // 2))

total = fib(24)
height = depth(build(14))
'''

METHOD_CALLS = '''
class Counter:
    def __init__(self):
        self.count = 0
        self.total = 0.0

    def add(self, value):
        self.count += 1
        self.total += value
        return self

    def mean(self):
        return self.total / self.count if self.count else 0.0

counter = Counter()
for i in range(80000):
    counter.add(i * 0.25)
    if i % 4 == 0:
        counter.mean()
result = counter.mean()
'''

GENERATORS = '''
def numbers(n):
    for i in range(n):
        yield i

def squares(values):
    for v in values:
        yield v * v

def evens(values):
    return (v for v in values if v % 2 == 0)

total = sum(evens(squares(numbers(150000))))
chunks = [sum(squares(range(k, k + 10))) for k in range(0, 20000, 10)]
'''

# A module-level loop that calls four small functions (one of them calls a
# built-in) and updates a module-level dict entry and running total: every
# turn changes the script's globals several times between events.
GLOBALS_LOOP = '''
def norm(x):
    return abs(x - 25000) / 25000.0

def square(x):
    return x * x

def clamp(x):
    return x if x < 0.9 else 0.9

def weight(x):
    return 1.0 - x

stats = {"n": 0}
running = 0.0
for i in range(50000):
    a = norm(i)
    b = square(a)
    c = clamp(b)
    d = weight(c)
    stats["n"] += 1
    running += d
'''

# The same kind of loop with the globals written by the functions it calls,
# which return None (and one of them names a global in a `global` statement).
GLOBALS_IN_CALLS = '''
def scale(x):
    return x * 1.5

def bucket(x):
    return int(x) % 7

def record(key):
    counts[key] = counts.get(key, 0) + 1

def accumulate(v):
    global total
    total += v

counts = {}
total = 0.0
for i in range(50000):
    v = scale(i)
    record(bucket(v))
    accumulate(v)
'''

# Small functions that hand back tuples and lists of numbers, kept in a
# module-level dict.
GLOBALS_CONTAINERS = '''
def pair(x):
    return x, x + 1

def first(t):
    return t[0]

def both(a, b):
    return [a, b]

def size(s):
    return len(s)

table = {}
acc = 0
for i in range(50000):
    t = pair(i)
    f = first(t)
    m = both(f, i)
    table[i % 10] = size(m)
    acc += f
'''

CALL_HEAVY = [
    ("module-level calls", MODULE_CALLS),
    ("recursion", RECURSION),
    ("method calls on one object", METHOD_CALLS),
    ("generator pipelines", GENERATORS),
    ("module loop writing globals", GLOBALS_LOOP),
    ("globals written in calls", GLOBALS_IN_CALLS),
    ("returned tuples and lists", GLOBALS_CONTAINERS),
]


def noop(frame, event, arg):
    return None


def run_plain(text):
    return timed(compiled(text))


def run_noop(text):
    return timed(compiled(text), lambda: sys.setprofile(noop), lambda: sys.setprofile(None))


def run_cprofile(text):
    prof = cProfile.Profile()
    return timed(compiled(text), prof.enable, prof.disable)


def run_scan(scanner, text):
    gc.collect()
    t = time.perf_counter()
    scanner.scan(text + " \npass", {"__name__": "__main__"})
    elapsed = time.perf_counter() - t
    assert sys.getprofile() is None and sys.gettrace() is None
    return elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--only", help="run only the scripts whose name holds this text")
    args = ap.parse_args()
    import numpy, pandas, sklearn.ensemble, sklearn.linear_model, sklearn.model_selection, sklearn.preprocessing  # noqa: F401
    import quor_lumbrel
    from quor_lumbrel.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation
    from quor_lumbrel.engine.implementations.scanner.tracer_scanner import TracerScannerImplementation

    skip = {sysconfig.get_paths()[k] for k in ("stdlib", "platstdlib", "purelib", "platlib")}
    skip |= set(site.getsitepackages()) | {os.path.dirname(os.path.abspath(quor_lumbrel.__file__))}
    profiler = ProfilerScannerImplementation(skip_module_paths=skip)
    tracer = TracerScannerImplementation(skip_module_paths=skip)
    gc.collect()
    gc.freeze()
    cols = ("profiler", "py-noop", "cProfile", "tracer")
    print(f"{'script':34} {'plain s':>9} " + " ".join(f"{c:>10}" for c in cols) + f" {'prof/cProf':>10}")
    for name, text in SCRIPTS + CALL_HEAVY:
        if args.only and args.only not in name:
            continue
        runs = {
            "plain": lambda: run_plain(text),
            "profiler": lambda: run_scan(profiler, text),
            "py-noop": lambda: run_noop(text),
            "cProfile": lambda: run_cprofile(text),
            "tracer": lambda: run_scan(tracer, text),
        }
        best = {k: min(f() for _ in range(args.repeat)) for k, f in runs.items()}
        plain = best["plain"]
        print(f"{name:34} {plain:9.3f} " + " ".join(f"{best[c] / plain:9.2f}x" for c in cols)
              + f" {best['profiler'] / best['cProfile']:9.2f}x")


if __name__ == "__main__":
    main()
