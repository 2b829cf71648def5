"""Column names that Spark would parse (dots, backquotes) and flags given as
plain truth values rather than booleans."""
import math

import pytest


@pytest.fixture(scope="module")
def mods(spark):
    import quor_lumbrel.spark.datasets as p
    from quor_lumbrel.core.datasets.dataprofile import FeatureType
    from quor_lumbrel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

    return p, BaseSparkDatasetMixin, FeatureType


@pytest.mark.parametrize("num, cat", [("a.b", "c.d"), ("a`b", "c`d"), ("a b", "c-d")])
def test_profile_and_histogram_with_names_spark_would_parse(spark, mods, num, cat):
    _, M, FeatureType = mods
    q = lambda n: "`" + n.replace("`", "``") + "`"
    rows = [(1.0, "x", 0), (1.0, "x", 1), (2.0, None, 0), (float("nan"), "y", 1)]
    frame = spark.createDataFrame(rows, f"{q(num)} double, {q(cat)} string, y int")
    ds = M(training_data=frame, feature_names=[num, cat], continuous_features=[num], categorical_features=[cat])

    profiles = {p.feature: p for p in ds.generate_data_profile().feature_profiles}
    assert list(profiles) == [num, cat, "y"]
    # The NaN row counts as missing, as dropna removes it.
    assert (profiles[num].type, profiles[num].missing_values, profiles[num].minimum) == (FeatureType.Continuous, 1, 1.0)
    assert (profiles[cat].distinct_values, profiles[cat].missing_values) == (2, 1)
    assert profiles[cat].missing_values_percentage == 0.25 and math.isnan(profiles[cat].minimum)

    assert ds.histogram(cat) == (["x", "y"], [2, 1])
    # NaN is dropped before counting, so 1.0 and 2.0 remain: two integer codes.
    assert ds.histogram(num) == [["1", "2"], [2, 1]]


@pytest.mark.parametrize("flag, zeros", [(1, True), ("yes", True), (0, False), (None, False), ([], False)])
def test_is_algorithmic_is_read_by_its_truth_value(spark, mods, flag, zeros):
    p, _, _ = mods
    frame = spark.createDataFrame([(1, 2.0, 0), (3, 4.0, 1)], "a int, b double, y int")
    kw = dict(training_data=frame, feature_names=["a", "b"], continuous_features=["a", "b"], is_algorithmic=flag)
    for ds in (p.SimpleSparkDataset(**kw), p.BiasSparkDataset(protected_name="a", **kw)):
        assert (ds.checksum["training_data"] == "0" * 16) is zeros
        assert (ds.overall_checksum == "0" * 16) is zeros




@pytest.mark.parametrize("rows, schema, kinds, check, record", [
    ([(9, 1, 0), (7, 1, 1)], "a int, b int, y int", dict(continuous_features=["a", "b"]),
     lambda d: d.check_column_ordering_violations(gt_feature="b", lt_feature="a"), "order_violation_id"),
    ([(9, 1, 0), (9, 1, 1)], "a int, b int, y int", dict(continuous_features=["a", "b"]),
     lambda d: d.check_duplicate_row_violations(), "duplicate_record_id"),
    ([(None, 0), (3, 1)], "a int, y int", dict(id_features=["a"]),
     lambda d: d.check_missing_ids(id_feature="a", primary_ids=[]), "missing_record_id"),
])
def test_a_record_without_description_is_none(spark, mods, rows, schema, kinds, check, record):
    _, M, _ = mods
    frame = spark.createDataFrame(rows, schema)
    ds = M(training_data=frame, feature_names=[n for n in frame.columns if n != "y"], **kinds)
    found = [row[record] for _, row in check(ds)]
    assert found and all(value is None for value in found)
