import math

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.algorithms import QuorMetricDecisionTreeDataset as MD
from quor_lumbrel.core.calculation_handlers import proxy_calculation_for_type
from quor_lumbrel.core.datasets import SimpleDatasetBuilder


@pytest.fixture(scope="module")
def frame():
    rng = np.random.default_rng(1)
    df = pd.DataFrame({"a": rng.normal(size=300), "c": rng.choice(list("xyz"), 300)})
    df["t"] = ((df.a + rng.normal(scale=.5, size=300)) > 0).astype(int)
    return df


def dataset(df):
    return SimpleDatasetBuilder.dataset(features=df, label="t", cat_col=["c"], register_creation=False)


class Threshold:
    def __init__(self, cut):
        self.cut, self.calls = cut, []

    def predict(self, X):
        self.calls.append(len(X))
        return (np.asarray(X["a"]) > self.cut).astype(int)


def test_predicts_once_and_scores_from_the_cache(frame):
    ds = dataset(frame)
    m = Threshold(0.0)
    t = MD(ds, m, min_samples=10)
    assert m.calls == [ds.number_of_validation_samples]
    assert t.pred_label.startswith("prediction_") and len(t.pred_label) == 47
    t.build_decision_tree()
    assert len(m.calls) == 1 and ds.get_predictions_cache() is not None
    expected = np.mean(m.predict(ds.features_validation) == np.asarray(ds.target_validation))
    assert math.isclose(t.nodes[0].score, expected) and t.get_title() == "accuracy metric RCA Decision Tree"
    # every child's score is the metric on exactly the validation rows of its own condition
    for node in t.nodes[1:]:
        rows = ds.get_metric_calculation_params(mask=node.x_mask)[0]
        truth = np.asarray(ds.get_metric_calculation_params(mask=node.x_mask)[2])
        if node.score is not None:
            assert node.number_of_samples == len(rows)
            assert math.isclose(node.score, np.mean(m.predict(rows) == truth))


def test_two_trees_on_one_dataset_keep_their_own_predictions(frame):
    ds = dataset(frame)
    good, bad = Threshold(0.0), Threshold(5.0)
    first = MD(ds, good)
    second = MD(ds, bad)
    first.build_decision_tree()
    second.build_decision_tree()
    truth = np.asarray(ds.target_validation)
    assert math.isclose(first.nodes[0].score, np.mean(good.predict(ds.features_validation) == truth))
    assert math.isclose(second.nodes[0].score, np.mean(bad.predict(ds.features_validation) == truth))
    assert first.nodes[0].score != second.nodes[0].score


def test_errors(frame):
    ds = dataset(frame)
    with pytest.raises(ValueError, match="No model or model predictions provided in the config."):
        MD(ds, None)


def test_handler_branch_uses_the_handlers_frame(frame):
    class Marker:
        pass

    seen = []

    def handler(model, data, prediction_label, target_label, exclude_labels):
        seen.append((prediction_label, target_label, exclude_labels))
        out = data.copy()
        out["mine"] = model.predict(data)
        return out, "mine"

    proxy_calculation_for_type("predictions", Marker)(handler)

    class Fake:
        number_of_validation_samples = 3
        feature_names = all_feature_names = ["a"]
        features_validation = Marker()
        target_name = "t"

        def is_numerical(self, name):
            return True

        def get_metric_calculation_params(self, mask=""):
            return pd.DataFrame({"a": [1.0, -1.0, 2.0], "t": [1, 1, 1]}), None, "t", None

        def cache_predictions(self, frame, label, condition):
            self.cached = (frame, label, condition)

        def get_predictions_cache(self):
            return None

    fake = Fake()
    t = MD(fake, Threshold(0.0))
    assert t.pred_label == "mine" and fake.cached[1] == "mine" and fake.cached[2] == ""
    assert seen[0][0].startswith("prediction_") and seen[0][1:] == ("t", None)
