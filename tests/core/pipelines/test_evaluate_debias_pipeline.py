import re

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder
from quor_lumbrel.core.pipelines import EvaluateDebiasPipeline
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.pipelines.step import Step
from quor_lumbrel.core.store import Store

BP = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


class Reidentify(Step):
    """Stands in for the evaluation step: writes what a re-identification leaves in the store."""

    def execute(self, log, pipeline, **kwargs):
        ds = pipeline.debias_pipeline.store.repaired_datasets[0]
        x = ds.features_training["x"].to_numpy()
        pipeline.store.segment_masks = {3: x > 0, 4: x <= 0}
        pipeline.store.all_segment_labels = [3, 4]
        pipeline.store.issues_summary = "after"


def debias_pipeline():
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"x": rng.normal(size=200), "g": rng.integers(0, 2, 200), "y": rng.integers(0, 2, 200)})
    repaired = BiasDatasetBuilder.dataset(df, label="y", bias_params=BP, register_creation=False)
    data = Pipeline(name="data", steps=[Reidentify()], record_to_db=False)
    data.store.bias_params = BP
    debias = Pipeline(name="debias", steps=[Reidentify()], record_to_db=False)
    debias.data_pipeline, debias.identify_pipeline = data, "identify"
    debias.store.repaired_datasets = [repaired]
    debias.store.issues_summary = "before"
    return debias, repaired


def test_construction():
    debias, _ = debias_pipeline()
    with pytest.raises(ValueError, match="The debias_pipeline parameter cannot be None"):
        EvaluateDebiasPipeline(debias, steps=[Reidentify()])
    p = EvaluateDebiasPipeline(debias_pipeline=debias, steps=[Reidentify()], record_to_db=False)
    assert re.fullmatch(r"EvaluateDebiasPipeline\d{4}", p.name) and p.parent_id == debias.id
    assert (p.data_pipeline, p.identify_pipeline, p.random_seed) == (debias.data_pipeline, "identify", 4)
    assert p.get_identify_segment_labels() == [] and p.get_issues_summary_after_repair() == []
    assert p.store.compared_pred_metrics == {} and p.store.segment_masks is not p.store.all_segment_labels
    kept = Store()
    kept.segment_masks = "mine"
    assert EvaluateDebiasPipeline(debias_pipeline=debias, steps=[Reidentify()], store=kept,
                                  record_to_db=False).store.segment_masks == "mine"


def test_run_getters_and_segments_on_the_default_store():
    debias, repaired = debias_pipeline()
    p = EvaluateDebiasPipeline(debias_pipeline=debias, steps=[Reidentify()], record_to_db=False)
    with pytest.raises(ValueError, match="3 not in the segments definedby the identify method"):
        p.get_identify_segment_by_label(3)
    p.run()
    assert (p.get_issues_summary_after_repair(), p.get_issues_summary_before_repair()) == ("after", "before")
    assert p.get_identify_segment_all_labels() == [3, 4]
    x, y, prot = p.get_identify_segment_by_label(3)
    n = int((repaired.features_training["x"] > 0).sum())
    assert len(x) == len(y) == len(prot) == n and (x["x"] > 0).all()
    assert p.get_dataset() is repaired and p.get_debias_params_all() is BP
    with pytest.raises(ValueError, match="3 not in the segments"):
        p.get_identify_segment_by_label("3")


class ProtectedTables(Step):
    """The protected-statistics tables an identification leaves (the statistics themselves are not needed here)."""

    def execute(self, log, pipeline, **kwargs):
        s = pipeline.store
        for key in ["sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean",
                    "issues_dataframe_final"]:
            setattr(s, key, pd.DataFrame())
        s.issues_summary = pd.DataFrame({"segments": pd.Series([], dtype=object)})
        s.nr_issues_tested = 0


def test_default_step_reidentifies_on_the_first_repaired_dataset(make_bias_dataset, baseline_steps):
    from sklearn.linear_model import LogisticRegression

    import quor_lumbrel.core.pipelines as qp
    from quor_lumbrel.core.metrics.accuracy import true_pos_rate
    from quor_lumbrel.core.models import Model
    from quor_lumbrel.core.pipelines.debias_pipeline import EvaluateSourcesBiasStep
    from quor_lumbrel.core.pipelines.pipeline import PipelineState
    from quor_lumbrel.core.pipelines.steps import ResampleCustomSegmentsStep

    ds = make_bias_dataset(2)
    bp = BiasParams("sex", "M", "F", 1, 0)
    base = qp.DataPipeline(ds, bias_params=bp, model=Model(model_architecture=LogisticRegression()), name="base",
                           steps=baseline_steps(ds, [true_pos_rate]), record_to_db=False)
    base.run()
    head = np.zeros(len(ds.target_training), bool)
    head[:120] = True
    repair = Pipeline(steps=[ResampleCustomSegmentsStep(segment_masks={"head": head})], name="repair",
                      record_to_db=False)
    repair.random_seed = 4
    debias = qp.DebiasPipeline(base, repair_pipeline=repair, name="debias", record_to_db=False)
    debias.run()
    identify = qp.IdentifyBiasSources(nr_groups=2, min_cluster_size=20, group_def=["unsupervised"])
    identify.steps = identify.steps[:4] + [ProtectedTables()]
    p = EvaluateDebiasPipeline(debias_pipeline=debias, identify_pipeline=identify, record_to_db=False)
    (step,) = p.steps
    assert isinstance(step, EvaluateSourcesBiasStep)
    p.run()
    assert p.state == PipelineState.COMPLETE and p.name in p.store.computed_metrics
    labels = p.get_identify_segment_all_labels()
    assert labels and set(p.get_identify_segment_labels()) == set(labels)
    x, y, prot = p.get_identify_segment_by_label(labels[0])
    assert len(x) == len(y) == len(prot) == int(np.sum(p.store.segment_masks[labels[0]]))
    assert p.get_dataset() is debias.store.repaired_datasets[0] and p.get_debias_params_all() is bp
