import inspect
import math
from typing import List

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.stats.contingency import association as scipy_association

import quor_lumbrel.core.measures.measures as MM
from quor_lumbrel.core.measures import (CORRELATION_MEASURES, Measure, cramersv, epsilonSquare, pearsons,
                                        pointbiserial, rankbiserial, spearmans)


def test_registry_order_and_identity():
    assert [m.__name__ for m in CORRELATION_MEASURES] == ["pearsons", "spearmans", "cramersv", "pointbiserial",
                                                          "rankbiserial", "epsilonSquare"]
    assert CORRELATION_MEASURES[:6] == [pearsons, spearmans, cramersv, pointbiserial, rankbiserial, epsilonSquare]
    assert pearsons.__module__ == "quor_lumbrel.core.measures.measures" and pearsons.__wrapped__.__name__ == "pearsons"
    assert str(inspect.signature(rankbiserial)) == "(x: List[Any], y: List[float]) -> quor_lumbrel.core.measures.measures.Measure"
    assert pearsons.__annotations__["x"] == List[float]
    assert Measure._fields == ("name", "value") and hash(Measure("a", 1.0)) == hash(("a", 1.0))


@pytest.mark.parametrize("measure, x, y, expected", [
    (pearsons, [1, 2, 3], [1, 2, 4], 0.9819805060619657),
    (pearsons, [1], [2], math.nan),
    (pearsons, [2, 2, 2], [1, 2, 3], math.nan),
    (spearmans, [1, 2, 3], [1, 2, 4], 1.0),
    (pointbiserial, [0, 0, 1, 1], [1, 2, 3, 4], 0.8944271909999159),
    (cramersv, list("aabb"), list("uuvv"), 1.0),
    (cramersv, list("abab"), list("uuvv"), 0.0),
    (cramersv, list("ab"), list("uu"), math.nan),
    (cramersv, ["a"], ["u"], math.nan),
    (rankbiserial, list("aabb"), [1, 2, 3, 4], -1.0),
    (rankbiserial, list("bbaa"), [1, 2, 3, 4], -1.0),
    (rankbiserial, list("aabbcc"), [3, 4, 1, 2, 5, 6], 1.0),
    (rankbiserial, list("aabbcc"), [1, 3, 2, 4, 5, 6], -1.0),
    (rankbiserial, list("aaaa"), [1, 2, 3, 4], math.nan),
    (rankbiserial, list("ab"), [1, 2], -1.0),
    (epsilonSquare, list("aabb"), [1, 2, 3, 4], 0.8),
    (epsilonSquare, list("aaaa"), [1, 2, 3, 4], math.nan),
    (epsilonSquare, [7], [1], math.nan),
])
def test_worked_examples(measure, x, y, expected):
    name, value = measure(x, y)
    assert name == measure.__name__
    assert (math.isnan(value) and math.isnan(expected)) or value == pytest.approx(expected)


def test_named_arguments_are_forwarded():
    assert pearsons(x=[1, 2, 3], y=[1, 2, 4]) == pearsons([1, 2, 3], [1, 2, 4])


@pytest.mark.parametrize("rows, expected", [
    ([[10, 0], [0, 10]], 1.0),
    ([[5, 5], [5, 5]], 0.0),
    ([[20, 10], [5, 15]], 0.408248290463863),
    ([[3, 1, 0], [0, 2, 4]], 0.849836585598797),
    ([[3, 1, 4]], math.nan),
])
def test_association_examples(rows, expected):
    value = MM.association(pd.DataFrame(rows))
    assert (math.isnan(value) and math.isnan(expected)) or value == pytest.approx(expected)


def test_association_equals_scipy_on_random_tables():
    rng = np.random.default_rng(5)
    for _ in range(20):
        table = rng.integers(1, 50, size=tuple(rng.integers(2, 7, size=2)))
        assert MM.association(pd.DataFrame(table)) == pytest.approx(
            scipy_association(table, method="cramer", correction=False), rel=1e-12)


def test_pearson_and_spearman_equal_numpy_and_scipy_on_random_data():
    rng = np.random.default_rng(11)
    for n in (2, 3, 50, 5000):
        x, y = rng.normal(size=n), rng.normal(size=n) + rng.normal(size=n)
        for xs in (x, list(x), pd.Series(x), x.astype("float32")):
            assert pearsons(xs, y).value == pytest.approx(np.corrcoef(xs, y)[0, 1], abs=1e-12)
        ints = rng.integers(0, 2, n)
        assert pointbiserial(ints, y).value == pytest.approx(np.corrcoef(ints, y)[0, 1], abs=1e-12)
        assert spearmans(x, y).value == stats.spearmanr(x, y)[0]
    assert math.isnan(pearsons([1.0, np.nan, 3.0], [1, 2, 3]).value)
    with pytest.raises(ValueError):
        pearsons([1, 2, 3], [1, 2])


def crosstab_cramer(x, y):
    table = pd.crosstab(pd.DataFrame({"x": x, "y": y})["x"], pd.DataFrame({"x": x, "y": y})["y"])
    if table.shape[1] < 2 or table.shape[0] < 2:
        return math.nan
    return scipy_association(table.to_numpy(), method="cramer", correction=False)


