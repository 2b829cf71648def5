"""The native column layer against numpy and pandas.

`quor_lumbrel._toolkit_columns` runs small loops over `ql::Column` (mask,
values, sums, texts); every column of a random frame of every dtype, missing
values included, must read as numpy and pandas read it.
"""
import gc

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

import quor_lumbrel._toolkit_columns as tc

N = 257
RNG = np.random.default_rng(7)


def _holes(values, missing):
    """values with every seventh-ish cell replaced by `missing`."""
    out = list(values)
    for i in RNG.choice(len(out), size=len(out) // 7, replace=False):
        out[i] = missing
    return out


def _words(n):
    alphabet = list("abcxyz") + ["é", "ß", "日本", "🙂", " "]
    return ["".join(RNG.choice(alphabet, size=RNG.integers(0, 6))) for _ in range(n)]


def random_frame():
    stamps = pd.Timestamp("2024-02-29") + pd.to_timedelta(RNG.integers(-10**6, 10**6, N), unit="s")
    ints = RNG.integers(-1000, 1000, N)
    return pd.DataFrame({
        "float64": RNG.normal(size=N),
        "float64_nan": _holes(RNG.normal(size=N), np.nan),
        "float32_nan": np.array(_holes(RNG.normal(size=N), np.nan), dtype="float32"),
        "int8": ints.astype("int8"),
        "int16": ints.astype("int16"),
        "int32": ints.astype("int32"),
        "int64": ints,
        "uint8": RNG.integers(0, 255, N).astype("uint8"),
        "uint64": RNG.integers(0, 2**62, N).astype("uint64"),
        "bool": RNG.random(N) < 0.5,
        "Int64": pd.array(_holes(ints.tolist(), None), dtype="Int64"),
        "Float64": pd.array(_holes(RNG.normal(size=N).tolist(), None), dtype="Float64"),
        "boolean": pd.array(_holes((RNG.random(N) < 0.5).tolist(), None), dtype="boolean"),
        "datetime_ns": pd.Series(_holes(stamps, pd.NaT), dtype="datetime64[ns]"),
        "datetime_us": pd.Series(_holes(stamps, pd.NaT), dtype="datetime64[us]"),
        "datetime_tz": pd.Series(_holes(stamps, pd.NaT), dtype="datetime64[us]").dt.tz_localize("Europe/Paris",
                                                                                               nonexistent="shift_forward",
                                                                                               ambiguous="NaT"),
        "timedelta": pd.Series(_holes(stamps - stamps[0], pd.NaT)),
        "str": pd.Series(_holes(_words(N), None), dtype="str"),
        "string_python": pd.Series(_holes(_words(N), None), dtype=pd.StringDtype("python")),
        "string_pyarrow": pd.Series(_holes(_words(N), None), dtype=pd.StringDtype("pyarrow")),
        "large_string_arrow": pd.Series(_holes(_words(N), None), dtype=pd.ArrowDtype(pa.large_string())),
        "string_arrow": pd.Series(_holes(_words(N), None), dtype=pd.ArrowDtype(pa.string())),
        "object_str": pd.Series(_holes(_holes(_holes(_words(N), None), np.nan), pd.NA), dtype=object),
        "object_mixed": pd.Series(_holes([1, "a", 2.5, (1, 2)] * (N // 4) + [3], pd.NaT), dtype=object),
        "category": pd.Series(pd.Categorical(_holes(RNG.choice(["lo", "mid", "hi"], N), None))),
        "category_int": pd.Series(pd.Categorical(_holes(RNG.integers(0, 300, N).tolist(), None))),
        "int64_pyarrow": pd.Series(_holes(ints.tolist(), None), dtype="int64[pyarrow]"),
    })


FRAME = random_frame()
KINDS = {
    "float64": "float", "float64_nan": "float", "float32_nan": "float", "int8": "int", "int16": "int",
    "int32": "int", "int64": "int", "uint8": "uint", "uint64": "uint", "bool": "bool", "Int64": "int",
    "Float64": "float", "boolean": "bool", "datetime_ns": "datetime", "datetime_us": "datetime",
    "datetime_tz": "datetime", "timedelta": "timedelta", "str": "string", "string_python": "string",
    "string_pyarrow": "string", "large_string_arrow": "string", "string_arrow": "string",
    "object_str": "string", "object_mixed": "object", "category": "category", "category_int": "category",
    "int64_pyarrow": "object",
}

NO_HOLES = {"float64", "int8", "int16", "int32", "int64", "uint8", "uint64", "bool"}


def sources(name):
    """The same column as a Series, an Index and (when numpy-typed) a numpy array."""
    s = FRAME[name]
    yield s
    yield pd.Index(s)
    if isinstance(s.dtype, np.dtype):
        yield s.to_numpy()


@pytest.mark.parametrize("name", list(KINDS))
def test_every_dtype_reads_as_pandas_reads_it(name):
    assert set(KINDS) == set(FRAME.columns)
    for src in sources(name):
        s = FRAME[name]
        info = tc.describe(src)
        assert (info["kind"], info["size"]) == (KINDS[name], len(s))
        missing = s.isna().to_numpy()
        assert missing.any() == (name not in NO_HOLES)  # the frame exercises missing cells
        np.testing.assert_array_equal(tc.mask(src), missing)
        kept = ~missing
        if info["kind"] in ("float", "int", "uint", "bool"):
            expected = s.to_numpy(dtype=s.dtype.numpy_dtype if hasattr(s.dtype, "numpy_dtype") else s.dtype,
                                  na_value=0)
            np.testing.assert_array_equal(tc.values(src)[kept], expected[kept])
            assert tc.total(src) == pytest.approx(expected[kept].astype("float64").sum(), rel=1e-5)
        elif info["kind"] in ("datetime", "timedelta"):
            expected = s.array.asi8 if hasattr(s.array, "asi8") else s.to_numpy().view("i8")
            np.testing.assert_array_equal(tc.values(src), expected)
            assert info["unit"] == np.datetime_data(s.dtype.base if hasattr(s.dtype, "base") else s.dtype)[0]
            assert info["tz"] == getattr(s.dtype, "tz", None)
        elif info["kind"] == "string":
            expected = [None if m else v for v, m in zip(s.tolist(), missing)]
            assert tc.texts(src) == expected
            lengths = s.str.len().to_numpy(dtype="float64", na_value=-1)
            np.testing.assert_array_equal(tc.text_lengths(src), lengths)
        elif info["kind"] == "category":
            np.testing.assert_array_equal(tc.values(src), s.cat.codes.to_numpy())
            assert info["categories"].equals(s.cat.categories)
        else:
            with pytest.raises(TypeError, match="no fixed-width numbers"):
                tc.values(src)


@pytest.mark.parametrize("name, buffer", [
    ("float64_nan", lambda s: s.to_numpy()),
    ("int8", lambda s: s.to_numpy()),
    ("bool", lambda s: s.to_numpy()),
    ("Int64", lambda s: s.array._data),
    ("datetime_tz", lambda s: s.array.asi8),
    ("timedelta", lambda s: s.array.asi8),
    ("category", lambda s: s.array.codes),
])
def test_fixed_width_columns_are_read_in_place(name, buffer):
    s = FRAME[name]
    assert tc.describe(s)["address"] == buffer(s).ctypes.data


def test_arrow_text_is_read_from_the_arrow_buffers():
    for name in ("str", "string_pyarrow", "large_string_arrow", "string_arrow"):
        assert tc.describe(FRAME[name])["arrow"], name
    assert not tc.describe(FRAME["object_str"])["arrow"]


@pytest.mark.parametrize("make", [
    lambda: pa.chunked_array([["a", None], [], ["b", "ccc", None]]),
    lambda: pa.array(["x", None, "yé", "z"]).slice(1),
    lambda: pa.array(["x", None, "yé", "z"], type=pa.large_string()).slice(1, 2),
    lambda: pa.chunked_array([["inline", None], ["more than twelve bytes é", "", "x" * 40]], type=pa.string_view()),
    lambda: pa.array(["a", "more than twelve bytes", None, "b"], type=pa.string_view()).slice(1),
    lambda: pd.Series(pd.arrays.ArrowExtensionArray(pa.chunked_array([["a", None], ["b", "ccc", None]]))).iloc[1:],
    lambda: pd.Series(["p", None, "q", "r"], dtype="str").iloc[::-1].iloc[1:],
])
def test_chunked_and_sliced_arrow_text(make):
    src = make()
    expected = src.to_pylist() if hasattr(src, "to_pylist") else [None if pd.isna(v) else v for v in src.tolist()]
    assert tc.describe(src)["kind"] == "string"
    assert tc.texts(src) == expected
    np.testing.assert_array_equal(tc.mask(src), [v is None for v in expected])


@pytest.mark.parametrize("arr", [
    np.arange(20, dtype="float64")[::3],
    np.arange(20, dtype="int32")[::-2],
    np.arange(10, dtype=">i8"),
    np.arange(10, dtype="float16") / 3,
    np.arange(12, dtype="int16").reshape(3, 4)[:, 1],
], ids=["step", "reversed", "big-endian", "half", "column-of-2d"])
def test_numpy_layouts(arr):
    np.testing.assert_array_equal(tc.values(arr), arr.astype(arr.dtype.newbyteorder("=")) if arr.dtype.itemsize > 2
                                  else arr.astype("float32") if arr.dtype.kind == "f" else arr)
    assert tc.total(arr) == pytest.approx(float(arr.astype("float64").sum()), rel=1e-3)


@pytest.mark.parametrize("bad", [np.zeros((2, 2)), object(), 42])
def test_unreadable_inputs_raise_type_error(bad):
    with pytest.raises(TypeError):
        tc.describe(bad)


def test_results_own_their_memory():
    s = pd.Series(np.arange(5.0))
    out = tc.values(s)
    assert not np.shares_memory(out, s.to_numpy())
    assert out.base is not None and not isinstance(out.base, np.ndarray)
    del s
    gc.collect()
    np.testing.assert_array_equal(out, np.arange(5.0))
    mask = tc.mask(pd.Series([1.0, None]))
    assert mask.dtype == np.bool_ and mask.tolist() == [False, True]


def test_view_keeps_the_source_alive_while_the_loop_runs():
    # The source is a temporary made by the call: its buffers must outlive the loop.
    assert tc.texts(pd.Series(["a", None, "b"], dtype="str").iloc[1:]) == [None, "b"]
    assert tc.total(pd.Series([1, 2, None], dtype="Int64") * 2) == 6


def odd_missing_cells():
    """Object cells that pandas' isna counts as missing beyond None, NaN, NA and NaT, with present look-alikes."""
    from decimal import Decimal
    nan = float("nan")
    return [
        Decimal("NaN"), Decimal("sNaN"), Decimal("1.5"), Decimal("-0"),
        np.datetime64("NaT", "s"), np.datetime64("NaT", "D"), np.datetime64("2024-01-01"),
        np.timedelta64("NaT", "s"), np.timedelta64(3, "s"),
        np.float32("nan"), np.float32(1.0), np.float16("nan"), np.longdouble("nan"), np.float64("nan"),
        complex(nan, 0), complex(0, nan), complex(1, 2), np.complex64(complex(0, nan)), np.complex128(1),
        None, nan, pd.NA, pd.NaT, "text", 7, True, frozenset({1}),
    ]


@pytest.mark.parametrize("make", [
    lambda cells: pd.Series(cells, dtype=object),
    lambda cells: pd.Index(cells, dtype=object),
    lambda cells: np.array(cells, dtype=object),
])
def test_object_cells_are_missing_as_pandas_isna_says(make):
    cells = odd_missing_cells()
    expected = []
    for c in cells:  # pandas raises on comparing a signalling NaN; it is a NaN all the same
        try:
            expected.append(bool(pd.isna(c)))
        except ArithmeticError:
            expected.append(True)
    assert expected.count(True) == 16
    np.testing.assert_array_equal(tc.mask(make(cells)), expected)


def test_complex_arrays_are_missing_where_pandas_says():
    values = np.array([1 + 2j, complex(float("nan"), 1), 3j, complex(0, float("nan"))])
    np.testing.assert_array_equal(tc.mask(values), pd.isna(values))
