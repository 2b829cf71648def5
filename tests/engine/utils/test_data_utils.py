import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.engine.utils.data_utils import guess_num_cat_col, unique_cols_for_dataframe


def as_sets(pair):
    return set(pair[0]), set(pair[1])


@pytest.mark.parametrize("data", [None, [[1, 2], [3, 4]], "text"])
def test_guess_other_values(data):
    assert guess_num_cat_col(data) == ([], [])
    assert guess_num_cat_col() == ([], [])


@pytest.mark.parametrize("rows, expected", [(1000, (set(), {"c"})), (1001, ({"c"}, set()))])
def test_guess_distinct_share_boundary(rows, expected):
    frame = pd.DataFrame({"c": np.zeros(rows, dtype="int64")})
    assert as_sets(guess_num_cat_col(frame)) == expected


def test_guess_element_types():
    n = 5000
    frame = pd.DataFrame({
        "i8": np.arange(n).astype("int8"),
        "b": np.arange(n) % 2 == 0,
        "f32": np.arange(n, dtype="float32"),
        "u": np.arange(n, dtype="uint32"),
        "s": [str(i) for i in range(n)],
    })
    assert as_sets(guess_num_cat_col(frame)) == ({"b"}, {"f32"})


def test_guess_numpy():
    arr = np.column_stack([np.zeros(2000), np.arange(2000, dtype="float64")])
    assert as_sets(guess_num_cat_col(arr, ["a", "b"])) == ({"a"}, {"b"})
    twice = np.zeros((2000, 2))
    cat, num = guess_num_cat_col(twice, ["a", "a"])
    assert cat == ["a"] and num == []
    for bad in (arr, np.zeros((0, 2))):
        with pytest.raises(ValueError, match=r"^No name columns specified\.$"):
            guess_num_cat_col(bad)


@pytest.mark.parametrize("data, names, exc", [
    (pd.DataFrame({"a": pd.Series([], dtype="int64")}), None, ZeroDivisionError),
    (np.zeros((0, 2)), ["a", "b"], ZeroDivisionError),
    (np.zeros(3), ["a"], IndexError),
    (np.zeros((2000, 3)), ["a"], IndexError),
])
def test_guess_failures(data, names, exc):
    with pytest.raises(exc):
        guess_num_cat_col(data, names)


@pytest.mark.parametrize("labels, expected", [
    (["a", "b", "a", "a"], ["a_0", "b", "a_1", "a_2"]),
    (["x", "y"], ["x", "y"]),
    ([], []),
    ([1, "1"], ["1", "1"]),
    ([1, 1.0], ["1_0", "1.0_1"]),
    (["a", "a", "a_0"], ["a_0", "a_1", "a_0"]),
])
def test_unique_cols(labels, expected):
    frame = pd.DataFrame([list(range(len(labels)))] if labels else None,
                         columns=pd.Index(labels, dtype=object) if labels else None)
    assert unique_cols_for_dataframe(frame) == expected


def test_unique_cols_two_level_labels():
    frame = pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("a", 1), ("a", 2)]))
    assert unique_cols_for_dataframe(frame) == ["('a', 1)", "('a', 2)"]
