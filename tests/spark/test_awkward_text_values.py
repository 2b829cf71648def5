"""Text values that Spark's SQL parser would read as more than text (its variable substitution rewrites `${x}`
inside a quoted text, to "" for a name no setting holds) reach Spark as values: the accuracy, bias and drift
searches on Spark find the segments pandas finds on the same rows, whichever path buckets a text (a CASE over
its clauses, a lookup by value past 20 candidates, or a query per candidate while debug lines are written), and
each segment's rows are those pandas' query of its rule selects. A condition the caller writes reaches Spark
as written."""
import itertools
import logging
import os
import re
import sys

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")
sys.path.insert(0, os.path.dirname(__file__))

from quor_lumbrel.core import projects  # noqa: E402
from quor_lumbrel.core.biasparams import BiasParams  # noqa: E402
from test_searches_as_on_pandas import BP, datasets, found, parts  # noqa: E402

NAMES = itertools.count()
# each beside texts it would become, or be confused with, once rewritten
AWKWARD = ["${x}", "${x:-y}", "$", "${", "}", "'${x}'", '"${x}"', "\\${x}", "${x}\\", "a'$\"{b}\\", "${env:HOME}"]
PLAIN = ["", "a", "b", "''", '""', "\\"]


def cases(worst, per_candidate):
    """(worst value, path) of each value bucketed at a depth by its clauses and by a lookup by value, and of
    one value bucketed by one Spark query per candidate (the slow path, taken once per search)."""
    return [(w, path) for w in worst for path in ("clauses", "looked up")] + [(per_candidate, "per candidate")]


# a tree writes its debug lines to the logger named by its class
TREE_LOGGERS = ["QuorMetricDecisionTree", "QuorDriftDecisionTree", "QuorMetricDecisionTreeDataset",
                "QuorDriftDecisionTreeDataset"]


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("awkward text values")


def awkward_rows(rows, seed, worst, many=False):
    """`c` one of AWKWARD and PLAIN (and 70 more plain values when `many`), a 0/1 group, a target, a
    prediction wrong in half of the rows of `worst` and in 5% of the others, and a text score `s` whose second
    draw (`seed` odd) moves to its rare value "z" in half of the rows of `worst`."""
    rng = np.random.default_rng(seed)
    values = AWKWARD + PLAIN + ([f"v{k:02d}" for k in range(70)] if many else [])
    c = rng.choice(np.array(values, dtype=object), rows)
    # `worst` holds a share of rows that keeps its segment above the minimum size in the validation part
    c[rng.random(rows) < 0.08] = worst
    f = pd.DataFrame({"c": c, "g": rng.integers(0, 2, rows), "y": rng.integers(0, 2, rows)})
    f["s"] = rng.choice(np.array(["p", "q", "r", "z"], dtype=object), rows, p=[0.32, 0.32, 0.32, 0.04])
    if seed % 2:
        f.loc[(f.c == worst) & (rng.random(rows) < 0.5), "s"] = "z"
    wrong = rng.random(rows) < np.where(f.c == worst, 0.5, 0.05)
    f["pred"] = np.where(wrong, 1 - f.y, f.y)
    return f


def by_path(path, run):
    """run(), with the tree's debug lines written on the per-candidate path (which the trees take then)."""
    if path != "per candidate":
        return run()
    loggers = [logging.getLogger(name) for name in TREE_LOGGERS]
    records = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = records.append
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.setLevel(logging.DEBUG)
        logger.addHandler(handler)
    try:
        result = run()
    finally:
        for logger, level in zip(loggers, levels):
            logger.removeHandler(handler)
            logger.setLevel(level)
    assert records, "the trees wrote no debug line"
    return result


