import json
import logging
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

import quor_lumbrel.core.pipelines as qp
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets.pandas import BiasPandasDataset
from quor_lumbrel.core.metrics.accuracy import accuracy, true_pos_rate
from quor_lumbrel.core.metrics.bias import equal_opportunity
from quor_lumbrel.core.metrics.metrics import predictions_changed
from quor_lumbrel.core.models import Model
from quor_lumbrel.core.pipelines.pipeline import Pipeline, PipelineState
from quor_lumbrel.core.store import Store
from quor_lumbrel.core.utils import flag_biased_groups

COL = {"features_col": ["a", "b", "c"], "cat_col": ["c"], "cont_col": ["a", "b"]}
BP = BiasParams("sex", "M", "F", 1, 0)


def ds(xt, yt, pt, xv=None, yv=None, pv=None, xs=None, ys=None, ps=None, col=COL):
    return BiasPandasDataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv,
                             x_test=xs, y_test=ys, protected_test=ps, col=col, target_name="y", protected_name="sex")


def run(steps, store, name="p", **attrs):
    p = Pipeline(steps=steps, store=store, name=name)
    for k, v in attrs.items():
        setattr(p, k, v)
    p.run()
    return p


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO)
    return caplog


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if level is None or r.levelname == level]


def part(rng, n):
    a, b, c = rng.normal(size=n), rng.normal(size=n), rng.integers(0, 3, n)
    sx = np.where(rng.random(n) < .5, "M", "F")
    y = (rng.random(n) < 1 / (1 + np.exp(-(a + .5 * b + (sx == "M") - .3 * c)))).astype(int)
    return pd.DataFrame({"a": a, "b": b, "c": c}), pd.Series(y, name="y"), pd.Series(sx, name="sex")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    return ds(*part(rng, 400), *part(rng, 150))


def metric_store():
    s = Store()
    s.computed_metrics, s.protected_metrics, s.diff_metrics = {}, {}, {}
    return s


# ---------------------------------------------------------------- model fitting

def test_fit_model_step_fits_once_unless_refit_is_asked(logs):
    X = pd.DataFrame({"f": np.arange(8.)})
    lab = np.array([1, 1, 1, 0, 0, 1, 1, 0])
    m = Model(model_architecture=LogisticRegression())
    run([qp.FitModelStep(X, lab, refit=False), qp.FitModelStep(X, lab, refit=False), qp.FitModelStep(X, lab)],
        Store(), get_model=lambda: m)
    assert [t for t in messages(logs) if t.endswith("itting model")] == ["Fitting model", "Refitting model"]
    assert np.allclose(m.model_fitted.coef_, LogisticRegression().fit(X, lab).coef_)
    # a second pair of rows with refit: the model ends fitted on them
    X2, lab2 = pd.DataFrame({"f": np.arange(8.)[::-1]}), lab[::-1].copy()
    run([qp.FitModelStep(X2, lab2)], Store(), get_model=lambda: m)
    assert np.allclose(m.model_fitted.coef_, LogisticRegression().fit(X2, lab2).coef_)


def test_fit_model_step_without_architecture_changes_nothing(logs):
    est = LogisticRegression().fit([[0.], [1.]], [0, 1])
    m = Model(model_fitted=est)
    run([qp.FitModelStep([[5.], [6.]], [1, 0])], Store(), get_model=lambda: m)
    assert m.model_fitted is est and "Refitting model" in messages(logs)


# ---------------------------------------------------------------- metrics

def test_metrics_step_files_three_lists_by_metric_name(logs):
    X = pd.DataFrame({"f": np.arange(8.)})
    lab = np.array([1, 1, 1, 0, 0, 1, 1, 0])
    prot = np.array(list("MMMMFFFF"))
    pred = np.array([1, 0, 1, 1, 0, 1, 0, 0])
    s = metric_store()
    run([qp.CalculateMetricsStep(x=X, pred=pred, label=lab, protected=prot, bias_params=BP,
                                 metrics=[accuracy, true_pos_rate, equal_opportunity])], s, name="base")
    cm, pm, dm = s.computed_metrics["base"], s.protected_metrics["base"], s.diff_metrics["base"]
    assert [list(e) for e in cm] == [["accuracy"], ["true_pos_rate"]]
    assert np.allclose([cm[0]["accuracy"], cm[1]["true_pos_rate"]], [np.mean(pred == lab), 3 / 5])
    assert [list(e) for e in pm] == [["accuracy"], ["true_pos_rate"], ["equal_opportunity"]]
    assert pm[0]["accuracy"] == ("privileged", 0.5, "unprivileged", 0.75)
    assert [list(e) for e in dm] == [["equal_opportunity"]] and np.isclose(dm[0]["equal_opportunity"], 2 / 3 - 0.5)
    assert "Computed metrics for the initial dataset" in messages(logs, "INFO")


