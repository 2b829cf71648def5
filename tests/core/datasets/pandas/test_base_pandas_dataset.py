import gc
import weakref

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.datasets import DataBackend, DatasetSegment
from quor_lumbrel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin, query_eval
from quor_lumbrel.core.datasets.utils import Cache



def kinds():
    return dict(feature_names=["id", "a", "b", "d"], categorical_features=["a"], continuous_features=["b"],
                id_features=["id"], date_features=["d"])


def x_part(ids, a, b, day, index=None):
    return pd.DataFrame({"id": ids, "a": a, "b": b, "d": pd.to_datetime([day] * len(ids))}, index=index)


@pytest.fixture
def ds(dataset_class):
    xtr = x_part([1, 2, 3], list("xyx"), [1.0, 5.0, 7.0], "2020-01-01", index=[100, 101, 102])
    xva = x_part([4, 5], list("yx"), [2.0, 9.0], "2020-01-02")
    return dataset_class(x_train=xtr, y_train=pd.Series([0, 1, 0], index=[100, 101, 102], name="target"),
                         x_valid=xva, y_valid=pd.Series([1, 1], name="target"), name="demo", **kinds())


@pytest.fixture
def predicted(dataset_class):
    xtr = x_part([1, 2], list("xy"), [1.0, 5.0], "2020-01-01")
    xva = x_part([3, 4], list("yy"), [2.0, 9.0], "2020-01-02")
    xte = x_part([5], list("x"), [4.0], "2020-01-03")
    y = lambda *v: pd.Series(v, name="label")
    p = lambda *v: pd.Series(v, name="pred")
    return dataset_class(x_train=xtr, y_train=y(0, 1), prediction_train=p(0, 0), x_valid=xva, y_valid=y(1, 0),
                         prediction_valid=p(1, 1), x_test=xte, y_test=y(1), prediction_test=p(0),
                         target_name="label", prediction_name="pred", prediction_categorical=False, **kinds())


@pytest.fixture(autouse=True)
def fresh_memos():
    for op in ("feature_validation", "get_segment_data", "filter_count"):
        getattr(BasePandasDatasetMixin, op).cache_clear()


# ---- class frame ------------------------------------------------------------------------------


def test_mixin_is_a_plain_class_with_three_memoised_selections():
    assert type(BasePandasDatasetMixin) is type and BasePandasDatasetMixin.__bases__ == (object,)
    assert BasePandasDatasetMixin.__doc__ == "Implementation of the Simple dataset class using pandas and numpy"
    assert "__eq__" not in vars(BasePandasDatasetMixin) and "__hash__" not in vars(BasePandasDatasetMixin)
    for op in ("feature_validation", "get_segment_data", "filter_count"):
        assert getattr(BasePandasDatasetMixin, op).cache_info().maxsize == 128
    assert not hasattr(BasePandasDatasetMixin.feature, "cache_info")
    assert not hasattr(BasePandasDatasetMixin.get_eval, "cache_info")


def test_mixin_combines_with_both_abstract_bases(ds):
    import types

    from quor_lumbrel.core.datasets import AbstractDataset
    from quor_lumbrel.core.datasets.bias_dataset import BiasDataset

    assert isinstance(ds, BasePandasDatasetMixin) and isinstance(ds, AbstractDataset)
    Bias = types.new_class("Bias", (BasePandasDatasetMixin, BiasDataset[pd.DataFrame, pd.Series]))
    assert {"protected", "protected_name", "filter", "compare_feature"} <= Bias.__abstractmethods__
    assert "feature" not in Bias.__abstractmethods__ and Bias.feature is BasePandasDatasetMixin.feature


# ---- construction -------------------------------------------------------------------------------


