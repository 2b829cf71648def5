"""The z-score outlier test on scanned data states."""
import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.engine.implementations.quor_tests.python.univariate import ZScore
from quor_lumbrel.engine.implementations.quor_tests.quor_test_mappings import QUOR_TEST_MAPPING
from quor_lumbrel.engine.interfaces.quor_tests.base_test import QuorV2Test


def summary_rows(summary):
    return [(r["features"], r["issues_found"], r["total_issues_tested"], r["threshold"])
            for r in summary.to_dict("records")]


def test_mapping_holds_one_object_of_each_test():
    assert list(QUOR_TEST_MAPPING) == ["z_score", "pandas_logic_test"]
    for name, test in QUOR_TEST_MAPPING.items():
        assert isinstance(test, QuorV2Test) and type(test).name == name
    with pytest.raises(TypeError):
        QuorV2Test()


def test_ten_zeros_and_one_outlier_is_found_nine_zeros_are_not(scan):
    frame = pd.DataFrame({"x": [0.0] * 10 + [100.0], "n": range(11), "flag": [True] * 10 + [False],
                          "s": list("abcdefghijk"), "when": pd.date_range("2024-01-01", periods=11)})
    seg, issues, summary = ZScore()(dataset=scan.state(frame, "df"))
    assert seg is None
    assert issues.to_dict("records") == [
        {"name": "z score outlier", "feature": "x", "value": [100.0]},
        {"name": "z score outlier", "feature": "flag", "value": [False]},
    ]
    assert list(summary.columns) == ["name", "metric", "measure", "features", "segments", "total_issues_tested",
                                     "issues_found", "threshold"]
    # text and date columns give no row at all
    assert summary_rows(summary) == [({"x"}, 1, 11, 3.0), ({"n"}, 0, 11, 3.0), ({"flag"}, 1, 11, 3.0)]
    assert summary["segments"].tolist() == [set()] * 3 and summary["metric"].isna().all()
    nine = scan.state(pd.DataFrame({"x": [0.0] * 9 + [100.0]}), "nine")
    seg, issues, summary = ZScore()(dataset=nine)
    assert issues.shape == (0, 0) and summary_rows(summary) == [({"x"}, 0, 10, 3.0)]


@pytest.mark.parametrize("column, threshold, found", [
    ([1.0] * 30, 3.0, []),                                   # constant: 0/0 is no outlier
    ([np.nan] * 5 + [7.0], 3.0, []),                         # one value: no standard deviation
    ([np.nan, 0.0] * 10 + [100.0, np.nan], 3.0, [100.0]),    # missing values skipped, still counted
    (pd.array([0] * 12 + [50, None], dtype="Int64"), 3.0, [50]),
    (pd.array([0.0] * 10 + [100.0, None], dtype="double[pyarrow]"), 3.0, [100.0]),   # no fixed-width buffer
    (np.array([0] * 10 + [100], dtype=complex), 3.0, [100 + 0j]),
    ([0.0, 0.0, 0.0, 10.0], 1.0, [10.0]),
    ([0.0, 0.0, 0.0, 10.0], 1.5, []),                        # |z| = 1.5 exactly is not above
    (pd.array([True] * 10 + [False, None], dtype="boolean"), 3.0, [False]),
    # nullable booleans with fewer than two values: pandas' mean and std are NA
    (pd.array([], dtype="boolean"), 3.0, []),
    (pd.array([None, None], dtype="boolean"), 3.0, []),
    (pd.array([True, None], dtype="boolean"), 3.0, []),
])
def test_outliers_by_column_kind_and_threshold(scan, column, threshold, found):
    frame = pd.DataFrame({"c": column})
    _, issues, summary = ZScore()(dataset=scan.state(frame, "f"), threshold=threshold)
    assert (issues["value"].tolist() if len(issues) else []) == ([found] if found else [])
    assert summary_rows(summary) == [({"c"}, len(found), len(frame), threshold)]


def test_values_are_read_by_position_with_repeated_row_labels(scan):
    frame = pd.DataFrame({"x": [0.0] * 10 + [100.0]}, index=[0] * 11)
    _, issues, summary = ZScore()(dataset=scan.state(frame, "dup"))
    assert issues["value"].tolist() == [[100.0]] and summary["issues_found"].tolist() == [1]


def test_frames_without_numbers_or_rows(scan):
    assert [x.shape for x in ZScore()(dataset=scan.state(pd.DataFrame({"s": ["a", "b"]}), "t"))[1:]] == [(0, 0), (0, 0)]
    _, issues, summary = ZScore()(dataset=scan.state(pd.DataFrame({"a": pd.Series([], dtype=float)}), "e"))
    assert issues.shape == (0, 0) and summary_rows(summary) == [({"a"}, 0, 0, 3.0)]


def test_any_other_argument_is_refused_before_work(scan):
    with pytest.raises(TypeError):
        ZScore()(dataset=None, features=["x"])
    with pytest.raises(TypeError):
        ZScore()(scan.state(pd.DataFrame({"x": [1.0]}), "p"))
    assert ZScore()._get_relevant_columns(pd.DataFrame({"a": [1], "b": ["x"], "c": [True]})) == ["a", "c"]
