"""The metric tree on a Spark dataset grows a depth at a time: every node of a depth and all its candidates come
from two Spark queries, and the tree is the one the per-candidate search grows (which the tree takes while its
debug lines are written): the same nodes in the same order, with the same rules, sizes and scores. A rate
metric is counted, plain or as a group difference, over numeric and text columns with missing values."""
import collections
import itertools
import logging
import os
import sys

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")
sys.path.insert(0, os.path.dirname(__file__))

ROWS = 600


def table():
    rng = np.random.default_rng(3)
    f = pd.DataFrame({"a": np.round(rng.normal(size=ROWS), 2), "b": np.round(rng.normal(size=ROWS), 2),
                      "c": rng.choice(["x", "y", "it's"], ROWS), "g": rng.integers(0, 2, ROWS)})
    f.loc[rng.random(ROWS) < 0.05, "b"] = None
    f.loc[rng.random(ROWS) < 0.05, "c"] = None
    f["y"] = (f.a + rng.normal(size=ROWS) > 0).astype(int)
    wrong = rng.random(ROWS) < np.where((f.c == "y") & (f.a > 0), 0.7, 0.1)
    f["pred"] = np.where(wrong, 1 - f.y, f.y)
    return f


@pytest.fixture(scope="module")
def datasets(spark):
    from quor_lumbrel.core.biasparams import BiasParams
    from quor_lumbrel.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder

    frame = spark.createDataFrame(table())
    bp = BiasParams(protected="g", privileged=[1], unprivileged=[0], positive_outcome_label=1,
                    negative_outcome_label=0)
    return {"simple": SimpleSparkDatasetBuilder.dataset(frame.drop("g"), label="y", prediction="pred",
                                                        cat_col=["c"], name="simple"),
            "bias": (BiasSparkDatasetBuilder.dataset(frame, label="y", prediction="pred", bias_params=bp,
                                                     cat_col=["c"], name="bias"), bp)}


def grown(tree, jobs, by_candidate):
    logger = tree.logger
    level = logger.level
    if by_candidate:
        logger.setLevel(logging.DEBUG)
    try:
        _, count = jobs(tree.build_decision_tree)
    finally:
        logger.setLevel(level)
    nodes = [(n.segment_name, n.x_mask, n.number_of_samples, n.score, n.parent_index, list(n.child_indices))
             for n in tree.nodes]
    return nodes, count


def assert_same_tree(make, jobs, most_jobs):
    """A tree from make() grown a depth at a time is the per-candidate tree, in at most `most_jobs` Spark jobs."""
    tree = make()
    assert tree._depth_frame() is not None
    by_depth, depth_jobs = grown(tree, jobs, by_candidate=False)
    by_candidate, candidate_jobs = grown(make(), jobs, by_candidate=True)
    assert by_depth == by_candidate
    assert len(by_depth) > 3
    assert depth_jobs <= most_jobs < candidate_jobs


CASES = [
    ("accuracy", False, 0.5, False),
    ("true_neg_rate", False, 0.5, False),
    ("demographic_parity", True, 0.5, True),
    ("equal_odds_tpr", True, -0.5, False),
]


@pytest.mark.parametrize("metric, diff, threshold, maximize", CASES)
def test_depth_wise_tree_is_the_per_candidate_tree(datasets, jobs, metric, diff, threshold, maximize):
    import quor_lumbrel.core.metrics.accuracy.metrics as accuracy
    import quor_lumbrel.core.metrics.bias.metrics as bias
    from quor_lumbrel.core.algorithms import QuorMetricDecisionTreeDataset

    fn = getattr(accuracy, metric, None) or getattr(bias, metric)
    if diff:
        dataset, bp = datasets["bias"]
        kw = dict(use_metric_diff=True, bias_params=bp)
    else:
        dataset, kw = datasets["simple"], dict(bias_params=datasets["bias"][1])

    def make():
        return QuorMetricDecisionTreeDataset(dataset, None, metric=fn, threshold=threshold, maximize=maximize,
                                             min_samples=8, max_depth=2, **kw)

    # the root's count and score, then three queries for each depth searched (the statistics, the ranks of
    # the quantiles, the sums; a few Spark jobs each), whatever the number of nodes and candidates
    assert_same_tree(make, jobs, most_jobs=6 + 6 * 3)


def test_the_accuracy_rates_trees_count_the_tables_they_share_once(spark, module_library, monkeypatch):
    from quor_lumbrel.core import projects
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder
    from quor_lumbrel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

    # answers are kept only for rows Spark keeps
    frame = spark.createDataFrame(table().drop(columns="g")).cache()
    project = projects.open("accuracy rates share their tables")
    sc, tracker = spark.sparkContext, spark.sparkContext.statusTracker()
    method, jobs_per_call, numbers = BaseSparkDatasetMixin._split_tables, [], itertools.count()

    def counted(self, *args, **kwargs):
        # each call's Spark jobs under a group of its own, on the tree's thread
        group, before = f"tables-{next(numbers)}", sc.getLocalProperty("spark.jobGroup.id")
        sc.setLocalProperty("spark.jobGroup.id", group)
        try:
            return method(self, *args, **kwargs)
        finally:
            sc.setLocalProperty("spark.jobGroup.id", before)
            jobs_per_call.append(len(tracker.getJobIdsForGroup(group)))

    monkeypatch.setattr(BaseSparkDatasetMixin, "_split_tables", counted)

    def searched(metrics):
        dataset = SimpleSparkDatasetBuilder.dataset(frame, label="y", prediction="pred", cat_col=["c"],
                                                    name=" ".join(metrics))
        snap = project.snapshots.create(name=" ".join(metrics), dataset=dataset, model=None)
        jobs_per_call.clear()
        segments, issues, _ = snap.scan_accuracy_metrics_rca(minimum_segment_size=20, metric_filter=metrics)
        rules = segments.set_index("name").raw_business_rule
        found = sorted((m.__name__, rules[s], float(v))
                       for m, s, v in zip(issues.metric, issues.segment, issues.metric_value))
        return found, list(jobs_per_call)

    alone = {metric: searched([metric]) for metric in ["accuracy", "true_pos_rate", "true_neg_rate"]}
    issues, calls = searched(["accuracy", "true_pos_rate", "true_neg_rate"])
    # each tree finds what it finds alone
    assert issues and issues == sorted(found for own, _ in alone.values() for found in own)
    # the three trees sum the same flags: the tables of their roots (and of the nodes where they agree) are
    # counted by one tree's query, not by each tree's (the trees grow side by side, so only the jobs of all
    # their calls are told apart from the search's other jobs)
    assert sum(calls) < sum(sum(own) for _, own in alone.values()), (calls, alone)


def test_a_metric_that_is_no_rate_is_scored_per_candidate(datasets):
    from quor_lumbrel.core.algorithms import QuorMetricDecisionTreeDataset

    def share_predicted(data, pred, **_):
        from types import SimpleNamespace

        return SimpleNamespace(value=data.filter(f"`{pred}` = 1").count() / max(data.count(), 1))

    share_predicted.__name__ = "share_predicted"
    tree = QuorMetricDecisionTreeDataset(datasets["simple"], None, metric=share_predicted, min_samples=20,
                                         max_depth=1)
    assert tree._depth_frame() is None


# ---- the drift tree over two Spark datasets ----

def drift_tables(shifted=(False, True), decimals=1):
    """Two frames of `a`, `b` (to `decimals` places, or at full precision for None), texts `c` and `k`, and
    their missing values; the second `shifted` one moves `b` by 1 where `c` is "y"."""
    rng = np.random.default_rng(5)

    def rounded(values, places):
        return values if places is None else np.round(values, places)

    def one(shifted):
        f = pd.DataFrame({"a": np.round(rng.normal(size=ROWS), 2), "b": rounded(rng.normal(size=ROWS), decimals),
                          "c": rng.choice(["x", "y", "it's"], ROWS), "k": rng.choice(["p", "q", "r"], ROWS)})
        f.loc[rng.random(ROWS) < 0.05, "a"] = None
        f.loc[rng.random(ROWS) < 0.05, "c"] = None
        f.loc[rng.random(ROWS) < 0.05, "b"] = None
        f.loc[rng.random(ROWS) < 0.01, "b"] = np.inf
        if shifted:
            moved = f.c == "y"
            f.loc[moved, "b"] += 1.0
            f.loc[moved & (f.a > 0), "k"] = "r"
        f["t"] = (rng.random(ROWS) < 0.5).astype(int)
        return f

    return tuple(one(s) for s in shifted)


@pytest.fixture(scope="module")
def drift_datasets(spark):
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    base, later = drift_tables()
    return tuple(SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(f), label="t", cat_col=["c", "k"], name=n)
                 for f, n in ((base, "base"), (later, "later")))


DRIFT_CASES = [
    # measure, score feature, categorical score, threshold, maximize
    ("psi", "b", False, 0.1, True),
    ("jensen_shannon", "k", True, 0.3, True),
    ("psi", "k", True, 0.001, False),
]


@pytest.mark.parametrize("measure, score, categorical, threshold, maximize", DRIFT_CASES)
def test_depth_wise_drift_tree_is_the_per_candidate_tree(drift_datasets, jobs, measure, score, categorical,
                                                         threshold, maximize):
    import quor_lumbrel.core.measures as measures
    from quor_lumbrel.core.algorithms import QuorDriftDecisionTreeDataset

    base, later = drift_datasets

    def make():
        return QuorDriftDecisionTreeDataset(base, later, score, measure=getattr(measures, measure),
                                            threshold=threshold, maximize=maximize, min_samples=30, max_depth=2,
                                            breakpoints=None, is_categorical=categorical, issue_storage_limit=100)

    # the root's count and score, then four queries for each depth searched (the statistics, the ranks of the
    # quantiles, the tables, the histograms), whatever the candidates
    assert_same_tree(make, jobs, most_jobs=8 + 6 * 4)


def test_a_drift_measure_with_other_histogram_options_is_scored_per_candidate(drift_datasets):
    import quor_lumbrel.core.measures as measures
    from quor_lumbrel.core.algorithms import QuorDriftDecisionTreeDataset

    base, later = drift_datasets
    for measure, options in ((measures.psi, {"number_of_bins": 5}),
                             (measures.jensen_shannon, {"bucket_type": "quantiles"})):
        tree = QuorDriftDecisionTreeDataset(base, later, "b", measure=measure, min_samples=30, max_depth=1,
                                            breakpoints=None, is_categorical=False, **options)
        assert tree._depth_frame() is None


@pytest.mark.parametrize("measure, places", [("psi", 1), ("kolmogorov_smirnov", 1), ("psi", 6)],
                         ids=["binned, tenths", "test, tenths", "binned, about a value per row"])
def test_depth_wise_drift_tree_of_a_decimal_score_is_the_per_candidate_tree(spark, jobs, measure, places):
    """A decimal score (which a double need not hold) is not taken a row at a time. Of tenths (fewer values than
    rows), its rows per value serve every measure: a binned one's bounds and histograms follow from them. At six
    places (about a value per row), a binned measure's bounds and histograms are counted in Spark. Either way
    the tree is the per-candidate tree."""
    import quor_lumbrel.core.measures as measures
    from pyspark.sql import functions as F
    from quor_lumbrel.core.algorithms import QuorDriftDecisionTreeDataset
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    b = F.col("b")
    # a decimal holds no NaN or infinity: those rows go without a value
    number = F.when(~F.isnan(b) & (F.abs(b) != float("inf")), b).cast(f"decimal(12,{places})")
    tables = drift_tables(decimals=1 if places == 1 else None)
    base, later = (SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(f).withColumn("b", number), label="t",
                                                     cat_col=["c", "k"], name=n)
                   for f, n in zip(tables, ("base", "later")))
    ks = measure == "kolmogorov_smirnov"

    def make():
        return QuorDriftDecisionTreeDataset(base, later, "b", measure=getattr(measures, measure),
                                            threshold=1e-300 if ks else 0.5, maximize=not ks, min_samples=30,
                                            max_depth=2, breakpoints=None, is_categorical=False)

    # the root's count and score, then at most four queries for each depth searched (the statistics, the ranks
    # of the quantiles, the tables, the histograms)
    assert_same_tree(make, jobs, most_jobs=8 + 6 * 4)


KS_ROWS = 1200