def test_parts_without_frames_are_empty_substitutes(dataset_class):
    ds = dataset_class(feature_names=["a", "b"], categorical_features=["a"], continuous_features=["b"])
    for x in (ds._x_train, ds._x_valid, ds._x_test):
        assert list(x.columns) == ["a", "b"] and len(x) == 0
    for y in (ds._y_train, ds._y_valid, ds._y_test):
        assert y.name == "target" and y.dtype == np.int64 and len(y) == 0
    for p in (ds._prediction_train, ds._prediction_valid, ds._prediction_test):
        assert p.dtype == np.int64 and len(p) == 0
    assert len(ds._all_data) == 0 and list(ds._all_data.columns) == ["a", "b", "target"]
    assert ds.history == [] and ds.name is None and ds.checksum == {} and ds.overall_checksum == ""
    assert list(ds._eval_cache) == list(DatasetSegment)
    assert all(isinstance(c, Cache) and len(c) == 0 and c.maxlen == 32 for c in ds._eval_cache.values())
    empty = dataset_class(feature_names=[])
    assert empty.number_of_samples == 0 and empty.number_of_features == 0 and empty.get_predictions_cache() is None


def test_parts_are_renumbered_and_stacked(ds):
    assert ds._x_train.index.tolist() == [0, 1, 2] and ds._y_train.index.tolist() == [0, 1, 2]
    assert ds._all_features.index.tolist() == list(range(5))
    assert ds._all_data["target"].tolist() == [0, 1, 0, 1, 1]
    assert list(ds._all_training.columns) == ["id", "a", "b", "d", "target"]
    # A missing testing part adds no object columns to the stacked frames.
    assert ds._all_features.dtypes.to_dict() == ds._x_train.dtypes.to_dict()
    assert ds._all_target.dtype == np.int64


def test_predictions_join_the_combined_frames_only_with_a_name(dataset_class, predicted):
    assert list(predicted._all_data.columns) == ["id", "a", "b", "d", "label", "pred"]
    assert list(predicted._all_testing.columns)[-1] == "pred"
    x = pd.DataFrame({"a": [1.0, 2.0]})
    unnamed = dataset_class(x_train=x, y_train=pd.Series([0, 1], name="target"), prediction_train=pd.Series([1, 1]),
                            feature_names=["a"], continuous_features=["a"])
    assert unnamed._all_prediction.tolist() == [1, 1] and "target" in unnamed._all_data
    assert list(unnamed._all_data.columns) == ["a", "target"] and not unnamed.has_predictions
    named = dataset_class(x_train=x, y_train=pd.Series([0.5, 1.5], name="target"), feature_names=["a"],
                          continuous_features=["a"], prediction_name="p")
    assert named._prediction_train.dtype == np.float64 and named._prediction_train.name == "p"
    assert named._all_training["p"].isna().all() and len(named._all_data) == 2


def test_names_flags_history_and_identity(dataset_class):
    history = [("i", "n", {"x_train": "ab"})]
    ds = dataset_class(feature_names=["a"], categorical_features=["a"], target_name="", history=history,
                       target_categorical=False)
    assert ds.target_name == "" and ds.history is history and ds.target_categorical is False
    assert ds.get_restricted_features() == ("",)
    other = dataset_class(feature_names=["a"], categorical_features=["a"])
    assert len(ds.id) == 36 and ds.id != other.id and ds.id.count("-") == 4 and ds.id[14] == "4"


def test_kind_lists_are_cleaned(dataset_class):
    ds = dataset_class(feature_names=["a", "b", "c"], categorical_features=["a", "a", "c"], continuous_features=["b"],
                       id_features=["c", "c"])
    assert sorted(ds._categorical_features) == ["a"] and ds._id_features == ["c", "c"]
    assert ds.number_of_id_features == 2


