"""Individual-fairness kernels (src/kernels/neighbours.h) against a plain numpy computation."""
import math

import numpy as np
import pytest

import quor_lumbrel._toolkit_kernels as tk

RNG = np.random.default_rng(29)


def table(rows, k):
    return np.stack([RNG.choice(rows, size=k, replace=False) for _ in range(rows)])


@pytest.mark.parametrize("p", [
    RNG.normal(size=40),
    RNG.integers(0, 2, 40).astype(float),
    np.full(40, 0.5),  # every neighbour agrees: 1
    RNG.integers(0, 2, 40).astype(bool),
], ids=["normal", "labels", "constant", "bool"])
def test_neighbour_consistency_is_one_minus_the_mean_gap(p):
    nbr = table(40, 10)
    want = 1.0 - np.mean(np.abs(p.astype(float) - p.astype(float)[nbr].mean(axis=1)))
    assert tk.neighbour_consistency(p, nbr) == pytest.approx(want, rel=1e-12)


def test_neighbour_consistency_of_no_rows_is_nan_and_nan_values_carry():
    assert math.isnan(tk.neighbour_consistency(np.zeros(0), np.zeros((0, 3), dtype=np.int64)))
    p = np.array([0.0, np.nan, 1.0])
    assert math.isnan(tk.neighbour_consistency(p, np.array([[1], [2], [0]])))


def expected_share(neg, unpriv, priv, pos, nbr):
    rows = [i for i in range(len(nbr)) if neg[i] and unpriv[i]]
    if not rows:
        return math.nan
    return sum(any(priv[j] and pos[j] for j in nbr[i]) for i in rows) / len(rows)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_counterfactual_share_counts_rows_with_a_favoured_neighbour(seed):
    rng = np.random.default_rng(seed)
    pred = rng.integers(0, 2, 60)
    group = rng.integers(0, 2, 60)
    nbr = table(60, 5)
    masks = (pred == 0, group == 0, group == 1, pred == 1)
    got = tk.counterfactual_share(*[m.astype(np.uint8) for m in masks], nbr)
    assert got == pytest.approx(expected_share(*masks, nbr))


def test_counterfactual_share_without_qualifying_rows_is_nan():
    ones = np.ones(4)
    assert math.isnan(tk.counterfactual_share(np.zeros(4), ones, ones, ones, np.zeros((4, 2), dtype=np.int64)))


@pytest.mark.parametrize("call", [
    lambda: tk.neighbour_consistency(np.zeros(3), np.array([[0], [1], [7]])),
    lambda: tk.counterfactual_share(np.ones(2), np.ones(2), np.ones(2), np.ones(2), np.array([[0], [5]])),
], ids=["consistency", "counterfactual"])
def test_a_neighbour_outside_the_rows_is_an_index_error(call):
    with pytest.raises(IndexError):
        call()


@pytest.mark.parametrize("call", [
    lambda big: tk.neighbour_consistency(big["p"], big["nbr"]),
    lambda big: tk.counterfactual_share(big["m"], big["m"], big["m"], big["m"], big["nbr"]),
], ids=["consistency", "counterfactual"])
def test_kernels_let_other_threads_run(call, ran_beside):
    rows = 400_000
    big = {"p": RNG.normal(size=rows), "m": RNG.integers(0, 2, rows).astype(np.uint8),
           "nbr": RNG.integers(0, rows, size=(rows, 10))}
    assert ran_beside(lambda: call(big)) > 0
