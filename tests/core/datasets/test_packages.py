import subprocess
import sys

import pytest

import quor_lumbrel.core.datasets as D
import quor_lumbrel.core.datasets.builders as BB
import quor_lumbrel.core.datasets.pandas as P

EXPORTS = {
    "quor_lumbrel.core.datasets": [
        ("AbstractDataset", "abstract_dataset"), ("AbstractEmbeddingsDataset", "abstract_embeddings_dataset"),
        ("AbstractRecommenderDataset", "abstract_recommender_dataset"), ("SimpleDataset", "simple_dataset"),
        ("BiasDataset", "bias_dataset"), ("SimpleDatasetBuilder", "builders.simple_dataset_builder"),
        ("BiasDatasetBuilder", "builders.bias_dataset_builder"), ("calculate_conditional_probs", "utils"),
        ("DataBackend", "backend"), ("PredictionCache", "abstract_dataset"), ("DatasetSegment", "abstract_dataset"),
        ("AbstractTimeseriesDataset", "abstract_timeseries_dataset")],
    "quor_lumbrel.core.datasets.pandas": [
        ("SimplePandasDataset", "simple_pandas_dataset"), ("BiasPandasDataset", "bias_pandas_dataset"),
        ("PandasRecommenderDataset", "base_pandas_recommender_dataset"),
        ("PandasEmbeddingsDataset", "pandas_embeddings_dataset"), ("PandasTimeSeriesDataset", "timeseries_dataset")],
    "quor_lumbrel.core.datasets.builders": [
        ("SimpleDatasetBuilder", "simple_dataset_builder"), ("BiasDatasetBuilder", "bias_dataset_builder")],
}


@pytest.mark.parametrize("package", [D, P, BB], ids=lambda m: m.__name__)
def test_export_lists_name_the_defining_modules_objects(package):
    expected = EXPORTS[package.__name__]
    assert list(package.__all__) == [name for name, _ in expected]
    for name, module in expected:
        defining = sys.modules[f"{package.__name__}.{module}"]
        assert getattr(package, name) is getattr(defining, name)
    star = {}
    exec(f"from {package.__name__} import *", star)
    assert sorted(k for k in star if k != "__builtins__") == sorted(package.__all__)


def test_classes_live_in_their_own_modules_and_enumerations_stay_unexported():
    assert P.PandasTimeSeriesDataset.__module__ == "quor_lumbrel.core.datasets.pandas.timeseries_dataset"
    assert D.SimpleDatasetBuilder.__module__ == "quor_lumbrel.core.datasets.builders.simple_dataset_builder"
    for name in ("RecommenderDataSegment", "hash_pandas_df", "SimplePandasDataset", "DatasetError"):
        assert name not in D.__all__
    assert "DatasetError" not in BB.__all__


def test_importing_the_builders_loads_every_pandas_dataset():
    code = ("import sys, quor_lumbrel.core.datasets.builders; "
            "print(sorted(m for m in sys.modules if m.startswith('quor_lumbrel.core.datasets.pandas.')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    for module in ("base_pandas_recommender_dataset", "bias_pandas_dataset", "simple_pandas_dataset",
                   "pandas_embeddings_dataset", "timeseries_dataset"):
        assert f"quor_lumbrel.core.datasets.pandas.{module}" in out
