import math
import statistics

import pandas as pd
import pytest

SCH = "a int, b int, c string, y int"
P = ([(1, 5, "p", 0), (7, 2, "q", 1)], [(3, 3, "r", 0)], [(None, 4, "s", 1)])
K = dict(feature_names=["a", "b", "c"], continuous_features=["a", "b"], categorical_features=["c"])


@pytest.fixture(scope="module")
def M(spark):
    from quor_lumbrel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

    return BaseSparkDatasetMixin


@pytest.fixture(scope="module")
def S(spark):
    from quor_lumbrel.core.datasets import DatasetSegment

    return DatasetSegment


@pytest.fixture(scope="module")
def mk(spark, M):
    def make(parts=P, schema=SCH, **kw):
        tr, va, te = (None if p is None else spark.createDataFrame(p, schema) for p in parts)
        return M(training_data=tr, validation_data=va, testing_data=te, **{**K, **kw})

    return make


@pytest.fixture(scope="module")
def ds(mk):
    return mk()


def test_construction_and_accessors(ds):
    from quor_lumbrel.core.datasets import DataBackend

    assert ds.data_backend == DataBackend.SPARK
    assert ds.target_name == "y" and ds.name == ds.id and len(ds.id) == 36
    assert ds.number_of_samples == 4 and ds.number_of_validation_samples == 1
    assert ds.feature_names == ("a", "b", "c") and ds.get_restricted_features() == ("y",)
    assert ds.features.columns == ["a", "b", "c"] and ds.target_testing.columns == ["y"]
    assert not ds.has_predictions and ds.prediction_name is None
    assert ds.prediction is ds.empty_pred and ds.prediction_testing is ds.empty_pred
    assert ds.prediction.columns == [] and ds.prediction_categorical == ds.target_categorical
    assert ds.checksum == {} and ds.overall_checksum == ""
    assert [ds.is_numerical(n) for n in ("a", "c", "zz")] == [True, False, None]
    assert ds.to_dataframe().shape == (4, 4)


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(feature_names=None), "No feature names specified."),
        (dict(continuous_features=["a", "b", "c"]), "Features ['c'] are bothcategorical and continuous."),
        (dict(feature_names=["a", "b"], categorical_features=[]), "Expecting 4 feature names but you provided 2."),
        (dict(categorical_features=None), "Category of features {'c'} not specified."),
        (dict(categorical_features=["zz"]), 'Categorical feature "zz" not present in features.'),
        (dict(id_features=["zz"]), 'ID feature" zz" not present in features.'),
        (dict(target_name="nope"), "nope not in training data"),
        (dict(prediction_name="nope"), "nope not in training data"),
    ],
)
def test_construction_refusals(mk, kw, message):
    with pytest.raises(ValueError) as e:
        mk(**kw)
    assert str(e.value) == message


def test_construction_refuses_reordered_or_missing_columns(spark, M):
    tr = spark.createDataFrame(P[0], SCH)
    with pytest.raises(ValueError, match=r"^Expecting 4 features in validationdata but you provided 4\.$"):
        M(training_data=tr, validation_data=tr.select("b", "a", "c", "y"), **K)
    with pytest.raises(ValueError, match=r"^y not in test data$"):
        M(training_data=tr, testing_data=tr.drop("y"), **K)
    with pytest.raises(ValueError, match=r"^Expected training, validation or test data\.$"):
        M(**K)


def test_missing_parts_become_empty_frames_and_an_empty_validation_part_is_fine(spark, M):
    va = spark.createDataFrame(P[1], SCH)
    only_valid = M(validation_data=va, **K)
    assert only_valid.target_name == "y" and only_valid.number_of_samples == 1
    assert only_valid._training_data.columns == va.columns
    # A filtered-away validation part reports no partition; the union still works.
    tr = spark.createDataFrame(P[0], SCH)
    d = M(training_data=tr, validation_data=tr.where("a > 100"), **K)
    assert d.number_of_samples == 2


