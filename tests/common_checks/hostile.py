"""Child process of the common checks: calls every public callable of some modules with hostile values.

Run as `python hostile.py PROGRESS_FILE MODULE...`. Before each call the
callable and its arguments are written to PROGRESS_FILE (flushed), so a
parent that sees this process die by a signal or hang can name the call.
At the end one JSON line is printed: the calls made and the calls that
raised something a Python caller could not catch as a standard exception.
"""

import importlib
import inspect
import json
import math
import os
import sys
import time
import warnings

import numpy as np
import pandas as pd

# Callables skipped by design (qualified names, or prefixes ending in "."):
SKIP = {
    # blocks waiting for peers, opens network connections or starts servers
    "quor_lumbrel.engine.daemons.",
    "quor_lumbrel.engine.client.",
    "quor_lumbrel.engine.telemetry.",
    "quor_lumbrel.engine.test_pool.",
    "quor_lumbrel.authenticate.",
    "quor_lumbrel.agent.providers.",
    # builds clients of the LLM providers (each loads its provider's library: seconds) and calls them
    "quor_lumbrel.agent.implementations.",
    "quor_lumbrel.core.db.",
    # runs the user's program, a scan or a command entry, or exits the process
    "quor_lumbrel.engine.implementations.scanner.",
    "quor_lumbrel.engine.implementations.runners.",
    "quor_lumbrel._run_main",
    # starts a Spark session (a JVM) on first use: seconds per call
    "quor_lumbrel.spark.",
}


def skipped(qualname):
    return any(qualname == s or (s.endswith(".") and qualname.startswith(s)) for s in SKIP)


def hostile_values():
    one_row = pd.DataFrame({"a": [1.0], "b": ["x"]})
    return [
        ("None", None),
        ("[]", []),
        ("{}", {}),
        ("''", ""),
        ("10**30", 10**30),
        ("-1", -1),
        ("nan", math.nan),
        ("inf", math.inf),
        ("np.True_", np.True_),
        ("np.int64(1000)", np.int64(1000)),
        ("np.float64(0.5)", np.float64(0.5)),
        ("empty frame", pd.DataFrame()),
        ("one-row frame", one_row),
        ("empty series", pd.Series([], dtype=float)),
        ("wrong-length mask", np.ones(7, dtype=bool)),
    ]


def required_positional(fn):
    try:
        sig = inspect.signature(fn)
    except (TypeError, ValueError):
        return 1
    kinds = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    return sum(1 for p in sig.parameters.values() if p.kind in kinds and p.default is p.empty)


def public_callables(mod):
    """(qualified name, callable, is_class) of the module's own public callables."""
    out = []
    for name in sorted(vars(mod)):
        if name.startswith("_"):
            continue
        obj = getattr(mod, name)
        if not callable(obj) or getattr(obj, "__module__", None) != mod.__name__:
            continue
        out.append((f"{mod.__name__}.{name}", obj, isinstance(obj, type)))
    return out


def methods_of(cls):
    for name, member in sorted(vars(cls).items()):
        if name.startswith("_") or isinstance(member, (property, type)):
            continue
        if isinstance(member, (staticmethod, classmethod)) or callable(member):
            yield name


class Recorder:
    def __init__(self, path):
        self.progress = open(path, "w")
        self.calls = 0
        self.bad = []
        self.slow = []  # calls over a second: candidates for the skip list when the check gets slow

    def call(self, qualname, fn, args):
        text = ", ".join(label for label, _ in args)
        self.progress.write(f"{qualname}({text})\n")
        self.progress.flush()
        self.calls += 1
        start = time.perf_counter()
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                return True, fn(*[v for _, v in args])
        except Exception as e:  # a standard exception: what the check wants
            return False, None
        except BaseException as e:  # SystemExit, KeyboardInterrupt, ...: not a caller's exception
            self.bad.append(f"{qualname}({text}): {type(e).__name__}: {e}")
            return False, None
        finally:
            took = time.perf_counter() - start
            if took > 1.0:
                self.slow.append(f"{qualname}({text}): {took:.1f}s")


def check_callable(rec, qualname, fn, values, limit=3):
    n = min(required_positional(fn), limit)
    rec.call(qualname, fn, [])
    made = []
    for label, value in values:
        ok, result = rec.call(qualname, fn, [(label, value)] * max(n, 1))
        if ok:
            made.append(result)
    return made


def main(progress, modules):
    os.environ.setdefault("MPLBACKEND", "Agg")
    rec = Recorder(progress)
    values = hostile_values()
    for modname in modules:
        if skipped(modname + "."):
            continue
        try:
            mod = importlib.import_module(modname)
        except ImportError:
            continue
        for qualname, obj, is_class in public_callables(mod):
            if skipped(qualname):
                continue
            instances = check_callable(rec, qualname, obj, values)
            if not is_class:
                continue
            try:
                instances = [i for i in instances if isinstance(i, obj)][:1]
            except TypeError:  # TypedDicts and protocols refuse isinstance
                instances = []
            for name in methods_of(obj):
                if skipped(f"{qualname}.{name}"):
                    continue
                for inst in instances:
                    try:
                        bound = getattr(inst, name)
                    except Exception:
                        continue
                    if callable(bound):
                        check_callable(rec, f"{qualname}.{name}", bound, values)
    print(json.dumps({"calls": rec.calls, "bad": rec.bad, "slow": rec.slow}))
    sys.stdout.flush()
    os._exit(0)  # what the calls left behind (threads, pools) is not this check's subject


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
