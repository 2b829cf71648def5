import textwrap

import pytest

pd = pytest.importorskip("pandas")

from quor_lumbrel.engine.anomaly_detection.data_firewall import DataFirewall  # noqa: E402
from quor_lumbrel.engine.anomaly_detection.data_firewall.data_guardian import (  # noqa: E402
    DataValidationError,
    ThresholdGuardian,
)
from quor_lumbrel.engine.anomaly_detection.interpreters import (  # noqa: E402
    CorrelationInterpreter,
    DateRangeInterpreter,
    NumericRangeInterpreter,
    TypeDominanceInterpreter,
    UnivariateThresholdInterpreter,
)


@pytest.fixture
def config(tmp_path):
    def write(text):
        path = tmp_path / "firewall.yaml"
        path.write_text(textwrap.dedent(text))
        return str(path)

    return write


@pytest.fixture
def frame():
    n = 30
    return pd.DataFrame({
        "a": list(range(1, n)) + [500],
        "b": [2 * x for x in range(1, n)] + [1000],
        "mixed": pd.Series([1] * 25 + ["x"] * 5, dtype=object),
        "when": pd.to_datetime(["2020-01-01"] * 29 + ["1990-06-01"]),
    })


SHARED = """\
    tests:
      - name: IQRTest
      - name: ZScoreTest
        parameters: {threshold: 2.5}
    interpreters:
      - name: UnivariateThresholdInterpreter
        tests: [IQRTest, ZScoreTest]
    recommendations:
      analyze_numerical_outlier_recommendations: {interpreters: [UnivariateThresholdInterpreter]}
      consolidate_numerical_interpretations: {interpreters: [UnivariateThresholdInterpreter]}
    """


def test_shared_interpreter_feeds_both_tests_and_guardian_enforces_the_fences(config):
    df = pd.DataFrame({"a": list(range(1, 21)) + [60, 1000]})
    out = DataFirewall(df, config_path=config(SHARED)).run_all_from_config()
    assert list(out) == ["IQRTest", "ZScoreTest", "analyze_numerical_outlier_recommendations",
                         "consolidate_numerical_interpretations"]
    assert list(out["ZScoreTest"]) == ["results", "interpretations", "summary"]
    assert list(out["IQRTest"]["results"]["a"]["outlier_values"]) == [60, 1000]
    assert [float(x) for x in out["ZScoreTest"]["results"]["a"]["outlier_values"]] == [1000.0]
    # both tests' outliers are counted, not only the later test's
    assert out["consolidate_numerical_interpretations"]["a"]["outlier_count"] == 3
    rec = out["analyze_numerical_outlier_recommendations"]
    assert rec == {"a": "For feature 'a': Minimum threshold for outliers: -9.5, Maximum threshold for outliers: 32.5."}
    # the bounds are the fences: the ordinary rows pass, the outliers are refused
    clean = DataFirewall(df.iloc[:20])
    assert isinstance(clean.create_data_guardian(ThresholdGuardian, rec), ThresholdGuardian)
    with pytest.raises(DataValidationError, match="above the maximum threshold of 32.5"):
        DataFirewall(df).create_data_guardian(ThresholdGuardian, rec)


def test_every_recommendation_end_to_end(config, frame):
    path = config("""\
        tests:
          - name: IQRTest
          - name: CorrelationTest
          - name: TypeCheckTest
          - name: DateRangeTest
            parameters: {date_range_threshold_years: 1}
          - name: PositiveValueTest
        interpreters:
          - {name: UnivariateThresholdInterpreter, test: IQRTest}
          - {name: CorrelationInterpreter, test: CorrelationTest}
          - {name: TypeDominanceInterpreter, test: TypeCheckTest}
          - {name: DateRangeInterpreter, test: DateRangeTest}
          - {name: NumericRangeInterpreter, test: PositiveValueTest}
        recommendations:
          analyze_correlation_results: {interpreters: [CorrelationInterpreter]}
          analyze_type_recommendations: {interpreters: [TypeDominanceInterpreter]}
          analyze_date_results: {interpreters: [DateRangeInterpreter, UnivariateThresholdInterpreter]}
          analyze_numeric_range_recommendations: {interpreters: [NumericRangeInterpreter]}
          analyze_overall_recommendations:
            interpreters: [UnivariateThresholdInterpreter, CorrelationInterpreter, TypeDominanceInterpreter,
                           DateRangeInterpreter, NumericRangeInterpreter]
        """)
    out = DataFirewall(frame, config_path=path).run_all_from_config()
    corr = ["Warning: High correlation detected between 'a' and 'b' (Correlation: 1.000). Consider removing one of "
            "these features (a or b) from the input features to avoid redundancy."]
    types = {"mixed": "Feature 'mixed' has mixed types: ['int', 'str']. The data types are fairly balanced, consider "
                      "treating 'mixed' as a categorical variable."}
    dates = ["Warning: 1 outliers detected in 'when'. Dates should be between 2019-01-01 and 2020-12-31."]
    assert out["analyze_correlation_results"] == corr
    assert out["analyze_type_recommendations"] == types
    assert out["analyze_date_results"] == dates
    ranges = out["analyze_numeric_range_recommendations"]
    assert len(ranges) == 2 and all("column 'a'" in ranges[0] and "column 'b'" in ranges[1] for _ in [0])
    overall = out["analyze_overall_recommendations"]
    assert overall[2:] == corr + list(types.values()) + dates + ranges
    assert [t.split(":")[0] for t in overall[:2]] == ["For feature 'a'", "For feature 'b'"]


