import hashlib

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.datasets import DatasetSegment as S
from quor_lumbrel.core.datasets.pandas import SimplePandasDataset
from quor_lumbrel.core.datasets.pandas.simple_pandas_dataset import SimplePandasPredictionCache
from quor_lumbrel.core.datasets.simple_dataset import SimpleDataset

M = 2**128 - 1


def md5(text):
    return int(hashlib.md5(text.encode()).hexdigest(), 16)


def kw():
    return dict(feature_names=["a", "b"], continuous_features=["a", "b"], target_name="y")


def three_parts(cls=SimplePandasDataset, **extra):
    return cls(x_train=pd.DataFrame({"a": [1., 2., 3.]}), y_train=pd.Series([0, 1, 0], name="y"),
               x_valid=pd.DataFrame({"a": [4., 5.]}), y_valid=pd.Series([1, 1], name="y"),
               x_test=pd.DataFrame({"a": [6.]}), y_test=pd.Series([0], name="y"), target_name="y", **extra)


@pytest.fixture
def ds():
    return three_parts(feature_names=["a"], continuous_features=["a"])


def test_class_is_a_simple_dataset_over_pandas():
    assert issubclass(SimplePandasDataset, SimpleDataset)
    assert SimplePandasDataset.__module__ == "quor_lumbrel.core.datasets.pandas.simple_pandas_dataset"
    assert not getattr(SimplePandasDataset, "__abstractmethods__", set())


def test_checksums_are_md5_sums_of_rows_per_part():
    x = pd.DataFrame({"a": [1, 2, 3], "b": [2.5, 3.5, 4.5]})
    y = pd.Series([0, 1, 0], name="y")
    d = SimplePandasDataset(x_train=x, y_train=y, **kw())
    xt = sum(map(md5, ["1.0|2.5", "2.0|3.5", "3.0|4.5"])) & M
    yt = (2 * md5("0") + md5("1")) & M
    assert list(d.checksum) == ["x_train", "x_valid", "x_test", "y_train", "y_valid", "y_test"]
    assert d.checksum["x_train"] == format(xt, "x") and d.checksum["x_valid"] == "0"
    assert d.overall_checksum == format((xt + yt) & M, "x")
    assert d.get_dataset_checksum() is d.checksum
    # Row order and names do not count; the order within a row does.
    assert SimplePandasDataset(x_train=x[::-1], y_train=y[::-1].rename("z"), **kw()).checksum == d.checksum
    swapped = SimplePandasDataset(x_train=x[["b", "a"]].set_axis(["a", "b"], axis=1), y_train=y, **kw())
    assert swapped.checksum["x_train"] != d.checksum["x_train"]


@pytest.mark.parametrize("prediction_name, keys", [(None, 6), ("p", 9)])
def test_algorithmic_datasets_record_zero_for_every_part(prediction_name, keys):
    x = pd.DataFrame({"a": [1, 2], "b": [1.0, 2.0]})
    d = SimplePandasDataset(x_train=x, y_train=pd.Series([0, 1]), prediction_name=prediction_name,
                            is_algorithmic=True, **kw())
    assert len(d.checksum) == keys and set(d.checksum.values()) == {"0"} and d.overall_checksum == "0"


def test_prediction_parts_count_only_with_a_prediction_name():
    x = pd.DataFrame({"a": [1, 2], "b": [1.0, 2.0]})
    y, p = pd.Series([0, 1]), pd.Series([1, 1])
    without = SimplePandasDataset(x_train=x, y_train=y, prediction_train=p, **kw())
    named = SimplePandasDataset(x_train=x, y_train=y, prediction_train=p, prediction_name="p", **kw())
    assert "prediction_train" not in without.checksum
    assert named.checksum["prediction_train"] == format((2 * md5("1")) & M, "x")
    assert named.checksum["prediction_valid"] == "0"


def test_filter_selects_rows_per_segment_and_names_the_result(ds):
    f = ds.filter("a > 1.5")
    assert f.name == "None|a > 1.5"
    assert (f.number_of_training_samples, f.number_of_validation_samples, f.number_of_testing_samples) == (2, 2, 1)
    t = ds.filter("a > 2.5", S.TRAINING)
    assert t.feature_training("a").tolist() == [3.0] and t.number_of_validation_samples == 2
    assert t.history is ds.history
    assert isinstance(t, SimplePandasDataset) and t.get_predictions_cache() is None
    with pytest.raises(ValueError):
        ds.filter("")


