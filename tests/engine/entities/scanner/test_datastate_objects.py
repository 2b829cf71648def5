import os

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.engine.entities.scanner import DataframeState, DataStateFactory
from quor_lumbrel.engine.entities.scanner import datastate_objects as dso
from quor_lumbrel.engine.utils.data_utils import unique_cols_for_dataframe

MOD = "quor_lumbrel.engine.entities.scanner.datastate_objects"


def make(value, **kw):
    return DataStateFactory.create_datastate(line_no=1, value=value, **kw)


def test_registration_order_with_every_library():
    import polars as pl
    import tensorflow as tf
    from pyspark.sql import DataFrame as SparkDataFrame

    assert DataStateFactory.registered_types() == [
        pd.DataFrame, pd.Series, np.ndarray, pl.Series, pl.DataFrame, pl.LazyFrame, SparkDataFrame,
        tf.data.Dataset, tf.Tensor,
    ]
    assert dso.pl is pl and dso.pyspark_available is True and dso.SparkDataFrame is SparkDataFrame
    assert dso.tf is tf and dso.tf_data is not None and os.environ["TF_CPP_MIN_LOG_LEVEL"] == "3"
    for name in ("DataframeState", "NumpyArrayState", "PolarsDataFrameState", "PolarsLazyDataFrameState",
                 "SparkDataFrameState", "TensorflowDatasetState", "TensorflowTensorState"):
        cls = getattr(dso, name)
        assert cls.__module__ == MOD and cls.__qualname__ == name and cls.__abstractmethods__ == frozenset()


@pytest.mark.parametrize("name, features, column", [
    (None, ["0"], "0"), ("", ["0"], ""), (0, ["0"], "0"), (7, ["7"], "7"), ("s", ["s"], "s"),
])
def test_pandas_series(name, features, column):
    series = pd.Series([1, 2, 3], name=name)
    s = make(series)
    assert type(s) is DataframeState and s.features == features and len(s) == 3
    assert list(s.dataframe.columns) == [column] and s.dataframe.shape == (3, 1)


def test_pandas_frame_with_repeated_labels():
    frame = pd.DataFrame([[1, 2, 3]], columns=["a", "b", "a"])
    s = make(frame)
    assert s.features == unique_cols_for_dataframe(frame) == ["a_0", "b", "a_1"]
    out = s.dataframe
    assert list(out.columns) == s.features and out is not frame
    assert list(frame.columns) == ["a", "b", "a"]
    out.iloc[0, 0] = 99
    assert frame.iloc[0, 0] == 1
    assert len(s) == 1 and s.is_lazy is False


@pytest.mark.parametrize("array, role, features, length", [
    (np.zeros((4, 3)), "dataset", [f"ndarray_DataStateType.DATASET_col{k}" for k in (1, 2, 3)], 4),
    (np.arange(5), None, ["ndarray_DataStateType.GENERIC_col1"], 5),
    (np.zeros((4, 0)), None, [], 4),
    (np.zeros((2, 3, 4)), "labels", [f"ndarray_DataStateType.LABELS_col{k}" for k in (1, 2, 3)], 2),
    (np.zeros(2, dtype=[("x", "i4"), ("y", "f8")]), "labels", ["x", "y"], 2),
])
def test_numpy_features(array, role, features, length):
    s = make(array, **({"datastate_type": role} if role else {}))
    assert type(s).__name__ == "NumpyArrayState" and s.features == features and len(s) == length


def test_numpy_frames():
    s = make(np.arange(5))
    assert s.dataframe.shape == (5, 1) and list(s.dataframe.columns) == s.features
    assert make(np.zeros((4, 0))).dataframe.shape == (4, 0)
    with pytest.raises(ValueError):
        make(np.zeros((2, 3, 4))).dataframe
    with pytest.raises(TypeError):
        len(make(np.float64(1.0).reshape(())))


def test_polars_states():
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame({"b": [1, 2], "a": ["x", "y"]})
    s = make(frame)
    assert type(s).__name__ == "PolarsDataFrameState" and s.features == ["b", "a"] and len(s) == 2 and not s.is_lazy
    series = make(pl.Series("s", [1, 2, 3]))
    assert type(series).__name__ == "PolarsDataFrameState" and series.features == ["s"] and len(series) == 3
    lazy = pl.LazyFrame({"a": [1, 2, 3]}).filter(pl.col("a") > 1).with_columns(b=pl.col("a") * 2)
    ls = make(lazy)
    assert type(ls).__name__ == "PolarsLazyDataFrameState" and ls.is_lazy is True
    assert ls.features == ["a", "b"] and len(ls) == 2


def test_polars_frames():
    pl = pytest.importorskip("polars")
    pytest.importorskip("pyarrow")  # polars converts to pandas through it
    assert list(make(pl.DataFrame({"b": [1], "a": [2]})).dataframe.columns) == ["b", "a"]
    assert list(make(pl.Series("s", [1, 2])).dataframe.columns) == ["s"]
    assert make(pl.LazyFrame({"a": [1, 2, 3]}).filter(pl.col("a") > 1)).dataframe.shape == (2, 1)


