"""Mixed-datatype column checks on 10^6 strings against their pandas and
standard-library formulation (string accessor, `apply` with strptime, UUID,
float and regular expressions; tests/core/metrics/metric_references.py),
measured in one run.

    PYTHONPATH=build/dev-build/dev python bench/bench_mixed_datatypes.py [rows]
"""
import os
import sys
import time
import uuid
from collections import Counter

import numpy as np
import pandas as pd

from quor_lumbrel.core.metrics.mixed_datatypes import metrics as X

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "core", "metrics"))
import metric_references as ref  # noqa: E402

FORMATS = ref.DATE_FORMATS


def separators(s):
    counts = Counter()
    for found in s.str.findall(r"[^a-zA-Z0-9]"):
        counts.update(set(found))
    return int((pd.Series(counts) / s.shape[0] > 0.05).sum())


BASELINES = {
    "count_date_string_formats": ref.count_date_string_formats,
    "check_mixed_numbers_characters": lambda s: pd.to_numeric(s, errors="coerce").isna().sum() / s.shape[0],
    "check_mixed_capitalisation": lambda s: 0 if s.str.isupper().all() or s.str.islower().all() else 1,
    "different_separators_count": separators,
    "check_utf_8_encoding": ref.check_utf_8_encoding,
    "check_valid_uuid": ref.check_valid_uuid,
    "check_unique_integers": ref.check_unique_integers,
    "check_unique_emails": lambda s: (1 if s.is_unique else 0) if s.str.match(ref.EMAIL_PATTERN, na=False).all() else 0,
}


def columns(n):
    rng = np.random.default_rng(0)
    days = pd.Timestamp("2000-01-01") + pd.to_timedelta(rng.integers(0, 9000, n), unit="D")
    fmts = rng.choice(FORMATS, n)
    dates = [d.strftime(f) for d, f in zip(days[:20000], fmts[:20000])] * (n // 20000)
    ids = [str(uuid.UUID(int=int(x))) for x in rng.integers(0, 2**62, 20000)] * (n // 20000)
    ints = [str(i) for i in range(n)]
    mails = [f"user{i}@host{i % 97}.example.org" for i in range(n)]
    words = rng.choice(["alpha", "Beta", "g-a/m", "12.5", "7", "x_y z"], n).tolist()
    return {"dates": dates, "uuids": ids, "integers": ints, "emails": mails, "words": words}


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
    cols = columns(n)
    cases = [("count_date_string_formats", "dates"), ("check_mixed_numbers_characters", "words"),
             ("check_mixed_capitalisation", "emails"), ("different_separators_count", "words"),
             ("check_utf_8_encoding", "words"), ("check_valid_uuid", "uuids"), ("check_unique_integers", "integers"),
             ("check_unique_emails", "emails")]
    print(f"{'check':32} {'column':9} {'storage':7} {'native s':>9} {'pandas s':>9} {'ratio':>7}")
    for storage in ("str", "object"):
        series = {k: pd.Series(v, dtype=storage) for k, v in cols.items()}
        for check, col in cases:
            s = series[col]
            t0 = time.perf_counter()
            got = getattr(X, check)(s).value
            t1 = time.perf_counter()
            want = BASELINES[check](s)
            t2 = time.perf_counter()
            assert got == want, (check, got, want)
            print(f"{check:32} {col:9} {storage:7} {t1 - t0:9.3f} {t2 - t1:9.3f} {(t2 - t1) / (t1 - t0):7.1f}")


if __name__ == "__main__":
    main()
