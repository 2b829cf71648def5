"""Spark handlers against collecting the same frames to the driver and computing there.

The handlers keep the rows in Spark and bring back one aggregate row (one per
bucket); the baseline is `toPandas()` of the sample columns followed by SciPy,
NumPy or pandas on the driver. Both sides compute the same value in the same run.
Printed per size: seconds for each side, the ratio baseline / handler (above 1:
the handler is faster) and the values the driver receives (rows x columns).

    PYTHONPATH=build/dev-build/dev python bench/bench_spark_handlers.py [rows ...]
"""
import os
import sys
import time

import numpy as np
from scipy import stats

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
from pyspark.sql import SparkSession, functions as F  # noqa: E402

import quor_lumbrel.spark.calculation_handlers as sch  # noqa: E402
from quor_lumbrel.spark.metrics.accuracy.metrics import spark_accuracy  # noqa: E402


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def main(sizes):
    spark = (SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false")
             .config("spark.sql.shuffle.partitions", "4").getOrCreate())
    spark.sparkContext.setLogLevel("ERROR")
    print(f"{'case':<12}{'rows':>10}{'handler s':>11}{'collect s':>11}{'ratio':>8}{'driver values':>16}")
    for n in sizes:
        a = spark.range(n).select((F.rand(1) * 30).cast("int").cast("double").alias("v")).cache()
        b = spark.range(n).select((F.rand(2) * 30 + 2).cast("int").cast("double").alias("v")).cache()
        scored = spark.range(n).select((F.rand(3) > 0.5).cast("int").alias("y"),
                                       (F.rand(4) > 0.4).cast("int").alias("p")).cache()
        for frame in (a, b, scored):
            frame.count()

        t_h, (d, _) = timed(lambda: sch.spark_ks_2samp(a, b))
        t_b, ref = timed(lambda: stats.ks_2samp(a.toPandas().v, b.toPandas().v))
        assert abs(d - ref.statistic) < 1e-9
        print(f"{'ks_2samp':<12}{n:>10}{t_h:>11.2f}{t_b:>11.2f}{t_b / t_h:>8.2f}{'1 + 2 counts':>16}")

        t_h, (ex, _) = timed(lambda: sch.spark_histogram_handler(a, b))
        def baseline():
            x, y = a.toPandas().v.to_numpy(), b.toPandas().v.to_numpy()
            both = np.concatenate([x, y])
            bins = max(10, round(1 + 3.322 * np.log10(len(both))))
            counts = np.histogram(x, np.linspace(both.min(), both.max(), bins + 1))[0]
            return counts / counts.sum()
        t_b, ref = timed(baseline)
        assert np.allclose(ex, ref)
        print(f"{'histogram':<12}{n:>10}{t_h:>11.2f}{t_b:>11.2f}{t_b / t_h:>8.2f}{2 * len(ex) + 3:>16}")

        t_h, acc = timed(lambda: spark_accuracy(pred="p", label="y", data=scored))
        t_b, ref = timed(lambda: scored.toPandas().pipe(lambda d: (d.p == d.y).mean()))
        assert abs(acc - ref) < 1e-12
        print(f"{'accuracy':<12}{n:>10}{t_h:>11.2f}{t_b:>11.2f}{t_b / t_h:>8.2f}{1:>16}")
        print(f"{'':<12}{'':>10}{'':>11}{'':>11}{'':>8}{'baseline: ' + str(2 * n):>16}")
        for frame in (a, b, scored):
            frame.unpersist()
    spark.stop()


if __name__ == "__main__":
    main([int(x) for x in sys.argv[1:]] or [100_000, 1_000_000])
