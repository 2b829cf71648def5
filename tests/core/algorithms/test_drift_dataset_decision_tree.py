import math

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.algorithms import QuorDriftDecisionTreeDataset as DD
from quor_lumbrel.core.algorithms.abstract_dataset_decision_tree import TreeNode
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
from quor_lumbrel.core.measures import DriftMeasure

G = ["a"] * 50 + ["b"] * 50
X = pd.DataFrame({"g": G, "v": (["p"] * 25 + ["q"] * 25) * 2})
Y = pd.DataFrame({"g": G, "v": ["p"] * 25 + ["q"] * 25 + ["p"] * 45 + ["q"] * 5})


def make(frame, **extra):
    features = frame.assign(age=range(len(frame)), t=[0, 1] * (len(frame) // 2), **extra)
    return SimpleDatasetBuilder.dataset(features=features, label="t", cat_col=[c for c in ("g", "v", "name")
                                                                                if c in features], register_creation=False)


def spy(ds):
    seen, fc, gsd = [], ds.filter_count, ds.get_segment_data
    ds.filter_count = lambda cond, seg: (seen.append(cond), fc(cond, seg))[1]
    ds.get_segment_data = lambda **k: (seen.append(k["mask"]), gsd(**k))[1]
    return seen


def test_end_to_end_and_side_conditions():
    b, c = make(X), make(Y)
    seen = spy(b)
    t = DD(base_dataset=b, comparison_dataset=c, score_feature="v", min_samples=10, split_on_features=["g"],
           is_categorical=True)
    t.build_decision_tree()
    assert math.isclose(t.nodes[0].score, 0.169459572077)
    [s] = t.get_segments(simplify=False).values()
    assert math.isclose(s.score, 0.878889830934) and s.number_of_samples == 50 and s.business_rule_or_mask is None
    seen.clear()
    r = t.score_split(anode=t.nodes[0], split_value="a", split_feature="g", split_symbol="==")
    assert r[0] == (50, 50) and r[1] is None and "`g` == 'a'" in seen and "`g` != 'a'" in seen
    assert not any(s.startswith("not ") for s in seen)
    seen.clear()
    r = t.score_split(anode=t.nodes[0], split_value=35.5, split_feature="age", split_symbol="<=")
    assert "`age` <= 35.5" in seen and "`age` > 35.5" in seen and r[0] == (36, 64)
    assert t.get_title() == "Feature [v] Drift RCA Decision Tree"
    assert not t.is_split_feature("v")


def test_deeper_conditions_carry_the_parent():
    b, c = make(X), make(Y)
    seen = spy(b)
    t = DD(b, c, "v", min_samples=2, is_categorical=True, max_depth=1)
    t.build_decision_tree()
    child = t.nodes[t.nodes[0].child_indices[0]]
    seen.clear()
    t.score_split(anode=child, split_value=10, split_feature="age", split_symbol="<=")
    assert child.x_mask + " and `age` <= 10" in seen and child.x_mask + " and `age` > 10" in seen


def test_values_with_quotes_stay_literals():
    names = ["it's", "a\\b"] * 50
    b, c = make(X.assign(name=names)), make(Y.assign(name=names))
    seen = spy(b)
    t = DD(b, c, "v", is_categorical=True, split_on_features=["name"])
    r = t.score_split(anode=_root(t), split_value="it's", split_feature="name", split_symbol="==")
    assert r[0] == (50, 50)
    assert "`name` == 'it\\'s'" in seen


def _root(t):
    return TreeNode(t.x, dataset_segment=t.dataset_segment)


class Fixed:
    def __init__(self, by_length):
        self.by_length = by_length

    def __call__(self, a, b, **kwargs):
        return DriftMeasure("fixed", self.by_length.get(len(a)))


NAN = float("nan")


def same(a, b):
    return a == b or (a != a and b != b)


@pytest.mark.parametrize("cut, min_samples, table, counts, sides, score", [
    (29, 10, {30: 0.1, 70: 0.9}, (30, 70), (0.1, 0.9), 0.9),
    (4, 10, {5: 9.0, 95: 0.2}, (5, 95), (None, 0.2), 0.2),      # a small left side is not scored
    (94, 10, {95: 0.3, 5: 9.0}, (95, 5), (0.3, None), 0.3),
    (4, 200, {5: 0.4, 95: None}, (5, 95), (0.4, None), 0.4),    # a side without a value gives way
    (4, 200, {5: 0.4, 95: NAN}, (5, 95), (0.4, NAN), 0.4),      # NaN never beats the left side
    (4, 200, {5: 0.4, 95: 0.4}, (5, 95), (0.4, 0.4), 0.4),
])
def test_side_scoring(cut, min_samples, table, counts, sides, score):
    t = DD(make(X), make(X), "v", measure=Fixed(table), min_samples=min_samples)
    r = t.score_split(anode=_root(t), split_value=cut + 0.5, split_feature="age", split_symbol="<=")
    assert r[0] == counts and r[1] is None
    assert all(same(a, b) for a, b in zip(r[2], sides)) and same(r[3], score)


def test_a_side_below_two_rows_is_not_scored():
    b, c = make(X), make(Y)
    t = DD(b, c, "v", min_samples=1, is_categorical=True)
    assert t.score_split(anode=_root(t), split_value=0.5, split_feature="age", split_symbol="<=") == \
        ((1, 99), None, (None, None), None)


def test_construction_errors():
    b = make(X)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'disjoint_mask'"):
        DD(b, b, "v", disjoint_mask=False)
    class Empty:
        number_of_samples = 0
        all_feature_names = feature_names = ["v"]

        def is_numerical(self, name):
            return False

    with pytest.raises(ValueError, match="The dataset has no data to use for drift calculation."):
        DD(Empty(), b, "v")


def test_max_tree_depth_limits_depth():
    rng = np.random.default_rng(3)
    frame = pd.DataFrame({"g": rng.choice(list("abc"), 200), "v": rng.choice(list("pq"), 200)})
    shifted = frame.assign(v=np.where(frame.g == "a", "p", frame.v))
    kw = dict(min_samples=20, threshold=50.0, is_categorical=True, split_on_features=["g", "age"])
    free, capped = DD(make(frame), make(shifted), "v", **kw), DD(make(frame), make(shifted), "v", max_tree_depth=1, **kw)
    free.build_decision_tree()
    capped.build_decision_tree()
    assert max(n.depth for n in free.nodes) > 1 and max(n.depth for n in capped.nodes) == 1
