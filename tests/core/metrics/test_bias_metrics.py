import math

import numpy as np
import pytest
from sklearn.neighbors import NearestNeighbors
from sklearn.preprocessing import StandardScaler

import quor_lumbrel.core.metrics.bias as B
import quor_lumbrel.core.metrics.bias.metrics as BM


@pytest.fixture
def registries(keep):
    keep(B.BIAS_METRICS_REGISTRY)
    keep(getattr(BM, "__BIAS_METRIC_HANDLER_REGISTRY"))


def test_exports_and_registry():
    assert B.__all__ == ["BIAS_METRICS_REGISTRY", "BiasMetric", "bias_metric", "demographic_parity", "equal_odds_tnr",
                         "equal_odds_tpr", "equal_opportunity", "individual_fairness", "individual_fairness_cf",
                         "proxy_bias_metric", "reset_bias_metric_registry"]
    assert [f.__name__ for f in B.BIAS_METRICS_REGISTRY] == ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
                                                             "equal_opportunity", "individual_fairness",
                                                             "individual_fairness_cf"]
    assert BM.NUMBER_OF_NEAREST_NEIGHBORS == 10 and BM.__final_metric_counts == {"BIAS_METRICS": 6}


@pytest.mark.parametrize("metric, kwargs, expected", [
    (B.demographic_parity, dict(pred=[1, 0, 1, 1], positive_outcome_label=1), 0.75),
    (B.demographic_parity, dict(pred=[1, 0, 1, 1], positive_outcome_label=1, label=[0] * 4, protected=[0] * 4,
                                privileged=1, unprivileged=0, negative_outcome_label=0), 0.75),
    (B.demographic_parity, dict(pred=[]), math.nan),
    (B.demographic_parity, dict(pred=[1, 0]), 0.0),
    (B.equal_odds_tpr, dict(pred=[1, 0, 1], label=[1, 1, 0], positive_outcome_label=1), 0.5),
    (B.equal_opportunity, dict(pred=[1, 0, 1], label=[1, 1, 0], positive_outcome_label=1), 0.5),
    (B.equal_opportunity, dict(pred=[1, 0, 1], label=[0, 0, 0], positive_outcome_label=1), math.nan),
    (B.equal_odds_tnr, dict(pred=[0, 1, 0], label=[0, 0, 1], negative_outcome_label=0), 0.5),
])
def test_group_metrics(metric, kwargs, expected):
    result = metric(**kwargs)
    assert result.name == metric.__name__
    assert (math.isnan(result.value) and math.isnan(expected)) or result.value == expected


def oracle_neighbours(X):
    Xs = StandardScaler().fit_transform(X)
    return NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(Xs).kneighbors(Xs)[1]


def test_individual_metrics_equal_the_sklearn_recipe_on_random_data():
    rng = np.random.default_rng(0)
    for n in (10, 200, 3000):
        X = rng.normal(size=(n, 4))
        X[:, 3] = 1.0  # a constant column scales to zeros
        p = (X[:, 0] + rng.normal(size=n) * 0.3 > 0).astype(int)
        prot = rng.integers(0, 2, n)
        idx = oracle_neighbours(X)
        assert B.individual_fairness(data=X, pred=p).value == pytest.approx(1 - np.mean(np.abs(p - p[idx].mean(1))))
        sel = (p == 0) & (prot == 0)
        hit = ((prot[idx] == 1) & (p[idx] == 1)).any(1)
        value = B.individual_fairness_cf(pred=p, data=X, protected=prot, privileged=1, unprivileged=0,
                                         positive_outcome_label=1, negative_outcome_label=0).value
        assert (math.isnan(value) and not sel.any()) or value == pytest.approx(hit[sel].mean())


def test_individual_metric_edges():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(10, 3))
    assert B.individual_fairness(X, np.r_[np.ones(5), np.zeros(5)]).value == 0.5
    assert B.individual_fairness(X, np.ones(10)).value == 1.0
    assert math.isnan(B.individual_fairness(X[:9], np.ones(9)).value)
    assert math.isnan(B.individual_fairness_cf(np.ones(10), X, np.zeros(10), 1, 0, 1, 0).value)
    clusters = np.r_[rng.normal(size=(12, 2)), rng.normal(size=(12, 2)) + 100]
    assert B.individual_fairness(clusters, np.r_[np.ones(12), np.zeros(12)]).value == 1.0


_X20 = np.random.default_rng(6).normal(size=(20, 3))
_P20 = np.r_[np.ones(10), np.zeros(10)]


@pytest.mark.parametrize("call, argument", [
    (lambda: B.individual_fairness(_X20, np.r_[_P20, _P20]), "pred"),        # more predictions than rows
    (lambda: B.individual_fairness(_X20, _P20[:15]), "pred"),                 # fewer
    (lambda: B.individual_fairness(_X20, 1.0), "pred"),                       # a scalar has no rows
    (lambda: B.individual_fairness_cf(np.r_[_P20, _P20], _X20, np.r_[_P20, _P20], 1, 0, 1, 0), "pred"),
    (lambda: B.individual_fairness_cf(None, _X20, _P20, 1, 0, 1, 0), "pred"),
    (lambda: B.individual_fairness_cf(_P20, _X20, None, 1, 0, 1, 0), "protected"),
    (lambda: B.individual_fairness_cf(_P20, _X20, _P20[:15], 1, 0, 1, 0), "protected"),
])
def test_individual_metrics_refuse_inputs_not_aligned_with_the_table(call, argument):
    with pytest.raises(ValueError, match=f"'{argument}' must hold one value per row of 'data' \\(20 rows\\)"):
        call()
    assert B.individual_fairness(_X20, _P20.reshape(-1, 1)).value == B.individual_fairness(_X20, _P20).value


def test_handlers_and_user_metrics(registries):
    class Frame:
        pass

    class SubFrame(Frame):
        pass

    B.proxy_bias_metric("demographic_parity", Frame)(lambda **kw: 0.42)
    assert B.demographic_parity(data=Frame(), pred="p") == B.BiasMetric("demographic_parity", 0.42)
    assert B.demographic_parity(data=None, pred=Frame()).value == 0.42
    assert B.demographic_parity(data=SubFrame(), pred=[1, 1], positive_outcome_label=1).value == 1.0

    @B.bias_metric
    def mine(**kw):
        return 0.1

    assert B.BIAS_METRICS_REGISTRY[-1] is mine and mine(pred=[1]) == B.BiasMetric("mine", 0.1)
    B.reset_bias_metric_registry()
    assert len(B.BIAS_METRICS_REGISTRY) == 6 and B.demographic_parity(data=Frame()).value == 0.42
