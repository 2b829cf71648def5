"""Overhead of the profiler-based scanner against the unprofiled run of the same script.

For each script of bench/scan_overhead.py it prints the plain time (best of
several runs) and the ratios of these runs to it, all in the same process:
  profiler   ProfilerScannerImplementation.scan of the script, with the
             interpreter's and the installed libraries' folders as library code
  py-noop    exec under a Python profile function that does nothing
  cProfile   exec under the standard library's deterministic profiler
  tracer     the tracer-based back end's scan of the same text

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
    print(f"{'script':34} {'plain s':>9} " + " ".join(f"{c:>10}" for c in cols))
    for name, text in SCRIPTS:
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
        print(f"{name:34} {plain:9.3f} " + " ".join(f"{best[c] / plain:9.2f}x" for c in cols))


if __name__ == "__main__":
    main()
