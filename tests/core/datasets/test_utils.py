import hashlib
import json
import math
from collections import Counter

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from quor_lumbrel.core.datasets import DatasetSegment, calculate_conditional_probs
from quor_lumbrel.core.datasets.utils import (
    Cache,
    PdEncoder,
    calculate_conditionals_from_counter,
    calculate_histogram_bin_breakpoints,
    detect_mixed_types,
    ensure_mutual_exclusion,
    guess_cont_cat_col,
    hash_columns,
    hash_pandas_df,
    split_dataset,
    str_index,
)

from .checksum_reference import MAKERS, random_frame, reference_hash_columns, reference_hash_pandas_df

# ---- dataset checksum ---------------------------------------------------------------


def md5(text):
    return int(hashlib.md5(text.encode()).hexdigest(), 16)


@pytest.mark.parametrize(
    "frame, expected",
    [
        (pd.DataFrame({"s": ["abc"]}), 0x900150983CD24FB0D6963F7D28E17F72),
        (pd.DataFrame({"s": ["abc", "abc"]}), 0x2002A13079A49F61AD2C7EFA51C2FEE4),
        (pd.DataFrame({"s": []}), 0),
        (pd.DataFrame({"i": [1, 2, 3], "s": list("abc")}), 0xF21771FAF252A1A9D9E30E97760B88A8),
        (pd.DataFrame({"i": [1], "f": [2.5]}), md5("1.0|2.5")),
        (pd.DataFrame({"i": [1], "j": [2]}), md5("1|2")),
        (pd.DataFrame({"i": [1], "f": [2.5], "s": ["a"]}), md5("1|2.5|a")),
        (pd.DataFrame({"f": [np.nan], "o": pd.Series([None], dtype=object)}), md5("nan|None")),
        (pd.DataFrame({"b": [True, False]}), (md5("True") + md5("False")) % 2**128),
        (pd.DataFrame({"t": pd.to_datetime(["2020-01-01"])}), md5("2020-01-01 00:00:00")),
    ],
)
def test_checksum_of_known_frames(frame, expected):
    assert hash_pandas_df(frame) == expected


def test_checksum_ignores_row_order_index_and_labels_but_not_value_kinds():
    f = pd.DataFrame({"i": [1, 2, 3], "s": list("abc")})
    assert hash_pandas_df(f) == hash_pandas_df(f.iloc[::-1]) == hash_pandas_df(f.set_axis([7, 8, 9]))
    assert hash_pandas_df(f.rename(columns={"i": "k"})) == hash_pandas_df(f)
    ints = pd.DataFrame({"i": [1, 2]})
    assert hash_pandas_df(ints) != hash_pandas_df(ints.astype(float))
    mixed = pd.DataFrame({"i": [1], "f": [2.5]})
    assert hash_pandas_df(mixed) == hash_pandas_df(mixed.astype(float))


@pytest.mark.parametrize("seed", range(12))
def test_checksum_equals_the_row_recipe_on_random_frames(seed):
    rng = np.random.default_rng(seed)
    for _ in range(25):
        frame = random_frame(rng)
        assert hash_pandas_df(frame) == reference_hash_pandas_df(frame), frame.dtypes.to_dict()


@pytest.mark.parametrize("make", MAKERS, ids=lambda m: m.__name__)
def test_checksum_equals_the_row_recipe_for_each_kind_alone_and_twice(make):
    rng = np.random.default_rng(7)
    for makers in ([make], [make, make]):
        frame = random_frame(rng, rows=40, makers=makers)
        assert hash_pandas_df(frame) == reference_hash_pandas_df(frame)


def test_checksum_of_floats_reads_as_python_repr():
    rng = np.random.default_rng(3)
    values = np.concatenate([rng.normal(0, 1, 300) * 10.0 ** rng.integers(-300, 300, 300),
                             rng.integers(-(10**17), 10**17, 100).astype(float)])
    frame = pd.DataFrame({"f": values})
    assert hash_pandas_df(frame) == sum(md5(repr(float(v))) for v in values) % 2**128


