import logging
from types import SimpleNamespace as N

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.pipelines import DataPipelineKPIsStep, DebiasPipelineKPIsStep
from quor_lumbrel.core.store import Store

LOG = logging.getLogger("kpi")
BP = BiasParams(protected="g", privileged=["M"], unprivileged=["F"], positive_outcome_label=1,
                negative_outcome_label=0)


def rows(priv_pos, priv_fn, unpriv_pos, unpriv_fn, text=True, extra_negatives=5):
    """Validation rows and the predictions a model makes on them (its prediction sits in column "p")."""
    g, y, p = [], [], []
    for group, pos, fn in (("M", priv_pos, priv_fn), ("F", unpriv_pos, unpriv_fn)):
        g += [group] * (pos + extra_negatives)
        y += [1] * pos + [0] * extra_negatives
        p += [0] * fn + [1] * (pos - fn) + [0] * extra_negatives
    g += ["X"] * 3  # in neither group
    y += [1] * 3
    p += [0] * 3
    codes = {"M": 1, "F": 0, "X": 7}
    prot = pd.Series(g if text else [codes[v] for v in g])
    x = pd.DataFrame({"p": p})
    return N(features_training=x, target_training=pd.Series(y), features_validation=x,
             target_validation=pd.Series(y), _protected_valid=prot)


class Model:
    def __init__(self, fitted=True):
        self.model_fitted = True if fitted else None
        self.fits = 0

    def fit(self, x, y):
        assert isinstance(x, np.ndarray)
        self.fits += 1
        self.model_fitted = True

    def predict(self, x):
        return x["p"].to_numpy()


def data_store(dataset, bp=BP):
    store = Store()
    store.tags, store.dataset, store.bias_params, store.kpis = ["data pipeline"] * 2, dataset, bp, {}
    return store


@pytest.mark.parametrize("text", [True, False])
def test_data_kpis(text):
    bp = BP if text else BiasParams(protected="g", privileged=1, unprivileged=[0], positive_outcome_label=1,
                                    negative_outcome_label=0)
    store = data_store(rows(100, 10, 50, 15, text), bp)
    model = Model(fitted=False)
    DataPipelineKPIsStep().execute(LOG, N(store=store, get_model=lambda: model))
    assert list(store.kpis.values()) == [1, ["data pipeline"], 10.0, 30.0, 20.0, 3.0, 6.0, 0, 0, 0]
    assert model.fits == 1 and DataPipelineKPIsStep().type == "data pipeline"


def test_data_kpis_clamp_negative_gaps():
    store = data_store(rows(50, 15, 100, 10))
    DataPipelineKPIsStep().execute(LOG, N(store=store, get_model=Model))
    k = store.kpis
    assert (k["percentage_fn_privileged"], k["percentage_fn_unprivileged"]) == (30.0, 10.0)
    assert (k["diff_priv_unpriv_due_mislabel"], k["nr_customers_mislabeled_due_bias"],
            k["additional_good_customers_potential_gain"]) == (0, 0, 0)


def test_a_group_without_positives_is_reported(caplog):
    store = data_store(rows(100, 10, 0, 0))
    with caplog.at_level(logging.ERROR, "kpi"):
        DataPipelineKPIsStep().execute(LOG, N(store=store, get_model=Model))
    assert "unprivileged group has no actual positives" in caplog.text
    assert store.kpis == {"nr_pipelines_run": 1, "types_pipeline_run": ["data pipeline"]}


@pytest.mark.parametrize("pipeline, message", [
    (lambda store: N(store=store, get_model=lambda: None), "There is no model available for the baseline pipeline"),
    (lambda store: N(store=store), "There is no model available for the baseline pipeline"),
])
def test_missing_model_is_logged(caplog, pipeline, message):
    store = data_store(rows(100, 10, 50, 15))
    with caplog.at_level(logging.ERROR, "kpi"):
        DataPipelineKPIsStep().execute(LOG, pipeline(store))
    assert message in caplog.text and caplog.records[-1].exc_info[0] is AttributeError
    assert list(store.kpis) == ["nr_pipelines_run", "types_pipeline_run"]


def debias_setup(repaired):
    baseline = {"diff_priv_unpriv_due_mislabel": 20.0, "nr_customers_mislabeled_due_bias": 3.0,
                "additional_good_customers_potential_gain": 6.0}
    parent = data_store(rows(100, 10, 50, 15))
    parent.kpis = baseline
    parent.repaired_datasets = [repaired] if repaired else []
    store = Store(parent_store=parent)
    store.issues_summary = pd.DataFrame({"segments": [["s1", "s2"], ["s3"]]})
    store.nr_issues_tested = 6
    pipeline = N(store=store, get_model=Model, get_identify_segment_all_labels=lambda: ["a", "b", "c", "d"],
                 data_pipeline=N(store=parent))
    return pipeline, baseline


def test_debias_kpis_compare_with_the_kept_baseline():
    pipeline, baseline = debias_setup(rows(100, 10, 60, 9))
    kept = dict(baseline)
    assert pipeline.store.kpis is baseline  # read through the parent store
    DebiasPipelineKPIsStep().execute(LOG, pipeline)
    k = pipeline.store.kpis
    assert (k["nr_issues_found"], k["nr_issues_tested"], k["nr_pipelines_run"]) == (3, 24, 0)
    assert (k["diff_priv_unpriv_due_mislabel"], k["nr_customers_mislabeled_due_bias"],
            k["additional_good_customers_potential_gain"]) == pytest.approx((5.0, 0.45, 0.75))
    assert (k["decrease_in_diff_priv_unpriv_due_mislabel"], k["decrease_in_nr_customers_mislabeled_due_bias"],
            k["percentage_capture_additional_good_customers"]) == pytest.approx((75.0, 85.0, 87.5))
    assert baseline == kept and pipeline.data_pipeline.store.kpis is baseline


def test_debias_kpis_without_repair_use_the_store_dataset_and_without_summary_do_nothing():
    pipeline, baseline = debias_setup(None)
    DebiasPipelineKPIsStep().execute(LOG, pipeline)
    assert pipeline.store.kpis["diff_priv_unpriv_due_mislabel"] == 20.0
    assert pipeline.store.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == 0.0
    quiet = Store(parent_store=Store())
    quiet.kpis = {}
    DebiasPipelineKPIsStep().execute(LOG, N(store=quiet))
    assert quiet.kpis == {}


def test_debias_kpis_read_the_tested_count_before_the_labels():
    pipeline, baseline = debias_setup(None)
    del pipeline.store.nr_issues_tested

    def no_labels():
        raise AttributeError("there is no mask available for the segment")

    pipeline.get_identify_segment_all_labels = no_labels
    with pytest.raises(AttributeError, match="nr_issues_tested"):
        DebiasPipelineKPIsStep().execute(LOG, pipeline)
    pipeline.store.nr_issues_tested = 6
    with pytest.raises(AttributeError, match="there is no mask available"):
        DebiasPipelineKPIsStep().execute(LOG, pipeline)
    assert pipeline.store.kpis is baseline and "nr_issues_found" not in baseline


@pytest.mark.parametrize("text", [True, False])
def test_predictions_that_do_not_line_up_with_the_rows_raise(text):
    bp = BP if text else BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1,
                                    negative_outcome_label=0)
    store = data_store(rows(100, 10, 50, 15, text), bp)

    class Short(Model):
        def predict(self, x):
            return super().predict(x)[:-1]

    with pytest.raises(ValueError, match="broadcast"):
        DataPipelineKPIsStep().execute(LOG, N(store=store, get_model=Short))
