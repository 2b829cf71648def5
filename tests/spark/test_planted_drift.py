"""The drift scans on Spark datasets read each measure on its own side: a small shift that only the
Kolmogorov-Smirnov p-value shows (psi stays under its bound) is found below 0.05 at the shifted column, and two
samples of one distribution give nothing."""
import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

from quor_lumbrel.core import projects  # noqa: E402

ROWS = 4000


def frame(seed, shift=0.0):
    rng = np.random.default_rng(seed)
    out = pd.DataFrame({"a": rng.normal(size=ROWS), "b": rng.normal(size=ROWS), "y": rng.integers(0, 2, ROWS)})
    out["a"] += shift
    return out


@pytest.fixture(scope="module")
def snapshots(spark, module_library):
    from quor_lumbrel.spark.datasets import SimpleSparkDatasetBuilder

    project = projects.open("spark planted drift")
    base = SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(frame(0)), label="y", name="base")
    out = {}
    for name, shift in (("clean", 0.0), ("planted", 0.3)):
        later = SimpleSparkDatasetBuilder.dataset(spark.createDataFrame(frame(1, shift)), label="y", name=name)
        out[name] = project.snapshots.create(name=name, dataset=base, comparison_dataset=later, model=None)
    return out


@pytest.mark.parametrize("twin", ["planted", "clean"])
def test_feature_drift_on_spark_reads_the_p_value_from_below(snapshots, twin):
    _, issues, aggregates = snapshots[twin].scan_drift_metrics()
    if twin == "clean":
        assert len(issues) == 0
        return
    assert set(issues.feature) == {"a"}
    ks = [row for row in issues.itertuples() if row.measure.__name__ == "kolmogorov_smirnov"]
    assert len(ks) == 1 and ks[0].name == "feature_drift_below_threshold" and ks[0].measure_value < 1e-6
    sides = {(row.measure.__name__, row.name) for row in aggregates.itertuples()}
    assert ("kolmogorov_smirnov", "feature_drift_below_threshold") in sides
