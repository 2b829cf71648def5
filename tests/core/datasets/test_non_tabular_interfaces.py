"""The recommender, embeddings and time-series interfaces and their enumerations."""
import pytest

from quor_lumbrel.core.datasets.abstract_embeddings_dataset import AbstractEmbeddingsDataset, EmbeddingsDatasetBackend
from quor_lumbrel.core.datasets.abstract_recommender_dataset import (
    AbstractRecommenderDataset,
    RecommenderDataSegment,
    RecommenderDatasetBackend,
)
from quor_lumbrel.core.datasets.abstract_timeseries_dataset import AbstractTimeseriesDataset
from quor_lumbrel.core.datasets.backend import DataBackend

RECOMMENDER = ["backend", "overall_checksum", "checksum", "id", "name", "user_identifier", "item_identifier", "users",
               "items", "number_of_users", "item_metadata_dimensions", "number_of_items", "recommendation_scores",
               "recommendation_scores_for", "engagement_scores", "engagement_scores_for", "item_metadata",
               "item_metadata_for"]
EMBEDDINGS = ["backend", "checksum", "id", "name", "item_identifier", "items", "number_of_items", "embedding_values",
              "embedding_values_for"]
TIMESERIES = ["data", "predictions", "overall_checksum", "id", "name"]


@pytest.mark.parametrize("abstract, members", [
    (AbstractRecommenderDataset, RECOMMENDER),
    (AbstractEmbeddingsDataset, EMBEDDINGS),
    (AbstractTimeseriesDataset, TIMESERIES),
])
def test_a_subclass_is_usable_only_once_every_member_is_supplied(abstract, members):
    assert set(abstract.__abstractmethods__) == set(members)
    assert [n for n in vars(abstract) if n in members] == members            # declaration order
    with pytest.raises(TypeError, match="abstract"):
        abstract()
    body = {n: property(lambda self: 1) for n in members}
    missing_last = type("Partial", (abstract,), {n: v for n, v in body.items() if n != members[-1]})
    with pytest.raises(TypeError, match=members[-1]):
        missing_last()
    complete = type("Complete", (abstract,), body)
    assert complete().name == 1


def test_generic_parameters_bind_in_subclasses():
    assert [p.__name__ for p in AbstractRecommenderDataset.__parameters__] == ["T", "S"]
    assert [p.__name__ for p in AbstractEmbeddingsDataset.__parameters__] == ["T", "V"]
    assert [p.__name__ for p in AbstractTimeseriesDataset.__parameters__] == ["V"]
    assert AbstractRecommenderDataset[int, str].__origin__ is AbstractRecommenderDataset


def test_enumerations_are_plain_and_kept_apart():
    assert list(RecommenderDataSegment) == [RecommenderDataSegment.RECOMMENDATIONS, RecommenderDataSegment.ENGAGEMENT,
                                            RecommenderDataSegment.METADATA]
    assert RecommenderDataSegment(2) is RecommenderDataSegment.METADATA
    assert RecommenderDatasetBackend(2) is RecommenderDatasetBackend.POLARS
    backends = [RecommenderDatasetBackend.PANDAS, EmbeddingsDatasetBackend.PANDAS, DataBackend.PANDAS]
    assert all(b != 0 for b in backends)
    assert len({id(type(b)) for b in backends}) == 3 and backends[0] != backends[1] != backends[2]
    assert [m.name for m in EmbeddingsDatasetBackend] == ["PANDAS", "SPARK", "POLARS"]
