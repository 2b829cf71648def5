import json
import threading

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from quor_lumbrel.core.config import quor_config
from quor_lumbrel.core.datasets.builders import SimpleDatasetBuilder
from quor_lumbrel.core.datasets.builders import SimpleDatasetBuilder as B
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import DatasetError
from quor_lumbrel.core.datasets.pandas import SimplePandasDataset

from ..checksum_reference import reference_hash_pandas_df


def sklearn_parts(n, splits, seed):
    """Row positions of the three parts, drawn by scikit-learn itself."""
    rest, test = train_test_split(list(range(n)), test_size=splits[2], random_state=seed)
    train, valid = train_test_split(rest, test_size=splits[1] / (1 - splits[2]), random_state=seed)
    return train, valid, test


def positions(part):
    """The frames below hold their own row position in column "a"."""
    return part["a"].astype(int).tolist()


def whole(n=20):
    x = pd.DataFrame({"a": np.arange(float(n)), "g": list("xy") * (n // 2)})
    return x, pd.Series([0, 1] * (n // 2), name="t")


def part(n, seed):
    r = np.random.default_rng(seed)
    return pd.DataFrame({"a": r.normal(size=n), "b": r.choice(list("xy"), n), "p": r.integers(0, 2, n),
                         "t": r.integers(0, 2, n)})


# ---- state, splits, kinds ---------------------------------------------------------------------


def test_new_builder_state_is_fresh_and_setters_chain():
    b, other = B(), B()
    assert (b.name, b.target_name, b.prediction_name, b.splits) == ("", "", None, ())
    assert not hasattr(b, "random_seed") and b.target_data.dtype == "int64" and b.training_prediction is None
    assert b.feature_names is not other.feature_names and b.training_data is not other.training_data
    frame = pd.DataFrame({"a": [1]})
    assert b.add_name("n").add_feature_training_data(frame) is b
    assert b.training_data is frame and b.feature_data.empty   # the per-part and whole-data fields are apart
    column = frame["a"]
    assert b.add_prediction_training_data(training_data=column).training_prediction is column


@pytest.mark.parametrize("ratios, stored", [
    ((0.6, 0.2, 0.2), (0.6, 0.2, 0.2)),
    ((60, 20, 20), (0.6, 0.2, 0.2)),
    ((0.7, 0.2, 0.1), (0.7000000000000001, 0.20000000000000004, 0.10000000000000002)),
    ((0.8, 0.2, 0.0), (0.8, 0.2, 0.0)),
])
def test_split_ratios_are_normalised_unless_they_add_up_to_one(ratios, stored):
    assert B().add_train_test_valid_splits(ratios, 7).splits == stored


@pytest.mark.parametrize("ratios, error", [((0.0, 0.0, 0.0), ZeroDivisionError), ((0.25, 0.25), ValueError)])
def test_split_ratios_that_cannot_be_stored_leave_the_builder_unchanged(ratios, error):
    b = B().add_train_test_valid_splits((60, 20, 20), 5)
    with pytest.raises(error):
        b.add_train_test_valid_splits(ratios, 9)
    assert (b.splits, b.random_seed) == ((0.6, 0.2, 0.2), 5)
    assert b.reset().splits == () and b.random_seed == 5


def test_newest_kind_declaration_takes_its_names_from_the_others():
    b = B().add_feature_names(list("abcd"))
    cat = b.categorical_features
    b.add_categorical_features(["a"])
    assert b.categorical_features is cat and cat == ["a"] and set(b.continuous_features) == {"b", "c", "d"}
    b.add_id_features(["d"]).add_date_features(["c"])
    assert b.continuous_features == ["b"]
    b.add_continuous_features(["a"])
    assert b.continuous_features == ["a"] and b.categorical_features == ["b"]
    b.add_id_features([])
    assert "d" not in b.categorical_features + b.continuous_features + b.id_features
    with pytest.raises(DatasetError) as e:
        b.add_date_features(["a", "y"])
    assert str(e.value) == "The features {'y'} are not in the set" and b.date_features == ["c"]


# ---- build ------------------------------------------------------------------------------------


def test_build_splits_whole_data_as_scikit_learn_does_and_leaves_the_builder_alone():
    x, y = whole()
    preds = pd.Series(np.arange(20) % 3, name="p")
    b = (B().add_feature_names(["a", "g"]).add_target_name("t").add_feature_data(x).add_target_data(y)
         .add_prediction_name("p").add_prediction_data(preds).add_categorical_features(["g"])
         .add_train_test_valid_splits())
    expected = sklearn_parts(20, (0.6, 0.2, 0.2), 2)
    for ds in (b.build(), b.build()):
        assert type(ds) is SimplePandasDataset
        got = [positions(ds.features_training), positions(ds.features_validation), positions(ds.features_testing)]
        assert got == [list(p) for p in expected]
        assert ds.prediction_testing.tolist() == [i % 3 for i in expected[2]]
        assert ds.target_validation.tolist() == [i % 2 for i in expected[1]]
    assert b.training_data.empty and b.name == "" and b.splits == (0.6, 0.2, 0.2)


def test_build_with_no_testing_share_gives_an_empty_testing_part_with_the_columns():
    x, y = whole(10)
    ds = (B().add_feature_names(["a", "g"]).add_target_name("t").add_feature_data(x).add_target_data(y)
          .add_categorical_features(["g"]).add_train_test_valid_splits((0.8, 0.2, 0.0)).build())
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (8, 2, 0)
    assert list(ds.features_testing.columns) == ["a", "g"]


def mixed_whole(n):
    r = np.random.default_rng(n)
    x = pd.DataFrame({"f": r.normal(size=n), "i": r.integers(-5, 5, n), "s": r.choice(["p", "q", None], n),
                      "c": pd.Categorical(r.choice(list("uvw"), n)), "d": pd.date_range("2024-01-01", periods=n),
                      "b": r.random(n) < 0.5, "m": np.where(r.random(n) < 0.3, np.nan, r.normal(size=n))})
    return x, pd.Series(r.integers(0, 2, n), name="t")


@pytest.mark.parametrize("n, ratios", [(50, (0.6, 0.2, 0.2)), (40, (0.8, 0.2, 0.0)), (30, (0.0, 1.0, 0.0)),
                                       (25, (0.5, 0.0, 0.5))])
def test_built_frames_equal_the_parts_stacked_by_the_dataset(n, ratios):
    # The builder hands the dataset its parts already stacked; a dataset given
    # the same parts by the caller stacks them itself: the same frames and checksums.
    x, y = mixed_whole(n)
    b = (B().add_feature_names(list(x.columns)).add_target_name("t").add_feature_data(x).add_target_data(y)
         .add_categorical_features(["s", "c", "b"]).add_date_features(["d"]).add_train_test_valid_splits(ratios))
    built = b.build()
    where = [positions_of(built, x, k) for k in ("training", "validation", "testing")]
    given = SimplePandasDataset(
        x_train=x.iloc[where[0]], y_train=y.iloc[where[0]], x_valid=x.iloc[where[1]], y_valid=y.iloc[where[1]],
        x_test=x.iloc[where[2]], y_test=y.iloc[where[2]], feature_names=list(x.columns),
        categorical_features=built.categorical_features, continuous_features=built.continuous_features,
        date_features=["d"], target_name="t")
    for field in ("_all_features", "_all_data", "_all_training", "_all_validation", "_all_testing", "_x_train",
                  "_x_valid", "_x_test", "_all_target"):
        pd.testing.assert_frame_equal(pd.DataFrame(getattr(built, field)), pd.DataFrame(getattr(given, field)))
    assert built.checksum == given.checksum and built.overall_checksum == given.overall_checksum


def numeric_whole(n, kinds):
    """Whole data whose rows the builder digests on helper threads while it takes the parts."""
    r = np.random.default_rng(n)
    makers = {
        "float": lambda: r.normal(size=n) * 10.0 ** r.integers(-8, 20),
        "special": lambda: r.choice([np.nan, np.inf, -np.inf, -0.0, 0.0, 5e-324, 1e16, 1e-5, 0.0001], n),
        "int": lambda: r.integers(-(2**62), 2**62, n),
        "int8": lambda: r.integers(-100, 100, n).astype("int8"),
        "uint64": lambda: r.integers(0, 2**63, n).astype("uint64") * 2,
        "float32": lambda: r.normal(size=n).astype("float32"),
        "bool": lambda: r.random(n) < 0.5,
        "text": lambda: pd.Series(r.choice(["p", "q|r", "é", None], n), dtype="string[pyarrow]"),
    }
    x = pd.DataFrame({f"{k}{i}": makers[k]() for i, k in enumerate(kinds)})
    x.insert(0, "f", np.arange(float(n)) + 0.5)  # unique values tell each row's position
    return x, pd.Series(r.integers(0, 3, n), name="t"), pd.Series(r.normal(size=n), name="p")


@pytest.mark.parametrize("kinds", [
    ["float", "special"],                 # one float block: read in place
    ["float", "int", "int8", "bool"],      # a float common dtype over int and bool columns: read column by column
    ["int", "int8"],                       # ints only
    ["uint64", "int"],                     # int64 and uint64 meet as floats
    ["float32", "int8"],                   # narrower numbers widened alone
    ["bool"],
    ["text", "text"],                      # arrow-backed text: read without the interpreter
])
@pytest.mark.parametrize("n, ratios", [(6000, (0.6, 0.2, 0.2)), (45, (0.8, 0.2, 0.0)), (30, (0.0, 1.0, 0.0))])
def test_checksums_worked_out_while_splitting_equal_those_of_the_parts(kinds, n, ratios):
    # Whole data of plain columns is digested on helper threads per part while the
    # rows are taken; a dataset given the same parts hashes them itself.
    x, y, p = numeric_whole(n, kinds)
    b = (B().add_feature_names(list(x.columns)).add_target_name("t").add_prediction_name("p").add_feature_data(x)
         .add_target_data(y).add_prediction_data(p).add_train_test_valid_splits(ratios)
         .add_categorical_features([c for c in x.columns if c.startswith("text")])
         .add_continuous_features([c for c in x.columns if not c.startswith("text")]))
    built = b.build()
    where = [positions_of(built, x, k) for k in ("training", "validation", "testing")]
    given = SimplePandasDataset(
        x_train=x.iloc[where[0]], y_train=y.iloc[where[0]], prediction_train=p.iloc[where[0]],
        x_valid=x.iloc[where[1]], y_valid=y.iloc[where[1]], prediction_valid=p.iloc[where[1]],
        x_test=x.iloc[where[2]], y_test=y.iloc[where[2]], prediction_test=p.iloc[where[2]],
        feature_names=list(x.columns), categorical_features=built.categorical_features,
        continuous_features=built.continuous_features, target_name="t", prediction_name="p")
    assert built.checksum == given.checksum and built.overall_checksum == given.overall_checksum
    assert set(built.checksum) == {f"{k}_{s}" for k in ("x", "y", "prediction") for s in ("train", "valid", "test")}
    parts = {"train": built.features_training, "valid": built.features_validation, "test": built.features_testing}
    for key, frame in parts.items():
        assert int(built.checksum[f"x_{key}"], 16) == reference_hash_pandas_df(frame.iloc[:200]) or len(frame) > 200
    # the same builder builds again to the same sums
    assert b.build().checksum == built.checksum


def test_builds_on_several_threads_at_once_keep_their_own_checksums():
    # Each build offers its parts' sums to its own dataset constructor while other threads' builds withdraw
    # and add offers: a constructor still takes its own, or hashes its parts itself, and never crashes.
    rounds = 40

    def frame(seed):
        r = np.random.default_rng(seed)
        x = pd.DataFrame({"a": r.normal(size=300), "b": r.normal(size=300)})
        return x.assign(t=(x.a > 0).astype(int))

    frames = [frame(i) for i in range(4)]
    alone = [SimpleDatasetBuilder.dataset(features=x, label="t", register_creation=False).checksum for x in frames]
    errors, together = [], [[] for _ in frames]
    start = threading.Barrier(len(frames))

    def build(i):
        try:
            start.wait()
            for _ in range(rounds):
                together[i].append(SimpleDatasetBuilder.dataset(features=frames[i], label="t",
                                                                register_creation=False).checksum)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=build, args=(i,)) for i in range(len(frames))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert all(sums == [alone[i]] * rounds for i, sums in enumerate(together))


def test_a_failing_checksum_still_fails_the_build():
    # A value whose str() fails makes the checksum fail: the build raises it, as before.
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    x = pd.DataFrame({"f": np.arange(30.0), "s": pd.Series(["ok"] * 29 + [Unprintable()], dtype=object)})
    b = (B().add_feature_names(["f", "s"]).add_target_name("t").add_feature_data(x)
         .add_target_data(pd.Series(np.arange(30) % 2, name="t")).add_categorical_features(["s"])
         .add_train_test_valid_splits((0.6, 0.2, 0.2)))
    with pytest.raises(RuntimeError, match="no text"):
        b.build()
    # the next build of plain data is not handed sums of the failed one
    good, y, _ = numeric_whole(30, ["float"])
    ds = (B().add_feature_names(list(good.columns)).add_target_name("t").add_feature_data(good).add_target_data(y)
          .add_continuous_features(list(good.columns)).add_train_test_valid_splits((0.6, 0.2, 0.2)).build())
    assert int(ds.checksum["x_train"], 16) == reference_hash_pandas_df(ds.features_training)


def positions_of(ds, x, part):
    """Positions in `x` of a part's rows, told by the unique floats of column "f"."""
    at = {v: i for i, v in enumerate(x["f"])}
    return [at[v] for v in getattr(ds, f"features_{part}")["f"]]


@pytest.mark.parametrize("fill", [
    lambda b: b,
    lambda b: b.add_feature_data(whole()[0]).add_target_data(whole()[1]),           # no ratios: nothing split
    lambda b: b.add_target_training_data(pd.Series([1, 0])),                          # targets alone do not count
])
def test_build_without_feature_rows_is_refused(fill):
    with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\.$"):
        fill(B().add_feature_names(["a", "g"])).build()


@pytest.mark.parametrize("field, what", [("target_data", "target values"), ("prediction_data", "prediction values")])
def test_build_refuses_whole_columns_of_another_length(field, what):
    x, y = whole()
    b = (B().add_feature_names(["a", "g"]).add_target_name("t").add_feature_data(x).add_target_data(y)
         .add_categorical_features(["g"]).add_train_test_valid_splits())
    setattr(b, field, pd.Series(range(25)))
    with pytest.raises(DatasetError, match=rf"^Expecting 20 {what} for the feature data but 25 were added\.$"):
        b.build()


def test_build_takes_per_part_data_when_nothing_is_split():
    x, y = whole()
    b = (B().add_feature_names(["a", "g"]).add_target_name("t").add_categorical_features(["g"])
         .add_train_test_valid_splits()                                    # ratios without whole data: ignored
         .add_feature_training_data(x.iloc[:12]).add_target_training_data(y.iloc[:12])
         .add_feature_validation_data(x.iloc[12:]).add_target_validation_data(y.iloc[12:]))
    ds = b.build()
    assert positions(ds.features_training) == list(range(12)) and positions(ds.features_validation) == list(range(12, 20))
    # A training part alone makes a dataset: the parts never given get its columns.
    only = B().add_feature_names(["a", "g"]).add_target_name("t").add_categorical_features(["g"])
    ds = only.add_feature_training_data(x).add_target_training_data(y).build()
    assert ds.number_of_training_samples == 20 and list(ds.features_testing.columns) == ["a", "g"]


# ---- from_dataframe / from_nparray ------------------------------------------------------------


def frame(n):
    return pd.DataFrame({"num": [str(i) for i in range(n)], "g": (["u", "v"] * n)[:n], "t": [i % 2 for i in range(n)]})


def test_from_dataframe_converts_a_copy_and_guesses_kinds():
    src = frame(2000)
    b = B.from_dataframe(src)
    assert type(b) is B and b.target_name == "t" and b.feature_names == ["num", "g"]
    assert b.feature_data["num"].dtype.kind == "i" and src.equals(frame(2000))
    assert list(b.categorical_features) == ["g"] and list(b.continuous_features) == ["num"]
    assert b.target_categorical is False and b.splits == (0.6, 0.2, 0.2) and b.random_seed == 2
    assert B.from_dataframe(frame(2001)).target_categorical is True        # 2 values in 2001 rows: below 0.001


def test_from_dataframe_with_kinds_dates_and_prediction():
    d = pd.DataFrame({"w": ["2024-01-02", "bad", "2024-03-04"], "i": [1, 2, 3], "v": [1.0, 2.0, 3.0],
                      "p": ["a", "a", "b"], "t": ["a", "b", "a"]})
    cats = ["t", "v"]
    b = B.from_dataframe(d, target_feature="t", prediction_feature="p", cat_features=cats, id_features=["i"],
                         date_features=["w"], convert_date_cols=True, datetime_format="%Y-%m-%d", dataset_name="n")
    assert cats == ["t", "v"] and b.target_categorical and b.categorical_features == ["v"]
    assert (b.id_features, b.date_features, b.continuous_features, b.name) == (["i"], ["w"], [], "n")
    assert b.feature_data["w"].isna().tolist() == [False, True, False] and b.prediction_data.tolist() == ["a", "a", "b"]


@pytest.mark.parametrize("x, kw, message", [
    (frame(10), {"target_feature": "zz"}, "Target feature zz not present in dataframe."),
    (frame(10), {"prediction_feature": "p"}, "Prediction feature p not present in dataframe."),
    (pd.DataFrame([[1, 2, 3]], columns=list("aat")), {}, "Duplicate columns in dataframe: ['a']."),
    (frame(10), {"cat_features": ["zz"]}, "Categorical features specified that are not present in dataframe: ['zz']."),
])
def test_from_dataframe_messages(x, kw, message):
    with pytest.raises(DatasetError) as e:
        B.from_dataframe(x, **kw)
    assert str(e.value) == message


def test_from_nparray_names_the_columns():
    arr = np.column_stack([np.arange(10.0), np.arange(10.0) % 2])
    b = B.from_nparray(arr, ["a", "t"], random_seed=4)
    assert b.feature_names == ["a"] and b.target_name == "t" and b.random_seed == 4
    with pytest.raises(DatasetError, match=r"^The number of feature names does not match the number of columns in the provided array\.$"):
        B.from_nparray(arr, ["a"])


# ---- split frames -----------------------------------------------------------------------------


def test_from_split_dataframes_keeps_the_parts():
    b = B.from_split_dataframes(part(100, 0), part(20, 1), part(50, 2), target_feature="t", prediction_feature="p")
    assert b.feature_names == ["a", "b"] and (b.target_name, b.prediction_name) == ("t", "p") and b.splits == ()
    assert [len(b.training_data), len(b.validation_data), len(b.test_data), len(b.test_prediction)] == [100, 20, 50, 50]
    assert b.test_data.index.tolist() == list(range(50)) and list(b.categorical_features) == ["b"]
    assert b.test_data["a"].tolist() == part(50, 2)["a"].tolist()
    ds = b.build()
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (100, 20, 50)


def test_validation_frame_alone_with_a_numeric_last_label():
    v = pd.DataFrame({"a": [1.0, 2.0, 3.0], 7: [0, 1, 0]})
    b = B.from_split_dataframes(validation=v)
    assert b.target_name == "7" and b.training_data.empty and list(b.training_data.columns) == ["a"]
    assert b.feature_data.empty and len(b.validation_data) == 3


def test_parts_in_another_column_order_follow_the_training_order():
    b = B.from_split_dataframes(part(10, 0), part(5, 1)[["t", "p", "b", "a"]], target_feature="t")
    assert b.feature_names == ["a", "b", "p"] and b.validation_data["a"].tolist() == part(5, 1)["a"].tolist()


@pytest.mark.parametrize("args, message", [
    ((part(5, 0), part(5, 1).assign(x=1)), "Validation dataframe contains columns not in training dataframe"),
    ((part(5, 0), None, part(5, 1).drop(columns="b")), "Testing dataframe contains columns not in training dataframe"),
    # Same number of columns, one label swapped: refused rather than stacked into missing values.
    ((part(5, 0), part(5, 1).rename(columns={"b": "c"})), "Validation dataframe contains columns not in training dataframe"),
    ((None, part(5, 0), part(5, 1).rename(columns={"b": "c"})), "Testing dataframe contains columns not in validation dataframe"),
    ((part(5, 0), None, pd.DataFrame([[1, 2, 3, 4]], columns=list("aapt"))), "Duplicate columns in testing dataframe: ['a']."),
    ((), "No feature data provided."),
    ((part(0, 0), part(0, 1)), "No feature data provided."),
])
def test_from_split_dataframes_messages(args, message):
    with pytest.raises(DatasetError) as e:
        B.from_split_dataframes(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("kw, message", [
    ({"target_feature": "y"}, "Target feature y not present in dataframes."),
    ({"prediction_feature": "y"}, "Prediction feature y not present in dataframe."),
    ({"id_features": ["t"], "target_feature": "t"}, "The features {'t'} are not in the set"),
])
def test_from_split_dataframes_name_checks(kw, message):
    with pytest.raises(DatasetError) as e:
        B.from_split_dataframes(part(10, 0), **kw)
    assert str(e.value) == message


def test_from_split_nparrays_checks_every_width_and_uses_the_calling_class():
    class Derived(B):
        pass

    names = ["a", "b", "t"]
    arrays = [np.arange(12.0).reshape(4, 3), np.arange(6.0).reshape(2, 3), np.arange(6.0).reshape(2, 3)]
    b = Derived.from_split_nparrays(*arrays, feature_names=names)
    assert type(b) is Derived and b.target_name == "t" and len(b.validation_data) == 2
    for widths, which in [((3, 3, 4), "testing"), ((3, 2, 4), "validation")]:
        bad = [np.zeros((2, w)) for w in widths]
        with pytest.raises(DatasetError, match=f"columns in the {which} array\\.$"):
            B.from_split_nparrays(*bad, feature_names=names)


# ---- dataset / datasets -----------------------------------------------------------------------


@pytest.fixture
def xy():
    return pd.DataFrame({"a": np.arange(10.0), "g": list("xy") * 5, "t": [0, 1] * 5})


@pytest.fixture
def config_file(tmp_path):
    path = tmp_path / "run.json"
    path.write_text(json.dumps({"dataset": {"random_seed": 3, "label": "t"}}))
    return str(path)


def test_dataset_splits_eight_two_nothing_with_seed_two(xy):
    ds = B.dataset(features=xy, label="t")
    assert type(ds) is SimplePandasDataset and ds.target_name == "t"
    assert (ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples) == (8, 2, 0)
    assert positions(ds.features_validation) == train_test_split(list(range(10)), test_size=0.2, random_state=2)[1]
    joined = B.dataset(features=xy.drop(columns="t"), target=xy[["t"]])
    assert joined.target_name == "t" and list(joined.feature_names) == ["a", "g"]


@pytest.mark.parametrize("kw, message", [
    ({"label": "t"}, "Columns ['m'] of your dataframe contain mixed types.Please fix this before creating a pandas dataset."),
    ({"target": pd.DataFrame({"u": [1, "a"] * 5})},
     "Columns ['u'] contain mixed types.Please fix this before creating a pandas dataset."),
])
def test_dataset_refuses_mixed_types(xy, kw, message):
    features = xy.assign(m=[1, "a"] * 5) if "label" in kw else xy
    with pytest.raises(ValueError) as e:
        B.dataset(features=features, **kw)
    assert str(e.value) == message


def test_dataset_and_datasets_fill_left_out_arguments_from_the_configuration(xy, config_file):
    y = pd.DataFrame({"t": [0, 1] * 5, "u": np.arange(10.0)})
    valid = lambda seed: train_test_split(list(range(10)), test_size=0.2, random_state=seed)[1]
    with quor_config(config_file):
        assert positions(B.dataset(features=xy).features_validation) == valid(3)
        assert positions(B.dataset(features=xy, random_seed=2).features_validation) == valid(2)
        v = B.datasets(validation_features=xy.drop(columns="t"), validation_target=y)
        assert v.target_name == "t" and (v.number_of_training_samples, v.number_of_validation_samples) == (0, 10)
        assert B.datasets(validation_features=xy.drop(columns="t"), validation_target=y, label=None).target_name == "u"


def test_datasets_pairs_rows_by_position_and_always_builds_the_plain_dataset(xy):
    class Derived(B):
        pass

    target = xy["t"].set_axis(range(100, 110))                         # other row labels: paired by position
    ds = Derived.datasets(training_features=xy.drop(columns="t"), training_target=target.to_frame())
    assert type(ds) is SimplePandasDataset and ds.target_training.tolist() == [0, 1] * 5


@pytest.mark.parametrize("kw, message", [
    ({"validation_target": pd.DataFrame({"t": [1]})}, "No validation features provided for validation target."),
    ({"testing_features": pd.DataFrame({"m": [1, "a"]})},
     "Columns ['m'] of your testing dataframe contain mixed types.Please fix this before creating a pandas dataset."),
    ({"training_features": pd.DataFrame({"a": [1.0, 2.0]}), "training_target": pd.DataFrame({"t": [1, "a"]})},
     "Columns ['t'] of your training target dataframe contain mixed types.Please fix this before creating a pandas dataset."),
])
def test_datasets_messages(kw, message):
    with pytest.raises(ValueError) as e:
        B.datasets(**kw)
    assert str(e.value) == message


# ---- plain builder basics -------------------------------------------------------------------


def test_new_builder_state():
    b = SimpleDatasetBuilder()
    assert b.feature_data.empty and b.target_data.dtype == "int64" and b.prediction_data is None
    assert (b.name, b.target_name, b.prediction_name, b.splits) == ("", "", None, ())
    assert not hasattr(b, "random_seed")
    other = SimpleDatasetBuilder()
    assert b.categorical_features is not other.categorical_features
    assert b.add_name("n") is b and b.add_prediction_test_data(test_data=None) is b


@pytest.mark.parametrize("ratios, error", [((0.0, 0.0, 0.0), ZeroDivisionError), ((0.25, 0.25), ValueError)])
def test_unstorable_ratios_leave_the_builder_unchanged(ratios, error):
    b = SimpleDatasetBuilder().add_train_test_valid_splits((0.5, 0.5, 0.0), 4)
    with pytest.raises(error):
        b.add_train_test_valid_splits(ratios)
    assert (b.splits, b.random_seed) == ((0.5, 0.5, 0.0), 4)


def test_smart_convert_dataframe():
    df = pd.DataFrame({"n": ["1", "2"], "t": ["x", "y"], "d": ["2020-01-02", "bad"]})
    SimpleDatasetBuilder.smart_convert_dataframe(df, ["d"], convert_date_cols=True)
    assert df["n"].tolist() == [1, 2] and df["t"].tolist() == ["x", "y"]
    assert df["d"].iloc[0] == pd.Timestamp("2020-01-02") and pd.isna(df["d"].iloc[1])


@pytest.mark.parametrize("gap", [pd.NaT, None])
def test_a_missing_duration_stays_missing_when_the_column_becomes_numbers(gap):
    durations = pd.Series(pd.to_timedelta(["1s", "2s", "3s", "4s"]))
    with_gap = pd.Series(pd.to_timedelta(["1s", gap, "3s", "4s"]))
    df = pd.DataFrame({"whole": durations, "gap": with_gap})
    SimpleDatasetBuilder.smart_convert_dataframe(df, [], convert_date_cols=False)
    ticks = durations.astype("int64").tolist()   # counts of the column's time unit
    # a column without gaps keeps its integer counts (and so its checksums)
    assert df["whole"].dtype == np.int64 and df["whole"].tolist() == ticks
    assert df["gap"].isna().tolist() == [False, True, False, False]
    assert df["gap"].dropna().tolist() == [ticks[0], ticks[2], ticks[3]]
    b = B.from_dataframe(pd.DataFrame({"d": with_gap, "t": [0, 1] * 2}), target_feature="t", cont_features=["d"])
    assert b.feature_data["d"].min() == ticks[0] and b.feature_data["d"].isna().sum() == 1


def test_from_dataframe_fills_a_builder_without_touching_the_frame():
    x = pd.DataFrame({"a": ["1", "2", "3", "4"], "c": list("uvuv"), "y": [0.5, 1.5, 2.5, 3.5]})
    before = x.copy()
    cats = ["c"]
    b = SimpleDatasetBuilder.from_dataframe(x, cat_features=cats, dataset_name="n")
    pd.testing.assert_frame_equal(x, before)
    assert b.feature_names == ["a", "c"] and b.target_name == "y" and b.feature_data["a"].tolist() == [1, 2, 3, 4]
    assert b.categorical_features == ["c"] and b.continuous_features == ["a"] and cats == ["c"]
    assert b.target_categorical is False and b.name == "n" and b.splits == (0.6, 0.2, 0.2)


@pytest.mark.parametrize("kwargs, message", [
    (dict(target_feature="q"), "Target feature q not present in dataframe."),
    (dict(prediction_feature="q"), "Prediction feature q not present in dataframe."),
    (dict(target_feature="y", prediction_feature="a", cat_features=["a"]),
     "Categorical features specified that are not present in dataframe."),
])
def test_from_dataframe_refusals(kwargs, message):
    with pytest.raises(DatasetError, match=message):
        SimpleDatasetBuilder.from_dataframe(pd.DataFrame({"a": [1, 2], "y": [0, 1]}), **kwargs)


def test_from_split_dataframes_stacks_the_parts():
    tr = pd.DataFrame({"a": [1.0, 2.0, 3.0], "y": [0, 1, 0]}, index=[7, 8, 9])
    te = pd.DataFrame({"a": [4.0], "y": [1]})
    b = SimpleDatasetBuilder.from_split_dataframes(tr, None, te, cat_features=[])
    assert b.training_data.index.tolist() == [0, 1, 2] and b.test_target.tolist() == [1]
    assert b.validation_data.empty and list(b.validation_data.columns) == ["a"]
    assert b.target_name == "y" and b.continuous_features == ["a"]
    with pytest.raises(DatasetError, match="No feature data provided."):
        SimpleDatasetBuilder.from_split_dataframes()
    with pytest.raises(DatasetError, match="Validation dataframe contains columns not in training dataframe"):
        SimpleDatasetBuilder.from_split_dataframes(tr, tr.assign(z=1))
    with pytest.raises(DatasetError, match="Target feature q not present in dataframes."):
        SimpleDatasetBuilder.from_split_dataframes(tr, target_feature="q")


@pytest.mark.parametrize("builder", ["simple", "bias"])
def test_a_text_column_with_lone_surrogates_builds_and_keeps_its_objects(builder):
    """A lone surrogate has no UTF-8 form (and no place in pandas' text type): the dataset is built, its
    other rows keep their checksums, and its frame holds that column's objects as they were."""
    from quor_lumbrel.core.biasparams import BiasParams
    from quor_lumbrel.core.datasets import BiasDatasetBuilder

    n = 40
    bad = pd.Series(["x\ud800", "\udcff"] + [f"w{i % 3}" for i in range(n - 2)], dtype=object)
    x = pd.DataFrame({"a": np.arange(float(n)), "w": bad, "c": pd.Series(list("xy") * (n // 2), dtype=object),
                      "k": np.arange(n) % 4, "g": [0, 1] * (n // 2), "t": [0, 0, 1, 1] * (n // 4)})
    if builder == "simple":
        ds = SimpleDatasetBuilder.dataset(features=x, label="t", cat_col=["w", "c", "g", "t"], register_creation=False)
    else:
        bp = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
        ds = BiasDatasetBuilder.dataset(x, label="t", bias_params=bp, cat_col=["w", "c", "g", "t"],
                                        register_creation=False)
    parts = [ds.features_training, ds.features_validation, ds.features_testing]
    assert sum(map(len, parts)) == n
    for name, part in zip(("x_train", "x_valid", "x_test"), parts):
        clean = part[~part["w"].isin(bad[:2])]
        if len(clean) == len(part):
            assert int(ds.checksum[name], 16) == reference_hash_pandas_df(part)
    frame = ds.to_dataframe()
    assert frame["w"].dtype == object and set(frame["w"]) == set(bad)
    converted = x.drop(columns="w").convert_dtypes()
    for column in ("a", "c", "k"):
        assert frame[column].dtype == converted[column].dtype, column
    labels, counts = ds.histogram("w", 10)
    assert dict(zip(labels, counts)) == bad.value_counts().to_dict()