def assert_rows_of_rules(spark_run, pandas_run, valid):
    """The Spark search lists pandas' segments and issues; each segment holds the rows pandas' query of its
    rule selects."""
    (spark_segments, spark_issues), (pandas_segments, pandas_issues) = found(spark_run), found(pandas_run)
    assert spark_segments == pandas_segments
    assert [r for r, _ in spark_issues] == [r for r, _ in pandas_issues]
    assert [v for _, v in spark_issues] == pytest.approx([v for _, v in pandas_issues], rel=1e-9, nan_ok=True)
    for rule, rows in spark_segments:
        assert rows == len(rows_of(valid, rule)), rule
    return spark_segments, spark_issues


def rows_of(frame, rule):
    """The rows of `frame` that pandas' query of `rule` selects. An escaped backslash is given to the query as
    `\\x5c`, the same text: pandas' splitting of a query at its backquoted names takes a backslash before a
    closing quote for an escape of the quote, and fails on the clauses after it."""
    return frame.query(re.sub(r"\\\\", r"\\x5c", rule)) if rule else frame


def worst_rule(worst):
    """The rule text of `c` equal to `worst`, as the user reads it on both back ends (a Python text literal that
    pandas' query reads)."""
    escaped = {"\\": "\\\\", '"': "\\x22", "`": "\\x60"}
    return '`c` == "' + "".join(escaped.get(ch, ch) for ch in worst) + '"'


def test_the_issue_table_finds_the_worst_segment_on_spark(spark, project):
    """2,000 rows, `c` in "${x}", "", a, b, c, predictions wrong in half of the "${x}" rows: both back ends find
    `c` == "${x}"; Spark's own SQL text of the value reads the rows of "" instead (what the search read before)."""
    rng = np.random.default_rng(120)
    c = rng.choice(np.array(["${x}", "", "a", "b", "c"], dtype=object), 2000)
    y = rng.integers(0, 2, 2000)
    wrong = (c == "${x}") & (rng.random(2000) < 0.5)
    frame = pd.DataFrame({"c": c, "y": y, "pred": np.where(wrong, 1 - y, y)})
    pair = datasets(spark, frame, label="y", prediction="pred", cat_col=["c"])
    runs = [project.snapshots.create(name=f"issue {next(NAMES)} {i}", dataset=pair[i], model=None)
            .scan_accuracy_metrics_rca(thresholds={"accuracy": (0.82, 1.0)}, minimum_segment_size=20,
                                       rca_search_features=["c"]) for i in (0, 1)]
    valid = parts(frame)[1]
    segments, issues = assert_rows_of_rules(*runs, valid)
    rows = int((valid.c == "${x}").sum())
    assert ('`c` == "${x}"', rows) in segments
    assert any(rule == '`c` == "${x}"' for rule, _ in issues)
    # the planted fault's twin: the value written as a quoted text counts the rows of "" on Spark
    from pyspark.sql import functions as F

    frame_on_spark = spark.createDataFrame(valid)
    assert frame_on_spark.filter("`c` = '${x}'").count() == int((valid.c == "").sum()) != rows
    assert frame_on_spark.filter(F.col("c") == "${x}").count() == rows


@pytest.mark.parametrize("worst, path", cases(["${x}", "'${x}'", "a'$\"{b}\\", "${env:HOME}"], "a'$\"{b}\\"))
def test_accuracy_search_reads_awkward_texts_as_values(spark, project, worst, path):
    frame = awkward_rows(4000 if path == "looked up" else 2500, 0, worst, many=path == "looked up")
    pair = datasets(spark, frame.drop(columns="s"), label="y", prediction="pred", cat_col=["c"])
    runs = [by_path(path if i == 0 else "", lambda: project.snapshots.create(
        name=f"accuracy {next(NAMES)}", dataset=pair[i], model=None).scan_accuracy_metrics_rca(
        rca_search_features=["c"], minimum_segment_size=20, thresholds={"accuracy": (0.85, 1.0)},
        metric_filter=["accuracy"])) for i in (0, 1)]
    valid = parts(frame)[1]
    segments, _ = assert_rows_of_rules(*runs, valid)
    assert (worst_rule(worst), int((valid.c == worst).sum())) in segments


