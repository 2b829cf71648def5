"""The generated code of the Spark drift search against the JVM's compile limit, per query of its depths.

Run: PYTHONPATH=build/dev-build/dev python bench/spark_drift_codegen.py [ROWS]   (default 500)

On the tables of bench/dump_spark_rca_scans.py (ROWS rows each, a local session of one core) it runs the drift
search over psi and jensen_shannon and, after each of its queries, reads the largest method of every class
Spark compiled for it (tests/spark/codegen_sizes.py). It prints, for the depths' tables and histogram queries
and for the rest, how many queries ran, how many had a method above the JVM's 8000-byte limit (which the JVM
then runs interpreted) and the largest method. Not a timing: the counts are the result.
"""
import os
import sys
import tempfile
import warnings
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "spark"))
sys.path.insert(0, str(HERE))


def main():
    warnings.simplefilter("ignore")
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    from codegen_sizes import JIT_LIMIT, CompiledMethods
    from dump_spark_rca_scans import COUNTED_DRIFT, session, snapshots, table
    from quor_lumbrel.core.db.models import session as session_module

    session_module._dsn = f"sqlite:///{tempfile.mkdtemp()}/library.db"
    spark = session("local[1]")
    snaps = snapshots(spark, table(rows, 0), table(rows, 1, shifted=True))
    methods = CompiledMethods(spark)
    with methods.watching():
        snaps["drift"].scan_drift_metrics_rca(drift_measures=COUNTED_DRIFT)
    for kind in ("tables", "histograms", "other"):
        queries, above, largest = methods.summary(kind)
        print(f"{rows} rows  {kind:10}  {queries:4} queries  {above:4} with a method above {JIT_LIMIT} bytes  "
              f"largest method {largest:6} bytes  "
              f"(of {methods.source_chars(kind)} characters of generated source at most)", flush=True)
    spark.stop()


if __name__ == "__main__":
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    main()
