import pickle
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_iris
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression

import quor_lumbrel.core.models as M
from quor_lumbrel.core.models.model import ClassifierProtocol, ScorerProtocol

UUID = r"[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"


@pytest.fixture(scope="module")
def iris():
    return load_iris(return_X_y=True)


class Fixed:
    """A model without score(): scoring goes through accuracy."""

    def fit(self, X, y):
        return self

    def predict(self, X):
        return np.zeros(len(X), int)


def test_package_names_and_protocols():
    assert M.__all__ == ["BaseModel", "DefaultLogisticRegression", "DefaultRandomForestClassifier", "Model",
                         "PrecalculatedModel"]
    assert isinstance(Fixed(), ClassifierProtocol) and not isinstance(Fixed(), ScorerProtocol)
    assert isinstance(M.BaseModel(), ScorerProtocol)


def test_random_forest_preset(iris):
    X, y = iris
    rf = M.DefaultRandomForestClassifier(n_estimators=5)
    p = rf.model_architecture.get_params()
    assert [p[k] for k in ("n_estimators", "min_samples_leaf", "max_features", "max_depth", "n_jobs", "oob_score",
                           "random_state")] == [100, 3, 0.5, 30, -1, False, 4]
    assert re.fullmatch("RandomForest_" + UUID, rf.model_label)
    with pytest.raises(ValueError, match="^Model not fitted$"):
        rf.predict(X)
    assert not rf.isfitted
    assert rf.fit(X, y) is rf and rf.isfitted and rf.has_model_fit_run
    ref = RandomForestClassifier(min_samples_leaf=3, max_features=0.5, max_depth=30, n_jobs=-1, random_state=4).fit(X, y)
    assert (rf.predict(X) == ref.predict(X)).all() and rf.score(X, y) == ref.score(X, y)
    lr = M.DefaultLogisticRegression("mine")
    assert lr.model_label == "mine" and lr.model_architecture.get_params()["max_iter"] == 1000
    with pytest.raises(TypeError):
        M.DefaultLogisticRegression(C=2)


def test_labels_are_unique_and_do_not_carry_the_host_node():
    import uuid
    labels = [M.BaseModel().model_label for _ in range(3)]
    assert len(set(labels)) == 3 and all(re.fullmatch("BaseModel_" + UUID, x) for x in labels)
    node = uuid.UUID(labels[0].split("_", 1)[1]).node
    assert node & 0x010000000000 and node != uuid.getnode()
    assert M.BaseModel(model_label="").model_label == ""


def test_user_model_presence(iris):
    X, y = iris
    m = M.Model(model_fitted=LogisticRegression(max_iter=1000).fit(X, y))
    assert m.isfitted and not m.has_model_fit_run and m.model_label.startswith("UserModel_")
    for bad in [(), ([], None), (None, None)]:
        with pytest.raises(ValueError, match="^model_architecture or model_fitted must be provided$"):
            M.Model(*bad)
    # an unfitted ensemble cannot tell its length; it is still a model
    forest = RandomForestClassifier(n_estimators=3, random_state=0)
    w = M.Model(forest)
    assert w.model_architecture is forest and not w.isfitted
    assert w.fit(X, y).model_fitted is forest and w.has_model_fit_run


def test_fit_failure_keeps_state(iris):
    X, y = iris

    class Broken(Fixed):
        def fit(self, X, y):
            raise RuntimeError("no")

    w = M.Model(Broken(), model_fitted=Fixed())
    with pytest.raises(RuntimeError):
        w.fit(X, y)
    assert w.isfitted and not w.has_model_fit_run


def test_scoring_paths(iris):
    X, y = iris
    with pytest.raises(ValueError, match=r"^Fit model before calculating the score\.$"):
        M.BaseModel().score(X, y)
    assert M.Model(model_fitted=Fixed()).score(X, y) == 50 / 150

    class Scorer(Fixed):
        def score(self, x, y):
            return 7.0

    assert M.Model(model_fitted=Scorer()).score(X, y) == 7.0
    inner = M.Model(model_fitted=Fixed())
    assert M.Model(model_fitted=inner).score(X, y) == 50 / 150


def test_wrappers_pickle_and_subclass(iris):
    X, y = iris

    class Mine(M.Model):
        NAME = "Mine"

    w = Mine(LogisticRegression(max_iter=500))
    assert w.model_label.startswith("Mine_")
    w2 = pickle.loads(pickle.dumps(M.DefaultLogisticRegression().fit(X, y)))
    assert type(w2) is M.DefaultLogisticRegression and w2.has_model_fit_run and w2.score(X, y) > 0.9


def test_precalculated_model():
    df = pd.DataFrame({"a": [1, 2, 2, 3], "b": ["x", "y", "y", "z"], "p": [0, 1, 0, 1]}, index=[7, 8, 9, 10])
    pm = M.PrecalculatedModel(df, "p")
    df.loc[7, "p"] = 9
    r = pm.predict(pd.DataFrame({"b": ["z", "y", "x"], "a": [3, 2, 1]}, index=[10, 11, 12]))
    assert r.tolist() == [1, 0, 0] and r.name == "p" and list(r.index) == [0, 1, 2]
    assert pm.isfitted and not pm.has_model_fit_run and pm.fit(None, None) is pm and pm.model_fitted is pm
    assert pm.model_label.startswith("Precalculated_")
    assert pm.score(pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}), [0, 1]) == 0.5
    assert pm.predict(np.array([[3, "z"], [1, "x"]], dtype=object)).tolist() == [1, 0]
    with pytest.raises(ValueError, match=r"^Attempt to predict for non-precalculated value\(s\)\.$"):
        pm.predict(pd.DataFrame({"a": [4], "b": ["q"]}))
    with pytest.raises(KeyError):
        pm.predict(pd.DataFrame({"c": [1]}))


def test_precalculated_missing_keys_match():
    pm = M.PrecalculatedModel(pd.DataFrame({"a": [1.0, np.nan], "p": [0, 1]}), "p")
    assert pm.predict(pd.DataFrame({"a": [np.nan, 1.0]})).tolist() == [1, 0]


def test_options_and_shared_model(iris):
    X, y = iris
    with pytest.raises(TypeError):
        M.BaseModel(LogisticRegression())          # options are keyword-only
    base = M.BaseModel()
    assert base.fit(X, y) is base and not base.isfitted and base.model_label.startswith("BaseModel_")
    shared = LogisticRegression(max_iter=1000)
    w = M.Model(shared, shared, "label")
    assert w.model_label == "label" and w.isfitted and not w.has_model_fit_run
    assert w.fit(X, y).model_fitted is shared and hasattr(shared, "coef_") and w.has_model_fit_run