def test_metrics_step_predicts_once_and_again_after_a_refit():
    X = pd.DataFrame({"f": np.arange(8.)})
    lab = np.array([1, 1, 1, 0, 0, 1, 1, 0])
    prot = np.array(list("MMMMFFFF"))
    m = Model(model_architecture=LogisticRegression())
    s = metric_store()
    s.computed_metrics["other"] = ["kept"]
    fit = qp.FitModelStep(X, lab)
    st = qp.CalculateMetricsStep(x=X, label=lab, protected=prot, bias_params=BP)
    run([fit, st], s, name="p2", model=m, get_model=lambda: m)
    assert np.array_equal(st.pred, m.model_fitted.predict(X)) and s.diff_metrics["p2"] == []
    assert s.computed_metrics["other"] == ["kept"] and len(s.computed_metrics["p2"]) == 1
    # refit on flipped labels: the step's own cached predictions are renewed
    flipped = 1 - lab
    run([qp.FitModelStep(X, flipped), st], s, name="p2", model=m, get_model=lambda: m)
    assert np.array_equal(st.pred, LogisticRegression().fit(X, flipped).predict(X))


def test_metrics_step_keeps_given_predictions_and_fails_without_writing():
    X = pd.DataFrame({"f": [0., 1.]})

    def broken(**kw):
        raise RuntimeError("metric failed")

    s = metric_store()
    p = Pipeline(steps=[qp.CalculateMetricsStep(x=X, pred=np.array([1, 0]), label=np.array([1, 0]),
                                                protected=np.array(["M", "F"]), bias_params=BP,
                                                metrics=[true_pos_rate, broken])], store=s, name="x")
    with pytest.raises(RuntimeError):
        p.run()
    assert p.state == PipelineState.FAILED and s.computed_metrics == {}


# ---------------------------------------------------------------- group resampling

PROT = np.array(["U"] * 3 + ["P"] * 7 + ["U"] * 4 + ["P"] * 2 + ["X", "P"])
LAB = np.array([1] * 10 + [0] * 6 + [1, 9])
DATA = np.arange(36).reshape(-1, 2)


def cells(prot, lab, groups=(("U", 1), ("P", 1), ("U", 0), ("P", 0))):
    return [np.flatnonzero(np.isin(prot, g) & (lab == o)) for g, o in groups]


@pytest.mark.parametrize("ratio, npos, nneg", [(1, 7, 4), (0.5, 5, 3), (0, 3, 2)])
def test_resample_group_matches_numpy_draws(ratio, npos, nneg):
    d, lab, p, idx = qp.resample_group(DATA, LAB, PROT, 1, 0, "P", "U", ratio, 11)
    rng = np.random.default_rng(11)
    exp = [rng.choice(c, size=k, replace=True) for c, k in zip(cells(PROT, LAB), [npos, npos, nneg, nneg])]
    assert all(np.array_equal(a, b) for a, b in zip(idx, exp))
    order = np.concatenate(exp)
    assert np.array_equal(d, DATA[order]) and np.array_equal(p, PROT[order]) and np.array_equal(lab, LAB[order])
    assert 16 not in order and 17 not in order


def test_resample_group_lists_of_values_and_undrawn_pairs():
    assert [len(i) for i in qp.resample_group(DATA, LAB, PROT, 1, 0, ["P", "X"], "U", 0.5, 11)[3]] == [5, 5, 3, 3]
    _, _, _, idx = qp.resample_group(DATA[3:], LAB[3:], PROT[3:], 1, 0, "P", "U", 1, 11)
    rng = np.random.default_rng(11)  # no unprivileged positive row: the negative pair takes the first draws
    neg = cells(PROT[3:], LAB[3:])[2:]
    assert idx[0].size == 0 and idx[1].tolist() == list(range(7))
    assert idx[2].tolist() == rng.choice(neg[0], size=4).tolist() and idx[3].tolist() == rng.choice(neg[1], size=4).tolist()


def test_make_repaired_dataset_extends_history_only_on_the_child(data):
    r = qp.make_repaired_dataset(parent_dataset=data, x_train_r=data.features_training, y_train_r=data.target_training,
                                 protected_train_r=data.protected_training, x_valid_r=None, y_valid_r=None,
                                 protected_valid_r=None, x_test_r=None, protected_test_r=None, y_test_r=None,
                                 col=COL, name="rep")
    assert len(r.history) == len(data.history) + 1 and r.protected_name == "sex" and r.name == "rep"


# ---------------------------------------------------------------- segment resampling

def masks_of(d):
    c = d.features_training["c"].to_numpy()
    return {k: c == k for k in range(3)}


def test_biased_resampling_joins_segments_and_records_everything(data, logs):
    s = Store()
    s.dataset, s.bias_params, s.segment_masks, s.biased_segment_labels = data, BP, masks_of(data), [2, 0]
    run([qp.ResampleBiasedSegmentsStep()], s, random_seed=7)
    X, Y, P = (getattr(data, k).to_numpy() for k in ("features_training", "target_training", "protected_training"))
    parts = [qp.resample_group(X[m], Y[m], P[m], 1, 0, "M", "F", 1, 7) for m in (X[:, 2] == 2, X[:, 2] == 0)]
    r = s.repaired_datasets[-1]
    assert np.array_equal(r.features_training.to_numpy(), np.concatenate([q[0] for q in parts]))
    assert np.array_equal(r.target_training.to_numpy(), np.concatenate([q[1] for q in parts]))
    assert r.features_validation.equals(data.features_validation) and r.name == "ResampleBiasedSegmentsStep"
    assert list(s.resampling_indx) == [2, 0] and s.thresholds == [("ResampleBiasedSegmentsStep", "ratio_resample", 1)]
    assert s.tags == ["Repair - Resample biased groups"] and "Biased Segments = [2, 0]" in messages(logs)


