"""Steps that share a store or a model with the user: the issue summary of
several writers, and predictions kept across a refit the user makes."""
import logging

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import quor_lumbrel.core.pipelines as qp
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.metrics.accuracy import accuracy
from quor_lumbrel.core.models import DefaultRandomForestClassifier, Model
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.pipelines.steps import (DemographicLeakageStep, ProtectedStatsStep, TargetLeakageStep)
from quor_lumbrel.core.store import Store

from .test_leakage import fixed_data
from .test_protected_stats import DS

# ---------------------------------------------------------------- cached predictions and refits

X = pd.DataFrame({"f": np.arange(8.), "g": list("MMFFMFMF")})
LAB = np.array([1, 1, 1, 0, 0, 1, 1, 0])


def metrics_run(step, model):
    s = Store()
    s.computed_metrics, s.protected_metrics, s.diff_metrics = {}, {}, {}
    p = Pipeline(steps=[step], store=s, name="m")
    p.model, p.get_model = model, (lambda: model)
    p.run()
    return s.computed_metrics["m"][0]["accuracy"]


def refit_by_fit(model, x, y):
    model.fit(x, y)


def refit_by_hand(model, x, y):
    model.model_fitted = LogisticRegression().fit(x[["f"]], y)


@pytest.mark.parametrize("make, columns, refit", [
    (lambda: Model(model_architecture=LogisticRegression()), ["f"], refit_by_fit),
    (DefaultRandomForestClassifier, ["f", "g"], refit_by_fit),
    (lambda: Model(model_fitted=LogisticRegression().fit(X[["f"]], LAB)), ["f"], refit_by_hand),
])
def test_metrics_step_predicts_again_after_the_users_own_refit(make, columns, refit):
    x = X[columns]
    model = make()
    if not model.isfitted:
        model.fit(x, LAB)
    step = qp.CalculateMetricsStep(x=x, label=LAB, protected=np.array(list("MMMMFFFF")),
                                   bias_params=BiasParams("sex", "M", "F", 1, 0), metrics=[accuracy])
    first = metrics_run(step, model)
    assert first == pytest.approx(np.mean(model.predict(x) == LAB))
    # the user refits on flipped labels, outside any step: the step's own
    # predictions were made by the old fit and are not reused
    refit(model, x, 1 - LAB)
    second = metrics_run(step, model)
    assert second == pytest.approx(np.mean(np.asarray(model.predict(x)) == LAB)) and second != first
    # no refit in between: the step's predictions are reused as they are
    kept = step.pred
    assert metrics_run(step, model) == second and step.pred is kept


# ---------------------------------------------------------------- one issue summary, several writers


def shared_store():
    x, y, pr = fixed_data()
    n = len(y)
    st = Store()
    st.dataset = DS(x, y, pr)
    st.segment_masks = {0: np.ones(n, bool), 1: np.arange(n) < 600}
    st.segment_business_rules = {0: "all", 1: "first half"}
    st.bias_params = BiasParams("p", 1, 0, 1, 0)
    st.segment_bias_metrics = {0: .25, 1: .0}
    return st


LEAKAGE_COLUMNS = ["segment_label", "feature_name", "issue_measure_value", "issue_name", "group_volume",
                   "group_volume_issue"]


def stats_step():
    return ProtectedStatsStep(group_threshold=10)


def leakage_steps():
    return [TargetLeakageStep(group_threshold=100), DemographicLeakageStep(group_threshold=100)]


def summary_parts(st):
    summary = st.issues_summary
    assert isinstance(summary, pd.DataFrame)
    own_stats = summary[summary["segments"].notna()] if "segments" in summary else summary.iloc[:0]
    own_leakage = summary[summary["issue_name"].notna()] if "issue_name" in summary else summary.iloc[:0]
    assert len(own_stats) + len(own_leakage) == len(summary)
    return own_stats, own_leakage


@pytest.mark.parametrize("order", ["stats first", "leakage first"])
def test_protected_statistics_and_leakage_keep_each_others_rows(order, caplog):
    st = shared_store()
    steps = [stats_step(), *leakage_steps()] if order == "stats first" else [*leakage_steps(), stats_step()]
    with caplog.at_level(logging.INFO):
        Pipeline(name="both", steps=steps, store=st).run()
    stats_rows, leakage_rows = summary_parts(st)
    assert len(stats_rows) > 0 and len(leakage_rows) == len(st.target_leakage_issues) + len(st.demographic_leakage_issues) > 0
    assert [tuple(r) for r in leakage_rows[LEAKAGE_COLUMNS].itertuples(index=False)] == \
        [tuple(r) for r in st.target_leakage_issues + st.demographic_leakage_issues]
    assert set(stats_rows["issue"]) <= {"correlation_issue", "limited_features_issue", "low_unpriv_sample",
                                       "low_priv_sample", "skewed_priv_sample", "skewed_unpriv_sample", "proxy_issue",
                                       "low_volume_group", "missing_sample"}
    assert any("issues_summary keeps the" in r.getMessage() for r in caplog.records)
    # runs again: each writer replaces its own rows only, nothing piles up
    before = (len(stats_rows), len(leakage_rows))
    Pipeline(name="again", steps=[stats_step(), *leakage_steps()], store=st).run()
    assert tuple(map(len, summary_parts(st))) == before


def test_each_writer_alone_writes_a_frame():
    st = shared_store()
    Pipeline(name="lk", steps=leakage_steps(), store=st).run()
    assert list(st.issues_summary.columns) == LEAKAGE_COLUMNS
    st = shared_store()
    Pipeline(name="ps", steps=[stats_step()], store=st).run()
    assert list(st.issues_summary.columns) == ["issue", "features", "segments"]


def test_debias_kpis_count_only_the_segment_lists():
    from quor_lumbrel.core.pipelines import DebiasPipelineKPIsStep

    from .test_kpi_steps import LOG, debias_setup, rows
    pipeline, _ = debias_setup(rows(100, 10, 60, 9))
    leakage_row = pd.DataFrame({"segment_label": [0], "feature_name": ["a"], "issue_name": ["target_leakage_issue"]})
    pipeline.store.issues_summary = pd.concat([pipeline.store.issues_summary, leakage_row], ignore_index=True)
    DebiasPipelineKPIsStep().execute(LOG, pipeline)
    assert pipeline.store.kpis["nr_issues_found"] == 3
