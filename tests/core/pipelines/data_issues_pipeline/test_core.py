import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.pipelines.data_issues_pipeline.core import get_abstractdataset_issues, get_data_issues

from .conftest import make_dataset


def brief(issues):
    return [(i.name, i.feature, i.value) for i in issues]


def test_missing_and_unknown_names_then_per_feature_checks():
    base = make_dataset(pd.DataFrame({"b": [1], "a": [1], "c": [1]}), target="t")
    comp = make_dataset(pd.DataFrame({"a": [1], "d": [1]}), target="t")
    got = get_abstractdataset_issues(base, comp, identical_feature_filter=[])
    assert brief(got) == [("Missing feature", None, "b"), ("Missing feature", None, "c"),
                          ("Unrecognized feature", None, "d")]
    assert {i.segment for i in got} == {"all"}


def test_categories_ranges_and_identical():
    x = pd.DataFrame({"cat": ["a", "b", "c"], "num": [1.5, 5.0, 9.0]})
    xc = pd.DataFrame({"cat": ["a", "d", "a"], "num": [0.5, 5.0, 9.5]})
    kinds = dict(categorical_features=["cat"], continuous_features=["num"])
    base, comp = make_dataset(x, **kinds), make_dataset(xc, **kinds)
    got = brief(get_abstractdataset_issues(base, comp))
    assert got == [("Missing Value", "cat", "b"), ("Missing Value", "cat", "c"), ("Unrecognized Value", "cat", "d"),
                   ("Min value below base", "num", 0.5), ("Max value above base", "num", 9.5),
                   ("Identical values", "y", "")]
    only_num = brief(get_abstractdataset_issues(base, comp, range_feature_filter=["cat"],
                                                missing_category_feature_filter=[]))
    assert only_num == [("Unrecognized Value", "cat", "d"), ("Identical values", "y", "")]


def test_text_category_with_gaps_compares():
    x = pd.DataFrame({"cat": ["a", None, "b"]})
    xc = pd.DataFrame({"cat": ["a", "z", "z"]})
    base = make_dataset(x, categorical_features=["cat"])
    comp = make_dataset(xc, categorical_features=["cat"])
    got = brief(get_abstractdataset_issues(base, comp, identical_feature_filter=[]))
    assert got[0] == ("Missing Value", "cat", "b")
    assert got[1][:2] == ("Missing Value", "cat") and pd.isna(got[1][2])
    assert got[2] == ("Unrecognized Value", "cat", "z")


def test_exact_copy_is_identical_everywhere():
    x = pd.DataFrame({"p": [1, 2], "q": [3.0, 4.0]})
    got = get_abstractdataset_issues(make_dataset(x), make_dataset(x.copy()))
    assert brief(got) == [("Identical values", n, "") for n in ["p", "q", "y"]]
    assert get_abstractdataset_issues(make_dataset(x), make_dataset(x.copy()), identical_feature_filter=[]) == []


def test_data_frames_guess_kinds():
    base = pd.DataFrame({"a": [1.0, 2.0, 3.0], "gone": [1, 1, 1]})
    comp = pd.DataFrame({"a": [0.0, 2.0, 3.0], "new": [1, 1, 1]})
    got = brief(get_data_issues(base, comp))
    assert got[:2] == [("Missing feature", None, "gone"), ("Unrecognized feature", None, "new")]
    assert ("Min value below base", "a", 0.0) in got
    both = brief(get_data_issues(base, comp, categorical_features=["a"], continuous_features=["a"],
                                 search_for_missing_features=False, search_for_unknown_features=False))
    assert both == [("Missing Value", "a", 1.0), ("Unrecognized Value", "a", 0.0), ("Min value below base", "a", 0.0)]
    with pytest.raises(TypeError):
        get_data_issues(base, comp, categorical_features=["a"])
