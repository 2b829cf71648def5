import inspect
import math

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from scipy.spatial.distance import jensenshannon

import quor_lumbrel.core.calculation_handlers as CH
import quor_lumbrel.core.measures as M
import quor_lumbrel.core.measures.drift_measures as DM

E, N = [1, 2, 3, 4], [3, 4, 5, 6]


@pytest.fixture
def registries(keep):
    keep(M.DRIFT_MEASURES)
    keep(M.CONCEPT_DRIFT_MEASURES)
    keep(CH.HISTOGRAM_CALCULATION_HANDLERS)
    keep(CH.GENERIC_CALCULATION_HANDLERS)


def test_exports_and_registries():
    assert M.__all__ == [
        "CORRELATION_MEASURES", "DriftMeasure", "Measure", "MeasureCallback", "cramersv", "spearmans",
        "epsilonSquare", "pearsons", "pointbiserial", "rankbiserial", "DRIFT_MEASURES", "CONCEPT_DRIFT_MEASURES",
        "binarguments", "drift_measure", "concept_drift_measure", "scale_range", "created_expected_new_histogram",
        "sub_psi", "psi", "jensen_shannon", "kolmogorov_smirnov", "earth_mover_distance", "jensen_shannon_distance",
        "kl_divergence"]
    assert [f.__name__ for f in M.DRIFT_MEASURES[:3]] == ["psi", "jensen_shannon", "kolmogorov_smirnov"]
    assert [f.__name__ for f in M.CONCEPT_DRIFT_MEASURES[:3]] == ["earth_mover_distance", "jensen_shannon_distance",
                                                                   "kl_divergence"]
    assert M.DRIFT_MEASURES[0] is M.psi and M.psi.__wrapped__.__wrapped__.__name__ == "psi"
    # the registered measure gives its value as a record
    assert str(inspect.signature(M.psi)) == ("(expected_dist: List[float], new_dist: List[float]) -> "
                                             "quor_lumbrel.core.measures.drift_measures.DriftMeasure")
    assert M.DriftMeasure("a", None) == ("a", None) and M.DriftMeasure._fields == ("name", "value")
    assert "correlation_measure" not in M.__all__ and not hasattr(M, "correlation_measure")


def test_histogram_alignment_examples():
    pe, pn = M.created_expected_new_histogram(E, N)
    edges = np.linspace(1, 6, 11)
    np.testing.assert_allclose(pe, np.histogram(E, edges)[0] / 4)
    np.testing.assert_allclose(pn, np.histogram(N, edges)[0] / 4)
    assert M.created_expected_new_histogram(list("abac"), list("bd"), is_categorical=True) == (
        [.5, .25, .25, 0.], [0., .5, 0., .5])
    assert M.created_expected_new_histogram([], [], is_categorical=True) == ([], [])
    assert [len(M.created_expected_new_histogram(list(range(k)), [])[0]) for k in (723, 724)] == [10, 11]
    np.testing.assert_allclose(M.created_expected_new_histogram([5, 15, 25], [], breakpoints=[0, 10, 20])[0],
                               [1 / 3, 1 / 3])
    assert list(M.created_expected_new_histogram([5.0] * 3, [5.0] * 2)[0]) == [0.0] * 9 + [1.0]
    np.testing.assert_allclose(M.scale_range(np.arange(0, 101, 10.0), 2.0, 7.0), np.arange(2.0, 7.01, 0.5))


def test_misspelt_bucket_type_is_an_error():
    with pytest.raises(ValueError, match="bucket_type"):
        M.created_expected_new_histogram(E, N, bucket_type="Bins")
    with pytest.raises(ValueError, match="bucket_type"):
        M.psi(E, N, bucket_type="quantile")


@pytest.mark.parametrize("e, a, expected", [(0, 0.5, 4.25774), (0.5, 0, 4.25774), (0.3, 0.3, 0.0), (0, 0, 0.0),
                                            (0.5, 0.25, 0.17329)])
def test_sub_psi(e, a, expected):
    assert M.sub_psi(e, a) == pytest.approx(expected, abs=1e-5)


def numpy_psi(p, q):
    p, q = np.where(np.asarray(p) == 0, 0.0001, p), np.where(np.asarray(q) == 0, 0.0001, q)
    return float(np.sum((p - q) * np.log(p / q)))


