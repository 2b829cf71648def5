"""Where the Spark guide says the drift figures of the two back ends part, they part as it says, each back end by its
own histogram rule checked against SciPy: psi and Jensen-Shannon of a text score with missing values (pandas
counts the missing values as one category, Spark leaves the null group out), and a drift search's cut of a
number (both cuts keep the same base rows, but a comparison value between Spark's cut, a value of the column,
and pandas' interpolated cut falls on the other side)."""
import itertools
import os
import re
import sys

import numpy as np
import pandas as pd
import pytest
from scipy.spatial.distance import jensenshannon

pytest.importorskip("pyspark")
sys.path.insert(0, os.path.dirname(__file__))

from quor_lumbrel.core import projects  # noqa: E402
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder  # noqa: E402

NAMES = itertools.count()
MEASURES = ["psi", "jensen_shannon"]


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("drift figures of the back ends")


def pairs(spark, frames, **kw):
    """Each frame as a Spark dataset and a pandas dataset: [(spark, pandas) of each frame]."""
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    out = []
    for frame in frames:
        name = f"rows {next(NAMES)}"
        out.append((SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(frame), name=name, **kw),
                    SimpleDatasetBuilder.dataset(frame, name=name, **kw)))
    return out


def shares(base, later, keep_missing):
    """The two histograms of a text over the categories of both: a missing value one category of its own when
    `keep_missing`, else left out."""
    if keep_missing:
        base, later = base.fillna("<missing>"), later.fillna("<missing>")
    else:
        base, later = base.dropna(), later.dropna()
    categories = sorted(set(base) | set(later))
    return [np.array([(s == c).sum() / len(s) for c in categories]) for s in (base, later)]


def psi(expected, actual):
    """The population stability index, an empty bin's share read as 0.0001."""
    e, a = (np.where(x == 0, 0.0001, x) for x in (expected, actual))
    return float(np.sum((e - a) * np.log(e / a)))


def oracle(base, later, keep_missing):
    expected, actual = shares(base, later, keep_missing)
    return {"psi": psi(expected, actual), "jensen_shannon": float(jensenshannon(expected, actual))}


def test_psi_and_jensen_shannon_of_a_text_with_missing_values(spark, project):
    """500 + 500 rows of a text score, 20% and 5% of it missing: pandas' figures count the missing values as a
    category, Spark's leave them out, each SciPy's figure of its own histogram; with the bounds of 0.2 and 0.1
    both measures are an issue on pandas and neither is on Spark. The drift search's psi reads the same
    histograms."""
    rng = np.random.default_rng(21)

    def text(missing):
        s = pd.Series(rng.choice(np.array(["a", "b", "c"], dtype=object), 500, p=[0.5, 0.3, 0.2]), dtype=object)
        s[rng.random(500) < missing] = None
        return pd.DataFrame({"s": s, "y": rng.integers(0, 2, 500)})

    base, later = text(0.2), text(0.05)
    # a category for the drift search to split on, drawn apart so the rows above stay as the Spark guide gives them
    groups = np.random.default_rng(23)
    for frame in (base, later):
        frame["g"] = groups.choice(np.array(["u", "v"], dtype=object), len(frame))
    data = pairs(spark, [base, later], label="y", cat_col=["s", "g"])
    figures, found = [], []
    for i in (0, 1):
        snapshot = project.snapshots.create(name=f"text with gaps {next(NAMES)}", dataset=data[0][i],
                                            comparison_dataset=data[1][i], model=None)
        # with bounds of 0 each measure is an issue and reports its value; then with the default bounds
        _, issues, _ = snapshot.scan_drift_metrics(features=["s"], drift_measures=MEASURES,
                                                   thresholds={m: (0.0, 0.0) for m in MEASURES})
        figures.append({row.measure.__name__: row.measure_value for row in issues.itertuples()})
        _, issues, _ = snapshot.scan_drift_metrics(features=["s"], drift_measures=MEASURES)
        found.append(sorted(row.measure.__name__ for row in issues.itertuples()))
        # the drift search reads the same histogram: its root, every row, has the scan's figure
        segments, issues, _ = snapshot.scan_drift_metrics_rca(features=["s"], drift_measures=["psi"],
                                                              thresholds={"psi": (0.0, 0.0)})
        root = segments.name[segments.raw_business_rule == ""].item()
        assert issues.measure_value[issues.segment == root].item() == pytest.approx(figures[-1]["psi"], rel=1e-9)
    on_spark, on_pandas = figures
    assert on_pandas == pytest.approx(oracle(base.s, later.s, keep_missing=True), rel=1e-9)
    assert on_spark == pytest.approx(oracle(base.s, later.s, keep_missing=False), rel=1e-9)
    assert found == [[], ["jensen_shannon", "psi"]]