def test_unbiased_resampling_takes_the_other_labels_once_in_sorted_order(data):
    s = Store()
    s.dataset, s.bias_params, s.segment_masks = data, BP, masks_of(data)
    s.all_segment_labels, s.biased_segment_labels = [2, 1, 0, 2], [1]
    step = qp.ResampleUnbiasedSegmentsStep(ratio_resample=0.5)
    run([step], s, random_seed=3)
    assert step.feature_list == [0, 2] and list(s.resampling_indx) == [0, 2]


@pytest.mark.parametrize("cls, remove, message", [
    (qp.ResampleBiasedSegmentsStep, "biased_segment_labels",
     "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
     "ResampleBiasedSegmentsStep"),
    (qp.ResampleUnbiasedSegmentsStep, "all_segment_labels",
     "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of biased "
     "segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep"),
])
def test_missing_label_lists_end_the_step_after_logging(data, logs, cls, remove, message):
    s = Store()
    s.dataset, s.bias_params, s.segment_masks = data, BP, masks_of(data)
    s.all_segment_labels, s.biased_segment_labels = [0, 1], [1]
    delattr(s, remove)
    p = run([cls()], s, random_seed=4)
    err = [r for r in logs.records if r.levelname == "ERROR"]
    assert p.state == PipelineState.COMPLETE and [r.getMessage() for r in err] == [message] and err[0].exc_info
    assert len(s.thresholds) == 1 and len(s.tags) == 1 and s.get("repaired_datasets", None) is None


@pytest.mark.parametrize("labels", [[], None])
def test_nothing_to_resample_is_not_a_crash(data, logs, labels):
    s = Store()
    s.dataset, s.bias_params, s.repaired_datasets = data, BP, []
    s.biased_segment_labels = labels or []
    if labels is None:  # a segment listed but no masks at all: skipped with its message
        s.biased_segment_labels = [0]
    p = run([qp.ResampleBiasedSegmentsStep(), qp.ResampleUnbiasedSegmentsStep()], s, random_seed=4, all_segment_labels=[])
    assert p.state == PipelineState.COMPLETE and s.repaired_datasets == [] and "resampling_indx" not in s._db


def test_custom_resampling_skips_masks_of_another_length(data, logs):
    s = Store()
    s.dataset, s.bias_params = data, BP
    n = data.number_of_training_samples
    run([qp.ResampleCustomSegmentsStep(segment_masks={"short": np.ones(n - 1, bool)})], s, random_seed=4)
    assert messages(logs, "WARNING")[0] == "Length of mask for segment is shorter than the length of the training dataset"
    assert s.get("repaired_datasets", None) is None
    mask = np.zeros(n, bool)
    mask[:50] = True
    run([qp.ResampleCustomSegmentsStep(segment_masks={"first": mask})], s, random_seed=4)
    assert list(s.resampling_indx) == ["first"] and s.tags[-1] == "Repair - Resample user-defined groups"


def test_one_row_repaired_part_stays_a_series():
    x = pd.DataFrame({"a": [1., 2.], "b": [0., 0.], "c": [0, 1]})
    d = ds(x, pd.Series([1, 1], name="y"), pd.Series(["M", "F"], name="sex"))
    s = Store()
    s.dataset, s.bias_params = d, BP
    run([qp.ResampleCustomSegmentsStep(segment_masks={0: np.array([True, False])})], s, random_seed=4)
    r = s.repaired_datasets[-1]
    assert r.target_training.tolist() == [1] and r.protected_training.tolist() == ["M"]


# ---------------------------------------------------------------- repaired model, metrics, change statistics

def repair_store(data):
    s = metric_store()
    s.dataset, s.bias_params, s.segment_masks, s.biased_segment_labels = data, BP, masks_of(data), [0, 1]
    return s


def test_repair_chain_leaves_the_users_model_alone(data, logs):
    user = Model(model_architecture=LogisticRegression())
    base = Pipeline(steps=[qp.FitModelStep(data.features_training, data.target_training)], store=Store(), name="base")
    base.model, base.get_model = user, lambda: user
    base.store.dataset = data
    base.run()
    before = user.model_fitted.predict(data.features_validation)
    coef = user.model_fitted.coef_.copy()

    s = repair_store(data)
    p = Pipeline(steps=[qp.ResampleBiasedSegmentsStep(), qp.FitRepairedModelStep(), qp.CalculateRepairedMetricsStep(),
                        qp.CalculatePipelineChangeStatsStep(baseline_pipeline=base)], store=s, name="rep")
    p.random_seed, p.model, p.metrics = 7, user, [true_pos_rate, equal_opportunity]
    p.get_model = lambda: p.model
    p.run()
    r = s.repaired_datasets[-1]
    assert np.array_equal(user.model_fitted.coef_, coef)  # never retrained on repaired rows
    ref = LogisticRegression().fit(r.features_training.to_numpy(), r.target_training.to_numpy())
    assert p.model is not user and s.repaired_model is p.model and np.allclose(p.model.model_fitted.coef_, ref.coef_)
    after = ref.predict(r.features_validation)
    assert s.compared_pred_metrics == predictions_changed(predi=before, predf=after, positive_outcome_label=1,
                                                          negative_outcome_label=0)
    assert [x.name for x in s.computed_metrics["rep"]] == ["true_pos_rate"]
    assert [list(e) for e in s.diff_metrics["rep"]] == [["equal_opportunity"]] and len(s.protected_metrics["rep"]) == 2
    assert messages(logs, "INFO").count("Compare pipeline predictions") == 1


