import os
import pathlib
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

import quor_lumbrel
from quor_lumbrel.core import utils
from quor_lumbrel.core.utils import (
    abscorrcoef,
    flag_biased_groups,
    guess_cont_cat_col,
    load_obj,
    load_sample,
    safecorrcoef,
    save_obj,
    split_dataset,
)

# ---- correlation helpers ----------------------------------------------------------


@pytest.mark.parametrize("x, y, signed", [
    ([1, 2, 3], [3, 2, 1], -1.0),
    ([1, 1, 1], [1, 2, 3], 0.0),
    ([1, 2, 3], [5, 5, 5], 0.0),
    ([1.0, np.nan, 3.0], [1.0, 2.0, 4.0], 0.0),
    ([np.nan, np.nan], [1, 2], 0.0),
    ([], [], 0.0),
    ([True, False, True], [1, 0, 1], 1.0),
])
def test_correlation_helpers(x, y, signed):
    assert safecorrcoef(x, y) == signed and abscorrcoef(x, y) == abs(signed)
    assert type(safecorrcoef(x, y)) is float


def test_correlation_equals_numpy_on_random_data():
    rng = np.random.default_rng(5)
    for dtype in ("float64", "int64", "float32", "int8"):
        x = (rng.normal(size=2000) * 50).astype(dtype)
        y = (x * 0.3 + rng.normal(size=2000) * 40).astype(dtype)
        expected = np.corrcoef(x, y)[0, 1]
        assert safecorrcoef(x, y) == pytest.approx(expected, rel=1e-12, abs=1e-15)
        assert abscorrcoef(pd.Series(x), -y) == pytest.approx(abs(np.corrcoef(x, -y)[0, 1]), rel=1e-12)
    # constant data in another form, and unequal lengths fail as in NumPy
    assert safecorrcoef(pd.Series([2.0] * 4), [1, 2, 3, 4]) == 0.0
    with pytest.raises(ValueError):
        safecorrcoef([1, 2, 3], [1, 2])
    assert safecorrcoef(np.array(["a", "a"], dtype=object), [1, 2]) == 0.0


# ---- column-kind guess ----------------------------------------------------------------


def frame(rows):
    return pd.DataFrame({"const": np.zeros(rows, dtype="int64"), "text": ["a"] * rows,
                         "small": np.arange(rows).astype("int8"), "flag": np.ones(rows, bool),
                         "kind": pd.Categorical(["x"] * rows), "seq": np.arange(rows, dtype="float32")})


@pytest.mark.parametrize("rows, const_is_categorical", [(999, False), (1000, False), (1001, True)])
def test_guess_on_frames(rows, const_is_categorical):
    df = frame(rows)
    cat, cont = guess_cont_cat_col(df, list(df.columns))
    expected_cat = {"text", "small", "flag", "kind"} | ({"const"} if const_is_categorical else set())
    assert set(cat) == expected_cat and set(cont) == set(df.columns) - expected_cat
    assert cat.dtype.kind == "U" and cont.dtype.kind == "U"


def test_guess_counts_distinct_values_with_nan_once():
    rows = 5000
    values = np.where(np.arange(rows) % 2 == 0, 1.0, np.nan)   # two distinct values: 1.0 and NaN
    many = np.arange(rows) % 5.0                             # five distinct values: ratio exactly 0.001
    df = pd.DataFrame({"values": values, "many": many, "half": np.float16(np.arange(rows) % 2)})
    cat, cont = guess_cont_cat_col(df, ["values", "many", "half"])
    assert set(cat) == {"values", "half"} and set(cont) == {"many"}


