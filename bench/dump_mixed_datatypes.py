"""Prints what every mixed-datatype check gives on messy columns, and what the
mixed-datatype scan finds on a frame of them: the value with its type, or the
error's type and message. Two builds' output compare as text (a speed change
must leave it byte for byte as it was).

The columns: words and dates with missing values of every kind (None, NaN,
pd.NA, NaT), numbers, booleans and time stamps among texts (1, 1.0 and True
together), offsets that agree and offsets that do not, texts of different
resolutions, empty and blank texts, non-ASCII text and lone surrogates, str
subclasses, few and thousands of distinct values (pandas parses few distinct
values once each by itself, many one entry at a time), in object, str and
nullable string storage.

    PYTHONPATH=build/dev-build/dev python bench/dump_mixed_datatypes.py > new.txt
    PYTHONPATH=/path/to/other/build python bench/dump_mixed_datatypes.py > old.txt
"""
import datetime as dt
import decimal
import warnings

import numpy as np
import pandas as pd

from quor_lumbrel.core.metrics.mixed_datatypes import metrics as X

A, B, NAIVE = "2024-01-01T00:00:00+01:00", "2024-01-01T00:00:00+05:00", "2024-01-01T00:00:00"
FORMATS = ["%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y", "%Y.%m.%d", "%B %d, %Y", "%d %b %Y", "%Y%m%d", "%d/%m/%y"]
MISSING = [None, np.nan, pd.NA, pd.NaT]


class Text(str):
    def __str__(self):
        return "2024-01-01"


def words(rng, n, distinct, alphabet="abcdefghijklmnopqrstuvwxyz"):
    letters = np.array(list(alphabet))
    pool = ["".join(rng.choice(letters, rng.integers(3, 10))) for _ in range(distinct)]
    return [pool[i] for i in rng.integers(0, distinct, n)]


def dates(rng, n, distinct):
    days = pd.Timestamp("1990-01-01") + pd.to_timedelta(rng.integers(0, 15000, distinct), unit="D")
    pool = [d.strftime(FORMATS[i % len(FORMATS)]) for i, d in enumerate(days)]
    return [pool[i] for i in rng.integers(0, distinct, n)]


def sprinkle(rng, values, extras, share=0.1):
    out = list(values)
    for i in np.flatnonzero(rng.random(len(out)) < share):
        out[i] = extras[rng.integers(0, len(extras))]
    return out


