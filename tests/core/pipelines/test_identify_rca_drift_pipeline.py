import logging
import math
import re

import numpy as np
import pandas as pd
import pytest
import scipy.stats as ss

import quor_lumbrel.core.pipelines.identify_rca_concept_drift_pipeline as CD
import quor_lumbrel.core.pipelines.identify_rca_drift_pipeline as RD
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
from quor_lumbrel.core.datasets.utils import calculate_histogram_bin_breakpoints as chb
from quor_lumbrel.core.measures import jensen_shannon, kl_divergence, kolmogorov_smirnov, psi
from quor_lumbrel.core.pipelines import (IdentifyConceptDriftIssuesRCA, IdentifyFeatureDriftIssuesRCA,
                                         IdentifyTargetDriftIssuesRCA)
from quor_lumbrel.core.pipelines.pipeline import Pipeline


def ds(frame, label="t", cats=("g",)):
    return SimpleDatasetBuilder.dataset(features=frame, label=label, cat_col=list(cats), register_creation=False)


@pytest.fixture(scope="module")
def shifted():
    rng = np.random.default_rng(0)
    gg = np.repeat(["a", "b"], 500)
    x0 = rng.normal(size=1000)
    base = pd.DataFrame({"g": gg, "x": x0, "t": rng.integers(0, 2, 1000)})
    comp = base.assign(x=np.where(gg == "b", x0 + 3, x0))
    return ds(base), ds(comp)


KW = dict(threshold_lower=0.0, threshold_upper=0.2, ignore_lower_threshold=True, ignore_upper_threshold=False)


def node_scores(b, c, column, measure):
    """The measure called on each segment's own rows."""
    bf, cf = b.features.assign(t=np.asarray(b.target)), c.features.assign(t=np.asarray(c.target))
    out = {}
    for rule, sb, sc in (("all", bf.g == bf.g, cf.g == cf.g), ("a", bf.g == "a", cf.g == "a"), ("b", bf.g == "b", cf.g == "b")):
        out[rule] = measure(bf[column][sb], cf[column][sc], is_categorical=False).value
    return out


def test_feature_drift_issues_against_direct_scores(shifted, caplog):
    b, c = shifted
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=c, drift_measures=[psi, jensen_shannon], features=["x"],
                                      threshold_lookup={"psi": (0.1, 0.3)}, find_most_granular=True, **KW)
    assert p.min_segment_size == 20 and re.fullmatch(r"IdentifyFeatureDriftPipeline0\d{3}", p.name)
    with caplog.at_level(logging.DEBUG, logger=p.log.name):
        p.run()
    assert [(a.name, a.measure, tuple(a.threshold)) for a in p.get_aggregate_issues()] == [
        ("feature_drift_RCA_above_threshold", psi, (0.1, 0.3)), ("feature_drift_RCA_above_threshold", jensen_shannon, (0.0, 0.2))]
    segs = p.get_segments()
    assert [s.name for s in segs] == [0, 1, 2] and segs[0].business_rule == "all"
    assert all(s.tags == {"psi", "jensen_shannon"} for s in segs)
    expected = sorted((m.__name__, v) for m, hi in ((psi, 0.3), (jensen_shannon, 0.2))
                      for v in node_scores(b, c, "x", m).values() if v > hi)
    got = sorted((i.measure.__name__, i.measure_value) for i in p.get_issues_output())
    assert [n for n, _ in got] == [n for n, _ in expected] and np.allclose([v for _, v in got], [v for _, v in expected])
    assert all(i.feature == "x" for i in p.get_issues_output())


