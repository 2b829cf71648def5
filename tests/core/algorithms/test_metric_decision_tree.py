import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.algorithms import QuorMetricDecisionTreePandas as M
from quor_lumbrel.core.metrics.accuracy.metrics import accuracy
from quor_lumbrel.core.models.model import Model
from sklearn.tree import DecisionTreeClassifier

from .conftest import same_tree

X = pd.DataFrame({"g": list("aaaabbbb"), "s": list("ppuuppuu")})
Y = pd.DataFrame({"l": [1] * 8})
PRED = np.array([1, 1, 1, 0, 1, 1, 1, 0])


class Spy:
    def __init__(self):
        self.calls = []

    def predict(self, X):
        self.calls.append(np.shape(X))
        return np.ones(len(X), int)


def test_predictions_come_once_from_the_model_or_as_given():
    with pytest.raises(ValueError, match="^No model or model predictions provided in the config.$"):
        M(X, Y)
    m = Spy()
    M(X, Y, model=m, predictions=PRED)
    assert m.calls == []
    t = M(X, Y, model=m, categorical=["g", "s"], threshold=2.0)
    t.build_decision_tree()
    assert m.calls == [(8, 2)] and len(t.nodes) > 1
    with pytest.raises(ValueError, match="Model not fitted"):
        M(X, Y, model=Model(model_architecture=DecisionTreeClassifier()))


def test_scores_against_numpy():
    t = M(X, Y, predictions=PRED, categorical=["g", "s"], threshold=0.9)
    t.build_decision_tree()
    assert t.nodes[0].score == 0.75 and t.get_title() == "accuracy metric RCA Decision Tree"
    t = M(X, Y, predictions=PRED, protected=X.s.to_numpy(), use_metric_diff=True, categorical=["g", "s"],
          privileged="p", unprivileged="u", threshold=0.9)
    t.build_decision_tree()
    assert t.nodes[0].score == 0.5


def test_config_keys_reach_the_metric_and_labels_come_from_the_first_column():
    seen = []

    def recall_like(**kw):
        seen.append(kw)
        return accuracy(**kw)

    recall_like.__name__ = "recall_like"
    y = pd.DataFrame({"l": [1] * 8, "other": [0] * 8})
    t = M(X, y, metric=recall_like, predictions=PRED, categorical=["g", "s"], positive_outcome_label=None,
          privileged="p")
    t.build_decision_tree()
    kw = seen[0]
    assert set(kw) == {"data", "pred", "label", "positive_outcome_label", "privileged"}
    assert kw["positive_outcome_label"] is None and list(kw["label"]) == [1] * 8
    assert t.get_title() == "recall_like metric RCA Decision Tree"


def test_memos_are_per_tree():
    a = M(X, Y, predictions=PRED, categorical=["g", "s"])
    b = M(X, Y, predictions=1 - PRED, categorical=["g", "s"])
    a.build_decision_tree()
    b.build_decision_tree()
    assert a.nodes[0].score == 0.75 and b.nodes[0].score == 0.25
    assert list(a.get_predictions(a.nodes[0])) == list(PRED)


@pytest.mark.parametrize("diff", [False, True])
@pytest.mark.parametrize("maximize", [True, False])
@pytest.mark.parametrize("min_samples", [2, 40])
def test_sweep_matches_the_hook(hooked, diff, maximize, min_samples):
    rng = np.random.default_rng(5)
    n = 300
    x = pd.DataFrame({"sex": rng.integers(0, 2, n), "age": rng.normal(40, 10, n).round(), "c": rng.choice(list("abc"), n)})
    x.loc[rng.choice(n, 15), "age"] = np.nan
    y = pd.DataFrame({"o": rng.integers(0, 2, n)})
    pred = np.where(x.age.fillna(0) > 45, 1, rng.integers(0, 2, n))
    extra = dict(protected=x.sex.to_numpy(), use_metric_diff=True, privileged=1, unprivileged=0) if diff else {}
    kw = dict(predictions=pred, categorical=["sex", "c"], continuous=["age"], maximize=maximize, threshold=0.5,
              min_samples=min_samples, find_most_granular=True, max_depth=4, **extra)
    a, b = M(x, y, **kw), hooked(M)(x, y, **kw)
    a.build_decision_tree()
    b.build_decision_tree()
    assert len(a.nodes) > 3
    same_tree(a, b)


