import json
import logging
import re
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import quor_lumbrel.core.pipelines as qp
import quor_lumbrel.core.pipelines.steps as steps_module
from quor_lumbrel.core.metrics.accuracy import accuracy, true_pos_rate
from quor_lumbrel.core.models import Model
from quor_lumbrel.core.pipelines.data_pipeline import DataPipeline
from quor_lumbrel.core.pipelines.debias_pipeline import DebiasPipeline, EvaluateSourcesBiasStep
from quor_lumbrel.core.pipelines.pipeline import Pipeline, PipelineState
from quor_lumbrel.core.store import Store

from quor_lumbrel.core.biasparams import BiasParams

BP = BiasParams("sex", "M", "F", 1, 0)
LEAK = "Warning: potential data leak. You are evaluating a fitted model."

has_kpi_steps = hasattr(steps_module, "DebiasPipelineKPIsStep")
needs_kpi_steps = pytest.mark.skipif(not has_kpi_steps, reason="the KPI steps are not built yet")


def kinds(p):
    return [type(s).__name__ for s in p.steps]


@pytest.fixture(scope="module")
def ds(make_bias_dataset):
    return make_bias_dataset(2)


@pytest.fixture
def baseline(ds, baseline_steps):
    p = DataPipeline(ds, bias_params=BP, model=Model(model_architecture=LogisticRegression()), name="base",
                     steps=baseline_steps(ds, [true_pos_rate]))
    p.run()
    return p


def first_rows_repair(ds, n=120):
    mask = np.zeros(len(ds.target_training), bool)
    mask[:n] = True
    repair = Pipeline(steps=[steps_module.ResampleCustomSegmentsStep(segment_masks={"head": mask})], name="repair")
    repair.random_seed = 4
    return repair


def test_construction_store_and_children(baseline, caplog):
    caplog.set_level(logging.INFO)
    with pytest.raises(ValueError, match="^The DebiasPipeline needs a DataPipeline object that stores the dataset to "
                                         "be evaluated$"):
        DebiasPipeline(None)
    given = [steps_module.BinningStep()]
    db = DebiasPipeline(baseline, [], steps=given)
    assert db.steps is given and db.metrics == [true_pos_rate] and db.random_seed == 4 and db.TYPE == "debias"
    assert re.fullmatch(r"DebiasPipeline\d{4}", db.name) and db.parent is baseline and db.data_pipeline is baseline
    st = db.store
    assert st._parent_store is baseline.store and st.computed_metrics is baseline.store.computed_metrics
    assert st.repaired_datasets is baseline.store.repaired_datasets and "thresholds" in st._db
    assert st.thresholds == [] and st.compared_pred_metrics == {} and st.tags == ["data pipeline", "debias pipeline"]
    assert db.get_dataset() is baseline.get_dataset() and db.get_debias_params_all() is BP
    assert db.init_steps() is None and db.auto_debias() is None and db.get_debias_params_by_key("x") is None
    assert db.get_kpis() is baseline.store.kpis
    # its own copy of the fitted baseline model: the debias run never fits the baseline's object
    assert db.model is not baseline.model and db.get_model() is db.model and db.get_model_fit() is not None
    assert np.array_equal(db.get_model_fit().coef_, baseline.model.model_fitted.coef_)
    assert sum(w.getMessage().startswith(LEAK) for w in caplog.records) == 1
    metrics = [accuracy]
    own = Store()
    own.thresholds = [("ProfilerStep", "index_threshold", 1)]
    db2 = DebiasPipeline(baseline, metrics, store=own, name="named")
    assert db2.metrics is metrics and db2.store is own and own.thresholds == [("ProfilerStep", "index_threshold", 1)]
    assert db2.name == "named"
    with pytest.raises(IndexError):
        db2.get_repaired_dataset()


