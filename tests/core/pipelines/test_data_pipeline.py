import logging
import re

import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression

import quor_lumbrel.core.pipelines.steps as steps_module
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.metrics.accuracy import accuracy, true_pos_rate
from quor_lumbrel.core.models import DefaultRandomForestClassifier, Model
from quor_lumbrel.core.pipelines.data_pipeline import DataPipeline
from quor_lumbrel.core.pipelines.pipeline import PipelineState
from quor_lumbrel.core.store import Store

BP = BiasParams("sex", "M", "F", 1, 0)
LEAK = "Warning: potential data leak. You are evaluating a fitted model."
REMOVED = "Quor removed the column encoding the protected attribute values from the dataset."
needs_kpi_steps = pytest.mark.skipif(not hasattr(steps_module, "DataPipelineKPIsStep"),
                                     reason="the KPI steps are not built yet")


@pytest.fixture(scope="module")
def ds(make_bias_dataset):
    return make_bias_dataset()


def warnings_of(caplog):
    return [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]


@pytest.mark.parametrize("kwargs, message", [
    ({}, "A DataPipeline object needs a Dataset object to read data from"),
    ({"bias_params": BP}, "A DataPipeline object needs a Dataset object to read data from"),
    ({"dataset": "ds"}, "A DataPipeline object needs bias parameters passed in the bias_params variable"),
])
def test_missing_inputs_are_refused_before_anything_else(ds, kwargs, message):
    store = Store()
    kwargs = {k: (ds if v == "ds" else v) for k, v in kwargs.items()}
    with pytest.raises(ValueError, match=f"^{message}$"):
        DataPipeline(store=store, **kwargs)
    assert store._db == {}


def test_construction_seeds_the_store(ds, caplog):
    caplog.set_level(logging.INFO)
    p = DataPipeline(ds, "enc", BP, metrics=[])
    st = p.store
    assert re.fullmatch(r"DataPipeline\d{4}", p.name) and p.TYPE == "data" and p.state == PipelineState.IDLE
    assert type(p.model) is DefaultRandomForestClassifier and p.get_model() is p.model and st.model is None
    assert p.metrics == [true_pos_rate] and p.refit is False and p.encoder == "enc" == st.encoder
    assert st.dataset is ds and st.bias_params is BP and p.get_dataset() is ds and p.get_debias_params_all() is BP
    assert st.repaired_datasets == [] and st.computed_metrics == st.protected_metrics == st.diff_metrics == st.kpis == {}
    assert st.tags == ["data pipeline"] and p.steps is None
    assert p.get_model_fit() is None and p.get_model_architecture() is p.model.model_architecture
    assert p.get_debias_params_by_key("privileged") is None and p.auto_debias() is None
    assert [w for w in warnings_of(caplog) if w.startswith(LEAK)] == []
    assert [w for w in warnings_of(caplog) if w.startswith(REMOVED)] != []
    p.model = None
    assert p.get_model_fit() is None and p.get_model_architecture() is None
    assert DataPipeline.__doc__ == "The Data Pipeline"


def test_protected_feature_fitted_model_and_shared_store(caplog, make_bias_dataset):
    caplog.set_level(logging.INFO)
    d = make_bias_dataset(1, protected_as_feature=True)
    x = d.features_training.drop(columns="sex")
    model = Model(model_architecture=LogisticRegression()).fit(x.to_numpy(), d.target_training.to_numpy())
    shared = Store()
    shared.computed_metrics = {"earlier": [1]}
    p = DataPipeline(dataset=d, bias_params=BP, model=model, store=shared, name="mine", issue_storage_limit=7,
                     inherit_store=Store())
    assert p.store is shared and p.model is model is shared.model and p.name == "mine" and p.issue_storage_limit == 7
    assert shared.computed_metrics == {"earlier": [1]}
    leaks = [w for w in warnings_of(caplog) if w.startswith(LEAK)]
    assert len(leaks) == 1 and not any(w.startswith(REMOVED) for w in warnings_of(caplog))


@pytest.mark.parametrize("refit", [False, True])
def test_run_fits_computes_and_bins(ds, refit, baseline_steps):
    model = Model(model_architecture=LogisticRegression())
    model.fit(ds.features_training.iloc[:40].to_numpy(), ds.target_training.iloc[:40].to_numpy())
    before = model.model_fitted.coef_.copy()
    p = DataPipeline(ds, bias_params=BP, model=model, metrics=[accuracy, true_pos_rate], refit=refit,
                     steps=baseline_steps(ds, [accuracy, true_pos_rate], refit))
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert np.array_equal(model.model_fitted.coef_, before) is (not refit)
    pred = model.predict(ds.features_validation)
    yv = ds.target_validation.to_numpy()
    overall = p.get_metrics_for_pipeline()[p.name]
    assert overall == [{"accuracy": pytest.approx((pred == yv).mean())},
                       {"true_pos_rate": pytest.approx(((pred == 1) & (yv == 1)).sum() / (yv == 1).sum())}]
    assert set(p.get_protected_metrics()[p.name][0]) >= {"accuracy"}
    assert set(p.store.feature_thresholds) == {"a", "b"} and p.store.binned_dataset is not ds


def test_given_steps_are_kept_and_the_default_plan_is_built_at_the_first_run(ds, baseline_steps):
    given = baseline_steps(ds, [true_pos_rate])
    p = DataPipeline(ds, bias_params=BP, steps=given)
    p.init_steps()
    assert p.steps is given
    q = DataPipeline(ds, bias_params=BP, steps=[])
    if not hasattr(steps_module, "DataPipelineKPIsStep"):
        with pytest.raises(AttributeError):
            q.init_steps()
        return
    q.init_steps()
    assert [type(s).__name__ for s in q.steps] == ["FitModelStep", "CalculateMetricsStep", "DataPipelineKPIsStep",
                                                   "BinningStep"]
    fit, metrics = q.steps[:2]
    assert fit.x.equals(ds.features_training) and fit.refit is False and metrics.pred is None
    assert metrics.metrics == q.metrics and metrics.bias_params is BP and len(q.steps[3].binning_quantiles) == 10


@needs_kpi_steps
def test_default_run_leaves_metrics_kpis_and_bins(ds):
    p = DataPipeline(ds, bias_params=BP, model=Model(model_architecture=LogisticRegression()))
    p.run()
    assert p.state == PipelineState.COMPLETE and p.get_diff_metrics() == {p.name: []}
    assert p.store.kpis["nr_pipelines_run"] == 1 and "percentage_fn_privileged" in p.store.kpis
    assert set(p.store.feature_thresholds) == {"a", "b"}


def test_generated_names_never_reuse_a_metric_key(ds, monkeypatch):
    draws = iter([7, 7, 8])
    monkeypatch.setattr(np.random, "randint", lambda *a: next(draws))
    shared = Store()
    first = DataPipeline(ds, bias_params=BP, store=shared)
    shared.computed_metrics[first.name] = ["kept"]
    second = DataPipeline(ds, bias_params=BP, store=shared)
    assert first.name == "DataPipeline0007" and second.name == "DataPipeline0008"
