import logging
import re

import numpy as np
import pandas as pd
import pytest

import quor_lumbrel.core.pipelines.embeddings_pipelines as EP
import quor_lumbrel.core.pipelines.embeddings_pipelines.identify_embeddings_drift_issues_pipeline as ED
from quor_lumbrel.core.datasets.pandas import PandasEmbeddingsDataset
from quor_lumbrel.core.metrics.encodings import ENCODING_METRICS_REGISTRY
from quor_lumbrel.core.pipelines.embeddings_pipelines import EmbeddingsDriftScanPipeline
from quor_lumbrel.core.pipelines.pipeline import Pipeline

EmbeddingsThresholdStep = ED.TestMetricIssue  # aliased so pytest does not collect it


def dataset(m):
    return PandasEmbeddingsDataset(pd.DataFrame(m, columns=[f"c{i}" for i in range(m.shape[1])]).assign(item_id=range(len(m))))


def oracle(a, b):
    iou = np.prod(np.clip(np.minimum(a.max(0), b.max(0)) - np.maximum(a.min(0), b.min(0)), 0, None)
                  / (np.maximum(a.max(0), b.max(0)) - np.minimum(a.min(0), b.min(0))))
    return [np.mean(np.abs(a.mean(0) - b.mean(0))), iou]


@pytest.fixture
def base():
    return np.random.default_rng(2).normal(size=(60, 4))


@pytest.mark.parametrize("shift, issues", [
    (0.0, []),                                                   # identical embeddings
    (0.3, []),
    (2.0, ["encoding_drift_above_threshold", "hypercube_iou_below_threshold"]),  # a clear shift
])
def test_defaults_test_each_metric_on_its_drift_side(base, shift, issues):
    e = EmbeddingsDriftScanPipeline(dataset=dataset(base), comparison_dataset=dataset(base + shift))
    e.run()
    assert list(e.store.metrics) == ["encoding_drift", "hypercube_iou"]
    assert np.allclose(list(e.store.metrics.values()), oracle(base, base + shift))
    assert [i.name for i in e.get_issues_output()] == issues
    assert [(a.name, a.threshold) for a in e.get_aggregate_issues()] == [
        ("encoding_drift_above_threshold", (0.5, 1.0)), ("hypercube_iou_below_threshold", (0.5, 1.0))]
    assert e.get_issues_summary().issue.tolist() == issues


def test_explicit_sides_interval_lookup_and_filter(base, caplog):
    f = EmbeddingsDriftScanPipeline(dataset=dataset(base), comparison_dataset=dataset(base + 0.3), ignore_lower_threshold=True,
                                    ignore_upper_threshold=False, threshold_interval=(0.0, 0.2),
                                    metric_thresholds={"hypercube_iou": (0.0, 1.0)},
                                    metric_filter=["hypercube_iou", "encoding_drift"], name="emb")
    with caplog.at_level(logging.INFO):
        f.run()
    assert f.name == "emb" and list(f.store.metrics) == ["encoding_drift", "hypercube_iou"]
    assert [(a.name, a.issues_found, tuple(a.threshold)) for a in f.get_aggregate_issues()] == [
        ("encoding_drift_above_threshold", 1, (0.0, 0.2)), ("hypercube_iou_above_threshold", 0, (0.0, 1.0))]
    [g] = f.get_segments()
    assert g.name == "all" and g.tags == {"encoding_drift", "hypercube_iou"}
    assert f.store.tags == ["Scan encodings drift pipeline."]
    assert any(r.getMessage().startswith("Computed drift metrics for the encodings dataset {'encoding_drift': ")
               for r in caplog.records)
    steps = list(f.steps)
    f.run()
    assert f.steps == steps


def test_plain_sides_follow_the_flags(base):
    e = EmbeddingsDriftScanPipeline(dataset=dataset(base), comparison_dataset=dataset(base + 0.3),
                                    ignore_lower_threshold=False, ignore_upper_threshold=True, metric_filter=["encoding_drift"])
    e.run()
    assert list(e.store.metrics) == ["encoding_drift"]
    assert [i.name for i in e.get_issues_output()] == ["encoding_drift_below_threshold"]
    assert re.fullmatch(r"EmbeddingsDriftMetricsIssuePipeline0\d{3}", e.name)


def test_construction_errors(base):
    with pytest.raises(ValueError, match="^Both the upper and lower threshold cannot be ignored.$"):
        EmbeddingsDriftScanPipeline(dataset=1, comparison_dataset=2, ignore_lower_threshold=True, ignore_upper_threshold=True)
    with pytest.raises(TypeError):
        EmbeddingsDriftScanPipeline(dataset(base), dataset(base))
    e = EmbeddingsDriftScanPipeline(dataset=dataset(base), comparison_dataset=dataset(base), index_feature="x")
    with pytest.raises(TypeError, match="index_feature"):
        e.run()


def test_step_with_both_flags_never_fails():
    pl = Pipeline(steps=[EmbeddingsThresholdStep(metrics_list=list(ENCODING_METRICS_REGISTRY), ignore_lower_threshold=True,
                                                 ignore_upper_threshold=True)])
    pl.store.metrics = {"encoding_drift": 9.0, "hypercube_iou": 0.0}
    pl.run()
    assert pl.get_issues_output() == [] and pl.get_aggregate_issues() == []


def test_package_exports():
    assert EP.__all__ == ["EmbeddingsDriftScanPipeline"]


def test_overlap_in_many_dimensions_is_a_number():
    rng = np.random.default_rng(5)
    a, b = rng.normal(size=(50, 768)), rng.normal(0.05, 1.0, size=(50, 768))
    e = EmbeddingsDriftScanPipeline(dataset=dataset(a), comparison_dataset=dataset(b), metric_filter=["hypercube_iou"])
    e.run()
    v = e.store.metrics["hypercube_iou"]
    assert np.isfinite(v) and np.isclose(v, oracle(a, b)[1], rtol=1e-9, atol=0)
    assert [i.name for i in e.get_issues_output()] == ["hypercube_iou_below_threshold"]
