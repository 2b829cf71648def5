"""Summation, key-slot and hash kernels (src/kernels) against numpy, pandas and xxhash."""
import math

import numpy as np
import pytest
import xxhash

import quor_lumbrel._toolkit_kernels as tk

RNG = np.random.default_rng(7)


@pytest.mark.parametrize("values", [
    np.array([], dtype=float),
    np.array([2.5]),
    np.arange(7, dtype=float) / 3,
    np.arange(8, dtype=float) / 3,
    np.arange(9, dtype=float) / 3,
    RNG.normal(size=128),
    RNG.normal(size=129),
    RNG.normal(size=1000) * 1e6,
    np.array([1.0, np.inf, 2.0]),
    np.array([np.inf, -np.inf]),
    np.array([1e308, 1e308, -1e308]),
    np.array([-0.0, -0.0]),
], ids=lambda v: f"n{len(v)}")
def test_pairwise_sum_equals_numpy_to_the_last_bit(values):
    got, want = tk.pairwise_sum(values), float(np.sum(values))
    assert (math.isnan(got) and math.isnan(want)) or got == want


@pytest.mark.parametrize("values", [
    np.arange(300, dtype=np.int64),
    np.array([True, False, True]),
    np.arange(50, dtype=np.int8),
    np.arange(200, dtype=np.float32) / 7,
    RNG.normal(size=301)[::3],  # strided
])
def test_pairwise_sum_of_other_dtypes_sums_their_float64_values(values):
    assert tk.pairwise_sum(values) == float(np.sum(np.ascontiguousarray(values, dtype=np.float64)))


def expected_slots(values):
    """Slots in order of first appearance, with one key for every NaN and one for 0.0 and -0.0."""
    seen, out = {}, []
    for v in values.tolist():
        key = "nan" if isinstance(v, float) and math.isnan(v) else (0.0 if v == 0 else v)
        out.append(seen.setdefault(key, len(seen)))
    return out


@pytest.mark.parametrize("values", [
    np.array([], dtype=float),
    np.array([3.0]),
    np.array([1.0, np.nan, 1.0, np.nan, -0.0, 0.0, np.inf, -np.inf, np.inf]),
    np.array([np.nan, float("-nan")]),
    np.array([5, -1, 5, 2**62, -1], dtype=np.int64),
    np.array([1, 0, 1, 1], dtype=np.uint8),
    np.array([True, False, True]),
    RNG.integers(0, 1000, size=5000),  # grows its table many times
    RNG.normal(size=3000).round(1),
], ids=lambda v: f"{v.dtype}-{len(v)}")
def test_hash_slots_number_values_in_order_of_first_appearance(values):
    assert tk.hash_slots(values).tolist() == expected_slots(values)


def test_hash_slots_agree_with_pandas_factorize_without_missing_values():
    import pandas as pd
    values = RNG.integers(-50, 50, size=2000)
    assert tk.hash_slots(values).tolist() == pd.factorize(values)[0].tolist()


@pytest.mark.parametrize("size", [0, 1, 3, 4, 7, 8, 31, 32, 33, 63, 64, 100, 1000])
@pytest.mark.parametrize("seed", [0, 1, 2**64 - 1])
def test_xxh64_equals_the_reference_digest(size, seed):
    data = bytes(RNG.integers(0, 256, size=size, dtype=np.uint8))
    assert tk.xxh64_hex(data, seed) == xxhash.xxh64(data, seed=seed).hexdigest()


@pytest.mark.parametrize("call", [
    lambda big: tk.pairwise_sum(big["floats"]),
    lambda big: tk.hash_slots(big["ints"]),
    lambda big: tk.xxh64_hex(big["bytes"]),
], ids=["pairwise_sum", "hash_slots", "xxh64"])
def test_kernels_let_other_threads_run(call, ran_beside):
    big = {"floats": RNG.normal(size=4_000_000), "ints": RNG.integers(0, 1000, size=4_000_000),
           "bytes": bytes(64_000_000)}
    assert ran_beside(lambda: call(big)) > 0
