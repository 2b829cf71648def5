import pytest

pd = pytest.importorskip("pandas")

from quor_lumbrel.engine.anomaly_detection.data_firewall.data_guardian import (  # noqa: E402
    BaseDataGuardian,
    DataValidationError,
    ThresholdGuardian,
)

OUTLIER_TEXT = "For feature '{}': Minimum threshold for outliers: {}, Maximum threshold for outliers: {}."


@pytest.fixture
def guardian():
    return ThresholdGuardian(pd.DataFrame({"age": [17, 30, 70], "x1": [1.0, 2.0, None]}))


@pytest.mark.parametrize("text, expected", [
    (OUTLIER_TEXT.format("age", 18, 65), {"min": 18.0, "max": 65.0}),
    # digits inside the quoted column name are not bounds
    (OUTLIER_TEXT.format("x1", 18, 65), {"min": 18.0, "max": 65.0}),
    # signs, exponents and thousands separators belong to the number
    (OUTLIER_TEXT.format("a", -5, "1e-05"), {"min": -5.0, "max": 1e-05}),
    (OUTLIER_TEXT.format("a", "-9.5", "1,000"), {"min": -9.5, "max": 1000.0}),
    ("below 10", {"min": 10.0}),
    ("above 10", {"max": 10.0}),
    ("below 5 and above 9", {"min": 5.0, "max": 5.0}),
    ("BETWEEN -3.5 and 4", {"min": -3.5, "max": 4.0}),
    ("between +.5 and 2", {"min": 0.5, "max": 2.0}),
    ("between 2 only", {}),
    ("minimum threshold 1 maximum threshold 2", {}),
    ("For feature 'age': No outliers detected.", {}),
])
def test_parse_thresholds(guardian, text, expected):
    assert guardian._parse_thresholds(text) == expected


def test_every_breach_is_reported_in_mapping_order(guardian):
    with pytest.raises(DataValidationError) as e:
        guardian.apply_recommendations({
            "absent": OUTLIER_TEXT.format("absent", 0, 1),
            "x1": OUTLIER_TEXT.format("x1", 1.5, 3),
            "age": OUTLIER_TEXT.format("age", 18, 65),
        })
    assert str(e.value) == (
        "Data validation failed:\n"
        "Feature 'x1' has values below the minimum threshold of 1.5.\n"
        "Feature 'age' has values below the minimum threshold of 18.0.\n"
        "Feature 'age' has values above the maximum threshold of 65.0.")


@pytest.mark.parametrize("recommendations", [
    {},
    {"absent": "below 100"},
    {"age": OUTLIER_TEXT.format("age", 17, 70)},  # values equal to a bound pass
    {"x1": "between 1 and 2"},                     # a missing value never breaches
    {"age": "For feature 'age': No outliers detected."},
])
def test_data_within_bounds_passes(guardian, recommendations):
    assert guardian.apply_recommendations(recommendations) is None


def test_text_is_required_and_base_is_abstract(guardian):
    with pytest.raises(TypeError):
        guardian.apply_recommendations({"age": 5})
    with pytest.raises(TypeError):
        BaseDataGuardian(pd.DataFrame())
    assert issubclass(DataValidationError, Exception)
