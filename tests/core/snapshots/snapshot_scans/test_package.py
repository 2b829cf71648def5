import subprocess
import sys


def test_package_exports_every_scan_and_nothing_else():
    import quor_lumbrel.core.snapshots.snapshot_scans as S
    assert list(S.__all__) == [
        "AbstractSnapshotScan", "AccuracyMetricScan", "BiasMetricScan", "CategoricalDataMetricsScan",
        "ConceptDriftMetricScan", "DatasetDuplicateRowScan", "DemographicLeakageScan", "DriftMetricScan",
        "MissingDataScan", "MissingUnknownFeatureCategoryScan", "OutlierScan", "TargetDriftMetricScan",
        "TargetLeakageScan", "SparsityScan", "DistributionChangeMetricScan", "MixedDatatypesMetricScan"]
    namespace = {}
    exec("from quor_lumbrel.core.snapshots.snapshot_scans import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(S.__all__)
    assert all(issubclass(namespace[n], S.AbstractSnapshotScan) for n in S.__all__)
    assert not hasattr(S, "ScanResult") and not hasattr(S, "AbstractSnapshotLeakageScan")
    assert S.OutlierScan.log.name == "outlier_scan"


def test_fresh_interpreter_imports_the_package_first():
    code = "import quor_lumbrel.core.snapshots.snapshot_scans as S; print(len(S.__all__))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "16"
