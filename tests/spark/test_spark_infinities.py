"""psi and Jensen-Shannon on the Spark back end read -inf and +inf as the
smallest and largest finite value of the two samples together: the Spark
histogram's shares, the whole-data drift scan (its breakpoints too) and the
drift tree grown a depth at a time each give what they give on the samples
with every infinity so replaced; two samples without a finite value give no
value. Samples without an infinity keep their shares."""
import itertools
import os
import sys

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")
sys.path.insert(0, os.path.dirname(__file__))

import quor_lumbrel.spark.calculation_handlers as sch  # noqa: E402
from quor_lumbrel.core import projects  # noqa: E402
from quor_lumbrel.core.measures import jensen_shannon, psi  # noqa: E402

H = sch.spark_histogram_handler
NAMES = itertools.count()


@pytest.fixture(scope="module")
def num(spark):
    return lambda xs: spark.createDataFrame([(None if x is None else float(x),) for x in xs], "v double")


def clipped(a, b):
    both = np.concatenate([a, b])
    finite = both[np.isfinite(both)]
    return np.clip(a, finite.min(), finite.max()), np.clip(b, finite.min(), finite.max())


def samples(spoil, seed=1):
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=300), rng.normal(size=250) + 0.5
    if spoil in ("+inf", "both"):
        b[rng.random(250) < 0.05] = np.inf
    if spoil in ("-inf", "both"):
        a[rng.random(300) < 0.03] = -np.inf
    return a, b


@pytest.mark.parametrize("spoil", ["clean", "+inf", "-inf", "both"])
@pytest.mark.parametrize("breakpoints", [None, [-2.0, -1.0, 0.0, 1.0, 2.0, 2.5]], ids=["own bins", "breakpoints"])
def test_the_spark_histogram_reads_infinities_as_the_finite_extremes(num, spoil, breakpoints):
    a, b = samples(spoil)
    ca, cb = clipped(a, b)
    got = H(num(a), num(b), breakpoints=breakpoints)
    assert got == H(num(ca), num(cb), breakpoints=breakpoints)
    # NumPy's counts of the clipped samples over the same equal buckets (between the ends of given
    # breakpoints), as shares of the values counted
    both = np.concatenate([ca, cb])
    lo, hi = (both.min(), both.max()) if breakpoints is None else (breakpoints[0], breakpoints[-1])
    edges = np.linspace(lo, hi, len(got[0]) + 1)
    for shares, sample in zip(got, (ca, cb)):
        counts = np.histogram(sample, edges)[0]
        assert shares == pytest.approx(counts / counts.sum(), rel=1e-12)
    for measure in (psi, jensen_shannon):
        assert measure(num(a), num(b), breakpoints=breakpoints).value == measure(num(ca), num(cb),
                                                                                 breakpoints=breakpoints).value


def test_two_spark_samples_without_a_finite_value_give_no_value(num):
    plus, minus = [np.inf] * 50, [-np.inf] * 50
    assert H(num(plus), num(minus)) == ([], [])
    assert H(num(plus + [None]), num(minus), breakpoints=[0.0, 1.0]) == ([], [])
    for measure in (psi, jensen_shannon):
        assert measure(num(plus), num(minus)).value is None


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("spark infinities")


def frames(spoil, rows=400, seed=2):
    rng = np.random.default_rng(seed)
    base = pd.DataFrame({"x": rng.normal(size=rows), "a": np.round(rng.normal(size=rows), 2),
                         "c": rng.choice(["p", "q", "r"], rows), "t": rng.integers(0, 2, rows)})
    later = pd.DataFrame({"x": rng.normal(size=rows) + 0.5, "a": np.round(rng.normal(size=rows), 2),
                          "c": rng.choice(["p", "q", "r"], rows), "t": rng.integers(0, 2, rows)})
    if spoil:
        later.loc[rng.random(rows) < 0.05, "x"] = np.inf
        base.loc[rng.random(rows) < 0.02, "x"] = -np.inf
    return base, later


def clipped_frames(base, later):
    cx, cy = clipped(base.x.to_numpy(), later.x.to_numpy())
    return base.assign(x=cx), later.assign(x=cy)


def spark_pair(spark, base, later):
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    return tuple(SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(f), label="t", cat_col=["c", "t"],
                                                   name=f"frame {next(NAMES)}") for f in (base, later))


@pytest.mark.parametrize("spoil", [False, True], ids=["clean", "infinities"])
def test_the_spark_drift_scan_measures_a_number_with_infinities_as_its_clipped_twin(spark, project, spoil):
    from quor_lumbrel.core.datasets.utils import calculate_histogram_bin_breakpoints

    base, later = frames(spoil)
    answers, edges = [], []
    for name, pair in (("as given", (base, later)), ("clipped", clipped_frames(base, later))):
        data = spark_pair(spark, *pair)
        edges.append(calculate_histogram_bin_breakpoints(*data, "x"))
        snapshot = project.snapshots.create(name=f"spark drift {spoil} {name}", dataset=data[0],
                                            comparison_dataset=data[1], model=None)
        _, issues, _ = snapshot.scan_drift_metrics(drift_measures=["psi", "jensen_shannon"])
        answers.append(sorted((f, m.__name__, v) for f, m, v in zip(issues.feature, issues.measure,
                                                                    issues.measure_value)))
    np.testing.assert_array_equal(edges[0], edges[1])
    assert answers[0] == answers[1]
    assert "x" in {f for f, _, _ in answers[0]}


def test_the_depth_wise_drift_tree_reads_infinities_as_each_sides_finite_extremes(spark, jobs):
    import quor_lumbrel.core.measures as measures
    from quor_lumbrel.core.algorithms import QuorDriftDecisionTreeDataset
    from test_trees_by_depth import assert_same_tree

    base, later = frames(True, rows=600, seed=5)
    later.loc[later.c == "q", "x"] += 1.0
    base_ds, later_ds = spark_pair(spark, base, later)
    for measure in (measures.psi, measures.jensen_shannon):
        def make():
            return QuorDriftDecisionTreeDataset(base_ds, later_ds, "x", measure=measure, threshold=50.0,
                                                maximize=True, min_samples=30, max_depth=2, breakpoints=None,
                                                is_categorical=False, issue_storage_limit=100)

        assert_same_tree(make, jobs, most_jobs=8 + 6 * 4)
