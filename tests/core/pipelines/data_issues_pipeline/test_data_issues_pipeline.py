import math
import re

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.pipelines import data_issues_pipeline as steps
from quor_lumbrel.core.pipelines.data_issues_pipeline import IdentifyDataIssuesPipeline, IdentifySoloDatasetIssuesPipeline
from quor_lumbrel.core.pipelines.pipeline import PipelineState
from quor_lumbrel.core.datasets.pandas import SimplePandasDataset
from quor_lumbrel.core.store import Store

from .conftest import make_dataset


def is_nan_pair(t):
    return len(t) == 2 and all(isinstance(v, float) and math.isnan(v) for v in t)


def aggregates(p):
    return {a.name: a for a in p.get_aggregate_issues()}


# ---- comparison pipeline ------------------------------------------------------------------


def comparison_pair():
    x = pd.DataFrame({"cat": ["a", "b", "c", "a"], "num": [1.5, 5.0, 9.0, 2.0], "k": [1, 2, 3, 4]})
    xc = pd.DataFrame({"cat": ["a", "d", "e", "a"], "num": [0.5, 5.0, 9.5, 2.0], "extra": [1, 1, 1, 1]})
    kinds = dict(categorical_features=["cat"])
    return make_dataset(x, **kinds), make_dataset(xc, **kinds)


def test_comparison_pipeline_results():
    base, comp = comparison_pair()
    p = IdentifyDataIssuesPipeline(datasets=[base, comp], issue_storage_limit=3, filter_ids=["zz"])
    assert p.steps == [] and re.fullmatch(r"DataPipeline\d{4}", p.name)
    p.run()
    assert p.state == PipelineState.COMPLETE
    [step] = p.steps
    assert isinstance(step, steps.TestDataIssuesStep)
    assert [d.name for d in p.dataissues] == ["Missing feature", "Unrecognized feature", "Missing Value",
                                              "Missing Value", "Unrecognized Value", "Unrecognized Value",
                                              "Min value below base", "Max value above base", "Identical values"]
    assert len(p.get_issues_output()) == 3
    aggs = aggregates(p)
    assert list(aggs) == ["identical_feature_values", "missing_feature", "unrecognized_feature", "missing_category",
                          "unrecognized_category", "feature_value_below_minimum", "feature_value_above_maximum"]
    assert all(is_nan_pair(a.threshold) for a in aggs.values())
    # three features plus the target on each side
    assert [a.total_issues_tested for a in aggs.values()] == [4, 4, 4, 4, 4, 4, 4]
    assert aggs["missing_category"].issues_found == 1 and aggs["missing_category"].features == {"cat"}
    assert aggs["unrecognized_category"].issues_found == 1
    assert aggs["identical_feature_values"].issues_found == 1
    [seg] = p.get_segments()
    assert (seg.name, seg.business_rule, seg.is_global, seg.number_of_samples) == ("all", "all", True, 4)

    step.search_for_missing_features = True
    wide = IdentifyDataIssuesPipeline(datasets=(base, comp))
    wide.run()
    issues = {i.name: i for i in wide.issues}
    assert issues["feature_value_below_minimum"].threshold == (1.5, 9.0)
    assert issues["feature_value_above_maximum"].threshold == (1.5, 9.0)
    assert is_nan_pair(issues["missing_feature"].threshold) and issues["missing_feature"].value == "k"
    wide.run()
    assert len(wide.dataissues) == 9 and len(wide.get_aggregate_issues()) == 7 and len(wide.segments) == 1


def test_comparison_pipeline_options_and_refusals():
    base, comp = comparison_pair()
    for bad in [None, ()]:
        with pytest.raises(ValueError, match="needs a pair of Dataset objects"):
            IdentifyDataIssuesPipeline(datasets=bad)
    with pytest.raises(ValueError, match="unpack"):
        IdentifyDataIssuesPipeline(datasets=[base])
    with pytest.raises(TypeError, match="multiple values"):
        IdentifyDataIssuesPipeline(datasets=[base, comp], steps=[1])
    store = Store()
    p = IdentifyDataIssuesPipeline(None, [base, comp], store)
    assert p.store is store and p.exemplar_dataset is base and p.issue_storage_limit == 10000
    p.search_for_missing_features = False
    p.run()
    assert "Missing feature" not in [d.name for d in p.dataissues]
    assert list(store.segment_masks["all"]) == [] and store.segment_business_rules["all"] == "all"


