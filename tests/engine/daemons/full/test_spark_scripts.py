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
    by_line = {}
    # The twin first: with the session running, the Spark frame gets tests of its own (line 7).
    for ending in ("", "spark.stop()"):
        script = tmp_path / "job.py"
        script.write_text(SCRIPT.format(ending=ending))
        replies = spark_daemon.request({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}},
                                       timeout=300)
        assert [r["type"] for r in replies] == ["df_lineage", "recommendations"], replies
        assert replies[0]["scan_error"] is None
        by_line[ending] = {r["line_no"] for r in replies[1]["result"]}
    assert {6, 7, 8} <= by_line[""]
    # stopped, the Spark frame can no longer be read: it gets no tests, the pandas frames keep theirs
    assert by_line["spark.stop()"] == by_line[""] - {7}
    [line] = stopped_lines(spark_daemon)
    assert "['sdf']" in line and "line 7" in line