@pytest.mark.parametrize("text, message", [
    ("tests:\n  - name: ZScoreTest\n",
     "No interpreter found for test 'ZScoreTest' or interpreter 'None' is missing in configuration."),
    ("tests:\n  - name: IQRTest\ninterpreters:\n  - {name: UnivariateThresholdInterpreter, test: IQRTest}\n"
     "recommendations:\n  analyze_overall_recommendations: {interpreters: [MissingValuesInterpreter]}\n",
     "Interpreters {'MissingValuesInterpreter'} not found. Please check your configuration."),
    # a named recommendation without settings, and one that needs an interpreter's results without any
    ("recommendations:\n  analyze_date_results:\n",
     "Recommendation 'analyze_date_results' needs a mapping of settings (at least an empty one) in the configuration."),
    ("recommendations:\n  analyze_date_results: {}\n",
     "Recommendation 'analyze_date_results' needs at least one interpreter."),
])
def test_configuration_faults_at_run_time(config, frame, text, message):
    with pytest.raises(ValueError) as e:
        DataFirewall(frame, config_path=config(text)).run_all_from_config()
    assert str(e.value) == message


def test_no_config_path_and_feature_lists():
    df = pd.DataFrame({"age": [1, 2], "category_score": [.1, .2], "city": pd.Categorical(["a", "b"]),
                       "name": ["x", "y"]})
    fw = DataFirewall(df, input_features=[])
    assert fw.input_features == ["age", "category_score", "city", "name"]
    assert (fw.numerical_features, fw.categorical_features) == (["age"], ["category_score", "city"])
    assert DataFirewall(df, input_features=["zz"]).input_features == ["zz"]
    with pytest.raises(ValueError, match="^No config path supplied to interpreter.$"):
        fw.run_all_from_config()
    assert fw._get_relevant_results({"ZScoreTest": 1, "IQRTest": 2}, ["Score"]) == {"ZScoreTest": 1}
    assert fw._get_relevant_results({"ZScoreTest": 1}, ["UnivariateThresholdInterpreter"]) == {}