def repaired_pipeline(data, model, *steps, datasets=None):
    s = repair_store(data)
    if datasets is not None:
        s.repaired_datasets = datasets
    p = Pipeline(steps=list(steps), store=s, name="rp")
    p.model, p.metrics, p.get_model = model, [accuracy], (lambda: p.model)
    return p


@pytest.mark.parametrize("datasets, fit_msg, metric_msg", [
    (None, "No repaired datasets are available in the                pipeline store for the FitRepairedModelStep",
     " There is no repaired dataset available for CalculateRepairedMetricsStep"),
    ([], "There were no repaired datasets available",
     " There is no repaired dataset available for CalculateRepairedMetricsStep"),
])
def test_repaired_steps_without_repaired_data_log_and_go_on(data, logs, datasets, fit_msg, metric_msg):
    m = Model(model_architecture=LogisticRegression())
    p = repaired_pipeline(data, m, qp.FitRepairedModelStep(), qp.CalculateRepairedMetricsStep(), datasets=datasets)
    p.run()
    assert p.state == PipelineState.COMPLETE and messages(logs, "ERROR") == [fit_msg, metric_msg]
    assert m.model_fitted is None and p.store.computed_metrics == {}


def sub_dataset(d, rows):
    return ds(d.features_training.iloc[rows], d.target_training.iloc[rows], d.protected_training.iloc[rows],
              d.features_validation.iloc[rows], d.target_validation.iloc[rows], d.protected_validation.iloc[rows])


@pytest.mark.parametrize("kw, pick", [({}, 1), ({"repaired_dataset_index": 0}, 0), ({"repaired_dataset_id": "first"}, 0)])
def test_repaired_dataset_selection(data, kw, pick):
    dsets = [sub_dataset(data, slice(0, 120)), sub_dataset(data, slice(20, 140))]
    if "repaired_dataset_id" in kw:
        kw = {"repaired_dataset_id": dsets[0].id}
    m = Model(model_architecture=LogisticRegression())
    metrics = qp.CalculateRepairedMetricsStep(**kw)
    p = repaired_pipeline(data, m, qp.FitRepairedModelStep(**kw), metrics, datasets=dsets)
    p.run()
    chosen = dsets[pick]
    ref = LogisticRegression().fit(chosen.features_training.to_numpy(), chosen.target_training.to_numpy())
    assert np.allclose(p.model.model_fitted.coef_, ref.coef_)
    assert np.array_equal(metrics.pred, ref.predict(chosen.features_validation))


def test_repaired_dataset_selection_that_names_nothing_is_logged(data, logs):
    p = repaired_pipeline(data, Model(model_architecture=LogisticRegression()),
                          qp.FitRepairedModelStep(repaired_dataset_index=5), datasets=[data])
    p.run()
    assert messages(logs, "ERROR") == ["No repaired dataset at position 5"] and p.model.model_fitted is None


def test_repaired_metrics_predict_again_on_a_newer_dataset(data):
    first, second = sub_dataset(data, slice(0, 100)), sub_dataset(data, slice(100, 160))
    m = Model(model_architecture=LogisticRegression()).fit(data.features_training.to_numpy(),
                                                           data.target_training.to_numpy())
    st = qp.CalculateRepairedMetricsStep(step_metrics=[accuracy, true_pos_rate])
    p = repaired_pipeline(data, m, st, datasets=[first])
    p.run()
    assert len(st.pred) == 100 and [x.name for x in p.store.computed_metrics["rp"]] == ["accuracy", "true_pos_rate"]
    p.store.repaired_datasets.append(second)
    p.run()
    assert np.array_equal(st.pred, m.model_fitted.predict(second.features_validation))
    acc = p.store.computed_metrics["rp"][0].value
    assert np.isclose(acc, np.mean(st.pred == second.target_validation.to_numpy()))


def test_change_statistics_guards_and_length_check(data, logs):
    m = Model(model_architecture=LogisticRegression())
    p = repaired_pipeline(data, m, qp.CalculatePipelineChangeStatsStep(), datasets=[data])
    p.run()
    assert messages(logs, "INFO").count("Fitting model on the repaired dataset") == 1
    assert "There is no dataset available for the baseline pipeline" in messages(logs, "ERROR")
    assert "compared_pred_metrics" not in p.store._db

    short = sub_dataset(data, slice(0, 30))
    base = SimpleNamespace(store=SimpleNamespace(dataset=short), get_model=lambda: m)
    q = repaired_pipeline(data, m, qp.CalculatePipelineChangeStatsStep(baseline_pipeline=base), datasets=[data])
    with pytest.raises(IndexError, match="cannot be compared"):
        q.run()
    q.steps = [qp.CalculatePipelineChangeStatsStep(baseline_pipeline=base)]
    q.store.repaired_datasets = []
    q.run()
    assert "There are no repaired datasets to compare to the initial dataset" in messages(logs, "ERROR")


