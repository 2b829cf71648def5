import math

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.pipelines.data_issues_pipeline import utils as u


def frame(**cols):
    return pd.DataFrame(cols)


def test_feature_label_differences_are_sorted():
    base, comp = frame(b=[1], a=[1], c=[1]), frame(a=[1])
    assert u.missing_features(base, comp) == ["b", "c"]
    assert u.unknown_features(base, comp) == []
    assert u.missing_features(frame(a=[1], b=[1]), frame(b=[1], a=[1])) == []


@pytest.mark.parametrize("base, comp, missing, unrecognized", [
    (["x", "y", "y"], ["y", "z"], ["x"], ["z"]),
    ([1, 2], [1.0, 2.0], [], []),
    ([None, "a"], ["a", "a"], [None], []),
    # text with gaps: the gap follows the sorted texts instead of failing the sort
    (["b", None, "a"], ["c", "c", "c"], ["a", "b", None], ["c"]),
])
def test_category_differences(base, comp, missing, unrecognized):
    b = pd.DataFrame({"f": pd.Series(base, dtype=object)})
    c = pd.DataFrame({"f": pd.Series(comp, dtype=object)})
    assert u.categorical_feature_missing(base_dataset=b, comparison_dataset=c, afeature="f") == missing
    assert u.categorical_feature_unrecognized(base_dataset=b, comparison_dataset=c, afeature="f") == unrecognized


def test_category_text_beside_number_refused():
    b = pd.DataFrame({"f": pd.Series(["1", 2], dtype=object)})
    c = pd.DataFrame({"f": pd.Series([3], dtype=object)})
    with pytest.raises(TypeError):
        u.categorical_feature_missing(b, c, "f")


@pytest.mark.parametrize("base, comp, below, above", [
    ([5, 9], [0, 9], 0, None),
    ([5, 10], [5, 11], None, 11),
    ([5, 10], [5, 10], None, None),
    ([5.0, np.nan, 10.0], [np.nan, 4.0, 12.0], 4.0, 12.0),
    ([np.nan, np.nan], [1.0, 2.0], None, None),
])
def test_extremes(base, comp, below, above):
    b, c = frame(f=base), frame(f=comp)
    assert u.continuous_feature_below_base_min(b, c, "f") == below
    assert u.continuous_feature_above_base_max(b, c, "f") == above


@pytest.mark.parametrize("b, c, expected", [
    (frame(f=[1, 2]), frame(g=[1, 2]), False),
    (frame(f=[1, 2]), frame(f=[1, 2, 3]), False),
    (frame(f=[1, 2]), frame(f=[1, 2]), True),
    (frame(f=[1, 2]), frame(f=[1, 3]), False),
    (frame(f=[1.0, np.nan]), frame(f=[1.0, np.nan]), False),
    (frame(f=pd.Series([], dtype=float)), frame(f=pd.Series([], dtype=float)), True),
])
def test_identical_values(b, c, expected):
    assert u.identical_values(b, c, "f") is expected
