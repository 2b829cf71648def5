"""The dataset builders of both back ends (pandas, Spark) side by side: split
ratios are read alike, and the input checks that need no Spark job refuse the
same mistakes with the same words."""
import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import DatasetError as PandasError
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from quor_lumbrel.spark.datasets.builders.bias_dataset_builder import BiasSparkDatasetBuilder
from quor_lumbrel.spark.datasets.builders.simple_dataset_builder import DatasetError as SparkError
from quor_lumbrel.spark.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder

BUILDERS = [SimpleDatasetBuilder, BiasDatasetBuilder, SimpleSparkDatasetBuilder, BiasSparkDatasetBuilder]
builders = pytest.mark.parametrize("B", BUILDERS, ids=lambda b: b.__name__)


@builders
@pytest.mark.parametrize("ratios, stored", [
    ((0.6, 0.2, 0.2), (0.6, 0.2, 0.2)),          # adds up to 1: kept as given
    ((0.8, 0.2, 0.0), (0.8, 0.2, 0.0)),
    ((1, 1, 1), (1 / 3, 1 / 3, 1 / 3)),           # divided by their sum
    ((2, 1, 1), (0.5, 0.25, 0.25)),
    ([3, 1, 1], (0.6, 0.2, 0.2)),
    (np.array([1, 1, 2]), (0.25, 0.25, 0.5)),
    ((np.float32(1), 1, np.int64(2)), (0.25, 0.25, 0.5)),
    (lambda: (r for r in (1, 2, 1)), (0.25, 0.5, 0.25)),  # any iterable of three
    ((), ()),                                      # no split
])
def test_split_ratios_read_alike_on_both_back_ends(B, ratios, stored):
    b = B().add_train_test_valid_splits(ratios() if callable(ratios) else ratios, 3)
    assert tuple(b.splits) == pytest.approx(stored) and b.random_seed == 3


@builders
@pytest.mark.parametrize("ratios, error, message", [
    ((1, 1, 1, 1), ValueError, r"^train_valid_test_splits takes 3 ratios \(training, validation, testing\), "
                               r"or 0 for no split; 4 were given\.$"),
    ((1, 1), ValueError, r"; 2 were given\.$"),
    ((0.5,), ValueError, r"; 1 were given\.$"),
    (np.ones(5), ValueError, r"; 5 were given\.$"),
    ((0, 0, 0), ZeroDivisionError, None),
    (None, TypeError, None),
    (("a", "b", "c"), TypeError, None),
])
def test_split_ratios_refused_alike_leave_the_builder_unchanged(B, ratios, error, message):
    b = B().add_train_test_valid_splits((3, 1, 1), 5)
    with pytest.raises(error, match=message):
        b.add_train_test_valid_splits(ratios, 9)
    assert tuple(b.splits) == pytest.approx((0.6, 0.2, 0.2)) and b.random_seed == 5


@pytest.fixture(scope="module")
def frames(spark):
    rows = [(1, 0.5, 0, 1), (2, 1.5, 1, 0), (3, 2.5, 0, 1), (4, 3.5, 1, 0)]
    names = ["a", "b", "p", "t"]
    return pd.DataFrame(rows, columns=names), spark.createDataFrame(rows, names)


def test_factories_refuse_a_wrong_count_of_ratios_on_both_back_ends(frames):
    pdf, sdf = frames
    message = r"^train_valid_test_splits takes 3 ratios .* 4 were given\.$"
    calls = [
        lambda: SimpleDatasetBuilder.from_dataframe(pdf, (1, 1, 1, 1)),
        lambda: BiasDatasetBuilder.from_dataframe(pdf, (1, 1, 1, 1), protected_feature="p"),
        lambda: SimpleDatasetBuilder.dataset(pdf, train_valid_test_splits=(1, 1, 1, 1)),
        lambda: SimpleSparkDatasetBuilder.from_spark_dataframe(sdf, (1, 1, 1, 1)),
        lambda: BiasSparkDatasetBuilder.from_spark_dataframe(sdf, (1, 1, 1, 1), protected_feature="p"),
        lambda: SimpleSparkDatasetBuilder.dataset(sdf, train_valid_test_splits=(1, 1, 1, 1), register_creation=False),
    ]
    for call in calls:
        with pytest.raises(ValueError, match=message):
            call()


