import logging
import re
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LogisticRegression

import quor_lumbrel.core.pipelines as qp
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets.pandas import BiasPandasDataset
from quor_lumbrel.core.measures import cramersv, pearsons
from quor_lumbrel.core.metrics.accuracy import accuracy, true_pos_rate
from quor_lumbrel.core.models import Model
from quor_lumbrel.core.pipelines.pipeline import Pipeline, PipelineState
from quor_lumbrel.core.store import Store
from quor_lumbrel.core.utils import flag_biased_groups

COL = {"features_col": ["a", "b", "c"], "cat_col": ["c"], "cont_col": ["a", "b"]}
BP = BiasParams("sex", "M", "F", 1, 0)
WARNING = "Warning: potential data leak. You are evaluating a fitted model."


def part(rng, n):
    a, b, c = rng.normal(size=n), rng.normal(size=n), rng.integers(0, 3, n)
    sx = np.where(rng.random(n) < .5, "M", "F")
    y = (rng.random(n) < 1 / (1 + np.exp(-(a + .5 * b + (sx == "M") - .3 * c)))).astype(int)
    return pd.DataFrame({"a": a, "b": b, "c": c}), pd.Series(y, name="y"), pd.Series(sx, name="sex")


def dataset(seed, n=600):
    rng = np.random.default_rng(seed)
    xt, yt, pt = part(rng, n)
    xv, yv, pv = part(rng, n // 3)
    return BiasPandasDataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv,
                             col=COL, target_name="y", protected_name="sex")


@pytest.fixture(scope="module")
def ds():
    return dataset(0)


def data_pipeline(ds, model):
    p = Pipeline(steps=[qp.FitModelStep(ds.features_training, ds.target_training)], name="data")
    p.model, p.get_model = model, (lambda: model)
    p.store.dataset, p.store.bias_params, p.store.encoder = ds, BP, None
    p.store.repaired_datasets = []
    return p


@pytest.mark.parametrize("cls", [qp.IdentifyBiasSources, qp.IdentifyBiasSourcesAuto])
def test_default_construction(cls, caplog):
    caplog.set_level(logging.INFO)
    ib = cls(min_cluster_size=50, cutoff=0.3, fit_metrics=[])
    names = [type(x).__name__ for x in ib.steps]
    first = "GetGroupLabelStep" if cls is qp.IdentifyBiasSources else "GetTreeSegmentLabelStep"
    assert names == [first, "FitSegmentStep", "RankBiasedSegmentsStep", "ProfilerStep", "ProtectedStatsStep"]
    g, f, rk, pr, ps = ib.steps
    assert f.model is ib.model and type(ib.model).__name__ == "DefaultRandomForestClassifier"
    assert ib.fit_metrics == [accuracy] and f.fit_metrics is ib.fit_metrics and ib.bias_metric is true_pos_rate
    assert rk.cutoff == 0.3 and not hasattr(ib, "cutoff") and ib.random_seed == 4 and ps.group_threshold == 50
    assert pr.group_threshold == (1000 if cls is qp.IdentifyBiasSources else 50)
    assert (ps.low_priv_sample_threshold, ps.proxy_threshold, ps.correlation_threshold) == (0.8, 0.5, 0.2)
    assert re.fullmatch(r"IdentifyPipeline\d{4}", ib.name) and ib.TYPE == "identify"
    assert ib.thresholds == {"proxy_issue": (0.0, 0.5), "correlation_issue": (0.0, 0.2), "skew_threshold": (0.0, 0.2),
                             "limited_features_threshold": (0.0, 0.2), "sampling_threshold": (0.8, 1.0)}
    assert ib.thresholds is not cls().thresholds
    assert ib.store.computed_metrics == {} and ib.store.diff_metrics == {} and ib.store.protected_metrics == {}
    assert not any(r.getMessage().startswith(WARNING) for r in caplog.records)
    if cls is qp.IdentifyBiasSources:
        assert g.group_def == ["unsupervised", "feature_level"] and g.nr_groups is None
        assert g.group_def is not cls().steps[0].group_def and ib.get_algorithm_class_name() is None
    else:
        assert g.group_threshold == 50 and g.max_tree_depth == 5 and ib.get_algorithm_class_name() == "RandomForest"


