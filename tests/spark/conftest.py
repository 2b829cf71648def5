import os
import sys

import pytest


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for every Spark test: one core, one shuffle
    partition, no UI. Spark's own defaults (ANSI mode included) stay on."""
    pytest.importorskip("pyspark")
    # Python workers must run the interpreter of the tests.
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[1]")
        .appName("quor-lumbrel-tests")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "1")
        .config("spark.default.parallelism", "1")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()
