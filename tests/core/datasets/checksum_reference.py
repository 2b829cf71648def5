"""The dataset checksum written out plainly, row by row, as the reference."""
import hashlib

import numpy as np
import pandas as pd


def reference_hash_columns(row):
    text = "|".join(str(v) for v in row.to_list())
    return int(hashlib.md5(text.encode("utf-8")).hexdigest(), 16)


def reference_hash_pandas_df(df):
    if len(df) == 0:
        return 0
    return sum(map(int, df.apply(reference_hash_columns, axis=1))) & (2**128 - 1)


# Column makers for random frames: every kind of value the checksum must render.
def _ints(rng, n):
    return rng.integers(-(2**62), 2**62, n)


def _small_ints(rng, n):
    return rng.integers(-5, 5, n).astype(rng.choice(["int8", "int16", "int32", "uint8", "uint64"]))


def _floats(rng, n):
    pool = [0.0, -0.0, 1.0, 0.1, 1e16, 1e15 + 0.5, 1e-5, 1.5e-7, 123456.789, 2.5, np.nan, np.inf, -np.inf, 5e-324,
            1.7976931348623157e308, 0.0001, 1e22]
    values = rng.choice(pool, n)
    mask = rng.random(n) < 0.5
    values[mask] = rng.normal(0, 10.0 ** rng.integers(-8, 20), mask.sum())
    return values


def _float32(rng, n):
    return rng.normal(0, 100, n).astype("float32")


def _bools(rng, n):
    return rng.random(n) < 0.5


def _texts(rng, n):
    pool = ["abc", "", "a|b", "héllo", "日本語", "emoji 🙂", "None", "nan", " sp ", "x" * 70]
    return pd.Series([pool[i] for i in rng.integers(0, len(pool), n)], dtype=object)


def _arrow_texts(rng, n):
    return pd.Series(_texts(rng, n).where(rng.random(n) < 0.8, None), dtype="str")


def _na_texts(rng, n):
    storage = rng.choice(["python", "pyarrow"])
    return pd.Series(_texts(rng, n).where(rng.random(n) < 0.8, None), dtype=f"string[{storage}]")


def _mixed(rng, n):
    pool = [1, 2.5, "a", None, True, np.nan, -0.0, 10**30, "ü", 3]
    return pd.Series([pool[i] for i in rng.integers(0, len(pool), n)], dtype=object)


def _times(rng, n):
    unit = rng.choice(["s", "ms", "us", "ns"])
    stamps = rng.integers(-2 * 10**9, 4 * 10**9, n) * 10**9 + rng.choice([0, 1, 500, 123456789, 999000], n)
    values = pd.to_datetime(stamps, unit="ns").astype(f"datetime64[{unit}]")
    return pd.Series(values).where(rng.random(n) < 0.85)


def _aware_times(rng, n):
    return pd.Series(pd.to_datetime(rng.integers(0, 2 * 10**9, n), unit="s", utc=True))


def _nullable(rng, n):
    return pd.Series(pd.array(rng.integers(-100, 100, n), dtype="Int64")).where(rng.random(n) < 0.8)


def _categories(rng, n):
    return pd.Series(pd.Categorical(rng.choice(["lo", "mid", "hi"], n)))


def _durations(rng, n):
    return pd.Series(pd.to_timedelta(rng.integers(0, 10**6, n), unit="s"))


MAKERS = [_ints, _small_ints, _floats, _float32, _bools, _texts, _arrow_texts, _na_texts, _mixed, _times, _aware_times,
          _nullable, _categories, _durations]


def random_frame(rng, rows=None, makers=None):
    n = int(rng.integers(0, 25)) if rows is None else rows
    chosen = makers or [MAKERS[i] for i in rng.integers(0, len(MAKERS), int(rng.integers(1, 5)))]
    return pd.DataFrame({f"c{i}": pd.Series(make(rng, n)).reset_index(drop=True) for i, make in enumerate(chosen)})