def test_change_statistics_with_two_comparisons_keeps_the_last(data):
    m = Model(model_architecture=LogisticRegression()).fit(data.features_training.to_numpy(),
                                                           data.target_training.to_numpy())
    base = SimpleNamespace(store=SimpleNamespace(dataset=data), get_model=lambda: m)
    step = qp.CalculatePipelineChangeStatsStep(baseline_pipeline=base,
                                               metrics=[predictions_changed, lambda **kw: ["second", len(kw["predi"])]])
    p = repaired_pipeline(data, m, step, datasets=[data])
    p.run()
    assert p.store.compared_pred_metrics == ["second", data.number_of_validation_samples]
    assert qp.CalculatePipelineChangeStatsStep(metrics=[]).metrics == [predictions_changed]


# ---------------------------------------------------------------- binning and nearest neighbours

@pytest.fixture
def small():
    xt = pd.DataFrame({"a": np.arange(1., 12.), "b": [0.] * 8 + [1.] * 3, "c": [0, 1, 2] * 3 + [0, 1]})
    return ds(xt, pd.Series([0, 1] * 5 + [1], name="y"), pd.Series(["M", "F"] * 5 + ["M"], name="sex"),
              pd.DataFrame({"a": [0, 10.5, 12], "b": [0., 1, 1], "c": [0, 1, 2]}), pd.Series([0, 1, 1], name="y"),
              pd.Series(["M", "F", "M"], name="sex"),
              pd.DataFrame({"a": [5.], "b": [2.], "c": [1]}), pd.Series([1], name="y"), pd.Series(["F"], name="sex"))


def test_binning_and_neighbours_match_numpy_and_sklearn(small):
    s = Store()
    s.dataset = small
    run([qp.BinningStep(), qp.NearestNeighborsStep(n_neighbors=3)], s)
    levels = np.arange(10) / 10
    xt = small.features_training
    for f in ("a", "b"):
        t = np.quantile(xt[f].to_numpy(), levels)
        assert np.array_equal(s.feature_thresholds[f], t)
        for part in ("features_training", "features_validation", "features_testing"):
            got = getattr(s.binned_dataset, part)[f].to_numpy()
            assert np.array_equal(got, np.digitize(getattr(small, part)[f].to_numpy(), t, right=True))
    assert list(s.feature_thresholds) == ["a", "b"]
    b = s.binned_dataset
    assert b.features_validation[["a", "b"]].values.tolist() == [[0, 0], [10, 8], [10, 8]]
    assert b.features_training["c"].tolist() == [float(v) for v in xt.c] and len(b.history) == len(small.history) + 1
    Z = StandardScaler().fit_transform(xt.to_numpy())
    dist, ind = NearestNeighbors(n_neighbors=3, algorithm="ball_tree").fit(Z).kneighbors(Z)
    assert np.array_equal(s.nearest_neighbors["indxs"], ind) and np.allclose(s.nearest_neighbors["distances"], dist)
    assert s.thresholds == [("NearestNeighborsStep", "scale_data", True)]


def test_binning_custom_levels_missing_values_and_text_categories(small):
    x = small.features_training.assign(a=[np.nan] + list(np.arange(2., 12.)), c=list("xyz") * 3 + ["x", "y"])
    d = ds(x, small.target_training, small.protected_training)
    s = Store()
    s.dataset = d
    run([qp.BinningStep([0.25, 0.5, 0.75])], s)
    t = np.nanquantile(x["a"].to_numpy(), [0.25, 0.5, 0.75])
    got = s.binned_dataset.features_training
    assert np.array_equal(s.feature_thresholds["a"], t) and np.isnan(got["a"][0])
    assert np.array_equal(got["a"][1:].to_numpy(), np.digitize(x["a"][1:].to_numpy(), t, right=True))
    assert got["c"].tolist() == x["c"].tolist() and s.binned_dataset.number_of_testing_samples == 0
    assert qp.BinningStep([]).binning_quantiles == list(np.arange(10) / 10)


def test_binning_without_continuous_features_copies_and_without_a_list_does_nothing(small, logs):
    d = ds(small.features_training, small.target_training, small.protected_training,
           col={"features_col": ["a", "b", "c"], "cat_col": ["a", "b", "c"], "cont_col": []})
    s = Store()
    s.dataset = d
    run([qp.BinningStep()], s)
    assert s.feature_thresholds == {} and s.binned_dataset.features_training.equals(d.features_training.astype(float))
    s2 = Store()
    s2.dataset = SimpleNamespace(feature_names=("a",), continuous_features=None)
    run([qp.BinningStep()], s2)
    assert "Nothing to bin, all columns have categorical data" in messages(logs) and "binned_dataset" not in s2._db


