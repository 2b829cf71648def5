import inspect
import logging
from types import SimpleNamespace as N

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from quor_lumbrel.core.snapshots.snapshot_scans import (CategoricalDataMetricsScan, DistributionChangeMetricScan,
                                                        MixedDatatypesMetricScan)


def mk(df, **k):
    return SimpleDatasetBuilder.dataset(features=df, label="t", register_creation=False, **k)


@pytest.fixture(scope="module")
def snap():
    r = np.random.default_rng(0)
    bd = mk(pd.DataFrame({"b": r.normal(size=40), "a": r.normal(size=40), "c": r.normal(size=40), "t": [0, 1] * 20}),
            cont_col=["b", "a", "c"])
    cd = mk(pd.DataFrame({"c": r.normal(size=30), "a": r.normal(size=30), "d": r.normal(size=30), "t": [0, 1] * 15}),
            cont_col=["c", "a", "d"])
    return N(name="s", dataset=bd, comparison_dataset=cd, significant_features=[])


def spy(calls):
    def length_gap(*cols, **kw):
        calls.append(kw)
        return N(name="length_gap", value=float(len(cols[0]) - (len(cols[1]) if len(cols) > 1 else 0)))
    return length_gap


@pytest.mark.parametrize("cls, by_keyword", [
    (DistributionChangeMetricScan, False),
    (CategoricalDataMetricsScan, False),
    (DistributionChangeMetricScan, True),
])
def test_two_dataset_form_by_position_or_keyword(snap, cls, by_keyword, caplog):
    calls = []
    fns = [spy(calls), spy(calls)]
    log = logging.getLogger("per_feature_test")
    args = (snap, ["c", "b", "a", "t", "a"], fns, log)
    if by_keyword:
        name = [p for p in inspect.signature(cls.calculate_metrics).parameters][2]
        out = cls.calculate_metrics(snapshot=snap, features=args[1], log=log, extra=3, **{name: fns})
    else:
        with caplog.at_level(logging.DEBUG, logger="per_feature_test"):
            out = cls.calculate_metrics(*args, extra=3)
        # the line after the feature's last metric shows the feature's whole map
        assert caplog.records[-1].getMessage().endswith(" - " + str(out["a"]))
    assert list(out) == ["c", "a", "t"]              # b and d are not in both; a keeps its first place
    assert out["c"]["length_gap"].value == 10.0 and all(kw == {"extra": 3} for kw in calls)


def test_one_dataset_form_reads_every_listed_column_of_the_base_only(snap):
    calls = []
    base_only = N(**{**vars(snap), "comparison_dataset": None})
    out = MixedDatatypesMetricScan.calculate_metrics(base_only, ["b", "t"], [spy(calls)], logging.getLogger("x"))
    assert {f: m["length_gap"].value for f, m in out.items()} == {"b": 40.0, "t": 40.0}


@pytest.mark.parametrize("args, kw, msg", [
    ((1, 2, 3, 4, 5), {}, "takes 4 positional arguments but 5 were given"),
    ((1,), {"snapshot": 1}, "multiple values for argument 'snapshot'"),
    ((1, 2, 3), {}, "missing 1 required positional argument: 'log'"),
])
def test_argument_errors(args, kw, msg):
    with pytest.raises(TypeError, match=msg):
        DistributionChangeMetricScan.calculate_metrics(*args, **kw)
