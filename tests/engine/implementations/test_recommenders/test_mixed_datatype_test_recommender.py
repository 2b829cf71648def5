"""Format tests chosen from what the sampled columns of a data state show."""
import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.engine.entities.test_config import Category
from quor_lumbrel.engine.implementations.test_recommenders import MixedDatatypesTestRecommender

UUIDS = ["0f8fad5b-d9cb-469f-a165-70867728950e", "7c9e6679-7425-40de-944b-e07fc1f90ae7",
         "16fd2706-8baf-433b-82eb-8c7f8f0c7d0f"]
METRICS = {
    "uuid": "check_valid_uuid",
    "mixed_num": "check_mixed_numbers_characters",
    "unique": "check_unique_integers",
    "caps": "check_mixed_capitalisation",
    "seps": "different_separators_count",
    "enc": "check_utf_8_encoding",
    "email": "check_unique_emails",
}


def mixed(template, name, metrics, feature_type=("categorical",), **params):
    return template(name, Category.MIXED_DATATYPES, feature_type=feature_type,
                    parameters={"dataset": None, "metric_filter": list(metrics), **params},
                    metadata={"template": name})


@pytest.fixture
def every_metric(catalogue, template):
    templates = [mixed(template, "date_format", ["check_date_format"], feature_type=["datetime"])]
    templates += [mixed(template, name, [metric]) for name, metric in METRICS.items()]
    return catalogue(templates)


def found(tests):
    return [(t.name, t.parameters["features"]) for t in tests]


def run(pool, state):
    return MixedDatatypesTestRecommender(pool).recommend(state)


def test_every_detector_in_order(every_metric, data_state, state_record):
    frame = pd.DataFrame({
        "signup": ["2024-01-05", "soon", "later"],
        "uid": UUIDS,
        "code": ["7", "8", "9"],
        "mail": ["ann@shop.com", "bob@shop.com", "cy@shop.com"],
        "n": [1, 2, 2],
    })
    state = data_state(frame, names=("users",), line_no=12)
    tests = run(every_metric.pool, state)
    assert found(tests) == [
        ("date_format", ["signup"]),
        ("uuid", ["uid"]),
        ("mixed_num", ["code"]),
        ("unique", ["signup", "uid", "code", "mail"]),
        ("caps", ["uid", "mail"]),
        ("seps", ["uid", "mail"]),
        ("enc", ["signup", "uid", "code", "mail"]),
        ("email", ["mail"]),
    ]
    uuid_test = tests[1]
    assert uuid_test.parameters == {"dataset": state.object_id, "metric_filter": ["check_valid_uuid"],
                                    "features": ["uid"]}
    assert uuid_test.metadata == {"parameters": {"dataset": state_record(state)}}
    assert tests[3].parameters["features"] is not tests[6].parameters["features"]
    assert every_metric.unchanged()


@pytest.mark.parametrize("values,taken", [
    (["paris", "oslo", "lisbon"], False),        # a lower-case "s" is no separator
    (["new york", "san jose"], True),            # white space separates words
    (["a\\b", "c;d", "e,f", "g|h"], True),
    (["x_y", None, "p.q"], True),                # missing values are skipped
    (["a-b", "cd"], False),
])
def test_separators(catalogue, template, data_state, values, taken):
    cat = catalogue([mixed(template, "seps", ["different_separators_count"])])
    state = data_state(pd.DataFrame({"city": pd.Series(values, dtype=object)}))
    rec = MixedDatatypesTestRecommender(cat.pool)
    assert found(rec._recommend_separators_test(state, state.dataframe)) == ([("seps", ["city"])] if taken else [])


def test_text_columns_of_the_default_string_dtype_count(every_metric, data_state):
    frame = pd.DataFrame({"email": ["ann@shop.com", None, "cy@shop.com"], "city": ["PARIS", None, "OSLO"]})
    assert isinstance(frame["city"].dtype, pd.StringDtype)
    tests = run(every_metric.pool, data_state(frame))
    assert found(tests) == [
        ("unique", ["email", "city"]),
        ("caps", ["email", "city"]),
        ("seps", ["email"]),
        ("enc", ["email", "city"]),
    ]