def float_cases():
    """About a million doubles where shortest digits go wrong: every bit pattern's kind, decimal edges."""
    rng = np.random.default_rng(11)
    bits = rng.integers(0, 2**64, 400_000, dtype=np.uint64).view(np.float64)
    subnormal = (rng.integers(1, 2**52, 50_000, dtype=np.uint64)).view(np.float64)
    wide = rng.normal(0, 1, 300_000) * 10.0 ** rng.integers(-320, 300, 300_000)
    whole = rng.integers(-(2**53), 2**53, 100_000).astype(float)
    powers = np.array([float(f"1e{k}") for k in range(-323, 309)])
    edges = np.array([float(f"{m}e{k}") for k in (-5, -4, -3, 14, 15, 16, 17) for m in (1, 9.999999999999999, 5, 1.5)])
    near = np.concatenate([powers, edges])
    near = np.concatenate([near, np.nextafter(near, 0), np.nextafter(near, np.inf), -near])
    limits = np.array([5e-324, 1e-323, 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308,
                       2.0**-1022, 2.0**-1074 * 3, 2.0**53, 2.0**53 + 2, 2.0**63, 2.0**64, 9007199254740993.0,
                       0.1, 0.2, 0.3, 1 / 3, 2 / 3, 123456789012345678.0, 1e23, 8.41e21, 5.0e-324 * 7])
    small_digits = rng.integers(1, 10**6, 100_000) / 10.0 ** rng.integers(0, 8, 100_000)
    return np.concatenate([bits, subnormal, wide, whole, near, limits, small_digits])


def test_checksum_renders_a_million_floats_as_python_repr():
    # Shortest round-trip digits against repr() itself; a failing chunk is narrowed to its first value.
    values = float_cases()
    values = values[np.isfinite(values)]
    chunk = 50_000
    for start in range(0, len(values), chunk):
        part = values[start:start + chunk]
        expected = sum(md5(repr(float(v))) for v in part) % 2**128
        if hash_pandas_df(pd.DataFrame({"f": part})) != expected:
            wrong = next(v for v in part if hash_pandas_df(pd.DataFrame({"f": [v]})) != md5(repr(float(v))))
            pytest.fail(f"{float(wrong)!r} renders otherwise")


@pytest.mark.parametrize("columns", [
    {"f": np.array([1.5, -0.0, np.nan]), "i": np.array([2**62, -3, 0])},           # ints read as floats
    {"u": np.array([2**64 - 1, 0, 7], dtype="uint64"), "i": np.array([-1, 0, 1])},  # uint64 and int64 meet as floats
    {"a": np.array([1, 2, 3], dtype="int8"), "b": np.array([-5, 6, 7], dtype="int32")},
    {"a": np.array([1, 200, 3], dtype="uint8"), "b": np.array([5, 6, 2**40], dtype="uint64")},
    {"h": np.array([0.1, 1e4, -2.5], dtype="float16"), "g": np.array([0.1, 3e38, 1e-7], dtype="float32")},
    {"g": np.array([0.1, 3e38, np.inf], dtype="float32"), "s": np.array([-7, 8, 9], dtype="int16")},
    {"b": np.array([True, False, True]), "c": np.array([False, False, True])},
    {"b": np.array([True, False, True]), "f": np.array([0.5, 1e300, -1e-300])},     # bools and floats: objects
])
def test_checksum_of_number_columns_in_their_common_dtype(columns):
    # Each column is read from its own values and converted alone; one block, several blocks,
    # a slice of rows and a subset of columns all read as the row recipe does.
    frame = pd.DataFrame(columns)
    wide = pd.concat([frame] * 3, axis=1, ignore_index=True)
    wide[len(wide.columns)] = frame.iloc[:, 0].to_numpy()  # one more block
    for f in (frame, wide, wide.iloc[::2], wide.iloc[:, ::-2], frame.iloc[:, :1]):
        assert hash_pandas_df(f) == reference_hash_pandas_df(f), f.dtypes.to_dict()


def test_checksum_of_rows_without_columns_and_row_digest():
    assert hash_pandas_df(pd.DataFrame(index=range(3))) == reference_hash_pandas_df(pd.DataFrame(index=range(3)))
    row = pd.DataFrame({"i": [1], "s": ["é|x"], "t": pd.to_datetime(["2021-03-04 05:06:07.5"])}).iloc[0]
    assert hash_columns(row) == reference_hash_columns(row) == md5("1|é|x|2021-03-04 05:06:07.500000")