def test_a_drift_search_cut_parts_the_comparison_rows(spark, project):
    """2,000 + 2,000 rows, the comparison's `x` each base value moved up by 1e-9 and its text score moved to "z"
    in half of the rows with `x` above 1: both back ends list segments over the same base rows, but where
    Spark's cut `x > a` (a value of the column) stands against pandas' `x > b` (interpolated, a < b), the
    comparison values in (a, b] are in Spark's segment and not in pandas'; each back end's psi is the one of the
    rows its own rule selects."""
    rng = np.random.default_rng(22)
    x = rng.normal(size=2000)
    base = pd.DataFrame({"x": x, "s": rng.choice(np.array(["p", "q", "r", "z"], dtype=object), 2000,
                                                  p=[0.32, 0.32, 0.32, 0.04]),
                         "y": rng.integers(0, 2, 2000)})
    later = base.assign(x=base.x + 1e-9)
    later.loc[(later.x > 1) & (rng.random(2000) < 0.5), "s"] = "z"
    data = pairs(spark, [base, later], label="y", cat_col=["s"])
    runs = []
    for i in (0, 1):
        snapshot = project.snapshots.create(name=f"cut {next(NAMES)}", dataset=data[0][i],
                                            comparison_dataset=data[1][i], model=None)
        segments, issues, _ = snapshot.scan_drift_metrics_rca(features=["s"], drift_measures=["psi"],
                                                              minimum_segment_size=100,
                                                              thresholds={"psi": (0.0, 0.1)})
        rules = segments.set_index("name").raw_business_rule
        runs.append((list(zip(segments.raw_business_rule, segments.number_of_samples.astype(int))),
                     {rules[s]: float(v) for s, v in zip(issues.segment, issues.measure_value)}))
    (spark_segments, spark_issues), (pandas_segments, pandas_issues) = runs

    def rows_of(frame, rule):
        return frame.query(rule) if rule else frame

    # the segments at the same places hold the same base rows, up to where the trees part (a comparison row
    # on the other side of a cut changes a psi, and with it a later split)
    same = 0
    while same < min(len(spark_segments), len(pandas_segments)):
        (spark_rule, spark_rows), (pandas_rule, pandas_rows) = spark_segments[same], pandas_segments[same]
        if not rows_of(base, spark_rule).index.equals(rows_of(base, pandas_rule).index):
            break
        assert spark_rows == pandas_rows == len(rows_of(base, spark_rule))
        same += 1
    assert same >= 3
    parted = []
    for (spark_rule, _), (pandas_rule, _) in zip(spark_segments[:same], pandas_segments[:same]):
        on_spark, on_pandas = rows_of(later, spark_rule).index, rows_of(later, pandas_rule).index
        moved = on_spark.symmetric_difference(on_pandas)
        if len(moved):
            parted.append((spark_rule, pandas_rule))
            # each is the comparison copy of a base row at one of Spark's cuts, which lies above that cut and
            # below pandas' interpolated one
            cuts = {float(v) for v in re.findall(r"[<>]=? (\S+)", spark_rule)}
            assert set(base.x[moved]) <= cuts, spark_rule
    assert any(s in spark_issues and p in pandas_issues for s, p in parted)
    for s, p in parted:
        if s in spark_issues and p in pandas_issues:
            assert spark_issues[s] != pytest.approx(pandas_issues[p], rel=1e-9)
    for issues in (spark_issues, pandas_issues):
        for rule, value in issues.items():
            expected, actual = shares(rows_of(base, rule).s, rows_of(later, rule).s, keep_missing=False)
            assert value == pytest.approx(psi(expected, actual), rel=1e-9), rule


SPARK_GUIDE = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "spark.md")


