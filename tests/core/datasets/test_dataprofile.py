import dataclasses
import math
import pickle

import pytest

from quor_lumbrel.core.datasets.dataprofile import DataProfile, DatasetType, FeatureDataProfile, FeatureType


def test_kinds_and_defaults():
    assert [(m.name, m.value) for m in FeatureType] == [("Categorical", 1), ("Continuous", 2), ("ID", 3), ("Date", 4)]
    assert [(m.name, m.value) for m in DatasetType] == [("Base", 1), ("Comparison", 2)]
    p = FeatureDataProfile("age")
    assert p.type is FeatureType.Continuous and p.distinct_values == 0 and p.missing_values == 0
    assert math.isnan(p.minimum) and math.isnan(p.maximum) and p.condition is None
    assert FeatureDataProfile("a", FeatureType.ID, 3, 1.0, 2.0, 4, 0.5, "x").missing_values_percentage == 0.5
    d = DataProfile("n")
    assert d.type is DatasetType.Base and d.hash == "" and d.feature_profiles == []


@pytest.mark.parametrize("name", ["", "   ", "\t\n"])
def test_blank_feature_names_are_refused(name):
    with pytest.raises(ValueError, match="^The feature data profile must have a non-empty feature name$"):
        FeatureDataProfile(name)


def test_profiles_are_immutable_and_keyed_by_feature_and_condition():
    p = FeatureDataProfile(" a ")
    assert p.feature == " a "
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.feature = "b"
    same = FeatureDataProfile(" a ", FeatureType.ID, 9, 1.0, 2.0)
    assert p == same and hash(p) == hash(same)
    assert p != FeatureDataProfile(" a ", condition='"x" = 1')
    assert FeatureDataProfile("A") != FeatureDataProfile("a")
    assert p != " a "


def test_dataset_profile_accumulates_without_duplicates():
    d, other = DataProfile("n"), DataProfile("m")
    first = FeatureDataProfile("x")
    d.add_feature_profile(first)
    d.add_feature_profile(FeatureDataProfile("x", condition='"g" = "a"'))
    for dup in (first, FeatureDataProfile("x", FeatureType.Categorical, 5)):
        with pytest.raises(ValueError, match='^A profile for "x" already exists.$'):
            d.add_feature_profile(dup)
    assert [p.condition for p in d.feature_profiles] == [None, '"g" = "a"']
    assert d.feature_profiles[0] is first and other.feature_profiles == []
    with pytest.raises(ValueError, match='^A profile for "x" already exists.$'):
        d.add_feature_profile(FeatureDataProfile("x", condition='"g" = "a"'))
    assert d == DataProfile("n", feature_profiles=list(d.feature_profiles)) and d != other
    with pytest.raises(TypeError):
        hash(d)


def test_records_and_kinds_pickle_by_reference():
    d = DataProfile("n", hash="ab")
    d.add_feature_profile(FeatureDataProfile("x", FeatureType.ID, 3, condition='"g" = 1'))
    back = pickle.loads(pickle.dumps(d))
    assert back == d and back.feature_profiles[0].type is FeatureType.ID
    assert back.feature_profiles[0].distinct_values == 3
