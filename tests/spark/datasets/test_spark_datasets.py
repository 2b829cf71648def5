"""The concrete Spark tabular datasets: checksums, filtering, comparison and prediction caches."""
import pytest

Z = "0" * 16


@pytest.fixture(scope="module")
def mods(spark):
    from quor_lumbrel.core.datasets import DatasetSegment
    from quor_lumbrel.spark.datasets import BiasSparkDataset, SimpleSparkDataset

    return SimpleSparkDataset, BiasSparkDataset, DatasetSegment


@pytest.fixture(scope="module")
def parts(spark):
    tr = spark.createDataFrame([(i, i / 10, "ab"[i % 2], i % 2) for i in range(50)], "i long, x double, c string, y long")
    va = spark.createDataFrame([(99, 0.5, "b", 0)], tr.schema)
    return tr, va


@pytest.fixture(scope="module")
def d1(mods, parts):
    Simple, _, _ = mods
    tr, va = parts
    return Simple(training_data=tr, validation_data=va, feature_names=["i", "x", "c"], categorical_features=["c"],
                  continuous_features=["i", "x"], target_name="y", name="d")


def test_checksums_and_filter(mods, parts, d1, part_hash, hx):
    Simple, _, S = mods
    tr, va = parts
    assert d1.checksum == {"training_data": hx(part_hash(tr)), "validation_data": hx(part_hash(va)), "testing_data": Z}
    assert list(d1.checksum) == ["training_data", "validation_data", "testing_data"]
    assert d1.overall_checksum == hx(part_hash(tr) + part_hash(va))
    f = d1.filter("x > 1.5", S.TRAINING)
    assert type(f) is Simple and f.name == "d|x > 1.5" and f.prediction_name is None
    # A filtered dataset is hashed over its own rows, as any other dataset.
    kept = tr.filter("x > 1.5")
    assert f.checksum == {"training_data": hx(part_hash(kept)), "validation_data": Z, "testing_data": Z}
    assert f.overall_checksum == hx(part_hash(kept))
    assert f.number_of_samples == 34 and f.history is d1.history and f.id != d1.id
    assert d1.filter("x > 1.5", S.VALIDATION).number_of_samples == 0
    assert d1.filter("i >= 0").number_of_samples == 51


def test_a_training_part_alone(mods, parts, part_hash, hx):
    Simple, _, _ = mods
    tr, _ = parts
    d = Simple(training_data=tr, feature_names=["i", "x", "c"], categorical_features=["c"],
               continuous_features=["i", "x"], target_name="y")
    assert d.checksum["validation_data"] == d.checksum["testing_data"] == Z
    assert d.overall_checksum == d.checksum["training_data"] == hx(part_hash(tr))
    assert d.name == d.id and d.target_categorical is True


@pytest.mark.parametrize("segment", ["ALL", "TRAINING"])
def test_different_filters_have_different_identities(mods, d1, segment):
    _, _, S = mods
    seg = getattr(S, segment)
    low, high, again = d1.filter("x < 2.5", seg), d1.filter("x > 2.5", seg), d1.filter("x < 2.5", seg)
    assert low.overall_checksum != high.overall_checksum
    assert Z not in (low.overall_checksum, high.overall_checksum)
    assert again.overall_checksum == low.overall_checksum and again.checksum == low.checksum


def test_filter_keeps_a_prediction_column(mods, spark):
    Simple, _, S = mods
    tr = spark.createDataFrame([(float(i), i % 2, (i + 1) % 2) for i in range(6)], "x double, y long, p long")
    d = Simple(training_data=tr, feature_names=["x", "p"], continuous_features=["x"], categorical_features=["p"],
               target_name="y", prediction_name="p")
    f = d.filter("x > 2", S.TRAINING)
    assert f.prediction_name == "p" and f.number_of_samples == 3 and f.feature_names == ("x",)


def test_compare_feature_compares_multisets(mods, spark):
    Simple, _, _ = mods

    def mk(rows, t):
        return Simple(training_data=spark.createDataFrame(rows, f"c string, {t} long"), feature_names=["c"],
                      categorical_features=["c"], target_name=t)

    a = mk([("a", 0), ("a", 1), ("b", 1)], "y")
    assert a.compare_feature(mk([("b", 1), ("a", 1), ("a", 0)], "y"), "c") is True
    assert a.compare_feature(mk([("a", 1), ("b", 0), ("b", 1)], "z"), "c") is False  # a,a,b vs a,b,b
    assert a.compare_feature(mk([("a", 1), ("b", 0), ("b", 1)], "z"), "y") is True  # target vs the other's target
    assert a.compare_feature(mk([("a", 0)], "y"), "c") is False  # row counts differ