def edge_counts(values, lo, hi, bins, rule):
    """Each bucket's share of `values` in `bins` equal buckets of [lo, hi]: by pandas' edges (NumPy's grid of 0 to
    100 in `bins` steps stretched onto the bounds, a value on an edge in the bucket above it, the largest in the
    last) or by Spark's `width_bucket` (the bucket is floor(bins x (v - lo) / (hi - lo)) + 1 in doubles, the
    largest value in the last)."""
    if rule == "pandas":
        grid = np.arange(0, bins + 1) / bins * 100
        edges = (grid - grid.min()) * ((hi - lo) / grid.max()) + lo
        counts, _ = np.histogram(values, edges)
    else:
        at = np.where(values == hi, bins, np.floor(bins * (values - lo) / (hi - lo)).astype(int) + 1)
        counts = np.bincount(at - 1, minlength=bins)
    return counts / counts.sum()


def test_a_value_on_a_bucket_edge_is_counted_one_bucket_apart(spark, project):
    """200 + 200 rows of numbers at 2 decimals between 0 and 1, 60 of the comparison's moved to 0.7: ten buckets
    of [0, 1], where Spark's width_bucket gives 0.7 the bucket [0.7, 0.8) (10 x 0.7 is 7.000000000000001) and
    pandas' eighth edge is 0.7000000000000001, so pandas counts it one bucket below. The drift search's root
    has the figures of each back end's own buckets, different from each other, and the Spark guide gives them; the
    drift scan's own figures, whose bins come from the spread of the values, are the same on both."""
    rng = np.random.default_rng(5)
    base = pd.DataFrame({"x": np.round(rng.uniform(0, 1, 200), 2), "y": rng.integers(0, 2, 200)})
    base.loc[0, "x"], base.loc[1, "x"] = 0.0, 1.0
    later = base.copy()
    later.loc[2:61, "x"] = 0.7
    data = pairs(spark, [base, later], label="y")
    roots, scans = [], []
    for i in (0, 1):
        snapshot = project.snapshots.create(name=f"bucket edge {next(NAMES)}", dataset=data[0][i],
                                            comparison_dataset=data[1][i], model=None)
        bounds = {m: (0.0, 0.0) for m in MEASURES}
        _, issues, _ = snapshot.scan_drift_metrics(features=["x"], drift_measures=MEASURES, thresholds=bounds)
        scans.append({row.measure.__name__: row.measure_value for row in issues.itertuples()})
        segments, issues, _ = snapshot.scan_drift_metrics_rca(features=["x"], drift_measures=MEASURES,
                                                              thresholds=bounds)
        root = segments.name[segments.raw_business_rule == ""].item()
        roots.append({row.measure.__name__: row.measure_value for row in issues.itertuples() if row.segment == root})
    on_spark, on_pandas = roots
    for figures, rule in ((on_spark, "spark"), (on_pandas, "pandas")):
        expected, actual = (edge_counts(s.x.to_numpy(), 0.0, 1.0, 10, rule) for s in (base, later))
        assert figures["psi"] == pytest.approx(psi(expected, actual), rel=1e-12), rule
        assert figures["jensen_shannon"] == pytest.approx(float(jensenshannon(expected, actual)), rel=1e-12), rule
    # the rows at 0.7 are the only ones the two rules count apart: in the eighth bucket on Spark, the seventh
    # on pandas
    for frame in (base, later):
        x = frame.x.to_numpy()
        apart = np.rint((edge_counts(x, 0.0, 1.0, 10, "spark") - edge_counts(x, 0.0, 1.0, 10, "pandas")) * len(x))
        on_edge = int((x == 0.7).sum())
        assert on_edge > 0 and apart.tolist() == [0] * 6 + [-on_edge, on_edge] + [0] * 2
    assert scans[0] == pytest.approx(scans[1], rel=1e-12)
    # the Spark guide's figures of this case, among the documented differences
    with open(SPARK_GUIDE, encoding="utf-8") as f:
        text = " ".join(f.read().split())
    start = text.index("Why the figures of a scan that runs on both can differ:")
    end = text.find("## ", start)
    documented = text[start:end if end >= 0 else len(text)]
    said = (f"psi {on_pandas['psi']:.6f} and Jensen-Shannon {on_pandas['jensen_shannon']:.6f} on pandas, "
            f"{on_spark['psi']:.6f} and {on_spark['jensen_shannon']:.6f} on Spark")
    assert said in documented, said
    assert "width_bucket" in documented and "0.7000000000000001" in documented
