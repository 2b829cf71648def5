import logging
import math

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.algorithms import QuorCorrelationDecisionTree as R
from quor_lumbrel.core.algorithms import QuorProxyDecisionTree as P
from quor_lumbrel.core.algorithms import QuorSkewDecisionTree as S
from quor_lumbrel.core.biasparams import BiasParams

from .conftest import same_tree


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    sex = np.tile([0, 1], 100)
    inc = 10 * sex + rng.normal(size=200)
    tgt = inc * np.where(sex == 1, 1, -1) + rng.normal(size=200)
    x = pd.DataFrame({"sex": sex, "income": inc, "zip": rng.integers(0, 3, 200)})
    return x, sex, inc, tgt, BiasParams("sex", 1, 0, 1, 0)


def test_proxy_scores_against_corrcoef(data):
    x, sex, inc, _, bp = data
    p = P(x, pd.DataFrame({"s": sex}), "income", bp, categorical=["sex", "zip"], threshold=2.0)
    p.build_decision_tree()
    assert p.measure.__name__ == "pointbiserial"
    assert math.isclose(p.nodes[0].score, abs(np.corrcoef(sex, inc)[0, 1]))
    assert p.get_title() == "Proxy RCA Decision Tree sex/income"
    assert not p.is_split_feature("sex") and not p.is_split_feature("income") and p.is_split_feature("zip")


@pytest.mark.parametrize("categorical, score_feature, expected", [
    (["zip"], "income", "pearsons"),
    (["sex", "zip"], "zip", "cramersv"),
    (["sex", "zip"], "income", "pointbiserial"),
    (["zip"], "zip", "rankbiserial"),        # three zip codes against a continuous protected column
])
def test_proxy_measure_choice(data, categorical, score_feature, expected):
    x, sex, _, _, bp = data
    assert P(x, pd.DataFrame({"s": sex}), score_feature, bp, categorical=categorical).measure.__name__ == expected


def test_correlation_difference_against_corrcoef(data):
    x, sex, inc, tgt, bp = data
    r = R(x, pd.DataFrame({"t": tgt}), "income", bp, categorical=["sex", "zip"], target_continuous=True, threshold=5.0)
    r.build_decision_tree()
    pm, um = sex == 1, sex == 0
    expected = abs(np.corrcoef(tgt[pm], inc[pm])[0, 1] - np.corrcoef(tgt[um], inc[um])[0, 1])
    assert math.isclose(r.nodes[0].score, expected)
    assert r.get_title() == "Correlation RCA Decision Tree income"
    assert r.is_split_feature("sex") and not r.is_split_feature("income")


@pytest.mark.parametrize("categorical, score_feature, target, continuous_target, expected", [
    (["sex", "zip"], "zip", "binary", False, "cramersv"),
    (["sex", "zip"], "sex", "binary", True, "pointbiserial"),
    (["sex", "zip"], "zip", "binary", True, "rankbiserial"),
    (["sex", "zip"], "income", "binary", False, "pointbiserial"),
    (["sex", "zip"], "income", "three", False, "rankbiserial"),
    (["sex", "zip"], "income", "binary", True, "pearsons"),
])
def test_correlation_measure_choice(data, categorical, score_feature, target, continuous_target, expected):
    x, sex, _, _, bp = data
    y = pd.DataFrame({"t": sex if target == "binary" else np.arange(200) % 3})
    tree = R(x, y, score_feature, bp, categorical=categorical, target_continuous=continuous_target)
    assert tree.measure.__name__ == expected


def test_nan_split_scores_do_not_block_better_candidates(data):
    # splitting on the protected column leaves one group per side: NaN; a later real score must win
    x, sex, inc, tgt, bp = data
    r = R(x, pd.DataFrame({"t": tgt}), "income", bp, categorical=["sex", "zip"], target_continuous=True,
          threshold=5.0)
    r.build_decision_tree()
    root = r.nodes[0]
    assert math.isnan(r.score_split(root, "sex", np.equal, 0, "=="))
    best = r.find_best_split(root)
    assert best is not None and best[0] == "zip" and not math.isnan(best[2])


