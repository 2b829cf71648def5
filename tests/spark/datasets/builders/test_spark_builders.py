"""The Spark dataset builders and their factories."""
import json
import pathlib
import tempfile

import pytest

Z = "0" * 16


@pytest.fixture(scope="module")
def B(spark):
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    return SimpleSparkDatasetBuilder


@pytest.fixture(scope="module")
def BB(spark):
    from quor_lumbrel.spark.datasets import BiasSparkDatasetBuilder

    return BiasSparkDatasetBuilder


@pytest.fixture(scope="module")
def DatasetError(spark):
    from quor_lumbrel.spark.datasets.builders.simple_dataset_builder import DatasetError

    return DatasetError


@pytest.fixture(scope="module")
def df(spark):
    return spark.createDataFrame([(i, float(i % 7), "abc"[i % 3], i % 2) for i in range(50)],
                                 "i long, x double, c string, y long")


@pytest.fixture
def created():
    from quor_lumbrel.core.config import get_function_config
    from quor_lumbrel.core.db import events

    seen = []

    def spy(ev, *args):
        if ev == events.Events.DATASET_CREATED:
            seen.append((args, get_function_config()))

    events.add_global_handler(spy)
    yield seen
    events.remove_global_handler(spy)


def test_setters_splits_and_errors(B, DatasetError, df):
    b = B().add_feature_names(list("abcd")).add_categorical_features(["a"])
    assert b.categorical_features == ["a"] and sorted(b.continuous_features) == ["b", "c", "d"]
    b.add_id_features(["d"])
    assert b.id_features == ["d"] and sorted(b.continuous_features) == ["b", "c"]
    b.add_continuous_features(["b", "b"])
    assert b.continuous_features == ["b"] and sorted(b.categorical_features) == ["a", "c"]
    b.add_categorical_features(["a", "a"])
    assert b.categorical_features == ["a", "a"]
    with pytest.raises(DatasetError, match=r"^The features \{'zz'\} are not in the set$"):
        b.add_id_features(["zz"])
    assert b.id_features == ["d"]
    assert list(B().add_train_test_valid_splits((3, 1, 1)).splits) == [0.6, 0.2, 0.2]
    assert list(B().add_train_test_valid_splits((2, 1, 1)).splits) == [0.5, 0.25, 0.25]
    assert B().add_train_test_valid_splits((0.8, 0.2, 0.0)).splits == (0.8, 0.2, 0.0)
    with pytest.raises(ZeroDivisionError):
        B().add_train_test_valid_splits((0, 0, 0))
    with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\.$"):
        B().build()
    with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\.$"):
        B().add_feature_data(df).build()  # no weights: the frame is not split
    with pytest.raises(ValueError, match=r"^train_valid_test_splits takes 3 ratios .* 2 were given\.$"):
        B().add_feature_data(df).add_train_test_valid_splits((0.5, 0.5)).build()
    assert B().set_continuous_target().target_categorical is False


def test_one_frame_factory_and_configured_factory(B, df, created, part_hash, hx):
    from quor_lumbrel.core.config import quor_config

    ds = B.dataset(df, label="y", name="n")
    p0, p1, _ = df.randomSplit([0.8, 0.2, 0.0], 2)
    assert ds.checksum == {"training_data": hx(part_hash(p0)), "validation_data": hx(part_hash(p1)), "testing_data": Z}
    assert ds.categorical_features == ("c",) and sorted(ds.continuous_features) == ["i", "x"]
    assert ds.target_categorical is False  # 2 distinct values in 50 rows: continuous
    assert len(created) == 1 and created[0][0][0] is ds
    cfg = created[0][1]["dataset"]
    assert cfg["label"] == "y" and cfg["name"] == "n" and "features" not in cfg
    path = pathlib.Path(tempfile.mkdtemp(), "c.json")
    path.write_text(json.dumps({"dataset": {"label": "x", "register_creation": False}}))
    with quor_config(str(path)):
        assert B.dataset(df).target_name == "x"
        assert B.dataset(df, label=None).target_name == "y"  # an explicit None is kept: the last column
    assert len(created) == 1


