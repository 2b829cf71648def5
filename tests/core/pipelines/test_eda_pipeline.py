import logging
import math

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

from quor_lumbrel.core.datasets.pandas import SimplePandasDataset
from quor_lumbrel.core.pipelines import eda_pipeline as eda
from quor_lumbrel.core.store import Store

try:
    import quor_lumbrel.core.algorithms.eda_decisiontree  # noqa: F401
    HAS_TREE = True
except ImportError:
    HAS_TREE = False
needs_tree = pytest.mark.skipif(not HAS_TREE, reason="the EDA segment-search tree is not built yet")


def numpy_hellinger(a, b):
    a, b = np.asarray(a, object), np.asarray(b, object)
    members = set(a) | set(b)
    p = np.array([np.mean(a == m) for m in members])
    q = np.array([np.mean(b == m) for m in members])
    return math.sqrt(((np.sqrt(p) - np.sqrt(q)) ** 2).sum()) / math.sqrt(2)


@pytest.mark.parametrize("d1, d2, expected", [
    (list("aabb"), list("ab"), 0.0),
    (list("aaab"), list("ab"), 0.18459191128251448),
    (list("aab"), list("bc"), 0.769253995463226),
    (list("ab"), list("cd"), 1.0),
    ([], [], 0.0),
    ([1, 2, 2, True], np.array([2, 1]), None),
])
def test_hellinger_distance_values(d1, d2, expected):
    got = eda.calculate_hellinger_distance(d1, d2)
    assert got == pytest.approx(numpy_hellinger(d1, d2) if expected is None else expected)
    assert eda._SQRT2 == math.sqrt(2)


def test_empty_against_non_empty_fails():
    with pytest.raises(ZeroDivisionError):
        eda.calculate_hellinger_distance([], ["a"])
    with pytest.raises(ZeroDivisionError):
        eda.hellinger_distance(["a"], [])


def test_permutation_test():
    assert eda.hellinger_distance(list("abab"), list("abab")) == (0.0, 1.0)
    assert eda.hellinger_distance(list("aab"), list("abb"))[1] == 0.0  # whole-length subsets equal the parent
    assert len(eda.calculate_subset_distance_dist(list("ab"), list("a"), eda.calculate_hellinger_distance, 0)) == 0
    y = list("aaabbbcc") * 100
    np.random.seed(1)
    first = eda.hellinger_distance(y, list("aab") * 30)
    np.random.seed(1)
    assert eda.hellinger_distance(y, list("aab") * 30) == first
    assert round(first[1] * 1000) == first[1] * 1000 and 0 <= first[1] <= 1
    far = eda.hellinger_distance(y, ["c"] * 40)
    assert far[1] == 0.0 and eda.hellinger_distance(y, y[:400]) == (0.0, 1.0)


def test_null_distribution_with_another_statistic_uses_numpy_shuffles():
    parent = np.arange(10.0)
    stat = lambda a, b: float(np.mean(b))  # noqa: E731
    np.random.seed(3)
    got = eda.calculate_subset_distance_dist(parent, [0, 0, 0], stat, 5)
    np.random.seed(3)
    mask = np.zeros(10, bool)
    mask[:3] = True
    expected = []
    for _ in range(5):
        np.random.shuffle(mask)
        expected.append(parent[mask].mean())
    assert got.tolist() == expected
    # the library's own statistic, native, agrees with its numpy formulation on whole-length subsets
    native = eda.calculate_subset_distance_dist(list("aab"), list("xyz"), eda.calculate_hellinger_distance, 4)
    assert native.tolist() == [0.0] * 4


def dataset(categorical_target):
    rng = np.random.default_rng(0)
    n = 400
    group = rng.choice(["x", "y", "z"], n)
    age = rng.integers(18, 80, n)
    y = ((group == "z") & (rng.random(n) < .8)) | (rng.random(n) < .2)
    target = y.astype(int) if categorical_target else y * 3.0 + rng.normal(size=n)
    x = pd.DataFrame({"group": group, "age": age, "code": [str(v) for v in rng.integers(0, 5, n)]})
    return SimplePandasDataset(x_train=x, y_train=pd.Series(target, name="t"), feature_names=list(x),
                               categorical_features=["group", "code"], continuous_features=["age"], target_name="t",
                               target_categorical=categorical_target)


def test_pipeline_construction(caplog):
    with pytest.raises(ValueError, match="^A BiasEDAPipeline object needs a Dataset.$"):
        eda.BiasEDAPipeline()
    ds = dataset(True)
    features = ["group"]
    shared = Store()
    p = eda.BiasEDAPipeline(ds, store=shared, sensitive_features=features, random_seed=5, name="eda")
    features.append("age")
    assert p.sensitive_features == ["group"] and p.distance_metric is eda.hellinger_distance and p.TYPE == "EDA"
    assert shared.dataset is ds and p.store is shared and (p.significance_threshold, p.min_samples) == (0.05, 1)
    eda.BiasEDAPipeline(ds, store=shared, sensitive_features=[])
    assert shared.tags == ["Bias EDA pipeline"] * 2
    q = eda.BiasEDAPipeline(dataset(False))
    assert q.distance_metric is ks_2samp and list(q.sensitive_features) == ["group", "age", "code"]
    assert eda.BiasEDAPipeline(ds, distance_metric=ks_2samp).distance_metric is ks_2samp
    q.init_steps()
    (step,) = q.steps
    assert type(step) is eda.GetEDASegmentsStep and step.sensitive_features is q.sensitive_features
    s = eda.GetEDASegmentsStep()
    assert (s.distance_metric, s.significance_threshold, s.min_samples, s.simplify_segments) == (ks_2samp, .05, 1, True)
    with pytest.raises(AttributeError):
        q.get_EDA_summary()


@needs_tree
@pytest.mark.parametrize("categorical_target", [True, False])
def test_pipeline_run(categorical_target, caplog):
    caplog.set_level(logging.INFO)
    runs = []
    for _ in range(2):
        p = eda.BiasEDAPipeline(dataset(categorical_target), min_samples=20)
        p.run()
        runs.append(p.get_EDA_summary())
    summary = runs[0]
    assert list(summary.columns) == ["segment", "sample_size", "distance", "pvalue", "segment_mask"]
    assert summary.distance.is_monotonic_decreasing and (summary.pvalue < 0.05).all()
    assert summary.segment.str.contains("group").any() and summary.drop(columns="segment_mask").equals(
        runs[1].drop(columns="segment_mask"))
    assert p.get_segments() == [] and p.get_issues_output() == [] and p.get_EDA_summary() is not p.store.eda_summary
    assert "Running target distribution segment analysis." in caplog.messages
