"""The drift tree's KS and bin-count kernels (src/kernels/drift_ks.h) against SciPy and NumPy.

`quor_lumbrel._toolkit_tree_kernels` hands NumPy arrays to the kernels through the same
glue the tree uses: base values `x` and comparison values `y` of a node, each with its
split column, and the candidates of that column.
"""
import math
import warnings

import numpy as np
import pytest
from scipy import stats
from scipy.stats._stats_py import _ks_2samp_prob

import quor_lumbrel._toolkit_kernels as kernels
import quor_lumbrel._toolkit_tree_kernels as tk

NAN, INF = np.nan, np.inf
RNG = np.random.default_rng(11)


def side_rows(split, cand, continuous, left):
    split = np.asarray(split, float)
    if continuous:
        return split <= cand if left else split > cand  # a missing value is on neither side
    return split == cand if left else ~(split == cand)


def present(v):
    v = np.asarray(v, float)
    return v[~np.isnan(v)]


def scipy_p(y, x):
    """The measure's p-value of one side: SciPy's default test, comparison values first."""
    if len(y) == 0 or len(x) == 0:
        return NAN
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return float(stats.ks_2samp(y, x).pvalue)


def choose(left, right, nl, nr, m, larger):
    both = (nl >= m and nr >= m) or (nl < m and nr < m)
    if both:
        if left is None:
            return right
        if right is None:
            return left
        return right if (right > left if larger else right < left) else left
    return left if nl >= m else right


def expected_scores(x, y, xs, ys, cands, continuous, m, larger):
    out = []
    for c in cands:
        sides = []
        counts = []
        for left in (True, False):
            rx, ry = side_rows(xs, c, continuous, left), side_rows(ys, c, continuous, left)
            counts.append(int(rx.sum()))
            sides.append((present(np.asarray(y, float)[ry]), present(np.asarray(x, float)[rx])))
        nl, nr = counts
        if nl < 2 or nr < 2:
            out.append(None)
            continue
        both = (nl >= m and nr >= m) or (nl < m and nr < m)
        vals = [scipy_p(*sides[j]) if both or (j == 0) == (nl >= m) else None for j in (0, 1)]
        out.append(choose(vals[0], vals[1], nl, nr, m, larger))
    return out


def node(n_x, n_y, shift=0.0, ties=None, missing=0.0, seed=0):
    """A node: score values and a split column for base and comparison rows."""
    rng = np.random.default_rng(seed)
    x, y = rng.normal(size=n_x), rng.normal(size=n_y)
    xs, ys = rng.normal(size=n_x), rng.normal(size=n_y)
    y = y + shift * (ys > 0)  # the comparison drifts where its split value is positive
    if ties:
        x, y = np.round(x * ties) / ties, np.round(y * ties) / ties
    if missing:
        x[rng.random(n_x) < missing] = NAN
        y[rng.random(n_y) < missing] = NAN
        xs[rng.random(n_x) < missing] = NAN
    return x, y, xs, ys


def cuts(xs, k):
    return np.unique(np.quantile(present(xs), np.linspace(0.05, 0.95, k)))


NODES = {
    "small, unequal sizes": node(30, 45, shift=0.8),
    "tiny": node(4, 3, shift=1.0, seed=1),
    "equal sizes": node(200, 200, shift=0.6, seed=2),
    "heavy ties": node(300, 260, shift=0.5, ties=2, seed=3),
    "missing values": node(250, 300, shift=0.7, missing=0.1, seed=4),
    "no drift": node(400, 380, seed=5),
    "far apart": node(600, 500, shift=4.0, seed=6),
}


def check_side_statistics(x, y, xs, ys, cands, continuous, m):
    """Every measured side's sizes and statistic are SciPy's; gives the number of sides measured."""
    slots, d, n1, n2 = tk.ks_sides(x, y, xs, ys, cands, continuous, m)
    assert len(slots) == len(cands)
    measured = 0
    for c, slot in zip(cands, slots):
        for left, at in zip((True, False), slot):
            if at < 0:
                continue
            yv = present(np.asarray(y, float)[side_rows(ys, c, continuous, left)])
            xv = present(np.asarray(x, float)[side_rows(xs, c, continuous, left)])
            assert (n1[at], n2[at]) == (len(yv), len(xv))
            assert d[at] == stats.ks_2samp(yv, xv).statistic, (c, left)
            measured += 1
    return measured


@pytest.mark.parametrize("name", list(NODES))
@pytest.mark.parametrize("continuous", [True, False])
@pytest.mark.parametrize("m", [2, 60])
def test_side_statistics_equal_scipys(name, continuous, m):
    x, y, xs, ys = NODES[name]
    if continuous:
        cands = cuts(xs, 6)
    else:  # categories: the split values rounded to a few levels
        xs, ys = np.round(xs), np.round(ys)
        cands = np.unique(present(xs))
    check_side_statistics(x, y, xs, ys, cands, continuous, m)


# Candidates are measured several at a time: counts of candidates below, at and
# above one such group and across several, of continuous and category splits.
@pytest.mark.parametrize("name", ["heavy ties", "missing values", "far apart", "tiny"])
@pytest.mark.parametrize("continuous", [True, False])
@pytest.mark.parametrize("count", [1, 7, 8, 9, 17, 40])
def test_side_statistics_of_any_number_of_candidates_equal_scipys(name, continuous, count):
    x, y, xs, ys = NODES[name]
    if continuous:
        cands = np.unique(np.quantile(present(xs), np.linspace(0.02, 0.98, count)))
    else:  # categories: the split values in `count` + 1 levels, the last one left out of the candidates
        levels = np.linspace(present(xs).min(), present(xs).max(), count + 3)[1:-1]
        xs, ys = levels[np.abs(np.subtract.outer(np.nan_to_num(xs), levels)).argmin(1)], levels[
            np.abs(np.subtract.outer(ys, levels)).argmin(1)]
        cands = np.unique(xs)[:count]
    assert check_side_statistics(x, y, xs, ys, cands, continuous, 2) > 0 or name == "tiny"


