"""The accuracy, bias and drift searches on Spark datasets find the segments the same searches find on the same
rows held by pandas: the same rules over the same rows. A text category with missing values, bucketed by its
clauses (a few values) or looked up by value (many), keeps its rows without a value on the side of each `!=`
(None is unequal to every category on pandas, and the rule says so); of splits that score the same the earlier
candidate is kept, in the order pandas tries them (ascending categories and cuts)."""
import itertools

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

from quor_lumbrel.core import projects  # noqa: E402
from quor_lumbrel.core.biasparams import BiasParams  # noqa: E402
from quor_lumbrel.core.datasets.builders.bias_dataset_builder import BiasDatasetBuilder  # noqa: E402
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder  # noqa: E402

NAMES = itertools.count()
BP = dict(protected="g", privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)

# (name, values of the text category `c`): four are bucketed by their clauses, 80 looked up by value
CATEGORIES = [("clauses", ["a", "b", "c", "d"]), ("looked up", ["a"] + [f"v{k:02d}" for k in range(79)])]


def text_rows(values, rows, seed):
    """`c` one of `values` with a tenth of the rows missing, a 0/1 group, a target, a prediction wrong in half of
    the rows of `c == "a"`, and a text score `s` whose second draw (`seed` odd) moves to its rare value "z" in
    half of `c == "a"`."""
    rng = np.random.default_rng(seed)
    c = rng.choice(np.array(values, dtype=object), rows)
    c[rng.random(rows) < 0.1] = None
    f = pd.DataFrame({"c": c, "g": rng.integers(0, 2, rows), "y": rng.integers(0, 2, rows)})
    f["s"] = rng.choice(np.array(["p", "q", "r", "z"], dtype=object), rows, p=[0.32, 0.32, 0.32, 0.04])
    if seed % 2:
        f.loc[(f.c == "a") & (rng.random(rows) < 0.5), "s"] = "z"
    wrong = (f.c == "a") & (rng.random(rows) < 0.5)
    f["pred"] = np.where(wrong, 1 - f.y, f.y)
    return f


def parts(frame):
    """The training and validation rows, as both back ends take them."""
    cut = len(frame) * 4 // 5
    return frame.iloc[:cut].reset_index(drop=True), frame.iloc[cut:].reset_index(drop=True)


def datasets(spark, frame, bias=False, **kw):
    """(Spark dataset, pandas dataset) of the same training and validation rows."""
    from quor_lumbrel.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder

    name = f"rows {next(NAMES)}"
    train, valid = parts(frame if bias else frame.drop(columns=["g"], errors="ignore"))
    if bias:
        kw["bias_params"] = BiasParams(**BP)
    spark_builder, pandas_builder = ((BiasSparkDatasetBuilder, BiasDatasetBuilder) if bias
                                     else (SimpleSparkDatasetBuilder, SimpleDatasetBuilder))
    on_spark = spark_builder.datasets(training_features=spark.createDataFrame(train),
                                      validation_features=spark.createDataFrame(valid), name=name, **kw)
    on_pandas = pandas_builder.datasets(training_features=train, validation_features=valid, name=name, **kw)
    return on_spark, on_pandas


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("searches as on pandas")


def found(frames):
    """A search's segments as (rule, rows) in its order, and its issues as (rule, value)."""
    segments, issues, _ = frames
    rules = segments.set_index("name").raw_business_rule
    listed = list(zip(segments.raw_business_rule, segments.number_of_samples.astype(int)))
    return listed, sorted((rules[s], float(v)) for s, v in zip(issues.segment, issues.measure_value))


def assert_same_search(on_spark, on_pandas):
    (spark_segments, spark_issues), (pandas_segments, pandas_issues) = found(on_spark), found(on_pandas)
    assert spark_segments == pandas_segments
    assert [r for r, _ in spark_issues] == [r for r, _ in pandas_issues]
    assert [v for _, v in spark_issues] == pytest.approx([v for _, v in pandas_issues], rel=1e-9, nan_ok=True)


def snapshot(project, pair, i, **kw):
    return project.snapshots.create(name=f"{pair[i].name} {('spark', 'pandas')[i]}", dataset=pair[i], model=None,
                                    **kw)


