import math

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core import calculation_handlers as ch

h = ch.default_histogram_handler


def reference_edges(e, n, bins, bucket_type):
    """Edges as NumPy gives them: scale_range over the percent scale (last edge the maximum) or percentiles."""
    combined = np.concatenate([e, n])
    scale = np.arange(0, bins + 1) / bins * 100
    if bucket_type == "bins":
        edges = ch.scale_range(scale, combined.min(), combined.max())
        edges[-1] = combined.max()
        return edges
    return np.stack([np.percentile(combined, p) for p in scale])


def reference_parts(e, n, edges):
    return tuple(np.histogram(x, edges)[0] / len(x) if len(x) else [] for x in (e, n))


@pytest.mark.parametrize("dtype", ["float64", "int64", "float32", "int32", "uint8"])
@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
def test_numeric_parts_equal_numpy_on_random_data(dtype, bucket_type):
    rng = np.random.default_rng(abs(hash((dtype, bucket_type))) % 2**32)
    for size_e, size_n in [(1000, 777), (5, 3000), (1, 1)]:
        scale = 1 if dtype == "uint8" else 1000
        e = np.abs(rng.normal(size=size_e) * scale).astype(dtype)
        n = np.abs(rng.standard_t(3, size=size_n) * scale + 2).astype(dtype)
        a, b = h(e, n, bucket_type=bucket_type)
        bins = max(10, round(1 + 3.322 * math.log10(size_e + size_n)))
        ra, rb = reference_parts(e, n, reference_edges(e, n, bins, bucket_type))
        assert len(a) == len(b) == bins
        np.testing.assert_array_equal(a, ra)
        np.testing.assert_array_equal(b, rb)
        # every value is counted: the last bin holds the maximum
        assert math.isclose(sum(a), 1) and math.isclose(sum(b), 1)


def test_breakpoints_equal_numpy_and_win_over_the_bin_count():
    rng = np.random.default_rng(3)
    e, n = rng.normal(size=5000), rng.normal(size=4000)
    edges = [-2.0, -1.0, -0.5, 0.0, 0.0, 0.3, 2.0]
    for number_of_bins in (None, 3):
        a, b = h(e, n, number_of_bins=number_of_bins, breakpoints=edges)
        ra, rb = reference_parts(e, n, np.asarray(edges))
        np.testing.assert_array_equal(a, ra)
        np.testing.assert_array_equal(b, rb)
    with pytest.raises(ValueError, match="monotonically"):
        h(e, n, breakpoints=[0, 2, 1])


def test_worked_examples():
    e, n = np.array([1, 2, 3, 100.0]), np.array([1, 2, 3, 4.0])
    a, b = h(e, n, number_of_bins=2, bucket_type="bins", unrelated="ignored")
    assert list(a) == [0.75, 0.25] and list(b) == [1.0, 0.0]
    a, b = h(e, n, number_of_bins=2, bucket_type="quantiles")
    assert list(a) == [0.5, 0.5] == list(b)
    a, b = h(np.array([7, 8, 7, 9]), np.array([8, 8, 10]), is_categorical=True)
    assert a == [0.5, 0.25, 0.25, 0.0] and b == [0.0, 2 / 3, 0.0, 1 / 3]