def ks_tables(rows=KS_ROWS):
    """Two draws of a text category `s` (a quote, an accent and upper case among its values, nulls), a whole
    number category `i`, a text category `m` of 70 values and a number `a`; the later draw moves `s` to "r"
    where `a` > 0.5 and `i` to 3 where `m` is one of its first ten values."""
    rng = np.random.default_rng(11)
    many = np.array([f"w{k:02d}" for k in range(70)], dtype=object)

    def one(shifted):
        f = pd.DataFrame({"a": np.round(rng.normal(size=rows), 2), "m": many[rng.integers(0, 70, rows)],
                          "s": np.array(["p", "q", "r", "it's", "Z", "\u00e9"], dtype=object)[rng.integers(0, 6, rows)],
                          "i": rng.integers(0, 4, rows)})
        f.loc[rng.random(rows) < 0.05, "s"] = None
        if shifted:
            f.loc[f.a > 0.5, "s"] = "r"
            f.loc[f.m < "w10", "i"] = 3
        f["t"] = (rng.random(rows) < 0.5).astype(int)
        return f

    return one(False), one(True)


@pytest.fixture(scope="module")
def ks_datasets(spark):
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    return tuple(SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(f), label="t", cat_col=["m", "s", "i"],
                                                   name=n) for f, n in zip(ks_tables(), ("base", "later")))


def ks_oracle(base_values, later_values):
    """The asymptotic two-sample Kolmogorov-Smirnov p-value of two samples' present values, computed apart:
    each sample's empirical distribution over the sorted union of values (NumPy's order of texts is their code
    points', which is their UTF-8 bytes'), its largest gap, and SciPy's Kolmogorov distribution at
    (en + 0.12 + 0.11 / en) times it."""
    from scipy import stats

    a, b = (np.sort(np.array([v for v in x if v is not None and v == v])) for x in (base_values, later_values))
    union = np.union1d(a, b)
    gap = np.max(np.abs(np.searchsorted(a, union, side="right") / len(a)
                        - np.searchsorted(b, union, side="right") / len(b)))
    en = np.sqrt(len(a) * len(b) / (len(a) + len(b)))
    return stats.kstwobign.sf((en + 0.12 + 0.11 / en) * gap)


@pytest.mark.parametrize("score, split_on", [("s", None), ("i", ["a", "s"])])
def test_kolmogorov_smirnov_tree_of_a_categorical_score_is_counted_by_depth(ks_datasets, jobs, score, split_on):
    """The Kolmogorov-Smirnov tree of a categorical score (text with nulls, or whole numbers), split on a
    category of 70 values, a text one with nulls, a whole-number one and a number, is counted a depth at a time
    from the depth's category counts: the same nodes, rules, sizes and scores as the per-candidate tree in far
    fewer Spark jobs, every score the test computed apart on the node's rows."""
    import quor_lumbrel.core.measures as measures
    from quor_lumbrel.core.algorithms import QuorDriftDecisionTreeDataset
    from quor_lumbrel.core.datasets.abstract_dataset import DatasetSegment

    base, later = ks_datasets

    def make():
        return QuorDriftDecisionTreeDataset(base, later, score, measure=measures.kolmogorov_smirnov,
                                            threshold=1e-300, maximize=False, min_samples=120, max_depth=1,
                                            split_on_features=split_on, breakpoints=None, is_categorical=True)

    tree = make()
    assert tree._depth_frame() is not None
    by_depth, depth_jobs = grown(tree, jobs, by_candidate=False)
    by_candidate, candidate_jobs = grown(make(), jobs, by_candidate=True)
    assert by_depth == by_candidate
    assert len(by_depth) == 3 and depth_jobs <= 8 + 4 < candidate_jobs
    for name, mask, rows, value, *_ in by_depth:
        if value is None:
            continue
        samples = [d.get_segment_data(name=score, mask=mask or "", dataset_segment=DatasetSegment.ALL)
                   .toPandas()[score].tolist() for d in (base, later)]
        assert value == pytest.approx(ks_oracle(*samples), rel=1e-12, abs=1e-300), name


def test_binned_tree_of_a_whole_number_score_is_the_per_candidate_tree(ks_datasets, jobs):
    """The psi tree of a whole-number score of four values (binned, not categorical), split on a number and a
    text category, whose rows come one by one with every column's bucket: its sides' bounds and histograms are
    counted from them with the Spark histogram's arithmetic, and the tree is the per-candidate tree."""
    import quor_lumbrel.core.measures as measures
    from quor_lumbrel.core.algorithms import QuorDriftDecisionTreeDataset

    base, later = ks_datasets

    def make():
        return QuorDriftDecisionTreeDataset(base, later, "i", measure=measures.psi, threshold=5.0, maximize=True,
                                            min_samples=120, max_depth=2, split_on_features=["a", "s"],
                                            breakpoints=None, is_categorical=False)

    # the root's count and score, the score's spread and rows, then at most three queries a depth (the
    # statistics, the ranks of the quantiles, the rows)
    assert_same_tree(make, jobs, most_jobs=8 + 6 * 3)


@pytest.mark.parametrize("measure, categorical, decimals, arrow", [
    ("kolmogorov_smirnov", False, 1, True), ("kolmogorov_smirnov", False, None, True),
    ("kolmogorov_smirnov", False, None, False), ("jensen_shannon", True, None, True), ("psi", False, None, True)],
    ids=["few values", "a value per row", "a value per row, without Arrow", "categorical, a value per row",
         "binned, a value per row"])
def test_kolmogorov_smirnov_tree_of_a_numeric_score_is_counted_by_depth(spark, jobs, monkeypatch, measure,
                                                                         categorical, decimals, arrow):
    """The Kolmogorov-Smirnov tree of a numeric score (ties, nulls, NaN, both zeros), split on a number and a
    text category, is counted a depth at a time from the depth's rows per value, no sample ordered in one task:
    the same nodes, rules, sizes and scores as the per-candidate tree, every score the test computed apart on
    the node's rows; for a score of a tenth's steps and one at full precision (about a value per row), each
    row's value sent as it is, as Arrow batches or, without pyarrow, as lists. A categorical
    measure and a binned one of the full-precision score, read off the same rows per value, are the
    per-candidate tree's too."""
    if not arrow:
        monkeypatch.setitem(sys.modules, "pyarrow", None)
    import quor_lumbrel.core.measures as measures
    from quor_lumbrel.core.algorithms import QuorDriftDecisionTreeDataset
    from quor_lumbrel.core.datasets.abstract_dataset import DatasetSegment
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    rng = np.random.default_rng(13)
    datasets = []
    for shifted in (False, True):
        a = np.round(rng.normal(size=KS_ROWS), 2)
        c = np.array(["p", "q", "r"], dtype=object)[rng.integers(0, 3, KS_ROWS)]
        x = rng.normal(size=KS_ROWS)
        x = x if decimals is None else np.round(x, decimals)
        if shifted:
            x = np.where((a > 0.5) & (c == "q"), x + 0.8, x)
        x[rng.random(KS_ROWS) < 0.05] = np.nan
        x[rng.random(KS_ROWS) < 0.05] = -0.0
        values = [None if rng.random() < 0.04 else float(v) for v in x]
        frame = spark.createDataFrame([(float(u), str(v), w, int(rng.integers(0, 2))) for u, v, w in zip(a, c, values)],
                                      "a double, c string, x double, t int")
        datasets.append(SimpleSparkDatasetBuilder.dataset(frame, label="t", cat_col=["c"], name=f"ks {shifted}"))
    base, later = datasets

    def make():
        ks = measure == "kolmogorov_smirnov"
        return QuorDriftDecisionTreeDataset(base, later, "x", measure=getattr(measures, measure),
                                            threshold=1e-300 if ks else 100.0, maximize=not ks, min_samples=120,
                                            max_depth=2, breakpoints=None, is_categorical=categorical)

    tree = make()
    assert tree._depth_frame() is not None
    by_depth, _ = grown(tree, jobs, by_candidate=False)
    by_candidate, _ = grown(make(), jobs, by_candidate=True)
    assert repr(by_depth) == repr(by_candidate) and len(by_depth) > 3
    for name, mask, rows, value, *_ in by_depth if measure == "kolmogorov_smirnov" else ():
        if value is None:
            continue
        samples = [d.get_segment_data(name="x", mask=mask or "", dataset_segment=DatasetSegment.ALL)
                   .toPandas()["x"].tolist() for d in (base, later)]
        assert value == pytest.approx(ks_oracle(*samples), rel=1e-12, abs=1e-300), name


def test_kolmogorov_smirnov_side_without_a_value_has_no_score(spark):
    """A side whose comparison rows hold no value of the score has no distribution to compare: its p-value is
    NaN on both Spark paths, as on pandas, and the three trees grow alike instead of the search failing."""
    import quor_lumbrel.core.measures as measures
    from quor_lumbrel.core.algorithms import QuorDriftDecisionTreeDataset, QuorDriftDecisionTreePandas
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    rng = np.random.default_rng(2)
    frames = [pd.DataFrame({"m": rng.choice(["u", "v"], 60).astype(object), "s": rng.choice(["p", "q"], 60).astype(object),
                            "t": rng.integers(0, 2, 60)}) for _ in range(2)]
    frames[0].loc[:11, "m"] = "only in the base"
    settings = dict(measure=measures.kolmogorov_smirnov, threshold=1e-300, maximize=False, min_samples=10,
                    max_depth=1, breakpoints=None, is_categorical=True)
    base, later = (SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(f), label="t", cat_col=["m", "s"], name=n)
                   for f, n in zip(frames, ("base", "later")))

    class PerCandidate(QuorDriftDecisionTreeDataset):
        def score_condition(self, condition):
            return super().score_condition(condition)

    counted, per_candidate = (cls(base, later, "s", **settings) for cls in (QuorDriftDecisionTreeDataset, PerCandidate))
    assert counted._depth_frame() is not None and per_candidate._depth_frame() is None
    local = QuorDriftDecisionTreePandas(frames[0], frames[1], "s", **settings)
    grown = []
    for tree in (counted, per_candidate, local):
        tree.build_decision_tree()
        grown.append([(n.segment_name, n.score) for n in tree.nodes])
    assert grown[0] == grown[1]
    # the same segments as on pandas (whose p-values are exact, not asymptotic)
    assert [name for name, _ in grown[0]] == [name for name, _ in grown[2]] == ["", '`m` == "v"', '`m` != "v"']


@pytest.mark.parametrize("side", [(1, 0, 0, 10, 0.0, 1.0), (-1, 0, 0, 10, 0.0, 1.0), (0, 2, 0, 10, 0.0, 1.0),
                                  (0, -1, 1, 10, 0.0, 1.0), (0, 0, 2, 10, 0.0, 1.0)])
def test_drift_histograms_refuse_a_side_outside_the_columns(drift_datasets, side):
    """A side naming a column, candidate or side that the depth does not have is an IndexError, not a read past
    the columns."""
    base, later = drift_datasets
    columns = [(0, "a", ["`a` <= 0.0", "`a` <= 1.0"], True)]
    with pytest.raises(IndexError):
        base._drift_histograms(base._all_data, later._all_data, [""], columns, ["a"], "b", [side])


@pytest.mark.parametrize("with_values", [False, True])
def test_drift_counts_of_a_many_valued_category(spark, drift_datasets, with_values):
    """A text category of 400 values (a quote, a backslash and accents among them, nulls), bucketed by its
    clauses or, given the candidates, looked up by value: each bucket's rows and score bounds per frame, and
    every side's (its own rows, and the rest, the rows without a value among them) counts in its own equal
    buckets, are NumPy's and pandas' on the side's rows under the Spark histogram's bucket. The score is a
    decimal of about a value per row, whose bounds and histograms are counted in Spark."""
    from decimal import Decimal

    from pyspark.sql import functions as F

    rng = np.random.default_rng(8)
    values = np.array(["it's", "back\\slash", "\u00fcn\u00efcode"] + [f"v{k}" for k in range(397)], dtype=object)
    frames = [pd.DataFrame({"v": values[rng.integers(0, 400, 3000)], "s": np.round(rng.normal(size=3000), 6)})
              for _ in range(2)]
    for f in frames:
        f.loc[rng.random(len(f)) < 0.05, "v"] = None
    base, later = (spark.createDataFrame(f).withColumn("s", F.col("s").cast("decimal(12,6)")) for f in frames)
    exact = lambda x: Decimal(f"{x:.6f}")  # noqa: E731 (the decimal Spark casts the double to)
    candidates = list(values[:300])  # rows of the other 100 values are past every candidate
    clauses = ["`v` == '" + c.replace("\\", "\\\\").replace("'", "\\'") + "'" for c in candidates]
    columns = [(0, "v", clauses, False) + ((candidates,) if with_values else ())]
    tables = drift_datasets[0]._drift_tables(base, later, [""], columns, ["v"], "s", False)
    in_bucket = [lambda f, c=c: f.v == c for c in candidates]
    in_bucket += [lambda f: f.v.notna() & ~f.v.isin(candidates), lambda f: f.v.isna()]
    for b, rows in enumerate(in_bucket):
        for d, f in enumerate(frames):
            s_ = f.s[rows(f)]
            # every row has a score: all of a bucket's rows have a value
            assert tables[0][b][d] == [len(s_), None if s_.empty else exact(s_.min()),
                                       None if s_.empty else exact(s_.max()), len(s_)]
    sides, expected = [], []
    for i, c in enumerate(candidates):
        for side in (0, 1):
            rows = [f.s[(f.v == c) if side == 0 else (f.v != c)].to_numpy() for f in frames]
            sides.append((0, i, side) + side_bounds(rows))
            expected.append(side_histograms(rows))
    got = drift_datasets[0]._drift_histograms(base, later, [""], columns, ["v"], "s", sides)
    assert [[list(d) for d in pair] for pair in got] == expected


