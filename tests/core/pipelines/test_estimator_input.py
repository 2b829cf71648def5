"""The neighbour search and the k-means grouping take users' tables: missing
values, text categories, infinities and values near the float limits are
prepared column by column, and the log names the columns."""
import logging

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.metrics.bias import individual_fairness


def table(rows=200):
    rng = np.random.default_rng(0)
    return pd.DataFrame({"a": rng.normal(size=rows), "b": rng.normal(size=rows),
                         "k": rng.choice(["x", "y"], rows)})


def prepared(x):
    """What a careful hand does: codes for text, median for missing, the
    finite extremes for infinities, and a column too large to square scaled
    by its largest absolute value."""
    out = pd.DataFrame(index=x.index)
    for i, name in enumerate(x.columns):
        column = x.iloc[:, i]
        if not pd.api.types.is_numeric_dtype(column):
            codes = pd.factorize(column, sort=True)[0].astype(float)
            column = pd.Series(np.where(codes < 0, np.nan, codes), index=x.index)
        finite = column[np.isfinite(column)]
        column = column.fillna(finite.median() if len(finite) else 0.0)
        column = column.where(column != np.inf, finite.max()).where(column != -np.inf, finite.min())
        largest = finite.abs().max() if len(finite) else 0
        out[f"c{i}"] = column / largest if largest > 1e150 else column
    return out


@pytest.mark.parametrize("mess, columns", [
    ("nan", "b"), ("text", "k"), ("inf", "b"), ("huge", "b"), ("all_missing", "b"),
])
def test_neighbour_metric_prepares_its_input_and_says_so(caplog, mess, columns):
    x = table()
    if mess == "nan":
        x.loc[::7, "b"] = np.nan
    elif mess == "inf":
        x.loc[[3, 5], "b"] = [np.inf, -np.inf]
    elif mess == "huge":
        x["b"] = x.b * 1e300
    elif mess == "all_missing":
        x["b"] = np.nan
    if mess != "text":
        x["k"] = (x.k == "x").astype(float)
    pred = (x.a > 0).astype(int).to_numpy()
    with caplog.at_level(logging.INFO, logger="quor_lumbrel.core.metrics.bias"):
        value = individual_fairness(data=x, pred=pred).value
    assert np.isfinite(value)
    assert value == individual_fairness(data=prepared(x), pred=pred).value
    assert any(columns in r.getMessage() for r in caplog.records if r.name == "quor_lumbrel.core.metrics.bias")


@pytest.mark.parametrize("dtype", ["float32", "int64", "uint8", "Int64", "Float64"])
def test_a_table_of_numbers_of_any_dtype_reads_as_its_columns_do(dtype):
    # A table of numbers alone is converted in one go: the values must be
    # those of each column read as float64 with missing values as NaN.
    x = table().drop(columns="k")
    x["i"] = pd.array(np.arange(len(x)) % 7, dtype=dtype)
    if dtype in ("Int64", "Float64"):
        x.loc[::9, "i"] = pd.NA
    pred = (x.a > 0).astype(int).to_numpy()
    columns = pd.DataFrame({name: x[name].to_numpy(dtype="float64", na_value=np.nan) for name in x.columns})
    assert individual_fairness(data=x, pred=pred).value == individual_fairness(data=prepared(columns), pred=pred).value