def text_score_drift(project, pairs, minimum_segment_size):
    """The psi search of the text score `s` on Spark, then on pandas: `pairs` holds the base's and the
    comparison's (Spark, pandas) datasets."""
    runs = []
    for i in (0, 1):
        drift = project.snapshots.create(name=f"drift {next(NAMES)}", dataset=pairs[0][i],
                                         comparison_dataset=pairs[1][i], model=None)
        runs.append(drift.scan_drift_metrics_rca(features=["s"], drift_measures=["psi"],
                                                 minimum_segment_size=minimum_segment_size,
                                                 thresholds={"psi": (0.0, 0.5)}))
    return runs


@pytest.mark.parametrize("kind, values", CATEGORIES)
def test_accuracy_search_keeps_missing_texts_on_the_unequal_side(spark, project, kind, values):
    frame = text_rows(values, 2000 if kind == "clauses" else 4000, 0)
    pair = datasets(spark, frame.drop(columns="s"), label="y", prediction="pred", cat_col=["c"])
    runs = [snapshot(project, pair, i).scan_accuracy_metrics_rca(
        rca_search_features=["c"], minimum_segment_size=20, thresholds={"accuracy": (0.85, 1.0)},
        metric_filter=["accuracy"]) for i in (0, 1)]
    assert_same_search(*runs)
    segments, _ = found(runs[0])
    valid = parts(frame)[1]
    # the first split's other side holds every validation row of another value, the missing ones too
    rule, rows = segments[1]
    assert rule.startswith("`c` != ") and " and " not in rule
    other = valid.c != rule.split('"')[1]
    assert rows == int(other.sum()) > int((other & valid.c.notna()).sum())


@pytest.mark.parametrize("kind, values", CATEGORIES)
def test_bias_search_keeps_missing_texts_on_the_unequal_side(spark, project, kind, values):
    frame = text_rows(values, 2000 if kind == "clauses" else 4000, 2)
    # the prediction is the group where `c` is "a": favoured for the privileged, never for the others
    frame.loc[frame.c == "a", "pred"] = frame.g[frame.c == "a"]
    pair = datasets(spark, frame.drop(columns="s"), bias=True, label="y", prediction="pred", cat_col=["c"])
    bp = BiasParams(**BP)
    runs = [snapshot(project, pair, i, bias_params=bp).scan_bias_metrics_rca(
        rca_search_features=["c"], minimum_segment_size=20, metric_filter=["demographic_parity"])
        for i in (0, 1)]
    assert_same_search(*runs)
    assert any("!=" in rule for rule, _ in found(runs[0])[0])


@pytest.mark.parametrize("kind, values", CATEGORIES)
def test_drift_search_keeps_missing_texts_on_the_unequal_side(spark, project, kind, values):
    rows = 1500 if kind == "clauses" else 3000
    base, later = (text_rows(values, rows, seed).drop(columns=["g", "pred"]) for seed in (4, 5))
    pairs = [datasets(spark, f, label="y", cat_col=["c", "s"]) for f in (base, later)]
    runs = text_score_drift(project, pairs, 30)
    assert_same_search(*runs)
    segments, issues = found(runs[0])
    assert any("!=" in rule for rule, _ in segments)
    if kind == "clauses":
        assert any('`c` == "a"' in rule for rule, _ in issues)