def side_bounds(rows):
    """A side's rows in both frames, and its smallest and largest score value."""
    both = np.concatenate(rows)
    return len(both), float(both.min()), float(both.max())


def side_histograms(rows):
    """Each frame's counts of a side's score values in the Spark histogram's equal buckets between the side's
    bounds (the largest value in the last bucket), as many buckets as it takes for the side's values."""
    both = np.concatenate(rows)
    lo, hi = float(both.min()), float(both.max())
    n = max(10, int(np.round(1 + 3.322 * np.log10(len(both)))))
    binned = [np.where(r == hi, n, np.floor(n * (r - lo) / (hi - lo)) + 1) if hi > lo else np.full(len(r), n)
              for r in rows]
    return [[int(np.sum(b == k)) for k in range(1, n + 1)] for b in binned]


def binned_as_spark(values, lo, hi, n):
    """Each value's bucket in the Spark histogram of n equal buckets between the finite bounds lo and hi: the
    largest value and +inf in the last, -inf in the first (the last where lo is hi), none (0) for NaN, for a value
    outside the bounds and, where lo is hi, for every other finite value."""
    v = np.asarray(values, dtype=float)
    with np.errstate(invalid="ignore", divide="ignore"):
        inner = np.floor(n * (v - lo) / (hi - lo)) + 1 if hi > lo else np.zeros(len(v))
    out = np.where(v == hi, n, np.where(v == np.inf, n, np.where(v == -np.inf, n if lo == hi else 1, inner)))
    return np.where(np.isnan(out) | (out < 1) | (out > n), 0, out).astype(int)


def edge_frames(outlier):
    """Two frames of a split number `a` (0 to 99) and a score `s` of about a value per row: normal values, every
    side's bucket edges of the cuts EDGE_CUTS makes and the doubles beside them, both zeros, both infinities,
    NaN and nulls, both extremes -5 and 5 in every bucket (so every side has those bounds), and with `outlier`
    one huge value in the second frame."""
    rng = np.random.default_rng(40)
    lo, hi = -5.0, 5.0
    special = [0.0, -0.0, np.inf, -np.inf, np.nan, None]
    edges = {lo + k * (hi - lo) / n for n in range(10, 15) for k in range(n + 1)}
    edges |= {np.nextafter(e, d) for e in list(edges) for d in (-np.inf, np.inf)}
    edges = sorted(e for e in edges if lo <= e <= hi)
    frames = []
    for f in range(2):
        s = list(np.clip(rng.normal(scale=1.5, size=1500), -4.9, 4.9)) + edges + special
        a = list(rng.integers(0, 100, len(s)))
        # both extremes in every bucket, so that every side has the bounds -5 and 5
        s += [lo, hi] * 100
        a += [v for v in range(100) for _ in range(2)]
        if outlier is not None and f == 1:
            s.append(outlier)
            a.append(50)
        frames.append(pd.DataFrame({"a": [float(v) for v in a], "s": [None if v is None else float(v) for v in s],
                                    "t": [k % 2 for k in range(len(s))]}))
    return frames


EDGE_CUTS = [float(c) for c in range(1, 100, 2)][:40]


def edge_sides(frames, cuts=EDGE_CUTS):
    """Per cut of `cuts` and side (its rows up to the cut, then the rest): the side's rows in both frames,
    finite bounds, and each frame's counts in the Spark histogram's buckets, computed apart."""
    out = []
    for c in cuts:
        for side in (0, 1):
            rows = [f.s[(f.a <= c) if side == 0 else (f.a > c)].to_numpy(dtype=float) for f in frames]
            both = np.concatenate(rows)
            finite = both[np.isfinite(both)]
            n = max(10, int(np.round(1 + 3.322 * np.log10(len(both)))))
            b_lo, b_hi = float(finite.min()), float(finite.max())
            out.append((len(both), b_lo, b_hi, [[int(np.sum(binned_as_spark(r, b_lo, b_hi, n) == k))
                                                 for k in range(1, n + 1)] for r in rows]))
    return out