def test_no_active_session(spark, M, monkeypatch):
    import quor_lumbrel.spark.datasets.base_spark_dataset as mod

    tr = spark.createDataFrame(P[0], SCH)

    class NoSession:
        @staticmethod
        def getActiveSession():
            return None

    monkeypatch.setattr(mod, "SparkSession", NoSession)
    with pytest.raises(ValueError, match=r"^Unable to create spark session\.$"):
        M(training_data=tr, **K)


def test_history_is_the_callers_list(spark, M):
    history = []
    d = M(training_data=spark.createDataFrame(P[0], SCH), history=history, name="n", **K)
    history.append(("a", "b", {}))
    assert d.history is history and d.name == "n"


def test_kind_setters(mk):
    d = mk(id_features=["a"], continuous_features=["b"])
    with pytest.raises(ValueError, match=r"^Feature\(s\) \{'zz'\} not in dataset features\.$"):
        d.categorical_features = ["zz", "c"]
    assert d.categorical_features == ("c",) and d.id_feature_names == ("a",)
    d.categorical_features = ["c", "y", "a", "a"]  # the target passes and is dropped; a stops being an id
    assert sorted(d.categorical_features) == ["a", "c"] and d.continuous_features == ("b",)
    assert d.id_feature_names == () and d.number_of_features == 3
    assert d.features.columns == ["b", "c"]  # the feature frame keeps its construction columns
    d.continuous_features = []
    assert sorted(d.categorical_features) == ["a", "b", "c"] and d.continuous_features == ()


def test_prediction_column_is_restricted(spark, M):
    tr = spark.createDataFrame([(1.0, "u", 0, 1)], "x double, c string, y int, p int")
    d = M(training_data=tr, feature_names=["x", "c", "p"], continuous_features=["x"],
          categorical_features=["c", "p"], target_name="y", prediction_name="p", predictions_categorical=False)
    assert d.get_restricted_features() == ("y", "p") and d.feature_names == ("x", "c")
    assert d.prediction_validation.columns == ["p"] and d.prediction_categorical is False
    d.categorical_features = ["c"]
    assert sorted(d.continuous_features) == ["p", "x"]


def test_feature_masks(ds, S):
    assert ds.feature("a").collect() == ds.feature("a", "").collect()
    assert [r.a for r in ds.feature("a", "b > 3").collect()] == [1, None]
    with pytest.raises(ValueError) as e:
        ds.feature("a", "a > ")
    assert str(e.value) == 'Problem with mask "a > " for feature "a"' and e.value.__context__ is not None
    from pyspark.errors import ParseException
    with pytest.raises(ParseException) as e:
        ds.feature_training("a", "a > ")
    assert "Problem with mask" not in str(e.value)


def test_statistics(ds, mk, S):
    assert ds.mean("a") == pytest.approx(11 / 3)
    assert (ds.feature_min("a"), ds.feature_max("a")) == (1, 7)
    assert ds.median("a") in {1, 3, 7}
    assert ds.quantiles("a", [0.9, 0.1]) == [7, 1]
    assert ds.filter_count("a > 2") == 2 and ds.filter_count("", S.VALIDATION) == 1
    assert ds.get_feature_categories("c") == ("p", "q", "r", "s")
    assert ds.all_identical("a", S.VALIDATION) and not ds.all_identical("a")
    assert ds.get_segment_data("y", S.TRAINING, "a > 2").collect()[0].y == 1
    assert ds.get_segment_data("a") is ds.get_segment_data("a")
    assert ds.feature_combined_std(mk(), "a") == pytest.approx(statistics.stdev([1, 7, 3] * 2))


