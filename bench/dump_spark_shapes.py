"""Prints what the drift and accuracy searches report on the tables of `bench_spark_rca.py third` and `random SEEDS`
(and the wide tables of `wide-random SEEDS` and `wide-random wide31`) at a number of rows of one's choosing, so that two builds can be compared line for line on the tables a seed draws
(integers with ties, rounded and full-precision numbers, texts of 5-5,000 values, a planted shift).

Run: PYTHONPATH=build/dev-build/dev python bench/dump_spark_shapes.py NAMES [ROWS [SEARCHES]] > dump.txt
  NAMES     comma-separated `third`, `wide31`, seeds of `random` (e.g. `third,5,7`) or of `wide-random` after a
            `w` (e.g. `w3`)
  ROWS      rows of each frame (default 20,000; the shape's own count with `full`)
  SEARCHES  some of drift,accuracy (default both), each at its defaults
All searches run in one local session (local[2], 1.5 GB driver, or QL_BENCH_DRIVER in the environment: a build
that cannot answer within that heap can still be compared); each search's time and Spark job count go to
standard error.
"""
import os
import sys
import tempfile
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_spark_rca import SIX, shape_frames, shape_named, shape_text  # noqa: E402
from dump_rca_scans import dump  # noqa: E402
from dump_spark_rca_scans import run_counted  # noqa: E402


def main():
    warnings.simplefilter("ignore")
    names = [n if n in ("third", "wide31") else f"wide {n[1:]}" if n.startswith("w") else f"random {n}"
             for n in sys.argv[1].split(",")]
    rows = sys.argv[2] if len(sys.argv) > 2 else "20000"
    chosen = sys.argv[3].split(",") if len(sys.argv) > 3 else ["drift", "accuracy"]
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from pyspark.sql import SparkSession
    from quor_lumbrel.core import projects
    from quor_lumbrel.core.db.models import session as session_module
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    builder = SparkSession.builder.master("local[2]").appName("dump-spark-shapes")
    for key, value in dict(SIX["settings"], **{"spark.driver.memory": os.environ.get("QL_BENCH_DRIVER", "1500m"),
                                               "spark.ui.showConsoleProgress": "false"}).items():
        builder = builder.config(key, value)
    spark = builder.getOrCreate()
    spark.sparkContext.setLogLevel("ERROR")
    for name in names:
        shape = shape_named(name)
        if rows != "full":
            shape = dict(shape, rows=int(rows))
        print(f"# {name}: {shape_text(shape)}", flush=True)
        base, later = shape_frames(spark, shape)
        cats = [n for n, _, _ in shape["texts"]]
        snap = projects.open("dump-spark-shapes").snapshots.create(
            name=name.replace(" ", "-"), model=None,
            dataset=SimpleSparkDatasetBuilder.dataset(base, label="t", prediction="pred", cat_col=cats, name="a"),
            comparison_dataset=SimpleSparkDatasetBuilder.dataset(later, label="t", prediction="pred", cat_col=cats,
                                                                 name="b"))
        calls = {"drift": lambda: snap.scan_drift_metrics_rca(), "accuracy": lambda: snap.scan_accuracy_metrics_rca()}
        for search in chosen:
            frames, seconds, jobs = run_counted(spark, calls[search], f"{name}-{search}".replace(" ", "-"))
            print(f"{name} {search}: {seconds:.1f} s, {jobs} Spark jobs", file=sys.stderr, flush=True)
            dump(f"spark {name} {search} {shape['rows']} rows", frames)
        base.unpersist()
        later.unpersist()
    spark.stop()


if __name__ == "__main__":
    main()
