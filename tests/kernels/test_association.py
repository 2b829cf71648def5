"""Association kernels (src/kernels/association.h) against numpy, pandas and SciPy."""
import itertools
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import quor_lumbrel._toolkit_kernels as tk

RNG = np.random.default_rng(11)


def same(got, want, rel=1e-12):
    if math.isnan(want):
        return math.isnan(got)
    return got == pytest.approx(want, rel=rel, abs=1e-15)


@pytest.mark.parametrize("x, y", [
    (RNG.normal(size=50), RNG.normal(size=50)),
    (np.arange(10, dtype=float), np.arange(10, dtype=float) * -3 + 1),  # exactly -1
    (np.arange(10, dtype=float), np.arange(10, dtype=float) * 2),  # exactly 1
    (np.array([1.0, 2.0, 2.0, 3.0]), np.array([1.0, 1.0, 2.0, 2.0])),  # ties
    (np.arange(20, dtype=np.int64), np.arange(20, dtype=np.int32) % 3),
    (np.array([True, False, True, True]), np.array([1.0, 0.5, 2.0, 3.0])),
    (np.array([1.0, np.nan, 3.0]), np.array([1.0, 2.0, 3.0])),
    (np.array([1.0, np.inf, 3.0]), np.array([1.0, 2.0, 3.0])),
    (np.full(5, 2.0), np.arange(5, dtype=float)),  # no spread
    (np.array([1.0]), np.array([2.0])),
], ids=lambda v: str(v.dtype))
def test_pearson_matches_numpy_corrcoef(x, y):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        want = float(np.corrcoef(x.astype(float), y.astype(float))[0, 1])
    assert same(tk.pearson(x, y), want)


def test_pearson_of_no_values_is_nan():
    assert math.isnan(tk.pearson(np.array([]), np.array([])))


@pytest.mark.parametrize("table", [
    [[10, 20], [30, 40]],
    [[5, 0, 3], [0, 7, 1], [2, 2, 9]],
    [[1, 2, 3, 4, 5]] * 1 + [[5, 4, 3, 2, 1]],
    [[100, 0], [0, 100]],  # perfect association: 1
    [[10, 10], [10, 10]],  # none: 0
])
def test_cramers_v_matches_scipy_without_correction(table):
    table = np.array(table)
    want = stats.contingency.association(table, method="cramer", correction=False)
    assert same(tk.cramers_v(table), want)
    assert same(tk.cramers_v(table.astype(np.int32)), want)


def test_cramers_v_of_one_row_is_not_a_number():
    assert not math.isfinite(tk.cramers_v(np.array([[1.0, 2.0]])))


@pytest.mark.parametrize("x, y", [
    ([0, 1, 0, 2, 1], [1, 1, 0, 0, 1]),
    ([2, 2, 0, -1, 1], [0, -1, 1, 1, 0]),  # negative codes are missing values
    ([0, 1, 2], [-1, -1, -1]),  # every pair missing
    ([], []),
    (RNG.integers(0, 4, 500), RNG.integers(0, 6, 500)),
], ids=lambda v: str(len(v)))
def test_count_table_matches_crosstab_in_order_of_first_appearance(x, y):
    x, y = np.asarray(x, dtype=np.int64), np.asarray(y, dtype=np.int64)
    keep = (x >= 0) & (y >= 0)
    xs, ys = pd.Series(x[keep]), pd.Series(y[keep])
    want = pd.crosstab(xs, ys).reindex(index=xs.unique(), columns=ys.unique()).to_numpy(dtype=float)
    got = tk.count_table(x, y)
    assert got.shape == (len(xs.unique()), len(ys.unique()))
    assert got.tolist() == want.reshape(got.shape).tolist()


@pytest.mark.parametrize("a, b", [
    (RNG.normal(size=30), RNG.normal(size=25) + 0.5),
    ([1.0, 2.0, 2.0, 3.0], [2.0, 2.0, 4.0]),  # ties across the groups
    ([5.0], [1.0, 9.0]),
    ([1.0, 1.0], [1.0, 1.0]),
    ([-np.inf, 0.0, np.inf], [0.0, 1.0]),
    (np.arange(10, dtype=np.int64), np.arange(5, 15, dtype=np.int16)),
    ([True, False, True], [False, False]),
], ids=lambda v: str(len(v)))
def test_mann_whitney_u_is_scipys_u_of_the_first_sample(a, b):
    a, b = np.asarray(a), np.asarray(b)
    want = stats.mannwhitneyu(a.astype(float), b.astype(float), method="asymptotic").statistic
    assert tk.mann_whitney_u(a, b) == want