def test_construction_settings_reach_the_steps_and_the_base(ds, caplog):
    model = Model(model_architecture=LogisticRegression()).fit(ds.features_training.to_numpy(),
                                                               ds.target_training.to_numpy())
    parent = data_pipeline(ds, model)
    parent.store.computed_metrics = {"data": []}
    ib = qp.IdentifyBiasSources(pipeline=parent, identify_model=model, categorical_categorical_measure=pearsons,
                                min_cluster_size=24.68, name="mine", issue_storage_limit=3)
    assert ib.name == "mine" and ib.issue_storage_limit == 3 and ib.parent is parent
    assert ib.store.computed_metrics is parent.store.computed_metrics
    assert ib.steps[4].categorical_categorical_measure is pearsons and ib.steps[4].group_threshold == 24.68
    assert sum(r.getMessage().startswith(WARNING) and r.levelname == "WARNING" for r in caplog.records) == 1
    own = Store()
    assert qp.IdentifyBiasSources(pipeline=parent, store=own).store is own and own._parent_store is None
    with pytest.raises(TypeError):
        qp.IdentifyBiasSources(pipeline=parent, parent_pipeline=parent)
    given = qp.IdentifyBiasSources(steps=[qp.RankBiasedSegmentsStep(cutoff=0.1)])
    assert [s.cutoff for s in given.steps] == [0.1]
    given.steps = []
    with pytest.raises(NotImplementedError, match="Pipeline must define steps"):
        given.run()


def test_bias_sources_under_a_data_pipeline(ds, caplog):
    caplog.set_level(logging.INFO)
    model = Model(model_architecture=LogisticRegression())
    parent = data_pipeline(ds, model)
    parent.run()
    ib = qp.IdentifyBiasSources(pipeline=parent, nr_groups=3, min_cluster_size=50)
    ib.steps = ib.steps[:4]  # the protected statistics run in their own analysis
    ib.run()
    st = ib.store
    assert ib.model is model and ib.steps[1].model is model and ib.state == PipelineState.COMPLETE
    assert "Using parent model" in [r.getMessage() for r in caplog.records if r.levelname == "INFO"]
    assert st.all_segment_labels == [0, 1, 2, 3, 4, 5] and len(st.segment_bias_metrics) == 6
    assert st.biased_segment_labels == flag_biased_groups(st.segment_bias_metrics, 0.4)
    assert set(ib.get_profile().segment) == set()  # no segment reaches the profiler's fixed 1000 rows
    assert ib.get_dataset() is ds and ib.get_debias_params_by_key("privileged") == "M"
    assert ib.get_debias_params_by_key("nothing") is None and ib.get_debias_params_all() is BP
    assert ib.get_algorithm_class_name() == "UserModel" and ib.auto_debias() is None
    with pytest.raises(AttributeError, match="issues_summary"):
        ib.get_issues()


@pytest.mark.parametrize("cls", [qp.IdentifyBiasSources, qp.IdentifyBiasSourcesAuto])
def test_full_default_run(ds, cls):
    parent = data_pipeline(ds, Model(model_architecture=LogisticRegression()))
    parent.run()
    ib = cls(pipeline=parent, nr_groups=2) if cls is qp.IdentifyBiasSources else cls(pipeline=parent, min_cluster_size=100)
    ib.run()
    st = ib.store
    assert ib.state == PipelineState.COMPLETE and st.nr_issues_tested == 6
    summary = ib.get_issues()
    assert list(summary.columns) == ["issue", "features", "segments"]
    labels = list(st.segment_masks)
    assert [s.name for s in ib.get_segments()] == labels and labels == st.all_segment_labels
    gt = ib.steps[-1].group_threshold
    low = [i.segment for i in ib.get_issues_output() if i.name == "low_volume_group"]
    assert low == [k for k, m in st.segment_masks.items() if np.sum(m) < gt]
    assert list(st.sampling_dataframe_clean.segment) == [k for k in labels if k not in low]
    assert set(st.proxy_dataframe_clean.segment) == set(st.sampling_dataframe_clean.segment)
    if low:
        assert list(summary.iloc[-1]["segments"]) == low or summary.iloc[-1]["issue"] == "missing_sample"
    names = {g.name for g in ib.get_aggregate_issues()}
    assert {"missing_sample", "low_volume_group", "proxy_issue", "correlation_issue", "limited_features_issue"} <= names