class TestRecommendationTexts:
    @pytest.fixture
    def fw(self):
        return DataFirewall(pd.DataFrame({"age": [1, 2, 3, 120], "score": [1.5, 2.5, 3.5, 4.5],
                                          "when": pd.to_datetime(["2020-01-01"] * 4)}))

    def test_outlier_bounds(self, fw):
        out = fw.analyze_numerical_outlier_recommendations({
            "age": {"outlier_values": [120]},                                     # no fences: the inlier range
            "score": {"outlier_values": [9], "lower_bound": 0.5, "upper_bound": 7},  # the test's own fences
            "other": {"outlier_values": [3, 120, 7.5]},                           # not a column: the outliers
            "b": {"outlier_count": 5},
        })
        assert out == {
            "age": "For feature 'age': Minimum threshold for outliers: 1, Maximum threshold for outliers: 3.",
            "score": "For feature 'score': Minimum threshold for outliers: 0.5, Maximum threshold for outliers: 7.",
            "other": "For feature 'other': Minimum threshold for outliers: 3, Maximum threshold for outliers: 120.",
            "b": "For feature 'b': No outliers detected."}

    def test_consolidation_keeps_first_record_sums_counts_and_keeps_numeric_features(self, fw):
        first, second = UnivariateThresholdInterpreter(fw.data), UnivariateThresholdInterpreter(fw.data)
        first.results = {"age": {"outlier_count": 2, "outlier_values": [1, 100]}, "when": {"outlier_count": 1}}
        second.results = {"age": {"outlier_count": 3, "outlier_values": [0, 500]}}
        unused = UnivariateThresholdInterpreter(fw.data)  # has not interpreted anything
        out = fw.consolidate_numerical_interpretations([first, CorrelationInterpreter(), unused, second])
        assert out == {"age": {"outlier_count": 5, "outlier_values": [1, 100]}}
        assert first.results["age"]["outlier_count"] == 2

    def test_correlation_type_and_date_texts(self, fw):
        corr = {"correlations": [{"columns": ["income", "salary"], "correlation_value": 0.98765, "warning": True},
                                 {"columns": ["a", "b"], "correlation_value": -0.95}]}
        assert fw.analyze_correlation_results(corr) == [
            "Warning: High correlation detected between 'income' and 'salary' (Correlation: 0.988). Consider "
            "removing one of these features (income or salary) from the input features to avoid redundancy."]
        assert fw.analyze_type_recommendations({
            "x": {"is_mixed_type": True, "dominant_type": "int", "dominant_type_percentage": 85.5},
            "y": {"is_mixed_type": True, "unique_types": ["int", "str"], "dominant_type_percentage": 70},
            "z": {}}) == {
            "x": "Feature 'x' has a dominant type 'int' appearing in 85.50% of the data. Consider adding a type "
                 "conformity test to ensure all values in 'x' match the 'int' type.",
            "y": "Feature 'y' has mixed types: ['int', 'str']. The data types are fairly balanced, consider treating "
                 "'y' as a categorical variable.",
            "z": "Feature 'z' has consistent type 'None'. No type-related issues detected."}
        assert fw.analyze_date_results({"signup": {"outlier_count": 3, "lower_bound": pd.Timestamp("2000-01-01"),
                                                   "upper_bound": pd.Timestamp("2030-12-31 12:30")},
                                        "d": {"outlier_count": 0}}) == [
            "Warning: 3 outliers detected in 'signup'. Dates should be between 2000-01-01 and 2030-12-31."]

    @pytest.mark.parametrize("pair, error, message", [
        ({"columns": ["a", "b", "c"], "correlation_value": 1}, ValueError, r"^too many values to unpack \(expected 2\)$"),
        ({"columns": ["a"], "correlation_value": 1}, ValueError, r"^not enough values to unpack \(expected 2, got 1\)$"),
        ({"columns": ["a", "b"]}, KeyError, "correlation_value"),   # read before the warning flag
    ])
    def test_malformed_correlation_pairs(self, fw, pair, error, message):
        with pytest.raises(error, match=message):
            fw.analyze_correlation_results({"correlations": [pair]})

    def test_interpreter_arguments(self, fw):
        t1, t2 = TypeDominanceInterpreter(fw.data), TypeDominanceInterpreter(fw.data)
        with pytest.raises(AttributeError, match="^The provided interpreter 'TypeDominanceInterpreter' does not "
                                                 "have a 'results' attribute.$"):
            fw.analyze_type_recommendations([t1])
        t1.results = {"x": {"dominant_type": "int"}, "y": {}}
        t2.results = {"x": {"dominant_type": "str"}}
        assert list(fw.analyze_type_recommendations([t1, t2]).items())[0] == (
            "x", "Feature 'x' has consistent type 'str'. No type-related issues detected.")
        d1, d2 = DateRangeInterpreter(), DateRangeInterpreter()
        d2.results = {"w": {"outlier_count": 1, "lower_bound": pd.Timestamp("2001-02-03"),
                            "upper_bound": pd.Timestamp("2002-02-03")}}
        assert fw.analyze_overall_recommendations([d1, d2]) == []   # only the first date interpreter is read
        assert fw.analyze_overall_recommendations([]) == []
        c1 = CorrelationInterpreter()
        c1.results = {"correlations": [{"columns": ["a", "b"], "correlation_value": 1, "warning": True}]}
        assert len(fw.analyze_correlation_results(c1)) == 1 and fw.analyze_correlation_results([c1, d1]) == []
        n = NumericRangeInterpreter()
        n.results = {"a": {"all_positive": True}, "b": {"min_value": 1, "max_value": 2}, "c": {"all_positive": False}}
        assert fw.analyze_numeric_range_recommendations(n) == [
            "All values in column 'a' are positive. Consider using a cutoff threshold of >0.",
            "Values in column 'b' are within the range [1, 2]. Consider filtering out values outside this range or "
            "setting new bounds if appropriate."]


@pytest.mark.parametrize("name", ["men's 100m", "it's 2's", "'quoted' 7", "plain"])
def test_guardian_from_a_run_reads_the_fences_whatever_the_column_name(config, name):
    times = [9.6, 9.9, 10.1, 10.2, 10.4, 10.5, 10.7, 10.8, 11.0, 11.3, 11.5, 11.9]
    df = pd.DataFrame({name: times + [30.0, -4.0]})
    rec = DataFirewall(df, config_path=config(SHARED)).run_all_from_config()[
        "analyze_numerical_outlier_recommendations"]
    twin = DataFirewall(df.rename(columns={name: "x"}), config_path=config(SHARED)).run_all_from_config()[
        "analyze_numerical_outlier_recommendations"]
    assert rec[name] == twin["x"].replace("'x'", "'" + name + "'")
    # the clean rows pass, and each planted row is caught at the fence the run states
    DataFirewall(df.iloc[:12]).create_data_guardian(ThresholdGuardian, rec)
    guardian = ThresholdGuardian(df.iloc[:12])
    fences = guardian._parse_thresholds(twin["x"])
    assert fences["min"] < 9.6 and fences["max"] > 11.9
    for row, side in ((12, "above the maximum"), (13, "below the minimum")):
        with pytest.raises(DataValidationError) as e:
            DataFirewall(df.iloc[[0, row]]).create_data_guardian(ThresholdGuardian, rec)
        bound = fences["max"] if side.startswith("above") else fences["min"]
        assert str(e.value) == (f"Data validation failed:\nFeature '{name}' has values {side} threshold of {bound}.")