def test_both_sides_count_in_their_own_aggregates(shifted):
    b, c = shifted
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=c, drift_measures=[psi], features=["x"],
                                      threshold_lower=0.05, threshold_upper=0.3, ignore_lower_threshold=False,
                                      ignore_upper_threshold=False)
    p.run()
    aggregates = {a.name: a for a in p.get_aggregate_issues()}
    assert list(aggregates) == ["feature_drift_RCA_below_threshold", "feature_drift_RCA_above_threshold"]
    for name, a in aggregates.items():
        assert a.issues_found == sum(i.name == name for i in p.get_issues_output())
    assert aggregates["feature_drift_RCA_above_threshold"].issues_found >= 1        # the whole data drifted
    assert aggregates["feature_drift_RCA_below_threshold"].issues_found >= 1        # g = a did not move


def test_p_values_are_searched_on_their_drift_side(shifted):
    b, c = shifted
    for base, comp, drifted in ((b, b, False), (b, c, True)):
        p = IdentifyFeatureDriftIssuesRCA(base_dataset=base, comparison_dataset=comp, drift_measures=[kolmogorov_smirnov],
                                          features=["x"])
        p.run()
        issues = p.get_issues_output()
        assert bool(issues) is drifted
        for i in issues:
            # the significance level over the segments the search may score
            assert i.name == "feature_drift_RCA_below_threshold" and i.measure_value < i.threshold[0] < 0.05
        if drifted:
            bf, cf = base.features, comp.features
            pvals = [ss.ks_2samp(bf.x[bf.g == g], cf.x[cf.g == g]).pvalue for g in "ab"]
            assert any(np.isclose(i.measure_value, min(pvals)) for i in issues)


def test_explicit_bounds_and_flags_apply_as_given(shifted):
    b, _ = shifted
    # the upper bound of a p-value, asked for: identical data has p-values above 0.2
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=b, drift_measures=[kolmogorov_smirnov],
                                      features=["x"], **KW)
    p.run()
    assert {i.name for i in p.get_issues_output()} == {"feature_drift_RCA_above_threshold"}
    assert {tuple(i.threshold) for i in p.get_issues_output()} == {(0.0, 0.2)}
    with pytest.raises(ValueError, match="Both thresholds cannot be ignored."):
        IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=b, drift_measures=[psi],
                                      ignore_upper_threshold=True)


def test_target_drift_with_differently_named_targets():
    rng = np.random.default_rng(1)
    gg = np.repeat(["a", "b"], 300)
    base = pd.DataFrame({"g": gg, "x": rng.normal(size=600), "t": rng.normal(size=600)})
    comp = pd.DataFrame({"g": gg, "x": rng.normal(size=600), "label": np.where(gg == "b", 3.0, 0.0) + rng.normal(size=600)})
    b, c = ds(base), ds(comp, label="label")
    p = IdentifyTargetDriftIssuesRCA(base_dataset=b, comparison_dataset=c, drift_measures=[psi, jensen_shannon], **KW)
    p.run()
    assert all(a.features == {"t"} for a in p.get_aggregate_issues())
    segs = {s.name: s for s in p.get_segments()}
    assert segs[0].tags == {"psi", "jensen_shannon"}
    found = {(i.measure.__name__, segs[i.segment].business_rule) for i in p.get_issues_output()}
    # every measure reports its own findings, also on rules an earlier search numbered
    for m in ("psi", "jensen_shannon"):
        assert (m, "all") in found


def test_target_drift_of_the_same_data_gives_no_issue(shifted):
    b, _ = shifted
    p = IdentifyTargetDriftIssuesRCA(base_dataset=b, comparison_dataset=b, drift_measures=[psi, kolmogorov_smirnov])
    p.run()
    assert p.get_issues_output() == []