def test_neighbours_raw_distances_and_missing_dataset(small, logs):
    s = Store()
    s.dataset = small
    run([qp.NearestNeighborsStep(n_neighbors=2, scale_data=False)] * 2, s)
    X = small.features_training.to_numpy()
    dist, _ = NearestNeighbors(n_neighbors=2, algorithm="ball_tree").fit(X).kneighbors(X)
    assert np.allclose(s.nearest_neighbors["distances"], dist) and len(s.thresholds) == 2
    s2 = Store()
    s2.dataset = None
    p = Pipeline(steps=[qp.NearestNeighborsStep()], store=s2, name="nn")
    with pytest.raises(ValueError):
        p.run()
    assert messages(logs, "ERROR") == ["No dataset available at pipeline.store.dataset                for NearestNeighborsStep"]
    assert p.state == PipelineState.FAILED and s2.thresholds == [("NearestNeighborsStep", "scale_data", True)]


# ---------------------------------------------------------------- group labelling

class Enc:
    def __init__(self, names):
        self.names = names

    def inverse_transform(self, values):
        return [self.names[int(v)] for v in values]


def test_group_labels_from_kmeans_and_levels(data, logs):
    s = Store()
    s.dataset, s.encoder = data, {"c": Enc(["low", "mid", "high"])}
    p = run([qp.GetGroupLabelStep(nr_groups=3, group_def=["unsupervised", "feature_level"])], s, random_seed=9)
    X = data.features_training.to_numpy()
    km = qp.steps.generate_cluster_labels(data=X, seed=9, nr_groups=3)
    assert np.array_equal(km, KMeans(n_clusters=3, random_state=9).fit(X).labels_)
    expect = [km == v for v in np.unique(km)] + [X[:, 2] == v for v in (0., 1., 2.)]
    assert s.all_segment_labels == list(range(6))
    assert all(np.array_equal(s.segment_masks[k], m) for k, m in enumerate(expect))
    assert list(s.segment_business_rules.values()) == ["kmeans segment 0", "kmeans segment 1", "kmeans segment 2",
                                                       '`c` == "low"', '`c` == "mid"', '`c` == "high"']
    assert s.tags == ["IdentifyBiasSources - groups by unsupervised labels",
                      "IdentifyBiasSources - groups by feature levels"] and s.segmentation_function == "kmeans"
    assert p.state == PipelineState.COMPLETE


def test_group_labels_continue_numbering_and_merge(data):
    s = Store()
    s.dataset, s.all_segment_labels = data, [3, 7]
    s.segment_masks, s.segment_business_rules = {8: "old"}, {8: "old"}
    labels = s.all_segment_labels
    given = np.arange(data.number_of_training_samples) % 2 * 5
    run([qp.GetGroupLabelStep(nr_groups=3, cluster_labels=given, group_def="feature_level unsupervised")], s,
        random_seed=1)
    assert s.all_segment_labels is labels and labels == [3, 7, 8, 9, 10, 11, 12]
    rules = s.segment_business_rules
    assert rules[8] == "user_provided segment 0" and rules[9] == "user_provided segment 5" and rules[10] == "`c` == 0.0"
    assert np.array_equal(s.segment_masks[9], given == 5)
    s2 = Store()
    s2.dataset = data
    run([qp.GetGroupLabelStep(group_def=[])], s2, random_seed=1)
    assert "segment_masks" not in s2._db and "all_segment_labels" not in s2._db
    with pytest.raises(ValueError):
        run([qp.GetGroupLabelStep(nr_groups=0, group_def=["unsupervised"])], Store(parent_store=s2), random_seed=1)


# ---------------------------------------------------------------- segment model fit and ranking

def tpr(pr, lb):
    return np.nan if (lb == 1).sum() == 0 else np.mean(pr[lb == 1] == 1)


def test_fit_segment_matches_a_direct_computation(data):
    X, Y, P = (getattr(data, k).to_numpy() for k in ("features_training", "target_training", "protected_training"))
    m = Model(model_architecture=LogisticRegression())
    s = Store()
    masks = {0: X[:, 2] == 0, 1: X[:, 2] == 1, 2: np.arange(len(X)) == 5}
    s.dataset, s.bias_params, s.segment_masks = data, BP, masks
    run([qp.FitSegmentStep(m, fit_metrics=[]), qp.RankBiasedSegmentsStep(cutoff=1.0)], s)
    assert np.allclose(m.model_fitted.coef_, LogisticRegression().fit(X, Y).coef_)
    assert s.failed_fit_segment_labels == [2] and list(s.segment_bias_metrics) == [0, 1]
    for k in (0, 1):
        mk = masks[k]
        tr, va = train_test_split(list(range(mk.sum())), test_size=0.3, random_state=4)
        xs, ys, ps = X[mk][va], Y[mk][va], P[mk][va]
        pr = m.model_fitted.predict(xs)
        priv, unpriv = tpr(pr[ps == "M"], ys[ps == "M"]), tpr(pr[ps == "F"], ys[ps == "F"])
        assert np.isclose(s.segment_bias_metrics[k], np.nan if unpriv == 0 else priv - unpriv, equal_nan=True)
        assert np.isclose(s.segment_fit_metrics[k]["accuracy"][0], np.mean(pr == ys))
        assert np.isclose(s.segment_bias_metrics_segment[k], tpr(pr, ys))
        assert list(s.segment_data[k][1]) == list(va)
    assert s.biased_segment_labels == flag_biased_groups(s.segment_bias_metrics, 1.0)
    assert s.thresholds == [("RankBiasedSegmentsStep", "cutoff", 1.0)]


