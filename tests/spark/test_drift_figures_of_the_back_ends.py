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
        edges[-1] = hi  # the stretched grid can end an ulp below the largest value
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


def test_a_whole_number_on_an_edge_falls_on_either_side(spark):
    """0, 494, 988 and 100 in 10 buckets of [0, 988]: pandas' sixth edge is 50 x 9.88 = 494.00000000000006, so its
    histogram counts 494 in the fifth bucket, where Spark's width_bucket (10 x 494 / 988 is 5) and np.histogram
    count it in the sixth; the Spark guide says so."""
    from quor_lumbrel.core.calculation_handlers import default_histogram_handler
    from quor_lumbrel.spark.calculation_handlers import spark_histogram_handler

    x = np.array([0, 494, 988, 100])
    frame = spark.createDataFrame([(int(v),) for v in x], "x bigint")
    on_pandas = default_histogram_handler(x, x, number_of_bins=10)[0]
    on_spark = spark_histogram_handler(frame, frame, number_of_bins=10)[0]
    fifth, sixth = [0.25, 0.25, 0, 0, 0.25, 0, 0, 0, 0, 0.25], [0.25, 0.25, 0, 0, 0, 0.25, 0, 0, 0, 0.25]
    assert list(on_pandas) == fifth == list(edge_counts(x, 0.0, 988.0, 10, "pandas"))
    assert list(on_spark) == sixth == list(edge_counts(x, 0.0, 988.0, 10, "spark"))
    assert list(np.histogram(x, bins=10)[0] / 4) == sixth
    with open(SPARK_GUIDE, encoding="utf-8") as f:
        text = " ".join(f.read().split())
    assert "pandas' sixth edge is 50 x 9.88 = 494.00000000000006, so it counts 494 in the fifth bucket" in text


# (name, how the Spark frame holds the score): a double with nulls or with NaN made in Spark (the search takes its
# rows one by one), a decimal of 150 values (per value) or of as many values as rows (bounds and histograms
# counted in Spark)
GAPPED_SCORES = ["double", "NaN", "decimal of 150 values", "decimal"]


def gapped_frames(kind):
    """Two frames of 600 rows whose score `s` is present in 300 rows of each (6-decimal normal numbers, or 150 of
    them, the comparison's moved by 0.3 where the text `c` is "a"), with `c` of four values and a 0/1 target;
    the Spark frames hold `s` as `kind` says."""
    rng = np.random.default_rng(31)
    pool = rng.normal(size=150)
    frames = []
    for shifted in (0, 1):
        c = rng.choice(np.array(["a", "b", "c", "d"], dtype=object), 600)
        s = pool[rng.integers(0, 150, 600)] if kind == "decimal of 150 values" else rng.normal(size=600)
        s = s + np.where(shifted & (c == "a"), 0.3, 0.0)
        # the double nearest each 6-decimal text, as Spark reads the decimal back
        s = np.array([float(f"{v:.6f}") for v in s])
        s[rng.permutation(600)[:300]] = np.nan
        frames.append(pd.DataFrame({"s": s, "c": c, "y": rng.integers(0, 2, 600)}))
    return frames


def as_spark(spark, frame, kind):
    from pyspark.sql import functions as F

    made = spark.createDataFrame(frame)
    if kind == "NaN":
        return made.withColumn("s", F.when(F.col("s").isNull(), F.lit(float("nan"))).otherwise(F.col("s")))
    if kind.startswith("decimal"):
        return made.withColumn("s", F.col("s").cast("decimal(12,6)"))
    return made


@pytest.mark.parametrize("kind", GAPPED_SCORES)
def test_a_number_with_gaps_takes_its_bucket_count_from_its_values(spark, project, kind):
    """300 values and 300 gaps a frame: Sturges' count is taken over the 600 values present (10 buckets), not the
    1,200 rows (11), on Spark as on pandas. psi and Jensen-Shannon of the two samples are pandas' figures, NumPy's
    over the 10 equal buckets; the drift search finds pandas' segments and issues, each issue NumPy's figure of
    the values its rule selects."""
    from quor_lumbrel.core.measures import jensen_shannon, psi as library_psi
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    base, later = gapped_frames(kind)
    spark_frames = [as_spark(spark, f, kind) for f in (base, later)]
    present = [f.s.dropna().to_numpy() for f in (base, later)]
    lo, hi = float(min(p.min() for p in present)), float(max(p.max() for p in present))

    def numpy_figures(bins):
        expected, actual = (edge_counts(p, lo, hi, bins, "pandas") for p in present)
        return {"psi": psi(expected, actual), "jensen_shannon": float(jensenshannon(expected, actual))}

    want = numpy_figures(10)
    assert want["psi"] != pytest.approx(numpy_figures(11)["psi"], rel=1e-3)
    measures = {"psi": library_psi, "jensen_shannon": jensen_shannon}
    for name, measure in measures.items():
        on_spark = measure(*(f.select("s") for f in spark_frames)).value
        on_pandas = measure(*(f.s.to_numpy() for f in (base, later))).value
        assert on_spark == pytest.approx(on_pandas, rel=1e-12) and on_pandas == pytest.approx(want[name], rel=1e-12)
    runs = []
    for i in (0, 1):
        name = f"gaps {next(NAMES)}"
        if i == 0:
            data = [SimpleSparkDatasetBuilder.dataset(f, label="y", cat_col=["c"], name=f"{name} {k}")
                    for k, f in enumerate(spark_frames)]
        else:
            data = [SimpleDatasetBuilder.dataset(f, label="y", cat_col=["c"], name=f"{name} {k}")
                    for k, f in enumerate((base, later))]
        snapshot = project.snapshots.create(name=name, dataset=data[0], comparison_dataset=data[1], model=None)
        segments, issues, _ = snapshot.scan_drift_metrics_rca(features=["s"], drift_measures=MEASURES,
                                                              minimum_segment_size=40,
                                                              thresholds={m: (0.0, 0.3) for m in MEASURES})
        rules = segments.set_index("name").raw_business_rule
        runs.append((list(zip(segments.raw_business_rule, segments.number_of_samples.astype(int))),
                     sorted((rules[s], m.__name__, float(v))
                            for s, m, v in zip(issues.segment, issues.measure, issues.measure_value))))
    (spark_segments, spark_issues), (pandas_segments, pandas_issues) = runs
    assert spark_segments == pandas_segments and len(spark_segments) > 1
    assert [i[:2] for i in spark_issues] == [i[:2] for i in pandas_issues]
    assert [i[2] for i in spark_issues] == pytest.approx([i[2] for i in pandas_issues], rel=1e-9)
    # each issue is NumPy's figure of the values its rule selects, Sturges' count of them in equal buckets
    assert spark_issues
    for rule, m, value in spark_issues:
        present = [(f.query(rule) if rule else f).s.dropna().to_numpy() for f in (base, later)]
        both = np.concatenate(present)
        bins = max(10, int(np.round(1 + 3.322 * np.log10(len(both)))))
        expected, actual = (edge_counts(p, both.min(), both.max(), bins, "pandas") for p in present)
        figure = psi(expected, actual) if m == "psi" else float(jensenshannon(expected, actual))
        assert value == pytest.approx(figure, rel=1e-9), (rule, m)
