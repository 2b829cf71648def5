import os
import sys

import pytest


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for every Spark test: one core, one shuffle
    partition, no UI. Spark's own defaults (ANSI mode included) stay on."""
    pytest.importorskip("pyspark")
    import shutil

    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        pytest.skip("Java is not installed: Spark runs in a JVM (scripts/common.sh installs it from Debian)")
    # Python workers must run the interpreter of the tests.
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[1]")
        .appName("quor-lumbrel-tests")
        .config("spark.ui.enabled", "false")
        # Every test worker that runs a Spark file keeps its JVM to the end of
        # the run: a small heap keeps a dozen of them within the machine's memory.
        .config("spark.driver.memory", "512m")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "1")
        .config("spark.default.parallelism", "1")
        # Frames made from pandas 3 need the Arrow transfer: without it a
        # missing text cell arrives as the text "nan" (test_pandas_conversions).
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()


@pytest.fixture(scope="session")
def part_hash(spark):
    """The exact value of a dataset part, from Spark's own row hashes summed in Python."""
    from pyspark.sql import functions as F

    def value(df):
        cols = [F.col("`" + c.replace("`", "``") + "`") for c in df.columns]
        return sum(r[0] for r in df.select(F.xxhash64(*cols)).collect())

    return value


def hex16(value):
    """A checksum text: the low 64 bits as 16 lower-case hexadecimal digits."""
    return format(value % 2**64, "016x")


@pytest.fixture(scope="session")
def hx():
    return hex16


@pytest.fixture(scope="session")
def jobs(spark):
    """Runs a call and counts the Spark jobs it started (the call's result, the count)."""
    import itertools

    tracker = spark.sparkContext.statusTracker()
    numbers = itertools.count()

    def run(call, *args, **kwargs):
        group = f"counted-{next(numbers)}"
        spark.sparkContext.setJobGroup(group, "jobs of one call")
        try:
            result = call(*args, **kwargs)
        finally:
            spark.sparkContext.setLocalProperty("spark.jobGroup.id", None)
        return result, len(tracker.getJobIdsForGroup(group))

    return run
