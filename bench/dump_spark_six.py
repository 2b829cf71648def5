"""Prints what the drift and accuracy searches report on the table of `bench_spark_rca.py six` (six normal numbers
at full precision, a text category of 50 values, a stored prediction; the comparison moving x2 where c is "k3"),
so that two builds can be compared line for line on the paths that table takes (Kolmogorov-Smirnov tables of a
score with as many values as rows, quantile cuts at the search's minimum segment size).

Run: PYTHONPATH=build/dev-build/dev python bench/dump_spark_six.py [ROWS [SEARCHES]] > dump.txt
  ROWS      rows of each frame (default 20,000); the drift search's minimum segment size is ROWS / 100
  SEARCHES  some of drift,accuracy (default both)
Each search's time and Spark job count go to standard error.
"""
import sys
import warnings

from bench_spark_rca import SIX, local_drift_frames
from dump_rca_scans import dump
from dump_spark_rca_scans import run_counted


def main():
    warnings.simplefilter("ignore")
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    chosen = sys.argv[2].split(",") if len(sys.argv) > 2 else ["drift", "accuracy"]
    from quor_lumbrel.core import projects
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    spark, base, later = local_drift_frames(rows, "dump-spark-six", **dict(SIX, settings={}))
    snap = projects.open("dump-spark-six").snapshots.create(
        name="six", model=None,
        dataset=SimpleSparkDatasetBuilder.dataset(base, label="t", prediction="pred", cat_col=["c"], name="a"),
        comparison_dataset=SimpleSparkDatasetBuilder.dataset(later, label="t", prediction="pred", cat_col=["c"],
                                                             name="b"))
    calls = {"drift": lambda: snap.scan_drift_metrics_rca(minimum_segment_size=max(rows // 100, 2)),
             "accuracy": lambda: snap.scan_accuracy_metrics_rca()}
    for name in chosen:
        frames, seconds, jobs = run_counted(spark, calls[name], f"six-{name}")
        print(f"{name}: {seconds:.1f} s, {jobs} Spark jobs", file=sys.stderr, flush=True)
        dump(f"spark six {name} {rows} rows", frames)
    spark.stop()


if __name__ == "__main__":
    main()
