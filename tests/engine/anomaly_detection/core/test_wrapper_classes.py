import inspect
import logging
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from niaarm import Dataset, Feature, Rule

from quor_lumbrel.engine.anomaly_detection.core import wrapper_classes as wc
from quor_lumbrel.engine.anomaly_detection.core.wrapper_classes import (
    MultiFractionRuleEngine,
    RuleEngine,
    algorithm_mapping,
)

LOGGER = "quor_lumbrel.engine.anomaly_detection.core.wrapper_classes"
CUSTOM = {"support": 0.16129, "confidence": 0.16129, "amplitude": 0.16129, "comprehensibility": 0.51613}
DEFAULT_W = {"support": 0.7, "comprehensibility": 0.15, "amplitude": 0.15}


@pytest.fixture(scope="module")
def patterned():
    """1200 rows where b and c follow a."""
    rng = np.random.default_rng(0)
    a = rng.choice(["x", "y"], 1200)
    return pd.DataFrame({
        "a": a,
        "b": np.where(a == "x", 1.0, 5.0) + rng.normal(0, 0.1, 1200),
        "c": np.where(a == "x", "p", "q"),
    })


# ---- configuration ------------------------------------------------------------------------

def test_module_shape():
    assert len(algorithm_mapping) == 53
    assert list(algorithm_mapping)[:2] == ["ArtificialBeeColonyAlgorithm", "BatAlgorithm"]
    assert all(cls.__name__ == name for name, cls in algorithm_mapping.items())
    assert wc.logger.name == LOGGER and RuleEngine.__module__ == LOGGER
    sig = inspect.signature(RuleEngine.generate_expectations)
    assert all(p.kind == p.KEYWORD_ONLY for name, p in sig.parameters.items() if name != "self")
    with pytest.raises(TypeError):
        RuleEngine(pd.DataFrame()).generate_expectations(0.9)
    agg = inspect.signature(MultiFractionRuleEngine.generate_aggregated_expectations).parameters
    assert agg["min_support_threshold"].default is inspect.Parameter.empty
    assert agg["kwargs"].kind == inspect.Parameter.VAR_KEYWORD


def test_default_engine():
    e = RuleEngine(pd.DataFrame({"a": [1]}))
    assert e.metrics == CUSTOM
    assert e.algorithm_params == {"population_size": 40, "differential_weight": 0.5, "crossover_probability": 0.9,
                                  "max_iters": 15, "lam": 40, "mu": 30, "k": 10, "c_r": 0.85, "c_a": 1.2}
    assert (e.population, e.min_support, e.estimated_time, e.optimizer, e.rules, e.expectations) == (40, 0, None, None, None, None)
    assert e.exception_rules == [] and e.cat_col_mappings == {}
    assert not hasattr(e, "metrics_mode") and not hasattr(e, "intercept")


@pytest.mark.parametrize(
    "kwargs, metrics",
    [
        (dict(metrics={"support": 2, "confidence": 2}), CUSTOM),
        (dict(metrics={"support": 2, "confidence": 2}, metrics_mode=None), {"support": 0.5, "confidence": 0.5}),
        (dict(metrics_mode=None), DEFAULT_W),
        (dict(metrics={}, metrics_mode=""), DEFAULT_W),
        (dict(metrics={"support": 0}, metrics_mode=None), {"support": 0}),
        (dict(metrics={"support": 1}, metrics_mode="balanced"), dict.fromkeys(CUSTOM, 0.25)),
    ],
)
def test_metric_weights(kwargs, metrics):
    assert RuleEngine(pd.DataFrame(), **kwargs).metrics == metrics


def test_presets_are_read_through_the_class_and_unknown_modes_fail():
    class Mine(RuleEngine):
        METRIC_PRESETS = {"only": {"support": 3.0, "confidence": 1.0}}

    assert Mine(pd.DataFrame(), metrics_mode="only").metrics == {"support": 0.75, "confidence": 0.25}
    with pytest.raises(ValueError, match="^Unknown metrics_mode 'foo'$"):
        RuleEngine(pd.DataFrame(), metrics_mode="foo")


def test_algorithm_params_are_copied_as_given():
    given = {"lam": 5}
    e = RuleEngine(pd.DataFrame(), algorithm_params=given)
    given["lam"] = 6
    assert e.algorithm_params == {"lam": 5}
    p = RuleEngine(pd.DataFrame(), population_size=25, max_iters=7).algorithm_params
    assert (p["population_size"], p["lam"], p["max_iters"], p["mu"]) == (25, 25, 7, 30)