RATE_METRICS = ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
                "equal_opportunity", "individual_fairness_cf"]


@pytest.mark.parametrize("name", RATE_METRICS)
@pytest.mark.parametrize("labels", [dict(positive_outcome_label=1, negative_outcome_label=0),
                                    dict(positive_outcome_label=True, negative_outcome_label=0.0),
                                    dict(positive_outcome_label=None, negative_outcome_label=None)])
@pytest.mark.parametrize("diff", [False, True])
def test_rate_metric_sweep_matches_the_hook(hooked, name, labels, diff):
    # Every rate metric of the library scores all candidates of a column in one pass: the same tree,
    # split values and scores as the per-candidate hook, with the group difference and without,
    # with missing split values and with outcome labels missing or given as a flag or a float.
    from quor_lumbrel.core.metrics.accuracy import metrics as accuracy_metrics
    from quor_lumbrel.core.metrics.bias import metrics as bias_metrics

    metric = getattr(accuracy_metrics, name, None) or getattr(bias_metrics, name)
    if name == "individual_fairness_cf" and not diff:
        pytest.skip("the counterfactual metric is scored only as a group difference")
    rng = np.random.default_rng(11)
    n = 400
    x = pd.DataFrame({"sex": rng.integers(0, 2, n), "age": rng.normal(40, 10, n).round(), "c": rng.integers(0, 4, n)})
    x.loc[rng.choice(n, 15), "age"] = np.nan
    y = pd.DataFrame({"o": rng.integers(0, 2, n)})
    pred = np.where((x.age.fillna(0) > 45) & (x.sex == 0), 1, rng.integers(0, 2, n))
    extra = dict(protected=x.sex.to_numpy(), use_metric_diff=True, privileged=1, unprivileged=0) if diff else {}
    kw = dict(metric=metric, predictions=pred, categorical=["sex", "c"], continuous=["age"], maximize=True,
              threshold=-2.0, min_samples=20, max_depth=3, **labels, **extra)
    a, b = M(x, y, **kw), hooked(M)(x, y, **kw)
    a.build_decision_tree()
    b.build_decision_tree()
    same_tree(a, b, rel=0)
    root = a.nodes[0]
    for feature, symbol, split in (("age", "<=", np.less_equal), ("c", "==", np.equal)):
        values = a.get_x_masked_feature(root, feature)
        cands = np.array([35.0, 40.0, 47.0]) if feature == "age" else np.arange(4.0)
        got = a._score_candidates(root, feature, values, cands, symbol)
        assert got is not None
        want = [a.score_split(root, feature, split, c, symbol) for c in cands]
        for g, w in zip(got, want):
            assert (g is None and w is None) or (g != g and w != w) or g == w


def test_a_registered_metric_handler_keeps_the_per_candidate_call(keep):
    # A handler registered for arrays stands in for the library's metric: the one-pass sweep steps aside.
    from quor_lumbrel.core.metrics.bias import metrics as bias_metrics

    calls = []
    registry = keep(getattr(bias_metrics, "__BIAS_METRIC_HANDLER_REGISTRY"))

    def handler(pred, positive_outcome_label=None, **kw):
        calls.append(len(pred))
        return 0.5

    bias_metrics.proxy_bias_metric("demographic_parity", np.ndarray)(handler)
    assert registry
    x = pd.DataFrame({"sex": np.arange(40) % 2, "c": np.arange(40) % 4})
    t = M(x, pd.DataFrame({"o": np.ones(40, int)}), metric=bias_metrics.demographic_parity,
          predictions=np.ones(40, int), protected=x.sex.to_numpy(), use_metric_diff=True, privileged=1, unprivileged=0,
          positive_outcome_label=1, categorical=["sex", "c"], min_samples=2)
    assert t._score_candidates(_root(t), "c", x.c.to_numpy(), np.arange(4.0), "==") is None
    t.build_decision_tree()
    assert calls