def test_guess_on_arrays_and_nothing():
    cat, cont = guess_cont_cat_col(np.array([["a", "b"], ["c", "d"]]), ["x", "y"])
    assert set(cat) == {"x", "y"} and len(cont) == 0
    data = np.column_stack([np.zeros(2000), np.arange(2000.0)])
    cat, cont = guess_cont_cat_col(data, np.array(["zero", "ramp"]))
    assert list(cat) == ["zero"] and list(cont) == ["ramp"]
    cat, cont = guess_cont_cat_col(None, ["x", "y"])
    assert len(cat) == 0 and set(cont) == {"x", "y"}
    with pytest.raises(TypeError):
        guess_cont_cat_col(frame(3))
    with pytest.raises(ZeroDivisionError):
        guess_cont_cat_col(frame(0), list(frame(0).columns))


# ---- row split ------------------------------------------------------------------------


def test_split_matches_two_seeded_cuts():
    rem, test = train_test_split(list(range(100)), test_size=0.2, random_state=42)
    train, val = train_test_split(rem, test_size=0.2 / (1 - 0.2), random_state=42)
    assert split_dataset(range(100), [0.6, 0.2, 0.2], 42) == (tuple(train), tuple(val), tuple(test))
    # the training fraction is never read
    assert split_dataset(range(100), [0.9, 0.2, 0.2], 42) == split_dataset(list(range(100)), (0.5, 0.2, 0.2), 42)


@pytest.mark.parametrize("splits, check", [
    ([0, 1, 0], lambda t, v, s, n: t == s == () and v == tuple(range(n))),
    ([0.7, 0.3, 0], lambda t, v, s, n: s == () and sorted(t + v) == list(range(n))),
    ([0.8, 0, 0.2], lambda t, v, s, n: v == (n - 1,) and sorted(t + s) == list(range(n - 1))),
    ([0.6, 0.2, 0.2], lambda t, v, s, n: sorted(t + v + s) == list(range(n)) and len(s) == 10 and len(v) == 10),
])
def test_split_parts_cover_every_row_once(splits, check):
    n = 50
    parts = split_dataset(pd.DataFrame({"a": range(n)}), splits, 3)
    assert all(isinstance(p, tuple) for p in parts) and check(*parts, n)
    assert parts == split_dataset(range(n), splits, 3)


def test_split_with_too_few_fractions():
    with pytest.raises(IndexError):
        split_dataset(range(10), [0.5, 0.5], 1)


# ---- biased groups ------------------------------------------------------------------------


@pytest.mark.parametrize("group, cutoff, flagged", [
    ({"a": 10, "b": -5, "c": float("nan"), "d": 20, "e": 0}, 0.5, ["d", "a"]),
    ({"a": 10, "b": -5, "c": float("nan"), "d": 20, "e": 0}, 1.0, ["d", "a"]),
    ({"a": 1, "b": 3, "c": 2}, 0.5, ["b"]),
    ({"x": 5, "y": 5}, 0.5, ["x"]),
    ({"a": 3}, 0, []),
    ({}, 0.9, []),
    ({"a": 0, "b": -1.5}, 1, []),
    (pd.Series({"s1": 2.5, "s2": np.nan, "s3": 7.0}), 1.0, ["s3", "s1"]),
])
def test_flag_biased_groups(group, cutoff, flagged):
    assert flag_biased_groups(group, cutoff) == flagged


def test_flag_biased_groups_refuses_text_values():
    with pytest.raises(TypeError):
        flag_biased_groups({"a": "x"}, 0.5)


# ---- pickle files -----------------------------------------------------------------------------


def test_save_and_load_round_trip(tmp_path, monkeypatch):
    out = tmp_path / "out"
    out.mkdir()
    save_obj({"model": [1, 2]}, "model", f"{out}{os.sep}")
    data = (out / "model.pkl").read_bytes()
    assert data[:2] == b"\x80\x04" and pickle.loads(data) == {"model": [1, 2]}
    assert load_obj("model", out) == {"model": [1, 2]}
    with pytest.raises(TypeError):
        load_obj("model", str(out))
    # the folder is a text prefix: without a separator it becomes part of the file name
    monkeypatch.chdir(tmp_path)
    save_obj(1, "model", "out")
    assert (tmp_path / "outmodel.pkl").exists()
    with pytest.raises(TypeError):
        save_obj(1, "model", out)
    with pytest.raises(FileNotFoundError):
        save_obj(1, "model", str(tmp_path / "missing") + os.sep)