def test_factory_checks(B, DatasetError, df):
    with pytest.raises(DatasetError, match="^The prediction column cannot be the same as the target/label column$"):
        B.dataset(df, target=df, label="y", prediction="y")
    with pytest.raises(ValueError, match="^For a spark dataset the target should be in the same dataframe"):
        B.dataset(df, target=df, register_creation=False)
    with pytest.raises(ValueError, match="^For a spark dataset the training target should be"):
        B.datasets(training_features=df, training_target=df, label="y", prediction="y")
    with pytest.raises(DatasetError, match="^Target feature zz not present in dataframe.$"):
        B.from_spark_dataframe(df, target_feature="zz")
    # A frame without rows: no kind can be guessed from a ratio, and the
    # builder refuses it for what it is.
    with pytest.raises(DatasetError, match=r"^No training, test or validation data provided\.$"):
        B.dataset(df.where("i < 0"), register_creation=False)


@pytest.mark.parametrize(
    "kw, categorical, target_categorical",
    [
        (dict(cat_features=["c", "y"]), ["c"], True),  # the target listed as categorical: no guess
        (dict(cat_features=[]), [], False),
        (dict(cont_features=[]), ["c", "i", "x"], False),
        (dict(id_features=["i"]), ["c"], False),
        (dict(cat_features=["x", "c", "i"], date_features=[]), ["c", "i", "x"], False),  # sorted once narrowed
    ],
)
def test_one_frame_factory_kinds(B, df, kw, categorical, target_categorical):
    b = B.from_spark_dataframe(df, **kw)
    assert sorted(b.categorical_features) == categorical and b.target_categorical is target_categorical
    assert b.feature_names == ["i", "x", "c"] and b.target_name == "y" and b.random_seed == 2
    if "date_features" in kw:
        assert b.categorical_features == categorical


def test_split_factory(B, DatasetError, spark):
    v = spark.createDataFrame([(1.0, "a", 0)], "x double, c string, y long")
    sb = B.from_split_spark_dataframes(validation=v)
    assert sb.target_name == "y" and sb.training_data.count() == 0 and sb.test_data.columns == v.columns
    assert len(sb.splits) == 0 and sb.build().number_of_samples == 1
    with pytest.raises(DatasetError, match="^Validation dataframe contains columns not in training dataframe$"):
        B.from_split_spark_dataframes(training=v.drop("c"), validation=v)
    with pytest.raises(DatasetError, match="^Duplicate columns in testing dataframe.$"):
        B.from_split_spark_dataframes(testing=v.select("x", "x"))
    with pytest.raises(DatasetError, match="^Target feature  not present in dataframe.$"):
        B.from_split_spark_dataframes(validation=v, target_feature="")


def test_split_factory_keeps_a_prediction_column(B, spark):
    tr = spark.createDataFrame([(float(i), i % 2, (i + 1) % 2) for i in range(6)], "x double, p long, y long")
    b = B.from_split_spark_dataframes(training=tr, prediction_feature="p", cont_features=[])
    assert b.feature_names == ["x", "p"] and b.categorical_features == ["x"]
    ds = b.build()
    assert ds.prediction_name == "p" and ds.feature_names == ("x",)


def test_date_conversion(B, spark):
    df = spark.createDataFrame([("2024-01-02", "02/01/2024", 1)], "d string, e string, y long")
    out = B.convert_date_columns(df, ["d", "zz"], convert_date_cols=True)
    assert out.columns == ["d", "e", "y"] and dict(out.dtypes)["d"] == "timestamp" and dict(out.dtypes)["e"] == "string"
    fmt = B.convert_date_columns(df, ["e"], True, "dd/MM/yyyy")
    assert fmt.first().e.day == 2
    assert B.convert_date_columns(df, ["d"]) is df and B.convert_date_columns(df, None, True) is df
    b = B.from_spark_dataframe(df, date_features=["d", "e"], convert_date_cols=True, cat_features=[])
    assert dict(b.feature_data.dtypes)["d"] == "timestamp" and b.date_features == ["d", "e"]