@pytest.mark.parametrize("cls", [qp.IdentifyBiasSources, qp.IdentifyBiasSourcesAuto])
def test_from_debias_pipeline(ds, cls):
    d2 = dataset(1, 90)
    parent = data_pipeline(ds, Model(model_architecture=LogisticRegression()))
    stx = Store()
    stx.repaired_datasets = [ds, d2]
    fake = SimpleNamespace(store=stx, data_pipeline=parent)
    q1, q2 = cls.from_debias_pipeline(fake, name="again"), cls.from_debias_pipeline(fake)
    assert type(q1) is cls and q1.get_dataset() is d2 and q1.parent is parent and q1.name == "again"
    assert q1.model is not q2.model and q1.store.repaired_datasets is stx.repaired_datasets

    class Sub(cls):
        pass
    assert type(Sub.from_debias_pipeline(fake)) is Sub
    with pytest.raises(TypeError):
        cls.from_debias_pipeline(fake, store=Store())
    stx.repaired_datasets = []
    with pytest.raises(IndexError):
        cls.from_debias_pipeline(fake)


def test_auto_pipeline_adopts_the_parent_model_for_itself_only(ds, caplog):
    caplog.set_level(logging.INFO)
    model = Model(model_architecture=LogisticRegression())
    parent = data_pipeline(ds, model)
    parent.run()
    own = Model(model_architecture=LogisticRegression())
    au = qp.IdentifyBiasSourcesAuto(pipeline=parent, identify_model=own,
                                    steps=[qp.GetGroupLabelStep(nr_groups=2, group_def=["unsupervised"]),
                                           qp.FitSegmentStep(own), qp.RankBiasedSegmentsStep()],
                                    categorical_categorical_measure=cramersv)
    au.run()
    assert au.model is model and au.steps[1].model is own and own.model_fitted is not None
    assert au.get_algorithm_class_name() == "UserModel" and au.state == PipelineState.COMPLETE


def test_protected_statistics_and_tree_labelling_settings():
    ps = qp.ProtectedStatsStep()
    assert [ps.group_threshold, ps.low_priv_sample_threshold, ps.low_unpriv_sample_threshold, ps.priv_skew_threshold,
            ps.unpriv_skew_threshold, ps.correlation_threshold, ps.limited_features_threshold,
            ps.proxy_threshold] == [1000, 0.8, 0.8, 0.2, 0.2, 0.2, 0.2, 0.5]
    assert ps.continuous_continuous_measure is pearsons and ps.categorical_categorical_measure is cramersv
    ps = qp.ProtectedStatsStep(0.9, 0.7, group_threshold=-1, proxy_threshold=2)
    assert (ps.low_priv_sample_threshold, ps.low_unpriv_sample_threshold, ps.group_threshold, ps.proxy_threshold) == (
        0.9, 0.7, -1, 2)
    with pytest.raises(TypeError):
        qp.ProtectedStatsStep(0.9, low_priv_sample_threshold=0.1)
    with pytest.raises(TypeError):
        qp.ProtectedStatsStep(threshold=1)
    tree = qp.steps.GetTreeSegmentLabelStep(0.4, 0.1, 0.3, 200, 3, cramersv)
    assert (tree.proxy_threshold, tree.skew_threshold, tree.correlation_threshold, tree.group_threshold,
            tree.max_tree_depth, tree.continuous_continuous_measure) == (0.4, 0.1, 0.3, 200, 3, cramersv)
    assert not hasattr(qp, "GetTreeSegmentLabelStep") and not hasattr(qp, "generate_cluster_labels")
