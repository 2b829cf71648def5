"""Cost of a native column view against `Series.to_numpy()`, measured in one run.

A view reads the column's buffers in place; `to_numpy()` is the cheapest way
Python code reaches the same values (a copy for nullable, tz-aware, Arrow and
categorical columns). The view times include the call into the extension.

    PYTHONPATH=build/dev-build/dev python bench/bench_column_views.py
"""
import timeit

import numpy as np
import pandas as pd

import quor_lumbrel._toolkit_columns as tc


def columns(n):
    rng = np.random.default_rng(0)
    floats = rng.normal(size=n)
    floats[::7] = np.nan
    ints = pd.array(rng.integers(0, 1000, n), dtype="Int64")
    ints[::7] = pd.NA
    stamps = pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 10**7, n), unit="s"))
    words = pd.Series(rng.choice(["alpha", "beta", "gamma", None], n), dtype="str")
    return {
        "float64": pd.Series(floats),
        "Int64": pd.Series(ints),
        "datetime tz": stamps.dt.tz_localize("UTC"),
        "str (arrow)": words,
        "category": words.astype("category"),
        "object str": words.astype(object),
    }


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    print(f"{'column':14} {'rows':>9} {'view us':>10} {'to_numpy us':>12} {'ratio':>7}")
    for n in (1_000, 1_000_000):
        number = 2000 if n <= 1000 else 5
        for name, s in columns(n).items():
            view = best(lambda: tc.length(s), number)
            base = best(lambda: s.to_numpy(), number)
            print(f"{name:14} {n:>9} {view * 1e6:>10.1f} {base * 1e6:>12.1f} {view / base:>7.2f}")
    print()
    print(f"{'loop':30} {'rows':>9} {'native us':>10} {'pandas us':>12} {'ratio':>7}")
    n = 1_000_000
    cols = columns(n)
    for label, native, python in [
        ("sum, float64 with NaN", lambda: tc.total(cols["float64"]), lambda: cols["float64"].sum()),
        ("sum, Int64 with NA", lambda: tc.total(cols["Int64"]), lambda: cols["Int64"].sum()),
        ("missing mask, str (arrow)", lambda: tc.mask(cols["str (arrow)"]), lambda: cols["str (arrow)"].isna()),
        ("text lengths, str (arrow)", lambda: tc.text_lengths(cols["str (arrow)"]),
         lambda: cols["str (arrow)"].str.len()),
    ]:
        a, b = best(native, 5), best(python, 5)
        print(f"{label:30} {n:>9} {a * 1e6:>10.1f} {b * 1e6:>12.1f} {a / b:>7.2f}")


if __name__ == "__main__":
    main()