def test_comparison_step_keeps_existing_segment_entries_and_fails_without_datasets():
    base, comp = comparison_pair()
    store = Store()
    store.segment_masks = {"all": np.array([True, False, True, True])}
    store.segment_business_rules = {"all": "everything"}
    p = IdentifyDataIssuesPipeline(datasets=[base, comp], store=store)
    p.run()
    [seg] = p.segments
    assert seg.business_rule == "everything" and seg.number_of_samples == 4
    bare = IdentifyDataIssuesPipeline(datasets=[base, comp])
    bare.steps = [steps.TestDataIssuesStep()]
    with pytest.raises(AttributeError):
        bare.run()
    assert bare.state == PipelineState.FAILED and bare.get_aggregate_issues() == []


# ---- single-dataset checks ----------------------------------------------------------------


def id_dataset(rows=100):
    a = np.arange(rows)
    b = pd.Series(np.arange(rows) * 10.0)
    b.loc[[i for i in (3, 50, 70) if i < rows]] = np.nan
    x = pd.DataFrame({"a": a, "b": b, "start": np.ones(rows), "end": np.ones(rows) * 2, "v": np.arange(rows) % 7})
    if rows > 8:
        x.loc[7, "start"] = 5.0
        x.loc[8, ["start", "end"]] = [np.nan, 0.0]
    return make_dataset(x, id_features=["a", "b"])


@pytest.mark.parametrize("filter_ids, primary_ids, checked", [
    (None, None, ["a", "b"]),
    (["b", "x"], ["a"], ["b"]),
    (["a", "b"], ["a"], ["b"]),
    (None, ["a"], ["a", "b"]),
])
def test_missing_id_step_selection(filter_ids, primary_ids, checked):
    step = steps.TestMissingIDIssues(id_dataset(5), filter_ids, primary_ids, ignored=1)
    assert step.filter_ids == checked and step.primary_ids == primary_ids


def test_solo_pipeline_end_to_end():
    ds = id_dataset()
    p = IdentifySoloDatasetIssuesPipeline(ds, orderings=[("start", "end", "ignored"), ["start", "y"]],
                                          duplicate_features_subset=["start", "end"], issue_storage_limit=1)
    p.run()
    ordering, missing, duplicates = p.steps
    assert (type(ordering), type(missing), type(duplicates)) == (
        steps.TestDataOrderingIssues, steps.TestMissingIDIssues, steps.TestDataDuplicationIssues)
    assert ordering.orderings == [("start", "end"), ("start", "y")]
    aggs = aggregates(p)
    assert list(aggs) == ["order_violation", "missing_id", "duplicate_record"]
    assert all(is_nan_pair(a.threshold) for a in aggs.values())
    assert (aggs["order_violation"].issues_found, aggs["order_violation"].total_issues_tested) == (1, 100)
    m = aggs["missing_id"]
    assert (m.issues_found, m.total_issues_tested, m.features, m.segments) == (3, 200, {"b"}, {"all"})
    assert aggs["duplicate_record"].total_issues_tested == 100 and aggs["duplicate_record"].issues_found == 98
    assert len(p.issues) == 1
    [seg] = p.segments
    assert seg.number_of_samples == 100 and seg.is_global


def test_solo_checks_issue_fields():
    ds = id_dataset()
    p = IdentifySoloDatasetIssuesPipeline(ds, orderings=[("start", "end")], duplicate_features_subset=[])
    p.run()
    order = [i for i in p.issues if i.name == "order_violation"]
    assert [(i.feature, i.value, i.record, i.segment) for i in order] == [("start", 5.0, "a=7|b=70.0", "all")]
    missing = [i for i in p.issues if i.name == "missing_id"]
    assert [(i.feature, i.value, i.record) for i in missing] == [("b", None, "a=3"), ("b", None, "a=50"),
                                                                 ("b", None, "a=70")]
    assert all(is_nan_pair(i.threshold) for i in p.issues)
    assert aggregates(p)["duplicate_record"].total_issues_tested == 0


def test_duplicates_default_subset_and_stable_values():
    x = pd.DataFrame({"id": [1, 2, 3, 4], "z": [1.0, 1.0, 2.0, 3.0], "c": ["p", "p", "q", "r"], "m": [0, 0, 1, 1]})
    ds = make_dataset(x, id_features=["id"])
    step = steps.TestDataDuplicationIssues(ds)
    assert step.duplicate_features_subset == {"z", "c", "m"} and step.id_features == ["id"]
    p = IdentifySoloDatasetIssuesPipeline(ds)
    p.run()
    dup = [i for i in p.issues if i.name == "duplicate_record"]
    # values follow the dataset's feature order whatever the set's order
    assert [(i.feature, i.value, i.record) for i in dup] == [(None, (1.0, "p", 0), "id=1"), (None, (1.0, "p", 0), "id=2")]
    agg = aggregates(p)["duplicate_record"]
    assert agg.features == set() and agg.total_issues_tested == 4
    with pytest.raises(ValueError, match="zz is not a valid id feature."):
        steps.TestDataDuplicationIssues(ds, id_features=["zz"]).execute(None, p)


