"""Spark data profiles, chart histograms and the KS test: the library against
a hand-written PySpark baseline, on one frame of ROWS x COLUMNS.

- profile: `generate_data_profile` against one hand-written aggregation over
  every column (row count, non-missing counts, distinct counts of the
  categorical columns, minimum and maximum of the continuous ones);
- histogram: `histogram` of a continuous column against a hand-written
  min/max query plus one bucketing pass (`width_bucket`, grouped);
- ks: `spark_ks_2samp` against collecting both samples and SciPy's `ks_2samp`.

Printed per case: Spark jobs (the status tracker's job ids of the call's job
group), seconds, and the driver's peak Python memory during the call
(tracemalloc: NumPy and pandas buffers included, the JVM's heap not). Both
sides run in the same session, one after the other, each twice (the better
time is kept). Run it with the machine's load in mind: the ratios hold within
a run, the seconds do not carry across runs.

    PYTHONPATH=build/dev-build/dev python bench/bench_spark_profile.py [rows] [columns] [cores]
"""
import itertools
import os
import sys
import time
import tracemalloc

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
import numpy as np  # noqa: E402
from pyspark.sql import SparkSession, functions as F  # noqa: E402
from scipy import stats  # noqa: E402

from quor_lumbrel.spark.calculation_handlers import spark_ks_2samp  # noqa: E402
from quor_lumbrel.spark.datasets.base_spark_dataset import BaseSparkDatasetMixin  # noqa: E402

GROUPS = itertools.count()


def measured(spark, call):
    """(jobs, seconds, peak MiB, value) of the better of two runs."""
    best = None
    for _ in range(2):
        group = f"bench-{next(GROUPS)}"
        spark.sparkContext.setJobGroup(group, "bench")
        tracemalloc.start()
        start = time.perf_counter()
        value = call()
        seconds = time.perf_counter() - start
        peak = tracemalloc.get_traced_memory()[1] / 2**20
        tracemalloc.stop()
        spark.sparkContext.setLocalProperty("spark.jobGroup.id", None)
        jobs = len(spark.sparkContext.statusTracker().getJobIdsForGroup(group))
        if best is None or seconds < best[1]:
            best = (jobs, seconds, peak, value)
    return best


def hand_profile(frame, categorical, continuous):
    aggs = [F.count(F.lit(1))]
    for c in categorical:
        aggs += [F.count(c), F.count_distinct(c)]
    for c in continuous:
        aggs += [F.count(F.when(~F.isnan(c), F.col(c))), F.min(c), F.max(c)]
    return frame.select(*aggs).first()


def hand_histogram(frame, name, bins=15):
    lo, hi = frame.select(F.min(name), F.max(name)).first()
    bucket = F.width_bucket(F.col(name), F.lit(lo), F.lit(hi), F.lit(bins))
    return sorted(frame.groupBy(bucket.alias("b")).count().collect())


def main(rows=1_000_000, columns=50, cores=2):
    spark = (SparkSession.builder.master(f"local[{cores}]").config("spark.ui.enabled", "false")
             .config("spark.ui.showConsoleProgress", "false").config("spark.driver.memory", "4g")
             .config("spark.sql.shuffle.partitions", str(2 * cores)).getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    n_cat = columns // 5
    categorical = [f"c{i}" for i in range(n_cat)]
    continuous = [f"x{i}" for i in range(columns - n_cat)]
    cols = [F.concat(F.lit("k"), (F.rand(i) * (10 ** (1 + i % 3))).cast("int").cast("string")).alias(c)
            for i, c in enumerate(categorical)]
    cols += [F.randn(100 + i).alias(c) for i, c in enumerate(continuous)]
    frame = spark.range(rows).select(*cols, (F.rand(7) > 0.5).cast("int").alias("y")).cache()
    frame.count()
    ds = BaseSparkDatasetMixin(training_data=frame, feature_names=categorical + continuous,
                               categorical_features=categorical, continuous_features=continuous, target_name="y")
    ds.number_of_samples  # fills the persisted whole data once, before any timing
    whole = ds._all_data

    print(f"{rows} rows x {columns} columns ({n_cat} categorical), local[{cores}], "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'case':<11}{'side':<12}{'jobs':>6}{'seconds':>10}{'peak MiB':>10}{'ratio':>8}")

    def row(case, ours, theirs):
        for side, (jobs, seconds, peak, _) in (("library", ours), ("baseline", theirs)):
            ratio = f"{theirs[1] / ours[1]:.2f}" if side == "library" else ""
            print(f"{case:<11}{side:<12}{jobs:>6}{seconds:>10.2f}{peak:>10.1f}{ratio:>8}")

    ours = measured(spark, ds.generate_data_profile)
    theirs = measured(spark, lambda: hand_profile(whole, categorical, continuous))
    assert [p.distinct_values for p in ours[3].feature_profiles[:n_cat]] == [
        theirs[3][2 + 2 * i] for i in range(n_cat)]
    row("profile", ours, theirs)

    ours = measured(spark, lambda: ds.histogram("x0"))
    theirs = measured(spark, lambda: hand_histogram(whole, "x0"))
    assert sum(ours[3][1]) == rows
    row("histogram", ours, theirs)

    a, b = whole.select("x0"), whole.select((F.col("x1") * 1.1).alias("x0"))
    ours = measured(spark, lambda: spark_ks_2samp(a, b))

    def collect_and_scipy():
        return stats.ks_2samp(np.asarray(a.toPandas()["x0"]), np.asarray(b.toPandas()["x0"]))

    theirs = measured(spark, collect_and_scipy)
    assert abs(ours[3][0] - theirs[3].statistic) < 1e-9
    row("ks", ours, theirs)
    spark.stop()


if __name__ == "__main__":
    main(*[int(x) for x in sys.argv[1:]])