def test_failed_dump_keeps_the_old_file(tmp_path):
    prefix = f"{tmp_path}{os.sep}"
    save_obj("old", "model", prefix)
    os.chmod(tmp_path / "model.pkl", 0o640)
    with pytest.raises((pickle.PicklingError, TypeError, AttributeError)):
        save_obj(lambda: None, "model", prefix)
    assert load_obj("model", tmp_path) == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.pkl"]  # no temporary file left behind
    save_obj("new", "model", prefix)
    assert load_obj("model", tmp_path) == "new"
    assert (tmp_path / "model.pkl").stat().st_mode & 0o777 == 0o640  # replacing keeps the file's mode


# ---- sample data ---------------------------------------------------------------------------------


def test_sample_data_path():
    core = pathlib.Path(quor_lumbrel.__path__[0]) / "core"
    assert utils._get_sample_data_path() == core / "sample_data"
    assert utils._get_sample_data_path("db/migrations").parts[-4:] == ("quor_lumbrel", "core", "db", "migrations")


@pytest.mark.parametrize("name", ["credit_applications", "credit_applications.csv"])
def test_shipped_sample_loads_as_a_frame(name):
    df = load_sample(name)
    assert isinstance(df, pd.DataFrame) and len(df) > 100
    assert {"gender", "approved", "credit_score"} <= set(df.columns)
    assert set(df["approved"].unique()) == {0, 1}


@pytest.fixture
def sample_folder(tmp_path, monkeypatch):
    folder = tmp_path / "samples"
    folder.mkdir()
    monkeypatch.setattr(utils, "_get_sample_data_path", lambda folder_name="sample_data": folder)
    return folder


def test_pickle_sample_wins_over_csv(sample_folder):
    (sample_folder / "both.pkl").write_bytes(pickle.dumps({"from": "pickle"}, protocol=4))
    (sample_folder / "both.csv").write_text("a,b\n1,2\n")
    (sample_folder / "sub").mkdir()
    (sample_folder / "sub" / "inner.csv").write_text("a\n1\n")
    assert load_sample("both") == {"from": "pickle"}
    assert load_sample("both.pkl") == {"from": "pickle"}
    assert list(load_sample("both.csv").columns) == ["a", "b"]
    assert list(load_sample("sub/inner").columns) == ["a"]
    with pytest.raises(FileNotFoundError):
        load_sample("missing")


@pytest.mark.parametrize("name", ["../secret", "../secret.pkl", "sub/../../secret", "/etc/passwd", ".", "link"])
def test_names_that_leave_the_sample_folder_are_refused(sample_folder, name):
    (sample_folder.parent / "secret.pkl").write_bytes(pickle.dumps("secret"))
    (sample_folder / "link.pkl").symlink_to(sample_folder.parent / "secret.pkl")
    (sample_folder / "sub").mkdir()
    with pytest.raises(ValueError, match="not a file of the sample data folder"):
        load_sample(name)


def test_other_file_types_are_refused(sample_folder):
    (sample_folder / "notes.txt").write_text("x")
    with pytest.raises(ValueError, match="neither a .pkl nor a .csv"):
        load_sample("notes.txt")


def test_a_replaced_pickle_is_the_one_save_obj_writes_with(tmp_path, monkeypatch):
    dumped = []

    class FakePickle:
        @staticmethod
        def dump(obj, f, protocol):
            dumped.append((obj, protocol))
            f.write(b"fake")

    monkeypatch.setattr(utils, "pickle", FakePickle, raising=False)
    utils.save_obj({"a": 1}, "x", str(tmp_path) + "/")
    assert dumped == [({"a": 1}, 4)] and (tmp_path / "x.pkl").read_bytes() == b"fake"
