"""Accuracy and bias metrics on Spark frames, reached through the core metrics,
against the same metrics on the pandas/NumPy form of the same rows."""
import math

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

import quor_lumbrel.spark  # noqa: E402,F401  (registers the handlers)
import quor_lumbrel.spark.metrics.bias.metrics as bm  # noqa: E402
from quor_lumbrel.core.metrics.accuracy.metrics import accuracy, true_neg_rate, true_pos_rate  # noqa: E402
from quor_lumbrel.core.metrics.bias.metrics import (demographic_parity, equal_odds_tnr, equal_odds_tpr,  # noqa: E402
                                                    equal_opportunity, individual_fairness)
from quor_lumbrel.core.metrics.metrics import metric_diff  # noqa: E402

EXTRA = dict(protected="g", privileged="A", unprivileged="B")   # what the scans pass to every metric


@pytest.fixture(scope="module")
def rows():
    rng = np.random.default_rng(7)
    n = 60
    return pd.DataFrame({"g": rng.choice(["A", "B"], n), "y": rng.integers(0, 2, n), "p": rng.integers(0, 2, n)})


@pytest.fixture(scope="module")
def frame(spark, rows):
    return spark.createDataFrame(rows)


@pytest.mark.parametrize("metric", [accuracy, true_pos_rate, true_neg_rate])
def test_accuracy_family_matches_pandas(frame, rows, metric):
    kw = dict(positive_outcome_label=1, negative_outcome_label=0)
    got = metric(data=frame, pred="p", label="y", **kw, **EXTRA)
    want = metric(pred=rows.p.to_numpy(), label=rows.y.to_numpy(), **kw)
    assert got.name == metric.__name__ and got.value == pytest.approx(want.value)


def test_accuracy_edge_rows(spark):
    d2 = spark.createDataFrame([(1, 1), (1, 1), (0, None), (None, 0)], "y int, p int")
    assert accuracy(data=d2, pred="p", label="y").value == pytest.approx(0.5)     # null label or prediction: wrong
    assert true_pos_rate(data=d2, pred="p", label="y", positive_outcome_label=1).value == 1.0
    assert true_neg_rate(data=d2, pred="p", label="y", negative_outcome_label=0).value == 0.0
    assert math.isnan(true_pos_rate(data=d2, pred="p", label="y", positive_outcome_label=None).value)
    assert math.isnan(accuracy(data=d2.limit(0), pred="p", label="y").value)


@pytest.mark.parametrize("metric", [demographic_parity, equal_odds_tpr, equal_odds_tnr, equal_opportunity])
def test_bias_rates_and_metric_diff_match_pandas(frame, rows, metric):
    kw = dict(positive_outcome_label=1, negative_outcome_label=0)
    got = metric(data=frame, pred="p", label="y", **kw, **EXTRA)
    want = metric(pred=rows.p.to_numpy(), label=rows.y.to_numpy(), **kw)
    assert got.name == metric.__name__ and got.value == pytest.approx(want.value)
    args = dict(metric=metric, pred="p", label="y", protected="g", privileged="A", unprivileged="B", **kw)
    spark_diff = metric_diff(data=frame, **args)
    pandas_diff = metric_diff(**{**args, "pred": rows.p.to_numpy(), "label": rows.y.to_numpy(),
                                 "protected": rows.g.to_numpy()})
    assert list(spark_diff) == [metric.__name__]
    assert spark_diff[metric.__name__] == pytest.approx(pandas_diff[metric.__name__])


def test_metric_diff_groups(spark):
    g = spark.createDataFrame([("A", p, 1) for p in [1, 1, 1, 0, 0]] + [("B", p, 1) for p in [1, 1, 0, 0, 0]]
                              + [(None, 1, 1)], "g string, p int, y int")
    args = dict(metric=demographic_parity, pred="p", label="y", protected="g", privileged="A", unprivileged="B",
                positive_outcome_label=1, negative_outcome_label=0)
    assert metric_diff(data=g, **args)["demographic_parity"] == pytest.approx(0.2)
    # A zero on the unprivileged rows is a measured gap, as on the pandas back end.
    assert metric_diff(data=g.filter("g = 'A' or p = 0"), **args)["demographic_parity"] == pytest.approx(0.6)
    assert math.isnan(metric_diff(data=g.filter("g = 'A'"), **args)["demographic_parity"])   # empty group
    assert bm.spark_metric_diff(**{**args, "privileged": ["A", "B"]}, data=g) == pytest.approx(0.5 - 0.4)

    def individual_fairness_cf(**_):
        raise AssertionError("never called")
    assert math.isnan(metric_diff(data=g, **{**args, "metric": individual_fairness_cf})["individual_fairness_cf"])


def test_individual_fairness(spark):
    two = spark.createDataFrame([(float(i), 0.0, 1, 1) for i in range(10)] + [(1000.0 + i, 0.0, 0, 0) for i in range(10)],
                                "x double, z double, p int, y int")
    assert individual_fairness(data=two, pred="p", label="y", positive_outcome_label=1).value == 1.0
    half = spark.createDataFrame([(float(i), i % 2, 1 - i % 2) for i in range(10)], "x double, p int, y int")
    assert individual_fairness(data=half, pred="p", label="y").value == 0.5
    assert math.isnan(individual_fairness(data=half.limit(9), pred="p", label="y").value)
    # The same rows through the pandas metric (whose search standardises the
    # features; with one feature of equal spacing the neighbours are the same).
    rng = np.random.default_rng(2)
    x = rng.normal(size=40)
    p = (x + rng.normal(scale=0.5, size=40) > 0).astype(int)
    frame = spark.createDataFrame(pd.DataFrame({"x": x, "p": p, "y": p}))
    want = individual_fairness(data=pd.DataFrame({"x": x}), pred=p).value
    assert individual_fairness(data=frame, pred="p", label="y").value == pytest.approx(want)


@pytest.mark.parametrize("limit", [0, 10])
def test_individual_fairness_queries_on_the_executors_above_the_row_limit(spark, monkeypatch, jobs, limit):
    # Above the limit each task queries its own rows against the shipped
    # model; the score is the one the driver computes below it.
    import quor_lumbrel.spark.metrics.bias.metrics as bias

    rng = np.random.default_rng(4)
    x = rng.normal(size=(60, 2))
    p = (x[:, 0] + rng.normal(scale=0.7, size=60) > 0).astype(int)
    # Feature names that Spark would parse (a dot, a backquote) are taken whole.
    frame = spark.createDataFrame(pd.DataFrame({"a.x": x[:, 0], "b`y": x[:, 1] * 3, "p": p, "y": 1 - p})).repartition(3)
    on_driver = individual_fairness(data=frame, pred="p", label="y").value
    monkeypatch.setattr(bias, "DRIVER_NEIGHBOUR_ROWS", limit)
    (spread, count) = jobs(lambda: individual_fairness(data=frame, pred="p", label="y").value)
    assert spread == pytest.approx(on_driver) and 0.5 < spread < 1.0
    assert count >= 2  # the fetch for the fit, then the queries on the executors
