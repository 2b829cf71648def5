import gc
import math
from types import SimpleNamespace

import pandas as pd
import pytest

import quor_lumbrel.core.expectations as ex
from quor_lumbrel.core.datasets.dataprofile import FeatureDataProfile, FeatureType
from quor_lumbrel.core.datasets.pandas import SimplePandasDataset

pytestmark = pytest.mark.filterwarnings("ignore")


def dataset(ages=(1.0, 2.0, None, 200.0)):
    x = pd.DataFrame({"age": list(ages), "c": list("abca")[:len(ages)]})
    return SimplePandasDataset(x_train=x, y_train=pd.Series([0, 1] * (len(ages) // 2), name="y"),
                               feature_names=["age", "c"], continuous_features=["age"], categorical_features=["c"],
                               target_name="y")


def test_without_the_library(monkeypatch):
    monkeypatch.setattr(ex, "gx", ex.NO_GE_MODULE)
    for call in (lambda: ex.get_validator(dataset()), lambda: ex.get_validator(None), lambda: ex.get_context(dataset())):
        with pytest.raises(ImportError, match="^Great Expectations module must be installed to use this functionality$"):
            call()
    assert ex.get_min_max_threshold({"min_value": 1}) == (1, pytest.approx(math.nan, nan_ok=True))


@pytest.mark.parametrize("kwargs, expected", [
    ({"column": "x", "min_value": 0, "max_value": 120, "mostly": 0.9}, (0, 120)),
    ({"column": "x"}, (math.nan, math.nan)),
    ({"max_value": 5}, (math.nan, 5)),
    ({"min_value": None, "min_x": 3}, (3, math.nan)),
])
def test_min_max_threshold(kwargs, expected):
    got = ex.get_min_max_threshold(kwargs)
    assert all((math.isnan(g) and math.isnan(e)) if isinstance(e, float) and math.isnan(e) else g == e
               for g, e in zip(got, expected))


@pytest.mark.parametrize("kind, kwargs, entries", [
    (FeatureType.Continuous, {"minimum": 1.5, "maximum": 9.0},
     [("expect_column_values_to_be_between", {"column": "f", "min_value": 1.5, "max_value": 9.0, "mostly": 0.9,
                                              "row_condition": None, "result_format": "COMPLETE"})]),
    (FeatureType.Categorical, {"distinct_values": 10},
     [("expect_column_unique_value_count_to_be_between", {"column": "f", "min_value": 9.0, "max_value": 11.0,
                                                          "row_condition": None, "result_format": "COMPLETE"})]),
])
def test_expectations_from_profile(kind, kwargs, entries):
    got = ex.expectations_from_data_profile(FeatureDataProfile("f", kind, **kwargs))
    assert [next(iter(e.items())) for e in got[:1]] == entries and list(got[0][entries[0][0]]) == list(entries[0][1])
    assert got[1] == {"expect_column_values_to_not_be_null": {"column": "f", "mostly": 0.9}}
    quarter = ex.expectations_from_data_profile(FeatureDataProfile("f", kind, missing_values_percentage=0.25, **kwargs))
    assert quarter[1]["expect_column_values_to_not_be_null"]["mostly"] == 0.75


def test_profile_margins():
    wide = ex.expectations_from_data_profile(FeatureDataProfile("f", FeatureType.Date, distinct_values=3), margin=2)
    assert [wide[0]["expect_column_unique_value_count_to_be_between"][k] for k in ("min_value", "max_value")] == [0, 9]
    exact = ex.expectations_from_data_profile(FeatureDataProfile("f", FeatureType.Continuous, condition="a > 1"), 0)
    assert exact[0]["expect_column_values_to_be_between"]["mostly"] == 1
    assert exact[0]["expect_column_values_to_be_between"]["row_condition"] == "a > 1"
    assert exact[1]["expect_column_values_to_not_be_null"]["mostly"] == 1


def fake_run(*validations):
    def result(kwargs, res, kind="expect_x"):
        return SimpleNamespace(success=True, expectation_config=SimpleNamespace(expectation_type=kind, kwargs=kwargs),
                               result=res)
    return SimpleNamespace(list_validation_results=lambda: [SimpleNamespace(results=[result(*v) for v in val])
                                                            for val in validations])


def test_flattened_results_of_the_first_validation():
    run = fake_run([({"column_list": ["a", "b"]}, {"element_count": 3, "unexpected_count": 1}),
                    ({"column": None, "column_list": ["a"]}, {}), ({"value": 1}, {})],
                   [({"column": "other"}, {})])
    first, both, neither = ex.get_expectation_results(run)
    assert (first.column, first.count, first.failed, first.name) == ("a, b", 3, 1, "expect_x")
    assert both.column is None and (both.count, both.failed) == (None, None) and neither.column is None
    assert ex.get_expectation_results(fake_run()) == []
    assert first[0] is True and first == ex.ExpectationResult(True, "expect_x", "a, b", 3, 1, first.threshold)


def test_validator_cache_and_suite_against_the_library(gx):
    ds = dataset()
    v = ex.get_validator(ds)
    assert ex.get_validator(ds, context=object()) is v and v.interactive_evaluation is False
    assert ex.get_validator(dataset()) is not v
    assert ex.get_context(ds) is v.data_context
    ex.add_json_suite_to_validator(v, [])
    ex.add_json_suite_to_validator(v, [
        {"expect_column_values_to_not_be_null": "age"},
        {"expect_column_values_to_be_between": {"column": "age", "min_value": 0, "max_value": 120,
                                                "result_format": "COMPLETE"},
         "expect_column_unique_value_count_to_be_between": {"column": "c", "min_value": 0, "max_value": 2}}])
    assert [e.expectation_type for e in v.expectation_suite.expectations] == [
        "expect_column_values_to_not_be_null", "expect_column_values_to_be_between",
        "expect_column_unique_value_count_to_be_between"]
    results = ex.get_expectation_results(v.validate(result_format="COMPLETE"))
    assert [(r.name, r.column, r.count, r.failed, r.success) for r in results] == [
        ("expect_column_values_to_not_be_null", "age", 4, 1, False),
        ("expect_column_values_to_be_between", "age", 4, 1, False),
        ("expect_column_unique_value_count_to_be_between", "c", None, None, False)]
    assert results[1].threshold == (0, 120)
    with pytest.raises(ValueError, match="Not an expectation"):
        ex.add_json_suite_to_validator(v, [{"validate": {}}])
    with pytest.raises(TypeError, match="We can only operate on QUOR Pandas datasets"):
        ex.get_validator(pd.DataFrame())


def test_cached_validator_is_dropped_with_its_last_holder(gx):
    ds = dataset()
    first = ex.get_validator(ds)
    context = first.data_context
    del first
    gc.collect()
    assert ds not in ex._VALIDATORS_BY_DATASET
    again = ex.get_validator(ds, context)
    assert again.data_context is context and ex._VALIDATORS_BY_DATASET[ds] is again
    request = ex._get_batch_request(ds, context)  # the asset is reused, the request carries the data afresh
    assert request.options["dataframe"].equals(ds.to_dataframe())
    assert list(context.data_sources.all()) == [ex.DATASET_NAME]