F2 = dict(feature_names=["a", "b"], categorical_features=["a"], continuous_features=["b"])
X2 = pd.DataFrame({"a": [1, 2], "b": [3.0, 4.0]})


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(feature_names=None, x_train=X2), "No feature names specified."),
        (dict(feature_names=["a", "b"], categorical_features=["a"]), "Category of features {'b'}  are not specified."),
        (dict(F2, categorical_features=["a", "zz"]), 'Categorical feature "zz" not present in features.'),
        (dict(F2, continuous_features=["b", "zz"]), 'Continuous feature "zz" not present in features.'),
        (dict(F2, date_features=["zz"]), 'Date feature "zz" not present in features.'),
        (dict(F2, id_features=["zz"]), 'ID feature" zz" not present in features.'),
        (dict(F2, continuous_features=["a", "b"], id_features=["a"]),
         "Features ['a'] are  both categorical and continuous."),
        (dict(F2, x_train=X2, x_valid=X2[["a"]]), "Expecting 2 features in validation data but you provided 1."),
        (dict(F2, x_train=X2, x_test=X2[["a"]]), "Expecting 2 features in test data but you provided 1."),
        (dict(feature_names=["a", "b", "c"], categorical_features=["a", "c"], continuous_features=["b"], x_train=X2),
         "Expecting 2 feature names  but you provided 3."),
        # Frames that would stack misaligned are refused.
        (dict(F2, x_train=X2, x_valid=X2.set_axis(["a", "c"], axis=1)),
         "Validation data columns ['a', 'c'] differ from the training data columns ['a', 'b']."),
        (dict(F2, x_train=X2, x_test=X2[["b", "a"]]),
         "Test data columns ['b', 'a'] differ from the training data columns ['a', 'b']."),
        (dict(F2, x_valid=X2.set_axis(["b", "a"], axis=1)),
         "Validation data columns ['b', 'a'] differ from the training data columns ['a', 'b']."),
        (dict(F2, x_train=X2, y_train=pd.Series([1, 2, 3])),
         "Expecting 2 target values in training data but you provided 3."),
        (dict(F2, x_train=X2, y_train=pd.Series([1, 2]), prediction_train=pd.Series([1]), prediction_name="p"),
         "Expecting 2 predictions in training data but you provided 1."),
        (dict(F2, y_valid=pd.Series([1])), "Expecting 0 target values in validation data but you provided 1."),
        (dict(F2, x_test=X2, y_test=pd.Series([1, 2]), prediction_test=pd.Series([0])),
         "Expecting 2 predictions in test data but you provided 1."),
    ],
)
def test_construction_refusals(dataset_class, kwargs, message):
    with pytest.raises(ValueError) as err:
        dataset_class(**kwargs)
    assert str(err.value) == message


def test_frames_with_other_labels_than_the_names_but_the_same_count_are_accepted(dataset_class):
    x = pd.DataFrame({"p": [1.0], "q": [2.0]})
    ds = dataset_class(x_train=x, x_valid=x, feature_names=["a", "b"], continuous_features=["a", "b"])
    assert list(ds.features.columns) == ["p", "q"] and ds.feature_names == ("a", "b")


def test_an_id_named_as_categorical_stays_an_id(dataset_class):
    ds = dataset_class(feature_names=["a", "b"], categorical_features=["a", "b"], id_features=["b"])
    assert ds.categorical_features == ("a",) and ds.id_feature_names == ("b",)


@pytest.mark.parametrize("width, cut", [(100000, False), (100001, True)])
def test_width_limit(dataset_class, capsys, width, cut):
    names = [f"f{i:06d}" for i in range(width)][::-1]
    x = pd.DataFrame(np.zeros((1, width)), columns=names)
    ds = dataset_class(x_train=x, y_train=pd.Series([1]), feature_names=names, categorical_features=names[:3],
                       continuous_features=names[3:-1], id_features=names[-1:])
    out = capsys.readouterr().out
    if not cut:
        assert out == "" and ds.number_of_features == width
        return
    assert out == ("The training dataset has 100001 features\nThe training dataset has more than 100000 features. "
                   "We included only the first 100000 features in the dataset\n")
    assert ds.number_of_features == 100000 and ds._x_train.shape == (1, 100000) and names[-1] not in ds._x_train
    assert ds._categorical_features == sorted(names[:3]) and ds._id_features == []
    assert ds._continuous_features[:2] == ["f000001", "f000002"]


