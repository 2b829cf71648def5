import json
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from quor_lumbrel.core.config import quor_config
from quor_lumbrel.core.datasets import BiasDatasetBuilder
from quor_lumbrel.core.datasets.builders import SimpleDatasetBuilder
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import DatasetError
from quor_lumbrel.core.datasets.pandas import BiasPandasDataset

from ..checksum_reference import reference_hash_pandas_df

N = 50


@pytest.fixture
def feat():
    return pd.DataFrame({"f1": np.arange(N, dtype=float), "c": ["u", "v"] * 25, "y": [0, 1] * 25})


def generated(seed, *sizes):
    rs = np.random.RandomState(seed)
    name = f"protected_feature{rs.randint(1, 1000):04}"
    return name, [rs.choice([0, 1], n) for n in sizes]


# ---- state and setters ----------------------------------------------------------------------


def test_new_builder_state_and_fluent_setters():
    b = BiasDatasetBuilder()
    assert isinstance(b, SimpleDatasetBuilder)
    assert b.protected_data.dtype == "int64" and b.protected_data.empty
    assert b.protected_name is None and b.retain_protected_feature is False
    assert b.protected_training_data is None and b.name == "" and b.splits == ()
    s = pd.Series([1, 0])
    for setter in ("add_protected_data", "add_protected_training_data", "add_protected_validation_data",
                   "add_protected_testing_data"):
        assert getattr(b, setter)(s) is b
    assert b.add_protected_name("g") is b and b.set_retain_protected_feature(True) is b
    assert b.protected_data is s and b.protected_training_data is s and b.protected_validation_data is not s


def test_reset_clears_every_per_part_field():
    b = BiasDatasetBuilder().add_protected_training_data(pd.Series([1])).add_protected_name("g")
    b.add_train_test_valid_splits((0.5, 0.5, 0.0), random_seed=9)
    assert b.reset() is b
    assert b.protected_training_data is None and b.protected_name is None and b.random_seed == 9


def test_kind_declarations_keep_kinds_apart():
    b = BiasDatasetBuilder().add_feature_names(["a", "b", "c", "d"])
    b.add_categorical_features(["a"]).add_id_features(["d"]).add_date_features(["c"])
    assert (b.categorical_features, b.continuous_features, b.id_features, b.date_features) == (["a"], ["b"], ["d"], ["c"])
    b.add_continuous_features(["a"])
    assert b.continuous_features == ["a"] and b.categorical_features == ["b"]
    with pytest.raises(DatasetError, match=re.escape("The features {'y'} are not in the set")):
        b.add_id_features(["a", "y"])


@pytest.mark.parametrize("ratios, stored", [((0.6, 0.2, 0.2), (0.6, 0.2, 0.2)), ((60, 20, 20), (0.6, 0.2, 0.2)),
                                            ((0.8, 0.2, 0.0), (0.8, 0.2, 0.0))])
def test_split_ratios(ratios, stored):
    assert BiasDatasetBuilder().add_train_test_valid_splits(ratios).splits == stored


# ---- build ----------------------------------------------------------------------------------


def filled(n=10):
    x = pd.DataFrame({"a": np.arange(n, dtype=float)}, index=np.arange(100, 100 + n))
    return (BiasDatasetBuilder().add_feature_names(["a"]).add_continuous_features(["a"]).add_target_name("y")
            .add_feature_data(x).add_target_data(pd.Series(np.arange(n) % 2, name="y"))
            .add_protected_data(pd.Series(np.arange(n) % 3)).add_protected_name("g"))


def test_build_splits_whole_data_by_position():
    b = filled().add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=2)
    d = b.build()
    assert isinstance(d, BiasPandasDataset) and (d.number_of_training_samples, d.number_of_testing_samples) == (6, 2)
    pairs = zip(d.feature_training("a"), d.protected_training, d.target_training)
    assert all(p == a % 3 and t == a % 2 for a, p, t in pairs)
    again = b.build()
    assert again.checksum == d.checksum and b.feature_data.index[0] == 100


@pytest.mark.parametrize("n", [10, 5000])
def test_built_checksums_are_those_of_the_stored_parts(n):
    # The builder works out the parts' checksums from the whole columns while it
    # splits them; each must be that of the part the dataset keeps.
    b = filled(n).add_train_test_valid_splits((0.6, 0.2, 0.2), random_seed=3)
    b.feature_data["w"] = np.arange(n) % 7
    b.add_feature_names(["a", "w"]).add_continuous_features(["a", "w"])
    d = b.build()
    for part in ("train", "valid", "test"):
        assert int(d.checksum[f"x_{part}"], 16) == reference_hash_pandas_df(getattr(d, f"_x_{part}"))
        for column in ("y", "protected"):
            stored = getattr(d, f"_{column}_{part}").to_frame()
            assert int(d.checksum[f"{column}_{part}"], 16) == reference_hash_pandas_df(stored)


