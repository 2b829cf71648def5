import logging

import numpy as np
import pandas as pd
import pytest
import scipy.stats as ss

import quor_lumbrel.core.pipelines.identify_drift_pipeline as ID
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
from quor_lumbrel.core.datasets.utils import calculate_histogram_bin_breakpoints as chb
from quor_lumbrel.core.measures import DRIFT_MEASURES, kolmogorov_smirnov, psi
from quor_lumbrel.core.pipelines import IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline
from quor_lumbrel.core.pipelines.identify_rca_drift_pipeline import calculate_breakpoints
from quor_lumbrel.core.pipelines.pipeline import Pipeline
from quor_lumbrel.core.store import Store


def ds(frame, label="y", **kw):
    return SimpleDatasetBuilder.dataset(features=frame, label=label, register_creation=False, **kw)


@pytest.fixture
def pair():
    rng = np.random.default_rng(1)
    f = pd.DataFrame({"a": rng.normal(size=400), "y": rng.normal(size=400)})
    return ds(f), ds(f.sample(frac=1, random_state=3))


class Recorder:
    """Stands for a drift test step: keeps what it was built with and what the store held when it ran."""

    def __init__(self, **kw):
        self.kw, self.seen = kw, []

    def execute(self, log, pipeline, **kw):
        self.seen.append(dict(pipeline.store.target_drift_measure_values))


@pytest.fixture
def test_steps(monkeypatch):
    for name in ("TestTargetDriftMeasureIssue", "TestDriftMeasureIssue", "CalculateDriftMetricsStep"):
        if not hasattr(ID, name):
            monkeypatch.setattr(ID, name, Recorder, raising=False)


def test_target_step_values_against_scipy(pair, caplog):
    b, c = pair
    pl = Pipeline(steps=[ID.CalculateTargetDriftMetricsStep((b, c), [kolmogorov_smirnov, psi])])
    with caplog.at_level(logging.DEBUG, logger=pl.log.name):
        pl.run()
    v = pl.store.target_drift_measure_values
    assert list(v) == ["kolmogorov_smirnov", "psi"]
    assert v["kolmogorov_smirnov"] == ss.ks_2samp(b.target, c.target).pvalue
    bp = chb(base_dataset=b, comparison_dataset=c, feature_name="y")
    assert v["psi"] == psi(b.target, c.target, breakpoints=bp, is_categorical=False).value == 0.0
    assert pl.store.segment_business_rules == {"all": "all"} and len(pl.store.segment_masks["all"]) == 0
    assert pl.store.global_segment_size == 400
    msgs = [r.getMessage() for r in caplog.records]
    assert sum(m.startswith("Calculated breakpoints for y - [") for m in msgs) == 2
    assert "Calculated target drift measures." in msgs


def test_target_step_shift_and_differently_named_targets():
    rng = np.random.default_rng(4)
    base = ds(pd.DataFrame({"a": rng.normal(size=300), "y": rng.normal(size=300)}))
    frame = pd.DataFrame({"a": rng.normal(size=300), "t": rng.normal(2.0, 1.0, size=300)})
    moved = ds(frame, label="t")
    pl = Pipeline(steps=[ID.CalculateTargetDriftMetricsStep((base, moved), [kolmogorov_smirnov, psi])])
    pl.run()
    same_name = ds(frame.rename(columns={"t": "y"}))
    bp = chb(base_dataset=base, comparison_dataset=same_name, feature_name="y")
    assert np.isclose(pl.store.target_drift_measure_values["psi"],
                      psi(base.target, moved.target, breakpoints=bp, is_categorical=False).value)
    assert np.isclose(pl.store.target_drift_measure_values["kolmogorov_smirnov"], ss.ks_2samp(base.target, moved.target).pvalue)
    assert pl.store.target_drift_measure_values["kolmogorov_smirnov"] < 1e-6