def test_sample_is_the_frame_below_the_size_and_seeded_above(every_metric, data_state):
    rec = MixedDatatypesTestRecommender(every_metric.pool)
    assert rec.input_state_sample_size == 1000
    small = pd.DataFrame({"v": range(999)}, index=range(999, 0, -1))
    pd.testing.assert_frame_equal(rec._get_sample(data_state(small)), small)
    big = pd.DataFrame({"v": range(1500)})
    state = data_state(big)
    first = rec._get_sample(state)
    assert len(first) == 1000 and first["v"].is_unique
    expected = big.sample(1000, random_state=np.random.default_rng(seed=42))
    pd.testing.assert_frame_equal(first, expected)
    pd.testing.assert_frame_equal(rec._get_sample(state), first)
    assert not rec._get_sample(data_state(big.iloc[:1000])).index.equals(big.index[:1000])


def test_frame_without_rows_passes_every_all_values_rule(every_metric, data_state):
    state = data_state(pd.DataFrame({"a": pd.Series([], dtype=object)}))
    assert found(run(every_metric.pool, state)) == [
        ("uuid", ["a"]), ("mixed_num", ["a"]), ("unique", ["a"]), ("caps", ["a"]), ("seps", ["a"]),
        ("enc", ["a"]), ("email", ["a"])]


def test_frame_without_text_columns_gets_unique_tests_only(every_metric, data_state):
    state = data_state(pd.DataFrame({"x": [1, 2, 3], "y": [1.0, 1.0, 2.0], "z": [0.5, 1.5, 2.5]}))
    assert found(run(every_metric.pool, state)) == [("unique", ["x", "z"])]


@pytest.mark.parametrize("values,detector,expected", [
    (UUIDS[:2] + [None], "_recommend_uuid_test", []),
    (["a@b.com", None], "_recommend_emails_tests", []),
    (["1", "2.5", None], "_recommend_tests_for_numerics", ["unique"]),
])
def test_one_missing_value_excludes_the_column(every_metric, data_state, values, detector, expected):
    state = data_state(pd.DataFrame({"c": pd.Series(values, dtype=object)}))
    rec = MixedDatatypesTestRecommender(every_metric.pool)
    assert [t.name for t in getattr(rec, detector)(state, state.dataframe)] == expected


def test_one_date_among_many_makes_a_date_column(every_metric, data_state):
    state = data_state(pd.DataFrame({"c": pd.Series(["x", "y", "z", "2023-03-01"], dtype=object)}))
    rec = MixedDatatypesTestRecommender(every_metric.pool)
    assert found(rec._recommend_datetime_tests(state, state.dataframe)) == [("date_format", ["c"])]


def test_values_the_string_accessor_refuses(every_metric, data_state):
    # Integers held in an object column: no text rules, but dates, numbers and encodings still look.
    state = data_state(pd.DataFrame({"c": pd.Series([1, 2, 3], dtype=object)}))
    assert found(run(every_metric.pool, state)) == [
        ("date_format", ["c"]), ("mixed_num", ["c"]), ("unique", ["c"]), ("enc", ["c"])]


def test_unhashable_values_are_left_out_of_unique(every_metric, data_state):
    state = data_state(pd.DataFrame({"items": pd.Series([[1], [2]], dtype=object), "k": [1, 2]}))
    rec = MixedDatatypesTestRecommender(every_metric.pool)
    assert found(rec._recommend_tests_for_numerics(state, state.dataframe)) == [("unique", ["k"])]


def test_first_or_every_matching_template(catalogue, template, data_state):
    cat = catalogue([
        mixed(template, "both", ["check_valid_uuid", "check_unique_integers"]),
        mixed(template, "uuid_a", ["check_valid_uuid"]),
        mixed(template, "unique_b", ["check_unique_integers"]),
        template("unbound", Category.MIXED_DATATYPES, parameters={"metric_filter": ["check_unique_integers"]},
                 metadata={"m": 1}),
    ])
    state = data_state(pd.DataFrame({"uid": pd.Series(UUIDS[:2], dtype=object), "n": [1, 2]}))
    tests = run(cat.pool, state)
    assert found(tests[:3]) == [("both", ["uid"]), ("both", ["uid", "n"]), ("unique_b", ["uid", "n"])]
    assert len(tests) == 4
    assert tests[3].model_dump() == cat.templates[3].model_dump()
    assert cat.unchanged()


def test_template_without_metric_filter_fails_once_reached(catalogue, template, data_state):
    cat = catalogue([template("broken", Category.MIXED_DATATYPES, parameters={"dataset": None})])
    with pytest.raises(KeyError):
        run(cat.pool, data_state(pd.DataFrame({"x": [1, 2]})))
    assert run(cat.pool, data_state(pd.DataFrame({"x": [1, 1]}))) == []
    assert run(catalogue([]).pool, data_state(pd.DataFrame({"s": ["a", "b"]}))) == []
