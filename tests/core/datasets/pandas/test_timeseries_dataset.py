import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.datasets.pandas import PandasTimeSeriesDataset as TS
from quor_lumbrel.core.datasets.utils import hash_pandas_df as H


@pytest.fixture
def series():
    return pd.Series([1., 2., 3.], index=pd.date_range("2024-01-01", periods=3))


def test_fields_and_checksum(series):
    t = TS(series, "sales")
    assert t.data is series and t.name == "sales" and t.predictions is None
    assert t.overall_checksum == H(series.to_frame())
    assert TS(series, "sales", predictions=series * 2).overall_checksum == t.overall_checksum
    frame = pd.DataFrame({"a": [1, 2, 3], "b": [4, 5, 6]}, index=series.index)
    assert TS(frame, "f").overall_checksum == H(frame)
    given = TS(series, "s", predictions=series.iloc[:1], dataset_id="mine", overall_checksum="abc")
    assert (given.id, given.overall_checksum) == ("mine", "abc")
    regenerated = TS(series, "s", dataset_id="", overall_checksum=0)
    assert regenerated.id.startswith("ts_") and regenerated.overall_checksum == H(series.to_frame())


def test_generated_id_depends_on_the_name_alone_and_is_the_same_in_every_process(series):
    a, b = TS(series, "sales"), TS(series * 3, "sales")
    assert a.id == b.id != TS(series, "other").id and a.id[3:].isdigit()
    code = ("import pandas as pd; from quor_lumbrel.core.datasets.pandas import PandasTimeSeriesDataset as TS; "
            "print(TS(pd.Series([1.0], index=pd.date_range('2024-01-01', periods=1)), 'sales').id)")
    others = {subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                             env={**__import__("os").environ, "PYTHONHASHSEED": seed}).stdout.strip()
              for seed in ("1", "2")}
    assert others == {a.id}
    assert TS(series, 5).id == "ts_5" and TS(series, -5).id == "ts_5"
    with pytest.raises(TypeError):
        TS(series, ["unhashable"])


@pytest.mark.parametrize("data", [pd.DataFrame({"v": [1]}), [1, 2]])
def test_data_without_a_time_index_is_refused(data):
    with pytest.raises(ValueError, match=r"^'data' must be timeseries data with timeseries index$"):
        TS(data, "x")
    with pytest.raises(AttributeError):
        TS(None, "x")
    assert TS(pd.DataFrame({"v": [1]}, index=pd.date_range("2024-01-01", periods=1)), "x").data.shape == (1, 1)


def stamps(*days):
    return pd.DatetimeIndex([f"2024-01-{d:02d}" for d in days])


@pytest.mark.parametrize("days, out_of_order, duplicated", [
    ((5, 4, 3, 2, 1), 4, 0),
    ((1, 3, 2, 2, 4), 1, 1),
    ((1, 1, 2, 2, 2), 0, 3),
    ((2, 1, 2, 1, 2), 2, 3),
])
def test_out_of_order_and_duplicated_timestamps_are_counted_in_a_warning(days, out_of_order, duplicated):
    data = pd.Series(np.arange(len(days), dtype=float), index=stamps(*days))
    predictions = np.arange(3.0)            # of another length: accepted as given
    with pytest.warns(UserWarning) as caught:
        t = TS(data, "sales", predictions=predictions)
    [w] = caught
    assert str(w.message) == (f"Time series 'sales': {out_of_order} timestamps out of order (earlier than the one "
                              f"before them) and {duplicated} duplicated timestamps; the time-series profiles read "
                              "the series in time order, and every duplicated timestamp counts as an observation of "
                              "its own.")
    assert w.filename == __file__
    assert t.data is data and t.predictions is predictions
    assert list(data.index) == list(stamps(*days))       # the caller's object is left as it was
    assert t.overall_checksum == H(data.to_frame())


def test_a_series_in_time_order_gives_no_warning(series):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        TS(series, "sales", predictions=series.to_numpy())
        TS(series.iloc[:1], "one")
        TS(series.iloc[:0], "none")