def test_build_refuses_missing_or_misaligned_data():
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        BiasDatasetBuilder().build()
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        filled().build()  # whole data but no ratios
    short = filled().add_protected_data(pd.Series([0, 1])).add_train_test_valid_splits()
    with pytest.raises(DatasetError, match="Expecting 10 protected values for the feature data but 2 were added."):
        short.build()


@pytest.mark.parametrize("field, what", [("target_data", "target values"), ("prediction_data", "prediction values"),
                                         ("protected_data", "protected values")])
@pytest.mark.parametrize("rows", [2, 25])
def test_build_refuses_whole_columns_of_another_length(field, what, rows):
    # as the simple builder does: a longer column would pair its rows with the wrong features
    b = filled().add_train_test_valid_splits()
    setattr(b, field, pd.Series(range(rows)))
    with pytest.raises(DatasetError, match=rf"^Expecting 10 {what} for the feature data but {rows} were added\.$"):
        b.build()


def test_build_from_parts_needs_protected_parts():
    b = (BiasDatasetBuilder().add_feature_names(["a"]).add_continuous_features(["a"])
         .add_feature_training_data(pd.DataFrame({"a": [1.0, 2.0]})).add_target_training_data(pd.Series([0, 1])))
    with pytest.raises(AttributeError, match="No protected training data"):
        b.build()
    empty, no_rows = pd.Series([], dtype="int64"), pd.DataFrame({"a": pd.Series([], dtype=float)})
    b.add_feature_validation_data(no_rows).add_feature_test_data(no_rows)
    b.add_protected_training_data(pd.Series([1, 0])).add_protected_validation_data(empty)
    b.add_protected_testing_data(empty)
    assert b.build().protected_training.tolist() == [1, 0]
    with pytest.raises(ValueError, match="Expecting 2 protected values in training data but you provided 1."):
        b.add_protected_training_data(pd.Series([1])).build()


# ---- factories ------------------------------------------------------------------------------


def test_from_dataframe_generates_a_protected_column(feat):
    before = feat.copy()
    b = BiasDatasetBuilder.from_dataframe(feat, target_feature="y", cat_features=["c"])
    name, (values,) = generated(2, N)
    assert b.protected_name == name and b.protected_data.tolist() == values.tolist()
    assert name not in b.feature_names and "c" in b.categorical_features
    pd.testing.assert_frame_equal(feat, before)


@pytest.mark.parametrize("protected", [None, "c"])
def test_a_dataset_keeps_its_values_when_the_callers_frame_changes_later(feat, protected):
    # The builder works on a shallow copy of the caller's frame: writing into the caller's frame
    # afterwards reaches neither the builder's data nor the dataset's parts or checksum.
    b = BiasDatasetBuilder.from_dataframe(feat, target_feature="y", cat_features=["c"], protected_feature=protected,
                                          retain_protected_feature=True)
    ds = b.build()
    kept = (ds.features_training.copy(), ds.protected_training.copy(), ds.checksum)
    feat.loc[:, "f1"] = -1.0
    feat.loc[:, "c"] = "w"
    feat["extra"] = 1
    again = b.build()
    for d in (ds, again):
        pd.testing.assert_frame_equal(d.features_training, kept[0])
        pd.testing.assert_series_equal(pd.Series(d.protected_training), pd.Series(kept[1]))
        assert d.checksum == kept[2] and "extra" not in d.feature_names


def test_from_dataframe_with_a_named_column(feat):
    cats = ["c"]
    b = BiasDatasetBuilder.from_dataframe(feat, target_feature="y", protected_feature="c", cat_features=cats)
    assert b.protected_name == "c" and "c" not in b.feature_names and cats == ["c"]
    kept = BiasDatasetBuilder.from_dataframe(feat, target_feature="y", protected_feature="c", cat_features=cats,
                                             retain_protected_feature=True)
    assert "c" in kept.feature_names and "c" in kept.categorical_features
    with pytest.raises(DatasetError, match="Protected feature q not present in dataframe."):
        BiasDatasetBuilder.from_dataframe(feat, protected_feature="q")


def test_from_split_dataframes_leaves_the_callers_frames_alone(feat):
    training, testing = feat.iloc[:30].copy(), feat.iloc[30:].copy()
    b = BiasDatasetBuilder.from_split_dataframes(training, None, testing, target_feature="y")
    name, (tr, te) = generated(2, 30, 20)
    assert b.protected_name == name and name not in training and name not in testing
    assert b.protected_training_data.tolist() == tr.tolist() and b.protected_testing_data.tolist() == te.tolist()
    assert b.protected_validation_data.dtype == "int64" and b.protected_validation_data.empty
    d = b.build()
    assert d.number_of_testing_samples == 20 and d.protected_testing.tolist() == te.tolist()