def test_fit_segment_per_segment_training_leaves_the_model_alone(data, logs):
    X, Y = data.features_training.to_numpy(), data.target_training.to_numpy()
    m = Model(model_architecture=LogisticRegression()).fit(X, Y)
    coef = m.model_fitted.coef_.copy()
    s = Store()
    s.dataset, s.bias_params = data, BP
    s.segment_masks = {0: X[:, 2] == 0, 1: np.isin(np.arange(len(X)), [0, 1])}

    def broken(**kw):
        raise RuntimeError("no")
    broken.__name__ = "broken"
    run([qp.FitSegmentStep(m, fit_metrics=[accuracy], train_model_segment=True)], s)
    assert np.array_equal(m.model_fitted.coef_, coef)
    mk = X[:, 2] == 0
    tr, va = train_test_split(list(range(mk.sum())), test_size=0.3, random_state=4)
    own = LogisticRegression().fit(X[mk][tr], Y[mk][tr])
    assert np.array_equal(s.segment_data[0][2], own.predict(X[mk][va]))
    # a failing metric: the segment keeps what it had, is listed, and is logged
    s.segment_bias_metrics = {"stale": 1.0}
    s.segment_masks = {0: mk}
    run([qp.FitSegmentStep(m, fit_metrics=[accuracy, broken])], s)
    assert s.failed_fit_segment_labels == [0] and s.segment_bias_metrics == {} and 0 in s.segment_data
    assert messages(logs, "ERROR") == ["Failed to calculate failed_fit_segment_labels"]


def test_ranking_without_bias_values_logs(logs):
    s = Store()
    p = run([qp.RankBiasedSegmentsStep()], s)
    assert p.state == PipelineState.COMPLETE and "biased_segment_labels" not in s._db
    assert messages(logs, "ERROR") == [
        "There is no segment_bias_metrics in pipeline.store during the execution of the RankBiasedSegmentsStep"]
    s.segment_bias_metrics = {0: 5.0, 1: 3.0, 2: -1.0, 3: -2.0, 4: 0.0}
    run([qp.RankBiasedSegmentsStep()], s)
    assert s.biased_segment_labels == [0, 1] and len(s.thresholds) == 2


# ---------------------------------------------------------------- profiler