# ---- accessors ----------------------------------------------------------------------------------


def test_counts_and_frames(ds):
    assert (ds.number_of_samples, ds.number_of_training_samples, ds.number_of_validation_samples,
            ds.number_of_testing_samples) == (5, 3, 2, 0)
    assert (ds.number_of_features, ds.number_of_id_features, ds.number_of_date_features) == (4, 1, 1)
    assert ds.data_backend is DataBackend.PANDAS and ds.name == "demo"
    assert ds.all_features is ds._all_features and ds.target is ds._all_target
    assert ds.target_training is ds._y_train and ds.prediction_validation is ds._prediction_valid
    assert list(ds.features.columns) == ["a", "b"] and list(ds.id_features.columns) == ["id"]
    assert list(ds.date_features.columns) == ["d"] and len(ds.features) == 5
    assert ds.features_testing.shape == (0, 2) and ds.target_testing.empty
    assert ds.features_validation["b"].tolist() == [2.0, 9.0] and ds.features is not ds.features
    assert ds.target.tolist()[3:] == ds.target_validation.tolist()


def test_names_and_flags(ds, predicted):
    assert ds.all_feature_names == ("id", "a", "b", "d") and ds.feature_names == ("a", "b")
    assert ds.id_feature_names == ("id",) and ds.date_feature_names == ("d",)
    assert ds.categorical_features == ("a",) and ds.continuous_features == ("b",)
    assert ds.categorical_features == ds.categorical_features
    assert not ds.has_predictions and ds.prediction_name is None and ds.prediction.empty
    assert ds.prediction_categorical is ds.target_categorical is True
    assert predicted.has_predictions and predicted.prediction_categorical is False
    assert predicted.prediction.tolist() == [0, 0, 1, 1, 0] and predicted.prediction_name == "pred"


def test_no_id_or_date_columns(dataset_class):
    ds = dataset_class(x_train=X2, **F2)
    assert ds.id_features.shape == (2, 0) and ds.date_features.shape == (2, 0)
    allid = dataset_class(x_train=X2, feature_names=["a", "b"], id_features=["a"], date_features=["b"])
    assert allid.features.shape == (2, 0) and allid.feature_names == ()


def test_feature_lookup_with_conditions(ds, predicted):
    assert ds.feature("b").tolist() == [1.0, 5.0, 7.0, 2.0, 9.0] and ds.feature("b", "").equals(ds.feature("b"))
    assert ds.feature("b", mask="b > 3").to_dict() == {1: 5.0, 2: 7.0, 4: 9.0}
    assert "b > 3" in ds._eval_cache[DatasetSegment.ALL]
    assert ds.feature("id", "target == 1").tolist() == [2, 4, 5]
    assert predicted.feature("a", "pred == 1").tolist() == ["y", "y"]
    for name in ("target", "zz"):
        with pytest.raises(ValueError, match=f"^Unknown feature {name}$"):
            ds.feature(name)
    with pytest.raises(ValueError, match="^Unknown feature zz$"):
        ds.feature("zz", "b > 1")
    with pytest.raises(NameError):  # pandas' own error for an unknown name in the condition
        ds.feature("b", "zz > 1")
    with pytest.raises(SyntaxError):
        ds.feature("b", "b >")


# ---- feature kinds --------------------------------------------------------------------------------


def test_kind_assignment(ds):
    ds.categorical_features = ["a", "target"]
    assert ds.categorical_features == ("a",) and ds.continuous_features == ("b",)
    ds.categorical_features = []
    assert ds.categorical_features == () and ds.continuous_features == ("a", "b")
    ds.categorical_features = ["b"]
    assert ds.categorical_features == ("b",) and ds.continuous_features == ("a",)


def test_a_refused_kind_assignment_changes_nothing(ds):
    before = (ds.categorical_features, ds.continuous_features, list(ds._id_features), list(ds._date_features))
    with pytest.raises(ValueError) as err:
        ds.categorical_features = ["a", "zz"]
    assert str(err.value) == "Feature(s) {'zz'} not in dataset features."
    assert (ds.categorical_features, ds.continuous_features, ds._id_features, ds._date_features) == before


