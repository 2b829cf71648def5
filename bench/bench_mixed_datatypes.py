"""Mixed-datatype column checks on 10^6 strings against their pandas and
standard-library formulation (string accessor, `apply` with strptime, UUID,
float and regular expressions; tests/core/metrics/metric_references.py),
measured in one run.

    PYTHONPATH=build/dev-build/dev python bench/bench_mixed_datatypes.py [rows]

`scan`: the mixed-datatype scan of a dataset with one text column of words,
against pandas' parse of the column's distinct values (`value_counts`, then
`to_datetime(..., errors="coerce", format="mixed")` of its index) in the same
run, at 50,000, 200,000 and 800,000 rows of 1,000 words and at 200,000 rows of
100, 1,000 and 10,000 words; the share of invalid dates asserted equal to that
parse's and, at 50,000 rows, to pandas' parse of the whole column. Each time
the best of REPEAT runs.

    PYTHONPATH=build/dev-build/dev python bench/bench_mixed_datatypes.py scan
"""
import os
import sys
import time
import uuid
import warnings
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


REPEAT = int(os.environ.get("REPEAT", "3"))


def best(fn):
    times = []
    for _ in range(REPEAT):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def word_column(rows, distinct, seed=0):
    rng = np.random.default_rng(seed)
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    pool = ["".join(rng.choice(letters, rng.integers(3, 10))) for _ in range(distinct)]
    return pd.Series(np.array(pool, dtype=object)[rng.integers(0, distinct, rows)], dtype=object)


def distinct_parse(s):
    """pandas' share of invalid dates, each distinct value parsed once."""
    counts = s.value_counts(dropna=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        nat = pd.to_datetime(pd.Series(counts.index, dtype=object), errors="coerce", format="mixed").isna()
    return counts[nat.to_numpy()].sum() / s.shape[0]


def whole_parse(s):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        parsed = pd.to_datetime(s, errors="coerce", format="mixed")
    return parsed.isna().sum() / parsed.shape[0]


def scan_bench():
    from types import SimpleNamespace as N

    from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
    from quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan import MixedDatatypesMetricScan

    print(f"{'rows':>8} {'words':>6} {'oracle s':>9} {'check s':>8} {'scan s':>8} {'scan/oracle':>11} {'scan us/row':>11}")
    for rows, distinct in ((50_000, 1000), (200_000, 1000), (800_000, 1000), (200_000, 100), (200_000, 10_000)):
        s = word_column(rows, distinct)
        frame = pd.DataFrame({"w": s, "y": np.arange(rows) % 2})
        base = SimpleDatasetBuilder.dataset(features=frame, label="y", cat_col=["y"], register_creation=False)
        snap = N(dataset=base, comparison_dataset=None)
        want = distinct_parse(s)
        got = X.proportion_of_invalid_dates(s).value
        assert got == want, (rows, distinct, got, want)
        if rows <= 50_000:
            assert got == whole_parse(s), (rows, distinct, got)
        result = MixedDatatypesMetricScan.execute(snapshot=snap, features=["w"],
                                                  thresholds={"proportion_of_invalid_dates": (2.0, 3.0)})
        found = [i.metric_value for i in result.issues if i.name.startswith("proportion_of_invalid_dates")]
        assert found == [want], (result.issues, want)
        t_oracle = best(lambda: distinct_parse(s))
        t_check = best(lambda: X.proportion_of_invalid_dates(s))
        t_scan = best(lambda: MixedDatatypesMetricScan.execute(snapshot=snap, features=["w"]))
        print(f"{rows:8} {distinct:6} {t_oracle:9.3f} {t_check:8.3f} {t_scan:8.3f} {t_scan / t_oracle:11.2f} "
              f"{1e6 * t_scan / rows:11.3f}")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "scan":
        return scan_bench()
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