def test_statistics_of_an_empty_selection(ds, S):
    assert ds.feature_min("a", S.TESTING) is None and ds.feature_max("a", mask="a > 99") is None
    assert math.isnan(ds.median("a", S.TESTING)) and math.isnan(ds.mean("a", S.TESTING))
    q = ds.quantiles("a", [0.1, 0.5], S.TESTING)
    assert len(q) == 2 and all(math.isnan(v) for v in q)
    assert ds.get_feature_categories("a", S.TESTING) == (None,)
    assert ds.get_feature_categories("a", mask="a > 99") == () and not ds.all_identical("a", mask="a > 99")


def test_combined_std_refuses_other_backends(ds):
    class Other:
        from quor_lumbrel.core.datasets import DataBackend

        data_backend = DataBackend.PANDAS

    with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
        ds.feature_combined_std(Other(), "a")


def test_histograms(spark, M):
    t = ["b"] * 5 + ["a"] * 3 + [None] * 2
    k = [0, 1, 1, 2, 2, 2, 3, 3, 4, 4]
    x = [0.0, 0.2, 0.6, 0.7] + [1.5] * 6
    d = M(training_data=spark.createDataFrame(list(zip(t, k, x, [0] * 10)), "t string, k int, x double, y int"),
          feature_names=["t", "k", "x"], categorical_features=["t"], continuous_features=["k", "x"])
    assert d.histogram("t") == (["b", "a"], [5, 3])
    assert d.histogram("k") == [["0", "1", "2", "3", "4"], [1, 2, 3, 2, 2]]
    labels, counts = d.histogram("x", bins=3)
    assert labels == ["0.0", "0.5", "1.0", "1.5"] and counts == [2, 2, 6]
    with pytest.raises(ValueError, match="^No feature, protected feature or target nope in dataset.$"):
        d.histogram("nope")


def test_histogram_of_integer_codes_with_gaps_uses_bins(spark, M):
    rows = [(v, None, 0) for v in (0, 1, 10)]
    d = M(training_data=spark.createDataFrame(rows, "k int, n int, y int"), feature_names=["k", "n"],
          continuous_features=["k", "n"])
    labels, counts = d.histogram("k", bins=2)
    assert labels == ["0.0", "5.0", "10.0"] and counts == [2, 1]
    assert d.histogram("n") == [[], []]  # no value, no bucket bounds


def test_data_profile(spark, M):
    from quor_lumbrel.core.datasets.dataprofile import FeatureType

    rows = [(None if i < 2 else float(i), "uv"[i % 2], i % 2, 1) for i in range(8)]
    d = M(training_data=spark.createDataFrame(rows, "x double, c string, y int, p int"),
          feature_names=["x", "c", "p"], continuous_features=["x"], categorical_features=["c", "p"],
          target_name="y", prediction_name="p", name="prof")
    with pytest.raises(NotImplementedError, match="^Group By not implemented for Spark$"):
        d.generate_data_profile(group_by="")
    profile = d.generate_data_profile()
    assert profile.name == "prof"
    assert [p.feature for p in profile.feature_profiles] == ["x", "c", "y", "p"]
    x, c, y, p = profile.feature_profiles
    assert (x.type, x.distinct_values, x.missing_values, x.missing_values_percentage) == (
        FeatureType.Continuous, 8, 2, 0.25)
    assert (x.minimum, x.maximum) == (2.0, 7.0)
    assert c.type == FeatureType.Categorical and c.distinct_values == 2 and math.isnan(c.minimum)
    assert p.distinct_values == 1


def test_date_profile(spark, M):
    import datetime

    from quor_lumbrel.core.datasets.dataprofile import FeatureType

    t0, t1 = datetime.datetime(2024, 1, 1, 12), datetime.datetime(2024, 3, 1)
    d = M(training_data=spark.createDataFrame([(t0, 0), (t1, 1)], "t timestamp, y int"),
          feature_names=["t"], date_features=["t"])
    prof = d.get_feature_profile("t", d.feature("t"), FeatureType.Date)
    assert (prof.minimum, prof.maximum) == (t0.timestamp(), t1.timestamp()) and prof.distinct_values == 2


