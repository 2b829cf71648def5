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


def test_side_scores_follow_the_rows_of_each_child():
    x = pd.DataFrame({"c": [1.0, 2, 3, 4, np.nan, np.nan]})
    y = pd.DataFrame({"l": [1, 1, 0, 0, 1, 1]})
    t = M(x, y, predictions=np.ones(6, int), continuous=["c"], min_samples=2)
    t.build_decision_tree()
    # "c > 2" holds rows 3 and 4 only, both wrong: accuracy 0; the rows without c are no part of it
    assert t.score_split(t.nodes[0], "c", np.less_equal, 2.0, "<=") == 1.0
    t.maximize = False
    assert t.score_split(t.nodes[0], "c", np.less_equal, 2.0, "<=") == 0.0
