import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.engine.anomaly_detection.core.base_interpreter import BaseInterpreter as AbstractInterpreter
from quor_lumbrel.engine.anomaly_detection.detectors.univariate_tests import DominantTypeTest, PositiveValueTest
from quor_lumbrel.engine.anomaly_detection.interpreters import interpreters as itp
from quor_lumbrel.engine.entities.test_config import Category

BETWEEN_KEYS = ["name", "type", "parameters", "description", "number_of_datasets_required",
                "number_of_models_required", "feature_type", "category", "version", "active"]


def frame(rows):
    return pd.DataFrame({"x": range(rows)})


# ---------------------------------------------------------------- contract

def test_base_classes():
    with pytest.raises(TypeError):
        AbstractInterpreter()
    a, b = itp.BaseInterpreter(), itp.BaseInterpreter()
    assert a.results == {} and a.data is None and a.results is not b.results
    uti = itp.UnivariateThresholdInterpreter(frame(120))
    assert (uti.total_data_points, uti.version, uti.expectations) == (120, "2.0.0", [])
    assert not hasattr(uti, "data") and not hasattr(uti, "results")
    for cls in (itp.NumericRangeInterpreter, itp.DateRangeInterpreter):
        obj = cls()
        assert obj.results == {} and obj.data is None
    made = [itp.RuleInterpreter(), itp.NumericRangeInterpreter(), itp.DateRangeInterpreter(), uti,
            itp.TypeDominanceInterpreter(frame(1)), itp.MissingValuesInterpreter(frame(1)),
            itp.MultivariateFeatureAnomalyInterpreter(frame(1))]
    assert all(isinstance(o, itp.BaseInterpreter) and not isinstance(o, AbstractInterpreter) for o in made)
    corr = itp.CorrelationInterpreter()
    assert not isinstance(corr, itp.BaseInterpreter) and corr.results == {} and not hasattr(corr, "data")
    with pytest.raises(AttributeError):
        itp.UnivariateThresholdInterpreter(None)


# ------------------------------------------------------ univariate threshold

RES = {
    "x": {"test": "Z-Score", "lower_bound": -1.0, "upper_bound": 9.0,
          "outlier_indices": [1, 2, 3, 4, 5], "outlier_values": [9] * 5, "outlier_count": 5},
    "p": {"test": "Positive Value", "test_type": "regularity", "pattern_detected": True,
          "lower_bound": 0, "upper_bound": None, "occurence": 0.99},
    "junk": "skip me",
    "u": {"test_type": "ANOMALY", "outlier_count": 3},
    "n": {"test_type": "anomaly", "lower_bound": 1},
}


def test_univariate_findings_summary_and_between_expectations():
    it = itp.UnivariateThresholdInterpreter(frame(200))
    interp, summ = it.interpret(RES)
    assert it.results is RES
    assert interp == [
        (True, "5 outliers detected in column 'x' using Z-Score. This represents 2.50% of the total data points."),
        (True, "Pattern detected in column 'p' using Positive Value."),
    ]
    assert summ == {"x": {"outlier_count": 5, "outlier_percentage": 2.5, "outlier_indices": [1, 2, 3, 4, 5],
                          "outlier_values": [9] * 5}}
    assert summ["x"]["outlier_indices"] is RES["x"]["outlier_indices"]
    e0, e1 = it.expectations
    assert list(e0) == BETWEEN_KEYS
    assert e0["parameters"] == {"column": "x", "min_value": -1.0, "max_value": 9.0, "mostly": 0.975,
                                "strict_min": False, "strict_max": False}
    assert e0["category"] is Category.GREAT_EXPECTATIONS and e0["type"] == "quor_v1"
    assert e0["feature_type"] == ["numerical"] and e0["version"] == "2.0.0" and e0["active"] is True
    assert e1["parameters"]["mostly"] == 1.0
    assert e1["description"] == "Expect column 'p' values to be between 0 and None based on Positive Value."
    # a second call binds new lists and leaves the returned one as it was
    first = it.interpret(RES, return_expectations_only=True)
    assert first is it.expectations and len(first) == 2
    assert it.interpret({}) == ([], {}) and it.expectations == [] and len(first) == 2