@pytest.mark.parametrize(
    "params, expected",
    [
        ({}, 0.1),
        (RuleEngine(pd.DataFrame()).algorithm_params, 0.1),
        (dict(num_samples=100000, mu=30, max_iters=15, num_features=20, lam=40, k=10, c_r=0.85, c_a=1.2), 1.7569203504),
        (dict(num_samples=100000, mu=30, max_iters=15, num_features=20, lam=40, k=10, c_r=0.85, c_a=1.2,
              population_size=999), 1.7569203504),
    ],
)
def test_run_time_estimate(params, expected):
    e = RuleEngine(pd.DataFrame())
    assert e.predict_execution_time(params) == pytest.approx(expected, abs=1e-9)
    assert e.intercept == -4.591155824247615 and e.lam_coefficient == 0.005


# ---- categorical encoding -------------------------------------------------------------------

@pytest.mark.parametrize("rows, recoded", [(2000, False), (2001, True)])
def test_sparse_integer_columns_become_text(rows, recoded):
    df = pd.DataFrame({"c": np.arange(rows) % 2, "f": np.zeros(rows), "u": np.zeros(rows, dtype="uint32")})
    e = RuleEngine(df)
    out = e.remap_categorical_columns(df)
    assert df["c"].dtype == "int64"
    assert (out["c"].dtype == "string") is recoded
    assert e.cat_col_mappings == ({"c": {"0": 0, "1": 1}} if recoded else {})
    assert out["u"].dtype == "uint32"


def test_mapping_order_and_identity():
    df = pd.DataFrame({"c": np.tile([7, 3, -5], 3400)})
    e = RuleEngine(df)
    mappings = e.cat_col_mappings
    out = e.remap_categorical_columns(df)
    assert list(mappings["c"].items()) == [("7", 7), ("3", 3), ("-5", -5)]
    assert out["c"].iloc[2] == "-5"
    e.remap_categorical_columns(df.head(10))
    assert e.cat_col_mappings is mappings and mappings == {}


def test_remap_rules_in_place_once():
    e = RuleEngine(pd.DataFrame())
    e.cat_col_mappings.update({"c": {"5": 5, "7": 7}})
    cat = Feature("c", "cat", categories=["5", "7"])
    other = Feature("d", "cat", categories=["5"])
    num = Feature("c", "int", 1, 2)
    rules = [Rule([cat, num], [other])]
    assert e.remap_rules(rules) is None
    assert cat.categories == [5, 7] and other.categories == ["5"] and num.min_val == 1
    with pytest.raises(KeyError):
        e.remap_rules(rules)


def test_auto_categorize():
    df = pd.DataFrame({
        "t": ["a", "b", "a", "b"], "two": [1.0, np.nan, 1.0, np.nan], "three": [0, 1, np.nan, 1],
        "one": [4, 4, 4, 4], "flag": [True, False, True, True],
    })
    out = RuleEngine(df).auto_categorize(df)
    assert out is df
    assert [str(df[c].dtype) for c in df] == ["category", "category", "float64", "int64", "bool"]


# ---- coverage and simplification ------------------------------------------------------------

@pytest.fixture
def small_dataset():
    return Dataset(pd.DataFrame({"x": ["a", "b", "a"], "y": ["u", "v", "w"], "n": [1.0, 2.0, 3.0]}))


def test_filter_complete_coverage_attributes(small_dataset):
    everywhere = Feature("x", "cat", categories=["a", "b"])
    partial = Feature("y", "cat", categories=["u", "v"])
    out = wc.filter_complete_coverage_attributes([everywhere, partial], small_dataset)
    assert out == [partial] and out[0] is not partial
    assert wc.filter_complete_coverage_attributes([Feature("n", "float", 1.0, 3.0), Feature("n", "float", 1.5, 3.0)],
                                                  small_dataset) == [Feature("n", "float", 1.5, 3.0)]
    single = [everywhere]
    assert wc.filter_complete_coverage_attributes(single, small_dataset) == single
    assert wc.filter_complete_coverage_attributes([], small_dataset) == []