def test_checksum_of_timestamps_outside_four_digit_years():
    stamps = np.array(["0500-01-01T00:00:00", "12000-03-04T05:06:07", "1969-12-31T23:59:59", "NaT"],
                      dtype="datetime64[s]")
    for frame in (pd.DataFrame({"t": stamps}), pd.DataFrame({"t": stamps, "i": [1, 2, 3, 4]})):
        assert hash_pandas_df(frame) == reference_hash_pandas_df(frame)


def test_checksum_across_digest_block_boundaries():
    texts = ["x" * n for n in range(0, 140)] + ["é" * n for n in range(20, 40)]
    frame = pd.DataFrame({"s": texts})
    assert hash_pandas_df(frame) == sum(md5(t) for t in texts) % 2**128


def test_checksum_of_a_frame_large_enough_to_be_split_over_threads():
    # rows of mixed lengths (one to several digest blocks), digested in parallel row ranges
    rng = np.random.default_rng(9)
    frame = pd.DataFrame(rng.normal(size=(6000, 90)) * 10.0 ** rng.integers(-3, 9, 90))
    frame[5] = np.where(rng.random(6000) < 0.2, np.nan, frame[5])
    expected = sum(md5("|".join(repr(float(v)) for v in row)) for row in frame.to_numpy()) % 2**128
    assert hash_pandas_df(frame) == expected


def test_checksum_of_text_that_utf8_cannot_encode_digests_its_surrogates_own_bytes():
    """A lone surrogate has no UTF-8 form: its row is digested with the surrogate's three bytes, which no
    UTF-8 text holds, and every other row keeps its digest."""
    def digest(text):
        return int(hashlib.md5(text.encode("utf-8", "surrogatepass")).hexdigest(), 16)

    good = pd.DataFrame({"s": ["a", "é", "b|c", None], "n": [1, 2.5, 3, 4]}, dtype=object)
    bad = pd.DataFrame({"s": ["x\ud800", "\udcff", "\ud83d\ude00\udc00"], "n": [4, 5, 6]}, dtype=object)
    both = pd.concat([good, bad], ignore_index=True)
    assert hash_pandas_df(good) == reference_hash_pandas_df(good)
    assert hash_pandas_df(both) == (reference_hash_pandas_df(good) + digest("x\ud800|4") + digest("\udcff|5")
                                    + digest("\ud83d\ude00\udc00|6")) % 2**128
    assert hash_columns(both.iloc[5]) == digest("\udcff|5")
    assert hash_pandas_df(pd.DataFrame({"s": ["\ud800"]}, dtype=object)) == digest("\ud800")


# ---- labels and JSON --------------------------------------------------------------------


@pytest.mark.parametrize(
    "index, use_int_bins, text",
    [(pd.Interval(0, 5), True, "2"), (pd.Interval(2, 5), True, "4"), (pd.Interval(0, 10), True, "5"),
     (pd.Interval(1.005, 2), False, "1.0"), (pd.Interval(1 / 3, 1), False, "0.33"), (pd.Interval(3, 4), False, "3"),
     (7, False, "7"), ("a", True, "a")],
)
def test_str_index(index, use_int_bins, text):
    assert str_index(index, use_int_bins) == text


def test_pd_encoder_writes_timestamps_and_refuses_others():
    frame = pd.DataFrame({"t": pd.to_datetime(["2021-03-04 05:06:07"]), "u": [pd.NaT]})
    doc = json.dumps(frame.to_dict(orient="records"), cls=PdEncoder)
    assert json.loads(doc) == [{"t": "2021-03-04 05:06:07", "u": "NaT"}]
    assert json.dumps(pd.Timestamp("2021-01-01", tz="UTC"), cls=PdEncoder) == '"2021-01-01 00:00:00+00:00"'
    with pytest.raises(TypeError):
        json.dumps({1, 2}, cls=PdEncoder)


# ---- LRU cache -------------------------------------------------------------------------


def test_cache_recency_and_bound():
    c = Cache(2, [("a", 1), ("b", 2), ("c", 3)])
    assert list(c) == ["b", "c"] and c.maxlen == 2
    assert c["b"] == 2
    c["d"] = 4
    assert list(c) == ["b", "d"]
    c["b"] = 5
    assert list(c) == ["d", "b"] and c["b"] == 5
    assert "d" in c and list(c) == ["b", "d"]
    assert "zz" not in c and list(c) == ["b", "d"]
    with pytest.raises(KeyError):
        c["zz"]
    del c["b"]
    c["e"] = 6
    assert list(c) == ["d", "e"] and c.popitem() == ("d", 4)
    big = Cache()
    for i in range(33):
        big[i] = i
    assert len(big) == 32 and 0 not in big and 32 in big


