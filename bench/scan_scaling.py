"""Cost per statement of a scan as the script grows, against the untraced run.

The script is N statements that each make a small data frame from the one
before it (a returned frame to capture, name and link to its parent), so the
scan result and the namespace grow with N. For N = 100, 1,000 and 5,000 it
prints the untraced and scanned time per statement (best of several runs) and
scan/plain; the last line compares the scan's cost per statement at the
largest N with that at the smallest. Target: within 1.5x (flat, not growing
with the length of the script).

    PYTHONPATH=build/dev-build/dev python bench/scan_scaling.py [--repeat N]
"""
import argparse
import gc
import sys
import time

SIZES = (100, 1000, 5000)


def script(n):
    lines = ["import pandas as pd", "f0 = pd.DataFrame({'a': [1, 2, 3], 'b': [4.0, 5.0, 6.0]})"]
    for i in range(1, n + 1):
        lines.append(f"f{i} = f{i - 1}.head(3)")
    return "\n".join(lines) + "\n"


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    import pandas  # noqa: F401
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    scanner = DebuggerCodeScanner()
    gc.collect()
    gc.freeze()
    print(f"{'N':>6} {'plain us/stmt':>14} {'scan us/stmt':>13} {'scan/plain':>11}")
    per_statement = {}
    for n in SIZES:
        text = script(n)
        code = compile(text + " \npass", "<string>", "exec")

        def plain():
            exec(code, {"__name__": "__main__"})

        def scan():
            result = scanner.scan_code(text, {"__file__": "scaling.py"})
            assert result.scan_errors is None, result.scan_errors
            assert len(result.list_dataframes()) == n + 1

        scan()  # warm caches once
        p, s = best(plain, args.repeat), best(scan, args.repeat)
        per_statement[n] = s / n
        print(f"{n:6d} {p / n * 1e6:14.1f} {s / n * 1e6:13.1f} {s / p:11.2f}")
        sys.stdout.flush()
    lo, hi = SIZES[0], SIZES[-1]
    print(f"scan cost per statement, N={hi} against N={lo}: {per_statement[hi] / per_statement[lo]:.2f}x")
    gc.unfreeze()


if __name__ == "__main__":
    main()
