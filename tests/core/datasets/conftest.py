import types

import pandas as pd
import pytest


@pytest.fixture(scope="session")
def dataset_class():
    """A concrete pandas dataset: the mixin with the abstract simple dataset.

    Operations that the mixin leaves to other classes get stand-in bodies.
    """
    from quor_lumbrel.core.datasets.pandas.base_pandas_dataset import BasePandasDatasetMixin
    from quor_lumbrel.core.datasets.simple_dataset import SimpleDataset

    missing = [n for n in SimpleDataset.__abstractmethods__ if not hasattr(BasePandasDatasetMixin, n)]
    body = {n: (lambda self, *a, **k: None) for n in missing}
    body["__module__"] = __name__
    return types.new_class(
        "PandasDataset",
        (BasePandasDatasetMixin, SimpleDataset[pd.DataFrame, pd.Series]),
        {},
        lambda ns: ns.update(body),
    )