@pytest.mark.parametrize("plan", ["both", "identify", "repair"])
def test_step_plans(baseline, plan):
    if plan != "repair" and not has_kpi_steps:
        pytest.skip("the KPI steps are not built yet")
    idp = Pipeline(steps=[]) if plan != "repair" else None
    rp = Pipeline(steps=[]) if plan != "identify" else None
    adopted = Pipeline(steps=[], parent_pipeline=baseline)
    if idp is None:
        rp = adopted
    db = DebiasPipeline(baseline, identify_pipeline=idp, repair_pipeline=rp, steps=[steps_module.BinningStep()],
                        refit=True)
    expected = {"both": ["FitRepairedModelStep", "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep",
                         "DebiasPipelineKPIsStep"],
                "identify": ["FitModelStep", "CalculateMetricsStep", "DebiasPipelineKPIsStep"],
                "repair": ["FitRepairedModelStep", "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep"]}
    assert kinds(db)[1 + (plan == "both"):] == expected[plan]
    if idp is not None:
        assert db.steps[0] is idp and idp.parent_id == db.id
    if plan == "repair":
        assert db.steps[0] is adopted and adopted.parent_id == baseline.id
        assert db.steps[3].baseline_pipeline is baseline
    if plan == "identify":
        fit, metrics = db.steps[1], db.steps[2]
        assert fit.refit is True and metrics.pred is None and metrics.metrics == db.metrics


def test_repair_run_keeps_the_baseline_model_and_both_metric_entries(baseline):
    coef = baseline.model.model_fitted.coef_.copy()
    db = DebiasPipeline(baseline, metrics=[true_pos_rate], repair_pipeline=first_rows_repair(baseline.get_dataset()),
                        name="debias")
    db.run()
    assert db.state == PipelineState.COMPLETE and len(baseline.store.repaired_datasets) == 1
    assert db.get_repaired_dataset() is baseline.store.repaired_datasets[0]
    assert np.array_equal(baseline.model.model_fitted.coef_, coef)
    assert not np.array_equal(db.model.model_fitted.coef_, coef)  # refitted on the 120 repaired rows
    assert set(baseline.store.computed_metrics) == {"base", "debias"}
    assert db.store.compared_pred_metrics != {}