def test_simplify_keeps_fitness_and_never_empties_a_side(small_dataset):
    rule = Rule([Feature("x", "cat", categories=["a", "b"]), Feature("n", "float", 1.0, 3.0)],
                [Feature("y", "cat", categories=["u"])], fitness=0.42, transactions=small_dataset.transactions)
    out = wc.simplify_rule(dataset=small_dataset, arule=rule)
    assert out is not rule and out.fitness == 0.42
    # every antecedent item holds everywhere: one is kept, so the rule still renders as a valid query
    assert out.antecedent == [Feature("x", "cat", categories=["a", "b"])]
    assert out.support == pytest.approx(1 / 3)
    assert len(rule.antecedent) == 2


@pytest.mark.parametrize(
    "frame, expected",
    [
        # a: two categories, b: one numerical range, c: two categories -> (1 + 1 + 1) / 5 items
        ("patterned", 0.6),
        (pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "y": [0.0, 1.0, 1.0, 5.0]}), 1.0),
        (pd.DataFrame({"x": [1.0, np.nan, 3.0, 4.0]}), 0.75),
        (pd.DataFrame({"k": ["p", "q", "r", "s"]}), 0.25),
        (pd.DataFrame({"k": ["p", "q", "r", "s"], "x": [1.0, 2.0, 3.0, 4.0]}), 0.4),
    ],
)
def test_estimate_coverage_is_the_mean_support_of_single_items(patterned, frame, expected):
    frame = patterned.copy() if isinstance(frame, str) else frame
    assert wc._estimate_coverage(frame) == pytest.approx(expected)


# ---- feature reduction -----------------------------------------------------------------------

def test_reduction_keeps_associated_columns(caplog):
    rng = np.random.default_rng(2)
    n = 600
    g = rng.choice(["lo", "hi"], n)
    base = np.where(g == "hi", 10.0, 0.0) + rng.normal(0, 1, n)
    df = pd.DataFrame({
        "n1": base, "n2": -base + rng.normal(0, 0.1, n), "noise": rng.normal(size=n),
        "g": g, "g2": np.where(g == "hi", "H", "L"), "free": rng.choice(["p", "q", "r"], n),
    })
    e = RuleEngine(df)
    caplog.set_level(logging.INFO, logger=LOGGER)
    e.reduce_features()
    assert set(e.dataframe.columns) == {"n1", "n2", "g", "g2"}
    assert e.dataframe["n1"].dtype == "float64"
    assert "Reduced features from 6 to 4." in caplog.messages


def test_reduction_caps_each_family_at_half_the_budget(caplog):
    rng = np.random.default_rng(6)
    g = rng.choice(["lo", "hi"], 400)
    base = np.where(g == "hi", 5.0, 0.0)
    df = pd.DataFrame({f"n{i}": base + rng.normal(0, 0.5 + i / 10, 400) for i in range(30)})
    df["g"] = g
    caplog.set_level(logging.INFO, logger=LOGGER)
    e = RuleEngine(df)
    e.reduce_features()
    # 31 columns: a budget of max(20, 15) = 20, so at most 10 numerical columns,
    # the ones with the most strong partners (the least noisy here); the single
    # categorical column has no pair to be measured with and stays
    kept = set(e.dataframe.columns)
    assert "g" in kept and len(kept) == 11 and kept - {"g"} <= {f"n{i}" for i in range(14)}
    assert "Reduced features from 31 to 11." in caplog.messages


def test_a_run_reduces_with_its_own_thresholds(caplog):
    rng = np.random.default_rng(3)
    n = 600
    g = rng.choice(["x", "y"], n)
    weak = np.where(rng.random(n) < 0.28, np.where(g == "x", "y", "x"), g)  # Cramer's V about 0.39 with g
    df = pd.DataFrame({"g": g, "g2": np.where(g == "x", "p", "q"), "weak": weak})
    caplog.set_level(logging.INFO, logger=LOGGER)
    e = RuleEngine(df)
    e.reduce_features()  # the method's own 0.3 keeps the weak pair
    assert caplog.messages[-1] == "Reduced features from 3 to 3."
    caplog.clear()
    e = RuleEngine(df, max_iters=3)
    e.generate_expectations(smart_adjustment=True)  # the run's 0.5 does not
    assert set(e.dataframe.columns) == {"g", "g2"}
    assert caplog.messages[:2] == ["Using smart adjustment", "Reduced features from 3 to 2."]