def columns():
    rng = np.random.default_rng(7)
    cols = {
        "empty": [],
        "words 100 distinct": words(rng, 3000, 100),
        "words 1000 distinct": words(rng, 3000, 1000),
        "words 5000 distinct": words(rng, 20000, 5000),
        "dates 100 distinct": dates(rng, 3000, 100),
        "dates 5000 distinct": dates(rng, 20000, 5000),
        "dates and words": sprinkle(rng, dates(rng, 3000, 800), words(rng, 50, 50), 0.3),
        "dates with missing": sprinkle(rng, dates(rng, 3000, 800), MISSING),
        "words with missing, 20 distinct": sprinkle(rng, words(rng, 3000, 20), MISSING, 0.3),
        "all missing": [MISSING[i % 4] for i in range(200)],
        "empty and blank texts": sprinkle(rng, dates(rng, 2000, 500), ["", " ", "\t", "NaT", "nan", "None", "null"]),
        "one offset": [A] * 300 + dates(rng, 300, 50)[:0] + [A, "word"] * 40,
        "offset and naive": sprinkle(rng, [NAIVE] * 2000, [A], 0.01),
        "naive first, then offset": [NAIVE] * 100 + [A] + [NAIVE] * 100,
        "two offsets": sprinkle(rng, [A] * 2000, [B], 0.01),
        "two offsets, few": [A, B] * 100,
        "offsets among words": sprinkle(rng, words(rng, 2000, 1500), [A, B], 0.01),
        "offsets by dateutil": sprinkle(rng, ["Jan 1 2024 10:00 UTC"] * 500, ["Jan 1 2024 10:00 +0500", "word"], 0.1),
        "resolutions": sprinkle(rng, ["3000-01-01"] * 1000, ["2024-01-01 00:00:00.123456789", "2024-01-01"], 0.2),
        "resolutions and numpy's NaT": sprinkle(rng, ["3000-01-01", "2024-06-01"] * 500, [np.datetime64("NaT", "ns")],
                                                0.01),
        "resolutions, fine first": ["2024-01-01 00:00:00.123456789"] + ["3000-01-01", "2024-01-01"] * 300,
        "now and today": sprinkle(rng, dates(rng, 500, 100), ["now", "today", "Now"], 0.2),
        "non-ASCII words": words(rng, 3000, 1000, "abcdéfghijklmnöpqrstuvwxyzÄ"),
        "non-ASCII dates": sprinkle(rng, dates(rng, 2000, 500), ["15 Mär 2024", "März 15, 2024", "２０２４-01-05"]),
        "lone surrogates": sprinkle(rng, dates(rng, 500, 100), ["\ud800", "x\udfff"]),
        "str subclass": sprinkle(rng, dates(rng, 500, 100), [Text("word"), np.str_("2024-01-05")]),
        "1, 1.0 and True": sprinkle(rng, dates(rng, 1000, 300), [1, 1.0, True, np.int64(1), np.float64(1.0), np.bool_(True)]),
        "numbers among texts": sprinkle(rng, words(rng, 2000, 1500), [7, 3.5, -2, 10**20, 2.0**70, np.int32(3)]),
        "booleans among dates": sprinkle(rng, dates(rng, 1000, 800), [True, False]),
        "time stamps among texts": sprinkle(rng, dates(rng, 1000, 800), [pd.Timestamp("2024-01-01"),
                                                                         pd.Timestamp("2024-01-01", tz="UTC"),
                                                                         dt.datetime(2024, 1, 1), dt.date(2024, 1, 2)]),
        "aware time stamps": [pd.Timestamp("2024-01-01", tz="UTC"), pd.Timestamp("2024-01-01 01:00", tz="+01:00")] * 60,
        "odd missing": sprinkle(rng, dates(rng, 500, 100), [decimal.Decimal("NaN"), np.datetime64("NaT", "s"), np.datetime64("NaT", "ns"),
                                                            np.timedelta64("NaT", "s"), np.float32("nan"), complex("nan")]),
        "other objects": sprinkle(rng, dates(rng, 500, 100), [b"2024-01-01", {"a": 1}, (1, 2), decimal.Decimal("1.5")]),
        "numbers as text": sprinkle(rng, [str(x) for x in rng.integers(0, 10**6, 3000)], ["1e3", " 42 ", "4.0", "1_000",
                                                                                       "٣", "½", "inf", "-nan"]),
        "uuids": [str(__import__("uuid").UUID(int=int(x))) for x in rng.integers(0, 2**62, 500)],
        "e-mails": [f"user{i}@host.example.org" for i in range(500)],
        "capitals": sprinkle(rng, ["ABC", "DÉF", "ÄÖ"] * 300, ["ǅ", "123", "ß"], 0.01),
    }
    typed = {
        "int64": pd.Series(rng.integers(0, 10**9, 2000)),
        "float64 with NaN": pd.Series(np.where(rng.random(2000) < 0.1, np.nan, rng.normal(size=2000))),
        "bool": pd.Series(rng.random(2000) < 0.5),
        "Int64 with NA": pd.Series(pd.array([1, None, 3] * 300, dtype="Int64")),
        "datetime64": pd.Series(pd.to_datetime(["2024-01-01", None, "2024-02-03"] * 300)),
        "datetime64 UTC": pd.Series(pd.to_datetime(["2024-01-01", None] * 300).tz_localize("UTC")),
        "categorical dates": pd.Series(pd.Categorical(dates(rng, 2000, 50))),
        "list of dates": dates(rng, 300, 50),
    }
    return cols, typed


def outcome(fn):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            v = fn()
    except Exception as e:  # the error is part of the outcome
        return f"{type(e).__name__}: {e}"
    return f"{type(v).__name__} {v!r}"


def series_of(cols, typed):
    for name, values in cols.items():
        yield f"{name} / object", pd.Series(values, dtype=object)
        if all(isinstance(v, str) or v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and v != v)
               for v in values):
            for storage in ("str", "string"):
                try:
                    s = pd.Series(values, dtype=storage)
                except Exception:
                    continue
                yield f"{name} / {storage}", s
    for name, s in typed.items():
        yield name, s


def main():
    cols, typed = columns()
    checks = [m.__name__ for m in X.MIXED_DATATYPES_METRICS_REGISTRY]
    for label, s in series_of(cols, typed):
        for check in checks:
            print(f"{label} | {check} | {outcome(lambda: getattr(X, check)(s).value)}")
    print(f"None | proportion_of_invalid_dates | {outcome(lambda: X.proportion_of_invalid_dates(None).value)}")
    print(f"DataFrame | proportion_of_invalid_dates | "
          f"{outcome(lambda: X.proportion_of_invalid_dates(pd.DataFrame({'year': [2024], 'month': [1], 'day': [2]})).value)}")
    scan(cols)


def scan(cols):
    from types import SimpleNamespace as N

    from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
    from quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan import MixedDatatypesMetricScan

    rows = 3000
    frame = pd.DataFrame({name: pd.Series(v[:rows], dtype=object) for name, v in cols.items() if len(v) >= rows})
    frame["y"] = np.arange(len(frame)) % 2
    base = SimpleDatasetBuilder.dataset(features=frame, label="y", register_creation=False)
    # A lower bound no value reaches: every measured value is an issue and shows.
    thresholds = {m.__name__: (1e9, 2e9) for m in X.MIXED_DATATYPES_METRICS_REGISTRY}
    result = MixedDatatypesMetricScan.execute(snapshot=N(dataset=base, comparison_dataset=None), features=None,
                                              thresholds=thresholds)
    with pd.option_context("display.max_rows", None, "display.max_columns", None, "display.width", 250,
                           "display.max_colwidth", 80):
        for issue in result.issues:
            print(f"scan | {issue.feature} | {issue.name} | {issue.metric_value!r}")


if __name__ == "__main__":
    main()
