"""Cost per statement of a scan as the script grows, against the untraced run.

The script is N statements that each make a small data frame from the one
before it (a returned frame to capture, name and link to its parent), so the
scan result and the namespace grow with N. For N = 100, 1,000 and 5,000 it
prints the untraced and scanned time per statement (best of several rounds)
and scan/plain; the last line compares the scan's cost per statement at the
largest N with that at the smallest. Target: within 1.5x (flat, not growing
with the length of the script).

The scanner keeps the statement map of the text it scanned last, so the
timed scans above (the same text again) do not parse it. With --floor it also
prints, per N, a first scan (the text with a comment of its own each round, so
it is parsed anew) and what a first scan cannot do without, each against the
untraced run of the same round:
  first      scan of a text the scanner has not seen
  parse      the statement map of the text (astroid's parse, as a scan
             builds it for the scanned file)
  c-floor    the untraced run with the events a scan must receive (start and
             line events of the script's code, return events of all code),
             each answered by a C function that does nothing
  floor      parse + c-floor: the least a first scan of the text costs
and first/floor. The runs of each round alternate (plain, scan, first, parse,
c-floor); the timed untraced run follows an untimed one, which re-instruments
the library code the scans left instrumented.

With --paired N it prints instead, per size, the medians of N paired runs (a
settled untraced run, then a scan; a settled untraced run, then a C floor run)
of scan/plain and c-floor/plain.

    PYTHONPATH=build/dev-build/dev python bench/scan_scaling.py [--repeat N] [--floor] [--sizes 100,1000]
    PYTHONPATH=build/dev-build/dev python bench/scan_scaling.py --paired 60 --sizes 100
"""
import argparse
import gc
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scan_overhead import run_c_floor, run_plain_settled, run_scan  # noqa: E402  (also pins numeric libraries to one thread)

SIZES = (100, 1000, 5000)


def script(n):
    lines = ["import pandas as pd", "f0 = pd.DataFrame({'a': [1, 2, 3], 'b': [4.0, 5.0, 6.0]})"]
    for i in range(1, n + 1):
        lines.append(f"f{i} = f{i - 1}.head(3)")
    return "\n".join(lines) + "\n"


def timed(fn):
    gc.collect()
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--floor", action="store_true", help="also time the statement map and the C floor")
    ap.add_argument("--sizes", default=",".join(map(str, SIZES)))
    ap.add_argument("--paired", type=int, metavar="N", help="medians of N paired runs (see above)")
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")]
    import pandas  # noqa: F401
    from quor_lumbrel.engine.implementations.scanner.ast_parser import AstParser
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    scanner = DebuggerCodeScanner()
    gc.collect()
    gc.freeze()
    if args.paired:
        print(f"{'N':>6} {'plain ms':>9} {'scan/plain':>11} {'c-floor/plain':>14}")
        for n in sizes:
            text = script(n)
            tools = {"scan": lambda: run_scan(scanner, text), "c-floor": lambda: run_c_floor(text)}
            ratios = {k: [] for k in tools}
            plain = []
            for k, tool in tools.items():  # warm caches once
                run_plain_settled(text)
                tool()
            for _ in range(args.paired):
                for k, tool in tools.items():
                    p = run_plain_settled(text)
                    ratios[k].append(tool() / p)
                    plain.append(p)
            med = statistics.median
            print(f"{n:6d} {med(plain) * 1e3:9.2f} {med(ratios['scan']):11.3f} {med(ratios['c-floor']):14.3f}")
            sys.stdout.flush()
        gc.unfreeze()
        return
    head = f"{'N':>6} {'plain us/stmt':>14} {'scan us/stmt':>13} {'scan/plain':>11}"
    if args.floor:
        head += f" {'first':>7} {'parse':>7} {'c-floor':>8} {'floor':>7} {'first/floor':>12}"
    print(head)
    per_statement = {}
    for n in sizes:
        text = script(n)
        code = compile(text + " \npass", "<string>", "exec")

        def plain():
            exec(code, {"__name__": "__main__"})

        def scan():
            result = scanner.scan_code(text, {"__file__": "scaling.py"})
            assert result.scan_errors is None, result.scan_errors
            assert len(result.list_dataframes()) == n + 1

        def first(round_no):
            result = scanner.scan_code(text + f"# round {round_no}\n", {"__file__": "scaling.py"})
            assert result.scan_errors is None, result.scan_errors

        def parse():
            AstParser().parse_source(text + " \npass")

        scan()  # warm caches once
        times = {"plain": [], "scan": [], "first": [], "parse": [], "c-floor": []}
        for r in range(args.repeat):
            plain()  # untimed: takes back the instrumentation the last round's scans left
            times["plain"].append(timed(plain))
            times["scan"].append(timed(scan))
            if args.floor:
                times["first"].append(timed(lambda: first(r)))
                times["parse"].append(timed(parse))
                gc.collect()
                times["c-floor"].append(run_c_floor(text))
        p, s = min(times["plain"]), min(times["scan"])
        per_statement[n] = s / n
        line = f"{n:6d} {p / n * 1e6:14.1f} {s / n * 1e6:13.1f} {s / p:11.2f}"
        if args.floor:
            f, a, c = min(times["first"]), min(times["parse"]), min(times["c-floor"])
            floor = a + c
            line += f" {f / p:7.2f} {a / p:7.2f} {c / p:8.2f} {floor / p:7.2f} {f / floor:12.2f}"
        print(line)
        sys.stdout.flush()
    if len(sizes) > 1:
        lo, hi = sizes[0], sizes[-1]
        print(f"scan cost per statement, N={hi} against N={lo}: {per_statement[hi] / per_statement[lo]:.2f}x")
    gc.unfreeze()


if __name__ == "__main__":
    main()