@pytest.mark.parametrize("outlier", [None, 1e12])
def test_drift_histograms_of_values_on_the_bucket_edges(spark, drift_datasets, outlier):
    """A root of 40 cuts whose sides share their bounds (every bucket holds both extremes) but not their bucket
    counts, so that a row falls in a dozen groups of sides, and its score values on each side's bucket edges and
    the doubles beside them, both zeros, both infinities, NaN and nulls, and beside them once one huge value: every
    side's counts are the Spark histogram's on its rows."""
    frames = edge_frames(outlier)
    base, later = (spark.createDataFrame(f, "a DOUBLE, s DOUBLE, t INT") for f in frames)
    columns = [(0, "a", [f"`a` <= {c}" for c in EDGE_CUTS], True)]
    expected = edge_sides(frames)
    sides = [(0, k // 2, k % 2, rows, lo, hi) for k, (rows, lo, hi, _) in enumerate(expected)]
    got = drift_datasets[0]._drift_histograms(base, later, [""], columns, ["a"], "s", sides)
    assert [[list(d) for d in pair] for pair in got] == [counts for *_, counts in expected]


@pytest.mark.parametrize("measure", ["psi", "jensen_shannon"])
@pytest.mark.parametrize("outlier", [None, 1e12])
@pytest.mark.parametrize("cuts", [EDGE_CUTS, [17.0, 49.0]], ids=["many cuts", "buckets of many rows"])
def test_binned_measures_of_a_score_of_a_value_per_row_are_the_spark_histograms(spark, jobs, measure, outlier, cuts):
    """The same root scored by a psi or Jensen-Shannon tree: the score holds about a value per row, so its rows
    come once each and every side's histogram is counted from them rather than by another query (a bucket of
    many rows by the runs of values each bin holds). Each side's value is the measure of the Spark histogram's
    counts on the side's rows, computed apart."""
    import quor_lumbrel.core.measures as measures
    from quor_lumbrel.core.algorithms import QuorDriftDecisionTreeDataset
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    frames = edge_frames(outlier)
    base, later = (SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(f, "a DOUBLE, s DOUBLE, t INT"),
                                                     label="t", name=n) for f, n in zip(frames, ("base", "later")))
    fn = getattr(measures, measure)
    tree = QuorDriftDecisionTreeDataset(base, later, "s", measure=fn, threshold=0.1, maximize=True, min_samples=2,
                                        max_depth=1, breakpoints=None, is_categorical=False)
    frame = tree._depth_frame()
    assert frame is not None
    [result], count = jobs(tree._score_depth, frame, [""],
                           [(0, "a", True, cuts, [f"`a` <= {c}" for c in cuts])])
    # the score's spread and its rows, no histogram query
    assert count <= 3
    expected = edge_sides(frames, cuts)
    assert len(result) == len(cuts)
    for i, (sizes, _, scores, _) in enumerate(result):
        for side in (0, 1):
            rows, _, _, counts = expected[2 * i + side]
            shares = [[k / sum(c) for k in c] for c in counts]
            assert scores[side] == fn.__wrapped__(*shares).value, (i, side)


def test_binned_measures_beside_the_test_read_its_rows_past_a_million_values(spark, jobs, tmp_path):
    """Past a million values of a score of about a value per row, a psi or Jensen-Shannon tree counts each side's
    bounds and histogram in Spark; one searched beside the Kolmogorov-Smirnov test of the same score reads the
    rows that test reads instead, with no histogram query, and scores every side as the Spark histograms do. The
    score holds NaN, both infinities and nulls; the frames come from Parquet, as tables of this size do, and
    hold only what the trees read, so that the session's small driver keeps its answers."""
    from pyspark.sql import functions as F

    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    rng = np.random.default_rng(12)
    rows = 520_000
    datasets = []
    for k in range(2):
        f = pd.DataFrame({"a": rng.integers(0, 100, rows).astype(float), "s": rng.normal(k * (rng.random(rows) < 0.3), 1)})
        f.loc[rng.random(rows) < 0.01, "s"] = np.nan
        f.loc[rng.random(rows) < 0.001, "s"] = np.inf
        f.loc[rng.random(rows) < 0.001, "s"] = -np.inf
        f["null"] = rng.random(rows) < 0.02
        f["t"] = rng.integers(0, 2, rows)
        f.to_parquet(tmp_path / f"{k}.parquet")
        frame = spark.read.parquet(str(tmp_path / f"{k}.parquet"))
        frame = frame.select("a", F.when(F.col("null"), None).otherwise(F.col("s")).alias("s"), "t")
        datasets.append(SimpleSparkDatasetBuilder.dataset(frame, label="t", name=f"frame{k}"))
    import quor_lumbrel.core.measures as measures
    from quor_lumbrel.core.algorithms import QuorDriftDecisionTreeDataset

    try:
        # other cuts for the second measure: the same question would be answered from the first one's
        for measure, cuts in (("psi", [10.0, 35.0, 60.0, 90.0]), ("jensen_shannon", [20.0, 45.0, 70.0])):
            columns = [(0, "a", True, cuts, [f"`a` <= {x}" for x in cuts])]
            scored = []
            for beside in (False, True):
                tree = QuorDriftDecisionTreeDataset(*datasets, "s", measure=getattr(measures, measure),
                                                    threshold=0.1, maximize=True, min_samples=2, max_depth=1,
                                                    breakpoints=None, is_categorical=False)
                if beside:
                    tree._beside_test = True
                frame = tree._depth_frame()
                assert frame is not None
                scored.append(jobs(tree._score_depth, frame, [""], columns))
            (apart, apart_jobs), (read, read_jobs) = scored
            assert read == apart, measure
            assert len(read[0]) == len(cuts)
            # the rows in one query: the bounds' query and the histograms' jobs are not asked
            assert read_jobs < apart_jobs, (read_jobs, apart_jobs)
    finally:
        for d in datasets:
            d._all_data.unpersist()


def messy_floats(rng, rows, dtype, nulls=True):
    """Normal numbers rounded to 2 places, with NaN, both zeros, both infinities and (with `nulls`) nulls, as
    `dtype` holds them."""
    x = np.round(rng.normal(size=rows), 2).astype(dtype)
    for share, v in ((0.04, np.nan), (0.03, 0.0), (0.03, -0.0), (0.01, np.inf), (0.01, -np.inf)):
        x[rng.random(rows) < share] = v
    values = [float(v) for v in x]
    if nulls:
        for k in np.flatnonzero(rng.random(rows) < 0.05):
            values[k] = None
    return values


def typed_frame(rng, rows=1200):
    """Rows of three groups (`g`) with a number of each type Spark compares a cut with, each column with nulls: an
    int, a long past 2^53, a double (NaN, both zeros, both infinities), a decimal and a date; and a score `s`, a
    decimal of about a value per row (whose bounds and histograms are counted in Spark)."""
    from datetime import date, timedelta
    from decimal import Decimal

    x = messy_floats(rng, rows, np.float64, nulls=False)
    columns = {
        "i": [int(v) for v in rng.integers(-60, 60, rows)],
        "l": [2**53 + int(v) for v in rng.integers(-500, 500, rows)],
        "x": x,
        "m": [Decimal(int(v)).scaleb(-3) for v in rng.integers(-5000, 5000, rows)],
        "dt": [date(2020, 1, 1) + timedelta(days=int(v)) for v in rng.integers(0, 400, rows)],
    }
    for values in columns.values():
        for k in np.flatnonzero(rng.random(rows) < 0.05):
            values[k] = None
    columns["g"] = [int(v) for v in rng.integers(0, 3, rows)]
    columns["s"] = [Decimal(f"{v:.6f}") for v in rng.normal(size=rows)]
    return columns


TYPES = "i INT, l BIGINT, x DOUBLE, m DECIMAL(10,3), dt DATE, g INT, s DECIMAL(12,6)"


def first_cut_at_or_above(value, cuts):
    """The bucket the clauses `value <= cut` (cuts ascending) give a value: the first cut it is at or below,
    one past the cuts for none (NaN is above every number), and the last bucket for a missing value."""
    if value is None:
        return len(cuts) + 1
    return next((i for i, c in enumerate(cuts) if value <= c), len(cuts))


def test_a_depth_of_many_cuts_compiles_and_buckets_as_its_clauses(spark, drift_datasets):
    """A depth of two nodes, each cutting five columns of different types about 40 times (the clause texts the
    trees write, cuts of an int column at halves too; inside a whole stage about 30 KB of code in one method):
    every method Spark generates for the tables and the
    histogram queries is small enough for the JVM to compile, and each bucket's rows and score bounds, and each
    side's histogram counts, are those of the clauses applied in Python to the same values."""
    from codegen_sizes import JIT_LIMIT, CompiledMethods

    rng = np.random.default_rng(21)
    data = [typed_frame(rng) for _ in range(2)]
    frames = [spark.createDataFrame(list(zip(*d.values())), TYPES) for d in data]
    conditions = [f"`g` = {k}" for k in range(2)]  # the rows of `g` 2 are in no node
    text = {"i": str, "l": str, "x": str, "m": str, "dt": lambda v: f"'{v.isoformat()}'"}
    columns, cuts_of = [], []
    for k in range(2):
        for name, write in text.items():
            present = sorted({v for d in data for v, g in zip(d[name], d["g"]) if g == k and v is not None and
                              not (isinstance(v, float) and (v != v or abs(v) == float("inf")))})
            cuts = [present[int(q)] for q in np.unique(np.linspace(0, len(present) - 1, 40).astype(int))]
            if name == "i":
                cuts = sorted(set(cuts) | {c + 0.5 for c in cuts[::3]})
            columns.append((k, name, [f"`{name}` <= {write(c)}" for c in cuts], True))
            cuts_of.append(cuts)
    names = list(text) + ["g"]
    methods = CompiledMethods(spark)
    with methods.watching():
        tables = drift_datasets[0]._drift_tables(frames[0], frames[1], conditions, columns, names, "s", False)
        sides, rows_of = [], []
        for j, (k, name, clauses, _) in enumerate(columns):
            bucket = [[first_cut_at_or_above(v, cuts_of[j]) for v, g in zip(d[name], d["g"]) if g == k] for d in data]
            score = [np.array([s for s, g in zip(d["s"], d["g"]) if g == k]) for d in data]
            for b in range(len(clauses) + 2):
                for f in range(2):
                    s_ = score[f][np.array(bucket[f]) == b]
                    assert tables[j][b][f] == [len(s_), None if s_.size == 0 else s_.min(),
                                               None if s_.size == 0 else s_.max(), len(s_)], (name, k, b, f)
            for i in range(0, len(clauses), 7):
                for side in (0, 1):
                    # the decimals as the doubles Spark bins them as
                    rows = [score[f][(np.array(bucket[f]) <= i) if side == 0 else
                                     ((np.array(bucket[f]) > i) & (np.array(bucket[f]) <= len(clauses)))]
                            .astype(float) for f in range(2)]
                    sides.append((j, i, side) + side_bounds(rows))
                    rows_of.append(side_histograms(rows))
        got = drift_datasets[0]._drift_histograms(frames[0], frames[1], conditions, columns, names, "s", sides)
    assert [[list(d) for d in pair] for pair in got] == rows_of
    for kind in ("tables", "histograms"):
        queries, above, largest = methods.summary(kind)
        assert queries == 1 and above == 0, (kind, largest)
        # the bucket clauses were compiled (not evaluated row by row), in methods below the limit
        assert methods.source_chars(kind) > 40 * sum(len(c[2]) for c in columns), kind
    assert largest < JIT_LIMIT


def test_a_depth_of_many_nodes_cuts_each_column_once(spark, datasets, drift_datasets):
    """Depths of 2 and of 16 nodes, each node cutting a double, a float and a long past 2^53 at up to 60 of its
    own values (full-precision doubles among them: the clause texts the trees write): every bucket's rows in the
    split tables and in the drift tables are those of the clauses applied in Python, and the code Spark generates
    for the drift tables barely grows with the nodes (their cuts are data of the query, not a branch each)."""
    from decimal import Decimal

    from codegen_sizes import CompiledMethods
    from pyspark.sql import functions as F

    rng = np.random.default_rng(41)
    rows = 4000
    types = "x DOUBLE, b FLOAT, l BIGINT, g INT, h INT, s DECIMAL(12,6), t STRING"

    def frame():
        x = messy_floats(rng, rows, np.float64)
        x = [v if v is None or k % 3 else v + float(rng.normal()) * 1e-9 for k, v in enumerate(x)]
        data = {"x": x, "b": messy_floats(rng, rows, np.float32),
                "l": [None if v == 0 else 2**53 + int(v) for v in rng.integers(-400, 400, rows)],
                "g": [int(v) for v in rng.integers(0, 17, rows)], "h": [int(v) for v in rng.integers(0, 2, rows)],
                "s": [Decimal(f"{v:.6f}") for v in rng.normal(size=rows)],
                "t": [f"t{v}" for v in rng.integers(0, 4, rows)]}
        made = spark.createDataFrame(list(zip(*data.values())), types)
        return made, [r.asDict() for r in made.collect()]

    (base, held), (later, later_held) = frame(), frame()

    def depth(nodes):
        columns, cuts_of = [], []
        for k in range(nodes):
            for name in ("x", "b", "l"):
                present = sorted({r[name] for r in held if r["g"] == k and r[name] is not None and
                                  (name == "l" or np.isfinite(r[name]))})
                cuts = [present[int(q)] for q in np.unique(np.linspace(0, len(present) - 1, 60).astype(int))]
                if name != "l":
                    cuts = [float(c) for c in cuts]
                clauses = [f"`l` <= {c}" for c in cuts] if name == "l" else cut_clauses(name, cuts)
                columns.append((k, name, clauses, True))
                cuts_of.append(cuts)
        return [f"`g` = {k}" for k in range(nodes)], columns, cuts_of

    sizes = {}
    for nodes in (2, 16):
        conditions, columns, cuts_of = depth(nodes)
        methods = CompiledMethods(spark)
        with methods.watching():
            drift = drift_datasets[0]._drift_tables(base, later, conditions, columns, ["x", "b", "l", "g"], "s",
                                                    False)
        sizes[nodes] = methods.source_chars("tables")
        # a text score's depth comes row by row: the columns' values come as they are, bucketed on the driver
        texts = drift_datasets[0]._drift_tables(base, later, conditions, columns, ["x", "b", "l", "g"], "t", True)
        split = datasets["simple"]._split_tables(base, conditions, [(k, n, True, c) for k, n, c, _ in columns],
                                                 [F.col("h")])
        for j, (k, name, clauses, _) in enumerate(columns):
            sides = []
            for table in (held, later_held):
                node = [r for r in table if r["g"] == k]
                sides.append((node, np.array([first_cut_at_or_above(r[name], cuts_of[j]) for r in node])))
            node, bucket = sides[0]
            h = np.array([r["h"] for r in node])
            assert split[j] == [[float(h[bucket == b].sum()), float((bucket == b).sum())]
                                for b in range(len(clauses) + 2)], (nodes, name, k)
            for b in range(len(clauses) + 2):
                for f, (node, bucket) in enumerate(sides):
                    s_ = [r["s"] for r, in_b in zip(node, bucket == b) if in_b]
                    assert drift[j][b][f][:2] == [len(s_), min(s_, default=None)], (nodes, name, k, b, f)
                    t_ = collections.Counter(r["t"] for r, in_b in zip(node, bucket == b) if in_b)
                    rows_, values_, counts_ = texts[j][b][f]
                    assert (rows_, dict(zip(values_, counts_))) == (len(s_), dict(t_)), (nodes, name, k, b, f)
    assert 0 < sizes[16] < 1.5 * sizes[2], sizes


GROUPS = itertools.count()


def in_a_job_group(spark, call):
    """The call's result and the number of jobs of its job group; every job it started is in that group."""
    sc = spark.sparkContext
    tracker = sc.statusTracker()
    outside = set(tracker.getJobIdsForGroup(None))
    group = f"a search {next(GROUPS)}"
    sc.setJobGroup(group, group)
    try:
        result = call()
    finally:
        sc.setLocalProperty("spark.jobGroup.id", None)
    # the tracker forgets the oldest jobs past its limit: no job without a group may be new
    assert set(tracker.getJobIdsForGroup(None)) <= outside
    return result, len(tracker.getJobIdsForGroup(group))


def test_searches_grow_their_trees_side_by_side_in_the_callers_job_group(spark, datasets, drift_datasets,
                                                                          module_library):
    from quor_lumbrel.core import projects

    snapshots = projects.open("trees side by side").snapshots
    base, later = drift_datasets
    drift = snapshots.create(name="drift", dataset=base, comparison_dataset=later, model=None)
    (segments, issues, _), jobs = in_a_job_group(spark, lambda: drift.scan_drift_metrics_rca(
        drift_measures=["psi", "jensen_shannon"], features=["a", "b", "k"], minimum_segment_size=60,
        max_tree_depth=2))
    assert jobs > 20 and len(segments) > 0 and set(issues.feature) <= {"a", "b", "k"}
    accuracy = snapshots.create(name="accuracy", dataset=datasets["simple"], model=None)
    (segments, issues, _), jobs = in_a_job_group(spark, lambda: accuracy.scan_accuracy_metrics_rca(
        thresholds={m: (0.8, 1.0) for m in ("accuracy", "true_pos_rate", "true_neg_rate")}, minimum_segment_size=60))
    assert jobs > 10 and len(issues) > 0


MEMORY_FAILURES = [
    # Spark's texts for a task's result lost from the block manager and a task without execution memory
    "Lost task 0.0 in stage 9.0 (TID 9) (localhost executor driver): TaskResultLost (result lost from block manager)",
    "[UNABLE_TO_ACQUIRE_MEMORY] Unable to acquire 65536 bytes of memory, got 0.",
]


def test_a_depth_query_that_spark_fails_for_memory_runs_again_alone(spark, drift_datasets, module_library,
                                                                   monkeypatch):
    """A local session runs no failed task again, and a task's result lost from the block manager (or a task
    without execution memory) comes from what the other trees' queries held at that moment: the depth query
    runs once more, alone among the trees' depth queries, and the search finds what it finds without the
    failure. A failure of any other kind, or the same query failing twice, is raised. (Without pyarrow, whose
    searches hold these rows on the driver and ask no depth of Spark.)"""
    import threading
    import time

    from pyspark.sql.classic.dataframe import DataFrame

    from quor_lumbrel.core import projects
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder
    from quor_lumbrel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin

    snapshots = projects.open("depth queries pressed for memory").snapshots
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    real = {name: getattr(DataFrame, name) for name in ("collect", "toArrow")}
    lock, local = threading.Lock(), threading.local()
    state = dict(plan=[], injected=0, active=0, alone=False, crowded=[], retries=0)

    def spark_failure(message):
        # the failure as Spark raises it from a job, carrying the text
        try:
            real["collect"](spark.sql("SELECT raise_error('" + message.replace("'", "") + "')"))
        except Exception as e:  # noqa: BLE001
            return e
        raise AssertionError("raise_error raised nothing")

    def watched(name):
        def call(self, *args, **kwargs):
            depth_query = getattr(local, "depth", False)
            local.depth = False  # only a depth method's first query past the roots
            retry = getattr(local, "failed", False)
            local.failed = False
            with lock:
                if depth_query and state["alone"]:
                    state["crowded"].append(name)
                if retry:
                    state["retries"] += 1
                    if state["active"]:
                        state["crowded"].append("at the retry's start")
                    state["alone"] = True
                message = state["plan"].pop(0) if depth_query and state["plan"] else None
                if depth_query or retry:
                    state["active"] += 1
            try:
                if message:
                    state["injected"] += 1
                    local.failed = True
                    raise spark_failure(message)
                if retry:
                    time.sleep(0.3)  # long enough for another tree's query to start, were it let in
                return real[name](self, *args, **kwargs)
            finally:
                with lock:
                    if depth_query or retry:
                        state["active"] -= 1
                    if retry:
                        state["alone"] = False
        return call

    for name in real:
        monkeypatch.setattr(DataFrame, name, watched(name))
    for name in ("_drift_tables", "_drift_histograms"):
        method = getattr(BaseSparkDatasetMixin, name)

        def marked(self, frame, other, conditions, *args, _method=method, **kwargs):
            # past the roots a depth's shared answers (the score's spread, the coded rows) are in, so its
            # first query is the depth's own
            local.depth = any(conditions)
            try:
                return _method(self, frame, other, conditions, *args, **kwargs)
            finally:
                local.depth = False
        monkeypatch.setattr(BaseSparkDatasetMixin, name, marked)

    def search(plan):
        state.update(plan=list(plan), injected=0, crowded=[], retries=0)
        a, b = (SimpleSparkDatasetBuilder.dataset(d._all_data, label="t", cat_col=["c", "k"], name=d.name)
                for d in drift_datasets)
        drift = snapshots.create(name=f"drift {len(plan)}", dataset=a, comparison_dataset=b, model=None)
        segments, issues, _ = drift.scan_drift_metrics_rca(drift_measures=["psi", "jensen_shannon"],
                                                           features=["b", "k", "a"], minimum_segment_size=60,
                                                           max_tree_depth=2)
        rules = segments.set_index("name").raw_business_rule
        return {(i.measure.__name__, i.feature, rules[i.segment], round(i.measure_value, 12))
                for i in issues.itertuples()}

    clean = search([])
    assert clean
    for message in MEMORY_FAILURES:
        assert search([message, message, message]) == clean
        assert (state["injected"], state["retries"], state["crowded"]) == (3, 3, []), message
    with pytest.raises(Exception, match="boom"):
        search(["boom: a query's own failure"])
    assert state["retries"] == 0

    # the same query failing again: the retry's failure is raised
    def failing_again(call):
        def again(self, *args, **kwargs):
            if getattr(local, "failed", False):
                local.failed = False
                raise spark_failure(MEMORY_FAILURES[0])
            return call(self, *args, **kwargs)
        return again

    for name in real:
        monkeypatch.setattr(DataFrame, name, failing_again(watched(name)))
    with pytest.raises(Exception, match="TaskResultLost"):
        search([MEMORY_FAILURES[0]])


def test_a_drift_search_on_cached_frames_of_many_rows_finds_what_it_finds_uncached(spark, module_library):
    """Past 100,000 rows together, cached frames are read through one cached table of both, its texts as
    codes and its rows dealt into more parts than the frames' own; the search finds the segments and issues
    it finds on the same frames uncached, which it reads as they are."""
    from quor_lumbrel.core import projects
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    rng = np.random.default_rng(11)
    rows = 55_000

    def frame(shifted):
        # columns enough that a depth's rows make more parts than the frames' two
        f = pd.DataFrame({"a": np.round(rng.normal(size=rows), 1), "x": rng.normal(size=rows),
                          "c": rng.choice([f"t{i}" for i in range(30)], rows), "t": rng.integers(0, 2, rows),
                          **{f"n{k}": rng.integers(0, 5, rows) for k in range(5)}})
        f.loc[rng.random(rows) < 0.05, "c"] = None
        if shifted:
            f.loc[f.c == "t3", "x"] += 1.5
        return spark.createDataFrame(f).coalesce(1)

    base, later = frame(False), frame(True)
    snapshots = projects.open("cached frames of many rows").snapshots

    def search(cached):
        frames = [f.cache() if cached else f for f in (base, later)]
        if cached:
            assert [f.count() for f in frames] == [rows, rows]
        a, b = (SimpleSparkDatasetBuilder.dataset(f, label="t", cat_col=["c"], name=n)
                for f, n in zip(frames, ("base", "later")))
        drift = snapshots.create(name=f"drift {cached}", dataset=a, comparison_dataset=b, model=None)
        assert a._holds_rows_on_driver(frames[1], a.feature_names) is cached
        try:
            segments, issues, _ = drift.scan_drift_metrics_rca(
                drift_measures=["psi", "kolmogorov_smirnov"], features=["x", "c"], minimum_segment_size=3000,
                max_tree_depth=2)
        finally:
            for f in frames:
                f.unpersist()
        named = segments.set_index("name").raw_business_rule
        return ({(i.measure.__name__, i.feature, named[i.segment], round(i.measure_value, 12))
                 for i in issues.itertuples()}, sorted(segments.raw_business_rule))

    cached = search(True)
    assert "x" in {feature for _, feature, _, _ in cached[0]} and len(cached[1]) > 3, cached
    assert cached == search(False)


def test_a_drift_search_over_rows_held_on_the_driver_finds_what_spark_finds(spark, module_library, monkeypatch):
    """Where pyarrow is at hand, cached frames whose depths' rows come to the driver one by one are read once
    and kept there: every depth's nodes, buckets and split statistics are then found from them, with no query
    of its rows, and the search finds what it finds without pyarrow, where Spark counts every depth. The texts hold quotes, a
    backslash, a newline, a `$`, accents and gaps; the numbers NaN, both zeros, infinities and gaps, in
    doubles, a float, nullable whole numbers and flags."""
    from pyspark.sql import types as T

    from quor_lumbrel.core import projects
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    rng = np.random.default_rng(23)
    rows = 2500
    words = ["plain", "it's", "back\\slash", "new\nline", "${HOME}", "café", "a and b", '"quoted"']

    def frame(shifted):
        d = np.round(rng.normal(size=rows), 1)
        d[rng.random(rows) < 0.03] = np.nan
        d[rng.random(rows) < 0.02] = -0.0
        d[rng.random(rows) < 0.01] = np.inf
        s = rng.choice(words, rows).astype(object)
        s[rng.random(rows) < 0.05] = None
        x = rng.normal(size=rows)
        x[rng.random(rows) < 0.02] = np.nan
        if shifted:
            x[s == "it's"] += 2.0
            x[(d > 0.5) & (s != "café")] -= 1.0
        data = [(None if k % 17 == 0 else int(i), float(a), float(f), str(w) if w is not None else None,
                 None if k % 23 == 0 else bool(g), int(c), float(v) if k % 19 else None, int(t))
                for k, (i, a, f, w, g, c, v, t) in enumerate(zip(
                    rng.integers(0, 40, rows), d, rng.normal(size=rows).astype(np.float32), s,
                    rng.random(rows) < 0.4, rng.integers(0, 4, rows), x, rng.integers(0, 2, rows)))]
        schema = T.StructType([T.StructField("i", T.IntegerType()), T.StructField("d", T.DoubleType()),
                               T.StructField("f", T.FloatType()), T.StructField("s", T.StringType()),
                               T.StructField("g", T.BooleanType()), T.StructField("c", T.LongType()),
                               T.StructField("x", T.DoubleType()), T.StructField("t", T.LongType())])
        return spark.createDataFrame(data, schema)

    base, later = frame(False), frame(True)
    snapshots = projects.open("rows held on the driver").snapshots
    store = spark._jsparkSession.sharedState().statusStore()
    convert = spark._jvm.scala.jdk.javaapi.CollectionConverters

    def search(arrow):
        frames = [f.cache() for f in (base, later)]
        assert [f.count() for f in frames] == [rows, rows]
        a, b = (SimpleSparkDatasetBuilder.dataset(f, label="t", cat_col=["s", "c", "g"], name=n)
                for f, n in zip(frames, ("base", "later")))
        drift = snapshots.create(name=f"drift {arrow}", dataset=a, comparison_dataset=b, model=None)
        if not arrow:
            monkeypatch.setitem(sys.modules, "pyarrow", None)
        # (the search grows more trees at once where it holds its rows)
        assert a._holds_rows_on_driver(frames[1], a.feature_names) is arrow
        before = max([e.executionId() for e in convert.asJava(store.executionsList())], default=-1)
        try:
            segments, issues, _ = drift.scan_drift_metrics_rca(
                drift_measures=["psi", "jensen_shannon", "kolmogorov_smirnov"], features=["x", "s"],
                minimum_segment_size=150, max_tree_depth=3)
        finally:
            monkeypatch.undo()
            for f in frames:
                f.unpersist()
        spark.sparkContext._jsc.sc().listenerBus().waitUntilEmpty()
        plans = [e.physicalPlanDescription() or "" for e in convert.asJava(store.executionsList())
                 if e.executionId() > before]
        # the queries of the depths' rows: their drift tables, and their split statistics past the roots (which
        # a tree may ask before another tree's root has read the rows)
        depths = [sum("__quor_drift_node" in p for p in plans),
                  sum("__quor_split_node" in p and "0 AS __quor_split_node" not in p for p in plans)]
        named = segments.set_index("name").raw_business_rule
        return ({(i.measure.__name__, i.feature, named[i.segment], round(i.measure_value, 12))
                 for i in issues.itertuples()}, sorted(segments.raw_business_rule)), depths

    held, held_depths = search(True)
    counted, counted_depths = search(False)
    assert {feature for _, feature, _, _ in held[0]} == {"x", "s"} and len(held[1]) > 10, held
    assert held == counted
    assert held_depths == [0, 0] and min(counted_depths) > 0, (held_depths, counted_depths)


def test_trees_of_a_search_share_their_depth_queries(spark, drift_datasets, module_library):
    """The trees of one search (a measure each) ask the same depths of the same rows until their splits part:
    each such query runs once, and the search finds what a search per measure finds (on datasets of their own,
    which share nothing)."""
    from quor_lumbrel.core import projects
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    snapshots = projects.open("shared depth queries").snapshots

    def search(measures):
        a, b = (SimpleSparkDatasetBuilder.dataset(d._all_data, label="t", cat_col=["c", "k"], name=d.name)
                for d in drift_datasets)
        drift = snapshots.create(name=f"drift {measures}", dataset=a, comparison_dataset=b, model=None)
        (segments, issues, _), jobs = in_a_job_group(spark, lambda: drift.scan_drift_metrics_rca(
            drift_measures=measures, features=["b", "k"], minimum_segment_size=60, max_tree_depth=2))
        rules = segments.set_index("name").raw_business_rule
        return {(i.measure.__name__, i.feature, rules[i.segment], round(i.measure_value, 12))
                for i in issues.itertuples()}, jobs

    both, jobs = search(["psi", "jensen_shannon"])
    (psi, psi_jobs), (js, js_jobs) = search(["psi"]), search(["jensen_shannon"])
    assert both == psi | js and {m for m, *_ in both} == {"psi", "jensen_shannon"}
    # each feature's two trees ask their root (and the depths where they agree) once
    assert jobs <= 0.8 * (psi_jobs + js_jobs)



def test_a_drift_search_lets_its_tables_of_values_go_and_holds_each_number_once(spark, drift_datasets,
                                                                                module_library):
    """A depth's tables of a score's values per bucket (whole numbers past 2^53, which a double does not hold,
    come so at any size) hold each number as one object, however many buckets and frames hold it, with the rows
    pandas counts; and a search lets its tables go at its end rather than keep them on the driver."""
    import gc

    from quor_lumbrel.core import projects
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    big = 2 ** 60
    frames = []
    for f in drift_tables():
        # `b`'s tenths past 2^60, its planted shift with them
        finite = np.isfinite(f.b)
        f = f.assign(s=np.where(finite, big + 1024 * np.round(np.where(finite, f.b, 0) * 10).astype("int64"), 0))
        f.loc[~finite, "s"] = None
        frames.append(f.assign(s=f.s.astype("Int64")))
    base, later = (spark.createDataFrame(f.astype(object).where(f.notna(), None), "a double, b double, c string, "
                                         "k string, t long, s long") for f in frames)
    clauses = ["`k` == 'p'", "`k` == 'q'"]
    tables = drift_datasets[0]._drift_tables(base, later, [""], [(0, "k", clauses, False)], ["k"], "s", True)
    one = {}
    for b, rows in enumerate([lambda f: f.k == "p", lambda f: f.k == "q", lambda f: f.k == "r", lambda f: f.k.isna()]):
        for d, f in enumerate(frames):
            count, values, present = tables[0][b][d]
            assert count == int(rows(f).sum())
            got = {}
            for v, n in zip(values, present):
                if v is not None:  # the rows without a value: none with one
                    got[v] = got.get(v, 0) + n
                    assert one.setdefault(v, v) is v
            assert got == {int(v): n for v, n in f.s[rows(f)].value_counts().items()}
    a, b = (SimpleSparkDatasetBuilder.dataset(frame, label="t", cat_col=["c", "k"], name=n)
            for frame, n in ((base, "a"), (later, "b")))
    drift = projects.open("tables let go").snapshots.create(name="drift", dataset=a, comparison_dataset=b, model=None)
    segments, _, _ = drift.scan_drift_metrics_rca(drift_measures=["psi"], features=["s"], minimum_segment_size=60,
                                                  max_tree_depth=2)
    assert len(segments) > 3  # the tree grew depths, whose tables were asked
    del tables, one, got, values, present, segments
    gc.collect()
    kept = [o for o in gc.get_objects()
            if type(o) is list and len(o) > 5 and sum(isinstance(v, int) and v >= big for v in o) > 5]
    assert kept == []

# `b` holds a few +inf, read as each side's largest finite value: a side bins over its finite range. Segments
# of 150 rows keep the psi of two draws of one distribution below the bound (about 0.3 at most here; segments
# of 60 rows reach 0.75 on the clean twin, above the planted shift's 0.7).
@pytest.mark.parametrize("decimals", [1, None], ids=["tenths", "full precision"])
@pytest.mark.parametrize("shifted, found", [((False, True), True), ((False, False), False)])
def test_depth_wise_drift_search_finds_the_planted_shift_and_nothing_on_its_clean_twin(spark, shifted, found,
                                                                                      decimals, module_library):
    """The comparison frame's `b` moved by 1 where `c` is "y": the search (its trees a depth at a time) finds a
    segment of `c == "y"`; over a second unshifted draw it finds nothing past the same bound. So it does for a
    `b` of tenths and at full precision (about a value per row), both binned from their rows on the driver."""
    from quor_lumbrel.core import projects
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    a, b = (SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(f), label="t", cat_col=["c", "k"], name=n)
            for f, n in zip(drift_tables(shifted, decimals), ("base", "later")))
    drift = projects.open("planted drift").snapshots.create(name=f"drift {shifted} {decimals}", dataset=a,
                                                               comparison_dataset=b, model=None)
    segments, issues, _ = drift.scan_drift_metrics_rca(drift_measures=["psi"], features=["b"],
                                                       thresholds={"psi": (0.0, 0.4)}, minimum_segment_size=150,
                                                       max_tree_depth=2)
    rules = segments.set_index("name").raw_business_rule
    found_rules = [rules[s] for s in issues.segment]
    assert any('`c` == "y"' in r for r in found_rules) if found else found_rules == []