def test_bias_builder_and_factories(BB, DatasetError, spark):
    from quor_lumbrel.core.biasparams import BiasParams
    from quor_lumbrel.spark.datasets import BiasSparkDataset

    bdf = spark.createDataFrame([(float(i), "MF"[i % 2], i % 2) for i in range(40)], "x double, sex string, y long")
    b = BB()
    assert b.protected_name is None and b.retain_protected_feature is False and b.splits == ()
    with pytest.raises(DatasetError, match=r"^No protected feature specified\. You might want to use a SimpleDataset\.$"):
        BB.dataset(bdf, label="y", register_creation=False)
    with pytest.raises(DatasetError, match="^The prediction column cannot be the same as the target/label column$"):
        BB.dataset(bdf, label="y", prediction="y")
    with pytest.raises(DatasetError, match=r"^Protected feature age not present in dataframe\.$"):
        BB.dataset(bdf, label="y", bias_params=BiasParams("age", None, None, None, None))
    with pytest.raises(DatasetError, match=r"^Protected feature age not present in testing dataframe\.$"):
        BB.from_split_spark_dataframes(testing=bdf, protected_feature="age")
    bp = BB.bias_params(protected="sex", privileged="M", unprivileged="F", positive_outcome_label=1,
                        negative_outcome_label=0)
    assert bp == BiasParams("sex", "M", "F", 1, 0) and BB.bias_params(bias_params=bp, protected="zz") is bp
    bds = BB.dataset(bdf, label="y", bias_params=bp, register_creation=False)
    assert type(bds) is BiasSparkDataset and bds.get_restricted_features() == ("y", "sex")
    assert "sex" not in bds.all_feature_names
    frame, pred, tgt, prot = bds.get_metric_calculation_params()
    assert frame.columns == ["x", "y", "sex"] and pred is None and tgt == "y" and prot == ["sex"]
    assert bds.protected.count() == 40 and bds.get_protected_metric_calculation_params("x > 3") == "sex"
    kept = BB.dataset(bdf, label="y", bias_params=bp, remove_protected_from_features=False, register_creation=False)
    assert kept.get_restricted_features() == ("y",) and "sex" in kept.feature_names
    cats = ["sex"]
    built = BB.from_spark_dataframe(bdf, target_feature="y", cat_features=cats, protected_feature="sex")
    assert cats == ["sex"] and "sex" not in built.categorical_features
    split = BB.datasets(training_features=bdf, label="y", bias_params=bp, register_creation=False)
    assert split.number_of_samples == 40 and type(split) is BiasSparkDataset


def test_packages_in_a_fresh_process(spark, run_fresh):
    code = (
        "import quor_lumbrel.spark.datasets.builders.bias_dataset_builder as m, quor_lumbrel.spark.datasets as p, "
        "quor_lumbrel.spark.datasets.builders as b; ns = {}; exec('from quor_lumbrel.spark.datasets import *', ns); "
        "print(sorted(set(ns) - {'__builtins__'})); print(list(p.__all__)); "
        "print(p.SimpleSparkDatasetBuilder is b.SimpleSparkDatasetBuilder, "
        "m.BiasSparkDatasetBuilder is p.BiasSparkDatasetBuilder, "
        "hasattr(p, 'DatasetError') or hasattr(b, 'DatasetError'))"
    )
    out = run_fresh(code).stdout.splitlines()
    names = ["SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder",
             "SparkRecommenderDataset", "SparkEmbeddingsDataset", "SparkTimeSeriesDataset"]
    assert out[-3:] == [str(sorted(names)), str(names), "True True False"]
