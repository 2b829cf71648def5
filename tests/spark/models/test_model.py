"""Model adapters for Spark data: a scikit-learn model scored inside Spark's
Python workers, and predictions stored in a Spark frame looked up by join."""
import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")
pytest.importorskip("pyarrow")

from quor_lumbrel.core.metrics.accuracy.metrics import accuracy  # noqa: E402
from quor_lumbrel.spark.models import SparkPrecalculatedModel, predictions_from_sklearn  # noqa: E402
from sklearn.linear_model import LinearRegression, LogisticRegression  # noqa: E402


@pytest.fixture(scope="module")
def training():
    rng = np.random.default_rng(1)
    pdf = pd.DataFrame({"a": rng.normal(size=200), "b": rng.normal(size=200)})
    pdf["y"] = (pdf.a + pdf.b > 0).astype(int)
    return pdf, LogisticRegression().fit(pdf[["a", "b"]], pdf.y)


def test_sklearn_model_scores_in_spark(spark, training):
    pdf, lr = training
    sdf = spark.createDataFrame(pdf)
    out, name = predictions_from_sklearn(lr, sdf, target_label="y")
    assert name == "predictions" and dict(out.dtypes)[name] == dict(sdf.dtypes)["y"] == "bigint"
    expected = lr.predict(pdf[["a", "b"]])
    assert (out.toPandas()[name].values == expected).all()
    assert accuracy(data=out, pred=name, label="y").value == pytest.approx((expected == pdf.y).mean())
    # Excluded columns stay out of the features; a named column is replaced.
    one = LinearRegression().fit(pdf[["a"]], pdf.a * 2.5)
    out, name = predictions_from_sklearn(one, sdf, prediction_label="b", target_label="y", exclude_labels=["b"])
    assert out.columns == ["a", "b", "y"]
    # Cast to the target's type: an integer target truncates the scores.
    assert (out.select("b").toPandas().b.values == np.trunc(one.predict(pdf[["a"]])).astype(int)).all()


def test_precalculated_model(spark):
    feat = spark.createDataFrame([(1., 2., 1), (3., 4., 0), (3., 4., 1), (1., 2., 1)], "a double, b double, pr int")
    m = SparkPrecalculatedModel(feat, "pr")
    assert m.model_fitted is m and m.isfitted and m.fit(1, 2) is None
    assert m.model_label.startswith("SparkPrecalculated_") and m.model_label != SparkPrecalculatedModel(feat, "pr").model_label
    x = spark.createDataFrame([(3., 4., "r1"), (1., 2., "r2"), (9., 9., "r3"), (None, 2., "r4")],
                              "a double, b double, tag string")
    res = m.predict(x)
    assert res.columns == ["a", "b", "tag", "pr"]
    got = sorted((r.tag, r.pr) for r in res.collect())
    # Each row once, whatever the stored duplicates; unknown rows get null.
    assert [t for t, _ in got] == ["r1", "r2", "r3", "r4"]
    assert dict(got)["r2"] == 1 and dict(got)["r1"] in (0, 1) and dict(got)["r3"] is None and dict(got)["r4"] is None
    assert predictions_from_sklearn(m, x, prediction_label="zzz")[1] == "pr"
    with pytest.raises(ValueError, match=r"^SparkPrecalculated can only predict on a spark dataframe$"):
        m.predict(pd.DataFrame({"a": [1.0]}))

    class Mine(SparkPrecalculatedModel):
        NAME = "Mine"
    sub = Mine(feat, "pr", model_label="mine")
    out, name = predictions_from_sklearn(sub, x.limit(2))
    assert name == "pr" and sub.model_label == "mine" and out.count() == 2


def test_snapshot_scans_run_on_spark_datasets(spark, training):
    # The library's own scans on Spark datasets: drift measures bin and test
    # inside Spark, the accuracy scan scores the model in Spark's workers.
    import uuid

    from quor_lumbrel.core import projects
    from quor_lumbrel.core.models import Model
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    pdf, lr = training
    base = SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(pdf), label="y", name="base")
    later = SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(pdf.assign(a=pdf.a * 3 + 2)), label="y", name="later")
    project = projects.open("spark-" + uuid.uuid4().hex[:8])
    snapshot = project.snapshots.create(name="s", dataset=base, comparison_dataset=later, model=Model(model_fitted=lr))
    _, issues, _ = snapshot.scan_drift_metrics()
    assert "a" in set(issues.feature) and "b" not in set(issues.feature)
    _, issues, _ = snapshot.scan_accuracy_metrics(thresholds={"accuracy": (1.5, 2.0)})
    assert [m.__name__ for m in issues.metric] == ["accuracy"] and 0.9 < issues.metric_value[0] <= 1.0


def test_drift_scan_on_a_feature_named_with_a_dot(spark):
    # The pandas scan measures such a feature; the Spark scan must as well.
    import uuid

    from quor_lumbrel.core import projects
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    rng = np.random.default_rng(5)
    pdf = pd.DataFrame({"sepal.length": rng.normal(5, 1, 300), "petal`width": rng.normal(1, 0.2, 300)})
    pdf["y"] = (pdf["sepal.length"] > 5).astype(int)
    moved = pdf.assign(**{"sepal.length": pdf["sepal.length"] + 3})
    base = SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(pdf), label="y", name="base")
    later = SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(moved), label="y", name="later")
    project = projects.open("spark-" + uuid.uuid4().hex[:8])
    snapshot = project.snapshots.create(name="dots", dataset=base, comparison_dataset=later, model=None)
    _, issues, _ = snapshot.scan_drift_metrics()
    assert "sepal.length" in set(issues.feature) and "petal`width" not in set(issues.feature)