@pytest.mark.parametrize(
    "rows, count, percentage, mostly, text",
    [
        (3, 2, 66.66666666666666, 0.3333333333333335, "66.67"),
        (100, 7, 7.000000000000001, 0.9299999999999999, "7.00"),
        (10, 0, 0.0, 1.0, None),
    ],
)
def test_univariate_percentages(rows, count, percentage, mostly, text):
    it = itp.UnivariateThresholdInterpreter(frame(rows))
    (decision, finding), = it.interpret({"a": {"outlier_count": count, "lower_bound": 0, "upper_bound": 1}})[0]
    assert it.interpret({"a": {"outlier_count": count, "lower_bound": 0}})[1]["a"]["outlier_percentage"] == percentage
    assert it.expectations[0]["parameters"]["mostly"] == mostly
    assert decision is (count > 0)
    assert finding.endswith(f"{text}% of the total data points.") if text else finding == (
        "No outliers detected in column 'a' using Univariate Test.")


def test_univariate_thresholds_and_records_without_bounds():
    it = itp.UnivariateThresholdInterpreter(frame(200))
    res = {"a": {"outlier_count": 5, "lower_bound": 0}, "b": {"outlier_count": 10, "upper_bound": 3},
           "c": {"outlier_count": 10}}
    assert [e["parameters"]["column"] for e in it.interpret(res, min_outlier_percentage=5.0,
                                                            return_expectations_only=True)] == ["b"]
    reg = {"m": {"test": "Missing Values Test", "test_type": "regularity", "pattern_detected": True, "occurence": 1.0},
           "e": {"test_type": "regularity", "pattern_detected": True, "occurence": 0.8, "lower_bound": 1}}
    interp, summ = it.interpret(reg)
    assert interp == [(True, "Pattern detected in column 'm' using Missing Values Test."),
                      (False, "No clear pattern detected in column 'e' using Univariate Test.")]
    assert summ == {} and it.expectations == []


def test_univariate_failures():
    it = itp.UnivariateThresholdInterpreter(frame(0))
    res = {"a": {"test_type": "regularity", "pattern_detected": True, "occurence": 1.0, "lower_bound": 1},
           "b": {"outlier_count": 1}}
    with pytest.raises(ZeroDivisionError):
        it.interpret(res)
    assert it.results is res and len(it.expectations) == 1
    with pytest.raises(AttributeError):
        it.interpret([1])


# -------------------------------------------------- type dominance, missing

def test_type_dominance():
    it = itp.TypeDominanceInterpreter(frame(5), version="3.0.0")
    res = {"a": {"dominant_type": "int", "dominant_type_percentage": 80.0},
           "b": {"dominant_type": "str", "dominant_type_percentage": 79.99},
           "c": {"dominant_type": "", "dominant_type_percentage": 100.0},
           "d": {"dominant_type": "float"}}
    interp, summ = it.interpret(res)
    assert interp[0] == (True, "Column 'a' has a dominant type 'int', representing 80.00% of the data.")
    assert interp[1:] == [(False, f"Column '{c}' has no dominant type exceeding the mostly threshold.")
                          for c in "bcd"]
    assert summ["d"] == {"dominant_type": "float", "dominant_type_percentage": 0}
    [e] = it.expectations
    assert e["parameters"] == {"column": "a", "type_list": ["int"]} and e["version"] == "3.0.0"
    assert e["description"] == "Expect column 'a' to contain values of type 'int' based on Dominant Type Test."
    assert e["feature_type"] == ["categorical", "numerical"] and list(e) == BETWEEN_KEYS
    assert len(it.interpret(res, mostly_threshold=0, return_expectations_only=True)) == 3
    with pytest.raises(TypeError):
        it.interpret({"a": {"dominant_type": "int", "dominant_type_percentage": None}})


