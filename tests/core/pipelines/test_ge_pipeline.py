import logging
import sys
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.datasets.pandas import SimplePandasDataset
from quor_lumbrel.core.pipelines.ge_pipeline import ArgumentError, GEPipeline, GEStep
from quor_lumbrel.core.pipelines.pipeline import PipelineState

pytestmark = pytest.mark.filterwarnings("ignore")
NO_SOURCE = "Scan requires either a validator, context and suite name, checkpoint results or json suite"


def dataset():
    x = pd.DataFrame({"age": [1.0, 2.0, None, 200.0], "c": list("abca")})
    return SimplePandasDataset(x_train=x, y_train=pd.Series([0, 1, 0, 1], name="y"), feature_names=["age", "c"],
                               continuous_features=["age"], categorical_features=["c"], target_name="y")


def run_results(*rows):
    """A checkpoint result in the shape the bridge reads: (name, column, count, failed, success, threshold) rows."""
    def result(name, column, count, failed, success, threshold):
        res = {k: v for k, v in (("element_count", count), ("unexpected_count", failed)) if v is not None}
        kwargs = {"column": column, "min_value": threshold[0], "max_value": threshold[1]}
        return SimpleNamespace(success=success, result=res,
                               expectation_config=SimpleNamespace(expectation_type=name, kwargs=kwargs))
    return SimpleNamespace(list_validation_results=lambda: [SimpleNamespace(results=[result(*r) for r in rows])])


@pytest.mark.parametrize("kwargs", [{}, {"context": object()}, {"context": object(), "suite_name": ""},
                                    {"json_suite": []}])
def test_a_source_is_required(kwargs):
    with pytest.raises(ArgumentError, match=f"^{NO_SOURCE}$"):
        GEPipeline(dataset=dataset(), **kwargs)
    with pytest.raises(TypeError):
        GEStep(dataset=dataset())


def test_results_to_segment_aggregates_and_issues(caplog):
    caplog.set_level(logging.INFO)
    ds = dataset()
    p = GEPipeline(dataset=ds, results=run_results(
        ("expect_between", "age", 100, 3, True, (0, 120)),
        ("expect_between", "age", 50, 2, False, (1, 2)),
        ("expect_between", "c", 10, 0, True, (0, 1)),
        ("expect_unique", "c", None, None, False, (5, 6)),
        ("expect_unique", "age", None, None, True, (5, 6))), json_suite=[{"expect_x": "age"}], validator=object())
    assert p.TYPE == "data" and p.name.startswith("DataPipeline")
    p.run()
    assert p.state == PipelineState.COMPLETE and "Running Great Expectation scans" not in caplog.messages
    (seg,) = p.get_segments()
    assert seg.name == "all" and seg.is_global and seg.number_of_samples == ds.number_of_samples
    assert len(p.store.segment_masks["all"]) == 0 and p.store.segment_business_rules["all"] == "all"
    aggs = p.get_aggregate_issues()
    assert [(a.name, a.features, a.total_issues_tested, a.issues_found, tuple(a.threshold)) for a in aggs] == [
        ("expect_between", {"age"}, 102, 5, (0, 120)), ("expect_between", {"c"}, 10, 0, (0, 1)),
        ("expect_unique", {"c"}, 1, 1, (5, 6)), ("expect_unique", {"age"}, 0, 0, (5, 6))]
    assert aggs[0].segments == {"all"}
    issues = p.get_issues_output()
    # one per unexpected value, and one for the failed check that reports no counts
    assert [(i.name, i.feature, tuple(i.threshold)) for i in issues] == [("expect_between", "age", (0, 120))] * 3 + [
        ("expect_between", "age", (1, 2))] * 2 + [("expect_unique", "c", (5, 6))]


def test_unexpected_values_beyond_the_limit_are_counted_not_made():
    p = GEPipeline(dataset=dataset(), results=run_results(("expect_between", "age", 10 ** 6, 5 * 10 ** 5, False, (0, 1))))
    p.issue_storage_limit = 7
    p.store.segment_masks = {"all": np.ones(4, bool)}
    p.store.segment_business_rules = {"all": "rows"}
    p.run()
    (agg,) = p.get_aggregate_issues()
    assert (agg.total_issues_tested, agg.issues_found) == (10 ** 6, 5 * 10 ** 5) and len(p.get_issues_output()) == 7
    (seg,) = p.get_segments()
    assert seg.business_rule == "rows" and seg.number_of_samples == 4


@pytest.fixture(scope="module")
def gx():
    main = sys.modules["__main__"]
    patched = getattr(main, "__spec__", None) is None and not hasattr(main, "__file__")
    if patched:
        main.__file__ = "<test worker>"  # see tests/core/test_expectations.py
    try:
        return pytest.importorskip("great_expectations")
    finally:
        if patched:
            del main.__file__


def test_json_suite_validator_and_context_paths_against_the_library(gx, caplog):
    caplog.set_level(logging.INFO)
    import quor_lumbrel.core.expectations as ex
    ds = dataset()
    given = object()
    p = GEPipeline(dataset=ds, validator=given, json_suite=[
        {"expect_column_values_to_not_be_null": "age"},
        {"expect_column_unique_value_count_to_be_between": {"column": "c", "min_value": 5, "max_value": 6}}])
    p.run()
    step = p.steps[0]
    assert step.validator is ex.get_validator(ds) and "Running Great Expectation scans" in caplog.messages
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in p.get_aggregate_issues()] == [
        ("expect_column_values_to_not_be_null", 4, 1), ("expect_column_unique_value_count_to_be_between", 1, 1)]
    again = GEPipeline(dataset=ds, validator=step.validator)
    again.run()
    assert len(again.get_aggregate_issues()) == 2  # the suite stays on the dataset's validator
    context = gx.get_context(mode="ephemeral")
    context.suites.add(gx.ExpectationSuite(name="mine", expectations=[
        gx.expectations.ExpectColumnValuesToBeBetween(column="age", min_value=0, max_value=100)]))
    q = GEPipeline(dataset=ds, context=context, suite_name="mine")
    q.run()
    assert [(a.name, a.total_issues_tested, a.issues_found) for a in q.get_aggregate_issues()] == [
        ("expect_column_values_to_be_between", 4, 1)]
    assert [i.feature for i in q.get_issues_output()] == ["age"]
