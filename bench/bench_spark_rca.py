"""The metric root-cause searches on Spark at the sizes that bring users there, beside Spark's own random-forest
learner on the same frame in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_spark_rca.py [SIZES [SEARCHES [EXECUTOR_MB]]]
  SIZES        comma-separated row counts (default 1000000,4000000)
  SEARCHES     some of accuracy,bias,drift (default accuracy,bias)
  EXECUTOR_MB  each executor's heap in MB (default 1500; each worker gets 512 MB more, 2 GB at least)

It starts a standalone cluster of a master and two one-core workers on 127.0.0.1 (as tests/spark's deployments
test does), makes the table inside Spark (four numeric features, two integer-coded categories, a 0/1 group, a
0/1 target and a stored prediction wrong more often in one segment; no row passes through the driver), and for
each size prints the seconds of `RandomForestClassifier` (20 trees of depth 5) fit and transform, of each search
(ratio to the forest, and to the smallest size's time; the bias search over its rate metrics, as
bench/dump_spark_rca_scans.py runs it), its Spark job count (the status tracker's jobs of the
search's job group) and the driver's resident memory after it. First, on 20,000 rows, each issue's value is
checked against the measure on the rows its rule selects, computed with pandas.
"""
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "spark"))
sys.path.insert(0, str(HERE))

BP = dict(protected="g", privileged=[1], unprivileged=[0], positive_outcome_label=1, negative_outcome_label=0)