SKEW_X = pd.DataFrame({"sex": list("mmmffffoo"), "age": [20, 30, 40, 50, 60, 70, 80, 90, 99]})
SKEW_Y = pd.DataFrame({"o": [1, 0, 0, 1, 1, 1, 0, 1, 1]})
SKEW_BP = BiasParams("sex", "m", ["f"], 1, 0)


def skew_oracle(y, prot, privileged, unprivileged, positive):
    pos = np.asarray(y) == positive
    p, u = np.isin(prot, privileged), np.isin(prot, unprivileged)
    rate = lambda g: (pos & g).sum() / g.sum() if g.sum() > 0 else 0.0
    return abs(rate(u) - rate(p))


def test_skew_scores_against_numpy():
    t = S(SKEW_X, SKEW_Y, "age", SKEW_BP, categorical=["sex"], continuous=["age"], threshold=0.9)
    t.build_decision_tree()
    assert math.isclose(t.nodes[0].score, 5 / 12)
    assert math.isclose(t.score_split(t.nodes[0], split_feature="sex", split_function=lambda a, v: a == v,
                                      split_value="f", split_symbol="=="), 0.75)
    assert t.get_title() == "Skew RCA Decision Tree age"
    assert not t.is_split_feature("age") and t.is_split_feature("sex")


@pytest.mark.parametrize("rows, expected", [
    ([0, 1, 2, 3, 4, 5, 6], 5 / 12),
    ([3, 4, 5, 6], 0.75),         # no privileged rows: the unprivileged rate
    ([7, 8], 0.0),                # neither group
])
def test_skew_calculation(rows, expected):
    t = S(SKEW_X, SKEW_Y, "age", SKEW_BP, categorical=["sex"], continuous=["age"])
    prot = SKEW_X.sex.to_numpy()[rows]
    got = t.skew_calculation(y_mask=SKEW_Y.o.to_numpy()[rows], mask_priv=np.isin(prot, "m"),
                             mask_unpriv=np.isin(prot, ["f"]))
    assert math.isclose(got, expected, abs_tol=1e-12)
    assert math.isclose(got, skew_oracle(SKEW_Y.o.to_numpy()[rows], prot, "m", ["f"], 1), abs_tol=1e-12)


@pytest.mark.parametrize("cut, min_samples, maximize", [(2, 2, True), (2, 5, True), (2, 5, False), (5, 100, False)])
def test_skew_takes_the_larger_side(cut, min_samples, maximize):
    t = S(SKEW_X, SKEW_Y, "age", SKEW_BP, categorical=["sex"], continuous=["age"], min_samples=min_samples,
          maximize=maximize)
    t.build_decision_tree()
    ages = SKEW_X.age.to_numpy()
    left = ages <= SKEW_X.age[cut]
    sides = [skew_oracle(SKEW_Y.o[m], SKEW_X.sex[m], "m", ["f"], 1) for m in (left, ~left)]
    n = [left.sum(), (~left).sum()]
    both = (n[0] >= min_samples) == (n[1] >= min_samples)
    expected = max(sides) if both else sides[0] if n[0] >= min_samples else sides[1]
    assert math.isclose(t.score_split(t.nodes[0], "age", np.less_equal, SKEW_X.age[cut], "<="), expected)
    assert t.score_split(t.nodes[0], "age", np.less_equal, 20, "<=") is None


def test_skew_debug_record(caplog):
    t = S(SKEW_X, SKEW_Y, "age", SKEW_BP, categorical=["sex"], continuous=["age"])
    t.build_decision_tree()
    with caplog.at_level(logging.DEBUG, logger="QuorSkewDecisionTree"):
        t.score_split(t.nodes[0], "sex", np.equal, "f", "==")
    assert caplog.records[0].getMessage() == "sex == f = 4 members ,                          not sex == f = 5 members"