def test_spy_tree_configuration(monkeypatch, shifted):
    b, c = shifted
    seen = []

    class SpyTree:
        def __init__(self, **kw):
            seen.append(kw)

        def build_decision_tree(self):
            pass

        def get_segments(self):
            return {}

        def get_all_segments(self, include_segments_below_min=False):
            return {}
    import quor_lumbrel.core.algorithms as A
    monkeypatch.setattr(A, "QuorDriftDecisionTreePandas", SpyTree)
    step = RD.RCAFeatureDriftSegmentsStep(b, c, 7, 3, 0.1, 0.4, None, True, False, drift_measures_list=[psi], features=["g"], extra=1)
    Pipeline(steps=[step]).run()
    [kw] = seen
    assert sorted(kw) == sorted(["x", "y", "continuous", "categorical", "score_feature", "threshold", "min_samples", "measure",
                                 "maximize", "find_most_granular", "breakpoints", "is_categorical", "max_tree_depth", "extra"])
    assert (kw["score_feature"], kw["threshold"], kw["min_samples"], kw["maximize"], kw["max_tree_depth"]) == ("g", 0.1, 7, False, 3)
    assert kw["is_categorical"] and kw["breakpoints"] is None and kw["categorical"] == ["g"]
    with pytest.raises(TypeError, match="threshold"):
        Pipeline(steps=[RD.RCAFeatureDriftSegmentsStep(b, c, drift_measures_list=[psi], threshold=1)]).run()


@pytest.mark.parametrize("cls, kw, message", [
    (RD.RCAFeatureDriftSegmentsStep, {"base_dataset": None, "comparison_dataset": 1},
     "A RCAFeatureDriftSegmentsStep object needs base and comparison dataset object to read data from."),
    (RD.RCATargetDriftSegmentsStep, {"base_dataset": 1, "comparison_dataset": 1, "ignore_upper": True, "ignore_lower": True},
     "Both thresholds cannot be ignored."),
    (CD.RCAConceptDriftSegmentsStep, {"base_dataset": 1, "comparison_dataset": None},
     "A RCAConceptDriftSegmentsStep object needs base and comparison dataset object to read data from."),
])
def test_step_constructor_checks(cls, kw, message):
    with pytest.raises(ValueError) as e:
        cls(**kw)
    assert str(e.value) == message


@pytest.fixture
def concept():
    ref = pd.DataFrame({"f": ["a"] * 20 + ["b"] * 20, "h": ["x", "y"] * 20, "t": ([0] * 10 + [1] * 10) * 2})
    cur = ref.assign(t=[0] * 18 + [1] * 2 + [0] * 10 + [1] * 10)   # P(t | f=a) moves from 50/50 to 90/10
    return ds(ref, cats=("f", "h")), ds(cur, cats=("f", "h"))


def test_concept_drift_against_scipy(concept):
    b, c = concept
    p = IdentifyConceptDriftIssuesRCA(base_dataset=b, comparison_dataset=c, drift_measures=[kl_divergence], features=["f"], **KW)
    assert p.min_segment_size == 1 and re.fullmatch(r"IdentifyConceptDriftPipeline0\d{3}", p.name)
    p.run()
    [s] = p.get_segments()
    [i] = p.get_issues_output()
    [a] = p.get_aggregate_issues()
    assert (s.name, s.business_rule, s.tags) == (0, "all", {"kl_divergence"})
    assert (i.name, i.segment, i.feature, i.measure) == ("concept_drift_RCA_above_threshold", 0, "f", kl_divergence)
    assert math.isclose(i.measure_value, ss.entropy([.5, .5], [.9, .1]))
    assert (tuple(a.threshold), a.issues_found, a.features) == ((0.0, 0.2), 1, {"f"})
    same = IdentifyConceptDriftIssuesRCA(base_dataset=b, comparison_dataset=b, drift_measures=[kl_divergence], **KW)
    same.run()
    assert same.get_issues_output() == [] and [a.total_issues_tested for a in same.get_aggregate_issues()] == [2]


def test_concept_drift_empty_features_and_parent_store(concept):
    b, c = concept
    parent = Pipeline(steps=[CD.RCAConceptDriftSegmentsStep(b, c, drift_measures_list=[], features=[])])
    parent.store.from_parent = 1
    p = IdentifyConceptDriftIssuesRCA(pipeline=parent, base_dataset=b, comparison_dataset=c, drift_measures=[kl_divergence],
                                      features=[], min_segment_size=7)
    assert p.store.from_parent == 1 and p.min_segment_size == 7 and p.steps[0].group_threshold == 7
    p.run()
    assert p.get_segments() == [] and p.get_aggregate_issues() == []
    assert p.store.tags == ["RCAConceptDriftSegmentsStep - find measures below or below a threshold"]