def rss_mb():
    with open("/proc/self/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024


def make_table(spark, rows, seed=0):
    from pyspark.sql import functions as F

    cols = [F.round(F.randn(seed + i), 3).alias(f"n{i}") for i in range(4)]
    cols += [(F.rand(seed + 4) * 3).cast("int").alias("c0"), (F.rand(seed + 5) * 4).cast("int").alias("c1"),
             (F.rand(seed + 6) < 0.6).cast("int").alias("g")]
    f = spark.range(rows).select(*cols)
    f = f.withColumn("t", ((F.col("n0") + 0.5 * F.col("n1") + F.randn(seed + 7)) > 0).cast("int"))
    wrong = (F.rand(seed + 8) < F.when((F.col("c0") == 1) & (F.col("n2") > 0.5), 0.6).otherwise(0.1)) | (
        (F.col("g") == 0) & (F.rand(seed + 9) < 0.15))
    f = f.withColumn("pred", F.when(wrong, 1 - F.col("t")).otherwise(F.col("t")))
    return f.persist()


def snapshots(project, frame, later=None):
    from quor_lumbrel.core.biasparams import BiasParams
    from quor_lumbrel.spark.datasets import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder

    cats = ["c0", "c1"]
    bp = BiasParams(**BP)
    out = {
        "accuracy": project.snapshots.create(
            name="accuracy", model=None,
            dataset=SimpleSparkDatasetBuilder.dataset(frame.drop("g"), label="t", prediction="pred", cat_col=cats,
                                                      name="simple")),
        "bias": project.snapshots.create(
            name="bias", model=None, bias_params=bp,
            dataset=BiasSparkDatasetBuilder.dataset(frame, label="t", prediction="pred", bias_params=bp,
                                                    cat_col=cats, name="biased")),
    }
    if later is not None:
        out["drift"] = project.snapshots.create(
            name="drift", model=None,
            dataset=SimpleSparkDatasetBuilder.dataset(frame.drop("g", "pred"), label="t", cat_col=cats, name="a"),
            comparison_dataset=SimpleSparkDatasetBuilder.dataset(later.drop("g", "pred"), label="t", cat_col=cats,
                                                                 name="b"))
    return out


METHODS = {"accuracy": "scan_accuracy_metrics_rca", "bias": "scan_bias_metrics_rca",
           "drift": "scan_drift_metrics_rca"}


def search(snaps, name):
    from dump_spark_rca_scans import SEARCHES

    kwargs = {n: kw for n, _, kw in SEARCHES}[name]
    return getattr(snaps[name], METHODS[name])(**kwargs)


def forest_seconds(frame):
    from pyspark.ml.classification import RandomForestClassifier
    from pyspark.ml.feature import VectorAssembler

    start = time.perf_counter()
    assembled = VectorAssembler(inputCols=["n0", "n1", "n2", "n3", "c0", "c1", "g"], outputCol="features").transform(frame)
    model = RandomForestClassifier(numTrees=20, maxDepth=5, labelCol="t", seed=1).fit(assembled)
    model.transform(assembled).select("prediction").agg({"prediction": "sum"}).collect()
    return time.perf_counter() - start


def rate(rows, name):
    if name == "accuracy":
        return (rows.pred == rows.t).mean()
    if name in ("true_pos_rate", "equal_odds_tpr", "equal_opportunity"):
        c = rows[rows.t == 1]
        return (c.pred == c.t).mean()
    if name in ("true_neg_rate", "equal_odds_tnr"):
        c = rows[rows.t == 0]
        return (c.pred == c.t).mean()
    if name == "demographic_parity":
        return (rows.pred == 1).mean()
    return None


def check_oracle(spark, project, searches):
    """Each issue's value against the measure on the validation rows its rule selects (pandas)."""
    import numpy as np

    frame = make_table(spark, 20000, seed=100)
    snaps = snapshots(project, frame)
    for name in searches:
        if name == "drift":
            continue
        # bounds the table's segments pass, so that there are issues to check
        if name == "bias":
            from dump_spark_rca_scans import RATE_BIAS

            bounds = dict(thresholds={m: (-0.02, 0.02) for m in RATE_BIAS}, ignore_lower_threshold=False,
                          ignore_upper_threshold=False, metric_filter=RATE_BIAS)
        else:
            bounds = dict(thresholds={m: (0.85, 1.0) for m in ("accuracy", "true_pos_rate", "true_neg_rate")})
        segments, issues, _ = getattr(snaps[name], METHODS[name])(**bounds)
        rows = snaps[name].dataset._validation_data.toPandas()
        rules = segments.set_index("name").raw_business_rule
        checked = 0
        for issue in issues.itertuples():
            metric = issue.metric.__name__
            chosen = rows.query(rules[issue.segment]) if rules[issue.segment] else rows
            if name == "bias":
                a, b = rate(chosen[chosen.g == 1], metric), rate(chosen[chosen.g == 0], metric)
                expected = None if a is None else a - b
            else:
                expected = rate(chosen, metric)
            if expected is None:
                continue
            same = (np.isnan(expected) and np.isnan(issue.metric_value)) or abs(expected - issue.metric_value) < 1e-12
            assert same, (name, metric, rules[issue.segment], issue.metric_value, expected)
            checked += 1
        print(f"oracle {name}: {checked} issues of {len(issues)} equal to pandas on their rows", flush=True)
    frame.unpersist()


def main():
    warnings.simplefilter("ignore")
    sizes = [int(s) for s in (sys.argv[1] if len(sys.argv) > 1 else "1000000,4000000").split(",")]
    searches = (sys.argv[2] if len(sys.argv) > 2 else "accuracy,bias").split(",")
    executor_mb = int(sys.argv[3]) if len(sys.argv) > 3 else 1500
    from deployments import Cluster, app_settings, java_missing
    from dump_spark_rca_scans import run_counted

    if java_missing():
        sys.exit(java_missing())
    from quor_lumbrel.core.db.models import session as session_module

    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    folder = Path(tempfile.mkdtemp())
    cluster = Cluster(folder, workers=2, worker_memory=f"{max(2048, executor_mb + 512)}m")
    try:
        from pyspark.sql import SparkSession

        builder = SparkSession.builder.master(cluster.url).appName("bench-spark-rca")
        settings = app_settings()
        settings.update({"spark.executor.memory": f"{executor_mb}m", "spark.driver.memory": "1g"})
        for key, value in settings.items():
            builder = builder.config(key, value)
        spark = builder.getOrCreate()
        spark.sparkContext.setLogLevel("ERROR")
        from quor_lumbrel.core import projects

        project = projects.open("bench-spark-rca")
        check_oracle(spark, project, searches)
        first = {}
        for rows in sizes:
            frame = make_table(spark, rows)
            later = make_table(spark, rows, seed=50) if "drift" in searches else None
            frame.count()
            forest = forest_seconds(frame)
            print(f"{rows:>9} rows  forest fit+transform {forest:7.1f} s", flush=True)
            snaps = snapshots(project, frame, later)
            for name in searches:
                _, seconds, jobs = run_counted(spark, lambda: search(snaps, name), f"{name}-{rows}")
                first.setdefault(name, seconds)
                now, peak = rss_mb()
                print(f"{rows:>9} rows  {name:8} {seconds:7.1f} s  {seconds / forest:5.2f}x the forest  "
                      f"{seconds / first[name]:5.2f}x the first size  {jobs:5} Spark jobs  "
                      f"driver {now:6.0f} MB (peak {peak:6.0f} MB)", flush=True)
            frame.unpersist()
        spark.stop()
    finally:
        cluster.stop()


if __name__ == "__main__":
    main()
