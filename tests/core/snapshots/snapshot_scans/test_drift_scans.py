import logging
import math
from types import SimpleNamespace as N

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import quor_lumbrel.core.calculation_handlers as CH
from quor_lumbrel.core.datasets.builders.simple_dataset_builder import SimpleDatasetBuilder
from quor_lumbrel.core.datasets.utils import calculate_histogram_bin_breakpoints as bp
from quor_lumbrel.core.measures import DRIFT_MEASURES as DM
from quor_lumbrel.core.snapshots.snapshot_scans import drift_metrics_scan as D
from quor_lumbrel.core.snapshots.snapshot_scans.drift_metrics_scan import DriftMetricScan as DS
from quor_lumbrel.core.snapshots.snapshot_scans.drift_metrics_scan import TargetDriftMetricScan as TS
from quor_lumbrel.core.snapshots.types import SnapshotScanType as T


def mk(df, **k):
    return SimpleDatasetBuilder.dataset(features=df, label="t", register_creation=False, **k)


@pytest.fixture(scope="module")
def drifted():
    r = np.random.default_rng(0)
    n = 400
    a = r.normal(size=n)
    bd = mk(pd.DataFrame({"b": r.normal(size=n), "a": a, "c": r.normal(size=n), "t": r.normal(size=n)}),
            cont_col=["b", "a", "c"])
    cd = mk(pd.DataFrame({"c": r.normal(3, 1, n), "a": a, "d": r.normal(size=n), "t": r.normal(2, 1, n)}),
            cont_col=["c", "a", "d"])
    return N(name="s", dataset=bd, comparison_dataset=cd, significant_features=[])


def test_thresholds_and_aggregates():
    f = D.calculate_threshold_from_value
    assert f(ameasure_value=0.2, ameasure_name="psi", ignore_thresholds=(True, False)) == (0.2, 1.0, (0.5, 1.0))
    assert f(ameasure_value=3.0, ameasure_name="psi", ignore_thresholds=(False, True)) == (0.5, 3.0, (0.5, 1.0))
    assert f(ameasure_value=0.7, ameasure_name="psi", threshold_lookup={"psi": (0.0, 0.1)}) == (0.0, 0.1, (0.0, 0.1))
    a = D.create_issue_aggregate_dict(drift_measures=list(DM), prefix="target_drift")
    assert list(a)[:2] == ["target_drift_(psi)_below_threshold", "target_drift_(psi)_above_threshold"] and len(a) == 6
    assert a["target_drift_(psi)_above_threshold"].name == "target_drift_above_threshold"
    assert a["target_drift_(psi)_above_threshold"].measure is DM[0]
    assert D.create_issue_aggregate_dict(drift_measures=list(DM), ignore_thresholds=(True, True)) == {}
    assert list(D.create_issue_aggregate_dict(drift_measures=DM[:1], ignore_thresholds=(True, False))) == [
        "feature_drift_(psi)_above_threshold"]


def test_defaults_flag_real_drift_with_every_measure(drifted):
    r = DS.execute(snapshot=drifted)
    assert [(g.name, g.tags) for g in r.segments] == [("all", {"psi", "jensen_shannon", "kolmogorov_smirnov"})]
    assert r.metrics == {} and all(x.total_issues_tested == 2 for x in r.aggregate_issues)
    assert {i.feature for i in r.issues} == {"c"}
    assert {i.measure for i in r.issues} == set(DM)        # every measure sees the shift of "c"
    ks = next(i for i in r.issues if i.measure is DM[2])
    assert ks.name == "feature_drift_below_threshold" and ks.measure_value < 0.05
    psi = next(i for i in r.issues if i.measure is DM[0])
    assert math.isclose(psi.measure_value, DM[0](drifted.dataset.feature("c"), drifted.comparison_dataset.feature("c"),
                                                 is_categorical=False,
                                                 breakpoints=bp(base_dataset=drifted.dataset,
                                                                comparison_dataset=drifted.comparison_dataset,
                                                                feature_name="c")).value)


