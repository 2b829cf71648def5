"""Prints what the root-cause searches report on Spark datasets, so that two builds can be compared line
for line (a change to how the Spark trees are grown must leave every segment, rule and value as it was).

Run: PYTHONPATH=build/dev-build/dev python bench/dump_spark_rca_scans.py [ROWS [SEARCHES [texts]]] > dump.txt
(SEARCHES: some of accuracy,bias,drift,ks, comma-separated; all four by default; with `texts` the category c1 is
a text of 500 values, "v0" to "v499", one of them "it's", so that its depths are bucketed by value)

The table (20,000 rows by default): four numeric features, two integer-coded categories (3 and 4 values), a
0/1 group (individual fairness on Spark reads every feature as a number), a 0/1 target and a stored 0/1 prediction that is wrong more often in one category and one range of
a feature; the comparison table is a second draw with one feature shifted in part of a category. On a local
session of two cores it runs, with no model (the dataset's stored predictions):
  accuracy   scan_accuracy_metrics_rca on a simple Spark dataset;
  bias       scan_bias_metrics_rca on a bias Spark dataset (group "g", privileged 1), its rate metrics;
  drift      scan_drift_metrics_rca on the pair of simple Spark datasets, its psi and jensen_shannon;
  ks         scan_drift_metrics_rca on the same pair, its kolmogorov_smirnov.
Each search's time and Spark job count go to standard error; the dump itself holds only the results, written
as bench/dump_rca_scans.py writes them.
"""
import os
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dump_rca_scans import dump  # noqa: E402

BP = dict(protected="g", privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)


def table(rows, seed, shifted=False, texts=False):
    """The searched table as a pandas frame (the oracle reads the same rows)."""
    rng = np.random.default_rng(seed)
    f = pd.DataFrame({f"n{i}": np.round(rng.normal(size=rows), 3) for i in range(4)})
    f["c0"] = rng.integers(0, 3, rows)
    f["c1"] = rng.integers(0, 4, rows)
    if texts:
        many = np.array(["it's"] + [f"v{k}" for k in range(1, 500)], dtype=object)
        f["c1"] = many[np.where(f.c1 == 2, rng.integers(0, 500, rows), f.c1)]
    f["g"] = (rng.random(rows) < 0.6).astype(int)
    if shifted:
        moved = f.c1 == 2
        f.loc[moved, "n0"] += 1.0
    f["t"] = ((f.n0 + 0.5 * f.n1 + rng.normal(size=rows)) > 0).astype(int)
    wrong = rng.random(rows) < np.where((f.c0 == 1) & (f.n2 > 0.5), 0.6, 0.1)
    wrong |= (f.g == 0) & (rng.random(rows) < 0.15)
    f["pred"] = np.where(wrong, 1 - f.t, f.t).astype(int)
    return f


def session(master="local[2]"):
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    spark = (SparkSession.builder.master(master).appName("dump-spark-rca")
             .config("spark.ui.showConsoleProgress", "false")
             .config("spark.sql.shuffle.partitions", "2")
             .config("spark.sql.execution.arrow.pyspark.enabled", "true")
             .getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    return spark


def snapshots(spark, base, later):
    """The snapshots the searches run on: stored predictions, no model."""
    from quor_lumbrel.core import projects
    from quor_lumbrel.core.biasparams import BiasParams
    from quor_lumbrel.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder

    project = projects.open("spark-rca")
    cats = ["c0", "c1"]
    b, c = spark.createDataFrame(base), spark.createDataFrame(later)
    simple = SimpleSparkDatasetBuilder.dataset(b.drop("g"), label="t", prediction="pred", cat_col=cats, name="base")
    bp = BiasParams(**BP)
    biased = BiasSparkDatasetBuilder.dataset(b, label="t", prediction="pred", bias_params=bp, cat_col=cats,
                                             name="biased")
    plain = SimpleSparkDatasetBuilder.dataset(b.drop("g", "pred"), label="t", cat_col=cats, name="plain")
    moved = SimpleSparkDatasetBuilder.dataset(c.drop("g", "pred"), label="t", cat_col=cats, name="moved")
    return {
        "accuracy": project.snapshots.create(name="accuracy", dataset=simple, model=None),
        "bias": project.snapshots.create(name="bias", dataset=biased, model=None, bias_params=bp),
        "drift": project.snapshots.create(name="drift", dataset=plain, comparison_dataset=moved, model=None),
        # the same pair, searched with the Kolmogorov-Smirnov test alone
        "ks": project.snapshots.create(name="ks", dataset=plain, comparison_dataset=moved, model=None),
    }


# The bias search over the metrics that are sums of counts (individual fairness, whose neighbour searches are
# scored per candidate, is left out: see docs/performance.md).
RATE_BIAS = ["demographic_parity", "equal_odds_tpr", "equal_odds_tnr", "equal_opportunity", "individual_fairness_cf"]
# The drift search over the measures that are counted from histograms (the Kolmogorov-Smirnov test reads every
# value and is scored per candidate).
COUNTED_DRIFT = ["psi", "jensen_shannon"]
SEARCHES = (("accuracy", "scan_accuracy_metrics_rca", {}),
            ("bias", "scan_bias_metrics_rca", {"metric_filter": RATE_BIAS}),
            ("drift", "scan_drift_metrics_rca", {"drift_measures": COUNTED_DRIFT}),
            ("ks", "scan_drift_metrics_rca", {"drift_measures": ["kolmogorov_smirnov"]}))


def run_counted(spark, call, group):
    """The call's result, its seconds and the number of Spark jobs it started."""
    sc = spark.sparkContext
    sc.setJobGroup(group, group)
    start = time.perf_counter()
    try:
        result = call()
    finally:
        sc.setLocalProperty("spark.jobGroup.id", None)
    return result, time.perf_counter() - start, len(sc.statusTracker().getJobIdsForGroup(group))


def main():
    warnings.simplefilter("ignore")
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    chosen = sys.argv[2].split(",") if len(sys.argv) > 2 else [name for name, _, _ in SEARCHES]
    texts = len(sys.argv) > 3 and sys.argv[3] == "texts"
    from quor_lumbrel.core.db.models import session as session_module

    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    spark = session()
    snaps = snapshots(spark, table(rows, 0, texts=texts), table(rows, 1, shifted=True, texts=texts))
    for name, method, kwargs in SEARCHES:
        if name not in chosen:
            continue
        frames, seconds, jobs = run_counted(spark, lambda: getattr(snaps[name], method)(**kwargs), name)
        print(f"{name}: {seconds:.1f} s, {jobs} Spark jobs", file=sys.stderr, flush=True)
        dump(f"spark {name} {rows} rows", frames)
    spark.stop()


if __name__ == "__main__":
    main()