class SparkLike:
    """A dataset on another back end: only what the steps read before choosing their tree."""
    from quor_lumbrel.core.datasets import DataBackend
    data_backend = DataBackend.SPARK
    feature_names = ["g"]
    categorical_features = ["g"]
    continuous_features = []

    def is_categorical_feature(self, name):
        return True


def spy_tree(seen):
    class SpyTree:
        def __init__(self, **kw):
            seen.append(kw)

        def build_decision_tree(self):
            pass

        def get_segments(self):
            return {}

        def get_all_segments(self, include_segments_below_min=False):
            return {}
    return SpyTree


def test_other_back_ends_use_the_dataset_trees(monkeypatch):
    import quor_lumbrel.core.algorithms as A
    import quor_lumbrel.core.pipelines.identify_metric_issues_rca_pipeline as MR
    seen = []
    monkeypatch.setattr(A, "QuorDriftDecisionTreeDataset", spy_tree(seen))
    monkeypatch.setattr(A, "QuorMetricDecisionTreeDataset", spy_tree(seen))
    b, c = SparkLike(), SparkLike()
    Pipeline(steps=[RD.RCAFeatureDriftSegmentsStep(b, c, 3, drift_measures_list=[psi], ignore_upper=True)]).run()
    Pipeline(steps=[MR.AccuracyMetricsSegmentsStep("model", b, None, 3, metric_filter=["accuracy"], ignore_upper=True)]).run()
    drift, metric = seen
    assert drift["base_dataset"] is b and drift["comparison_dataset"] is c and "continuous" not in drift
    assert (drift["score_feature"], drift["min_samples"], drift["maximize"], drift["is_categorical"]) == ("g", 3, False, True)
    assert metric["x"] is b and metric["model"] == "model" and metric["max_depth"] == 5 and metric["bias_params"] is None


def test_package_exports_the_pipelines():
    import quor_lumbrel.core.pipelines as P
    for name in ["AccuracyMetricsScanPipeline", "BiasMetricsScanPipeline", "IdentifyFeatureDriftPipeline",
                 "IdentifyTargetDriftPipeline", "IdentifyFeatureDriftIssuesRCA", "IdentifyTargetDriftIssuesRCA",
                 "IdentifyConceptDriftIssuesRCA", "IdentifyAccuracyMetricIssuesRCA", "IdentifyBiasMetricIssuesRCA"]:
        assert name in P.__all__ and getattr(P, name).__name__ == name


def test_search_logs_how_far_it_has_got(shifted, caplog):
    b, c = shifted
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=c, drift_measures=[psi], features=["x", "g"], **KW)
    with caplog.at_level(logging.INFO, logger=p.log.name):
        p.run()
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Searched ")]
    assert [line.split(" features")[0] for line in lines] == ["Searched 1 of 2", "Searched 2 of 2"]


@pytest.fixture(scope="module")
def many_small_categories():
    """Over 10,000 rows a side, a text category of 2,000 values drawn evenly (about 5 rows each, so each
    "!=" side is the node less a few rows, many of them the same side) and a numeric column; the
    comparison moves `x` in a tenth of the categories: the search must find that group and score every
    segment as the measure scores the segment's rows."""
    rng = np.random.default_rng(3)
    names = np.array([f"v{k:04d}" for k in range(2000)], dtype=object)

    def frame(shift):
        f = pd.DataFrame({"c": names[rng.integers(0, 2000, 10_500)], "z": rng.normal(size=10_500),
                          "x": rng.normal(size=10_500), "t": rng.integers(0, 2, 10_500)})
        if shift:
            f.loc[f.c.isin(names[:200]), "x"] += 0.8
        return f

    base, comp = frame(False), frame(True)
    return base, comp, ds(base, cats=("c",)), ds(comp, cats=("c",))