def test_explicit_thresholds_and_flags(drifted):
    r = DS.execute(snapshot=drifted, drift_measures=["kolmogorov_smirnov"], thresholds={"kolmogorov_smirnov": (0.05, 1.0)},
                   ignore_lower_threshold=False, ignore_upper_threshold=False)
    assert [(x.name, x.feature) for x in r.issues] == [("feature_drift_below_threshold", "c")]
    assert [(x.total_issues_tested, x.issues_found) for x in r.aggregate_issues] == [(2, 1), (2, 0)]
    assert math.isclose(r.issues[0].measure_value,
                        stats.ks_2samp(drifted.dataset.feature("c"), drifted.comparison_dataset.feature("c")).pvalue)
    r = DS.execute(snapshot=drifted, ignore_lower_threshold=True, ignore_upper_threshold=True)
    assert r.issues == [] and r.aggregate_issues == []
    r = DS.execute(snapshot=drifted, issue_storage_limit=0)
    assert r.issues == [] and sum(a.issues_found for a in r.aggregate_issues) == 3


@pytest.mark.parametrize("kw, msg", [
    ({"features": []}, "Cannot run feature drift as the datasets  have no features in common present in  specified feature list."),
    ({"drift_measures": ["x"]}, "No appplicable drift measures available."),
    ({"features": ["b"]}, '"b" not present in both snapshot datasets.'),
])
def test_drift_errors(drifted, kw, msg):
    with pytest.raises(ValueError) as e:
        DS.execute(snapshot=drifted, **kw)
    assert str(e.value) == msg


def test_significant_features_and_calculation(drifted):
    s = N(**{**vars(drifted), "significant_features": ["c"]})
    assert {i.feature for i in DS.execute(snapshot=s).issues} == {"c"}
    seen = []
    spy = lambda a, b, **k: (seen.append(k), N(name="spy", value=1.0))[1]  # noqa: E731
    spy.__name__ = "spy"
    out = D.calculate_drift_measures(snapshot=drifted, features=["a", "c", "a"], drift_functions=[spy],
                                     log=logging.getLogger("x"), extra=7)
    assert list(out) == ["a", "c"] and seen[0]["extra"] == 7 and seen[0]["is_categorical"] is False
    assert list(seen[0]["breakpoints"]) == list(bp(base_dataset=drifted.dataset,
                                                   comparison_dataset=drifted.comparison_dataset, feature_name="a"))


def test_share_measures_bin_each_feature_once_with_the_samples_calculator(drifted, keep):
    keep(CH.HISTOGRAM_CALCULATION_HANDLERS)
    calls = []

    def calculator(a, b, **kw):
        calls.append(kw)
        return CH.default_histogram_handler(a, b, **kw)

    CH.register_histogram_handler(pd.Series, calculator)
    out = D.calculate_drift_measures(snapshot=drifted, features=["a", "c"], drift_functions=list(DM),
                                     log=logging.getLogger("x"), number_of_bins=7)
    assert len(calls) == 2 and calls[0]["number_of_bins"] == 7 and calls[0]["is_categorical"] is False
    for f in ("a", "c"):
        a, b = drifted.dataset.feature(f), drifted.comparison_dataset.feature(f)
        edges = bp(base_dataset=drifted.dataset, comparison_dataset=drifted.comparison_dataset, feature_name=f)
        for m in DM:
            assert out[f][m.__name__] == m(a, b, is_categorical=False, breakpoints=edges, number_of_bins=7)


def test_target_drift(drifted):
    r = TS.execute(snapshot=drifted)
    assert {i.feature for i in r.issues} == {"t"} and {i.name for i in r.issues} >= {"target_drift_above_threshold"}
    assert TS.get_scan_type() is T.DRIFT_METRICS and TS.get_scan_parameters() == DS.get_scan_parameters()
    same = N(**{**vars(drifted), "comparison_dataset": drifted.dataset})
    assert TS.execute(snapshot=same).issues == []
    with pytest.raises(ValueError, match="requires a snapshot with a dataset"):
        TS.execute(snapshot=N(name="s", dataset=drifted.dataset, comparison_dataset=None, significant_features=[]))