def test_target_step_categorical_target_keeps_existing_all(monkeypatch):
    f = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "y": ["x", "y", "x", "x"]})
    b = ds(f, cat_col=["y"])
    calls = []

    def measure(a, b, **kw):
        calls.append(kw)
        return ("spy", 0.0)
    measure.__name__ = "spy"
    store = Store()
    store.segment_masks, store.segment_business_rules, store.global_segment_size = {"all": [1, 1]}, {"all": "all"}, 7
    pl = Pipeline(steps=[ID.CalculateTargetDriftMetricsStep((b, b), [measure], number_of_bins=4)], store=store)
    pl.run()
    if b.target_categorical:
        assert calls == [{"is_categorical": True, "breakpoints": None, "number_of_bins": 4}]
    assert store.segment_masks == {"all": [1, 1]} and store.global_segment_size == 7
    with pytest.raises(TypeError, match="breakpoints"):
        Pipeline(steps=[ID.CalculateTargetDriftMetricsStep((b, b), [measure], breakpoints=1)]).run()
    with pytest.raises(ValueError, match="too many values"):
        Pipeline(steps=[ID.CalculateTargetDriftMetricsStep((b, b, b), [measure])]).run()


def test_target_pipeline_builds_and_keeps_its_steps(pair, test_steps):
    b, c = pair
    p = IdentifyTargetDriftPipeline(datasets=(b, c), drift_measures=[kolmogorov_smirnov, psi], name="td")
    p.run()
    metric, test = p.steps
    assert isinstance(metric, ID.CalculateTargetDriftMetricsStep) and p.name == "td"
    assert p.store.drift_measures == {} and p.store.global_segment_size == 400
    if isinstance(test, Recorder):
        assert test.kw == {"threshold_interval": (0.0, 0.2), "threshold_lookup": None, "ignore_lower_threshold": True,
                           "ignore_upper_threshold": False, "drift_measures": [kolmogorov_smirnov, psi]}
    p.run()
    assert p.steps[0] is metric and p.steps[1] is test


def test_feature_pipeline_fields(pair, test_steps):
    b, c = pair
    store = Store()
    store.drift_measures = {"kept": 1}
    p = IdentifyFeatureDriftPipeline(datasets=[b, c], drift_measures=[], store=store)
    assert p.drift_measures is DRIFT_MEASURES and p.features == b.feature_names and p.store is store
    assert store.drift_measures == {"kept": 1} and (p.dataset1, p.dataset2) == (b, c)
    p.init_steps()
    if isinstance(p.steps[0], Recorder):
        assert p.steps[0].kw == {"datasets": [b, c], "drift_measures": DRIFT_MEASURES, "features": b.feature_names,
                                 "number_of_bins": 10}


@pytest.mark.parametrize("cls, kw, message", [
    (IdentifyFeatureDriftPipeline, {}, "An IdentifyFeatureDriftPipeline object needs a pair of Dataset objects from which to read data."),
    (IdentifyTargetDriftPipeline, {"ignore_lower": True, "ignore_upper": True},
     "An IdentifyTargetDriftPipeline object needs a pair of Dataset objects  from which to read data."),
    (IdentifyTargetDriftPipeline, {"datasets": (1, 2), "ignore_lower": True, "ignore_upper": True}, "Both thresholds cannot be ignored."),
    (IdentifyFeatureDriftPipeline, {"datasets": (1, 2, 3)}, "too many values to unpack (expected 2)"),
])
def test_drift_pipeline_construction_errors(cls, kw, message):
    with pytest.raises(ValueError) as e:
        cls(**kw)
    assert str(e.value) == message


def test_breakpoints_scott_rule():
    rng = np.random.default_rng(4)

    def mk(v):
        return ds(pd.DataFrame({"x": v, "t": rng.integers(0, 2, len(v))}), label="t")
    xb, xc = rng.normal(size=300), rng.normal(1, 2, size=200)
    w = np.r_[xb, xc]
    nb = (w.max() - w.min()) / (3.49 * w.std() / 500 ** 0.3333333333333333)
    expected = w.min() + np.arange(0, nb + 1) * (w.max() - w.min()) / nb
    assert np.allclose(calculate_breakpoints(mk(xb), mk(xc), "x"), expected)
    k = mk(np.full(50, 3.0))
    assert calculate_breakpoints(k, k, name="x").tolist() == [3.0, 3.0]