@pytest.mark.parametrize("width, restored", [(15, False), (25, True)])
def test_reduction_with_nothing_kept(width, restored, caplog):
    rng = np.random.default_rng(4)
    df = pd.DataFrame({f"c{i}": rng.normal(size=200) for i in range(width)})
    df["c0"] = rng.choice([0.0, 1.0], 200)
    e = RuleEngine(df)
    caplog.set_level(logging.INFO, logger=LOGGER)
    e.reduce_features(spearman_corr_threshold=0.9)
    assert list(e.dataframe.columns) == list(df.columns)
    if restored:
        assert caplog.messages[-1] == "No features met reduction criteria; restoring original."
        assert e.dataframe["c0"].dtype == "category"
    else:
        assert caplog.messages[-1] == f"Reduced features from {width} to {width}."
        assert e.dataframe["c0"].dtype == "float64"


def test_reduction_that_keeps_only_fragmented_columns_re_adds_the_widest(caplog):
    rng = np.random.default_rng(12)
    n = 600
    c1 = rng.choice([f"k{i}" for i in range(10)], n)
    df = pd.DataFrame({f"n{i}": rng.normal(0, i + 1, n) for i in range(6)})
    df["c1"], df["c2"] = c1, np.char.add("m", c1)  # the one strong association: ten categories each
    e = RuleEngine(df)
    caplog.set_level(logging.INFO, logger=LOGGER)
    e.reduce_features()
    # every numerical column is noise: the reduction keeps the two categorical ones, whose single
    # items each hold on a tenth of the rows, and the coverage estimate drops well past 0.1
    assert "Reduced features from 8 to 2." in caplog.messages
    [warning] = [r for r in caplog.records if r.levelname == "WARNING"]
    assert warning.getMessage().startswith("Coverage dropped by ") and warning.getMessage().endswith(
        "; re-adding top variance features.")
    assert list(e.dataframe.columns)[2:] == ["n5", "n4", "n3", "n2", "n1"]  # widest first, five at most
    assert set(e.dataframe.columns[:2]) == {"c1", "c2"}


# ---- the mining run --------------------------------------------------------------------------