def test_kind_assignment_moves_an_id_feature_but_keeps_construction_positions(ds):
    ds.continuous_features = ["id"]
    assert ds.number_of_id_features == 0 and set(ds.categorical_features) == {"a", "b"}
    assert ds.continuous_features == ("id",) and ds.feature_names == ("id", "a", "b")
    assert ds.id_feature_names == ("id",) and list(ds.id_features.columns) == ["id"]
    assert list(ds.features.columns) == ["a", "b"]
    ds.categorical_features = ["d"]
    assert ds.number_of_date_features == 0 and ds.date_feature_names == ("d",)


# ---- condition masks and memoised selections ------------------------------------------------------------


def test_get_eval_caches_per_segment(ds):
    m = ds.get_eval(DatasetSegment.TRAINING, "b > 3")
    assert m.tolist() == [False, True, True] and ds.get_eval(DatasetSegment.TRAINING, "b > 3") is m
    assert "b > 3" not in ds._eval_cache[DatasetSegment.VALIDATION]
    assert ds.get_eval(DatasetSegment.TESTING, "b > 3").tolist() == []
    with pytest.raises(TypeError):
        ds.get_eval(DatasetSegment.ALL)
    with pytest.raises(NameError):
        ds.get_eval(DatasetSegment.TRAINING, "target > 0")
    assert "target > 0" not in ds._eval_cache[DatasetSegment.TRAINING]


def test_filter_count_and_segment_data(ds):
    assert ds.filter_count("b > 3") == 3 and ds.filter_count("b > 3", DatasetSegment.VALIDATION) == 1
    assert ds.filter_count("", DatasetSegment.VALIDATION) == 2 and ds.filter_count("") == 5
    assert len(ds._eval_cache[DatasetSegment.VALIDATION]) == 1
    assert ds.get_segment_data("target", DatasetSegment.TRAINING, "b > 3").tolist() == [1, 0]
    assert ds.get_segment_data("b").tolist() == ds.feature("b").tolist()
    assert ds.get_segment_data("b", DatasetSegment.VALIDATION, "b > 3").tolist() == [9.0]
    assert ds.get_segment_data("target", DatasetSegment.VALIDATION).tolist() == [1, 1]
    assert ds.feature_training("a", "b < 2").tolist() == ["x"] and ds.feature_testing("a").empty


def test_memoised_selections_key_on_identity_and_arguments_as_passed(ds, dataset_class):
    fv = BasePandasDatasetMixin.feature_validation
    first = ds.feature_validation("b")
    assert ds.feature_validation("b") is first and fv.cache_info().hits == 1
    ds.feature_validation("b", "")
    ds.feature_validation(name="b")
    assert fv.cache_info().currsize == 3
    twin = dataset_class(x_train=ds._x_train, y_train=ds._y_train, x_valid=ds._x_valid, y_valid=ds._y_valid, **kinds())
    assert twin.feature_validation("b") is not first and fv.cache_info().currsize == 4
    ds.categorical_features = ["b"]
    assert ds.feature_validation("b") is first
    with pytest.raises(TypeError, match="unhashable"):
        ds.filter_count(["b > 3"])


def test_memoised_failures_are_not_stored(ds):
    gsd = BasePandasDatasetMixin.get_segment_data
    for _ in range(2):
        with pytest.raises(ValueError, match="^Unknown feature zz$"):
            ds.get_segment_data("zz")
    assert gsd.cache_info().currsize == 0 and gsd.cache_info().misses == 2