def test_spark_state():
    from pyspark.sql import SparkSession

    os.environ.setdefault("PYSPARK_PYTHON", __import__("sys").executable)
    os.environ.setdefault("PYSPARK_DRIVER_PYTHON", __import__("sys").executable)
    # A session that other test files of this process started is theirs to stop.
    shared = SparkSession.getActiveSession()
    spark = (SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false")
             .config("spark.driver.memory", "512m").config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1").getOrCreate())
    try:
        frame = spark.createDataFrame([(1, "a"), (2, "b"), (3, "c")], ["x", "y"])
        s = make(frame)
        assert type(s).__name__ == "SparkDataFrameState" and s.is_lazy is True
        assert s.features == ["x", "y"] and len(s) == 3
        assert s.dataframe.to_dict("list") == {"x": [1, 2, 3], "y": ["a", "b", "c"]}
    finally:
        if shared is None:
            spark.stop()


@pytest.mark.parametrize("blocked, absent, registered", [
    ("polars", ["PolarsDataFrameState", "PolarsLazyDataFrameState"], 6),
    ("pyspark.sql", ["SparkDataFrameState", "SparkDataFrame"], 8),
    ("tensorflow", ["TensorflowDatasetState", "TensorflowTensorState"], 7),
    ("tensorflow.data", ["TensorflowDatasetState", "TensorflowTensorState"], 7),
])
def test_missing_optional_library(run_fresh, blocked, absent, registered):
    out = run_fresh(f"""
        import os
        os.environ["TF_CPP_MIN_LOG_LEVEL"] = "1"
        from quor_lumbrel.engine.entities.scanner import datastate_objects as d, DataStateFactory
        # Reading a probe loads its library, which then registers its states.
        flags = d.pl is None, d.pyspark_available, d.tf is None, d.tf_data is None
        print([hasattr(d, n) for n in {absent!r}], len(DataStateFactory.registered_types()),
              *flags, os.environ["TF_CPP_MIN_LOG_LEVEL"])
    """, block={blocked}).stdout.split("\n")[-2]
    flags = {
        "polars": "True True False False",
        "pyspark.sql": "False False False False",
        "tensorflow": "False True True True",
        "tensorflow.data": "False True False True",
    }[blocked]
    assert out == f"{[False] * len(absent)} {registered} {flags} 3"


def test_only_required_libraries(run_fresh):
    out = run_fresh("""
        import pandas as pd, numpy as np
        from quor_lumbrel.engine.entities.scanner import DataStateFactory
        print(DataStateFactory.registered_types() == [pd.DataFrame, pd.Series, np.ndarray])
    """, block={"polars", "pyspark", "tensorflow"}).stdout.split("\n")[-2]
    assert out == "True"


def test_probe_raising_other_errors_fails_the_import(run_fresh):
    proc = run_fresh("""
        import sys
        try:
            import quor_lumbrel.engine.entities.scanner
        except RuntimeError as e:
            print("failed:", e)
        print("quor_lumbrel.engine.entities.scanner" in sys.modules)
    """, block={"polars"}, block_error=RuntimeError)
    assert proc.stdout.split("\n")[-3:-1] == ["failed: blocked polars", "False"]


def _fragmented(n):
    frame = pd.DataFrame({"a": [1, 2, 3]})
    for i in range(n):  # a block per column, as a script that adds columns one by one makes
        frame = pd.concat([frame, pd.DataFrame({f"c{i}": [i, i + 1.5, None]})], axis=1)
    return frame


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"i8": np.int8([1, 2]), "u64": np.uint64([1, 2]), "f32": np.float32([1, np.nan]),
                  "c": np.complex128([1, 2j]), "b": [True, False], "o": [1, "x"],
                  "when": pd.to_datetime(["2024-01-01", None]), "gap": pd.to_timedelta([1, 2], unit="s")}),
    pd.DataFrame({"I": pd.array([1, None], dtype="Int64"), "F": pd.array([1.5, None], dtype="Float64"),
                  "B": pd.array([True, None], dtype="boolean"), "cat": pd.Categorical([1, 2]),
                  "s": pd.array(["x", None], dtype="string"), "str": ["x", "y"],
                  "tz": pd.to_datetime(["2024-01-01", "2024-01-02"]).tz_localize("UTC"),
                  "per": pd.period_range("2024-01", periods=2, freq="M"),
                  "iv": pd.interval_range(0, 2), "sp": pd.arrays.SparseArray([0.0, 1.0]),
                  "spb": pd.arrays.SparseArray([False, True])}),
    pd.DataFrame([[1, "x", 2.0, True]], columns=["a", "b", "a", "a"]),
    pd.DataFrame({0: [1.0], 1: ["x"], np.nan: [2], "a_0": [3]}),
    pd.DataFrame({"a": pd.Series([], dtype="int64"), "b": pd.Series([], dtype="str")}),
    pd.DataFrame(),
    pd.DataFrame(index=range(3)),
    _fragmented(40),
    pd.Series([1.0, 2.0], name="amount"),
    pd.Series(["x", "y"]),
], ids=["numpy", "extension", "repeated-labels", "odd-labels", "no-rows", "empty", "no-columns", "fragmented",
        "numeric-series", "text-series"])
def test_numerical_features_are_the_columns_select_dtypes_keeps(frame):
    # The list is read from the value's dtypes; it names what the frame of the
    # state keeps under select_dtypes(include="number"), in column order.
    s = make(frame)
    expected = list(s.dataframe.select_dtypes(include="number").columns)
    assert s.numerical_features == expected
    assert make(frame).numerical_features == expected  # the dtypes' answers kept from a first read agree


def test_numerical_features_of_a_subclass_follow_its_frame():
    class Relabelled(DataframeState):
        @property
        def dataframe(self):
            return pd.DataFrame({"kept": [1.0], "text": ["x"]})

    s = Relabelled(line_no=1, value=pd.DataFrame({"other": [1]}))
    assert s.numerical_features == ["kept"]
