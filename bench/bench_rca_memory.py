"""Resident memory of the drift root-cause search, tree by tree, and what one search leaves behind.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_rca_memory.py [rows] [measures] [values]
(defaults 80,000 rows, "psi", 4,000 values; measures comma-separated, empty for all)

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

PAGE = os.sysconf("SC_PAGE_SIZE")
LIBC = ctypes.CDLL("libc.so.6")


def resident_mb():
    gc.collect()
    LIBC.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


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
