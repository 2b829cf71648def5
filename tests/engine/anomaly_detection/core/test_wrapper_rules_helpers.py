import math

import numpy as np
import pytest
import scipy.stats as st

from quor_lumbrel.engine.anomaly_detection.core import wrapper_rules_helpers as h


# Literal element-by-element forms of the statistics: the thresholds of the
# feature reduction compare against these exact bits.
def ref_rank(a):
    order = np.argsort(a)
    ranks = np.empty(len(a))
    rank = 1.0
    ranks[order[0]] = rank
    for i in range(1, len(a)):
        if a[order[i]] != a[order[i - 1]]:
            rank += 1.0
        ranks[order[i]] = rank
    return ranks


def ref_pearson(x, y):
    n = len(x)
    mx = my = 0.0
    for i in range(n):
        mx += x[i]
        my += y[i]
    mx /= n
    my /= n
    num = sx = sy = 0.0
    for i in range(n):
        dx, dy = x[i] - mx, y[i] - my
        num += dx * dy
        sx += dx * dx
        sy += dy * dy
    den = math.sqrt(sx * sy)
    return 0.0 if den == 0.0 else num / den


def test_ranks_are_dense():
    assert h._rankdata(np.array([10, 20, 20, 30.0])).tolist() == [1, 2, 2, 3]
    assert h._rankdata(np.array([3, 1, 2])).tolist() == [3, 1, 2]
    assert h._rankdata(np.array([2, np.nan, 1])).tolist() == [2, 3, 1]
    with pytest.raises(IndexError):
        h._rankdata(np.array([]))


def test_spearman_uses_dense_ranks_and_never_nan():
    rho = h._spearman_corr(np.array([1, 1, 2, 3.0]), np.array([1, 2, 3, 4.0]))
    assert rho == 3.5 / 13.75**0.5
    assert h._pearson_corr(np.array([2, 2, 2.0]), np.array([1, 5, 3.0])) == 0.0
    assert h._spearman_corr(np.array([1.0]), np.array([7.0])) == 0.0
    with pytest.raises(ZeroDivisionError):
        h._pearson_corr(np.array([]), np.array([]))


def test_spearman_matrix_matches_the_literal_cells_bit_for_bit():
    rng = np.random.default_rng(3)
    data = np.column_stack([rng.integers(0, 5, 300), rng.normal(size=300), np.full(300, 2.0), rng.integers(0, 50, 300)])
    data[::7, 1] = np.nan
    got = h._spearman_corr_matrix(data)
    n = data.shape[1]
    want = np.array([[ref_pearson(ref_rank(data[:, i]), ref_rank(data[:, j])) for j in range(n)] for i in range(n)])
    assert got.dtype == np.float64 and got.shape == (n, n)
    assert np.array_equal(got, want)
    assert got[2].tolist() == [0.0, 0.0, 0.0, 0.0]
    X = np.random.default_rng(0).normal(size=(500, 6))
    dense = np.corrcoef(st.rankdata(X, method="dense", axis=0), rowvar=False)
    assert np.allclose(h._spearman_corr_matrix(X), dense, atol=1e-12)
    assert h._spearman_corr_matrix(np.empty((3, 0))).shape == (0, 0)
    with pytest.raises(IndexError):
        h._spearman_corr_matrix(np.array([1.0, 2.0]))


@pytest.mark.parametrize(
    "table, chi2, v",
    [
        ([[10, 0], [0, 10]], 20.0, 1.0),
        ([[10, 0, 0], [0, 5, 5]], 20.0, (17 / 18) ** 0.5),
        ([[5, 5], [0, 0]], 0.0, 0.0),
        ([[0, 0], [0, 0]], 0.0, 0.0),
        ([[1]], 0.0, 0.0),
    ],
)
def test_chi2_and_cramers_v(table, chi2, v):
    t = np.array(table)
    assert h._chi2_contingency(t) == chi2
    assert h._cramers_v(t) == pytest.approx(v, abs=1e-12)


def test_tables_must_be_two_dimensional():
    with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
        h._cramers_v(np.array([1, 2]))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        h._chi2_contingency(np.zeros((2, 2, 2)))


def test_kruskal_wallis_without_tie_correction():
    H, p = h._kruskal_wallis_test([np.array([1, 2, 3.0]), np.array([4, 5, 6.0])])
    assert H == 3.857142857142854 and p == pytest.approx(0.049535, abs=1e-6)
    H, p = h._kruskal_wallis_test([np.array([1, 1.0]), np.array([1, 2.0])])
    assert H == 0.5999999999999996 and p == pytest.approx(0.43858, abs=1e-5)
    assert all(math.isnan(x) for x in h._kruskal_wallis_test([np.array([1.0])]))
    assert all(math.isnan(x) for x in h._kruskal_wallis_test([np.array([1.0, 2]), np.array([])]))
    with pytest.raises(ZeroDivisionError):
        h._kruskal_wallis_test([np.array([]), np.array([])])


def test_kruskal_wallis_rank_sums_match_numpy_on_long_groups():
    rng = np.random.default_rng(5)
    groups = [rng.integers(0, 30, 400).astype(float), rng.integers(0, 30, 333).astype(float)]
    ranks = st.rankdata(np.concatenate(groups))
    N = len(ranks)
    ss = np.sum(ranks[:400]) ** 2 / 400 + np.sum(ranks[400:]) ** 2 / 333
    H = (12 / (N * (N + 1))) * ss - 3 * (N + 1)
    got_H, got_p = h._kruskal_wallis_test(groups)
    assert got_H == H
    assert got_p == 1 - st.chi2.cdf(H, 1)
