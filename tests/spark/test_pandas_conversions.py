"""The pandas conversions of the Spark back end on the installed pandas (3.x),
with Spark's Arrow transfer on and off: frames brought to the driver
(toPandas: chart histograms, row checks, to_dataframe, the fairness matrix),
frames made from pandas (createDataFrame, the way users build their Spark
datasets) and pandas batches in the workers (pandas_udf, mapInPandas)."""
import math

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")
pytest.importorskip("pyarrow")

ARROW = "spark.sql.execution.arrow.pyspark.enabled"


@pytest.fixture(params=[True, False], ids=["arrow", "no-arrow"])
def arrow(spark, request):
    before = spark.conf.get(ARROW)
    spark.conf.set(ARROW, str(request.param).lower())
    yield request.param
    spark.conf.set(ARROW, before)


@pytest.fixture(scope="module")
def pdf():
    # pandas 3 gives text columns its own string dtype ("str"), NaN for a missing text.
    frame = pd.DataFrame({
        "t": ["b", "b", None, "a", "b", "a"],
        "x": [1.5, np.nan, 3.0, 4.0, 5.0, 6.0],
        "k": pd.array([1, 2, None, 2, 1, 1], dtype="Int64"),
        "d": pd.to_datetime(["2024-01-01", "2024-01-02", None, "2024-01-03", "2024-01-04", "2024-01-05"]),
        "y": [0, 1, 0, 1, 0, 1],
    })
    assert str(frame["t"].dtype) == "str" or pd.__version__ < "3"
    return frame


def test_frames_from_pandas_keep_values_and_missing_cells(spark, pdf):
    # Arrow (Spark's default, set explicitly for the tests' sessions) reads
    # pandas 3's missing cells as nulls: text, nullable integers, NaN, NaT.
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    assert spark.conf.get(ARROW) == "true"
    sdf = spark.createDataFrame(pdf)
    assert dict(sdf.dtypes) == {"t": "string", "x": "double", "k": "bigint", "d": "timestamp", "y": "bigint"}
    rows = sdf.collect()
    assert [r.t for r in rows] == ["b", "b", None, "a", "b", "a"]
    assert rows[1].x is None and rows[2].k is None and rows[2].d is None
    ds = SimpleSparkDatasetBuilder.dataset(sdf, label="y", name="p3", register_creation=False, date_col=["d"])
    assert ds.number_of_samples == 6 and ds.get_feature_categories("t") == ("a", "b", None)


def test_without_arrow_pandas_3_text_gaps_become_the_text_nan(spark, arrow, pdf):
    # Why the Arrow transfer must stay on for frames made from pandas 3:
    # PySpark's own row conversion turns a missing "str" cell into "nan" and
    # a nullable integer column into doubles.
    sdf = spark.createDataFrame(pdf[["t", "k"]])
    got = [r.t for r in sdf.collect()][2]
    assert got is None if arrow else got == "nan"
    assert dict(sdf.dtypes)["k"] == ("bigint" if arrow else "double")


def test_frames_to_pandas(spark, arrow):
    import datetime

    from quor_lumbrel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

    rows = [("b", 1.5, 1, datetime.datetime(2024, 1, 1), 0), ("b", float("nan"), 2, None, 1),
            (None, 3.0, None, datetime.datetime(2024, 1, 2), 0), ("a", 4.0, 2, None, 1), ("b", 5.0, 1, None, 0),
            ("a", 6.0, 1, None, 1)]
    sdf = spark.createDataFrame(rows, "t string, x double, k bigint, d timestamp, y bigint")
    d = BaseSparkDatasetMixin(training_data=sdf, feature_names=["t", "x", "k", "d"], categorical_features=["t", "k"],
                              continuous_features=["x"], id_features=["k"], date_features=["d"])
    assert d.histogram("t") == (["b", "a"], [3, 2])
    back = d.to_dataframe()
    assert list(back.columns) == ["t", "x", "k", "d", "y"] and len(back) == 6
    assert back["t"].isna().sum() == 1 and back["x"].isna().sum() == 1 and back["k"].isna().sum() == 1
    assert back["d"].isna().sum() == 4 and back["t"].iloc[0] == "b"
    missing = list(d.check_missing_ids("k"))
    assert len(missing) == 1 and missing[0][1]["x"] == 3.0
    assert missing[0][1]["missing_record_id"].endswith("|t=null|x=3.0")


def test_pandas_batches_in_the_workers(spark, arrow):
    # pandas_udf and mapInPandas always move batches through Arrow.
    from quor_lumbrel.core.metrics.bias.metrics import individual_fairness
    from quor_lumbrel.spark.models import predictions_from_sklearn
    from sklearn.linear_model import LogisticRegression

    import quor_lumbrel.spark.metrics.bias.metrics as bias

    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=40), "b": rng.normal(size=40)})
    frame["y"] = (frame.a > 0).astype(int)
    model = LogisticRegression().fit(frame[["a", "b"]], frame.y)
    scored, name = predictions_from_sklearn(model, spark.createDataFrame(frame), target_label="y")
    assert (scored.toPandas()[name].to_numpy() == model.predict(frame[["a", "b"]])).all()
    sdf = spark.createDataFrame(frame.assign(p=frame.y))
    on_driver = individual_fairness(data=sdf, pred="p", label="y").value
    limit = bias.DRIVER_NEIGHBOUR_ROWS
    bias.DRIVER_NEIGHBOUR_ROWS = 0
    try:
        assert individual_fairness(data=sdf, pred="p", label="y").value == pytest.approx(on_driver)
    finally:
        bias.DRIVER_NEIGHBOUR_ROWS = limit