def test_a_large_drift_search_reads_its_texts_by_codes_and_drops_them_at_its_end(spark, project):
    """Past 100,000 rows in both frames, a drift search reads its texts as whole-number codes from a table it
    caches for the search. The table holds a text of 80 values (its bucket read at its code from an array per
    node, no table joined: a broadcast table costs the driver a page of Spark's memory each), one of four awkward
    values (a CASE over codes), nulls in both, and a text score. The search finds pandas' segments and issues on
    the same rows, the codes are among its queries, and nothing it cached is left after it."""
    odd = np.array(["it's", "back\\slash", "\u00fcn\u00efcode", "${x}"], dtype=object)
    frames = []
    for seed in (4, 5):
        f = text_rows(CATEGORIES[1][1], 55_000, seed).drop(columns=["g", "pred"])
        rng = np.random.default_rng(seed + 10)
        f["d"] = odd[rng.integers(0, len(odd), len(f))]
        f.loc[rng.random(len(f)) < 0.05, "d"] = None
        frames.append(f)
    pairs = [datasets(spark, f, label="y", cat_col=["c", "d", "s"]) for f in frames]
    for pair in pairs:
        pair[0]._all_data.count()  # the datasets' own tables cached before the count below
    jvm, jsc = spark._jvm, spark.sparkContext._jsc
    cached = jsc.getPersistentRDDs().size()
    store = spark._jsparkSession.sharedState().statusStore()
    before = max([e.executionId() for e in jvm.scala.jdk.javaapi.CollectionConverters.asJava(store.executionsList())],
                 default=-1)
    runs = text_score_drift(project, pairs, 300)
    assert_same_search(*runs)
    assert any("`c` ==" in rule for rule, _ in found(runs[0])[1])
    plans = [e.physicalPlanDescription() or "" for e in
             jvm.scala.jdk.javaapi.CollectionConverters.asJava(store.executionsList()) if e.executionId() > before]
    assert any("__quor_drift_code_" in plan for plan in plans)
    assert not any("__quor_drift_lk" in plan for plan in plans)
    assert jsc.getPersistentRDDs().size() == cached