@pytest.mark.parametrize("name", list(NODES))
@pytest.mark.parametrize("m", [2, 60])
@pytest.mark.parametrize("larger", [False, True])
def test_every_scored_candidate_equals_scipys_p_value(name, m, larger):
    x, y, xs, ys = NODES[name]
    cands = cuts(xs, 7)
    want = expected_scores(x, y, xs, ys, cands, True, m, larger)
    got = tk.ks_split_scores(x, y, xs, ys, cands, True, m, larger, False)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert (g is None) == (w is None)
        if w is not None:
            assert (math.isnan(g) and math.isnan(w)) or g == pytest.approx(w, rel=1e-12, abs=0)


def check_search(got, want):
    """The smallest-first search: the smallest p-value found, every candidate it passes
    over strictly above it, every scored one equal to SciPy's."""
    assert len(got) == len(want)
    values = [w for w in want if w is not None and not math.isnan(w)]
    best = min(values) if values else None
    for g, w in zip(got, want):
        if g is None:
            assert w is None or (best is not None and w > best)
        else:
            assert (math.isnan(g) and math.isnan(w)) or g == pytest.approx(w, rel=1e-12, abs=0)
    if best is not None:
        assert best in [g for g in got if g is not None] or min(g for g in got if g is not None) == pytest.approx(
            best, rel=1e-12, abs=0)


@pytest.mark.parametrize("name", list(NODES))
@pytest.mark.parametrize("continuous", [True, False])
def test_smallest_first_search_keeps_the_best_and_passes_over_only_larger_values(name, continuous):
    x, y, xs, ys = NODES[name]
    if continuous:
        cands = cuts(xs, 12)  # neighbouring cuts: near-ties, counts stop at their limits
    else:
        xs, ys = np.round(xs * 2), np.round(ys * 2)
        cands = np.unique(present(xs))
    want = expected_scores(x, y, xs, ys, cands, continuous, 2, False)
    check_search(tk.ks_split_scores(x, y, xs, ys, cands, continuous, 2, False, True), want)


def test_sides_of_more_than_ten_thousand_values_take_scipys_automatic_p_value():
    # the root's right sides hold over 10,000 base values: SciPy's asymptotic distribution
    x, y, xs, ys = node(10_400, 240, shift=0.6, seed=7)
    cands = np.array([-1.5, -0.2, 1.8])
    want = expected_scores(x, y, xs, ys, cands, True, 2, False)
    got = tk.ks_split_scores(x, y, xs, ys, cands, True, 2, False, False)
    for g, w in zip(got, want):
        assert g == pytest.approx(w, rel=1e-12, abs=0)
    check_search(tk.ks_split_scores(x, y, xs, ys, cands, True, 2, False, True), want)