@pytest.mark.parametrize("bound, outcome", [(0, KeyError), (None, None), (-1, None)])
def test_cache_degenerate_bounds(bound, outcome):
    c = Cache(bound)
    if outcome:
        with pytest.raises(outcome):
            c["a"] = 1
        assert len(c) == 0
    else:
        for i in range(50):
            c[i] = i
        assert len(c) == 50


@pytest.mark.parametrize("items, error", [([1], TypeError), ([(1, 2, 3)], ValueError), ([(1,)], ValueError)])
def test_cache_refuses_items_that_are_not_pairs(items, error):
    with pytest.raises(error):
        Cache(4, items)


# ---- histogram bin breakpoints ------------------------------------------------------------


class Stub:
    """Reads like a dataset to the breakpoints: counts, extremes and a pooled deviation."""

    def __init__(self, n, lo, hi, sd=1.0, backend="pandas"):
        self.number_of_samples, self.lo, self.hi, self.sd = n, lo, hi, sd
        self.calls = []

    def feature_combined_std(self, other_dataset, name, dataset_segment=DatasetSegment.ALL, mask=""):
        self.calls.append("std")
        return self.sd

    def feature_min(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        self.calls.append("min")
        return self.lo

    def feature_max(self, name, dataset_segment=DatasetSegment.ALL, mask=""):
        self.calls.append("max")
        return self.hi


def test_scott_and_rice_edges():
    base = Stub(600, 0, 8, 2.0)
    e = calculate_histogram_bin_breakpoints(base_dataset=base, comparison_dataset=Stub(400, 1, 10, 2.0), feature_name="x")
    nb = 10 / (3.49 * 2.0 / 1000**0.3333333333333333)
    expected = np.arange(0, nb + 1) / nb
    expected *= 10
    expected += 0
    assert np.array_equal(e, expected) and len(e) == 16 and abs(e[-1] - 10.47) < 1e-9
    assert base.calls == ["std", "max", "min"]
    for n, bins in [(8, 4), (27, 6), (100, 10), (200, 12), (1000, 20), (1001, 21)]:
        edges = calculate_histogram_bin_breakpoints(Stub(n - 1, 0, 1), Stub(1, 0, 1), "x", method="rice")
        assert len(edges) == bins + 1 and edges[0] == 0 and edges[-1] == 1


@pytest.mark.parametrize("method", ["scott", "RICE", "other", 3, None])
def test_only_exact_rice_selects_rice(method):
    e = calculate_histogram_bin_breakpoints(Stub(5, 3, 3, 0.0), Stub(5, 3, 3, 0.0), "x", method)
    assert list(e) == [3.0, 3.0] and e.dtype == float


def test_undefined_deviation_gives_one_bin():
    e = calculate_histogram_bin_breakpoints(Stub(5, -1, 2, float("nan")), Stub(5, 0, 4, float("nan")), "x")
    assert list(e) == [-1.0, 4.0]


@pytest.mark.parametrize(
    "lo, hi", [(float("nan"), float("nan")), (0.0, float("inf")), (float("-inf"), 1.0), (float("nan"), 3.0)]
)
@pytest.mark.parametrize("method", ["scott", "rice"])
def test_missing_or_infinite_columns_are_refused_clearly(lo, hi, method):
    with pytest.raises(ValueError, match="Cannot compute histogram bins for feature x: its values are missing or infinite"):
        calculate_histogram_bin_breakpoints(Stub(5, lo, hi), Stub(5, 0.0, 1.0), "x", method)


# ---- conditional probabilities -------------------------------------------------------------


@pytest.fixture
def make_dataset(dataset_class):
    def make(f, y, categorical, target_categorical=True, extra=None):
        x = pd.DataFrame({"f": f, **(extra or {})})
        names = list(x.columns)
        return dataset_class(
            x_train=x, y_train=pd.Series(y, name="target"), feature_names=names,
            categorical_features=names if categorical else [], continuous_features=[] if categorical else names,
            target_categorical=target_categorical)

    return make


def test_conditional_probabilities_of_categories_and_bins(make_dataset):
    b, c = calculate_conditional_probs(make_dataset(list("aabb"), [0, 1, 1, 1], True),
                                       make_dataset(list("abc"), [0, 0, 1], True))["f"]
    assert np.array_equal(b, [[0.5, 0, 0], [0.5, 1, 0]]) and np.array_equal(c, [[1, 1, 0], [0, 0, 1]])
    b, c = calculate_conditional_probs(make_dataset([1, 2, 3, 4], [0, 0, 1, 1], False),
                                       make_dataset([5, 6], [1, 0], False), number_of_bins=2)["f"]
    assert np.allclose(b, [[2 / 3, 0], [1 / 3, 1]]) and np.array_equal(c, [[0, 0.5], [0, 0.5]])
    b, c = calculate_conditional_probs(make_dataset(np.arange(20.0), [0, 1] * 10, False),
                                       make_dataset(np.arange(100.0, 104), [1] * 4, False))["f"]
    assert b.shape == c.shape == (2, 10) and np.array_equal(c[:, :8], np.zeros((2, 8)))
    one = calculate_conditional_probs(make_dataset([1.0, 2.0, 3.0], [0, 1, 1], False),
                                      make_dataset([1.0], [0], False), number_of_bins=1)["f"][0]
    assert np.allclose(one, [[1 / 3], [2 / 3]])


def test_conditional_probabilities_pad_binned_targets_so_both_matrices_align(make_dataset):
    rng = np.random.default_rng(0)
    base = make_dataset(list("ab" * 50), rng.normal(0, 1, 100), True, target_categorical=False)
    comparison = make_dataset(list("ab" * 5), rng.normal(5, 0.1, 10), True, target_categorical=False)
    b, c = calculate_conditional_probs(base, comparison, number_of_bins=4)["f"]
    assert b.shape == c.shape == (4, 2)
    # The comparison targets lie above every base value: all in the top bin.
    assert np.array_equal(c, [[0, 0], [0, 0], [0, 0], [1, 1]])


@pytest.mark.parametrize("base_f, comparison_f, categorical, base_m, comparison_m", [
    # Missing values are one class, ordered after the present ones.
    (["a", None, "b", None], ["a", None], True, [[1, 0, 0.5], [0, 1, 0.5]], [[1, 0, 0], [0, 0, 1]]),
    ([1.0, np.nan, 2.0, np.nan], [1.0, np.nan], True, [[1, 0, 0.5], [0, 1, 0.5]], [[1, 0, 0], [0, 0, 1]]),
    (["a", np.nan, "b", "b"], ["a", "b"], True, [[1, 0.5, 0], [0, 0.5, 1]], [[1, 0, 0], [0, 1, 0]]),
    # Binned: edges from the present values, missing rows in a bin before the others.
    ([1.0, np.nan, 2.0, 3.0], [1.0, 2.0], False, [[0, 1, 0.5], [1, 0, 0.5]], [[0, 1, 0], [0, 0, 1]]),
])
def test_conditional_probabilities_with_missing_feature_values(make_dataset, base_f, comparison_f, categorical,
                                                              base_m, comparison_m):
    y = [0, 1, 1, 0]
    b, c = calculate_conditional_probs(make_dataset(base_f, y, categorical),
                                       make_dataset(comparison_f, y[:len(comparison_f)], categorical),
                                       number_of_bins=2)["f"]
    assert np.array_equal(b, base_m) and np.array_equal(c, comparison_m)


def test_conditional_probabilities_follow_the_base_features(make_dataset):
    base = make_dataset(list("ab"), [0, 1], True, extra={"g": [1.0, 2.0]})
    comparison = make_dataset(list("ba"), [1, 0], True, extra={"g": [1.0, 2.0]})
    result = calculate_conditional_probs(base, comparison, 2)
    assert list(result) == ["f", "g"]
    base.categorical_features = ["f"]
    assert calculate_conditional_probs(base, comparison, 2)["g"][0].shape == (2, 2)


def test_conditionals_from_counter_against_plain_counts():
    rng = np.random.default_rng(1)
    t = list(rng.choice(["x", "y", "z"], 500))
    f = list(rng.integers(0, 6, 500))
    tc, fc = Counter(t), Counter(f)
    fc[99] = 0
    m = calculate_conditionals_from_counter(tc, fc, t, f)
    ts, fs = sorted(tc), sorted(fc)
    expected = np.zeros((3, 7))
    for a, b in zip(t, f):
        expected[ts.index(a), fs.index(b)] += 1
    expected /= len(t)
    for j, k in enumerate(fs):
        freq = fc[k] / len(f)
        expected[:, j] = expected[:, j] / freq if freq > 0 else 0
    assert np.array_equal(m, expected)
    with pytest.raises(ValueError):
        calculate_conditionals_from_counter(tc, fc, ["w"], [1])
    with pytest.raises(IndexError):
        calculate_conditionals_from_counter(tc, fc, ["x", "y"], [1])


# ---- typing, splitting, exclusion -----------------------------------------------------------


def test_column_guess():
    assert list(guess_cont_cat_col(pd.DataFrame({"k": [7] * 1000}), ["k"])[1]) == ["k"]
    assert list(guess_cont_cat_col(pd.DataFrame({"k": [7] * 1001}), ["k"])[0]) == ["k"]
    cat, cont = guess_cont_cat_col(pd.DataFrame({0: [1.5, 2.5], 1: ["a", "b"]}), [0, 1, 9])
    assert set(cat) == {"1"} and set(cont) == {"0", "9"}
    cat, cont = guess_cont_cat_col(data=np.array([["a", "b"], ["c", "d"]]), names_col=["p", "q"])
    assert set(cat) == {"p", "q"} and len(cont) == 0
    with pytest.raises(ZeroDivisionError):
        guess_cont_cat_col(pd.DataFrame({"k": []}), ["k"])


def test_mixed_types():
    frame = pd.DataFrame({"m": [1, "a"], "f": [1.5, "a"], "ok": [1, 2]})
    assert detect_mixed_types(frame) == ["m"]
    assert detect_mixed_types(pd.Series([1, "a"])) == ["None"]
    assert detect_mixed_types(pd.Series([1, 2.5], dtype=object, name="s")) == ["s"]
    assert detect_mixed_types(pd.DataFrame({"a": [1]})) == []


def test_mutual_exclusion_removes_in_place():
    others = [["a", "b", "a"], ["c"]]
    assert ensure_mutual_exclusion(["a"], others) is None
    assert others == [["b", "a"], ["c"]]
    with pytest.raises(AttributeError):
        ensure_mutual_exclusion(["c"], [["x"], ("c",)])


@pytest.mark.parametrize("new, others, expected", [
    # a name given twice takes out two occurrences, the first ones
    (["a", "a"], [["a", "b", "a", "a"]], [["b", "a"]]),
    # the names left keep their order, in every list, and the given list is untouched
    (["c", "x"], [list("abcde"), list("cxc"), []], [list("abde"), ["c"], []]),
    # numpy text scalars are the same names as their str
    ([np.str_("b")], [["a", "b"]], [["a"]]),
    # unhashable names fall back to searching the lists
    ([["u"]], [[["u"], "v"]], [["v"]]),
    # unhashable entries of the other lists are no names of the new list
    (["v"], [[["u"], "v"]], [[["u"]]]),
])
def test_mutual_exclusion_keeps_the_semantics_of_one_removal_per_name(new, others, expected):
    given = list(new)
    held = [o for o in others]
    ensure_mutual_exclusion(new, others)
    assert others == expected and new == given and all(a is b for a, b in zip(others, held))


def test_mutual_exclusion_on_wide_lists_is_exact():
    names = [f"c{i}" for i in range(20_000)]
    other = list(names)
    ensure_mutual_exclusion(names[::2], [other])
    assert other == names[1::2]


def test_split_dataset():
    tr, va, te = split_dataset(list(range(10)), (0.6, 0.2, 0.2), 42)
    rem, te0 = train_test_split(list(range(10)), test_size=0.2, random_state=42)
    tr0, va0 = train_test_split(rem, test_size=0.25, random_state=42)
    assert (tr, va, te) == (tuple(tr0), tuple(va0), tuple(te0))
    assert split_dataset(list(range(10)), (0.1, 0.2, 0.2), 42) == (tr, va, te)
    assert split_dataset([0] * 10, (0.8, 0, 0.2), 1)[1] == (9,)
    assert split_dataset([0] * 5, (0, 1, 0), None) == ((), (0, 1, 2, 3, 4), ())
    tr, va, te = split_dataset([0] * 10, (0.8, 0.2, 0.0), 3)
    assert (len(tr), len(va), te) == (8, 2, ())
