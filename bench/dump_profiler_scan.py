"""Prints what the profiler-based scanner records for every script of
bench/bench_profiler_scan.py: each state's class, names, line, function stack,
parents, children and parent mapping, and the scan's user_functions. State ids
are replaced by the state's place in the results, so that two builds' output
can be compared as text (a speed change must leave it byte for byte as it was).
Run both builds with the same PYTHONHASHSEED: a mapping's function name is the
first call name of a set of texts, whose order follows the process's hash seed.

    PYTHONHASHSEED=0 PYTHONPATH=build/dev-build/dev python bench/dump_profiler_scan.py > new.txt
    PYTHONHASHSEED=0 python bench/dump_profiler_scan.py > old.txt     # the installed build
"""
import os
import site
import sys
import sysconfig

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_profiler_scan import CALL_HEAVY  # noqa: E402
from scan_overhead import SCRIPTS  # noqa: E402


def describe(results, functions):
    states = list(results.values)
    place = {id(s): i for i, s in enumerate(states)}
    by_id = {str(s.state_id): i for i, s in enumerate(states)}

    def refs(group):
        return sorted(place.get(id(s), "?") for s in group)

    lines = []
    for i, s in enumerate(states):
        mapping = getattr(s, "parent_func_mapping", None)
        mapped = None
        if mapping is not None:
            mapped = (mapping.function_name,
                      sorted(by_id.get(str(a), "?") for a in mapping.function_arguments))
        lines.append(f"{i} {type(s).__name__} name={s.state_name!r} names={sorted(s.names)} "
                     f"line={getattr(s, 'line_no', None)} stack={tuple(s.func_stack)} "
                     f"parents={refs(getattr(s, 'parent', ()) or ())} "
                     f"children={refs(getattr(s, 'children', ()) or ())} mapping={mapped}")
    lines.append(f"user_functions={sorted(functions)}")
    return lines


def main():
    import quor_lumbrel
    from quor_lumbrel.engine.implementations.scanner.profiler_scanner import ProfilerScannerImplementation

    skip = {sysconfig.get_paths()[k] for k in ("stdlib", "platstdlib", "purelib", "platlib")}
    skip |= set(site.getsitepackages()) | {os.path.dirname(os.path.abspath(quor_lumbrel.__file__))}
    for name, text in SCRIPTS + CALL_HEAVY:
        scanner = ProfilerScannerImplementation(skip_module_paths=skip)
        results = scanner.scan(text + " \npass", {"__name__": "__main__"})
        print(f"== {name}")
        for line in describe(results, scanner.user_functions):
            print(line)


if __name__ == "__main__":
    main()