@pytest.mark.parametrize("kind", ["str", "int", "float_nan", "object_none", "bool", "categorical", "arrow", "nullable"])
def test_cramersv_equals_crosstab_and_scipy_on_random_data(kind):
    rng = np.random.default_rng(abs(hash(kind)) % 2**32)
    for n in (2, 5, 40, 3000):
        a, b = rng.integers(0, 4, n), (rng.integers(0, 3, n) + rng.integers(0, 2, n))
        if kind == "str":
            x, y = [f"c{v}" for v in a], [f"d{v}" for v in b]
        elif kind == "int":
            x, y = a * 1000, b
        elif kind == "float_nan":
            x, y = np.where(a == 3, np.nan, a / 2), b.astype(float)
        elif kind == "object_none":
            x, y = [None if v == 0 else f"c{v}" for v in a], pd.Series(b).astype(object)
        elif kind == "categorical":
            x = pd.Series([f"c{v}" for v in a], dtype=pd.CategoricalDtype([f"c{v}" for v in range(5)][::-1]))
            y = pd.Series(b).astype("category")
        elif kind == "arrow":
            x = pd.Series([None if v == 0 else f"c{v}" for v in a], dtype="string[pyarrow]")
            y = pd.Series([f"d{v}" for v in b], dtype="string[pyarrow]")
        elif kind == "nullable":
            x, y = pd.Series(a, dtype="Int64").mask(a == 2), pd.Series(b, dtype="Int64")
        else:
            x, y = a > 1, b > 1
        expected = crosstab_cramer(x, y)
        value = cramersv(x, y).value
        assert (math.isnan(value) and math.isnan(expected)) or value == pytest.approx(expected, rel=1e-10)


def rankbiserial_oracle(x, y):
    cats = list(dict.fromkeys(x))
    counts = {c: list(x).count(c) for c in cats}
    xa, ya = np.asarray(x), np.asarray(y)
    best = None
    for i, a in enumerate(cats):
        for b in cats[i + 1:]:
            u = stats.mannwhitneyu(ya[xa == a], ya[xa == b]).statistic
            value = 2 * u / (counts[a] * counts[b]) - 1
            if best is None or abs(value) > abs(best):
                best = value
    return best


@pytest.mark.parametrize("ties", [False, True])
def test_rank_statistics_equal_scipy_on_random_data(ties):
    rng = np.random.default_rng(17 + ties)
    for n, k in [(2, 2), (9, 3), (200, 5), (2000, 8)]:
        x = [f"g{v}" for v in rng.integers(0, k, n)]
        if len(set(x)) < 2:
            x[0], x[1] = "g0", "g1"
        y = rng.integers(0, 6, n).astype(float) if ties else rng.normal(size=n) + np.array([int(v[1:]) for v in x]) / 4
        assert rankbiserial(x, y).value == pytest.approx(rankbiserial_oracle(x, y), abs=1e-12)
        cats = list(dict.fromkeys(x))
        xa = np.asarray(x)
        h = stats.kruskal(*[y[xa == c] for c in cats]).statistic
        assert epsilonSquare(x, y).value == pytest.approx(h * (n + 1) / (n * n - 1), rel=1e-10, abs=1e-14)


@pytest.mark.parametrize("make", [
    lambda x: pd.Series(x, dtype=pd.CategoricalDtype(sorted(set(x), reverse=True))),
    lambda x: pd.Series(x, dtype="string[pyarrow]"),
    lambda x: np.asarray(x, dtype=object),
    lambda x: pd.Series(x),
])
def test_categories_keep_their_order_of_first_appearance_whatever_the_column(make):
    rng = np.random.default_rng(8)
    x = [f"g{v}" for v in rng.integers(0, 4, 60)]
    y = rng.normal(size=60)
    assert rankbiserial(make(x), y).value == pytest.approx(rankbiserial_oracle(x, y), abs=1e-12)
    assert epsilonSquare(make(x), pd.Series(y)).value == pytest.approx(epsilonSquare(x, y).value, rel=1e-12)


def test_rank_statistics_with_missing_values_in_y():
    x, y = list("aabbcc"), [1, np.nan, 2, 3, 4, 5]
    assert math.isnan(epsilonSquare(x, y).value)
    assert math.isnan(rankbiserial(x, y).value) and math.isnan(rankbiserial_oracle(x, y))
    y = [1, 2, 3, 4, np.nan, 0]  # the NaN pairs come later: the first pair stands
    assert rankbiserial(x, y).value == rankbiserial_oracle(x, y) == -1.0


def test_user_measure_registration(keep):
    keep(CORRELATION_MEASURES)

    @MM.correlation_measure
    def my_corr(x, y):
        """Half."""
        return 0.5

    assert CORRELATION_MEASURES[-1] is my_corr and my_corr([1], [2]) == Measure(name="my_corr", value=0.5)
    assert my_corr.__doc__ == "Half." and my_corr.__wrapped__.__name__ == "my_corr"
    again = MM.correlation_measure(my_corr.__wrapped__)
    assert CORRELATION_MEASURES[-2:] == [my_corr, again]

    def failing(x, y):
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        MM.correlation_measure(failing)([1], [2])


def test_a_replaced_scipy_stats_is_the_one_spearmans_asks(monkeypatch):
    class FakeStats:
        @staticmethod
        def spearmanr(x, y):
            return (0.25, 0.5)

    monkeypatch.setattr(MM, "stats", FakeStats, raising=False)
    assert spearmans([1, 2, 3], [3, 2, 1]).value == 0.25
    monkeypatch.undo()
    assert spearmans([1, 2, 3], [3, 2, 1]).value == -1.0