def test_search_over_many_small_categories_reports_the_measure_of_each_segments_rows(many_small_categories):
    base, comp, b, c = many_small_categories
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=c, drift_measures=[kolmogorov_smirnov],
                                      features=["x"], min_segment_size=200, threshold_lookup={"kolmogorov_smirnov": (1e-6, 1.0)})
    p.run()
    rules = {s.name: s.business_rule for s in p.get_segments()}
    issues = p.get_issues_output()
    assert issues
    for issue in issues:
        rule = rules[issue.segment]
        xb, xc = [(f if rule == "all" else f.query(rule)).x.to_numpy() for f in (base, comp)]
        assert issue.measure_value == ss.ks_2samp(xc, xb).pvalue, rule


def test_a_finished_search_leaves_none_of_its_trees_arrays_behind():
    # A text category makes the tables object arrays, whose columns the trees' float64 readers turn down; what
    # every search reads of its nodes must go with it, so searches one after another hold no more than one.
    import gc
    import tracemalloc

    rng = np.random.default_rng(5)
    names = np.array([f"v{k:02d}" for k in range(30)], dtype=object)

    def frame(shift):
        f = pd.DataFrame({"c": names[rng.integers(0, 30, 1500)], "x": rng.normal(size=1500),
                          "z": rng.integers(0, 4, 1500), "t": rng.integers(0, 2, 1500)})
        if shift:
            f.loc[f.c.isin(names[:5]), "x"] += 1.0
        return f

    b, c = ds(frame(False), cats=("c",)), ds(frame(True), cats=("c",))

    def search():
        p = IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=c,
                                          drift_measures=[psi, jensen_shannon, kolmogorov_smirnov], min_segment_size=60)
        p.run()
        return len(p.get_segments())

    def held():
        gc.collect()
        return sum(t.size for t in tracemalloc.take_snapshot().traces if t.domain == 389047)  # NumPy's buffers

    search()  # imports and one-time set-ups, untraced
    tracemalloc.start()
    try:
        assert search() > 1
        first = held()
        search()
        assert held() - first < 8 * 1500  # less than one column of the rows
    finally:
        tracemalloc.stop()


def test_trees_grown_side_by_side_report_what_each_tree_reports_alone(many_small_categories):
    # Several trees of one search grow at once and share the search's memos and text codes: each must
    # find exactly the segments and scores it finds when it is the search's only tree.
    _, _, b, c = many_small_categories
    kw = dict(min_segment_size=300, threshold_lookup={"kolmogorov_smirnov": (1e-6, 1.0)})

    def found(features, measures):
        p = IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=c, drift_measures=measures, features=features, **kw)
        p.run()
        rules = {s.name: s.business_rule for s in p.get_segments()}
        return sorted((i.feature, i.measure.__name__, rules[i.segment], i.measure_value) for i in p.get_issues_output())

    together = found(["x", "z", "c"], [psi, kolmogorov_smirnov])
    alone = sorted(sum((found([f], [m]) for f in ("x", "z", "c") for m in (psi, kolmogorov_smirnov)), []))
    assert together and together == alone


