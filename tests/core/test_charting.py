import pandas as pd
import pytest

from quor_lumbrel.core.charting import create_data_profile_records, str_index
from quor_lumbrel.core.datasets.dataprofile import DataProfile, FeatureDataProfile, FeatureType


@pytest.mark.parametrize("index,int_bins,label", [
    (pd.Interval(0, 1), True, "0"), (pd.Interval(1, 2), True, "2"), (pd.Interval(4, 6), True, "5"),
    (pd.Interval(12.3456, 20), False, "12.35"), (pd.Interval(0.997, 2), False, "1.0"),
    (pd.Interval(-0.003, 1.0), False, "-0.0"), ("red", False, "red"), (7, True, "7"),
])
def test_bin_labels(index, int_bins, label):
    assert str_index(index, int_bins) == label


def test_profile_records_follow_the_profile():
    profile = DataProfile(name="d", hash="h1", feature_profiles=[
        FeatureDataProfile(feature="a", type=FeatureType.Categorical, distinct_values=2, minimum=0.0, maximum=1.0,
                           missing_values=3, missing_values_percentage=0.5, condition="g == 1"),
        FeatureDataProfile(feature="b", type=FeatureType.Date)])
    records = create_data_profile_records(profile)
    assert [(r.hash, r.feature, r.type, r.distinct_values, r.minimum_value, r.maximum_value, r.num_missing_values,
             r.percentage_missing_values, r.condition) for r in records][0] == ("h1", "a", 1, 2, 0.0, 1.0, 3, 0.5, None)
    assert records[1].type == 4 and create_data_profile_records(DataProfile(name="e")) == []