def test_missing_values():
    it = itp.MissingValuesInterpreter(frame(3))
    res = {"c": {"no_missing_values": True, "missing_count": 0}, "d": {"no_missing_values": False, "missing_count": 1},
           "e": {}}
    interp, summ = it.interpret(res)
    assert interp == [(True, "Column 'c' has no missing values."), (False, "Column 'd' has 1 missing values."),
                      (False, "Column 'e' has 0 missing values.")]
    assert summ["e"] == {"missing_count": 0, "no_missing_values": False}
    [e] = it.expectations
    assert list(e) == ["name", "type", "parameters", "number_of_datasets_required", "number_of_models_required",
                       "description", "feature_type", "category", "version", "active"]
    assert e["parameters"] == {"column": "c"} and e["description"] == "Expect the column values to not be null."
    with pytest.raises(AttributeError):
        it.interpret({"c": "not a record"})


# ------------------------------------------------------- numeric and dates

def test_numeric_range_branches():
    res = {"a": {"all_positive": True, "min_value": 1, "max_value": 5}, "b": {"all_positive": False},
           "c": {"min_value": 0, "max_value": 0}, "d": {"min_value": 0}, "e": [1, 2],
           "f": {"test": "Univariate Test", "pattern_detected": True, "lower_bound": 0}}
    interp, summ = itp.NumericRangeInterpreter().interpret(res)
    default = ("No 'all_positive' attribute or explicit min/max range found for column '{}'. Assuming default "
               "range of (-10, 10). Consider validating or setting specific range bounds.")
    assert interp == [
        (True, "All values in column 'a' are positive. Consider using a cutoff threshold of >0."),
        (True, "Values in column 'c' are within the range [0, 0]. Consider filtering out values outside this "
               "range or setting new bounds if appropriate."),
        (True, default.format("d")), (True, default.format("f")),
    ]
    assert summ == {"a": {"all_positive": True, "recommendation": ">0"}, "b": {"all_positive": False},
                    "c": {"min_value": 0, "max_value": 0, "recommendation": "[0, 0]"},
                    "d": {"min_value": -10, "max_value": 10, "recommendation": "[-10, 10]"},
                    "f": {"min_value": -10, "max_value": 10, "recommendation": "[-10, 10]"}}


def test_date_range():
    ts = pd.Timestamp
    rec = {"median_date": ts("2000-01-01"), "lower_bound": ts("1970-01-08"), "upper_bound": ts("2029-12-24"),
           "outlier_values": [ts("2031-05-01")] * 3, "outlier_count": 99}
    res = {"d": rec, "e": dict(rec, outlier_values=[]), "f": {"lower_bound": 1}}
    it = itp.DateRangeInterpreter()
    interp, summ = it.interpret(res)
    assert interp == [
        (True, "3 date outliers detected in column 'd' outside the range of 1970-01-08 to 2029-12-24. Unique "
               "outlier values: [Timestamp('2031-05-01 00:00:00')]. Consider adding a filter to exclude these "
               "dates or investigate why these dates are present."),
        (False, "No date outliers detected in column 'e' within the range of 1970-01-08 to 2029-12-24."),
    ]
    assert list(summ) == ["d", "e"] and list(summ["d"]) == ["outlier_count", "unique_outlier_values", "median_date",
                                                            "lower_bound", "upper_bound"]
    assert summ["d"]["outlier_count"] == 3 and it.results is res
    with pytest.raises(KeyError):
        it.interpret({"d": {"outlier_values": []}})


# -------------------------------------------------- correlation, features

def corr(*pairs):
    return {"test": "Correlation", "method": "spearman",
            "correlations": [{"columns": c, "correlation_value": v, "warning": w} for c, v, w in pairs]}