def test_simple_prediction_cache(mods, d1, spark):
    preds = spark.createDataFrame([(1.0, 1, 1), (5.0, 0, 1)], "x double, y long, p long")
    assert d1.get_predictions_cache() is None
    d1.cache_predictions(preds, "p", "")
    c = d1.get_predictions_cache()
    assert c.get_protected("x > 2") is None and (c.get_target(), c.get_predicted()) == ("y", "p")
    assert c.get_data("") is c.get_data("") and c.get_data("x > 2") is not c.get_data("x > 2")
    d1.cache_predictions(preds.withColumnRenamed("p", "q"), "q", "x > 2")
    assert d1.get_predictions_cache() is c and c.get_predicted() == "q" and c.get_data("").count() == 1


@pytest.fixture(scope="module")
def bias_parts(spark):
    return spark.createDataFrame([(float(i), "MF"[i % 2], i % 2) for i in range(8)], "x double, sex string, y long")


def make_bias(mods, frame, **kw):
    _, Bias, _ = mods
    args = dict(training_data=frame, feature_names=["x", "sex"], continuous_features=["x"],
                categorical_features=["sex"], target_name="y", protected_name="sex", name="b")
    args.update(kw)
    return Bias(**args)


def test_bias_dataset_protected_column(mods, bias_parts):
    _, _, S = mods
    b = make_bias(mods, bias_parts)
    assert b.get_restricted_features() == ("y", "sex") and b.feature_names == ("x",)
    assert b.features.columns == ["x"] and b.protected.count() == 8
    assert b.protected_validation.columns == ["sex"] and b.protected_validation.count() == 0
    assert [r.sex for r in b.get_segment_data("sex", S.TRAINING, "x > 5").collect()] == ["M", "F"]
    assert b.get_segment_data("sex", S.TESTING) is not None and b.get_segment_data("x") is b.get_segment_data("x")
    assert b.get_feature_categories("sex") == ("F", "M")
    frame, pred, target, prot = b.get_metric_calculation_params("x > 3")
    assert frame.columns == ["x", "y", "sex"] and frame.count() == 0 and (pred, target, prot) == (None, "y", ["sex"])
    assert b.get_protected_metric_calculation_params("anything") == "sex"


def test_bias_dataset_retained_protected_column_is_listed_once(mods, bias_parts):
    _, _, S = mods
    kept = make_bias(mods, bias_parts, retain_protected_feature=True)
    assert kept.get_restricted_features() == ("y",) and "sex" in kept.feature_names
    assert kept.get_metric_calculation_params()[0].columns == ["x", "sex", "y"]
    f = kept.filter("x > 3", S.ALL)
    assert f.number_of_samples == 4 and f.protected_name == "sex" and f.overall_checksum not in (Z, kept.overall_checksum)


@pytest.mark.parametrize(
    "kw, message",
    [
        (dict(protected_name=None), "Protected name not provided"),
        (dict(protected_name="age"), "Protected name not present in training data."),
    ],
)
def test_bias_dataset_refusals(mods, bias_parts, kw, message):
    with pytest.raises(ValueError) as e:
        make_bias(mods, bias_parts, **kw)
    assert str(e.value) == message


def test_bias_dataset_refuses_a_protected_id_column_it_should_drop(mods, bias_parts):
    with pytest.raises(ValueError):
        make_bias(mods, bias_parts, categorical_features=[], id_features=["sex"])


def test_bias_compare_feature(mods, bias_parts, d1, spark):
    Simple, _, _ = mods
    b = make_bias(mods, bias_parts)
    assert b.compare_feature(make_bias(mods, bias_parts.orderBy(bias_parts.x.desc())), "sex") is True
    plain = Simple(training_data=bias_parts, feature_names=["x", "sex"], continuous_features=["x"],
                   categorical_features=["sex"], target_name="y")
    assert b.compare_feature(plain, "sex") is False and b.compare_feature(plain, "x") is True


def test_bias_prediction_cache_forgets_frames_of_replaced_rows(mods, bias_parts, spark):
    b = make_bias(mods, bias_parts)
    preds = spark.createDataFrame([(1.0, 1, "M", 1), (5.0, 0, "F", 1)], "x double, y long, sex string, p long")
    assert b.get_predictions_cache() is None
    b.cache_predictions(preds, "p", "")
    c = b.get_predictions_cache()
    assert (c.get_target("x > 9"), c.get_protected("x > 9"), c.get_predicted("x > 9")) == ("y", "sex", "p")
    assert c.get_data("") is c.get_data("") and c.get_data("x > 2") is c.get_data("x > 2")
    assert c.get_data("x > 2").count() == 1
    b.cache_predictions(preds.withColumnRenamed("p", "q"), "q", "x > 2")
    assert b.get_predictions_cache() is c and c.get_predicted() == "q" and c.get_data("").count() == 1
    # The earlier condition is answered from the new rows, not from a stale memo.
    assert c.get_data("x > 2").columns[-1] == "q"
