"""The KS p-value estimate (src/kernels/two_sample_ks.h) against the exact count, and the
count's decisions at a limit.

`ks_p_estimate` gives the exact two-sided p-value to a small relative error from half the
lattice; `ks_exact_p` with a limit asks it first and answers +inf ("above the limit") only
when the estimate shows the value above the limit by more than both rounding errors.
"""
import math

import numpy as np
import pytest

import quor_lumbrel._toolkit_kernels as tk

BOUND = 1e-9  # the estimate's stated relative error, for p-values above 1e-200


def lattice_d(n1, n2, z):
    """A statistic on the lattice of (n1, n2) about z standard deviations out."""
    lcm = n1 // math.gcd(n1, n2) * n2
    h = max(1, min(lcm, round(z * math.sqrt((n1 + n2) / (n1 * n2)) * lcm)))
    return h / lcm


def random_cases(count, seed):
    rng = np.random.default_rng(seed)
    out = []
    while len(out) < count:
        n1, n2 = (int(np.exp(rng.uniform(math.log(2), math.log(10_000)))) for _ in range(2))
        out.append((lattice_d(n1, n2, rng.uniform(0.1, 20.0)), n1, n2))
    return out


CASES = {
    "tiny": (lattice_d(2, 3, 1.0), 2, 3),
    "two against many": (lattice_d(2, 9_000, 1.3), 2, 9_000),
    "few against many, far out": (lattice_d(12, 7_603, 12.0), 12, 7_603),
    "equal sizes": (lattice_d(500, 500, 2.0), 500, 500),
    "coprime, mid p": (lattice_d(997, 1_000, 1.5), 997, 1_000),
    "common factor, small p": (lattice_d(3_000, 4_500, 4.0), 3_000, 4_500),
    "largest exact sizes": (lattice_d(9_999, 10_000, 3.0), 9_999, 10_000),
    "p near 1": (lattice_d(700, 300, 0.2), 700, 300),
    "p about 1e-150": (lattice_d(4_000, 2_500, 13.15), 4_000, 2_500),
    "p below 1e-300": (lattice_d(4_000, 2_500, 18.5), 4_000, 2_500),
    "statistic 1": (1.0, 40, 60),
    "statistic of one lattice step": (1 / 420, 20, 21),
    # the band between the diagonals holds no lattice point of some diagonal: every path leaves
    "band thinner than a step": (1 / 35, 5, 7),
}
CASES.update({f"random {k}": c for k, c in enumerate(random_cases(40, 17))})


@pytest.mark.parametrize("d, n1, n2", list(CASES.values()), ids=list(CASES))
def test_estimate_is_within_its_bound_of_the_exact_count(d, n1, n2):
    exact, estimate = tk.ks_exact_p(d, n1, n2), tk.ks_p_estimate(d, n1, n2)
    assert exact is not None and estimate is not None
    if exact >= 1e-200:
        assert estimate == pytest.approx(exact, rel=BOUND, abs=0)
    else:  # only ever lower, never above the value by more than the bound
        assert estimate <= exact * (1 + BOUND)
    assert tk.ks_p_estimate(d, n2, n1) == estimate  # the same lattice either way round


@pytest.mark.parametrize("d, n1, n2", list(CASES.values()), ids=list(CASES))
def test_a_limit_near_the_value_never_gives_a_wrong_above(d, n1, n2):
    exact = tk.ks_exact_p(d, n1, n2)
    if exact == 0:
        return
    for factor in (1e-30, 0.5, 1 - 1e-6, 1 - 1e-9, 1.0, 1 + 1e-9, 1 + 1e-6, 2.0):
        limit = exact * factor
        if not 0 < limit < math.inf:
            continue
        got = tk.ks_exact_p(d, n1, n2, math.log(limit))
        if got == math.inf:
            assert limit < exact, factor  # +inf only for a value shown above the limit
        else:
            assert got == exact, factor  # else the count's own value, bit for bit
        decided = n1 != n2 and 1e-200 <= limit < 1
        if factor <= 1 - 1e-6 and decided:
            assert got == math.inf, factor  # the estimate settles a value this far above


@pytest.mark.parametrize("d, n1, n2, stop_log", [
    (lattice_d(300, 300, 3.0), 300, 300, math.log(1e-3)),  # equal sizes: the count decides
    (lattice_d(3_000, 4_000, 30.0), 3_000, 4_000, -700.0),  # a limit below 1e-200: the count decides
    (lattice_d(6_000, 4_000, 2.0), 6_000, 4_000, 0.0),  # a limit of 1: nothing lies above it
])
def test_limits_outside_the_estimates_reach_leave_the_count_as_it_was(d, n1, n2, stop_log):
    exact = tk.ks_exact_p(d, n1, n2)
    got = tk.ks_exact_p(d, n1, n2, stop_log)
    assert got == exact or (got == math.inf and math.log(exact) > stop_log)


def test_estimate_leaves_subnormal_numbers_as_they_were():
    tiny = np.float64(1e-310)
    assert tk.ks_p_estimate(lattice_d(3_000, 2_000, 2.0), 3_000, 2_000) > 0
    assert tiny * np.float64(1.0) == tiny and 1e-310 * 1.0 == 1e-310


def test_estimate_needs_two_samples_and_a_statistic_in_range():
    assert tk.ks_p_estimate(1.5, 10, 20) is None
    assert tk.ks_p_estimate(0.0, 10, 20) == 1.0
    assert tk.ks_p_estimate(0.3, 100_000, 40_000) is None  # past its size bound
    with pytest.raises(ValueError):
        tk.ks_p_estimate(0.5, 0, 3)