def _root(t):
    from quor_lumbrel.core.algorithms.abstract_decision_tree import TreeNode

    return TreeNode(x_mask=np.ones(t.number_of_samples, bool))


def test_side_scores_follow_the_rows_of_each_child():
    x = pd.DataFrame({"c": [1.0, 2, 3, 4, np.nan, np.nan]})
    y = pd.DataFrame({"l": [1, 1, 0, 0, 1, 1]})
    t = M(x, y, predictions=np.ones(6, int), continuous=["c"], min_samples=2)
    t.build_decision_tree()
    # "c > 2" holds rows 3 and 4 only, both wrong: accuracy 0; the rows without c are no part of it
    assert t.score_split(t.nodes[0], "c", np.less_equal, 2.0, "<=") == 1.0
    t.maximize = False
    assert t.score_split(t.nodes[0], "c", np.less_equal, 2.0, "<=") == 0.0


@pytest.mark.parametrize("name", ["accuracy", "true_pos_rate", "demographic_parity", "equal_opportunity"])
@pytest.mark.parametrize("maximize", [True, False])
def test_text_category_of_many_values_sweeps_as_the_hook_scores(hooked, name, maximize):
    # An id-like text column (120 values, a few rows each, None and NaN among them) is scored in one
    # pass per node, each value against the rest of the node: the same tree and scores as one
    # metric call per side.
    from quor_lumbrel.core.metrics.accuracy import metrics as accuracy_metrics
    from quor_lumbrel.core.metrics.bias import metrics as bias_metrics

    metric = getattr(accuracy_metrics, name, None) or getattr(bias_metrics, name)
    diff = name not in ("accuracy", "true_pos_rate")
    rng = np.random.default_rng(9)
    n = 500
    ids = np.array([f"u{k:03d}" for k in range(120)], dtype=object)[rng.integers(0, 120, n)]
    ids[rng.choice(n, 6, replace=False)] = None
    ids[rng.choice(n, 6, replace=False)] = np.nan
    x = pd.DataFrame({"id": ids, "kind": rng.choice(["a", "b", "c"], n), "v": rng.normal(size=n)})
    y = pd.DataFrame({"o": rng.integers(0, 2, n)})
    pred = np.where(np.isin(ids, ["u000", "u001", "u002"]) | (rng.random(n) < 0.2), 1 - y.o, y.o)
    extra = dict(protected=rng.integers(0, 2, n), use_metric_diff=True, privileged=1, unprivileged=0) if diff else {}
    kw = dict(metric=metric, predictions=pred, categorical=["id", "kind"], continuous=["v"], maximize=maximize,
              threshold=2.0 if maximize else -2.0, min_samples=10, max_depth=3, positive_outcome_label=1,
              negative_outcome_label=0, **extra)
    a, b = M(x, y, **kw), hooked(M)(x, y, **kw)
    root = a.nodes[0] if a.nodes else _root(a)
    values = a.get_x_masked_feature(root, "id")
    cands = np.array(sorted(set(v for v in ids if isinstance(v, str))), dtype=object)
    got = a._score_candidates(root, "id", values, cands, "==")
    assert got is not None and len(got) == len(cands)
    want = [a.score_split(root, "id", np.equal, c, "==") for c in cands]
    for g, w in zip(got, want):
        assert (g is None and w is None) or (g != g and w != w) or g == w
    a.build_decision_tree()
    b.build_decision_tree()
    assert len(a.nodes) > 3
    same_tree(a, b, rel=0)