def test_depth_statistics_are_each_nodes_own(datasets, jobs):
    """Nodes that ask a column's quantiles at different fractions (or at none) get each its own, as the
    per-node statistics give them (the dataset's quantiles at the levels of the ranks an interpolated quantile
    lies at or above); the same depth asked again of the same cached rows costs no Spark job."""
    from quor_lumbrel.core.datasets.abstract_dataset import DatasetSegment

    dataset = datasets["simple"]
    frame = dataset._validation_data.select("a", "b", "c").cache()
    conditions = ["`a` <= 0", "`a` > 0 and `c` == 'y'", "`a` > 0 and `c` != 'y'"]
    fractions = [[0.25, 0.5, 0.75], [0.1, 0.5, 0.9, 0.95], []]
    asks = [(k, name, fractions[k]) for k in range(3) for name in ("a", "b")] + [(k, "c", None) for k in range(3)]
    stats, _ = jobs(lambda: dataset._split_statistics(frame, conditions, asks))
    validation = DatasetSegment.VALIDATION
    for (k, name, fr), got in zip(asks, stats):
        mask = conditions[k]
        if fr is None:
            assert got == tuple(dataset.get_feature_categories(name=name, dataset_segment=validation, mask=mask))
            continue
        identical, quantiles, cut = got
        assert identical == dataset.all_identical(name, validation, mask=mask)
        if fr:
            n = dataset.filter_count(f"{mask} and `{name}` IS NOT NULL", validation)
            levels = [(np.floor(p * (n - 1)) + 0.5) / n for p in fr]
            assert quantiles == list(dataset.quantiles(name, levels, validation, mask=mask)) and cut is None
        else:
            median = dataset.median(name, validation, mask=mask)
            if median == dataset.feature_max(name, validation, mask=mask):
                median = dataset.mean(name, validation, mask=mask)
            assert quantiles is None and cut == median
    again, count = jobs(lambda: dataset._split_statistics(dataset._validation_data.select("a", "b", "c").cache(),
                                                          conditions, asks))
    assert again == stats and count == 0
    frame.unpersist()