def test_mining_run_makes_pattern_tests(patterned, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    e = RuleEngine(patterned)
    tests = e.generate_expectations(min_confidence_threshold=0.9, min_support_threshold=0.05)
    assert 1 <= len(tests) <= 9 and tests is e.expectations
    for t in tests:
        assert t.category.name == "DATA_PATTERNS" and t.name == "pandas_logic_test" and str(t.version) == "2.0.0"
        assert list(t.parameters) == ["rule_logic"]
        assert len(patterned.query(t.parameters["rule_logic"])) >= 0.9 * len(patterned)
    assert e.estimated_time == 0.1
    assert [r.fitness for r in e.rules] == sorted((r.fitness for r in e.rules), reverse=True)
    assert caplog.messages[-1].startswith("Execution time: ") and caplog.messages[-1].endswith("s")


def test_debugging_triple_and_top_k(patterned, caplog):
    e = RuleEngine(patterned, max_iters=5)
    tests, cleaned, pruned = e.generate_expectations(debugging=True, top_k=0)
    assert tests == [] and e.rules == []
    assert cleaned and pruned and set(map(id, pruned)) <= set(map(id, cleaned))
    # the preset check runs only when a caller sets metrics_mode on the engine
    e = RuleEngine(patterned, max_iters=5, metrics_mode="high_support_high_amplitude")
    e.metrics_mode = "balanced"
    caplog.set_level(logging.INFO, logger=LOGGER)
    e.generate_expectations(top_k=3)
    assert len(e.rules) <= 3
    assert any(m.startswith("Preset 'balanced' skewed: avg_") for m in caplog.messages)


def test_time_guard_and_unknown_algorithm(patterned):
    with pytest.warns(RuntimeWarning, match="^Time threshold exceeded; returning empty.$"):
        assert RuleEngine(patterned, estimated_time=300.5).generate_expectations(debugging=True) == []
    with pytest.raises(ValueError, match="^Algorithm 'evolutionstrategympl' not supported.$"):
        RuleEngine(patterned, algorithm_name="evolutionstrategympl").generate_expectations()


class Recording(algorithm_mapping["EvolutionStrategyMpL"]):
    """The real algorithm, noting the keywords it is built with and the task it runs."""

    seen = []

    def __init__(self, lam=45, mu=1, k=10, c_a=1.1, c_r=0.5, *args, **kwargs):
        Recording.seen.append(dict(kwargs, lam=lam, mu=mu))
        super().__init__(lam, *args, mu=mu, k=k, c_a=c_a, c_r=c_r, **kwargs)

    def run(self, task):
        Recording.seen.append(task.max_iters)
        return super().run(task)


class SeedNamed(Recording):
    def __init__(self, lam=45, seed=None, *args, **kwargs):
        super().__init__(lam, *args, seed=seed, **kwargs)


def test_algorithm_gets_only_the_keywords_it_names(patterned, monkeypatch):
    monkeypatch.setitem(algorithm_mapping, "Recording", Recording)
    monkeypatch.setitem(algorithm_mapping, "SeedNamed", SeedNamed)
    Recording.seen.clear()
    params = {"lam": 6, "mu": 3, "max_iters": 2, "population_size": 99, "bogus": 1}
    e = RuleEngine(patterned.head(200), algorithm_name="Recording", algorithm_params=params, random_seed=7)
    e.generate_expectations()
    assert Recording.seen == [{"lam": 6, "mu": 3, "seed": 7}, 2]
    assert e.algorithm_params == params
    # a "seed" the class names would be the keyword given twice
    e = RuleEngine(patterned.head(200), algorithm_name="SeedNamed", algorithm_params={"lam": 4, "seed": 1})
    with pytest.raises(TypeError, match="multiple values for keyword argument 'seed'"):
        e.generate_expectations()


@pytest.mark.parametrize("estimated, stopped", [(300.0, False), (300.0001, True)])
def test_time_guard_boundary(patterned, caplog, estimated, stopped):
    caplog.set_level(logging.INFO, logger=LOGGER)
    e = RuleEngine(patterned.head(200), estimated_time=estimated, max_iters=2)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        out = e.generate_expectations(debugging=True)
    assert [str(w.message) for w in seen if w.category is RuntimeWarning] == (
        ["Time threshold exceeded; returning empty."] if stopped else [])
    assert (out == []) is stopped and (e.rules is None) is stopped
    # the execution-time line belongs to completed runs only
    assert any(m.startswith("Execution time: ") for m in caplog.messages) is not stopped


# Rules planted by the real algorithm class in place of its search, so that the
# run's own steps (cutoff, exception split, final filters) meet known measures.
class Planted(algorithm_mapping["EvolutionStrategyMpL"]):
    specs = []

    def run(self, task):
        tx = task.problem.transactions
        for ante, cons, fitness in Planted.specs:
            task.problem.rules.append(Rule([feat(f) for f in ante], [feat(f) for f in cons], fitness=fitness,
                                           transactions=tx))
        return None, None


def feat(spec):
    name, *args = spec
    return Feature(name, "cat", categories=list(args)) if isinstance(args[0], str) else Feature(name, "float", *args)


@pytest.fixture
def planted(monkeypatch):
    monkeypatch.setitem(algorithm_mapping, "Planted", Planted)
    n = 200
    v = np.arange(n, dtype=float)
    return pd.DataFrame({"g": np.where(v < 20, "a", "b"), "h": np.where(v < 20, "p", "q"), "v": v,
                         "k": np.where(v % 2 == 0, "e", "o")})


A = ([("g", "a")], [("h", "p")])                  # support 0.1, confidence 1
R1 = ([("v", 0.0, 99.0)], [("k", "e")])            # support 0.25, confidence 0.5
R2 = ([("v", 100.0, 199.0)], [("k", "o")])
R3 = ([("v", 50.0, 149.0)], [("k", "e")])
WIDE = ([("g", "b")], [("h", "q")])                # rhs_support and coverage exactly 0.9
# five features, otherwise passing: support 0.25, confidence 1, rhs_support 0.755, coverage 0.25
LONG = ([("v", 0.0, 99.0), ("g", "a", "b"), ("k", "e")], [("h", "p", "q"), ("v", 0.0, 150.0)])


@pytest.mark.parametrize(
    "rules, kwargs, cleaned_fitness",
    [
        ([(*A, 0.1), (*R1, 0.2), (*R2, 0.3), (*R3, 0.4)], {}, [0.4]),  # 70th percentile is 0.31
        ([(*A, 0.1), (*R1, 0.2), (*R2, 0.3), (*R3, 0.4)], {"cutoff_percentage": 0}, [0.4, 0.3, 0.2, 0.1]),
        ([(*R1, 0.2)], {}, [0.2]),
    ],
)
def test_fitness_cutoff(planted, rules, kwargs, cleaned_fitness):
    Planted.specs = rules
    _, cleaned, _ = RuleEngine(planted, algorithm_name="Planted").generate_expectations(debugging=True, **kwargs)
    assert [r.fitness for r in cleaned] == cleaned_fitness


@pytest.mark.parametrize("allow, conf_threshold, exceptions", [(True, 0.9, 1), (True, 1.01, 0), (False, 0.9, 0)])
def test_rare_confident_rules_are_set_apart(planted, allow, conf_threshold, exceptions):
    Planted.specs = [(*A, 0.9), (*R1, 0.8), (*R2, 0.7), (*R3, 0.6)]
    e = RuleEngine(planted, algorithm_name="Planted", allow_exceptions=allow, exception_conf_threshold=conf_threshold)
    e.exception_rules.append("left by an earlier run")
    e.generate_expectations(cutoff_percentage=0)
    assert [r.support for r in e.exception_rules] == [0.1] * exceptions
    assert len(e.rules) == 4 - exceptions


def test_final_filters(planted):
    Planted.specs = [(*A, 0.9), (*WIDE, 0.8), (*LONG, 0.7), (*R1, 0.6), (*R2, 0.5)]
    e = RuleEngine(planted, algorithm_name="Planted", min_fitness=0.55)
    tests, _, pruned = e.generate_expectations(cutoff_percentage=0, debugging=True, min_confidence_threshold=0.5)
    assert len(pruned) == 5
    long = next(r for r in pruned if len(r.antecedent) == 3)
    assert (long.support, long.confidence, long.rhs_support, long.coverage) == (0.25, 1.0, 0.755, 0.25)
    # the wide rule (0.9 on its consequent) and the five-feature rule go; the rest stay, fittest first
    assert [r.fitness for r in e.rules] == [0.9, 0.6, 0.5]
    assert [t.parameters["rule_logic"] for t in tests] == [
        'not ((`g` == "a")) or ((`h` == "p"))', 'not ((0.0 <= `v` <= 99.0)) or ((`k` == "e"))']
    # both bounds are inclusive: a confidence of 0.5 passes 0.5 and fails just above it
    e.generate_expectations(cutoff_percentage=0, min_confidence_threshold=0.51)
    assert [r.fitness for r in e.rules] == [0.9]


@pytest.mark.parametrize(
    "kept, redundant, rolled_back",
    [
        # the redundant rule holds on 45 % of the rows: pruning it loses that much coverage
        (([("g", "b")], [("k", "e")]), ([("g", "b"), ("v", 0.0, 199.0)], [("k", "e")]), True),
        # here on 2.5 %: within the 5 % that pruning may cost
        (([("v", 0.0, 9.0)], [("k", "e")]), ([("v", 0.0, 9.0), ("g", "a")], [("k", "e")]), False),
    ],
)
def test_pruning_is_rolled_back_when_it_costs_coverage(planted, caplog, kept, redundant, rolled_back):
    Planted.specs = [(*kept, 0.5), (*redundant, 0.5)]
    caplog.set_level(logging.INFO, logger=LOGGER)
    _, cleaned, pruned = RuleEngine(planted, algorithm_name="Planted").generate_expectations(
        debugging=True, cutoff_percentage=0)
    assert len(cleaned) == 2
    lost = [m for m in caplog.messages if m.startswith("Pruning lost")]
    if rolled_back:
        assert lost == ["Pruning lost 45.00% coverage; rolling back."] and len(pruned) == 2
    else:
        assert lost == [] and [len(r.antecedent) for r in pruned] == [1]


class Recommender:
    """An optimiser stand-in returning a prepared recommendation."""

    def __init__(self, result):
        self.result = result
        self.time_threshold = None
        self.seen = None

    def recommend_parameters(self, data):
        self.seen = data
        return self.result


def test_optimiser_with_no_fit_stops_the_run(patterned):
    opt = Recommender({})
    e = RuleEngine(patterned, optimizer=opt)
    before = dict(e.algorithm_params)
    with pytest.warns(RuntimeWarning, match="Time threshold exceeded"):
        assert e.generate_expectations(optimize=True, time_threshold=42.0) == []
    assert opt.time_threshold == 42.0 and e.algorithm_params == before
    RuleEngine(patterned).generate_expectations(optimize=True, max_dataframe_sample_size=10, top_k=1)


def test_optimiser_recommendation_configures_the_run(patterned, monkeypatch):
    rec = {"lam": 10, "mu": 5, "max_iters": 2, "frac_rows": 0.5, "frac_columns": 1.0, "_predicted_time": 1.5,
           "num_samples": 600.0}
    opt = Recommender(rec)
    e = RuleEngine(patterned, optimizer=opt)
    mined = []
    real = wc.Dataset
    monkeypatch.setattr(wc, "Dataset", lambda df: mined.append(len(df)) or real(df))
    e.generate_expectations(optimize=True)
    assert e.algorithm_params is rec and e.estimated_time == 1.5 and rec["max_iters"] == 2
    assert mined[0] == 600 and len(opt.seen) == 1200


def test_recoded_columns_keep_their_measures_and_values():
    rng = np.random.default_rng(7)
    code = rng.choice([3, 8], 2500)
    df = pd.DataFrame({"code": code, "label": np.where(code == 3, "three", "eight"), "v": rng.normal(size=2500)})
    e = RuleEngine(df, max_iters=10)
    tests = e.generate_expectations(min_confidence_threshold=0.9, min_support_threshold=0.05)
    assert e.cat_col_mappings == {"code": {"3": 3, "8": 8}}
    touching = [r for r in e.rules if any(f.name == "code" for f in r.antecedent + r.consequent)]
    assert touching and all(r.support > 0 for r in touching)
    assert all(isinstance(c, int) for r in touching for f in r.antecedent + r.consequent if f.name == "code"
               for c in f.categories)
    for t in tests:
        assert len(df.query(t.parameters["rule_logic"])) >= 0.9 * len(df)


def test_engines_pickle_for_worker_processes(patterned):
    e = MultiFractionRuleEngine(patterned.head(50), frac_rows=0.5)
    back = pickle.loads(pickle.dumps(e._run_single))
    assert back.__self__.frac_rows == 0.5 and back.__func__ is MultiFractionRuleEngine._run_single


# ---- multi-fraction engine -------------------------------------------------------------------

def test_sampling_sizes():
    df = pd.DataFrame(np.zeros((5, 10)))
    m = MultiFractionRuleEngine(df, frac_rows=0.5, frac_columns=0.99)
    s = m._sample_dataframe(np.random.default_rng(1))
    assert s.shape == (2, 9)
    assert MultiFractionRuleEngine(df, frac_rows=0.1)._sample_dataframe(np.random.default_rng(1)).shape == (1, 10)
    m = MultiFractionRuleEngine(df, extra_algorithm_params={"max_iters": 30, "lam": 5})
    assert m.algorithm_params == {"population_size": 10, "max_iters": 30, "lam": 5}


def test_whole_frame_runs_one_engine_in_process(patterned, monkeypatch):
    monkeypatch.setattr(wc, "ProcessPoolExecutor", None)
    out = MultiFractionRuleEngine(patterned, max_iters=3).generate_aggregated_expectations(
        min_support_threshold=0.05, min_confidence_threshold=0.9)
    assert isinstance(out, tuple) and len(out) == 3


def test_sampled_runs_in_worker_processes(patterned):
    expectations, all_rules, final = MultiFractionRuleEngine(
        patterned.head(400), frac_columns=0.99, n_runs=2, max_iters=3
    ).generate_aggregated_expectations(min_support_threshold=0.05, min_confidence_threshold=0.9,
                                       cutoff_percentage=50)
    assert all(r.support >= 0.05 and r.confidence >= 0.9 for r in final)
    assert [r.fitness for r in final] == sorted((r.fitness for r in final), reverse=True)
    assert len(expectations) <= 9 and len(all_rules) >= len(final)


def test_a_time_guarded_sampled_run_contributes_no_rules(patterned):
    m = MultiFractionRuleEngine(patterned.head(200), frac_rows=0.5, max_iters=3)
    with pytest.warns(RuntimeWarning, match="Time threshold exceeded"):
        assert m._run_single(0, False, 0.05, 0.9, None, time_threshold=0.0) == []
    rules = m._run_single(1, smart_adjustment=False, min_support_threshold=0.05, min_confidence_threshold=0.9,
                          top_k=None, cutoff_percentage=0)
    assert rules and all(isinstance(r, Rule) for r in rules)