@pytest.mark.parametrize(
    "pair, kwargs, advice",
    [
        (("a", "b"), {}, ""),
        (("a", "b"), {"input_features": ["a", "b"], "target_variable": "a"},
         " Consider removing one of these features (a or b) from the input features to avoid redundancy."),
        (("x", "y"), {"target_variable": "y"},
         " Check for potential data leakage as 'y' (target variable) is highly correlated with x."),
        (("y", "x"), {"target_variable": "y"},
         " Check for potential data leakage as 'y' (target variable) is highly correlated with x."),
        (("a", "b"), {"input_features": ["a"], "target_variable": ""}, ""),
    ],
)
def test_correlation_advice(pair, kwargs, advice):
    res = corr((pair, -0.91234, True), (("q", "r"), 0.1, False))
    it = itp.CorrelationInterpreter()
    interp, summ = it.interpret(res, **kwargs)
    text = f"Warning: High correlation detected between '{pair[0]}' and '{pair[1]}' (Correlation: -0.912)." + advice
    assert interp == [(True, text)] and it.results is res
    assert summ == {"high_correlations": [{"features": pair, "correlation_value": -0.91234, "interpretation": text}]}


def test_correlation_failures_and_fresh_summaries():
    it = itp.CorrelationInterpreter()
    assert it.interpret(corr()) == ([], {"high_correlations": []})
    assert it.interpret(corr())[1] is not it.interpret(corr())[1]
    with pytest.raises(KeyError):
        it.interpret({})
    with pytest.raises(ValueError):
        it.interpret(corr((("a", "b", "c"), 0.95, True)))


def test_feature_anomaly_summary():
    data = pd.DataFrame({"f": [5, 100, -3, 7, 8], "g": [7, 1, 2, 3, 4], "two": [1, 2, 1, 2, 1],
                         "t": ["a", "b", "c", "d", "a"], "pair": [1, 2, 3, 4, 5]})
    it = itp.MultivariateFeatureAnomalyInterpreter(data)
    assert it.total_data_points == 5
    res = {"f": {"outlier_count": 4, "outlier_values": [5, 100, 5, -3], "outlier_indices": [10, 11, 12, 13]},
           "g": {"outlier_count": 2, "outlier_values": [7, 7], "outlier_indices": [0, 4]},
           "two": {"outlier_count": 2, "outlier_values": [1, 2], "outlier_indices": [0, 1]},
           "t": {"outlier_count": 3, "outlier_values": ["a", "b", "a"], "outlier_indices": [0, 1, 4]},
           "pair": {"outlier_count": 2, "outlier_values": [[1, 2], [3, 4]], "outlier_indices": [0, 2]},
           "skip": "not a record"}
    txt, summ = it.interpret(res)
    assert txt[0] == "Feature 'f' has 4 outliers. Extreme outlier values: [(-3,), (100,)]."
    assert summ["f"] == {"outlier_count": 4, "outlier_values": [(-3,), (100,)], "outlier_indices": [13, 11]}
    assert summ["g"] == {"outlier_count": 2, "outlier_values": [(7,), (7,)], "outlier_indices": [0, 0]}
    assert "two" not in summ
    assert sorted(summ["t"]["outlier_values"]) == [("a",), ("b",)] and summ["t"]["outlier_indices"] == [0, 1, 4]
    assert summ["pair"]["outlier_values"] == [(1,), (3,)]
    assert it.interpret({"f": {"outlier_count": 0}}) == (
        ["No outliers detected for feature 'f'."], {"f": {"outlier_count": 0, "outlier_values": [],
                                                          "outlier_indices": []}})
    assert it.interpret({"f": {"outlier_count": 3, "outlier_values": []}})[0] == [
        "Feature 'f' has 3 outliers. Extreme outlier values: []."]
    with pytest.raises(KeyError):
        it.interpret({"missing": {"outlier_count": 1, "outlier_values": [1]}})
    it.data = None
    with pytest.raises(ValueError, match=r"^No data available to interpret\.$"):
        it.interpret({})