def many_valued_node(seed, values=120, n_x=700, n_y=650, ties=True, missing=0.03, singles=15, equal_sizes=False):
    """A node split by a category of many small values: category codes drawn evenly; `singles` codes of
    one base row each (never scored), half of them with one comparison row too; as many codes of two
    base rows and one comparison row; some split values missing (those rows are on the right side of
    every candidate), some score values missing, ties in the scores, and a shift of the comparison in a
    tenth of the codes."""
    rng = np.random.default_rng(seed)
    if equal_sizes:
        n_y = n_x
    xs = rng.integers(0, values, n_x).astype(float)
    ys = rng.integers(0, values, n_y).astype(float)
    picked_x, picked_y = rng.permutation(n_x)[: 3 * singles], rng.permutation(n_y)[: 2 * singles]
    xs[picked_x[:singles]] = values + np.arange(singles)
    ys[picked_y[: singles // 2]] = values + np.arange(singles // 2)
    xs[picked_x[singles:]] = values + singles + np.repeat(np.arange(singles), 2)
    ys[picked_y[singles:]] = values + singles + np.arange(singles)
    xs[rng.random(n_x) < missing] = NAN
    ys[rng.random(n_y) < missing] = NAN
    x, y = rng.normal(size=n_x), rng.normal(size=n_y) + 0.8 * (ys < values // 10)
    if ties:
        x, y = np.round(x, 1), np.round(y, 1)
    x[rng.random(n_x) < missing] = NAN
    y[rng.random(n_y) < missing] = NAN
    cands = np.unique(np.concatenate([present(xs), present(ys)]))
    return x, y, xs, ys, cands


def ecdf_statistic(first, second):
    """The statistic as the kernels form it, brute force: at the end of every run of equal values of the
    two samples, each empirical distribution as count * (1 / n) (1 once complete), the larger of the two
    one-sided differences."""
    first, second = np.sort(first), np.sort(second)
    ends = np.unique(np.concatenate([first, second]))
    c1, c2 = np.searchsorted(first, ends, "right"), np.searchsorted(second, ends, "right")
    f1 = np.where(c1 == len(first), 1.0, c1 * (1.0 / len(first)))
    f2 = np.where(c2 == len(second), 1.0, c2 * (1.0 / len(second)))
    diff = f1 - f2
    minus = min(max(-diff.min(), 0.0), 1.0)
    return minus if minus > diff.max() else diff.max()


MANY_VALUED = {
    "ties and gaps": dict(seed=1),
    "no ties": dict(seed=2, ties=False),
    "equal sizes": dict(seed=3, equal_sizes=True),  # sides of equal sizes: many run ends tie exactly
    "coarse ties": dict(seed=4, values=40, n_x=300, n_y=280),
    "mostly one or two rows a value, no gaps": dict(seed=5, values=200, singles=40, missing=0.0, n_x=300, n_y=290),
}


@pytest.mark.parametrize("name", list(MANY_VALUED))
@pytest.mark.parametrize("m", [2, 5, 60])
def test_category_sides_by_runs_equal_a_brute_force_pass_and_scipys_statistic(name, m):
    """Each side's statistic of every candidate of a many-valued category, whichever way the kernel
    forms it (a pass over the node per few candidates, or from the runs between each candidate's own
    rows): the same doubles as the brute-force formula and as SciPy's ks_2samp."""
    x, y, xs, ys, cands = many_valued_node(**MANY_VALUED[name])
    got = {method: tk.ks_sides(x, y, xs, ys, cands, False, m, method) for method in ("lanes", "runs", "auto")}
    assert got["runs"] == got["lanes"] and got["auto"] == got["lanes"]
    slots, d, n1, n2 = got["runs"]
    measured = 0
    for c, slot in zip(cands, slots):
        for left, at in zip((True, False), slot):
            if at < 0:
                continue
            yv = present(y[side_rows(ys, c, False, left)])
            xv = present(x[side_rows(xs, c, False, left)])
            assert (n1[at], n2[at]) == (len(yv), len(xv))
            assert d[at] == ecdf_statistic(yv, xv) == stats.ks_2samp(yv, xv).statistic, (c, left)
            measured += 1
    assert measured >= 20


@pytest.mark.parametrize("shift", [0.0, 0.3])
def test_category_sides_of_a_large_node_by_runs_equal_the_lanes_and_scipys_statistic(shift):
    # 80,000 rows and 1,500 categories of about 50 rows: the right sides' extremes are searched over every run
    # end of the node (values rounded to four places give some runs of ties), not only those near the node's own.
    rng = np.random.default_rng(17)
    n = 40_000
    x, y = np.round(rng.normal(0, 1, n), 4), np.round(rng.normal(shift, 1, n), 4)
    xs, ys = rng.integers(0, 1500, n).astype(float), rng.integers(0, 1500, n).astype(float)
    cands = np.arange(1500.0)
    want = tk.ks_sides(x, y, xs, ys, cands, False, 2, "lanes")
    assert tk.ks_sides(x, y, xs, ys, cands, False, 2, "runs") == want
    assert tk.ks_sides(x, y, xs, ys, cands, False, 2, "auto") == want
    slots, d = want[0], want[1]
    for c in cands[::150]:
        right = d[slots[int(c)][1]]
        assert right == stats.ks_2samp(y[ys != c], x[xs != c]).statistic, c


def test_category_sides_by_runs_with_a_category_of_most_rows():
    # one value holds most of the node: its right side is small, its left side most of the node
    x, y, xs, ys, _ = many_valued_node(6, values=30)
    xs[: 500], ys[: 450] = 0.0, 0.0
    cands = np.unique(np.concatenate([present(xs), present(ys)]))
    for m in (2, 300):
        want = tk.ks_sides(x, y, xs, ys, cands, False, m, "lanes")
        assert tk.ks_sides(x, y, xs, ys, cands, False, m, "runs") == want
        assert tk.ks_sides(x, y, xs, ys, cands, False, m, "auto") == want


def test_ks_sides_names_a_wrong_method():
    x, y, xs, ys, cands = many_valued_node(1, values=10, n_x=40, n_y=40, singles=5)
    with pytest.raises(ValueError, match="method"):
        tk.ks_sides(x, y, xs, ys, cands, False, 2, "fast")


@pytest.mark.parametrize("name", ["ties and gaps", "equal sizes"])
@pytest.mark.parametrize("m", [2, 5, 60])
@pytest.mark.parametrize("larger", [False, True])
def test_many_valued_category_scores_equal_scipys_p_values_either_way_of_the_search(name, m, larger):
    """The scores of every candidate (above: the largest p-value side, each one in full; below: the
    smallest-first search) are SciPy's p-values of the sides."""
    x, y, xs, ys, cands = many_valued_node(**MANY_VALUED[name])
    want = expected_scores(x, y, xs, ys, cands, False, m, larger)
    if larger:
        got = tk.ks_split_scores(x, y, xs, ys, cands, False, m, True, False)
        for g, w in zip(got, want):
            assert (g is None) == (w is None)
            if w is not None:
                assert (math.isnan(g) and math.isnan(w)) or g == pytest.approx(w, rel=1e-12, abs=0)
    else:
        check_search(tk.ks_split_scores(x, y, xs, ys, cands, False, m, False, True), want)


def scipys_automatic_p(d, n1, n2):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return float(_ks_2samp_prob(np.array([d]), np.array([n1]), np.array([n2]), "auto", 10_000, "two-sided")[0])


def asymptotic_statistics(n1, n2):
    """Statistics at and one step either side of every edge of SciPy's branches for
    samples of n1 and n2 values, and a spread between them."""
    big, small = max(n1, n2), min(n1, n2)
    n = round(big * small / (big + small))
    edges = [0.0, 0.5 / n, 1 / n, (n - 1) / n, 0.5, 1.0] + [math.sqrt(c / n) for c in (0.754693, 2.2, 4.0, 18.0, 370.0)]
    around = [e for at in edges for e in (np.nextafter(at, 0.0), at, np.nextafter(at, 1.0))]
    spread = list(np.linspace(0.0, 1.0, 41)) + list(np.linspace(0.0, 5.0 / math.sqrt(n), 41)[1:])
    return sorted({float(d) for d in around + spread if 0.0 <= d <= 1.0})


# (n1, n2, whether the effective size is at most 140, so Durbin's and Pomeranz's forms
# decide up to n d^2 = 4)
ASYMPTOTIC_SIZES = [(10_001, 1), (3, 10_001), (10_001, 141), (142, 10_050), (12_000, 145), (10_001, 10_001),
                    (30_000, 10_001), (10_001, 10_000), (250_000, 20_000), (1_000_000, 700)]


@pytest.mark.parametrize("n1, n2", ASYMPTOTIC_SIZES)
def test_asymptotic_p_value_is_scipys_to_the_bit_where_scipys_compiled_function_gives_it(n1, n2):
    """Over 10,000 values a side: the kernels' value where SciPy's is a constant or twice its
    compiled `smirnov`, the same bits; nothing where SciPy forms it in Python."""
    big, small = max(n1, n2), min(n1, n2)
    n = round(big * small / (big + small))
    for d in asymptotic_statistics(n1, n2):
        got, want = tk.ks_asymptotic_p(d, n1, n2), scipys_automatic_p(d, n1, n2)
        t = n * d
        constant = d <= 0.5 / n or d >= 1.0 or (n > 140 and t * d >= 370.0 and 1.0 < t < n - 1)
        compiled = 1.0 < t < n - 1 and (d >= 0.5 or t * d >= (4.0 if n <= 140 else 2.2))
        assert (got is not None) == (constant or compiled), (d, n1, n2)
        if got is not None:
            assert got == want and math.copysign(1.0, got) == math.copysign(1.0, want), (d, n1, n2)
            assert got == tk.ks_asymptotic_p(d, n2, n1)


@pytest.mark.parametrize("n1, n2", [(10_000, 10_000), (10_000, 3), (1, 1), (5_000, 9_999)])
def test_asymptotic_p_value_leaves_the_samples_scipy_counts_exactly(n1, n2):
    assert all(tk.ks_asymptotic_p(d, n1, n2) is None for d in (0.0, 0.01, 0.3, 0.7, 1.0))


def scipys_asymptotic_branch(d, n):
    """The form SciPy's two-sided one-sample survival function takes at statistic d and
    size n (its support, then each test of its scalar function in its order)."""
    if d <= 0.5 / n:
        return "below its support"
    if d >= 1.0:
        return "at its end"
    t = n * d
    if t <= 1.0:
        return "Ruben-Gambino below"
    if t >= n - 1:
        return "Ruben-Gambino above"
    if d >= 0.5:
        return "twice smirnov"
    if n <= 140:
        return "Durbin" if t * d <= 0.754693 else "Pomeranz" if t * d <= 4.0 else "twice smirnov"
    if t * d >= 370.0:
        return "zero"
    if t * d >= 2.2:
        return "twice smirnov"
    return "Durbin" if n <= 100_000 and n * d ** 1.5 <= 1.4 else "Pelz-Good"


# over 10,000 values a side with tiny effective sizes too, and sizes SciPy counts exactly
# (their sides left to SciPy's p-value function, one by one)
SETTLED_SIZES = ASYMPTOTIC_SIZES + [(10_001, 2), (2, 10_500), (10_000, 3), (40, 25)]


def test_sides_settled_in_one_call_are_scipys_automatic_p_values_one_by_one_to_the_bit():
    """The settle step takes every side over 10,000 values SciPy's compiled function does not
    give to one call of SciPy's distribution on arrays: each value the same bits as SciPy's
    p-value function gives for that side alone, whichever branch forms it and whatever sides
    share the call."""
    d, n1, n2, branches = [], [], [], set()
    for a, b in SETTLED_SIZES:
        n = round(max(a, b) * min(a, b) / (a + b))
        pelz_good_edge = (1.4 / n) ** (2 / 3)
        near = [float(e) for e in (np.nextafter(pelz_good_edge, 0.0), pelz_good_edge, np.nextafter(pelz_good_edge, 1.0))]
        for s in asymptotic_statistics(a, b) + [e for e in near if e <= 1.0]:
            d.append(s), n1.append(a), n2.append(b)
            branches.add(scipys_asymptotic_branch(s, n) if max(a, b) > 10_000 else "counted exactly")
    assert branches == {"below its support", "at its end", "Ruben-Gambino below", "Ruben-Gambino above",
                        "twice smirnov", "Durbin", "Pomeranz", "zero", "Pelz-Good", "counted exactly"}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        got, swapped = tk.ks_settled(d, n1, n2), tk.ks_settled(d[::-1], n2[::-1], n1[::-1])[::-1]
    for g, w, s, side in zip(got, [scipys_automatic_p(*side) for side in zip(d, n1, n2)], swapped, zip(d, n1, n2)):
        assert g == w and math.copysign(1.0, g) == math.copysign(1.0, w), side
        assert s == g and math.copysign(1.0, s) == math.copysign(1.0, g), side


@pytest.mark.parametrize("shift", [0.0, 0.3, 1.2])
def test_large_sides_settled_without_scipys_python_equal_scipys_p_value_to_the_bit(shift):
    # sides of over 10,000 base values, drifting little to much: some settled by SciPy's compiled
    # function (at least one when the shift is large), the rest by SciPy's p-value function
    x, y, xs, ys = node(10_300, 700, shift=shift, seed=9)
    cands = np.array([-1.2, -0.4, 0.1, 0.9, 2.0])
    want = expected_scores(x, y, xs, ys, cands, True, 2, True)
    assert tk.ks_split_scores(x, y, xs, ys, cands, True, 2, True, False) == want
    _, d, n1, n2 = tk.ks_sides(x, y, xs, ys, cands, True, 2)
    compiled = [tk.ks_asymptotic_p(*side) for side in zip(d, n1, n2) if max(side[1:]) > 10_000]
    assert shift < 1 or any(p is not None and 0 < p < 1 for p in compiled)


def node_with_columns(n_x, n_y, columns, drift_in, shift, seed, missing=0.0, same_as=None, cut_count=9):
    """Score values of a node and `columns` split columns (the comparison drifts where
    column `drift_in` is positive; column `same_as[1]` repeats column `same_as[0]`), each
    as (x_split, y_split, cuts, continuous)."""
    rng = np.random.default_rng(seed)
    xs = [rng.normal(size=n_x) for _ in range(columns)]
    ys = [rng.normal(size=n_y) for _ in range(columns)]
    if same_as:
        xs[same_as[1]], ys[same_as[1]] = xs[same_as[0]], ys[same_as[0]]
    x, y = rng.normal(size=n_x), rng.normal(size=n_y) + shift * (ys[drift_in] > 0)
    if missing:
        x[rng.random(n_x) < missing] = NAN
        y[rng.random(n_y) < missing] = NAN
    return x, y, [(a, b, cuts(a, cut_count), True) for a, b in zip(xs, ys)]


def node_with_nan_sides():
    """A category column whose first category holds no present base value: its left side is NaN."""
    x, y, columns = node_with_columns(400, 380, 2, 1, 0.6, 16)
    rng = np.random.default_rng(17)
    xc, yc = rng.integers(0, 4, 400).astype(float), rng.integers(0, 4, 380).astype(float)
    x = np.where(xc == 0, NAN, x)
    return x, y, [(xc, yc, np.arange(4.0), False)] + columns


def node_less_small_categories(n_x, n_y, values, seed):
    """A category column of `values` values drawn evenly, so that each "!=" side is the node less a few
    rows (many of them the same side: the same statistic and sizes), beside a numeric column; the
    comparison drifts in a tenth of the categories."""
    rng = np.random.default_rng(seed)
    xc, yc = rng.integers(0, values, n_x).astype(float), rng.integers(0, values, n_y).astype(float)
    x, y = rng.normal(size=n_x), rng.normal(size=n_y) + 0.4 * (yc < values / 10)
    xn, yn = rng.normal(size=n_x), rng.normal(size=n_y)
    return x, y, [(xc, yc, np.arange(float(values)), False), (xn, yn, cuts(xn, 9), True)]


def node_of_few_cut_columns(seed):
    """Eleven numeric split columns of one to three cuts each (a node's columns mostly offer one or two),
    some missing values, and a category column among them: the candidates of several columns share a
    pass, the category's its own."""
    x, y, columns = node_with_columns(640, 600, 11, 4, 0.6, seed)
    rng = np.random.default_rng(seed + 1)
    out = []
    for j, (a, b, _, _) in enumerate(columns):
        if j % 3 == 1:
            a, b = np.where(rng.random(a.size) < 0.05, NAN, a), np.where(rng.random(b.size) < 0.05, NAN, b)
        out.append((a, b, cuts(a, 1 + j % 3), True))
    xc, yc = rng.integers(0, 3, 640).astype(float), rng.integers(0, 3, 600).astype(float)
    return x, y, out[:5] + [(xc, yc, np.arange(3.0), False)] + out[5:]


NODE_COLUMNS = {
    "one to three cuts a column": node_of_few_cut_columns(21),
    "winner in the last column": node_with_columns(700, 650, 4, 3, 0.5, 10),
    "winner in the first column": node_with_columns(700, 650, 4, 0, 0.5, 11),
    "exact ties across columns": node_with_columns(500, 480, 4, 1, 0.6, 12, same_as=(1, 3)),
    "no drift": node_with_columns(400, 420, 3, 0, 0.0, 13),
    "missing score values": node_with_columns(300, 280, 3, 2, 0.7, 14, missing=0.3),
    "NaN sides": node_with_nan_sides(),
    "sides over 10,000 rows": node_with_columns(10_600, 260, 3, 1, 0.5, 15, cut_count=4),
    "many small categories, sides over 10,000 rows": node_less_small_categories(10_400, 2_000, 400, 18),
    "many small categories": node_less_small_categories(3_000, 2_800, 600, 19),
}


@pytest.mark.parametrize("name", list(NODE_COLUMNS))
@pytest.mark.parametrize("m", [2, 150])
def test_one_search_over_a_nodes_columns_scores_every_candidate_that_can_win_or_tie(name, m):
    # Each column scored in full (SciPy's values) against the node-wide search: every candidate at most
    # the smallest score of all columns (and every NaN) is scored exactly, the rest are passed over, and
    # the result is the same on one thread as on several sharing the limit.
    x, y, columns = NODE_COLUMNS[name]
    want = [tk.ks_split_scores(x, y, a, b, c, cont, m, False, False) for a, b, c, cont in columns]
    values = [w for col in want for w in col if w is not None and not math.isnan(w)]
    best = min(values) if values else None
    got = tk.ks_node_split_scores(x, y, columns, m, 1)
    assert repr(tk.ks_node_split_scores(x, y, columns, m, 8)) == repr(got)  # repr: NaN equal to NaN, bit-exact
    assert [len(g) for g in got] == [len(w) for w in want]
    for g_col, w_col in zip(got, want):
        for g, w in zip(g_col, w_col):
            if w is not None and (math.isnan(w) or w <= best):
                assert g is not None and (g == w or (math.isnan(g) and math.isnan(w)))
            else:
                assert g is None
    if name == "exact ties across columns":
        assert got[1] == got[3] and best in got[1]
    if name == "NaN sides" and m == 2:  # (with 150, the NaN side holds too few rows to count)
        assert math.isnan(got[0][0])


def node_of_many_categories_over_ten_thousand_rows():
    """Two text-like columns of 2,000 values and four numeric columns on 12,000 + 12,000 rows (sides over
    10,000 values, which SciPy settles), the comparison shifted in a tenth of the first column's values."""
    rng = np.random.default_rng(20)
    n, values = 12_000, 2_000
    xa, ya, xb, yb = (rng.integers(0, values, n).astype(float) for _ in range(4))
    x, y = rng.normal(size=n), rng.normal(size=n) + 0.3 * (ya < values / 10)
    columns = [(xa, ya, np.arange(float(values)), False), (xb, yb, np.arange(float(values)), False)]
    for _ in range(4):
        a, b = rng.normal(size=n), rng.normal(size=n)
        columns.append((a, b, cuts(a, 9), True))
    return x, y, columns


@pytest.mark.parametrize("name", list(NODE_COLUMNS) + ["many categories over 10,000 rows"])
def test_node_search_gives_one_answer_whatever_order_its_threads_take_the_candidates(name):
    # The threads take the candidates as they come free, each limited by the best found so far: a later
    # candidate may be taken (and lower the limit) before an earlier one. Taking them in shuffled orders,
    # on one thread and on eight, gives the one-thread search's scores to the bit, candidate for candidate.
    x, y, columns = NODE_COLUMNS[name] if name in NODE_COLUMNS else node_of_many_categories_over_ten_thousand_rows()
    want = repr(tk.ks_node_split_scores(x, y, columns, 2, 1))
    for workers, shuffle in [(1, 1), (1, 2), (8, 3), (8, 4)]:
        assert repr(tk.ks_node_split_scores(x, y, columns, 2, workers, shuffle)) == want, (workers, shuffle)


@pytest.mark.parametrize("workers", [1, 8])
def test_node_search_settles_sides_over_ten_thousand_rows_with_scipy_in_a_few_calls(monkeypatch, workers):
    # Every side of the only cuts holds over 10,000 base values: the search must take SciPy's p-value for
    # them (called back, under the lock, from whichever thread needs it). A slight drift, so that SciPy
    # forms its value in Python (the sides its compiled function gives are settled without the lock).
    # Those sides go to SciPy's distribution on arrays: the first count's sides, then in one call every
    # large side the rest of the search may ask for, so SciPy is called a few times, not once a side.
    from scipy.stats import distributions

    x, y, columns = node_with_columns(23_000, 260, 3, 1, 0.05, 15, cut_count=2)
    columns = [(a, b, np.quantile(a, [0.45, 0.55]), cont) for a, b, _, cont in columns]
    assert all(len(c) == 2 for _, _, c, _ in columns)
    want = [tk.ks_split_scores(x, y, a, b, c, cont, 2, False, False) for a, b, c, cont in columns]
    calls, inner = [], distributions.kstwo.sf

    def counted(*args, **kwargs):
        calls.append(len(args[0]))
        return inner(*args, **kwargs)

    monkeypatch.setattr(distributions.kstwo, "sf", counted)
    got = tk.ks_node_split_scores(x, y, columns, 2, workers)
    assert calls and len(calls) <= 3 and max(calls) > 1, calls
    best = min(w for col in want for w in col if w is not None)
    for g_col, w_col in zip(got, want):
        for g, w in zip(g_col, w_col):
            assert g == w if w <= best else g is None


SETTLE_FAILS = """
import numpy as np
from scipy.stats import distributions
import quor_lumbrel._toolkit_tree_kernels as tk
rng = np.random.default_rng(15)
# every side over 10,000 base values, a slight drift: SciPy forms these values in Python
x, y = rng.normal(size=23_000), rng.normal(size=260) + 0.05
columns = [(rng.normal(size=23_000), rng.normal(size=260), np.array([-0.12, 0.12]), True) for _ in range(3)]
def failing(*args, **kwargs):
    raise RuntimeError("settle failed")
distributions.kstwo.sf = failing
for workers in (1, 8):
    try:
        tk.ks_node_split_scores(x, y, columns, 2, workers)
        print("no error")
    except RuntimeError as e:
        print(e)
"""


def test_a_failing_settle_on_the_search_threads_raises_in_the_caller(run_fresh):
    # SciPy raising inside the search (on its threads or before they start): the error reaches the
    # caller, the interpreter goes on.
    proc = run_fresh(SETTLE_FAILS)
    assert proc.stdout.splitlines() == ["settle failed", "settle failed"]


def test_sides_without_values_are_nan_and_single_rows_are_not_scored():
    x = np.array([NAN, NAN, 1.0, 2.0, 3.0, 4.0])
    y = np.array([0.5, 1.5, 2.5, 3.5, NAN, NAN])
    xs = np.array([0.0, 0.0, 1.0, 1.0, 2.0, 3.0])
    ys = np.array([0.0, 0.0, 1.0, 1.0, 2.0, 3.0])
    cands = np.array([0.0, 1.0, 2.0])
    # "<= 0": the left side has no base value present; "<= 2" leaves one row on the right
    want = expected_scores(x, y, xs, ys, cands, True, 2, False)
    got = tk.ks_split_scores(x, y, xs, ys, cands, True, 2, False, False)
    assert math.isnan(got[0]) and math.isnan(want[0])
    assert got[2] is None and want[2] is None
    assert got[1] == pytest.approx(want[1], rel=1e-12, abs=0)


@pytest.mark.parametrize("n1, n2, shift", [
    (3, 2, 1.0), (7, 7, 0.8), (40, 55, 0.3), (200, 200, 0.2), (300, 700, 0.25), (1000, 997, 0.15),
    (2500, 60, 0.5), (4000, 3999, 0.08), (9000, 10_000, 0.05), (10_000, 12, 1.0),
    (2, 2, 3.0), (3, 9_000, 1.5), (60, 9_500, 0.4), (5_000, 5_000, 0.0), (10_000, 10_000, 0.03),
    (12_000, 300, 0.2), (10_001, 10_001, 0.05), (15_000, 20_000, 0.02), (40_000, 25, 0.8),
    (20_000, 19_990, 0.06), (80_000, 80_000, 0.02), (11_000, 600, 0.3),
])
def test_p_bound_never_exceeds_the_p_value(n1, n2, shift):
    # the quick bound (what orders a node's candidates) is never above the full one
    rng = np.random.default_rng(n1 + n2)
    a, b = rng.normal(size=n1) + shift, rng.normal(size=n2)
    for scale in (0.5, 1.0, 2.0):
        res = stats.ks_2samp(a * scale, b)
        bound, quick = tk.ks_p_bound(res.statistic, n1, n2), tk.ks_p_bound(res.statistic, n1, n2, quick=True)
        assert quick <= bound
        assert bound <= math.log(res.pvalue) + 1e-9 if res.pvalue > 0 else bound == -math.inf or bound < -700


@pytest.mark.parametrize("N", [141, 150, 1_000, 10_001, 33_333, 80_000, 160_000])
def test_large_side_estimate_is_twice_scipys_smirnov(N):
    # The estimate that bounds the sides over 10,000 values where SciPy's p-value is 2 * smirnov(N, d):
    # within 1e-8 of it (the search allows 1e-7) over the whole range, its ends included; nothing outside.
    import scipy.special as sp

    lo, hi = math.sqrt(2.2 / N) * (1 + 1e-12), min(math.nextafter(0.5, 0), math.sqrt(370.0 / N) * (1 - 1e-12))
    ds = [lo, math.nextafter(hi, 0)] + list(np.random.default_rng(N).uniform(lo, hi, 6 if N > 40_000 else 25))
    for d in ds:
        if N * d <= 1.0 or N * d >= N - 1 or not 2.2 <= N * d * d < 370.0:
            continue
        got, want = tk.ks_twice_smirnov_log(d, N), 2 * sp.smirnov(N, d)
        assert got is not None
        if want > 1e-300:  # (SciPy's subnormal values carry few bits: the bound leaves them alone)
            assert abs(math.exp(got) / want - 1) < 1e-8, (N, d)
    for d in (lo * 0.99, min(hi * 1.01, 0.5), 0.0):
        assert tk.ks_twice_smirnov_log(d, N) is None


@pytest.mark.parametrize("N", [141, 150, 1_000, 5_000, 10_001, 33_333, 99_999, 100_001, 160_000, 1_000_000])
def test_large_side_estimate_is_scipys_value_where_it_is_one_less_the_series(N):
    # Below N d^2 = 2.2 SciPy's large-sample p-value is one less the Pelz-Good series (past the
    # small statistics it gives Durbin's matrix up to 100,000); the estimate there is within 1e-10
    # of it, the range's ends included, and the estimate above it is twice smirnov's.
    from scipy.stats import distributions

    # (below z = sqrt(N) d of about 0.042 SciPy's value is 1, and the search keeps its own bound)
    lo = max(1 / N * (1 + 1e-12), 0.05 / math.sqrt(N))
    if N <= 100_000:
        lo = max(lo, (1.4 / N) ** (2 / 3) * (1 + 1e-9))
    hi = min(math.nextafter(0.5, 0), math.sqrt(2.2 / N) * (1 - 1e-12))
    ds = [lo, hi] + list(np.random.default_rng(N).uniform(lo, hi, 30))
    for d in ds:
        got, want = tk.ks_asymptotic_log(d, N), float(distributions.kstwo.sf(d, N))
        assert got is not None, (N, d)
        assert abs(math.exp(got) / want - 1) < 1e-10, (N, d, math.exp(got), want)
    for d in (math.sqrt(2.2 / N) * 1.01, math.sqrt(30 / N)):  # twice smirnov's there
        if d < 0.5 and N * d < N - 1:
            assert tk.ks_asymptotic_log(d, N) == tk.ks_twice_smirnov_log(d, N)
    for d in (0.0, 0.5 / N, (1.4 / N) ** (2 / 3) * 0.99 if N <= 100_000 else 0.04 / math.sqrt(N)):  # none
        assert tk.ks_asymptotic_log(d, N) is None
    assert tk.ks_asymptotic_log(0.1, 140) is None


@pytest.mark.parametrize("n1, n2, shift", [
    (40, 55, 0.4), (300, 700, 0.3), (1000, 997, 0.12), (2500, 160, 0.3), (4000, 3999, 0.07), (9000, 10_000, 0.04),
])
def test_a_count_stopped_at_a_limit_is_above_it(n1, n2, shift):
    rng = np.random.default_rng(n1 * 3 + n2)
    a, b = rng.normal(size=n1) + shift, rng.normal(size=n2)
    res = stats.ks_2samp(a, b, method="exact")
    log_p = math.log(res.pvalue)
    for factor in (1e-6, 0.05, 0.5, 0.9, 1.1, 3.0):  # limits below and above the p-value
        got = kernels.ks_exact_p(res.statistic, n1, n2, log_p + math.log(factor))
        if got == math.inf:
            assert factor < 1  # stopped: shown above the limit
        else:
            assert got == pytest.approx(res.pvalue, rel=1e-12, abs=0)
    # without a limit, and with one far below, the batch gives the same as one by one
    stops = [math.inf, log_p - 30.0, log_p + 1.0]
    batch = tk.ks_exact_batch([res.statistic] * 3, [n1] * 3, [n2] * 3, stops)
    assert batch[0] == kernels.ks_exact_p(res.statistic, n1, n2)
    assert batch[1] == math.inf
    assert batch[2] == pytest.approx(res.pvalue, rel=1e-12, abs=0)


def test_batch_leaves_to_scipy_what_the_exact_count_does_not_settle():
    got = tk.ks_exact_batch([0.1, 0.1, 0.0], [10_001, 20, 5], [30, 10_001, 7], [math.inf] * 3)
    assert got == [None, None, 1.0]


@pytest.mark.parametrize("continuous", [True, False])
def test_bin_side_counts_are_the_sides_histograms(continuous):
    rng = np.random.default_rng(3)
    split = np.round(rng.normal(size=300) * 2)
    split[rng.random(300) < 0.1] = NAN
    bins = rng.integers(-1, 6, 300)  # -1: a row in no bin
    cands = np.unique(present(split)) if not continuous else np.array([-2.0, 0.0, 1.0, 3.0])
    left, right = tk.bin_side_counts(split, cands, continuous, bins, 6)
    for c, lc, rc in zip(cands, left, right):
        for rows, got in ((side_rows(split, c, continuous, True), lc), (side_rows(split, c, continuous, False), rc)):
            want = [float(np.sum(bins[rows] == b)) for b in range(6)] + [float(rows.sum())]
            assert got == want


@pytest.mark.parametrize("mn, mx, values", [(0.0, 1.0, 10), (-3.5, 2.25, 5000), (1e-9, 1e9, 10 ** 6), (2.0, 2.0, 3)])
def test_own_edges_are_the_histogram_calculators(mn, mx, values):
    bins = max(10, round(1 + 3.322 * math.log10(values)))
    grid = np.arange(bins + 1) / bins * 100.0  # the percentage grid, scaled to [mn, mx]
    want = grid * ((mx - mn) / grid[-1]) + mn
    want[-1] = mx
    assert tk.own_edges(mn, mx, values) == want.tolist()


def assert_side_counts_are_histograms(values, split, cands, continuous, edges):
    left, right = tk.sorted_side_counts(values, split, cands, continuous, edges)
    for c, lc, rc in zip(cands, left, right):
        for rows, got in ((side_rows(split, c, continuous, True), lc), (side_rows(split, c, continuous, False), rc)):
            v = present(values[rows])
            want = np.histogram(v[(v >= edges[0]) & (v <= edges[-1])], bins=edges)[0].astype(float).tolist()
            assert got == want + [float(len(v))]


@pytest.mark.parametrize("continuous", [True, False])
def test_sorted_side_counts_equal_numpys_histogram(continuous):
    rng = np.random.default_rng(9)
    values = np.round(rng.normal(size=400), 1)  # ties, and values on the edges
    values[rng.random(400) < 0.05] = NAN
    split = np.round(rng.normal(size=400) * 2)
    split[rng.random(400) < 0.05] = NAN
    edges = np.linspace(-2.0, 2.0, 11)
    cands = np.array([-1.0, 0.0, 2.0]) if continuous else np.unique(present(split))
    assert_side_counts_are_histograms(values, split, cands, continuous, edges)


# Counts up to the last value and past it, with as many values present as
# fill whole 64-position words, one less or one more, and none.
@pytest.mark.parametrize("continuous", [True, False])
@pytest.mark.parametrize("n", [0, 1, 63, 64, 65, 128, 129])
def test_sorted_side_counts_cover_every_value_at_any_count(continuous, n):
    rng = np.random.default_rng(n)
    values = np.concatenate([np.round(rng.normal(size=n), 1), [NAN, NAN]])
    values[: n // 3] = -0.0 if n % 2 else 0.0  # equal values, signed zeros among them
    split = np.concatenate([rng.integers(0, 5, size=n).astype(float), [1.0, NAN]])
    hi = float(np.max(present(values), initial=0.0))
    edges = np.linspace(min(-1.0, float(np.min(present(values), initial=0.0))), hi, 7)
    cands = np.arange(5.0)
    assert_side_counts_are_histograms(values, split, cands, continuous, edges)


# A continuous split of a few hundred cuts, on either side of the count whose
# slots still fit in a byte a position, with rows of no bucket among them.
@pytest.mark.parametrize("cuts", [252, 253, 300])
def test_sorted_side_counts_of_many_cuts(cuts):
    rng = np.random.default_rng(cuts)
    values = np.round(rng.normal(size=2000), 2)
    values[rng.random(2000) < 0.03] = NAN
    split = rng.normal(size=2000)
    split[rng.random(2000) < 0.03] = NAN
    cands = np.quantile(present(split), np.linspace(0.01, 0.99, cuts))
    edges = np.linspace(-2.5, 2.5, 12)
    assert_side_counts_are_histograms(values, split, cands, True, edges)


# Values of every sign and size, sorted once by their bits: both zeros,
# subnormals, the extremes and infinities land in value order, with edges on
# and between them.
@pytest.mark.parametrize("continuous", [True, False])
def test_sorted_side_counts_over_every_magnitude(continuous):
    rng = np.random.default_rng(4)
    special = np.array([0.0, -0.0, 5e-324, -5e-324, 2.2e-308, -2.2e-308, 1e308, -1e308, np.finfo(float).max,
                        -np.finfo(float).max, INF, -INF, 1.0, -1.0, NAN])
    values = np.concatenate([special, rng.normal(size=300) * 10.0 ** rng.integers(-300, 300, 300)])
    rng.shuffle(values)
    split = rng.integers(0, 4, size=len(values)).astype(float)
    for edges in (np.array([-INF, -1e308, -1.0, -5e-324, 0.0, 5e-324, 1.0, 1e308, INF]),
                  np.linspace(-1.0, 1.0, 9), np.array([-1e-300, 0.0, 1e-300])):
        assert_side_counts_are_histograms(values, split, np.arange(4.0), continuous, edges)


@pytest.mark.parametrize("n1, n2, released", [(1500, 1400, False), (2500, 2400, True)])
def test_counts_release_the_interpreter_lock_from_4096_values(ran_beside, n1, n2, released):
    beside = ran_beside(lambda: tk.ks_exact_batch([0.05], [n1], [n2], [math.inf]), tries=40)
    assert (beside > 0) == released


def test_node_searches_on_several_threads_at_once_share_the_helpers_and_answer_as_alone():
    # Trees grown side by side each hand their nodes' work to the helper threads at once: every caller gets
    # its own scores to the bit, whichever helpers took its candidates (some call SciPy back, under the lock).
    import threading

    nodes = [node_of_many_categories_over_ten_thousand_rows(), NODE_COLUMNS[list(NODE_COLUMNS)[0]]]
    alone = [repr(tk.ks_node_split_scores(x, y, columns, 2, 1)) for x, y, columns in nodes]
    got = [[] for _ in range(6)]

    def search(i):
        x, y, columns = nodes[i % 2]
        for shuffle in range(3):
            got[i].append(repr(tk.ks_node_split_scores(x, y, columns, 2, 8, shuffle)))

    threads = [threading.Thread(target=search, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads)
    assert got == [[alone[i % 2]] * 3 for i in range(6)]


@pytest.mark.parametrize("n", [1, 300, 3_071, 3_072, 9_000])
def test_node_values_sort_in_value_then_row_order_either_side_of_the_comparison_sort(n):
    # Small nodes are sorted by comparison, large ones by radix: either way ascending, NaN left out,
    # -0.0 before 0.0, equal values (many repeats) in row order.
    rng = np.random.default_rng(n)
    v = np.round(rng.normal(size=n), 1)
    v[rng.random(n) < 0.05] = np.nan
    v[rng.random(n) < 0.05] = -0.0
    v[rng.random(n) < 0.02] = np.inf
    v[rng.random(n) < 0.02] = -np.inf
    want = sorted((r for r in range(n) if not np.isnan(v[r])), key=lambda r: (v[r], not np.signbit(v[r]), r))
    assert tk.ascending_order(v) == want