@pytest.mark.parametrize("comparison_codes", ["texts", "numbers"])
def test_text_split_columns_score_as_when_the_search_reads_them_one_by_one(caplog, comparison_codes):
    # The search reads a text split column off its codes and makes no copy of its cells at a node; where
    # the comparison frame holds numbers under that label, its cells are read after all. Either way the
    # issues are those of the search that reads every column through the accessors (as it does while the
    # trees log their debug lines).
    rng = np.random.default_rng(8)
    names = np.array([f"v{k:02d}" for k in range(40)], dtype=object)

    def frame(shift):
        c = names[rng.integers(0, 10, 3000)]
        f = pd.DataFrame({"c": c, "d": names[rng.integers(0, 8, 3000)], "x": rng.normal(size=3000),
                          "t": rng.integers(0, 2, 3000)})
        if shift:
            f.loc[f.c.isin(names[:2]), "x"] += 2.0
            if comparison_codes == "numbers":
                f["d"] = rng.integers(0, 8, 3000)
        return f

    b, c = ds(frame(False), cats=("c", "d")), ds(frame(True), cats=("c", "d"))

    def found():
        p = IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=c, features=["x"], min_segment_size=100,
                                          drift_measures=[psi, jensen_shannon, kolmogorov_smirnov])
        p.run()
        rules = {s.name: s.business_rule for s in p.get_segments()}
        issues = sorted((i.measure.__name__, rules[i.segment], i.measure_value) for i in p.get_issues_output())
        return sorted(rules.values()), issues

    coded = found()
    with caplog.at_level(logging.DEBUG, logger="QuorDriftDecisionTree"):
        one_by_one = found()
    assert any("`c`" in rule for rule in coded[0]) and any("`d`" in rule for rule in coded[0]) and coded[1]
    assert coded == one_by_one


def test_distance_trees_grown_in_turn_report_what_each_tree_reports_alone():
    # With more features than tree threads, a feature's psi and Jensen-Shannon trees (both sides of each) grow one
    # after the other on one thread, and a later tree takes the scores of the nodes an earlier one binned for it:
    # each must find exactly what it finds as the only distance tree of its search; the two shifted features drift
    # the most over all rows.
    rng = np.random.default_rng(11)

    def frame(shift):
        f = pd.DataFrame({f"x{k}": rng.normal(size=700) for k in range(9)})
        f["x8"] = np.where(rng.random(700) < 0.05, np.nan, f["x8"])
        f.loc[:2, "x7"] = np.inf  # its own trees' scores go through the measure
        f["t"] = rng.integers(0, 2, 700)
        if shift:
            f.loc[f.x1 > 0, "x0"] += 0.7
            f["x2"] = f["x2"] + 0.3
        return f

    b, c = ds(frame(False), cats=()), ds(frame(True), cats=())
    kw = dict(min_segment_size=100, threshold_lower=0.01, threshold_upper=0.05, ignore_lower_threshold=False,
              ignore_upper_threshold=False)

    def found(features, measures):
        p = IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=c, drift_measures=measures,
                                          features=features, **kw)
        p.run()
        rules = {s.name: s.business_rule for s in p.get_segments()}
        issues = [(i.feature, i.measure.__name__, rules[i.segment], i.measure_value) for i in p.get_issues_output()]
        return issues, set(rules.values())

    features = [f"x{k}" for k in range(9)]
    together, together_rules = found(features, [psi, jensen_shannon])
    alone = [found([f], [m]) for f in features for m in (psi, jensen_shannon)]
    assert together and sorted(together) == sorted(sum((a[0] for a in alone), []))
    assert together_rules == set().union(*(a[1] for a in alone))
    assert {i[1] for i in together} == {"psi", "jensen_shannon"}
    whole = {feature: value for feature, measure, rule, value in together if measure == "psi" and rule == "all"}
    assert set(sorted(whole, key=whole.get)[-2:]) == {"x0", "x2"}


@pytest.mark.parametrize("where", ["made", "grown"])
def test_a_failing_tree_ends_the_search_and_leaves_no_tree_growing(monkeypatch, shifted, where):
    import threading
    import quor_lumbrel.core.algorithms as A

    grown = []

    class FailingTree(A.QuorDriftDecisionTreePandas):
        def __init__(self, **kw):
            if where == "made" and kw["score_feature"] == "g":
                raise RuntimeError("tree of g failed")
            super().__init__(**kw)

        def build_decision_tree(self):
            if where == "grown" and self.score_feature == "g":
                raise RuntimeError("tree of g failed")
            super().build_decision_tree()
            grown.append(self.score_feature)

    monkeypatch.setattr(A, "QuorDriftDecisionTreePandas", FailingTree)
    b, c = shifted
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=c, drift_measures=[psi, jensen_shannon],
                                      features=["x", "g"], **KW)
    with pytest.raises(RuntimeError, match="tree of g failed"):
        p.run()
    assert not [t for t in threading.enumerate() if t.name.startswith("quor-drift-tree")]
    assert set(grown) <= {"x"}