@pytest.mark.parametrize(
    "make, results, text",
    [
        (lambda: itp.UnivariateThresholdInterpreter(frame(4)), {"a\0b": {"outlier_count": 0}},
         "No outliers detected in column 'a\0b' using Univariate Test."),
        (lambda: itp.MissingValuesInterpreter(frame(4)), {"a\0b": {"no_missing_values": True}},
         "Column 'a\0b' has no missing values."),
        (lambda: itp.CorrelationInterpreter(),
         {"correlations": [{"columns": ("a\0b", "c"), "correlation_value": 0.95, "warning": True}]},
         "Warning: High correlation detected between 'a\0b' and 'c' (Correlation: 0.950)."),
    ],
)
def test_findings_keep_the_whole_label(make, results, text):
    # a NUL inside a label must not cut the finding short
    (decision, finding), = make().interpret(results)[0]
    assert finding == text


# A column whose values are 3 in 5 of one type (60 %), one wholly of one type
# and one split 4 in 5 (80 %): the dominant-type test states the share as a
# percentage, which the interpreter compares with its fraction threshold.
TYPES = pd.DataFrame({"sixty": [1, 2, 3, "a", "b"], "all": [1, 2, 3, 4, 5], "eighty": [1, 2, 3, 4, "z"]},
                     dtype=object)


@pytest.mark.parametrize(
    "mostly_threshold, patterns",
    [
        (0.8, {"all"}),                       # 60 % and 80 % do not pass 0.8 (strictly greater)
        (0.79, {"all", "eighty"}),
        (0.5, {"all", "eighty", "sixty"}),
        (0.6, {"all", "eighty"}),             # exactly at the threshold is no pattern
        (1.0, set()),
    ],
)
def test_dominant_type_share_is_compared_as_a_fraction(mostly_threshold, patterns):
    records = DominantTypeTest(mostly_threshold=0.5).run_test(TYPES)
    assert [r["occurence"] for r in records.values()] == [60.0, 100.0, 80.0]
    it = itp.UnivariateThresholdInterpreter(TYPES)
    interp, summary = it.interpret(records, mostly_threshold=mostly_threshold)
    found = {c for c, (decision, _) in zip(records, interp) if decision}
    assert found == patterns and summary == {} and it.expectations == []
    # fraction records keep their own scale
    positive = PositiveValueTest(pattern_threshold=0.5).run_test(pd.DataFrame({"p": [1, 2, 3, -1]}))
    [(decision, _)] = it.interpret(positive, mostly_threshold=mostly_threshold)[0]
    assert decision == (0.75 > mostly_threshold)


POSITIVE = pd.DataFrame({"all": [1.0, 2.0, 3.0, 4.0], "most": [1, 2, 3, -4], "few": [-1.0, -2.0, np.nan, 3.0]})


@pytest.mark.parametrize(
    "pattern_threshold, expected",
    [
        (0.95, {"all": (0, ">0", "100.00"), "most": None, "few": None}),
        (0.75, {"all": (0, ">0", "100.00"), "most": (0, ">0", "75.00"), "few": None}),
        (0.0, {"all": (0, ">0", "100.00"), "most": (0, ">0", "75.00"), "few": (0, ">0", "25.00")}),
    ],
)
def test_positive_value_records_get_the_tests_own_range(pattern_threshold, expected):
    records = PositiveValueTest(pattern_threshold=pattern_threshold).run_test(POSITIVE)
    interp, summary = itp.NumericRangeInterpreter().interpret(records)
    assert list(summary) == ["all", "most", "few"]
    findings = iter(interp)
    for column, want in expected.items():
        if want is None:  # no pattern: the test suggests no range, and nothing is advised
            assert summary[column] == {"min_value": None, "max_value": None}
            continue
        low, recommendation, share = want
        assert summary[column] == {"min_value": low, "max_value": None, "recommendation": recommendation}
        assert next(findings) == (True, f"{share}% of the values in column '{column}' are positive. "
                                        "Consider using a cutoff threshold of >0.")
    assert next(findings, None) is None
    assert all("(-10, 10)" not in text for _, text in interp)