@pytest.mark.parametrize("total, bins", [(5, 10), (723, 10), (724, 11), (1448, 12), (2896, 13), (1_000_000, 21)])
def test_derived_bin_count(total, bins):
    e = np.arange(total // 2, dtype=float)
    n = np.arange(total - total // 2, dtype=float)
    assert len(h(e, n)[0]) == bins


@pytest.mark.parametrize("e, n, bins, bucket_type, expected_e, expected_n", [
    # given edges that do not cover the sample: shares divide by the whole length
    ([1.0, 3.0, 5.0], [], None, "bins", [1 / 3, 1 / 3], []),
    # all values equal: everything lands in the last bin
    ([4.0, 4.0], [4.0], 3, "bins", [0.0, 0.0, 1.0], [0.0, 0.0, 1.0]),
    # 0..29: 29 is counted although scale_range's last edge falls just below it
    (list(range(30)), [29], 10, "bins", [0.1] * 10, [0.0] * 9 + [1.0]),
    # an empty expected sample, numeric: edges from the new values alone
    ([], [0.0, 1.0, 2.0, 3.0], 2, "bins", [], [0.5, 0.5]),
])
def test_numeric_edge_cases(e, n, bins, bucket_type, expected_e, expected_n):
    breakpoints = [0, 2, 4] if bins is None else None
    a, b = h(np.asarray(e, dtype=float), np.asarray(n, dtype=float), number_of_bins=bins, bucket_type=bucket_type,
             breakpoints=breakpoints)
    assert list(a) == pytest.approx(expected_e) and list(b) == pytest.approx(expected_n)
    assert isinstance(a, list) if not len(e) else isinstance(a, np.ndarray)


def test_inner_edge_values_count_to_the_right():
    a, _ = h(np.array([0.0, 2.0, 4.0]), np.array([1.0]), breakpoints=[0, 2, 4])
    assert list(a) == [1 / 3, 2 / 3]


@pytest.mark.parametrize("e", [np.array([1.0, np.nan, 3.0]), np.array([1.0, None, 3.0], dtype=object)])
def test_missing_values_are_left_out_of_the_shares(e):
    # the shares are those of the values present: they sum to 1 however many are missing
    n = np.array([2.0, 5.0])
    a, b = h(e, n, breakpoints=[0, 2, 6])
    assert list(a) == [0.5, 0.5] and list(b) == [0.0, 1.0]
    a, b = h(e, n)
    assert sum(a) == pytest.approx(1.0) and sum(b) == pytest.approx(1.0)


@pytest.mark.parametrize("bucket_type", ["quantile", "BINS", None])
def test_unknown_bucket_type_is_refused(bucket_type):
    with pytest.raises(ValueError, match="bucket_type must be 'bins' or 'quantiles'"):
        h(np.array([1.0, 2.0]), np.array([3.0]), number_of_bins=10, bucket_type=bucket_type)


def test_bin_count_must_be_positive():
    with pytest.raises(ValueError, match="at least 1"):
        h(np.array([1.0]), np.array([2.0]), number_of_bins=0)


def test_two_empty_samples_cannot_derive_bins():
    with pytest.raises(ValueError, match="two empty samples"):
        h(np.array([]), np.array([]))
    assert h(np.array([]), np.array([]), breakpoints=[0, 1]) == ([], [])


@pytest.mark.parametrize("e, n", [
    ([3, 1, 3, 2, 1_000_000_007], [2, 9, -5]),             # integers, wide range
    ([1.5, 2.0, 1.5, 0.0], [-0.0, 2.0, 7.25]),              # floats: 0.0 and -0.0 are one value
    ([1, 2, 2], [2.0, 3.0]),                                # ints and floats compare equal
    (["b", "a", "b"], ["c", "a"]),                          # text
    ([True, False, True], [True]),
    (pd.Series(["x", None, "x"]).to_numpy(), np.array(["y"], dtype=object)),
])
def test_categorical_parts_follow_first_occurrence(e, n):
    e, n = np.asarray(e), np.asarray(n)
    a, b = h(e, n, is_categorical=True)
    order = list(dict.fromkeys(list(e) + list(n)))
    assert a == [list(e).count(v) / len(e) for v in order]
    assert b == [list(n).count(v) / len(n) for v in order]


def test_categorical_on_random_data_equals_value_counts():
    rng = np.random.default_rng(11)
    for e, n in [(rng.integers(-3, 40, 5000), rng.integers(0, 50, 3000)),
                 (rng.integers(0, 2**40, 2000), rng.integers(0, 2**40, 100)),
                 (rng.normal(size=300).round(1), rng.normal(size=200).round(1))]:
        a, b = h(e, n, is_categorical=True)
        order = pd.unique(np.concatenate([e, n]))
        ce = pd.Series(e).value_counts().reindex(order, fill_value=0) / len(e)
        cn = pd.Series(n).value_counts().reindex(order, fill_value=0) / len(n)
        assert a == ce.tolist() and b == cn.tolist()


def test_categorical_counts_every_nan_as_one_category():
    a, b = h(np.array([1.0, np.nan, np.nan]), np.array([np.nan, 2.0]), is_categorical=True)
    assert a == [1 / 3, 2 / 3, 0.0] and b == [0.0, 0.5, 0.5]
    a, b = h(np.array([float("nan"), "x", float("nan")], dtype=object), np.array(["x"], dtype=object),
             is_categorical=True)
    assert a == [2 / 3, 1 / 3] and b == [0.0, 1.0]
    a, b = h(np.array([5, 6]), np.array([], dtype=int), is_categorical=True)
    assert a == [0.5, 0.5] and b == []


def test_registries():
    class Frame:
        pass

    class SubFrame(Frame):
        pass

    def first(*args, **kwargs):
        return "first"

    def second(*args, **kwargs):
        return "second"

    ch.register_histogram_handler(Frame, first)
    ch.register_histogram_handler(Frame, second)
    assert ch.get_histogram_calculator(Frame) is second
    assert ch.get_histogram_calculator(SubFrame) is ch.default_histogram_handler

    def ks(a, b):
        return "ks"

    assert ch.proxy_calculation_for_type("ks_2samp", Frame)(ks) is ks
    assert ch.get_calculation_handler("ks_2samp", Frame) is ks
    assert ch.get_calculation_handler("ks_2samp", SubFrame) is None
    assert ch.get_calculation_handler("nothing_registered", Frame) is None
    assert ch.GENERIC_CALCULATION_HANDLERS["nothing_registered"] == {}
    with pytest.raises(TypeError):
        ch.get_calculation_handler("ks_2samp", [])  # unhashable keys fail as in any dict
    assert ch.__doc__ == "Abstract away calculation details"


def test_default_handler_is_looked_up_at_call_time(monkeypatch):
    def replacement(*args, **kwargs):
        return "replacement"

    monkeypatch.setattr(ch, "default_histogram_handler", replacement)
    assert ch.get_histogram_calculator(object) is replacement


def test_scale_range_works_in_place():
    arr = np.arange(0, 5) / 4 * 100
    out = ch.scale_range(arr, 10, 30)
    assert out is arr and list(arr) == [10.0, 15.0, 20.0, 25.0, 30.0]
