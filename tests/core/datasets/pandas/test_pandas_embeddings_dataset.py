import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.datasets.abstract_embeddings_dataset import EmbeddingsDatasetBackend
from quor_lumbrel.core.datasets.pandas import PandasEmbeddingsDataset as E
from quor_lumbrel.core.datasets.utils import hash_pandas_df as H


@pytest.fixture
def wide():
    return pd.DataFrame({"e0": [.1, .2, .3], "item_id": ["a", "a", "b"], "e1": [1., 2., 3.]}, index=[5, 6, 7])


def test_layout_and_members(wide):
    before = wide.copy()
    ds = E(wide)
    assert list(ds.data.columns) == ["item_id", "embedding"] and ds.data.index.tolist() == [5, 6, 7]
    assert [v.tolist() for v in ds.data["embedding"]] == [[.1, 1.], [.2, 2.], [.3, 3.]]
    assert ds.data["embedding"].iloc[0].dtype == np.float64 and wide.equals(before)
    assert (ds.name, ds.item_identifier, ds.number_of_items) == ("anonymous", "item_id", 3)
    assert ds.backend is EmbeddingsDatasetBackend.PANDAS and ds.embedding_values is ds.data
    assert list(ds.items.columns) == ["item_id"] and isinstance(ds.items, pd.DataFrame)
    assert ds.embedding_values_for("a").tolist() == [.1, 1.]
    assert sorted(vars(ds)) == ["_PandasEmbeddingsDataset__dataset_name", "_item_id", "data"]
    assert E(wide, name="").name == ""


def test_item_column_by_name_and_lookup_failures(wide):
    ds = E(wide.rename(columns={"item_id": "sku"}), "n", item_col="sku")
    assert ds.item_identifier == "sku" and ds.embedding_values_for("b").tolist() == [.3, 3.]
    with pytest.raises(KeyError):
        E(wide, item_col="sku")
    with pytest.raises(ValueError) as e:
        ds.embedding_values_for("zz")
    assert str(e.value) == 'No item with id "zz" in the dataset.' and isinstance(e.value.__cause__, IndexError)


def test_short_vectors_keep_their_printed_form_in_the_checksum(wide):
    ds = E(wide.assign(e0=[0.123456789, 0.2, 0.3]))
    before = ds.checksum
    assert before == str(H(ds.data)) and ds.id == "dataset_" + before[:8]
    with np.printoptions(precision=2):                                        # session options play no part
        assert ds.checksum == before != str(H(ds.data))
    empty = E(wide.iloc[:0])
    assert (empty.number_of_items, empty.checksum, empty.id) == (0, "0", "dataset_0")


def test_long_vectors_count_every_value():
    base = np.random.default_rng(0).normal(size=(2, 1536))
    changed = base.copy()
    changed[0, 700] += 1e-12                                                  # inside the part NumPy leaves out
    frames = [pd.DataFrame(b).assign(item_id=["x", "y"]) for b in (base, changed)]
    a, b = E(frames[0]), E(frames[1])
    assert str(a.data["embedding"].iloc[0]) == str(b.data["embedding"].iloc[0])   # printed alike
    assert a.checksum != b.checksum and a.id != b.id
    assert a.checksum == E(frames[0].copy()).checksum


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
def test_long_vectors_are_written_value_by_value_as_python_writes_them(dtype):
    rng = np.random.default_rng(3)
    values = rng.normal(size=1100) * 10.0 ** rng.integers(-30, 30, 1100)
    values[:18] = [0.0, -0.0, np.nan, np.inf, -np.inf, 1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.0001234,
                   123456789012345678.0, 5e-324, 1.7976931348623157e308, 0.1, 100.0, 1.5, -2.5e-7]
    if dtype is not np.float64:                                               # written through the list
        values = rng.integers(-(10**6), 10**6, 1100) / 8
    wide = pd.DataFrame(np.stack([values, values[::-1]]).astype(dtype)).assign(item_id=["a", "b"])
    ds = E(wide)
    texts = ds.data.copy()
    texts["embedding"] = pd.Series([str(v.tolist()) for v in ds.data["embedding"]], index=texts.index, dtype=object)
    assert ds.checksum == str(H(texts))