def test_mann_whitney_u_with_nan_is_nan():
    assert math.isnan(tk.mann_whitney_u(np.array([1.0, np.nan]), np.array([2.0])))


def groups_of(y, g):
    return [y[g == k] for k in range(g.max() + 1)]


@pytest.mark.parametrize("y, g", [
    (RNG.normal(size=60), RNG.integers(0, 3, 60)),
    (np.array([1.0, 2, 2, 3, 3, 3, 4, 5]), np.array([0, 0, 1, 1, 2, 2, 0, 1])),  # ties
    (np.arange(12, dtype=np.int64), np.repeat([0, 1, 2], 4)),
    (np.array([1.0, -np.inf, 3.0, np.inf]), np.array([0, 1, 0, 1])),
    (RNG.integers(0, 3, 40).astype(float), RNG.integers(0, 2, 40)),  # heavy ties
], ids=lambda v: str(len(v)))
def test_kruskal_h_matches_scipy(y, g):
    assert same(tk.kruskal_h(y, g), stats.kruskal(*groups_of(y.astype(float), g)).statistic)


def test_kruskal_h_leaves_out_rows_in_no_group_and_is_nan_with_nan():
    y, g = np.array([1.0, 2.0, 3.0, 4.0, 99.0]), np.array([0, 0, 1, 1, -1])
    assert same(tk.kruskal_h(y, g), stats.kruskal([1.0, 2.0], [3.0, 4.0]).statistic)
    assert math.isnan(tk.kruskal_h(np.array([1.0, np.nan, 3.0]), np.array([0, 1, 1])))


def expected_rank_biserial(g, y):
    best, first = 0.0, True
    for a, b in itertools.combinations(range(g.max() + 1), 2):
        ya, yb = y[g == a], y[g == b]
        u = np.nan if np.isnan(ya).any() or np.isnan(yb).any() else stats.mannwhitneyu(ya, yb).statistic
        value = 2.0 * u / (len(ya) * len(yb)) - 1.0
        if first or abs(value) > abs(best):
            best = value
        first = False
    return best


@pytest.mark.parametrize("g, y", [
    (RNG.integers(0, 2, 40), RNG.normal(size=40)),
    (RNG.integers(0, 4, 80), RNG.normal(size=80)),
    (np.array([0, 0, 1, 1, 2, 2]), np.array([1.0, 2.0, 3.0, 4.0, 0.0, 9.0])),
    (np.array([0, 1, 0, 1]), np.array([1.0, 1.0, 1.0, 1.0])),  # all tied: 0
], ids=lambda v: str(len(v)))
def test_rank_biserial_takes_the_pair_of_largest_magnitude(g, y):
    assert same(tk.rank_biserial(g, y), expected_rank_biserial(g, y))


def test_rank_biserial_with_one_group_is_zero():
    assert tk.rank_biserial(np.zeros(5, dtype=np.int64), np.arange(5.0)) == 0.0


@pytest.mark.parametrize("call", [
    lambda big: tk.pearson(big["x"], big["y"]),
    lambda big: tk.kruskal_h(big["x"], big["g"]),
    lambda big: tk.rank_biserial(big["g"], big["x"]),
    lambda big: tk.count_table(big["g"], big["g"]),
], ids=["pearson", "kruskal_h", "rank_biserial", "count_table"])
def test_kernels_let_other_threads_run(call, ran_beside):
    big = {"x": RNG.normal(size=2_000_000), "y": RNG.normal(size=2_000_000), "g": RNG.integers(0, 3, 2_000_000)}
    assert ran_beside(lambda: call(big)) > 0


@pytest.mark.parametrize("name, args", [
    ("pearsons", lambda big: (big["x"], big["y"])),
    ("rankbiserial", lambda big: (big["g"], big["x"])),
    ("epsilonSquare", lambda big: (big["g"], big["x"])),
    ("cramersv", lambda big: (big["g"], big["h"])),
])
def test_measures_let_other_threads_run_on_large_columns(name, args, ran_beside):
    from quor_lumbrel.core.measures import measures
    big = {"x": RNG.normal(size=2_000_000), "y": RNG.normal(size=2_000_000), "g": RNG.integers(0, 3, 2_000_000),
           "h": RNG.integers(0, 4, 2_000_000)}
    assert ran_beside(lambda: getattr(measures, name)(*args(big))) > 0
