"""Resident memory of the drift root-cause search, tree by tree, and what one search leaves behind.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_rca_memory.py [rows] [measures] [values]
(defaults 80,000 rows, "psi", 4,000 values; measures comma-separated, empty for all)
     PYTHONPATH=build/dev-build/dev python bench/bench_rca_memory.py peak [rows,...] [measures]
(defaults 20,000,80,000,320,000 rows, the default measures): the peak resident memory of one search on
dump_rca_scans.texts_frame (8 numbers, text categories of 10, 500 and 5,000 values), each size in a child
process, beside the two frames' size: resident at the start (frames and snapshot made), the peak during
the search (VmHWM, reset just before it) and its rise above the start, resident after.

Data: bench_rca_wide.py's table (dump_rca_scans.wide_frame). The search runs twice in one process.
During each, at every "Searched i of n features" line, it prints the resident memory (/proc/self/statm,
after gc and malloc_trim, so freed memory does not count) and the NumPy arrays tracemalloc traces;
after each, what stays resident once the result is dropped. Memory that grows with the features searched,
or that a second search adds again, is held past its use.
"""
import ctypes
import gc
import logging
import os
import sys
import tempfile
import time
import tracemalloc
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
PAGE = os.sysconf("SC_PAGE_SIZE")
LIBC = ctypes.CDLL("libc.so.6")


def resident_mb():
    gc.collect()
    LIBC.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


def peak_mb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024


def peak_child(rows, measures):
    """One search on texts_frame in this process; prints its figures as JSON."""
    import json

    from dump_rca_scans import library, texts_frame
    from quor_lumbrel.core.datasets import SimpleDatasetBuilder

    warnings.simplefilter("ignore")
    project = library("bench")
    rng = np.random.default_rng(11)
    frames = texts_frame(rng, rows, False), texts_frame(rng, rows, True)
    make = lambda f: SimpleDatasetBuilder.dataset(features=f, label="t", cat_col=["c10", "c500", "c5000"],
                                                  register_creation=False)
    snap = project.snapshots.create(name="pair", model=None, dataset=make(frames[0]),
                                    comparison_dataset=make(frames[1]))
    kw = {"drift_measures": measures} if measures else {}
    start = resident_mb()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # VmHWM from here
    t = time.perf_counter()
    out = snap.scan_drift_metrics_rca(**kw)
    seconds = time.perf_counter() - t
    peak = peak_mb()
    segments = len(out[0])
    del out
    print(json.dumps(dict(frames=sum(int(f.memory_usage(index=True).sum()) for f in frames) / 2**20,
                          start=start, peak=peak, after=resident_mb(), seconds=seconds, segments=segments)))


def peak_table(sizes, measures):
    from dump_rca_scans import json_child

    print(f"measures {measures or 'default'}; MB (2^20 bytes)")
    print("| rows a frame | two frames | start | peak | rise | after | seconds | segments |")
    print("|---|---|---|---|---|---|---|---|")
    for rows in sizes:
        r = json_child(f"import sys; sys.argv = ['', 'child', '{rows}', {','.join(measures)!r}]; "
                       f"import runpy; runpy.run_path({__file__!r}, run_name='__main__')")
        print(f"| {rows:,} | {r['frames']:.1f} | {r['start']:.0f} | {r['peak']:.0f} | {r['peak'] - r['start']:+.0f} | "
              f"{r['after']:.0f} | {r['seconds']:.1f} | {r['segments']} |", flush=True)


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "peak":
    peak_table([int(n) for n in (sys.argv[2] if len(sys.argv) > 2 else "20000,80000,320000").split(",")],
               [m for m in (sys.argv[3] if len(sys.argv) > 3 else "").split(",") if m])
    sys.exit(0)
if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "child":
    peak_child(int(sys.argv[2]), [m for m in sys.argv[3].split(",") if m])
    sys.exit(0)
ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 80_000
MEASURES = (sys.argv[2] if len(sys.argv) > 2 else "psi").split(",")
VALUES = int(sys.argv[3]) if len(sys.argv) > 3 else 4_000
NUMPY_DOMAIN = 389047  # the domain NumPy reports its data buffers under

warnings.simplefilter("ignore")
from dump_rca_scans import wide_frame  # noqa: E402
from quor_lumbrel.core.db.models import session  # noqa: E402

session._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
from quor_lumbrel.core import projects  # noqa: E402
from quor_lumbrel.core.datasets import SimpleDatasetBuilder  # noqa: E402

def numpy_arrays():
    traces = [t for t in tracemalloc.take_snapshot().traces if t.domain == NUMPY_DOMAIN]
    return len(traces), sum(t.size for t in traces) / 2**20


class PerTree(logging.Handler):
    def emit(self, record):
        text = record.getMessage()
        if text.startswith("Searched"):
            count, mb = numpy_arrays()
            print(f"  {time.perf_counter() - START:7.1f} s  resident {resident_mb():8.1f} MB  "
                  f"NumPy {count:6d} arrays {mb:7.1f} MB  {text}", flush=True)


rng = np.random.default_rng(7)
base, later = wide_frame(rng, ROWS, VALUES, False, False), wide_frame(rng, ROWS, VALUES, True, False)
make = lambda f: SimpleDatasetBuilder.dataset(features=f, label="t", cat_col=["a", "b"], register_creation=False)
snap = projects.open("bench").snapshots.create(name="pair", model=None, dataset=make(base),
                                               comparison_dataset=make(later))
logging.getLogger().addHandler(PerTree())
logging.getLogger().setLevel(logging.INFO)
tracemalloc.start(1)
kw = {"drift_measures": MEASURES} if MEASURES != [""] else {}
print(f"{ROWS} rows, measures {MEASURES}, resident before {resident_mb():.1f} MB")
for run in range(2):
    START = time.perf_counter()
    out = snap.scan_drift_metrics_rca(**kw)
    del out
    count, mb = numpy_arrays()
    print(f"search {run + 1}: {time.perf_counter() - START:.1f} s, resident after {resident_mb():.1f} MB, "
          f"NumPy {count} arrays {mb:.1f} MB", flush=True)
