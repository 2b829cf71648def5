import pandas as pd
import pytest

from quor_lumbrel.core.datasets.pandas import SimplePandasDataset


def make_dataset(x, y=None, target="y", **kinds):
    """A plain dataset; undeclared columns count continuous when numeric, else categorical."""
    y = pd.Series([0] * len(x), name=target) if y is None else y
    declared = set(kinds.get("categorical_features", [])) | set(kinds.get("continuous_features", []))
    declared |= set(kinds.get("id_features", []))
    rest = [c for c in x if c not in declared]
    kinds.setdefault("continuous_features", [c for c in rest if pd.api.types.is_numeric_dtype(x[c])])
    kinds["categorical_features"] = list(kinds.get("categorical_features", [])) + [
        c for c in rest if not pd.api.types.is_numeric_dtype(x[c]) and c not in kinds["continuous_features"]]
    return SimplePandasDataset(x_train=x, y_train=y, feature_names=list(x), target_name=target, **kinds)


@pytest.fixture
def dataset():
    return make_dataset
