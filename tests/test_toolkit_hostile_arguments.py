"""Every function of the `_toolkit_*` modules checks its arguments like a public call.

The modules are test support, yet they are part of the shipped extension, so
any program can call them: a hostile value must give an exception, never end
the interpreter. Each module is called in a fresh interpreter (a crash there
is a negative return code, not the end of the test run) with every value of
a table for every argument at once, and with each argument in turn taken from
the table while the others hold a small float array.
"""
import pkgutil

import pytest

import quor_lumbrel

MODULES = sorted(m.name for m in pkgutil.iter_modules(quor_lumbrel.__path__, "quor_lumbrel.")
                 if m.name.rpartition(".")[2].startswith("_toolkit_"))

CALLS = """
import importlib, inspect
import numpy as np

def values():
    return [0, -1, 1, 3, 2**40, -2**40, None, "x", float("nan"), float("inf"), -0.5, [], [1.0, 2.0, 3.0],
            np.array([], float), np.array([1, 2, 3]), np.array([[1, 2], [3, 4]]), np.array([-5, 7, 99]),
            np.array([True, False, True]), np.array(["a", None, 3], dtype=object), np.float64(2.5),
            np.int64(-7), np.array([np.nan, np.inf, -np.inf]), (1, 2), {"a": 1}, b"xy", np.zeros((0, 3)),
            np.array([3, 2, 1], dtype=np.int32), np.array([0, 1, 0], dtype=np.uint8), np.arange(6.0)[::2],
            np.array([1e308, -1e308, 0.0])]

BASE = 12  # [1.0, 2.0, 3.0]
module = importlib.import_module(%r)
calls = 0
for name in sorted(dir(module)):
    fn = getattr(module, name)
    if name.startswith("_") or not callable(fn):
        continue
    try:
        params = [p for p in inspect.signature(fn).parameters.values()
                  if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    except (TypeError, ValueError):
        params = []
    n, count = len(params), len(values())
    tuples = [()] + [(v,) * k for v in range(count) for k in range(1, n + 1)]
    tuples += [tuple(v if i == pos else BASE for i in range(n)) for pos in range(n) for v in range(count)]
    for picked in tuples:
        table = values()
        print(name, picked, flush=True)
        try:
            fn(*[table[i] for i in picked])
        except Exception:
            pass
        calls += 1
print("calls", calls)
"""


@pytest.mark.parametrize("module", MODULES)
def test_hostile_arguments_never_end_the_interpreter(run_fresh, module):
    # The table holds 2**40 for counts and sizes: a call must refuse it at once
    # rather than grow through the machine's memory, so the child gets a bound.
    proc = run_fresh("import resource\nresource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))\n" + CALLS % module,
                     check=False)
    last = proc.stdout.strip().splitlines()[-1:] or [""]
    assert proc.returncode == 0, f"ended at {last[0]}: {proc.stderr[-1500:]}"
    assert last[0].startswith("calls ")
