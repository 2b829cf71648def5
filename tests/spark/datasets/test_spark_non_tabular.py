"""The Spark recommender, embeddings and time-series datasets."""
import pytest


@pytest.fixture(scope="module")
def U(spark):
    from quor_lumbrel.spark.datasets import utils

    return utils


def test_recommender_dataset(spark, U):
    from quor_lumbrel.core.datasets.abstract_recommender_dataset import RecommenderDataSegment as Seg
    from quor_lumbrel.core.datasets.abstract_recommender_dataset import RecommenderDatasetBackend
    from quor_lumbrel.spark.datasets import SparkRecommenderDataset

    scores = spark.createDataFrame(
        [("u1", "i1", 0.9, 1.0, "x"), ("u1", "i2", 0.1, 0.0, "x"), ("u 2'", "i1", 0.5, 1.0, "y")],
        "user_id string, item_id string, recommendation_score double, engagement_score double, extra string")
    meta = spark.createDataFrame([("i1", "rock", 1990), ("i2", "pop", 2000), ("i3", "jazz", 1970)],
                                 "item_id string, genre string, year int")
    ds = SparkRecommenderDataset.create_from_denormalized(scores, meta)
    h1, h2 = U.hash_df(scores), U.hash_df(meta)
    assert ds.overall_checksum == format(h1 + h2, "x") and ds.id == "dataset_" + ds.overall_checksum[:8]
    assert ds.checksum == {Seg.RECOMMENDATIONS: format(h1, "x"), Seg.METADATA: str(h2)}
    assert ds.backend == RecommenderDatasetBackend.SPARK and ds.name == "SparkRecommenderDataset"
    assert ds.recommendation_scores.columns == ["user_id", "item_id", "recommendation_score"]
    assert ds.engagement_scores_for("u1").columns == ["user_id", "item_id", "engagement_score"]
    assert (ds.number_of_users, ds.number_of_items) == (2, 2)
    # A value with blanks and quotes is one whole literal.
    assert ds.recommendation_scores_for("u 2'").count() == 1 and ds.recommendation_scores_for("u3").count() == 0
    assert ds.item_metadata_for("i3").first().genre == "jazz"
    assert [r[0] for r in ds.item_metadata_dimensions.collect()] == ["genre", "year"]
    with pytest.raises(ValueError, match=r"^Missing required columns in denormalized data: \{'engagement_score'\}$"):
        SparkRecommenderDataset.create_from_denormalized(scores.drop("engagement_score"), meta)
    broken = SparkRecommenderDataset(scores, meta, user_col="nope")
    with pytest.raises(ValueError, match="^Unable to find user u1$") as e:
        broken.recommendation_scores_for("u1")
    assert e.value.__cause__ is not None


def test_recommender_checksums_of_empty_frames(spark):
    from quor_lumbrel.core.datasets.abstract_recommender_dataset import RecommenderDataSegment as Seg
    from quor_lumbrel.spark.datasets import SparkRecommenderDataset

    empty = spark.createDataFrame([], "user_id string, item_id string")
    ds = SparkRecommenderDataset(empty, empty)
    assert (ds.overall_checksum, ds.id) == ("0", "dataset_0")
    assert ds.checksum == {Seg.RECOMMENDATIONS: "0", Seg.METADATA: "0"}


def test_embeddings_dataset(spark, U):
    from quor_lumbrel.core.datasets.abstract_embeddings_dataset import EmbeddingsDatasetBackend
    from quor_lumbrel.spark.datasets import SparkEmbeddingsDataset

    frame = spark.createDataFrame([(1.0, 7, 2.0), (3.0, 8, 4.0)], "x double, item_id long, y double")
    ds = SparkEmbeddingsDataset(frame)
    assert ds.embedding_values.columns == ["item_id", "embedding"] and ds.name == "anonymous"
    assert [list(r.embedding.toArray()) for r in ds.embedding_values.orderBy("item_id").collect()] == [[1.0, 2.0],
                                                                                                      [3.0, 4.0]]
    assert ds.checksum == str(U.hash_df(ds.embedding_values)) and ds.id == "dataset_" + ds.checksum[:8]
    assert ds.backend == EmbeddingsDatasetBackend.SPARK and ds.number_of_items == 2 and ds.items.columns == ["item_id"]
    assert list(ds.embedding_values_for(8).toArray()) == [3.0, 4.0]
    with pytest.raises(ValueError, match='^No item with id "42" in the dataset.$'):
        ds.embedding_values_for(42)
    assert SparkEmbeddingsDataset(frame, name="").name == ""


def test_time_series_dataset(spark, U):
    from quor_lumbrel.spark.datasets import SparkTimeSeriesDataset

    empty = SparkTimeSeriesDataset(spark.createDataFrame([], "timestamp timestamp, value double"))
    assert (empty.overall_checksum, empty.id, empty.checksum()) == ("0", "ts_0", {"full_data": "0"})
    assert empty.backend == "SPARK_TIMESERIES" and empty.name == "SparkTimeSeriesDataset"
    assert (empty.predictions, empty.time_identifier, empty.value_identifier, empty.id_identifier) == (
        None, "timestamp", "value", None)
    frame = spark.createDataFrame([(1, 2.0), (2, 3.0)], "t long, v double")
    ds = SparkTimeSeriesDataset(frame, name="s", time_col="t", value_col="v")
    assert ds.overall_checksum == format(U.hash_df(frame), "x") == ds.checksum()["full_data"]
    assert ds.id == "ts_" + ds.overall_checksum[:8]