def profile(x, masks, bias, metric=np.mean, **kw):
    s = Store()
    s.dataset = ds(x, pd.Series([1, 0] * (len(x) // 2), name="y"), pd.Series(list("MF") * (len(x) // 2), name="sex"))
    s.segment_masks, s.segment_bias_metrics = masks, bias
    run([qp.ProfilerStep(metric, group_threshold=1, **kw)], s)
    return s


@pytest.mark.parametrize("metric", [np.mean, np.median])
def test_profiler_tables(metric):
    x = pd.DataFrame({"a": [0.03, -0.03, 0.03, -0.03], "b": [1.] * 4, "c": [2, 0, 2, 0]})
    s = profile(x, {0: np.array([1, 0, 1, 0], bool), 1: np.array([0, 1, 0, 1], bool)}, {0: 0.25, 1: 0.2, 5: 0.3},
                metric=metric)
    t5 = s.profiler_dataframe_top5
    assert list(t5.columns) == ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                                "comparison_with_average", "group_volume"]
    assert [tuple(r) for r in t5[["segment", "feature_name", "feature_segment_index", "comparison_with_average"]].values] == [
        (0, "c", 200, "above_average"), (0, "a", 130, "above_average"), (0, "b", 100, "within_avg_interval"),
        (1, "c", 0, "below_average"), (1, "a", 70, "below_average"), (1, "b", 100, "within_avg_interval")]
    cl = s.profiler_dataframe_clean
    assert cl.segment.tolist() == [1, 1, 1, 0, 0, 0] and cl.feature_name.tolist() == ["b", "a", "c"] * 2
    assert cl.rank_index.tolist() == [3., 2., 1.] * 2 and 5 not in set(cl.segment)
    assert cl.limited_features_issue.tolist() == ["no_issue"] * 3 + ["limited_features_issue"] * 3
    assert s.thresholds == [("ProfilerStep", "descriptive_metric", metric), ("ProfilerStep", "index_threshold", 20),
                            ("ProfilerStep", "limited_features_threshold", 0.2), ("ProfilerStep", "group_threshold", 1)]
    assert len(json.loads(s.profiler_json)["columns"]) == 11 and len(json.loads(s.profiler_json_top5)) == 6
    assert "entropy_segment_failed" not in s._db


@pytest.mark.parametrize("values, seg, index", [
    ([0.1, 0.1, 0.1, 0.7, -0.5], [0, 0, 0, 1, 0], None),   # truncation after the division, as written
    ([-1., -1., -2., -2.], [0, 0, 1, 1], 66),              # below a negative mean reads below 100
    ([1e-17, -1e-17, 0.02, -0.02], [0, 0, 1, 0], 120),     # a mean that is rounding noise takes the 0.1 divisor
])
def test_profiler_index(values, seg, index):
    x = pd.DataFrame({"a": values, "b": [0.] * len(values), "c": [0] * len(values)})
    if len(values) % 2:
        x = pd.concat([x, x.iloc[:1]], ignore_index=True)
        seg = seg + [0]
    s = profile(x, {0: np.array(seg, bool)}, {0: 0.0})
    row = s.profiler_dataframe_clean.set_index("feature_name").loc["a"]
    a, sv = np.mean(x.a), np.mean(x.a[np.array(seg, bool)])
    index = int(100 * (1 + (sv - a) / a)) if index is None else index
    assert row.feature_all_statistic == a and row.feature_segment_statistic == sv and row.feature_segment_index == index


def test_profiler_generic_statistic_records_entropy_failures():
    x = pd.DataFrame({"a": [1., 2., 3., 4.], "b": [1., 1., 1., 1.], "c": [0, 1, 0, 1]})
    s = profile(x, {0: np.array([1, 1, 0, 0], bool)}, {0: 0.1}, metric=lambda v: float(np.max(v)))
    assert "entropy_segment_failed" not in s._db and len(s.profiler_dataframe_clean) == 3


def named(metric):
    def call(**kw):
        return metric(**kw)
    call.__name__ = metric.__name__
    return call


@pytest.mark.parametrize("labels", [(1, 0), ("1", "0")])
def test_fit_segment_counts_agree_with_the_metric_functions(data, labels):
    from quor_lumbrel.core.metrics.accuracy import true_neg_rate
    X = data.features_training.to_numpy()
    m = Model(model_architecture=LogisticRegression()).fit(X, data.target_training.to_numpy())
    masks = {0: X[:, 2] == 0, 1: X[:, 2] == 2, 2: np.arange(len(X)) < 6}
    bp = BiasParams("sex", ["M"], "F", *labels) if labels[0] == 1 else BP
    results = []
    for wrap in (lambda f: f, named):   # the library's own metrics, then the same behind plain callables
        s = Store()
        s.dataset, s.bias_params, s.segment_masks = data, bp, masks
        run([qp.FitSegmentStep(m, fit_metrics=[wrap(accuracy), wrap(true_neg_rate)],
                               bias_metric=wrap(equal_opportunity))], s)
        results.append([s.segment_fit_metrics, s.segment_bias_metrics, s.segment_bias_metrics_segment,
                        s.segment_bias_metrics_protected])
    assert repr(results[0]) == repr(results[1])


@pytest.mark.parametrize("priv, unpriv", [(1, 0), ([1, 2], [0])])
def test_resample_group_numeric_cells_match_the_text_cells(priv, unpriv):
    codes = np.select([PROT == "U", PROT == "P"], [0, 1], 2)
    text = qp.resample_group(DATA, LAB, PROT, 1, 0, ["P", "X"] if isinstance(priv, list) else "P", "U", 0.5, 5)
    num = qp.resample_group(DATA, LAB.astype(float), codes, 1, 0, priv, unpriv, 0.5, 5)
    assert all(np.array_equal(a, b) for a, b in zip(text[3], num[3])) and np.array_equal(text[0], num[0])


def test_repaired_metrics_reuse_their_predictions_on_the_same_dataset(data):
    calls = []

    class Counting:
        model_fitted = True

        def predict(self, x):
            calls.append(len(x))
            return np.ones(len(x), dtype=int)

    st = qp.CalculateRepairedMetricsStep()
    p = repaired_pipeline(data, Counting(), st, datasets=[data])
    p.run()
    p.run()
    assert calls == [data.number_of_validation_samples]


def test_binning_and_grouping_use_the_validation_rows_without_training_rows(small):
    d = ds(None, None, None, small.features_training, small.target_training, small.protected_training)
    s = Store()
    s.dataset = d
    run([qp.BinningStep(), qp.GetGroupLabelStep(group_def=["feature_level"])], s)
    t = np.quantile(small.features_training["a"].to_numpy(), np.arange(10) / 10)
    assert np.array_equal(s.feature_thresholds["a"], t) and s.binned_dataset.number_of_training_samples == 0
    assert all(len(m) == 11 for m in s.segment_masks.values()) and len(s.segment_masks) == 3


def test_metrics_step_with_no_metrics_still_predicts_and_files_empty_lists(logs):
    X = pd.DataFrame({"f": [0., 1., 2., 3.]})
    m = Model(model_architecture=LogisticRegression()).fit(X, [0, 0, 1, 1])
    s = metric_store()
    st = qp.CalculateMetricsStep(x=X, label=np.array([0, 0, 1, 1]), protected=np.array(list("MFMF")), metrics=[])
    run([st], s, name="e", model=m)
    assert (s.computed_metrics["e"], s.protected_metrics["e"], s.diff_metrics["e"]) == ([], [], [])
    assert st.pred.tolist() == [0, 0, 1, 1] and "Computed metrics for the initial dataset" in messages(logs)