@pytest.mark.parametrize("values, expected", [(["0", "1"], [0, 1]), (["m", "f"], ["m", "f"])])
def test_from_split_dataframes_converts_numeric_protected_values(values, expected):
    frame = pd.DataFrame({"a": [1.0, 2.0], "g": values, "y": [0, 1]})
    b = BiasDatasetBuilder.from_split_dataframes(frame, target_feature="y", protected_feature="g")
    assert b.protected_training_data.tolist() == expected


def test_from_split_dataframes_names_the_part_missing_the_column(feat):
    with pytest.raises(DatasetError, match="Protected feature c not present in validation dataframe."):
        BiasDatasetBuilder.from_split_dataframes(feat, feat.drop(columns="c"), target_feature="y",
                                                 protected_feature="c")


def test_array_factories_check_widths(feat):
    with pytest.raises(DatasetError, match="the provided array."):
        BiasDatasetBuilder.from_nparray(np.zeros((3, 4)), ["a", "b", "c"])
    arr = feat[["f1", "y"]].to_numpy()
    with pytest.raises(DatasetError, match="testing array."):
        BiasDatasetBuilder.from_split_nparrays(arr, arr, np.zeros((2, 3)), ["f1", "y"])
    b = BiasDatasetBuilder.from_nparray(arr, ["f1", "y"], target_feature="y")
    assert b.protected_name == generated(2, N)[0] and b.feature_names == ["f1"]


# ---- configured creation --------------------------------------------------------------------


def test_dataset_without_configuration(feat):
    name, (values,) = generated(2, N)
    tr, _ = train_test_split(list(range(N)), test_size=0.2, random_state=2)
    ds = BiasDatasetBuilder.dataset(feat)
    assert ds.protected_name == name and name not in ds.all_feature_names
    assert ds.target_name == "y" and ds.number_of_testing_samples == 0
    assert ds.protected_training.tolist() == values[tr].tolist()
    assert ds.feature_training("f1").tolist() == [float(i) for i in tr]


def test_dataset_pairs_features_and_target_by_position(feat):
    x = feat[["f1", "c"]].set_axis(range(10, 60))
    ds = BiasDatasetBuilder.dataset(x, target=feat[["y"]], cat_col=["c"])
    assert ds.target_name == "y"
    rows = pd.concat([ds.features_training.reset_index(drop=True), ds.target_training], axis=1)
    assert all(rows["y"] == rows["f1"].astype(int) % 2)


def test_dataset_and_bias_params_from_the_configuration(feat, tmp_path):
    cfg = tmp_path / "c.json"
    cfg.write_text(json.dumps({"dataset": {"bias_params": {
        "protected": "c", "privileged": "u", "unprivileged": "v", "positive_outcome_label": 1,
        "negative_outcome_label": 0}}}))
    with quor_config(cfg):
        d2 = BiasDatasetBuilder.dataset(feat)
        bp = BiasDatasetBuilder.bias_params()
        explicit = BiasDatasetBuilder.dataset(feat, bias_params=BiasDatasetBuilder.bias_params(protected="f1"))
    assert d2.protected_name == "c" and "c" not in d2.all_feature_names and bp.privileged == "u"
    assert explicit.protected_name == "c"  # bias_params() inside the section resolves to the section's
    only = BiasDatasetBuilder.bias_params(protected="g")
    assert (only.protected, only.privileged, only.negative_outcome_label) == ("g", None, None)


@pytest.mark.parametrize("kwargs, message", [
    (dict(features=pd.DataFrame({"m": [1, "a", 2], "y": [0, 1, 0]})),
     "Columns ['m'] of your dataframe contain mixed types.Please fix this before creating a pandas dataset."),
    (dict(features=pd.DataFrame({"a": [1, 2, 3]}), target=pd.DataFrame({"t": [1, "a", 2]})),
     "Columns ['t'] contain mixed types.Please fix this before creating a pandas dataset."),
])
def test_dataset_refuses_mixed_types(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        BiasDatasetBuilder.dataset(**kwargs)


def test_datasets_from_parts(feat):
    x, y = feat[["f1", "c"]], feat[["y"]]
    with pytest.raises(ValueError, match="No training features provided for training target."):
        BiasDatasetBuilder.datasets(training_target=y)
    before = x.copy()
    ds = BiasDatasetBuilder.datasets(training_features=x.iloc[:40], training_target=y.iloc[:40],
                                     validation_features=x.iloc[40:], validation_target=y.iloc[40:], cat_col=["c"],
                                     bias_params=BiasDatasetBuilder.bias_params(protected="c"),
                                     remove_protected_from_features=False)
    assert ds.protected_name == "c" and "c" in ds.all_feature_names and ds.number_of_validation_samples == 10
    pd.testing.assert_frame_equal(x, before)
