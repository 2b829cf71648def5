import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.datasets.builders import DatasetError, SimpleDatasetBuilder


def test_new_builder_state():
    b = SimpleDatasetBuilder()
    assert b.feature_data.empty and b.target_data.dtype == "int64" and b.prediction_data is None
    assert (b.name, b.target_name, b.prediction_name, b.splits) == ("", "", None, ())
    assert not hasattr(b, "random_seed")
    other = SimpleDatasetBuilder()
    assert b.categorical_features is not other.categorical_features
    assert b.add_name("n") is b and b.add_prediction_test_data(test_data=None) is b


@pytest.mark.parametrize("ratios, error", [((0.0, 0.0, 0.0), ZeroDivisionError), ((0.25, 0.25), IndexError)])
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
