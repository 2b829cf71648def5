import re

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from quor_lumbrel.core.pipelines import RepairResamplePipeline
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.pipelines.steps import ResampleUnbiasedSegmentsStep
from quor_lumbrel.core.store import Store


def test_defaults_and_a_run_without_identification_results():
    p = RepairResamplePipeline()
    assert re.fullmatch(r"RepairPipeline\d{4}", p.name) and p.TYPE == "repair"
    (step,) = p.steps
    assert isinstance(step, ResampleUnbiasedSegmentsStep) and step.ratio_resample == 1
    assert (p.random_seed, p.debias_metrics, p.parent_id) == (4, None, None)
    assert (p.store.computed_metrics, p.store.protected_metrics, p.store.diff_metrics) == ({}, {}, {})
    with pytest.raises(AttributeError):
        p.run()
    assert p.store.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)]
    assert p.store.tags == ["Repair - Resample unbiased groups"]
    a, b = p.get_debias_params_all(), p.get_debias_params_all()
    assert a == [] and a is not b and p.get_debias_params_by_key("x") is None and p.auto_debias() is None


def test_store_from_a_parent_pipeline_and_given_store():
    parent = Pipeline(name="parent", steps=[ResampleUnbiasedSegmentsStep()], record_to_db=False)
    parent.store.computed_metrics = shared = {"k": 1}
    child = RepairResamplePipeline(parent, record_to_db=False)
    assert child.store.computed_metrics is shared and child.parent_id == parent.id
    own = Store()
    given = RepairResamplePipeline(parent, store=own, steps=[], record_to_db=False)
    assert given.store is own and given.parent_id == parent.id and len(given.steps) == 1


def test_run_over_identification_results_appends_a_repaired_dataset():
    rng = np.random.default_rng(0)
    n = 400
    df = pd.DataFrame({"x": rng.normal(size=n), "g": rng.integers(0, 2, n), "y": rng.integers(0, 2, n)})
    bp = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    ds = BiasDatasetBuilder.dataset(df, label="y", bias_params=bp, register_creation=False)
    parent = Store()
    parent.dataset, parent.bias_params = ds, bp
    parent.repaired_datasets = shared = []
    m = ds.features_training["x"].to_numpy() > 0
    parent.all_segment_labels, parent.biased_segment_labels = ["s1", "s2"], ["s2"]
    parent.segment_masks = {"s1": m, "s2": ~m}
    p = RepairResamplePipeline(store=Store(parent_store=parent), record_to_db=False)
    p.run()
    assert len(shared) == 1 and p.get_dataset() is ds and p.store.resampling_indx is not None