def root_best_split_oracle(x, y, bp, min_samples):
    """The root's best skew split by plain NumPy masks: the same greedy search, one candidate at a time."""
    prot, out = x[bp.protected].to_numpy(), y.iloc[:, 0].to_numpy()
    best = None
    for col in x.columns:
        v = x[col].to_numpy()
        if col == "age":
            fr = np.arange(1, int(np.floor(1 / max(min_samples / len(v), 0.01)))) * max(min_samples / len(v), 0.01)
            cands, tests = np.unique(np.quantile(v[~np.isnan(v)], fr)), (lambda a, c: a <= c)
        else:
            cands, tests = np.unique(v), (lambda a, c: a == c)
        for c in cands:
            m = tests(v, c)
            r = ~m & ~pd.isna(v) if col == "age" else ~m
            if m.sum() < 2 or r.sum() < 2:
                continue
            s = [skew_oracle(out[k], prot[k], bp.privileged, bp.unprivileged, bp.positive_outcome_label) for k in (m, r)]
            n = [m.sum(), r.sum()]
            both = (n[0] >= min_samples) == (n[1] >= min_samples)
            score = max(s) if both else s[0] if n[0] >= min_samples else s[1]
            if best is None or score > best[2]:
                best = (col, c, score)
    return best


@pytest.mark.parametrize("min_samples", [2, 25])
def test_skew_root_split_matches_the_numpy_search(min_samples):
    rng = np.random.default_rng(7)
    n = 500
    x = pd.DataFrame({"sex": rng.choice(list("mf"), n), "age": rng.normal(40, 12, n).round(1), "c": rng.integers(0, 4, n)})
    x.loc[rng.choice(n, 20), "age"] = np.nan
    y = pd.DataFrame({"o": (rng.random(n) < np.where(x.age.fillna(0) > 50, 0.8, 0.4)).astype(int)})
    bp = BiasParams("sex", "m", ["f"], 1, 0)
    t = S(x, y, "o", bp, categorical=["sex", "c"], continuous=["age"], min_samples=min_samples)
    t.build_decision_tree()
    got = t.find_best_split(t.nodes[0])
    want = root_best_split_oracle(x, y, bp, min_samples)
    assert got[0] == want[0] and got[1] == pytest.approx(want[1]) and got[2] == pytest.approx(want[2])


@pytest.mark.parametrize("min_samples", [2, 30])
def test_sweeps_match_the_hooks(hooked, min_samples):
    rng = np.random.default_rng(3)
    n = 400
    x = pd.DataFrame({"sex": rng.integers(0, 2, n), "age": rng.normal(40, 10, n).round(1),
                      "c": rng.choice(list("abcd"), n), "k": rng.integers(0, 5, n).astype(float)})
    bp = BiasParams("sex", 1, 0, 1, 0)
    kw = dict(categorical=["sex", "c", "k"], continuous=["age"], threshold=0.9, min_samples=min_samples, max_depth=4,
              find_most_granular=True)
    xs = x.copy()
    xs.loc[rng.choice(n, 20), "age"] = np.nan
    cases = [
        (S, xs, pd.DataFrame({"o": rng.integers(0, 2, n)}), {}),
        (R, x, pd.DataFrame({"t": x.age * np.where(x.sex == 1, 1, -1) + rng.normal(size=n)}),
         {"target_continuous": True}),
        (P, x, pd.DataFrame({"s": x.sex}), {}),
    ]
    for cls, xx, yy, extra in cases:
        a, b = cls(xx, yy, "age", bp, **extra, **kw), hooked(cls)(xx, yy, "age", bp, **extra, **kw)
        a.build_decision_tree()
        b.build_decision_tree()
        assert len(a.nodes) > 3
        same_tree(a, b, rel=1e-7)
