"""The Spark road where Spark users run it: a standalone cluster on 127.0.0.1
(a master and two one-core workers, each its own JVM) started by this module,
and a Spark Connect server on that cluster. The road runs in a child
interpreter (spark_road.py) whose executors run the project's Python."""
import os
import sys

import pytest

pytest.importorskip("pyspark")
sys.path.insert(0, os.path.dirname(__file__))

from deployments import Cluster, ConnectServer, java_missing, run_road  # noqa: E402

if java_missing():
    pytest.skip(java_missing(), allow_module_level=True)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("spark-deployment")


@pytest.fixture(scope="module")
def cluster(folder):
    (folder / "cluster").mkdir()
    c = Cluster(folder / "cluster")
    yield c
    c.stop()


@pytest.fixture(scope="module")
def connect(folder, cluster):
    (folder / "connect").mkdir()
    server = ConnectServer(folder / "connect", cluster.url)
    yield server
    server.stop()


def check_road(report, frame_module):
    assert report["frame_class"].startswith(frame_module)
    ds = report["datasets"]
    assert ds["rows"] == 240 and ds["checksum_length"] == 16 and ds["filtered_differ"]
    assert [f for f, _ in ds["profile"]] == ["sepal.length", "b", "c", "y"]
    assert ds["histogram_counts"] == 240 and ds["categories"] == [0, 1, 2]
    h = report["handlers"]
    assert h["ks_same"] == 1.0 and h["ks_moved"] < 1e-6
    assert [round(s, 9) for s in h["shares"]] == [1.0, 1.0]
    scans = report["scans"]
    assert "sepal.length" in scans["drift"] and "b" not in scans["drift"]
    assert len(scans["accuracy"]) == 1 and 0.9 < scans["accuracy"][0] <= 1.0
    assert len(scans["precalculated_accuracy"]) == 1 and 0.5 < scans["precalculated_accuracy"][0] < 1.0
    assert "sepal.length" in scans["data_issues"]
    assert "demographic_parity" in scans["bias"]
    assert len(scans["duplicates"]) == 3 and sum(scans["duplicates"]) == 240
    assert sorted(scans["duplicates_with_target"]) == sorted(scans["duplicates_with_target_pandas"])
    assert len(scans["duplicates_with_target"]) == 6
    assert h["conditional_probs_gap"] < 1e-12
    counted, nodes, same = report["drift_tree"]
    assert counted and nodes > 1 and same
    assert {feature for feature, _, _ in scans["concept_drift"]} <= {"sepal.length", "b", "c"}
    assert scans["mixed_datatypes"] == "scan_mixed_datatypes not implemented for DataBackend.SPARK backend."
    on_driver, on_executors = report["individual_fairness"]
    assert on_driver == pytest.approx(on_executors) and 0.5 < on_driver <= 1.0
    stored = report["stored"]
    completed = "ScanStatus.COMPLETED"
    assert [(t, s) for t, s, _ in stored["sklearn"]] == [
        ("ACCURACY METRICS", completed), ("DATA ISSUES", completed), ("DRIFT METRICS", completed),
        ("DRIFT METRICS", completed)]
    assert [(t, s) for t, s, _ in stored["precalculated"]] == [("ACCURACY METRICS", completed)]
    assert [(t, s) for t, s, _ in stored["bias"]] == [("BIAS METRICS", completed)]
    assert [(t, s) for t, s, _ in stored["duplicates"]] == [("DUPLICATE_ROWS", completed)] * 2
    # the concept-drift scan (the second drift record) may find nothing on these rows
    assert all(count > 0 for kind, _, count in stored["sklearn"] + stored["bias"] if kind != "DRIFT METRICS")
    assert max(count for kind, _, count in stored["sklearn"] if kind == "DRIFT METRICS") > 0


def test_road_on_a_standalone_cluster(cluster, folder):
    assert cluster.alive_workers() == 2
    report = run_road(cluster.url, folder)
    check_road(report, "pyspark.sql.classic.")
    # Both workers ran the application's executors.
    [app] = [a for a in cluster.state()["completedapps"] if a["name"] == "quor-lumbrel-road"]
    assert app["state"] == "FINISHED"


def test_road_through_spark_connect(connect, folder):
    report = run_road(connect.url, folder)
    check_road(report, "pyspark.sql.connect.")