def test_share_measures_on_worked_examples():
    assert M.psi.__wrapped__.__wrapped__([.5, .5, 0.], [.25, .25, .5]) == pytest.approx(4.60432, abs=1e-5)
    js = M.jensen_shannon.__wrapped__.__wrapped__
    assert js([1, 0], [0, 1]) == pytest.approx(math.sqrt(math.log(2)))
    assert js([.2, .8], [.2, .8]) == 0.0
    assert M.psi([], [1.0]).value is None and M.jensen_shannon([1.0], []).value is None
    assert M.kl_divergence([1, 0], [.5, .5]).value == pytest.approx(np.log(2))
    assert M.kl_divergence([.5, .5], [1, 0]).value == np.inf and M.kl_divergence([2, 2], [1, 1]).value == 0
    assert M.earth_mover_distance([0.1, 0.9], [0.9, 0.1]).value == 0
    assert M.earth_mover_distance([0, 1], [.5, .5]).value == pytest.approx(0.5)
    assert math.isnan(M.jensen_shannon_distance([0, 0], [1, 1]).value)


@pytest.mark.parametrize("kind", ["normal", "int", "categorical", "quantiles"])
def test_drift_measures_equal_numpy_and_scipy_on_random_data(kind):
    rng = np.random.default_rng(abs(hash(kind)) % 2**32)
    for n in (5, 300, 20000):
        if kind == "categorical":
            e, new = rng.choice(list("abcdefg"), n), rng.choice(list("abcdeh"), n + 3)
            options = dict(is_categorical=True)
        elif kind == "int":
            e, new = rng.integers(0, 40, n), rng.integers(5, 50, n // 2 + 1)
            options = dict(is_categorical=False, breakpoints=None)
        else:
            e, new = rng.normal(size=n), rng.normal(0.3, 1.2, size=2 * n)
            options = dict(bucket_type="quantiles") if kind == "quantiles" else {}
        pe, pn = M.created_expected_new_histogram(e, new, **options)
        assert M.psi(e, new, **options) == ("psi", pytest.approx(numpy_psi(pe, pn), rel=1e-12))
        assert M.jensen_shannon(e, new, **options).value == pytest.approx(jensenshannon(pe, pn), rel=1e-9, abs=1e-12)
        assert M.jensen_shannon_distance(pe, pn).value == pytest.approx(jensenshannon(pe, pn), rel=1e-9, abs=1e-12)
        assert M.kl_divergence(pe, pn).value == stats.entropy(pe, pn)
        if kind != "categorical":
            assert M.kolmogorov_smirnov(e, new, **options).value == stats.ks_2samp(e, new).pvalue
            assert M.earth_mover_distance(e, new).value == stats.wasserstein_distance(e, new)


def test_ks_identical_samples():
    assert M.kolmogorov_smirnov([1, 2, 3], [1, 2, 3]).value == 1.0


def noise_of_one_distribution(k, n, draws=20, seed=0):
    """Mean psi and Jensen-Shannon distance of two n-row samples of one
    uniform distribution over k categories."""
    rng = np.random.default_rng(seed)
    cats = np.array([f"c{i}" for i in range(k)], dtype=object)
    pairs = [(cats[rng.integers(0, k, n)], cats[rng.integers(0, k, n)]) for _ in range(draws)]
    return (np.mean([DM.psi(a, b, is_categorical=True).value for a, b in pairs]),
            np.mean([DM.jensen_shannon(a, b, is_categorical=True).value for a, b in pairs]))


# The library guide's rule for choosing segment sizes: while every category holds a
# few rows, psi of one distribution is about (k - 1)(1/n1 + 1/n2) and the
# Jensen-Shannon distance about the square root of an eighth of that.
@pytest.mark.parametrize("k, n", [(10, 650), (100, 2000), (1000, 10000)])
def test_noise_of_two_samples_of_one_distribution_grows_like_k_over_n(k, n):
    psi, js = noise_of_one_distribution(k, n)
    rule = (k - 1) * 2 / n
    assert psi == pytest.approx(rule, rel=0.2)
    assert js == pytest.approx(math.sqrt(rule / 8), rel=0.1)


def test_noise_of_sparse_categories_exceeds_the_rule():
    # empty categories meet the 0.0001 floor of each share
    psi, _ = noise_of_one_distribution(100, 200)
    assert psi > 1.5 * (100 - 1) * 2 / 200


def test_psi_with_a_short_new_list_fails():
    with pytest.raises(IndexError):
        M.psi.__wrapped__.__wrapped__([0.5, 0.5], [1.0])


def test_fitting_wrapper(registries):
    seen = []

    @M.drift_measure
    def two(expected_dist, new_dist):
        seen.append((expected_dist, new_dist))
        return 1.0

    @M.drift_measure()
    def var(*args, **kwargs):
        return (args, kwargs)

    assert M.DRIFT_MEASURES[-2:] == [two, var] and two.__name__ == "two" and two.__wrapped__.__name__ == "two"
    assert two([1], [2], [3], is_categorical=True, expected_dist=[9]) == ("two", 1.0) and seen[-1] == ([9], [2])
    assert two(new_dist=[5], expected_dist=[4], breakpoints=None).value == 1.0 and seen[-1] == ([4], [5])
    assert var(1, 2, other=3) == ("var", ((1, 2), {"other": 3}))
    with pytest.raises(TypeError):
        two([1])


def test_registering_forms(registries):
    count = len(M.DRIFT_MEASURES)
    deco = M.drift_measure(autobin=True)
    assert len(M.DRIFT_MEASURES) == count and M.drift_measure() is not None and len(M.DRIFT_MEASURES) == count

    def same(expected_dist, new_dist):
        return 0.0

    M.drift_measure(same)
    deco(same)
    assert [f.__name__ for f in M.DRIFT_MEASURES[count:]] == ["same", "same"]
    with pytest.raises(TypeError):
        M.drift_measure(same, True)  # autobin is keyword-only


def test_automatic_binning_takes_the_samples_by_position_or_name(registries):
    got = []

    @M.drift_measure(autobin=True)
    def shares(expected_dist, new_dist, is_categorical=False):
        got.append((list(expected_dist), list(new_dist), is_categorical))
        return len(expected_dist)

    binned = M.created_expected_new_histogram(list("aab"), list("bc"), is_categorical=True)
    calls = [
        lambda: shares(list("aab"), list("bc"), is_categorical=True),
        lambda: shares(list("aab"), new_dist=list("bc"), is_categorical=True),
        lambda: shares(list("aab"), is_categorical=True, new_dist=list("bc")),
        lambda: shares(expected_dist=list("aab"), new_dist=list("bc"), is_categorical=True),
        lambda: shares(is_categorical=True, new_dist=list("bc"), expected_dist=list("aab")),
    ]
    for call in calls:
        assert call() == ("shares", 3)
        assert got[-1] == (list(binned[0]), list(binned[1]), True)
    with pytest.raises(TypeError, match="needs two samples: pass the second by position or as 'new_dist'"):
        shares(list("aab"), is_categorical=True)
    with pytest.raises(TypeError):
        shares(expected_dist=list("aab"))


def test_histogram_calculator_is_chosen_by_exact_type(registries):
    class Fake(list):
        pass

    class SubFake(Fake):
        pass

    received = []

    def calculator(a, b, **kw):
        received.append((a, b, kw))
        return [.5, .5], [.5, .5]

    CH.register_histogram_handler(Fake, calculator)
    assert M.psi(Fake([1]), [9], is_categorical=False).value == 0.0
    assert received[-1] == ([1], [9], {"is_categorical": False})
    assert M.psi(SubFake([1]), [9]).value > 1
    CH.register_histogram_handler(Fake, lambda a, b, **kw: ([1], [1], [1]))
    with pytest.raises(ValueError, match="too many values to unpack"):
        M.jensen_shannon(Fake([1]), [2])
    bare = M.binarguments(lambda expected_dist, new_dist: (expected_dist, new_dist))
    CH.register_histogram_handler(Fake, lambda a, b, **kw: ("A", "B"))
    assert bare(Fake([1]), [2]) == ("A", "B")


def test_kolmogorov_smirnov_uses_a_registered_handler(registries):
    class Frame(list):
        pass

    calls = []

    @CH.proxy_calculation_for_type("ks_2samp", Frame)
    def ks(a, b):
        calls.append((a, b))
        return 0.9, 0.01

    assert M.kolmogorov_smirnov(Frame([1, 2]), [3]).value == 0.01 and calls == [([1, 2], [3])]
    assert M.kolmogorov_smirnov([1, 2], Frame([3])).value == stats.ks_2samp([1, 2], [3]).pvalue


def test_concept_drift_measures_take_arguments_unchanged(registries):
    @M.concept_drift_measure
    def mine(expected_dist, new_dist, scale=1):
        return scale * (sum(expected_dist) - sum(new_dist))

    assert M.CONCEPT_DRIFT_MEASURES[-1] is mine and mine([3], [1], scale=2) == ("mine", 4)
    with pytest.raises(TypeError):
        M.kl_divergence([1, 0], [.5, .5], is_categorical=True)
    with pytest.raises(TypeError):
        M.concept_drift_measure()


def test_pandas_samples():
    e, n = pd.Series([1.0, 2.0, 2.5, 4.0]), pd.Series([1.5, 3.0, 3.5])
    pe, pn = M.created_expected_new_histogram(e.to_numpy(), n.to_numpy())
    assert M.psi(e, n).value == pytest.approx(numpy_psi(pe, pn))
    assert DM.DriftMeasure is M.DriftMeasure


TEXT_SAMPLES = [
    (["a", "b", "a", "c"], ["b", "d"]),
    (np.array(["a", "b", "a", "c"]), np.array(["b", "d"])),
    (pd.Series(["a", "b", "a", "c"]), pd.Series(["b", "d"])),
    (pd.Series(["a", "b", "a", "c"], dtype="category"), pd.Series(["b", "d"], dtype="string")),
    (np.array([1.0, "b", 2.0, "c"], dtype=object), np.array(["b", 3.0], dtype=object)),
]


@pytest.mark.parametrize("e, n", TEXT_SAMPLES)
@pytest.mark.parametrize("measure", ["psi", "jensen_shannon"])
def test_binned_measures_refuse_text_unless_asked_to_compare_categories(measure, e, n):
    f = getattr(M, measure)
    refusal = r"^Numeric bins need numbers, and the samples hold text; pass is_categorical=True"
    for options in ({}, {"is_categorical": False}, {"bucket_type": "quantiles"}):   # a switch set to False stays False
        with pytest.raises(TypeError, match=refusal):
            f(e, n, **options)
    with pytest.raises(TypeError, match=refusal):
        f(expected_dist=e, new_dist=n)
    # Compared by category the measure answers, equal to its computation on the category shares.
    pe, pn = np.array([.5, .25, .25, 0.]), np.array([0., .5, 0., .5])
    if isinstance(e, np.ndarray) and e.dtype == object:
        pe, pn = np.array([.25, .25, .25, .25, 0.]), np.array([0., .5, 0., 0., .5])
    expected = numpy_psi(pe, pn) if measure == "psi" else jensenshannon(pe, pn)
    assert f(e, n, is_categorical=True).value == pytest.approx(expected)
    assert 0.0 <= M.kolmogorov_smirnov(e, n).value <= 1.0     # the test of order answers on text as it did


def test_numbers_held_as_objects_still_bin_as_numbers():
    e, n = np.array([1, 2, 2.5, 4], dtype=object), np.array([1.5, 3, 3.5], dtype=object)
    pe, pn = M.created_expected_new_histogram(e.astype(float), n.astype(float))
    assert M.psi(e, n).value == pytest.approx(numpy_psi(pe, pn))


def _ks_cases():
    rng = np.random.default_rng(7)
    big, other = rng.normal(size=30_000), rng.normal(0.02, 1.0, size=12_001)
    ties = rng.integers(0, 6, 25_000).astype(float)
    with_nan = big.copy()
    with_nan[17] = np.nan
    signed_zero = np.where(rng.random(20_000) < 0.5, -0.0, 0.0)
    return {
        "small exact, unequal sizes": (rng.normal(size=40), rng.normal(0.5, 1, size=57)),
        "small exact, ties": ([1, 1, 2, 2, 3], [1, 2, 2, 3, 3, 3]),
        "exact, equal sizes": (rng.normal(size=500), rng.normal(0.1, 1, size=500)),
        "exact, one value each": ([0.5], [1.5]),
        "exact, one value against many": (np.array([3]), rng.integers(0, 5, 700)),
        "exact, far apart": (rng.normal(size=3000), rng.normal(4, 1, size=2000)),
        "exact at the size limit": (rng.normal(size=10_000), rng.normal(size=9_000)),
        "asymptotic just above the limit": (rng.normal(size=10_001), rng.normal(size=300)),
        "asymptotic, unequal sizes": (big, other),
        "asymptotic, equal sizes": (big, rng.normal(size=30_000)),
        "asymptotic, heavy ties": (ties, rng.integers(0, 6, 11_000).astype(float)),
        "asymptotic, far apart (p underflows)": (big, big + 3.0),
        "asymptotic, identical": (big, big[::-1].copy()),
        "signed zeros tie": (signed_zero, np.zeros(15_000)),
        "infinities": (np.r_[big, [np.inf, -np.inf]], np.r_[other, [np.inf]]),
        "int64 with float64": (rng.integers(-5, 5, 20_000), rng.normal(size=20_000)),
        "int32 with uint16": (rng.integers(0, 300, 20_000).astype(np.int32),
                              rng.integers(0, 310, 20_001).astype(np.uint16)),
        "int64 beyond float precision": (np.arange(2**60, 2**60 + 20_000, dtype=np.int64),
                                         np.arange(2**60 + 7, 2**60 + 20_007, dtype=np.int64)),
        "float32 stays float32": (big.astype(np.float32), other.astype(np.float32)),
        "missing value left out": (with_nan, other),
        "missing values in a small sample": (np.r_[np.nan, rng.normal(size=40), np.nan], rng.normal(0.5, 1, size=57)),
        "missing values in object cells": (pd.Series([None, 1.0, 2.5, np.nan, 4.0, 0.5], dtype=object),
                                           pd.Series([2.0, 3.0, None, 3.5, 5.0])),
        "series and list": (pd.Series(big), other.tolist()),
        "nullable floats": (pd.Series(big, dtype="Float64"), pd.Series(other)),
    }


@pytest.mark.parametrize("case", list(_ks_cases()))
def test_kolmogorov_smirnov_equals_scipy(case):
    e, n = _ks_cases()[case]
    got = M.kolmogorov_smirnov(e, n).value
    # the test of the values present: a missing value says nothing about the distribution
    want = stats.ks_2samp(pd.Series(e).dropna().astype(float), pd.Series(n).dropna().astype(float)).pvalue
    if not (pd.Series(e).isna().any() or pd.Series(n).isna().any()):
        want = stats.ks_2samp(e, n).pvalue
    assert type(got) is type(want)
    assert got == want or (math.isnan(got) and math.isnan(want))


@pytest.mark.parametrize("e, n", [
    ([np.nan, np.nan], [1.0, 2.0]),
    (pd.Series([None, None], dtype=object), pd.Series([1.0, 2.0])),
    ([1.0, 2.0], np.full(5, np.nan)),
])
def test_kolmogorov_smirnov_without_values_is_not_computed(e, n):
    assert math.isnan(M.kolmogorov_smirnov(e, n).value)


def test_exact_kolmogorov_smirnov_p_values_equal_scipy_over_many_sizes():
    rng = np.random.default_rng(11)
    for _ in range(300):
        n1, n2 = rng.integers(1, 400, 2)
        e, n = rng.normal(size=n1), rng.normal(rng.uniform(0, 1), 1, size=n2)
        if rng.random() < 0.3:
            e, n = np.round(e, 1), np.round(n, 1)  # ties across the samples
        assert M.kolmogorov_smirnov(e, n).value == stats.ks_2samp(e, n).pvalue, (n1, n2)


@pytest.mark.parametrize("n1, n2", [(60, 90), (7, 400), (399, 401), (1, 50), (250, 100), (13, 17)])
def test_exact_kolmogorov_smirnov_p_values_equal_scipy_from_overlap_to_separation(n1, n2):
    # One sample slid past the other: the statistic runs from about 0 to 1,
    # the band of the lattice-path count from wide to a single path.
    e = np.arange(n1) / n1
    for shift in np.linspace(-1.2, 1.2, 41):
        n = np.arange(n2) / n2 + shift
        assert M.kolmogorov_smirnov(e, n).value == stats.ks_2samp(e, n).pvalue, (n1, n2, shift)
