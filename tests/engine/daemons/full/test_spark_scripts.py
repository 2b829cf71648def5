"""Scans of a script that runs a local Spark session, through a real daemon."""
import os
import shutil
import sys

import pytest

from ..conftest import ide_client

SCRIPT = """\
import pandas as pd
from pyspark.sql import SparkSession

spark = (SparkSession.builder.master("local[1]").appName("scanned")
         .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "1").getOrCreate())
pdf = pd.DataFrame({{"a": [1, 2, 3, 4], "b": [0.5, 1.5, 2.5, 3.5]}})
sdf = spark.createDataFrame(pdf)
back = sdf.toPandas()
wide = sdf.withColumn("c", sdf.a * 2)
{ending}
"""


@pytest.fixture(scope="module")
def spark_daemon(tmp_path_factory):
    pytest.importorskip("pyspark")
    if shutil.which("java") is None and not os.environ.get("JAVA_HOME"):
        pytest.skip("Java is not installed: Spark runs in a JVM (scripts/common.sh installs it from Debian)")
    base = tmp_path_factory.mktemp("spark_daemon")
    home = base / "home"
    home.mkdir()
    env = ide_client.isolated_env(str(home), {"PYSPARK_PYTHON": sys.executable,
                                              "PYSPARK_DRIVER_PYTHON": sys.executable, "SPARK_LOCAL_IP": "127.0.0.1"})
    client = ide_client.DaemonClient(env, cwd=str(base))
    try:
        client.start()
        yield client
    finally:
        client.close()


def stopped_lines(daemon):
    return [line for line in daemon.stderr.splitlines() if "its Spark session is stopped" in line]


def test_a_script_that_stops_its_session_still_gets_its_recommendations(spark_daemon, tmp_path):
    got = {}
    # The twin first: with the session running, the Spark frame left at the end (line 9) has tests
    # of its own, and the frame collected from Spark (line 8) is compared with the pandas frame
    # (line 6) through the Spark frame between them (line 7).
    for ending in ("", "spark.stop()"):
        script = tmp_path / "job.py"
        script.write_text(SCRIPT.format(ending=ending))
        replies = spark_daemon.request({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}},
                                       timeout=300)
        assert [r["type"] for r in replies] == ["df_lineage", "recommendations"], replies
        assert replies[0]["scan_error"] is None
        got[ending] = {(r["line_no"], r["content"]["name"],
                        tuple(sorted(p["line_no"] for p in r["content"]["metadata"]["parameters"].values())))
                       for r in replies[1]["result"]}
    through_spark = {(8, "scan_distribution_change", (6, 8))}
    assert through_spark <= got[""] and {line for line, _, _ in got[""]} == {6, 8, 9}
    # stopped, the Spark frames can no longer be read: they get no tests and what reaches the pandas
    # frames through them goes; every test of each pandas frame on its own stays
    assert got["spark.stop()"] == {t for t in got[""] if t[0] != 9} - through_spark
    # each is named once
    lines = stopped_lines(spark_daemon)
    assert len(lines) == 2 and "['sdf'] (line 7)" in lines[0] and "['wide'] (line 9)" in lines[1], lines