def test_memo_evicts_least_recently_used_and_releases_datasets(dataset_class):
    fc = BasePandasDatasetMixin.filter_count
    x = pd.DataFrame({"b": np.arange(10.0)})
    pinned = dataset_class(x_train=x, feature_names=["b"], continuous_features=["b"])
    ref = weakref.ref(pinned)
    pinned.filter_count("b > 0")
    del pinned
    gc.collect()
    assert ref() is not None
    other = dataset_class(x_train=x, feature_names=["b"], continuous_features=["b"])
    for i in range(128):
        other.filter_count(f"b > {i}")
    gc.collect()
    assert ref() is None and fc.cache_info().currsize == 128
    misses = fc.cache_info().misses
    other.filter_count("b > 127")
    assert fc.cache_info().misses == misses
    other.filter_count("b > 0")
    other.filter_count("b > 200")
    assert fc.cache_info().misses == misses + 1 and fc.cache_info().currsize == 128
    other.filter_count("b > 1")
    assert fc.cache_info().misses == misses + 2


# ---- condition language -------------------------------------------------------------------------------------


@pytest.fixture
def people():
    return pd.DataFrame({"age": [10, 40, 50, np.nan], "city": ["Paris", "Rome", "Paris", "Oslo"],
                         "brand": ["x", "y", "x", "z"], "score": [1, 1, 2, 3]}, index=[9, 3, 5, 1])


@pytest.mark.parametrize(
    "condition, expected",
    [
        ('"age" > 30', [0, 1, 1, 0]),
        ('not "age" > 30', [1, 0, 0, 1]),
        ('NOT "age" > 30', [1, 0, 0, 1]),
        ('whatever "age" > 30', [1, 0, 0, 1]),
        ('"age" >= 18 and "age" < 45.5', [0, 1, 0, 0]),
        ('"age" > 30 and not "city" == "Paris"', [0, 1, 0, 0]),
        ('  "age"\t>\n30  ', [0, 1, 1, 0]),
        ('"city" == "Paris"', [1, 0, 1, 0]),
        ('"score" == 1', [1, 1, 0, 0]),
        ('"score" == 1.0', [1, 1, 0, 0]),
        ('"score" <= 1.0e3', [1, 1, 1, 1]),
        ("'age' != 40.0", [1, 0, 1, 1]),
        ("`age` == 40", [0, 1, 0, 0]),
        ('not "age" == 10 extra', [0, 1, 1, 1]),
        ('"city" == "Pari', [0, 0, 0, 0]),
        ('"brand" == "x"', [1, 0, 1, 0]),
        ('"brand" == "x" and "score" > 1', [0, 0, 1, 0]),
        ('"age" < 100 and "age" >= 0', [1, 1, 1, 0]),
    ],
)
def test_query_eval(people, condition, expected):
    mask = query_eval(people, condition)
    assert isinstance(mask, np.ndarray) and mask.dtype == bool and mask.ndim == 1
    assert mask.tolist() == [bool(v) for v in expected]


@pytest.mark.parametrize(
    "condition, error, message",
    [
        ("", IndexError, None),
        ("   ", IndexError, None),
        ('and "age" > 3', IndexError, None),
        ('"age" > 3 and', IndexError, None),
        ('"age">30', IndexError, None),
        ('"age" => 3', ValueError, 'Unknown operator "=>"'),
        ('"age" = 3', ValueError, 'Unknown operator "="'),
        ('"nope" ~ x', ValueError, "invalid literal for int"),
        ('"age" > True', ValueError, "invalid literal for int"),
        ('"age" > 1e3', ValueError, "invalid literal for int"),
        ('"age" > 1.x', ValueError, "could not convert string to float"),
        ("\"city\" == 'Paris'", ValueError, "invalid literal for int"),
        ('"city" == "New York"', ValueError, "invalid literal for int"),
        ('"age" > 3 AND "score" > 1', ValueError, "invalid literal for int"),
        ('"nope" == 1', KeyError, None),
        ('"city" > 1', TypeError, None),
    ],
)
def test_query_eval_failures(people, condition, error, message):
    with pytest.raises(error) as err:
        query_eval(people, condition)
    if message:
        assert message in str(err.value)


def test_query_eval_on_an_empty_frame():
    assert query_eval(pd.DataFrame({"a": []}), '"a" > 1').tolist() == []