def test_equal_categories_are_taken_in_pandas_order(spark, project):
    """80 categories of 10 or 20 rows, the first ten wrong in one row of ten (the same accuracy, sides of other
    sizes), the others never: of the equal splits the first category is kept on both back ends, not the one whose
    sides are closest in size."""
    rng = np.random.default_rng(6)
    names = [f"v{k:02d}" for k in range(80)]
    c = np.repeat(np.array(names, dtype=object), [20 if k % 2 else 10 for k in range(80)])
    y = rng.integers(0, 2, len(c))
    wrong = np.zeros(len(c), dtype=bool)
    for name in names[:10]:
        at = np.flatnonzero(c == name)
        wrong[at[: len(at) // 10]] = True
    # five copies: the last fifth, the validation part, is one whole copy
    frame = pd.DataFrame({"c": c, "y": y, "pred": np.where(wrong, 1 - y, y)}).sample(frac=1.0, random_state=1)
    frame = pd.concat([frame] * 5, ignore_index=True)
    pair = datasets(spark, frame, label="y", prediction="pred", cat_col=["c"])
    runs = [snapshot(project, pair, i).scan_accuracy_metrics_rca(
        rca_search_features=["c"], minimum_segment_size=5, thresholds={"accuracy": (0.95, 1.0)},
        metric_filter=["accuracy"]) for i in (0, 1)]
    assert_same_search(*runs)
    assert found(runs[0])[0][1][0] == '`c` != "v00"'


def test_cuts_of_a_many_valued_number_select_pandas_rows(spark, project):
    """An integer of about 100,000 values over 10,000 rows, predictions wrong in two bands: every segment the
    Spark search lists selects (by its rule) the rows of the segment pandas lists at the same place, which holds
    as many rows; the cuts differ in text only (a value of the column against an interpolated quantile)."""
    rng = np.random.default_rng(2)
    n0 = rng.integers(0, 100000, 10000)
    y = rng.integers(0, 2, len(n0))
    bands = ((n0 > 20000) & (n0 < 30000)) | ((n0 > 60000) & (n0 < 64000))
    wrong = (bands & (rng.random(len(n0)) < 0.6)) | (rng.random(len(n0)) < 0.05)
    frame = pd.DataFrame({"n0": n0, "y": y, "pred": np.where(wrong, 1 - y, y)})
    pair = datasets(spark, frame, label="y", prediction="pred")
    runs = [snapshot(project, pair, i).scan_accuracy_metrics_rca(
        rca_search_features=["n0"], minimum_segment_size=20, thresholds={"accuracy": (0.8, 1.0)},
        metric_filter=["accuracy"]) for i in (0, 1)]
    (spark_segments, _), (pandas_segments, _) = found(runs[0]), found(runs[1])
    valid = parts(frame)[1]

    def rows_of(rule):
        return frozenset((valid.query(rule) if rule else valid).index)

    assert len(spark_segments) == len(pandas_segments) > 10
    for (spark_rule, spark_rows), (pandas_rule, pandas_rows) in zip(spark_segments, pandas_segments):
        assert (spark_rows, len(rows_of(spark_rule))) == (pandas_rows, len(rows_of(pandas_rule))), spark_rule
        assert rows_of(spark_rule) == rows_of(pandas_rule)


def test_a_number_of_few_values_past_a_million_rows_comes_a_row_at_a_time(spark, project):
    """Past 10^6 values in both frames, a number of four decimals (tens of thousands of values, fewer than one
    in ten rows), whose tables per value would hold more cells than it has rows, comes a row at a time once per depth for every measure: no
    depth query groups its values per bucket. The default search finds pandas' segments and issues on the same
    rows, missing values among them."""
    from pyspark.sql import functions as F
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    pairs = [], []
    for shifted in (0, 1):
        # drawn by Spark, which would ship a local frame this large inside its tasks
        u = [F.rand(10 * shifted + k) for k in range(4)]
        number = F.randn(10 * shifted + 5) + F.when(F.floor(u[0] * 25) == 1, F.lit(2.0 * shifted)).otherwise(0.0)
        frame = (spark.range(520_000, numPartitions=2)
                 .select(F.format_string("v%02d", F.floor(u[0] * 25).cast("int")).alias("c"),
                         F.element_at(F.array(*(F.lit(t) for t in "pqr")), (F.floor(u[1] * 3) + 1).cast("int"))
                         .alias("d"),
                         F.when(u[2] < 0.01, F.lit(None)).otherwise(F.round(number, 4)).alias("r"),
                         (u[3] < 0.5).cast("int").alias("y"))
                 .cache())
        name = f"rows {next(NAMES)}"
        pairs[0].append(SimpleSparkDatasetBuilder.dataset(frame, label="y", cat_col=["c", "d"], name=name))
        pairs[1].append(SimpleDatasetBuilder.dataset(features=frame.toPandas(), label="y", cat_col=["c", "d"],
                                                     name=name))
    jvm = spark._jvm
    store = spark._jsparkSession.sharedState().statusStore()

    def executions():
        return jvm.scala.jdk.javaapi.CollectionConverters.asJava(store.executionsList())

    before = max([e.executionId() for e in executions()], default=-1)
    runs = []
    for base, later in pairs:
        drift = project.snapshots.create(name=f"drift {next(NAMES)}", dataset=base, comparison_dataset=later,
                                         model=None)
        runs.append(drift.scan_drift_metrics_rca(features=["r"], minimum_segment_size=5_000))
    (spark_segments, spark_issues), (pandas_segments, pandas_issues) = (found(r) for r in runs)
    assert spark_segments == pandas_segments
    assert [r for r, _ in spark_issues] == [r for r, _ in pandas_issues]
    assert spark_issues  # the moved rows

    def values(run):
        # the test's p-value is Spark's own asymptotic tail on Spark and SciPy's on pandas
        issues = run[1]
        rules = run[0].set_index("name").raw_business_rule
        return sorted((getattr(m, "__name__", str(m)), rules[s], float(v))
                      for m, s, v in zip(issues.measure, issues.segment, issues.measure_value))

    for (m, rule, got), (_, _, want) in zip(values(runs[0]), values(runs[1])):
        assert got == pytest.approx(want, rel=1e-9 if "psi" in m else 1e-2), (m, rule)
    plans = [e.physicalPlanDescription() or "" for e in executions() if e.executionId() > before]
    depths = [plan for plan in plans if "__quor_drift_node" in plan]
    assert depths and not any("collect_list" in plan for plan in depths)


def wide_frames(rows, seed):
    """A base and a comparison frame of 30 columns: ten whole numbers `k0`-`k9` of 3 to 30 values (`k1` and `k2`
    a twentieth missing), ten texts `c0`-`c9` of 3 to 48 values (`c1`-`c3` a tenth missing), seven normal numbers
    `x0`-`x6` at full precision, a 0/1 target `y`, a prediction `pred` wrong in half of the rows where `c0` is
    "t0" and `k0` is above 1, and a score `s` of normal numbers a tenth missing. The comparison holds the base's
    features (a cut then keeps the same rows of both frames on either back end) and draws `s` anew, moved by 0.8
    where `c1` is "t1"."""
    rng = np.random.default_rng(seed)
    f = pd.DataFrame({f"k{i}": rng.integers(0, 3 + 3 * i, rows).astype(float) for i in range(10)})
    for i in range(10):
        f[f"c{i}"] = np.array([f"t{v}" for v in range(3 + 5 * i)], dtype=object)[rng.integers(0, 3 + 5 * i, rows)]
    for i in range(7):
        f[f"x{i}"] = rng.normal(size=rows)
    for name, share in (("k1", 0.05), ("k2", 0.05), ("c1", 0.1), ("c2", 0.1), ("c3", 0.1)):
        f.loc[rng.random(rows) < share, name] = None
    f["y"] = rng.integers(0, 2, rows)
    wrong = (f.c0 == "t0") & (f.k0 > 1) & (rng.random(rows) < 0.5)
    f["pred"] = np.where(wrong, 1 - f.y, f.y)

    def score(moved):
        s = rng.normal(size=rows) + np.where(moved, 0.8, 0.0)
        s[rng.random(rows) < 0.1] = np.nan
        return s

    later = f.copy()
    f["s"], later["s"] = score(np.zeros(rows, dtype=bool)), score((f.c1 == "t1").to_numpy())
    return f, later


def rows_of(frame, rule):
    return (frame.query(rule) if rule else frame).index


def assert_same_rows(on_spark, on_pandas, frames):
    """Both searches list segments over the same rows of each of `frames` (a cut's text may differ: Spark's is a
    value of the column, pandas' an interpolated quantile), and the same issues at the same places."""
    (spark_segments, spark_issues), (pandas_segments, pandas_issues) = found(on_spark), found(on_pandas)
    assert len(spark_segments) == len(pandas_segments) > 3
    same = {}
    for (spark_rule, spark_rows), (pandas_rule, pandas_rows) in zip(spark_segments, pandas_segments):
        assert spark_rows == pandas_rows, (spark_rule, pandas_rule)
        for frame in frames:
            assert rows_of(frame, spark_rule).equals(rows_of(frame, pandas_rule)), (spark_rule, pandas_rule)
        same[spark_rule] = pandas_rule
    spark_issues = sorted((same[r], v) for r, v in spark_issues)
    assert spark_issues and [r for r, _ in spark_issues] == [r for r, _ in pandas_issues]
    assert [v for _, v in spark_issues] == pytest.approx([v for _, v in pandas_issues], rel=1e-9, nan_ok=True)


def test_a_wide_table_searches_as_on_pandas(spark, project):
    """A table of 30 columns and 3,000 rows: the drift search of its score (psi and Jensen-Shannon, the score a
    tenth missing) and the accuracy search of its stored prediction split on every other column, and each finds
    pandas' segments over the same rows and pandas' issues, the moved and the mispredicted rows among them."""
    base, later = wide_frames(3000, 8)
    texts = [f"c{i}" for i in range(10)]
    pairs = [datasets(spark, f.drop(columns="pred"), label="y", cat_col=texts) for f in (base, later)]
    runs = []
    for i in (0, 1):
        drift = project.snapshots.create(name=f"wide drift {next(NAMES)}", dataset=pairs[0][i],
                                         comparison_dataset=pairs[1][i], model=None)
        runs.append(drift.scan_drift_metrics_rca(features=["s"], drift_measures=["psi", "jensen_shannon"],
                                                 minimum_segment_size=100,
                                                 thresholds={"psi": (0.0, 0.25), "jensen_shannon": (0.0, 0.25)}))
    assert_same_rows(*runs, [base, later])
    assert any('`c1` == "t1"' in rule for rule, _ in found(runs[0])[1])
    pair = datasets(spark, base.drop(columns="s"), label="y", prediction="pred", cat_col=texts)
    runs = [snapshot(project, pair, i).scan_accuracy_metrics_rca(
        minimum_segment_size=50, thresholds={"accuracy": (0.85, 1.0)}, metric_filter=["accuracy"]) for i in (0, 1)]
    assert_same_rows(*runs, [parts(base)[1]])
    assert any('`c0` == "t0"' in rule for rule, _ in found(runs[0])[1])