def test_filtered_datasets_carry_checksums_of_their_own_data(ds):
    # Profiles and chart summaries are stored under a dataset's checksum: two
    # different selections must not share one.
    a, b = ds.filter("a > 1.5"), ds.filter("a > 2.5")
    assert a.overall_checksum not in ("0", b.overall_checksum)
    again = three_parts(feature_names=["a"], continuous_features=["a"]).filter("a > 1.5")
    assert again.overall_checksum == a.overall_checksum


def test_filter_may_name_target_and_predictions():
    d = three_parts(feature_names=["a"], continuous_features=["a"], prediction_name="p",
                    prediction_train=pd.Series([1, 0, 1], name="p"),
                    prediction_valid=pd.Series([0, 0], name="p"), prediction_test=pd.Series([1], name="p"))
    f = d.filter("p == 1 and y == 0")
    assert f.feature_training("a").tolist() == [1.0, 3.0] and not f.has_predictions


@pytest.mark.parametrize("left, right, expected", [
    ([1.0, np.nan, 3.0], [1.0, np.nan, 3.0], True),
    ([1.0, np.nan, 3.0], [1.0, 2.0, 3.0], False),
    (["x", None], ["x", None], True),
    ([1.0, 2.0], [1.0, 2.5], False),
])
def test_compare_feature_treats_two_missing_values_as_equal(left, right, expected):
    def make(values):
        return SimplePandasDataset(x_train=pd.DataFrame({"a": values}), y_train=pd.Series([0] * len(values)),
                                   feature_names=["a"], categorical_features=["a"])
    assert make(left).compare_feature(make(right), "a") is expected


def test_compare_feature_sizes_and_targets(ds):
    other = three_parts(feature_names=["a"], continuous_features=["a"])
    assert ds.compare_feature(other, "a") is True and ds.compare_feature(other, "y") is True
    small = SimplePandasDataset(x_train=pd.DataFrame({"a": [1.0]}), y_train=pd.Series([0]),
                                feature_names=["a"], continuous_features=["a"])
    assert ds.compare_feature(small, "nothing") is False
    with pytest.raises(ValueError, match="Unknown feature q"):
        ds.compare_feature(other, "q")


def validation_frame(ds, predictions):
    return pd.concat([ds.features_validation, ds.target_validation], axis=1).assign(p=predictions)


def test_prediction_cache_reuses_the_validation_masks(ds):
    assert ds.get_predictions_cache() is None
    ds.cache_predictions(validation_frame(ds, [1, 0]), "p", "")
    pc = ds.get_predictions_cache()
    assert isinstance(pc, SimplePandasPredictionCache)
    assert pc._eval_cache is ds._eval_cache[S.VALIDATION]
    mask = ds.get_eval(S.VALIDATION, "a > 4.5")
    assert pc.get_predicted("a > 4.5").tolist() == [0] and pc.get_protected("a > 4.5") is None
    assert pc.get_data("a > 4.5") is pc.get_data("a > 4.5") and pc.get_data("") is pc._cache
    ds.cache_predictions(validation_frame(ds, [1, 1]), "p", "")
    assert ds.get_predictions_cache() is pc and pc.get_predicted("a > 4.5").tolist() == [1]
    assert ds.get_eval(S.VALIDATION, "a > 4.5") is mask


def test_prediction_cache_of_a_subset_reads_conditions_itself(ds):
    # The validation masks address all validation rows by position; a cache
    # holding a subset must not apply them to its own rows.
    ds.get_eval(S.VALIDATION, "a > 4.5")
    ds.cache_predictions(validation_frame(ds, [1, 0]), "p", "a > 4.5")
    pc = ds.get_predictions_cache()
    assert pc.get_data().index.tolist() == [0]
    assert pc.get_predicted("a > 4.5").tolist() == [0]


def test_prediction_cache_query_memo():
    frame = pd.DataFrame({"a": [1, 2, 3], "y": [0, 1, 1], "p": [1, 1, 0]}, index=[100, 101, 102])
    pc = SimplePandasPredictionCache(frame, "y", "p")
    assert frame.index.tolist() == [100, 101, 102] and pc.get_data().index.tolist() == [0, 1, 2]
    first = pc.get_cache_query("a > 1")
    assert pc.get_cache_query("a > 1") is first and pc.get_target("a > 1").tolist() == [1, 1]
    with pytest.raises(SyntaxError):
        pc.get_cache_query("nonsense >")
    pc.set_cache(frame.assign(q=[0, 0, 1]), "y", "q")
    assert pc.get_cache_query("a > 1") is not first and pc.get_predicted("a > 1").tolist() == [0, 1]