def test_a_depth_asked_of_other_columns_queries_only_those(datasets, jobs):
    """The trees of the other features ask a root of all but one of the columns the first asked: a column a
    depth already answered costs no Spark job, a question of answered and new columns queries the new ones, and
    every answer is the one a query of the same rows gives afresh, also for two callers asking at once columns
    the other asks."""
    import threading

    dataset = datasets["simple"]
    rows = dataset._validation_data.select("a", "b", "c")
    conditions = [""]
    fractions = [0.1, 0.25, 0.5, 0.75, 0.9]
    ask = {name: (0, name, None if name == "c" else fractions) for name in ("a", "b", "c")}
    # asked before the rows are cached: nothing is kept
    fresh = dict(zip(ask, dataset._split_statistics(rows, conditions, list(ask.values()))))
    frame = rows.cache()
    first, _ = jobs(lambda: dataset._split_statistics(frame, conditions, [ask["a"], ask["c"]]))
    assert first == [fresh["a"], fresh["c"]]
    mixed, count = jobs(lambda: dataset._split_statistics(frame, conditions, [ask["b"], ask["a"], ask["c"]]))
    assert mixed == [fresh["b"], fresh["a"], fresh["c"]] and count > 0
    again, count = jobs(lambda: dataset._split_statistics(frame, conditions, [ask["c"], ask["b"]]))
    assert again == [fresh["c"], fresh["b"]] and count == 0
    frame.unpersist()

    frame = rows.filter("`a` IS NOT NULL")
    fresh = dict(zip(ask, dataset._split_statistics(frame, conditions, list(ask.values()))))
    frame.cache()
    got, start = {}, threading.Barrier(2)

    def asking(names):
        start.wait()
        got[names] = dataset._split_statistics(frame, conditions, [ask[n] for n in names])

    threads = [threading.Thread(target=asking, args=(names,)) for names in (("a", "b"), ("b", "c", "a"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == {names: [fresh[n] for n in names] for names in (("a", "b"), ("b", "c", "a"))}
    frame.unpersist()


def order_statistics(values, fractions):
    """The values NumPy's interpolated quantile lies at or above (position floor(fraction x (n - 1)), 0-based)
    among `values` (non-null), NaN above every number and -0.0 below 0.0."""
    v = values[np.lexsort((~np.signbit(values.astype(float)), values))]
    return [v[int(np.floor(p * (len(v) - 1)))] for p in fractions]


@pytest.mark.parametrize("rows, counted", [(1_000_000, False), (20_000, False), (20_000, True), (20_000, "low"),
                                           (20_000, "without pyarrow"), (20_000, "lost")])
def test_depth_quantiles_are_exact_order_statistics(spark, datasets, jobs, monkeypatch, rows, counted, tmp_path):
    """A depth's quantiles are each node's exact order statistics, the values NumPy's interpolated quantiles lie
    at or above, computed apart with NumPy (a rank error of 0, within the bound of 1/1,000,000): on a million
    rows, past the half million a sketch holds exactly, and in a column of ties, nulls, NaN and both zeros, and
    an integer one, whose quantiles stay integers. With each node's rows as the tree counted them (`counted`), a
    small node's values come with its statistics (as Arrow batches, or as lists without pyarrow), and a count
    below the node's true rows, or those batches lost on their way (as a local session's block manager can lose a
    task's result under memory pressure), changes no value."""
    from pyspark.sql import functions as F

    rng = np.random.default_rng(5)
    f = pd.DataFrame({"a": rng.normal(size=rows), "b": np.round(rng.normal(size=rows), 1),
                      "i": rng.integers(-3, 4, rows), "null": rng.random(rows) < 0.05, "nan": rng.random(rows) < 0.02})
    f.loc[rng.random(rows) < 0.03, "b"] = 0.0
    f.loc[rng.random(rows) < 0.03, "b"] = -0.0
    b = F.when(F.col("null"), None).when(F.col("nan"), F.lit(float("nan"))).otherwise(F.col("b"))
    # read from Parquet, as a large table is: a frame made from the driver's rows would ship them in its tasks
    f.to_parquet(tmp_path / "rows.parquet")
    frame = spark.read.parquet(str(tmp_path / "rows.parquet")).select("a", b.alias("b"), "i",
                                                                      F.col("a").cast("float").alias("s"))
    fractions = [k / 64 for k in range(1, 64)] + [1e-7, 1 / 3, 0.999999]
    # the nodes of a depth share no row: the third holds the rows past 0.5 without a value of b
    conditions = ["`a` <= 0.5", "`a` > 0.5 and `b` IS NOT NULL", "`a` > 0.5"]
    f["b"] = f.b.where(~f.nan, np.nan)
    nodes = [f.a <= 0.5, (f.a > 0.5) & ~f.null, (f.a > 0.5) & f.null]
    f["s"] = f.a.astype(np.float32)
    asks = [(k, name, fractions) for k in range(3) for name in ("a", "b", "i", "s")]
    if counted == "without pyarrow":
        monkeypatch.setitem(sys.modules, "pyarrow", None)
    if counted == "lost":
        def lost(self):
            raise RuntimeError("Job aborted due to stage failure: TaskResultLost (result lost from block manager)")

        monkeypatch.setattr(type(frame), "toArrow", lost)
    if counted:
        asks = [(k, name, fr, int(nodes[k].sum()) // (3 if counted == "low" else 1)) for k, name, fr in asks]
    stats, count = jobs(datasets["simple"]._split_statistics, frame, conditions, asks)
    if counted:
        # the statistics' own query only, and with pyarrow the select of the small nodes' values: no query of
        # ranks follows
        assert count <= {"without pyarrow": 2, "lost": count}.get(counted, 3)
    for (k, name, fr, *_), (identical, quantiles, cut) in zip(asks, stats):
        values = f[name][nodes[k] & ~f.null if name == "b" else nodes[k]].to_numpy()
        assert cut is None and identical == (len(values) == 0)
        if len(values) == 0:
            assert all(np.isnan(q) for q in quantiles)
            continue
        kind = int if name == "i" else float
        assert [repr(q) for q in quantiles] == [repr(kind(e)) for e in order_statistics(values, fr)], (k, name)
        assert all(type(q) is kind for q in quantiles)
    # a text column asked beside them: its categories in order, a missing text last
    texts = np.array(["zé", "a$", "\\q", "b'"], dtype=object)[f.i.to_numpy() % 4]
    texts[f.i.to_numpy() == 3] = None
    words = spark.createDataFrame(list(zip(f.a.tolist(), texts.tolist())), "a double, t string")
    cats = datasets["simple"]._split_statistics(words, conditions[:1], [(0, "t", None), (0, "a", fractions, 20)])[0]
    kept = texts[(f.a <= 0.5).to_numpy()]
    assert cats == tuple(sorted({t for t in kept if t is not None})) + ((None,) if None in list(kept) else ())


def test_a_depth_whose_values_come_whole_is_counted_without_the_aggregation(spark, datasets):
    """A depth whose nodes' rows the tree counted, so that their values come whole, is answered from the one
    select of those values, with no aggregation in Spark, and gives what the aggregation gives the same asks
    uncounted: over doubles with NaN, both zeros and infinities and nulls (one node's all NaN, another's all
    missing), a float, a long past 2^53 (its ranks left to the window), text, integer and flag categories with
    nulls and accents, and a node no row meets; a node's median where it asks no fractions (of zeros of both
    signs, and of whole numbers whose median is their largest, so that their mean is the cut). A float category,
    or a floating-point median that is its node's largest value (a mean whose last digits depend on Spark's order
    of adding), keeps the aggregation, with the same answers."""
    from pyspark.sql import types as T

    rng = np.random.default_rng(21)
    rows = 1200
    g = rng.integers(0, 3, rows)
    d = rng.normal(size=rows)
    kind = rng.random(rows)
    for lo, hi, v in ((0, 0.1, np.nan), (0.1, 0.15, np.inf), (0.15, 0.2, -np.inf), (0.2, 0.3, 0.0), (0.3, 0.4, -0.0)):
        d[(kind >= lo) & (kind < hi)] = v
    d[g == 1] = np.nan
    zeros = np.where(rng.random(rows) < 0.5, -0.0, 0.0)
    zeros[rng.random(rows) < 0.2] = 3.5
    top = np.where(rng.random(rows) < 0.7, 5, rng.integers(-4, 5, rows))
    texts = np.array(["zé", "a'b", "\\x", "b", None], dtype=object)[rng.integers(0, 5, rows)]
    data = [(int(k), None if (k == 2 or r < 0.05) else float(x), float(np.float32(x)) if np.isfinite(x) else None,
             2**53 + int(b), t, None if r > 0.9 else int(i), None if r < 0.1 else bool(i % 2), float(i % 3),
             float(z), int(m), float(m))
            for k, x, b, t, i, r, z, m in zip(g, d, rng.integers(-9, 9, rows), texts, rng.integers(0, 6, rows),
                                              rng.random(rows), zeros, top)]
    types = [("g", T.IntegerType()), ("d", T.DoubleType()), ("s", T.FloatType()), ("big", T.LongType()),
             ("t", T.StringType()), ("i", T.IntegerType()), ("flag", T.BooleanType()), ("f", T.DoubleType()),
             ("z", T.DoubleType()), ("top", T.IntegerType()), ("dtop", T.DoubleType())]
    frame = spark.createDataFrame(data, T.StructType([T.StructField(n, t) for n, t in types]))
    conditions = [f"`g` = {k}" for k in range(4)]  # no row has g 3
    fractions = [0.05, 0.25, 0.5, 0.75, 0.95]
    counts = [int((g == k).sum()) for k in range(4)]
    store = spark._jsparkSession.sharedState().statusStore()
    convert = spark._jvm.scala.jdk.javaapi.CollectionConverters

    def asked(asks):
        before = max([e.executionId() for e in convert.asJava(store.executionsList())], default=-1)
        out = datasets["simple"]._split_statistics(frame, conditions, asks)
        spark.sparkContext._jsc.sc().listenerBus().waitUntilEmpty()
        plans = [e.physicalPlanDescription() or "" for e in convert.asJava(store.executionsList())
                 if e.executionId() > before]
        return [repr(s) for s in out], any("Aggregate" in plan for plan in plans)

    def asks(categorical, counted=True, medians=()):
        out = []
        for k in range(4):
            out += [(k, n, [] if n in medians else fractions) + ((counts[k],) if counted else ())
                    for n in ("d", "s", "big") + tuple(medians)]
            out += [(k, n, None) for n in categorical]
        return out

    for categorical, medians, aggregated in ((("t", "i", "flag"), (), False), (("t", "f"), (), True),
                                             (("t",), ("d", "z", "top"), False), (("t",), ("dtop",), True)):
        expected, in_spark = asked(asks(categorical, counted=False, medians=medians))
        assert in_spark
        got, in_spark = asked(asks(categorical, medians=medians))
        assert got == expected, (categorical, medians)
        assert in_spark == aggregated, (categorical, medians)
    # against the rows themselves: the categories sorted, a missing value last; a median that is its node's
    # largest value gives way to the mean
    questions = asks(("t", "i", "flag"), medians=("top", "z"))
    column = {name: j for j, (name, _) in enumerate(types)}
    for (k, name, fr, *_), got in zip(questions, datasets["simple"]._split_statistics(frame, conditions, questions)):
        values = [r[column[name]] for r in data if r[0] == k]
        if fr is None:
            present = sorted({v for v in values if v is not None})
            assert got == tuple(present) + ((None,) if None in values else ()), (k, name)
        elif fr == [] and values:
            ordered = sorted(values, key=lambda v: (v, not np.signbit(v)))
            median = ordered[int(np.ceil(len(values) / 2)) - 1]
            cut = float(np.mean(values)) if median == max(values) else median
            assert repr(got[2]) == repr(cut), (k, name)


def test_depth_quantiles_of_decimals_and_of_a_single_value(spark, datasets):
    """A decimal column's quantiles are its order statistics read as doubles and cast back to its type, and a
    node of one value, or of one row, reads that value at every fraction; each against NumPy's order statistics
    of the same rows."""
    from decimal import Decimal

    from pyspark.sql import types as T

    rng = np.random.default_rng(8)
    rows = 3000
    cents = rng.integers(-50_000, 50_000, rows)
    cents[rng.random(rows) < 0.2] = 1234  # a heavy tie
    single = np.full(rows, 7.25)
    schema = T.StructType([T.StructField("g", T.LongType()), T.StructField("m", T.DecimalType(12, 3)),
                           T.StructField("one", T.DoubleType())])
    data = [(int(i % 3), Decimal(int(c)).scaleb(-3), float(v)) for i, (c, v) in enumerate(zip(cents, single))]
    data.append((3, Decimal("-0.125"), 7.25))  # a node of one row
    frame = spark.createDataFrame(data, schema)
    fractions = [0.01, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99]
    conditions = [f"`g` = {k}" for k in range(4)]
    asks = [(k, name, fractions) for k in range(4) for name in ("m", "one")]
    stats = datasets["simple"]._split_statistics(frame, conditions, asks)
    groups = np.array([g for g, *_ in data])
    for (k, name, fr), (identical, quantiles, cut) in zip(asks, stats):
        values = np.array([float(r[1 if name == "m" else 2]) for r in data])[groups == k]
        expected = order_statistics(values, fr)
        if name == "m":
            expected = [Decimal(repr(float(v))).quantize(Decimal("0.001")) for v in expected]
            assert all(type(q) is Decimal for q in quantiles)
        assert cut is None and identical == (len(set(values)) == 1), (k, name)
        assert [repr(q) for q in quantiles] == [repr(e if name == "m" else float(e)) for e in expected], (k, name)


@pytest.mark.parametrize("spark_version", [None, "4.0.1"])
def test_depth_quantiles_of_nodes_of_every_size_and_of_messy_values(spark, datasets, monkeypatch, spark_version):
    """Nodes of 150 to 30,000 rows in one depth (each read within brackets as wide as its size asks, or, on a
    Spark without the sketches, from the window alone) get each node's exact order statistics, against NumPy's:
    a column of NaN, both infinities, both zeros, nulls and denormals beside zero; one of zeros only, half of them
    -0.0; one of a single value; a long past 2^53 (read as a double and cast back); a decimal of few values."""
    from decimal import Decimal

    from pyspark.sql import types as T

    if spark_version:
        monkeypatch.setattr(type(spark), "version", property(lambda self: spark_version))
    rng = np.random.default_rng(12)
    sizes = [150, 1000, 5000, 30000]
    g = np.repeat(np.arange(len(sizes)), sizes)
    rows = len(g)
    mixed = rng.normal(size=rows)
    kind = rng.random(rows)
    mixed[kind < 0.2] = np.nan
    mixed[(kind >= 0.2) & (kind < 0.25)] = np.inf
    mixed[(kind >= 0.25) & (kind < 0.3)] = -np.inf
    mixed[(kind >= 0.3) & (kind < 0.35)] = 0.0
    mixed[(kind >= 0.35) & (kind < 0.4)] = -0.0
    mixed[(kind >= 0.4) & (kind < 0.42)] = 5e-324
    absent = rng.random(rows) < 0.1
    zeros = np.where(rng.random(rows) < 0.5, -0.0, 0.0)
    big = 2**53 + rng.integers(-8, 8, rows)
    cents = rng.choice([-250, 0, 125, 99999], rows)
    schema = T.StructType([T.StructField("g", T.IntegerType()), T.StructField("mixed", T.DoubleType()),
                           T.StructField("zeros", T.DoubleType()), T.StructField("one", T.DoubleType()),
                           T.StructField("big", T.LongType()), T.StructField("dec", T.DecimalType(9, 2))])
    data = [(int(k), None if a else float(m), float(z), 2.5, int(b), Decimal(int(c)).scaleb(-2))
            for k, m, a, z, b, c in zip(g, mixed, absent, zeros, big, cents)]
    frame = spark.createDataFrame(data, schema)
    fractions = [k / 64 for k in range(1, 64)] + [1e-7, 1 / 3, 0.999999]
    conditions = [f"`g` = {k}" for k in range(len(sizes))]
    names = ["mixed", "zeros", "one", "big", "dec"]
    asks = [(k, name, fractions) for k in range(len(sizes)) for name in names]
    stats = datasets["simple"]._split_statistics(frame, conditions, asks)
    columns = {"mixed": mixed, "zeros": zeros, "one": np.full(rows, 2.5), "big": big.astype(float),
               "dec": cents / 100}
    for (k, name, fr), (identical, quantiles, cut) in zip(asks, stats):
        present = (g == k) & ~absent if name == "mixed" else g == k
        expected = order_statistics(columns[name][present], fr)
        if name == "big":
            expected = [int(e) for e in expected]
        elif name == "dec":
            expected = [Decimal(repr(float(e))).quantize(Decimal("0.01")) for e in expected]
        else:
            expected = [float(e) for e in expected]
        assert cut is None and [repr(q) for q in quantiles] == [repr(e) for e in expected], (k, name)


def test_a_depth_of_a_many_valued_text_column_compiles_and_buckets_as_its_clauses(spark, datasets):
    """A depth of two nodes that each split a text column of 5,000 values (a quote, a backslash and accents
    among them, nulls; one node's candidates leave 300 values out) and cut a number 40 times, with the clauses
    the trees write: every method Spark generates for the query is small enough for the JVM to compile, and
    each bucket's sums and rows are those of the clauses applied in Python to the same rows (a value of no
    candidate past them all, a missing one in the last bucket)."""
    from codegen_sizes import JIT_LIMIT, CompiledMethods
    from pyspark.sql import functions as F

    rng = np.random.default_rng(12)
    rows = 12_000
    values = np.array(["it's", "back\\slash", "\u00fcn\u00efcode"] + [f"v{k}" for k in range(4997)], dtype=object)
    f = pd.DataFrame({"c": values[rng.integers(0, len(values), rows)], "x": np.round(rng.normal(size=rows), 2),
                      "g": rng.integers(0, 3, rows), "h": rng.integers(0, 2, rows)})
    f.loc[rng.random(rows) < 0.03, "c"] = None
    local = spark.createDataFrame(f)
    # rows Spark cannot count without reading them: the depth is counted by the query whose code is measured
    frame = spark.createDataFrame(local.rdd, local.schema)
    conditions = [f"`g` = {k}" for k in range(2)]  # the rows of `g` 2 are in no node

    def literal(v):
        return "'" + v.replace("\\", "\\\\").replace("'", "\\'") + "'"

    columns, oracle = [], []
    for k in range(2):
        node = f[f.g == k]
        present = sorted(set(node.c.dropna()))
        candidates = (present if k == 0 else present[300:]) + [None]
        clauses = ["`c` != `c`" if v is None else f"`c` == {literal(v)}" for v in candidates]
        columns.append((k, "c", False, clauses, candidates))
        at = {v: i for i, v in enumerate(candidates[:-1])}
        bucket = [len(candidates) + 1 if pd.isna(v) else at.get(v, len(candidates)) for v in node.c]
        oracle.append((node, np.array(bucket), len(candidates) + 2))
        cuts = sorted(set(np.quantile(node.x, np.linspace(0.02, 0.98, 40)).round(2)))
        columns.append((k, "x", True, [f"`x` <= {c}" for c in cuts], cuts))
        oracle.append((node, np.array([next((i for i, c in enumerate(cuts) if v <= c), len(cuts)) for v in node.x]),
                       len(cuts) + 2))
    methods = CompiledMethods(spark)
    # code that does not compile raises rather than being run interpreted
    interpreted = ("spark.sql.codegen.fallback", "false"), ("spark.sql.codegen.factoryMode", "CODEGEN_ONLY")
    for key, value in interpreted:
        spark.conf.set(key, value)
    try:
        with methods.watching():
            tables = datasets["simple"]._split_tables(frame, conditions, columns, [F.col("h")])
    finally:
        for key, _ in interpreted:
            spark.conf.unset(key)
    # rows whose count Spark holds come to the driver and are counted there, to the same tables
    counted = datasets["simple"]._split_tables(local, conditions, columns, [F.col("h")])
    for j, (node, bucket, n) in enumerate(oracle):
        expected = [[float(node.h[bucket == b].sum()), float((bucket == b).sum())] for b in range(n)]
        assert tables[j] == expected and counted[j] == expected, j
    assert len(methods.queries) == 1
    largest = max(m for _, compiled in methods.queries for m, _ in compiled)
    assert largest < JIT_LIMIT
    # the generated code does not grow with the values: a twentieth of the candidates gives as much of it
    fewer = [c if c[2] else c[:3] + ([x for x in c[3][:len(c[3]) // 20]], c[4][:len(c[4]) // 20]) for c in columns]
    with methods.watching():
        datasets["simple"]._split_tables(frame, conditions, fewer, [F.col("h")])
    many, few = (sum(chars for _, chars in compiled) for _, compiled in methods.queries)
    assert many <= 1.1 * few, (many, few)


def test_kolmogorov_smirnov_depth_of_a_full_precision_score_over_many_columns(spark):
    """A depth of two nodes of a full-precision score (NaN, nulls, both zeros, a repeated value): node 0 cut on
    150 numbers, node 1 on half of them and on a text category of 70 values (bucketed by a lookup of its
    values), the other half not split there. Every side's p-value is the test's on the side's rows, computed
    apart, and its sizes are pandas'."""
    import quor_lumbrel.core.measures as measures
    from quor_lumbrel.core.algorithms import QuorDriftDecisionTreeDataset
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    rng = np.random.default_rng(17)
    rows, numbers = 900, 150
    many = np.array([f"w{k:02d}" for k in range(70)], dtype=object)
    frames = []
    for shifted in (False, True):
        f = pd.DataFrame({f"n{k}": np.round(rng.normal(size=rows), 1) for k in range(numbers)})
        f["m"] = many[rng.integers(0, 70, rows)]
        f.loc[rng.random(rows) < 0.05, "m"] = None
        f.loc[rng.random(rows) < 0.05, "n3"] = None
        f["g"] = rng.integers(0, 3, rows)  # the rows of 2 are in no node
        s = rng.normal(size=rows) + np.where(shifted & (f.n0 > 0), 0.7, 0.0)
        s[rng.random(rows) < 0.04] = np.nan
        s[rng.random(rows) < 0.03] = 0.0
        s[rng.random(rows) < 0.03] = -0.0
        s[rng.random(rows) < 0.02] = 1.25
        f["s"] = [None if rng.random() < 0.04 else float(v) for v in s]
        f["t"] = rng.integers(0, 2, rows)
        frames.append(f)
    base, later = (SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(f), label="t", cat_col=["m"], name=n)
                   for f, n in zip(frames, ("base", "later")))
    tree = QuorDriftDecisionTreeDataset(base, later, "s", measure=measures.kolmogorov_smirnov, threshold=1e-300,
                                        maximize=False, min_samples=2, max_depth=1, breakpoints=None,
                                        is_categorical=False)
    frame = tree._depth_frame()
    assert frame is not None
    conditions = ["`g` = 0", "`g` = 1"]
    columns, sides_of = [], []
    for k, split in ((0, range(numbers)), (1, range(0, numbers, 2))):
        for c in split:
            cuts = [-0.5, 0.0, 0.4, 1.1]
            columns.append((k, f"n{c}", True, cuts, [f"`n{c}` <= {v}" for v in cuts]))
            sides_of.append([(lambda f, c=c, v=v: f[f"n{c}"] <= v, lambda f, c=c, v=v: f[f"n{c}"] > v) for v in cuts])
    candidates = list(many[:66])  # rows of the other values are past every candidate
    columns.append((1, "m", False, candidates, [f"`m` == '{v}'" for v in candidates]))
    sides_of.append([(lambda f, v=v: f.m == v, lambda f, v=v: f.m != v) for v in candidates])
    results = tree._score_depth(frame, conditions, columns)
    assert len(results) == len(columns)
    for (k, name, _, _, _), sides, result in zip(columns, sides_of, results):
        nodes = [f[f.g == k] for f in frames]
        scored = 0
        for (own, rest), (sizes, _, scores, _) in zip(sides, result):
            # a category's other side holds the rows without a value, a cut's does not
            masks = ([own(n) for n in nodes], [~own(n) if name == "m" else rest(n) for n in nodes])
            assert sizes == tuple(int(m[0].sum()) for m in masks), name
            for side, mask in enumerate(masks):
                if scores[side] is None:
                    continue
                samples = [n.s[m].dropna().tolist() for n, m in zip(nodes, mask)]
                if not all(samples):
                    assert scores[side] != scores[side], name
                    continue
                assert scores[side] == pytest.approx(ks_oracle(*samples), rel=1e-12, abs=1e-300), (name, side)
                scored += 1
        assert scored > 0, name


def cut_clauses(name, cuts):
    """A continuous column's clauses as the trees write them on Spark: a number as it prints, an infinity as a cast."""
    def text(c):
        return str(c) if np.isfinite(c) else f"CAST('{'-' if c < 0 else ''}Infinity' AS DOUBLE)"
    return [f"`{name}` <= {text(c)}" for c in cuts]


@pytest.mark.parametrize("other_x", ["DOUBLE", "FLOAT", "DECIMAL(10,3)"])
def test_floating_point_cuts_bucket_as_their_clauses(spark, datasets, drift_datasets, other_x):
    """A depth of two nodes cutting floating-point columns (a double and a float of NaN, both zeros, both
    infinities and nulls; columns named `b0` and `s0`, as the queries name their own columns; one node with a
    single cut at 0.0, the other with 70 cuts, -0.0 and both infinities among them) and an int, the other frame's
    `x` a double, a float or a decimal: each bucket's rows are those of the clauses applied in Python to the values
    as Spark holds them, in the split tables and in the drift tables, for two depths of other cuts."""
    from decimal import Decimal

    from pyspark.sql import functions as F

    rng = np.random.default_rng(29)
    rows = 3000
    types = "x DOUBLE, b0 FLOAT, s0 DOUBLE, i INT, g INT, h INT, s DECIMAL(12,6)"

    def frame(x_type):
        data = {"x": messy_floats(rng, rows, np.float64), "b0": messy_floats(rng, rows, np.float32),
                "s0": messy_floats(rng, rows, np.float64), "i": [int(v) for v in rng.integers(-50, 50, rows)],
                "g": [int(v) for v in rng.integers(0, 3, rows)], "h": [int(v) for v in rng.integers(0, 2, rows)],
                "s": [Decimal(f"{v:.6f}") for v in rng.normal(size=rows)]}
        made = spark.createDataFrame(list(zip(*data.values())), types)
        if x_type.startswith("DECIMAL"):
            finite = ~F.isnan("x") & (F.abs("x") != float("inf"))
            made = made.withColumn("x", F.when(finite, F.col("x")).cast(x_type))
        elif x_type != "DOUBLE":
            made = made.withColumn("x", F.col("x").cast(x_type))
        return made, [r.asDict() for r in made.collect()]

    (base, held), (later, later_held) = frame("DOUBLE"), frame(other_x)
    conditions = [f"`g` = {k}" for k in range(2)]  # the rows of `g` 2 are in no node

    def depth(shift):
        columns, cuts_of = [], []
        for k in range(2):
            for name in ("x", "b0", "s0", "i"):
                present = np.unique([float(r[name]) for r in held if r["g"] == k and r[name] is not None and
                                     np.isfinite(r[name])])
                if name == "i":
                    cuts = [float(c) for c in present[::9]]
                elif k == 0:
                    cuts = [0.0]
                else:
                    picked = np.quantile(present, np.linspace(0.02, 0.98, 67)) + shift
                    cuts = sorted({float(c) for c in picked} | {-0.0, -np.inf, np.inf})
                columns.append((k, name, cut_clauses(name, cuts), True))
                cuts_of.append(cuts)
        return columns, cuts_of

    def bucketed(table, k, name, cuts):
        node = [r for r in table if r["g"] == k]
        return node, np.array([first_cut_at_or_above(None if r[name] is None else float(r[name]), cuts) for r in node])

    names = ["x", "b0", "s0", "i", "g"]
    for shift in (0.0, 0.001):
        columns, cuts_of = depth(shift)
        split = datasets["simple"]._split_tables(base, conditions, [(k, n, True, c) for k, n, c, _ in columns],
                                                 [F.col("h")])
        drift = drift_datasets[0]._drift_tables(base, later, conditions, columns, names, "s", False)
        for j, (k, name, clauses, _) in enumerate(columns):
            sides = [bucketed(t, k, name, cuts_of[j]) for t in (held, later_held)]
            node, bucket = sides[0]
            h = np.array([r["h"] for r in node])
            assert split[j] == [[float(h[bucket == b].sum()), float((bucket == b).sum())]
                                for b in range(len(clauses) + 2)], (name, k)
            for b in range(len(clauses) + 2):
                for f, (node, bucket) in enumerate(sides):
                    s_ = [r["s"] for r, in_b in zip(node, bucket == b) if in_b]
                    assert drift[j][b][f] == [len(s_), min(s_, default=None), max(s_, default=None), len(s_)], \
                        (name, k, b, f)


def test_split_tables_of_a_cached_frame_of_few_rows_are_those_of_the_spark_query(spark, datasets):
    """A depth of two nodes over messy columns (doubles and floats of NaN, both zeros, both infinities and nulls; a
    long past 2^53; an int; a decimal; a text of 60 values looked up by value, one node leaving values out; a
    text of 4 values), summing a flag with nulls and a long: a cached frame's tables, counted on the driver from
    its rows, are those the query of the same rows uncounted counts in Spark, and a sum of doubles is still
    counted in Spark."""
    from decimal import Decimal

    from pyspark.sql import functions as F

    rng = np.random.default_rng(53)
    rows = 2500
    types = "x DOUBLE, b FLOAT, l BIGINT, i INT, d DECIMAL(10,3), c STRING, t STRING, g INT, h INT, w BIGINT"
    texts = [f"c{v}" for v in rng.integers(0, 60, rows)]
    data = {"x": messy_floats(rng, rows, np.float64), "b": messy_floats(rng, rows, np.float32),
            "l": [None if v == 0 else 2**53 + int(v) for v in rng.integers(-300, 300, rows)],
            "i": [int(v) for v in rng.integers(-40, 40, rows)],
            "d": [None if k % 17 == 0 else Decimal(f"{v:.3f}") for k, v in enumerate(rng.normal(size=rows))],
            "c": [None if k % 23 == 0 else t for k, t in enumerate(texts)],
            "t": [f"t{v}" for v in rng.integers(0, 4, rows)], "g": [int(v) for v in rng.integers(0, 3, rows)],
            "h": [None if k % 11 == 0 else int(v) for k, v in enumerate(rng.integers(0, 2, rows))],
            "w": [int(v) * 2**40 for v in rng.integers(-5, 5, rows)]}
    # rows of an RDD, which Spark cannot count without reading them, and the same rows cached and counted
    uncached = spark.createDataFrame(spark.sparkContext.parallelize(list(zip(*data.values()))), types)
    cached = spark.createDataFrame(list(zip(*data.values())), types).cache()
    assert cached.count() == rows
    held = [r.asDict() for r in uncached.collect()]
    conditions = [f"`g` = {k}" for k in range(2)]  # the rows of `g` 2 are in no node
    columns = []
    for k in range(2):
        node = [r for r in held if r["g"] == k]
        for name in ("x", "b", "l", "i", "d"):
            present = sorted({r[name] for r in node if r[name] is not None and
                              (name in ("l", "i", "d") or np.isfinite(r[name]))})
            cuts = [present[int(q)] for q in np.unique(np.linspace(0, len(present) - 1, 25).astype(int))]
            if name in ("x", "b"):
                clauses = cut_clauses(name, [float(c) for c in cuts] + ([np.inf] if k else []))
            else:
                clauses = [f"`{name}` <= {c}" for c in cuts]
            columns.append((k, name, True, clauses))
        values = sorted({r["c"] for r in node if r["c"] is not None})[(0 if k == 0 else 15):] + [None]
        columns.append((k, "c", False, ["`c` != `c`" if v is None else f"`c` == '{v}'" for v in values], values))
        categories = ["t0", "t1", "t3"] if k else ["t0", "t1", "t2", "t3"]
        columns.append((k, "t", False, [f"`t` == '{v}'" for v in categories], categories))
    store = spark._jsparkSession.sharedState().statusStore()
    convert = spark._jvm.scala.jdk.javaapi.CollectionConverters

    def tables(frame, sums):
        before = max([e.executionId() for e in convert.asJava(store.executionsList())], default=-1)
        out = datasets["simple"]._split_tables(frame, conditions, columns, sums)
        spark.sparkContext._jsc.sc().listenerBus().waitUntilEmpty()
        plans = [e.physicalPlanDescription() or "" for e in convert.asJava(store.executionsList())
                 if e.executionId() > before]
        # counted in Spark, the rows are grouped by node, column and bucket
        return out, any("HashAggregate" in plan for plan in plans)

    for sums, counted_in_spark in (([F.col("h"), F.col("w")], False), ([F.col("h"), F.col("w") / 3], True)):
        spark_tables, exploded = tables(uncached, sums)
        assert exploded
        driver_tables, exploded = tables(cached, sums)
        assert exploded == counted_in_spark
        assert driver_tables == spark_tables
        for j, (k, name, *_) in enumerate(columns):
            node_rows = sum(r["g"] == k for r in held)
            assert sum(cell[-1] for cell in driver_tables[j]) == node_rows, (k, name)
    # a sum past a 64-bit whole number is Spark's to tell: what its own query says of it (with ANSI mode, an
    # overflow), on both
    past = [F.lit(2**62).cast("bigint")]
    said = []
    for frame in (uncached, cached):
        try:
            said.append(("tables", tables(frame, past)[0]))
        except Exception as e:  # noqa: BLE001 - Spark's error, whichever it is, compared below
            said.append(("error", type(e).__name__, "ARITHMETIC_OVERFLOW" in str(e)))
    assert said[0] == said[1]