@pytest.mark.parametrize("value", [float("nan"), None, np.float64("nan")])
@pytest.mark.parametrize("ignore", [(False, True), (False, False), (True, False)])
def test_a_value_not_computed_is_logged_never_a_finding(value, ignore, caplog):
    measured = N(name="psi", value=value)
    with caplog.at_level(logging.WARNING, logger=DS.log.name):
        r = DS.test_metrics(drift_measures=DM[:1], calculated_measures={"x": {"psi": measured}}, ignore_thresholds=ignore)
    assert r.issues == [] and all(a.total_issues_tested == 0 for a in r.aggregate_issues)
    assert any("psi of feature 'x' not computed" in m for m in caplog.messages)


@pytest.fixture(scope="module")
def flipped():
    r = np.random.default_rng(1)
    x, z = r.normal(size=400), r.normal(size=400)
    bd = mk(pd.DataFrame({"x": x, "z": z, "t": np.where(x > 0, "p", "q")}), cont_col=["x", "z"])
    cd = mk(pd.DataFrame({"x": x, "z": z, "t": np.where(x < 0, "p", "q")}), cont_col=["x", "z"])
    return N(name="s", dataset=bd, comparison_dataset=cd, significant_features=[])


def test_concept_drift_values_are_the_max_over_classes(flipped):
    from quor_lumbrel.core.datasets.utils import calculate_conditional_probs
    from quor_lumbrel.core.measures import CONCEPT_DRIFT_MEASURES as CM
    from quor_lumbrel.core.snapshots.snapshot_scans import concept_drift_metrics_scan as C
    v = C.calculate_concept_drift_measures(snapshot=flipped, drift_functions=list(CM), log=logging.getLogger("x"))
    assert math.isinf(v["x"]["kl_divergence"])
    assert math.isclose(v["x"]["jensen_shannon_distance"], math.sqrt(math.log(2)))
    bm, cm = calculate_conditional_probs(flipped.dataset, flipped.comparison_dataset, number_of_bins=10)["z"]
    cols = [stats.entropy(bm[:, i], cm[:, i]) for i in range(bm.shape[1])]
    assert math.isclose(v["z"]["kl_divergence"], max([cols[0]] + [0.0 if math.isnan(c) else c for c in cols[1:]]))
    r = C.ConceptDriftMetricScan.execute(snapshot=flipped)
    found = {(i.feature, i.measure) for i in r.issues}
    assert (("x", CM[1]) in found and ("x", CM[2]) in found) and not any(f == "z" for f, _ in found)
    assert [i.name for i in r.issues][0] == "concept_drift_above_threshold"
    assert C.ConceptDriftMetricScan.get_scan_type() is T.DRIFT_METRICS
    r = C.ConceptDriftMetricScan.execute(snapshot=flipped, thresholds={"kl_divergence": (0.0, math.inf)},
                                         concept_drift_measures=["kl_divergence"], issue_storage_limit=0)
    assert r.issues == [] and [(a.total_issues_tested, a.issues_found) for a in r.aggregate_issues] == [(2, 0)]
    with pytest.raises(ValueError, match="No appplicable concept drift measures available."):
        C.ConceptDriftMetricScan.execute(snapshot=flipped, concept_drift_measures=[])