@pytest.mark.parametrize("worst, path", cases(["${x}", "\\${x}", "${"], "\\${x}"))
def test_bias_search_reads_awkward_texts_as_values(spark, project, worst, path):
    frame = awkward_rows(4000 if path == "looked up" else 2500, 2, worst, many=path == "looked up")
    # the prediction is the group where `c` is the worst value: favoured for the privileged, never for the others
    frame.loc[frame.c == worst, "pred"] = frame.g[frame.c == worst]
    pair = datasets(spark, frame.drop(columns="s"), bias=True, label="y", prediction="pred", cat_col=["c"])
    bp = BiasParams(**BP)
    runs = [by_path(path if i == 0 else "", lambda: project.snapshots.create(
        name=f"bias {next(NAMES)}", dataset=pair[i], model=None, bias_params=bp).scan_bias_metrics_rca(
        rca_search_features=["c"], minimum_segment_size=20, metric_filter=["demographic_parity"]))
        for i in (0, 1)]
    valid = parts(frame)[1]
    segments, _ = assert_rows_of_rules(*runs, valid)
    assert worst_rule(worst) in [rule for rule, _ in segments]


@pytest.mark.parametrize("worst, path", cases(["${x}", '"${x}"', "${x}\\"], "${x}"))
def test_drift_search_reads_awkward_texts_as_values(spark, project, worst, path):
    rows = 3000 if path == "looked up" else 1500
    base, later = (awkward_rows(rows, seed, worst, many=path == "looked up").drop(columns=["g", "pred"])
                   for seed in (4, 5))
    pairs = [datasets(spark, f, label="y", cat_col=["c", "s"]) for f in (base, later)]
    runs = [by_path(path if i == 0 else "", lambda: project.snapshots.create(
        name=f"drift {next(NAMES)}", dataset=pairs[0][i], comparison_dataset=pairs[1][i], model=None)
        .scan_drift_metrics_rca(features=["s"], drift_measures=["psi"], minimum_segment_size=30,
                                thresholds={"psi": (0.0, 0.5)})) for i in (0, 1)]
    # a drift segment's rows are the base rows its rule selects
    _, issues = assert_rows_of_rules(*runs, base)
    assert worst_rule(worst) in [rule for rule, _ in issues]


def test_drift_scan_of_an_awkward_text_gives_the_pandas_figures(spark, project):
    """The feature drift scan of the awkward text itself: every value a category of its own on both back ends."""
    base, later = awkward_rows(1500, 6, "${x}"), awkward_rows(1500, 7, "'${x}'")
    pairs = [datasets(spark, f.drop(columns=["g", "pred", "s"]), label="y", cat_col=["c"]) for f in (base, later)]
    figures = []
    for i in (0, 1):
        snapshot = project.snapshots.create(name=f"drift scan {next(NAMES)}", dataset=pairs[0][i],
                                            comparison_dataset=pairs[1][i], model=None)
        # bounds of 0: every measure is an issue, so that each is reported
        _, issues, _ = snapshot.scan_drift_metrics(features=["c"], drift_measures=["psi", "jensen_shannon"],
                                                   thresholds={"psi": (0.0, 0.0), "jensen_shannon": (0.0, 0.0)})
        figures.append({(row.feature, row.measure.__name__): row.measure_value for row in issues.itertuples()})
    assert set(figures[0]) == set(figures[1]) == {("c", "psi"), ("c", "jensen_shannon")}
    for key, value in figures[1].items():
        assert figures[0][key] == pytest.approx(value, rel=1e-9), key


@pytest.mark.parametrize("condition", ["`c` = '${x}'", "`c` = '${x:-y}'", "`c` = '$'", "`c` = '\\'${x}\\''"])
def test_a_condition_the_caller_writes_reaches_spark_as_written(spark, condition):
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    frame = spark.createDataFrame(awkward_rows(300, 8, "${x}").drop(columns=["g", "s"]))
    dataset = SimpleSparkDatasetBuilder.dataset(frame, label="y", prediction="pred", cat_col=["c"],
                                                name=f"caller {next(NAMES)}")
    assert dataset.filter_count(condition) == frame.filter(condition).count()