def test_solo_steps_with_nothing_to_check():
    x = pd.DataFrame({"u": [1.0, 2.0], "w": [3.0, 1.0]})
    ds = make_dataset(x)
    p = IdentifySoloDatasetIssuesPipeline(ds, orderings=[("u", "y")], duplicate_features_subset=[])
    assert steps.TestDataOrderingIssues(ds, None).orderings == set()
    p.run()
    aggs = aggregates(p)
    assert [(a.issues_found, a.total_issues_tested) for a in aggs.values()] == [(0, 0), (0, 0), (0, 0)]
    # the ordering naming the target is skipped, the segment is still registered
    assert [s.name for s in p.segments] == ["all"]
    with pytest.raises(IndexError):
        steps.TestDataOrderingIssues(ds, [("u",)])
    with pytest.raises(AttributeError):
        steps.TestMissingIDIssues(None)
    broken = IdentifySoloDatasetIssuesPipeline(None)
    with pytest.raises(AttributeError):
        broken.run()


def test_package_exports():
    assert steps.__all__ == ["TestDataOrderingIssues", "TestMissingIDIssues", "TestDataDuplicationIssues",
                             "TestDataIssuesStep", "IdentifySoloDatasetIssuesPipeline", "IdentifyDataIssuesPipeline"]


class AskedDataset(SimplePandasDataset):
    """The same dataset, answered through its check operations instead of the native scans."""

    def check_missing_ids(self, id_feature, primary_ids=None):
        return super().check_missing_ids(id_feature, primary_ids)

    def check_column_ordering_violations(self, gt_feature, lt_feature, ids=None):
        return super().check_column_ordering_violations(gt_feature, lt_feature, ids)

    def check_duplicate_row_violations(self, duplicate_features_subset=None, ids=None):
        return super().check_duplicate_row_violations(duplicate_features_subset, ids)


def mixed_frame(rows=300, seed=4):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({
        "uid": [f"u{i}" for i in range(rows)],
        "n": pd.array(rng.integers(0, 1000, rows), dtype="Int64"),
        "lo": rng.integers(0, 5, rows),
        "hi": rng.integers(0, 5, rows).astype(float),
        "c": rng.choice(["p", "q"], rows),
        "k": pd.Categorical(rng.choice(["r", "s"], rows)),
    })
    x.loc[rng.choice(rows, 9, replace=False), "uid"] = None
    x.loc[rng.choice(rows, 7, replace=False), "n"] = pd.NA
    x.loc[rng.choice(rows, 5, replace=False), "hi"] = np.nan
    x.loc[:20, "hi"] = 0.0
    x.loc[10:20, "hi"] = -0.0
    return x


@pytest.mark.parametrize("ids, orderings, subset", [
    (["uid", "n"], [("lo", "hi"), ("hi", "lo")], ["lo", "c", "k"]),
    ([], [("lo", "hi")], ["lo", "hi", "c"]),
    (["n"], [("lo", "hi")], None),
    # buffers hashed row by row: numeric, nullable and categorical columns only
    (["uid"], [("hi", "lo")], ["lo", "k", "n"]),
    (["uid"], [], ["lo", "hi"]),
])
def test_native_scans_equal_the_dataset_operations(ids, orderings, subset):
    x = mixed_frame()
    kinds = dict(feature_names=list(x), target_name="y", id_features=ids, categorical_features=["c", "k"],
                 continuous_features=[c for c in ["lo", "hi", "n", "uid"] if c not in ids])
    y = pd.Series(np.zeros(len(x)), name="y")
    results = []
    for cls in (SimplePandasDataset, AskedDataset):
        p = IdentifySoloDatasetIssuesPipeline(cls(x_train=x, y_train=y, **kinds), orderings=orderings,
                                              duplicate_features_subset=subset)
        p.run()
        results.append([(i.name, i.feature, i.value, i.record) for i in p.issues])
        results.append([(a.name, a.total_issues_tested, a.issues_found) for a in p.aggregate_issues])
    assert results[0] == results[2] and results[1] == results[3]
    assert results[0]


@pytest.mark.parametrize("cls", [steps.TestDataIssuesStep, steps.TestMissingIDIssues, steps.TestDataOrderingIssues,
                                 steps.TestDataDuplicationIssues, IdentifyDataIssuesPipeline,
                                 IdentifySoloDatasetIssuesPipeline])
def test_constructor_signature_ends_with_var_keyword(cls):
    import inspect
    params = list(inspect.signature(cls.__init__).parameters.values())
    assert params[-1].kind is inspect.Parameter.VAR_KEYWORD and params[-1].name == "kwargs"