def test_builtin_concept_measures_equal_the_registered_ones(flipped):
    """The in-place computation of the registered measures gives what calling them gives."""
    from quor_lumbrel.core.measures import CONCEPT_DRIFT_MEASURES as CM
    from quor_lumbrel.core.snapshots.snapshot_scans import concept_drift_metrics_scan as C
    r = np.random.default_rng(5)
    t = r.choice(list("abc"), 600)
    bd = mk(pd.DataFrame({"x": r.normal(size=600), "g": r.choice(list("uvw"), 600), "t": t}), cont_col=["x"],
            cat_col=["g"])
    cd = mk(pd.DataFrame({"x": r.normal(size=600), "g": r.choice(list("uvz"), 600), "t": np.where(t == "c", "a", t)}),
            cont_col=["x"], cat_col=["g"])
    s = N(name="s", dataset=bd, comparison_dataset=cd, significant_features=[])
    wrapped = [lambda a, b, f=f: f(a, b) for f in CM]   # not the registered objects: the generic path
    for w, f in zip(wrapped, CM):
        w.__name__ = f.__name__
    log = logging.getLogger("x")
    fast = C.calculate_concept_drift_measures(snapshot=s, drift_functions=list(CM), log=log)
    slow = C.calculate_concept_drift_measures(snapshot=s, drift_functions=wrapped, log=log)
    for feature in fast:
        for name in fast[feature]:
            a, b = fast[feature][name], slow[feature][name]
            assert (math.isinf(a) and math.isinf(b)) or math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-12), (feature, name)


def test_target_class_missing_from_one_dataset_keeps_classes_aligned():
    from quor_lumbrel.core.snapshots.snapshot_scans.concept_drift_metrics_scan import ConceptDriftMetricScan as CS
    g = list("uv") * 50
    bd = mk(pd.DataFrame({"g": g, "t": ["a", "b", "c", "c"] * 25}), cat_col=["g"])
    cd = mk(pd.DataFrame({"g": g, "t": ["a", "c"] * 50}), cat_col=["g"])   # no "b" at all
    r = CS.execute(snapshot=N(name="s", dataset=bd, comparison_dataset=cd, significant_features=[]),
                   concept_drift_measures=["jensen_shannon_distance"])
    [i] = r.issues
    # u: (a .5, b 0, c .5) against (a 1, c 0); v: (b .5, c .5) against (c 1): both shift, none misread
    p, q = np.array([.5, 0, .5]), np.array([1.0, 0, 0])
    from scipy.spatial.distance import jensenshannon
    v = max(jensenshannon(p, q), jensenshannon(np.array([0, .5, .5]), np.array([0, 0, 1.0])))
    assert i.feature == "g" and math.isclose(i.measure_value, v)


def test_categorical_text_feature_drift_is_flagged_and_identical_data_is_not():
    r = np.random.default_rng(1)
    n = 200
    x = r.normal(size=n)  # the numeric feature does not move

    def frame(p):
        return mk(pd.DataFrame({"x": x, "c": r.choice(["a", "b", "c"], n, p=p), "t": r.normal(size=n)}),
                  cont_col=["x"], cat_col=["c"])

    base, shifted = frame([1 / 3] * 3), frame([0.8, 0.1, 0.1])
    got = DS.execute(snapshot=N(name="s", dataset=base, comparison_dataset=shifted, significant_features=[]))
    assert {i.feature for i in got.issues} == {"c"}
    assert {i.measure for i in got.issues} == set(DM)
    ks = next(i for i in got.issues if i.measure is DM[2])
    # the test compares the order of the categories only, as on their ranks
    codes = {"a": 0, "b": 1, "c": 2}
    assert math.isclose(ks.measure_value, stats.ks_2samp(base.feature("c").map(codes),
                                                         shifted.feature("c").map(codes)).pvalue)
    same = DS.execute(snapshot=N(name="s", dataset=base, comparison_dataset=base, significant_features=[]))
    assert same.issues == [] and all(a.issues_found == 0 for a in same.aggregate_issues)


@pytest.mark.parametrize("a, b", [
    (pd.Series(list("abca"), dtype="category"), pd.Series(list("ccab"), dtype="category")),
    (np.array(list("abca"), dtype=object), np.array(list("ccab"), dtype=object)),
    (pd.Series(list("abca")), pd.Series(list("ccab"))),
])
def test_kolmogorov_smirnov_on_text_uses_the_order_of_the_values(a, b):
    want = stats.ks_2samp([0, 1, 2, 0], [2, 2, 0, 1]).pvalue
    assert math.isclose(DM[2](a, b).value, want)
