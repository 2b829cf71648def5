import inspect
import math
from types import SimpleNamespace as N

import numpy as np
import pandas as pd
import pytest
import scipy.stats as st

from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from quor_lumbrel.core.snapshots.snapshot_scans import leakage_scans as L
from quor_lumbrel.core.snapshots.snapshot_scans.leakage_scans import DemographicLeakageScan as DL
from quor_lumbrel.core.snapshots.snapshot_scans.leakage_scans import TargetLeakageScan as TL
from quor_lumbrel.core.snapshots.types import SnapshotScanType as T


@pytest.fixture(scope="module")
def leaky():
    r = np.random.default_rng(0)
    t = r.normal(size=300)
    df = pd.DataFrame({"x": -t + r.normal(scale=.01, size=300), "z": r.normal(size=300),
                       "g": r.choice(list("pqr"), 300), "h": r.integers(0, 2, 300), "t": t})
    ds = SimpleDatasetBuilder.dataset(features=df, label="t", register_creation=False, cat_col=["g", "h"],
                                      cont_col=["x", "z"])
    return N(name="s", dataset=ds, comparison_dataset=None, significant_features=[])


def test_target_leakage_flags_the_copied_feature(leaky):
    ds = leaky.dataset
    r = TL.execute(snapshot=leaky)
    [i] = r.issues
    assert (i.name, i.feature, tuple(i.threshold)) == ("target_leakage_issue", "x", (0.0, 0.9))
    assert math.isclose(i.measure_value, st.pearsonr(ds.target_training, ds.feature_training("x")).statistic)
    kind = {"x": "pearsons", "z": "pearsons", "g": "rankbiserial", "h": "pointbiserial"}
    assert [ag.measure.__name__ for ag in r.aggregate_issues] == list(dict.fromkeys(kind[f] for f in ds.feature_names))
    r0 = TL.execute(snapshot=leaky, issue_storage_limit=0)
    assert r0.issues == [] and sum(ag.issues_found for ag in r0.aggregate_issues) == 1
    assert TL.get_scan_type() is DL.get_scan_type() is T.LEAKAGE_SOURCES
    assert not inspect.isabstract(TL) and inspect.isabstract(L.AbstractSnapshotLeakageScan)
    assert TL.get_scan_parameters()["leakage_thresholds"] == 0.9


@pytest.mark.parametrize("cls, kw, exc, msg", [
    (TL, {"continuous_continuous_measure": "Pearsons"}, ValueError,
     'Unable to find continuous/continuous correlation measure "Pearsons"'),
    (DL, {"binary_continuous_measure": "nope"}, TypeError, "No demographic data present in snapshot dataset."),
    (TL, {"unknown": 1}, TypeError, "TargetLeakageScan.execute() got an unexpected keyword argument 'unknown'"),
])
def test_leakage_errors(leaky, cls, kw, exc, msg):
    with pytest.raises(exc) as e:
        cls.execute(snapshot=leaky, **kw)
    assert str(e.value) == msg


def test_measure_choice_and_argument_order(leaky):
    seen = []

    def spy(tag):
        def f(x, y):
            seen.append((tag, x.name if hasattr(x, "name") else None))
            return (tag, 0.5)
        return f
    out = L.calculate_feature_target_correlation_measures(
        snapshot=leaky, measures=(spy("cc"), spy("kk"), spy("kc"), spy("bc")), is_target_binary=False)
    assert {f: v[0] for f, v in out.items()} == {"x": "cc", "z": "cc", "g": "kc", "h": "bc"}
    with pytest.raises(TypeError, match="The snapshot dataset has no demographic data."):
        L.calculate_feature_protected_correlation_measures(snapshot=leaky, measures=(spy("a"),) * 4)



def _text_binary_cases():
    r = np.random.default_rng(3)
    t = r.normal(size=200)
    side = np.where(t > 0, "yes", "no")
    noisy = np.where(r.random(200) < 0.05, np.where(side == "yes", "no", "yes"), side)  # almost the target's sign
    feature = SimpleDatasetBuilder.dataset(features=pd.DataFrame({"h": noisy, "t": t}), label="t",
                                           register_creation=False, cat_col=["h"])
    target = SimpleDatasetBuilder.dataset(features=pd.DataFrame({"x": t, "t": side}), label="t",
                                          register_creation=False, cont_col=["x"])
    # (dataset, calculation, keywords, feature, the two-valued training column, the other training column)
    return {
        "text-feature": (feature, L.calculate_feature_target_correlation_measures, {"is_target_binary": False}, "h",
                         lambda d: d.feature_training("h"), lambda d: d.target_training),
        "text-target": (target, L.calculate_feature_target_correlation_measures, {"is_target_binary": True}, "x",
                        lambda d: d.target_training, lambda d: d.feature_training("x")),
    }


@pytest.mark.parametrize("case", ["text-feature", "text-target"])
def test_binary_text_columns_are_measured_as_zero_one(case):
    """Two-valued text columns reach the binary/continuous measure as 0/1 in sorted order instead of crashing it."""
    ds, calculate, kw, feature, two_valued, other = _text_binary_cases()[case]
    measures = L.AbstractSnapshotLeakageScan.validate_correlation_measures(
        "pearsons", "cramersv", "rankbiserial", "pointbiserial")
    name, value = calculate(snapshot=N(name="s", dataset=ds), measures=measures, **kw)[feature]
    want = st.pointbiserialr((two_valued(ds) == "yes").astype(float), other(ds)).statistic   # "no" < "yes"
    assert name == "pointbiserial" and value > 0.5 and math.isclose(value, want)
