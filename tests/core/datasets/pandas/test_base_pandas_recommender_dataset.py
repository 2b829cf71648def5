import pandas as pd
import pytest

from quor_lumbrel.core.datasets.abstract_recommender_dataset import RecommenderDataSegment as Seg
from quor_lumbrel.core.datasets.abstract_recommender_dataset import RecommenderDatasetBackend
from quor_lumbrel.core.datasets.pandas import PandasRecommenderDataset as R
from quor_lumbrel.core.datasets.utils import hash_pandas_df as H


@pytest.fixture
def scores():
    return pd.DataFrame({"user_id": ["u2", "u1", "u2"], "item_id": ["i1", "i2", "i2"],
                         "recommendation_score": [.9, .5, .1], "engagement_score": [1, 0, 0], "extra": [7, 8, 9]})


@pytest.fixture
def metadata():
    return pd.DataFrame({"item_id": ["i1", "i2", "i2"], "genre": ["g1", "g2", "g3"], "year": [2001, 2002, 2003]})


def test_members_read_the_two_frames(scores, metadata):
    ds = R.create_from_denormalized(scores, metadata)
    assert (ds.user_identifier, ds.item_identifier, ds.name) == ("user_id", "item_id", "PandasRecommenderDataset")
    assert ds.backend is RecommenderDatasetBackend.PANDAS
    assert ds.users.tolist() == ["u2", "u1"] and ds.users.index.tolist() == [0, 1] and ds.users.name is None
    assert (ds.number_of_users, ds.number_of_items, ds.items.tolist()) == (2, 2, ["i1", "i2"])
    assert list(ds.recommendation_scores.columns) == ["user_id", "item_id", "recommendation_score"]
    assert ds.engagement_scores_for("u2")["engagement_score"].tolist() == [1, 0]
    assert ds.recommendation_scores_for("u2").index.tolist() == [0, 2]
    assert list(ds.recommendation_scores_for("zz").columns) == ["user_id", "item_id", "recommendation_score"]
    assert ds.item_metadata is metadata and ds.item_metadata_dimensions.tolist() == ["genre", "year"]
    row = ds.item_metadata_for("i2")                                         # the first of two rows
    assert row.tolist() == ["g2", 2002] and row.index.tolist() == ["genre", "year"] and row.name == 1


def test_checksums_are_hex_and_decimal_and_follow_changes(scores, metadata):
    ds = R(scores, metadata)
    hs, hm = H(scores), H(metadata)
    assert ds.checksum == {Seg.RECOMMENDATIONS: format(hs, "x"), Seg.METADATA: str(hm)}
    assert ds.overall_checksum == format(hs + hm, "x") and ds.id == "dataset_" + format(hs + hm, "x")[:8]
    shuffled = R(scores.iloc[::-1].rename(columns={"extra": "x"}), metadata.iloc[::-1])
    assert shuffled.id == ds.id
    scores.loc[3] = ["u9", "i1", 0.3, 1, 0]                                   # held by reference, nothing cached
    assert ds.number_of_users == 3 and ds.id != shuffled.id


def test_one_frame_as_both_and_frames_without_rows(scores):
    ds = R(scores, scores)
    h = H(scores)
    assert ds.checksum == {Seg.RECOMMENDATIONS: format(h, "x"), Seg.METADATA: str(h)}
    assert ds.overall_checksum == format(2 * h, "x")
    empty = R(scores.iloc[:0], scores.iloc[:0])
    assert (empty.overall_checksum, empty.id) == ("0", "dataset_0")


@pytest.mark.parametrize("drop_score, md_cols, message", [
    (True, ["item_id", "genre"], r"^Missing required columns in denormalized data: \{'engagement_score'\}$"),
    (True, ["genre"], r"^Missing required columns in denormalized data: \{'engagement_score'\}$"),
    (False, ["genre"], r"^Item metadata does not contain column 'item_id'$"),
])
def test_create_from_denormalized_checks_columns(scores, metadata, drop_score, md_cols, message):
    data = scores.drop(columns="engagement_score") if drop_score else scores
    with pytest.raises(ValueError, match=message):
        R.create_from_denormalized(data, metadata[md_cols])


def test_create_from_denormalized_builds_the_calling_class_with_its_column_names(scores, metadata):
    class Mine(R):
        pass

    renamed = scores.rename(columns={"user_id": "u", "item_id": "it"})
    ds = Mine.create_from_denormalized(renamed, metadata.rename(columns={"item_id": "it"}), user_col="u", item_col="it")
    assert type(ds) is Mine and ds.name == "PandasRecommenderDataset" and ds.users.tolist() == ["u2", "u1"]


def test_item_lookup_failures_name_the_item_with_their_cause(scores, metadata):
    ds = R(scores, metadata)
    for item in ("i9", 1):
        with pytest.raises(ValueError) as e:
            ds.item_metadata_for(item)
        assert str(e.value) == f"Unable to find item {item}" and isinstance(e.value.__cause__, IndexError)
    with pytest.raises(KeyError):
        R(scores.drop(columns="user_id"), metadata).users                     # the constructor checks nothing


def test_dataset_without_metadata_serves_scores_and_says_it_has_no_metadata(scores):
    ds = R.create_from_denormalized(scores, None)
    assert ds.item_metadata is None and ds.number_of_users == 2
    # No metadata counts as metadata without rows in the checksums.
    assert ds.checksum == {Seg.RECOMMENDATIONS: format(H(scores), "x"), Seg.METADATA: "0"}
    assert ds.id == "dataset_" + format(H(scores), "x")[:8]
    with pytest.raises(ValueError, match=r"^The dataset has no item metadata\.$"):
        ds.item_metadata_dimensions
    with pytest.raises(ValueError, match=r"^Unable to find item i1$") as e:
        ds.item_metadata_for("i1")
    assert str(e.value.__cause__) == "The dataset has no item metadata."