def test_thresholds_report(baseline):
    db = DebiasPipeline(baseline, steps=[])
    empty = db.get_thresholds()
    assert list(empty.columns) == ["threshold", "value", "definition"] and len(empty) == 0
    assert json.loads(db.get_thresholds_json())["data"] == []
    db.store.thresholds.extend([("ProfilerStep", "index_threshold", 5), ("ProfilerStep", "group_threshold", 30),
                                ("ProtectedStatsStep", "group_threshold", 30), ("ProtectedStatsStep", "proxy_threshold", .5),
                                ("ProtectedStatsStep", "proxy_threshold", .4), ("ProfilerStep", "descriptive_metric", np.mean),
                                ("ResampleUnbiasedSegmentsStep", "correlation_threshold", 0.3),
                                ("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)])
    pd.set_option("display.max_colwidth", 50)
    t = db.get_thresholds().sort_values(["threshold", "value"]).reset_index(drop=True)
    assert pd.get_option("display.max_colwidth") == 200
    assert t.threshold.tolist() == ["group_threshold", "index_threshold", "proxy_threshold", "proxy_threshold"]
    assert t.value.tolist() == [30, 5, .4, .5]
    assert t.definition[0] == ("integer, used in IdentifyBiasSources pipeline: if the group volume is lower than this "
                               "threshold, then any findings for this group are inconclusive")
    assert t.definition[2] == t.definition[3] and t.definition[3].startswith("ratio, Used in IdentifyBiasSources")
    split = json.loads(db.get_thresholds_json())
    assert set(split) == {"columns", "index", "data"} and len(split["data"]) == 4
    db.store.thresholds.append(("ProfilerStep", "index_threshold"))
    with pytest.raises(ValueError):
        db.get_thresholds()


def test_report_getters_and_segments(baseline):
    db = DebiasPipeline(baseline, steps=[])
    with pytest.raises(AttributeError, match="^there is no mask available for the segment$"):
        db.get_identify_segment_all_labels()
    with pytest.raises(AttributeError):
        db.get_issues_summary()
    frames = {}
    for getter, key in [("get_profiler", "profiler_dataframe_clean"), ("get_profiler_top5", "profiler_dataframe_top5"),
                        ("get_issues_summary", "issues_summary"), ("get_issues_list", "issues_dataframe_final"),
                        ("get_sampling_summary", "sampling_dataframe_clean"), ("get_proxy_summary", "proxy_dataframe_clean"),
                        ("get_corr_summary", "corr_dataframe_clean")]:
        frames[getter] = pd.DataFrame({key: [1]})
        setattr(baseline.store, key, frames[getter])  # read through the parent store
        assert getattr(db, getter)() is frames[getter]
    ds = baseline.get_dataset()
    mask = np.zeros(len(ds.target_training), bool)
    mask[[1, 4]] = True
    db.store.all_segment_labels = ["s1", 7]
    with pytest.raises(ValueError, match="^nope not in the segments definedby the identify method$"):
        db.get_identify_segment_by_label("nope")
    with pytest.raises(AttributeError, match="^There is no mask available for the segment$"):
        db.get_identify_segment_by_label("s1")
    db.store.segment_masks = {"s1": mask}
    x, y, p = db.get_identify_segment_by_label("s1")
    assert x.index.tolist() == [1, 4] and y.tolist() == ds.target_training.iloc[[1, 4]].tolist()
    assert p.tolist() == ds.protected_training.iloc[[1, 4]].tolist() and db.get_identify_segment_all_labels() == ["s1", 7]
    with pytest.raises(KeyError):
        db.get_identify_segment_by_label(7)


def identify_without_protected_statistics():
    ib = qp.IdentifyBiasSources(nr_groups=2, min_cluster_size=20, group_def=["unsupervised"])
    ib.steps = ib.steps[:4]
    return ib


@needs_kpi_steps
def test_full_debias_run_with_identification(baseline):
    db = DebiasPipeline(baseline, identify_pipeline=identify_without_protected_statistics(),
                        repair_pipeline=first_rows_repair(baseline.get_dataset()))
    db.run()
    assert db.state == PipelineState.COMPLETE and db.get_identify_segment_all_labels()
    assert [r[0] for r in db.store.thresholds].count("ProfilerStep") == 4
    assert set(db.get_thresholds().threshold) == {"index_threshold", "limited_features_threshold", "group_threshold"}


@needs_kpi_steps
@pytest.mark.parametrize("same_name", [False, True])
def test_bias_sources_evaluated_again_on_the_first_repaired_dataset(baseline, same_name, make_bias_dataset):
    db = DebiasPipeline(baseline, repair_pipeline=first_rows_repair(baseline.get_dataset()), name="debias")
    db.run()
    other = make_bias_dataset(5, 60)
    baseline.store.repaired_datasets.append(other)  # only the first one is evaluated
    coef = baseline.model.model_fitted.coef_.copy()
    ib = identify_without_protected_statistics()
    ib.steps.append(_ProtectedTables())
    runner = Pipeline(steps=[EvaluateSourcesBiasStep()], name="evaluate")
    runner.debias_pipeline, runner.data_pipeline, runner.identify_pipeline = db, baseline, ib
    runner.store.computed_metrics = {"stale": 1}
    if same_name:
        runner.name = "evaluate-same"
    runner.run()
    st = runner.store
    assert runner.state == PipelineState.COMPLETE and np.array_equal(baseline.model.model_fitted.coef_, coef)
    assert "stale" not in st.computed_metrics and runner.name in st.computed_metrics
    assert st.issues_summary is not None and st.all_segment_labels and st.repaired_datasets == []
    assert EvaluateSourcesBiasStep.__doc__ == "Apply an identify method on a repaired dataset"


class _ProtectedTables(steps_module.Step if hasattr(steps_module, "Step") else object):
    """Writes the protected-statistics tables under their names, for identification runs in this module."""

    def execute(self, log, pipeline, **kwargs):
        s = pipeline.store
        for key in ["sampling_dataframe_clean", "proxy_dataframe_clean", "corr_dataframe_clean",
                    "issues_dataframe_final"]:
            setattr(s, key, pd.DataFrame())
        # An empty summary still has the columns the KPI step reads.
        s.issues_summary = pd.DataFrame({"segments": pd.Series([], dtype=object)})
        s.nr_issues_tested = 0


def test_evaluation_step_refuses_a_debias_run_without_repaired_datasets(baseline):
    runner = SimpleNamespace(debias_pipeline=DebiasPipeline(baseline, steps=[]), data_pipeline=baseline,
                             identify_pipeline=None, store=Store(), name="x")
    with pytest.raises(IndexError):
        EvaluateSourcesBiasStep().execute(None, runner)
    assert runner.store._db == {}


def test_package_exports_the_bias_pipelines():
    import quor_lumbrel.core.pipelines.data_pipeline as dm
    import quor_lumbrel.core.pipelines.debias_pipeline as bm
    assert qp.DataPipeline is dm.DataPipeline and qp.DebiasPipeline is bm.DebiasPipeline
    assert qp.EvaluateSourcesBiasStep is bm.EvaluateSourcesBiasStep
    assert {"DataPipeline", "DebiasPipeline", "EvaluateSourcesBiasStep"} <= set(qp.__all__) and "Step" not in qp.__all__