def test_row_checks(spark, M):
    d = M(training_data=spark.createDataFrame([(1, 5, 0), (7, 2, 0), (3, 3, 0)], "a int, b int, y int"),
          feature_names=["a", "b"], continuous_features=["a", "b"])
    (_, row), = list(d.check_column_ordering_violations(gt_feature="b", lt_feature="a"))
    assert list(row.index) == ["order_violation_id", "a", "b"] and (row.a, row.b) == (7, 2)
    assert pd.isna(row.order_violation_id)  # no other feature describes the row
    with pytest.raises(ValueError, match="^Feature or target zz does not exist.$"):
        d.check_column_ordering_violations(gt_feature="zz", lt_feature="qq")
    with pytest.raises(ValueError, match="^a is not a valid id feature.$"):
        d.check_column_ordering_violations(gt_feature="b", lt_feature="y", ids=("a",))

    rows = [(1, 1, 17, 0)] * 3 + [(2, 3, None, 0), (None, 3, 18, 0), (None, 3, 19, 0)]
    d2 = M(training_data=spark.createDataFrame(rows, "k int, `v%` int, order_id int, y int"),
           feature_names=["k", "v%", "order_id"], continuous_features=["k", "v%"], id_features=["order_id"])
    dups = [r for _, r in d2.check_duplicate_row_violations(duplicate_features_subset=("k",), ids=())]
    assert len(dups) == 3 and {r.duplicate_record_id for r in dups} == {"order_id=17|v%=1"}
    assert list(dups[0].index) == ["k", "v%", "order_id", "duplicate_record_id"]
    missing = [r for _, r in d2.check_missing_ids(id_feature="order_id", primary_ids=[])]
    assert [r.missing_record_id for r in missing] == ["k=2|v%=3"]
    by_id = [r.order_violation_id for _, r in d2.check_column_ordering_violations("k", "v%")]
    assert by_id == ["order_id=null"]


def test_metric_calculation_params(ds):
    frame, pred, target, protected = ds.get_metric_calculation_params()
    assert frame.columns == ["a", "b", "c", "y"] and frame.count() == 1
    assert (pred, target, protected) == (None, "y", None)
    assert ds.get_metric_calculation_params("a > 5")[0].count() == 0


def test_row_counts_are_memoised_per_dataset(spark, mk, monkeypatch):
    DataFrame = type(spark.range(1))
    calls = []
    original = DataFrame.count
    monkeypatch.setattr(DataFrame, "count", lambda self: calls.append(1) or original(self))
    d = mk()
    assert d.number_of_samples == 4 and d.number_of_samples == 4
    assert d.filter_count("a > 2") == 2 and d.filter_count("a > 2") == 2
    assert len(calls) == 2
    assert mk().number_of_samples == 4 and len(calls) == 3  # another dataset counts again


class FakeFrame:
    """Just enough of a Spark frame for the column cap: names, selection, union."""

    def __init__(self, columns):
        self.columns = columns

    @property
    def schema(self):
        return None

    def select(self, cols):
        return FakeFrame(list(cols))

    def union(self, other):
        return self

    def coalesce(self, n):
        return self

    def persist(self):
        return self

    class rdd:
        @staticmethod
        def getNumPartitions():
            return 1


def test_column_cap_keeps_the_first_million_features(spark, M, capsys):
    names = [f"f{i}" for i in range(1_000_001)]
    frame = FakeFrame(names + ["y"])
    d = M(training_data=frame, validation_data=frame, testing_data=frame, feature_names=names,
          continuous_features=names[::-1], id_features=["f0"])
    out = capsys.readouterr().out.splitlines()
    assert out == ["The training dataset has 1000001 features",
                   "The training dataset has more than 1000000 features.We included only the first 1000000 "
                   "features in the dataset"]
    assert len(d._feature_names) == 1_000_000 and d._training_data.columns[-2:] == ["f999999", "y"]
    assert d._id_features == ["f0"] and d._continuous_features[:2] == ["f1", "f10"]  # sorted by name