def test_the_search_logs_its_trees_in_their_order(shifted, caplog):
    # The trees grow side by side, but the search's own lines come in the order of the loop over features,
    # measures and sides.
    b, c = shifted
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=c, drift_measures=[psi, jensen_shannon],
                                      features=["x", "g"], threshold_lower=0.0, threshold_upper=0.2,
                                      ignore_lower_threshold=False, ignore_upper_threshold=False)
    with caplog.at_level(logging.INFO, logger=p.log.name):
        p.run()
    heads = ("RCA drift scan for feature", "Measure =", "Searching for segments", "Searched ")
    lines = [r.getMessage().split(" the threshold")[0].split(" features")[0] for r in caplog.records
             if r.getMessage().startswith(heads)]
    per_measure = lambda m: [f"Measure = {m}", "Searching for segments below", "Searching for segments above"]
    assert lines == ["RCA drift scan for feature x", *per_measure("psi"), *per_measure("jensen_shannon"), "Searched 1 of 2",
                     "RCA drift scan for feature g", *per_measure("psi"), *per_measure("jensen_shannon"), "Searched 2 of 2"]


def test_the_search_leaves_the_datasets_frames_as_they_were():
    # The search's own frames share the datasets' columns (copied on write): its truth-value columns as
    # numbers and the target it adds stay its own.
    rng = np.random.default_rng(3)
    n = 600
    base = pd.DataFrame({"g": np.repeat(["a", "b"], n // 2), "f": rng.integers(0, 2, n).astype(bool),
                         "x": rng.normal(size=n), "t": rng.integers(0, 2, n)})
    comp = base.assign(x=np.where(base.f, base.x + 2, base.x))
    b, c = ds(base), ds(comp)
    before = [d.features.copy(deep=True) for d in (b, c)]
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=b, comparison_dataset=c, drift_measures=[psi], **KW)
    p.run()
    assert p.get_issues_output()
    for d, was in zip((b, c), before):
        pd.testing.assert_frame_equal(d.features, was)
        assert d.features.f.dtype == bool and "t" not in d.features.columns


@pytest.mark.parametrize("measure", [psi, jensen_shannon])
def test_a_number_with_infinities_beside_texts_with_gaps_is_searched_past_its_segments_without_a_value(measure):
    # x holds +inf and NaN, and no value at all inside c300 == "b7" (in both frames): that segment is unscored
    # and the search goes on (the histogram refuses such a pair of samples when called on it directly)
    rng = np.random.default_rng(0)

    def frame(n):
        x = rng.normal(size=n)
        c5 = np.array([f"a{k}" for k in range(5)], dtype=object)[rng.integers(0, 5, n)]
        c300 = np.array([f"b{k}" for k in range(300)], dtype=object)[rng.integers(0, 300, n)]
        x[rng.random(n) < 0.03] = np.inf
        x[rng.random(n) < 0.05] = np.nan
        x[c300 == "b7"] = np.nan
        c5[rng.random(n) < 0.05] = None
        c300[rng.random(n) < 0.05] = np.nan
        return pd.DataFrame({"x": x, "c5": c5, "c300": c300, "t": rng.integers(0, 2, n)})

    base, later = frame(2000), frame(2000)
    p = IdentifyFeatureDriftIssuesRCA(base_dataset=ds(base, cats=("c5", "c300")),
                                      comparison_dataset=ds(later, cats=("c5", "c300")), drift_measures=[measure],
                                      features=["x"], min_segment_size=50)
    p.run()
    assert len(p.get_segments()) > 1
    with pytest.raises(ValueError, match="Cannot derive histogram bins from two empty samples"):
        measure(base.x[base.c300 == "b7"].to_numpy(), later.x[later.c300 == "b7"].to_numpy())