# (pandas call, Spark call, error, message): the same mistake on each back end.
def _checks(pdf, sdf, spark):
    from pyspark.sql.types import StructType

    no_columns = spark.createDataFrame([], StructType([]))
    twice = spark.createDataFrame([(1, 2, 3)], ["a", "a", "t"])
    return [
        (lambda: SimpleDatasetBuilder.from_dataframe([[1]]),
         lambda: SimpleSparkDatasetBuilder.from_spark_dataframe([[1]]),
         TypeError, "{x} must be a {kind} DataFrame, not list."),
        (lambda: SimpleDatasetBuilder.from_dataframe(sdf),
         lambda: SimpleSparkDatasetBuilder.from_spark_dataframe(pdf),
         TypeError, "{x} must be a {kind} DataFrame, not DataFrame."),
        (lambda: BiasDatasetBuilder.from_dataframe(None),
         lambda: BiasSparkDatasetBuilder.from_spark_dataframe(None, protected_feature="p"),
         TypeError, "{x} must be a {kind} DataFrame, not NoneType."),
        (lambda: SimpleDatasetBuilder.from_split_dataframes(pdf, (1,)),
         lambda: SimpleSparkDatasetBuilder.from_split_spark_dataframes(sdf, (1,)),
         TypeError, "validation must be a {kind} DataFrame, not tuple."),
        (lambda: BiasDatasetBuilder.from_split_dataframes(pdf, None, np.zeros(2), protected_feature="p"),
         lambda: BiasSparkDatasetBuilder.from_split_spark_dataframes(sdf, None, np.zeros(2), protected_feature="p"),
         TypeError, "testing must be a {kind} DataFrame, not ndarray."),
        (lambda: SimpleDatasetBuilder.from_dataframe(pd.DataFrame()),
         lambda: SimpleSparkDatasetBuilder.from_spark_dataframe(no_columns),
         ValueError, "The dataframe has no columns: a dataset needs at least a target column."),
        (lambda: SimpleDatasetBuilder.from_dataframe(pdf, target_feature="zz"),
         lambda: SimpleSparkDatasetBuilder.from_spark_dataframe(sdf, target_feature="zz"),
         "error", "Target feature zz not present in dataframe."),
        (lambda: BiasDatasetBuilder.from_dataframe(pdf, target_feature="zz", protected_feature="p"),
         lambda: BiasSparkDatasetBuilder.from_spark_dataframe(sdf, target_feature="zz", protected_feature="p"),
         "error", "Target feature zz not present in dataframe."),
        (lambda: SimpleDatasetBuilder.from_dataframe(pd.DataFrame([[1, 2, 3]], columns=list("aat"))),
         lambda: SimpleSparkDatasetBuilder.from_spark_dataframe(twice),
         "error", "Duplicate columns in dataframe"),
    ]


def test_input_checks_refuse_the_same_mistakes_on_both_back_ends(frames, spark):
    pdf, sdf = frames
    for on_pandas, on_spark, error, message in _checks(pdf, sdf, spark):
        for call, kind, x, dataset_error in ((on_pandas, "pandas", "x", PandasError),
                                             (on_spark, "Spark", "spark_df", SparkError)):
            with pytest.raises(dataset_error if error == "error" else error) as caught:
                call()
            assert str(caught.value).startswith(message.format(kind=kind, x=x)), (kind, str(caught.value))


@pytest.mark.parametrize("factory", [
    lambda sdf: SimpleSparkDatasetBuilder.from_spark_dataframe(sdf, target_feature="t", prediction_feature="zz"),
    lambda sdf: BiasSparkDatasetBuilder.from_spark_dataframe(sdf, target_feature="t", predicted_feature="zz",
                                                            protected_feature="p"),
], ids=["simple", "bias"])
def test_an_unknown_prediction_name_is_stored_by_the_spark_factories(frames, factory):
    """The pandas factories look the prediction up in the frame; the Spark ones store the name, and the
    Spark dataset refuses the column that its parts lack when the builder builds."""
    pdf, sdf = frames
    with pytest.raises(PandasError, match="^Prediction feature zz not present in dataframe.$"):
        SimpleDatasetBuilder.from_dataframe(pdf, prediction_feature="zz")
    b = factory(sdf)
    assert b.prediction_name == "zz" and b.target_name == "t"
    with pytest.raises(ValueError, match="^zz not in training data$"):
        b.build()


@pytest.mark.parametrize("arguments, message", [
    (dict(target_feature="zz", predicted_feature="zz", protected_feature=None),
     "Target feature zz not present in dataframe."),
    (dict(target_feature="t", predicted_feature="zz", protected_feature=None),
     "No protected feature specified. You might want to use a SimpleDataset."),
    (dict(target_feature="t", predicted_feature="zz", protected_feature="zz"),
     "Protected feature zz not present in dataframe."),
    (dict(target_feature="t", predicted_feature="zz", protected_feature=""),
     "Protected feature  not present in dataframe."),
])
def test_the_spark_bias_factory_checks_target_then_protected_name_then_column(frames, arguments, message):
    _, sdf = frames
    with pytest.raises(SparkError) as caught:
        BiasSparkDatasetBuilder.from_spark_dataframe(sdf, **arguments)
    assert str(caught.value) == message


def test_a_frame_without_mistakes_still_builds_on_both_back_ends(frames):
    pdf, sdf = frames
    kinds = dict(target_feature="t", cat_features=["p"], cont_features=["a", "b"])
    on_pandas = SimpleDatasetBuilder.from_dataframe(pdf, (2, 1, 1), **kinds)
    on_spark = SimpleSparkDatasetBuilder.from_spark_dataframe(sdf, (2, 1, 1), **kinds)
    for b in (on_pandas, on_spark):
        assert tuple(b.splits) == (0.5, 0.25, 0.25) and b.target_name == "t"
        assert b.feature_names == ["a", "b", "p"] and list(b.categorical_features) == ["p"]
    assert on_spark.build().target_name == "t"
