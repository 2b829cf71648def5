"""Diversity metrics where a user has one item, or there is one user: no pair
to compare, so no similarity (never an infinite one)."""
import math

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics.pairwise import cosine_similarity

from quor_lumbrel.core.metrics.recommender import metrics as R


def D(users, items, scores):
    return pd.DataFrame({"user_id": users, "item_id": items, "score": scores})


# Features whose unit vectors do not add up to exactly 1 in floating point
# (|sum|^2 - 1 is +-1e-16 or 0 depending on the values).
META = pd.DataFrame({"item_id": ["A", "B", "C", "D"], "f1": [0.1, 1 / 3, 0.7, 1e-12],
                     "f2": [0.3, 2 / 3, 0.2, 3.0], "f3": [np.pi, 0.0, 1e300 ** 0.5, 1.0]})


def pair_mean(items):
    x = META.set_index("item_id").loc[items].to_numpy()
    s = cosine_similarity(x)
    return (s.sum() - np.trace(s)) / (len(x) * (len(x) - 1))


@pytest.mark.parametrize("single", ["A", "B", "C", "D"])
def test_a_user_with_one_item_adds_nothing_to_intra_list_similarity(single):
    pred = D([1, 1, 2, 2, 2, 3], ["A", "C", "B", "C", "D", single], [1.0] * 6)
    value = R.intra_list_similarity(pred=pred, item_metadata=META, k=3).value
    assert math.isfinite(value) and value == pytest.approx(np.mean([pair_mean(["A", "C"]), pair_mean(["B", "C", "D"])]))


@pytest.mark.parametrize("users, items", [([1], ["A"]), ([1, 2], ["B", "C"]), ([7, 8, 9], ["D", "A", "C"])])
def test_only_single_item_lists_give_nan(users, items):
    assert math.isnan(R.intra_list_similarity(pred=D(users, items, [1.0] * len(users)), item_metadata=META).value)


@pytest.mark.parametrize("items, scores", [(["A"], [1.0]), (["A", "B", "C"], [0.2, 0.3, 0.5]), (["D", "C"], [1.0, np.float32(2)])])
def test_personalisation_of_one_user_is_nan(items, scores):
    value = R.personalisation(pred=D([np.int64(4)] * len(items), items, scores), item_metadata=META, k=3).value
    assert math.isnan(value)


def test_personalisation_of_two_users_is_still_computed():
    value = R.personalisation(pred=D([1, 2], ["A", "B"], [1.0, 1.0]), item_metadata=META).value
    assert value == pytest.approx(1 - pair_mean(["A", "B"]))
