"""Planted faults for the drift family: twin data sets, one with drift planted at a known feature (and, for the
root-cause searches, in a known segment), one clean (two samples of one distribution), plus messy variants of each
(missing values, a text category with gaps, an infinite value; and, as users' files bring them, a date column left to
its default kind, a column without any value, a boolean column and a time-zone-aware date). The planted drift is found where it was planted and nowhere else;
the clean twin gives nothing.

The scans run through the snapshot methods a user calls, with their own defaults, so the thresholds and sides the
defaults choose are what is tested. The messy variants run the same scans and pipelines on the same datasets with
an infinite value among the numbers."""
import logging

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core import projects
from quor_lumbrel.core.algorithms import QuorDriftDecisionTreePandas
from quor_lumbrel.core.datasets import SimpleDatasetBuilder
from quor_lumbrel.core.measures import jensen_shannon, kolmogorov_smirnov, psi
from quor_lumbrel.core.pipelines import (IdentifyConceptDriftIssuesRCA, IdentifyConceptDriftPipeline,
                                         IdentifyFeatureDriftIssuesRCA, IdentifyFeatureDriftPipeline,
                                         IdentifyTargetDriftIssuesRCA, IdentifyTargetDriftPipeline)
from quor_lumbrel.core.snapshots.snapshot_scans import (ConceptDriftMetricScan, DistributionChangeMetricScan,
                                                        DriftMetricScan, TargetDriftMetricScan)

ROWS = 3000
SEGMENT = 600  # minimum segment of the root-cause searches: a fifth of the rows


def credit(seed, *, age_shift=0.0, age_shift_in_b=0.0, default_rate_in_c=None, flip_region=False,
           flip_region_when_old=False, messy=False):
    """A small credit table. `age` and `score` are numbers, `region` a text category, `default` the target,
    which follows the region (a: 0.8, b: 0.2, c: 0.5, so half of the rows default)."""
    rng = np.random.default_rng(seed)
    region = rng.choice(["a", "b", "c"], ROWS)
    frame = pd.DataFrame({"age": rng.normal(40, 10, ROWS), "score": rng.normal(650, 50, ROWS), "region": region})
    rate = np.select([region == "a", region == "b"], [0.8, 0.2], 0.5)
    if flip_region:
        rate = 1 - rate
    if flip_region_when_old:
        rate = np.where(frame.age > 40, 1 - rate, rate)
    if default_rate_in_c is not None:
        rate = np.where(region == "c", default_rate_in_c, rate)
    frame["default"] = (rng.random(ROWS) < rate).astype(int)
    frame["age"] += age_shift + age_shift_in_b * (region == "b")
    if messy:
        frame.loc[rng.random(ROWS) < 0.05, "score"] = np.nan
        frame.loc[rng.random(ROWS) < 0.03, "age"] = np.nan
        frame["region"] = frame.region.astype(object)
        frame.loc[rng.random(ROWS) < 0.02, "region"] = np.nan
    if messy == "odd columns":   # as read_csv(parse_dates=...) gives it, and a column nobody filled in
        frame["opened"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 1500, ROWS), unit="D")
        frame["empty"] = np.nan
        # a yes/no column, and dates with a time zone as databases hand them over
        frame["insured"] = rng.random(ROWS) < 0.3
        frame["checked"] = frame.opened.dt.tz_localize("UTC") + pd.to_timedelta(rng.integers(0, 24, ROWS), unit="h")
    return frame


# no mess, gaps and an infinite value, and gaps with date columns (naive and time-zone-aware), an all-missing
# column and a boolean one
MESSES = (False, True, "odd columns")


def dataset(frame):
    return SimpleDatasetBuilder.dataset(features=frame, label="default", cat_col=["region", "default"],
                                        register_creation=False)


# the faults, each with the comparison table that plants it; the base table is always credit(0)
PLANTS = {
    "clean": {},
    "feature drift at age": {"age_shift": 8.0},
    "feature drift at age where region is b": {"age_shift_in_b": 20.0},
    "target drift": {"default_rate_in_c": 0.95},
    "concept drift at region": {"flip_region": True},
    "concept drift at region where age > 40": {"flip_region_when_old": True},
}


@pytest.fixture(scope="module")
def snapshots(module_library):
    """One snapshot per fault and cleanliness: base credit(0), comparison credit(1) with the fault planted."""
    project = projects.open("planted drift")
    out = {}
    for name, plant in PLANTS.items():
        for messy in MESSES:
            base, comparison = dataset(credit(0, messy=messy)), dataset(credit(1, messy=messy, **plant))
            out[name, messy] = project.snapshots.create(name=f"{name} {messy}", dataset=base,
                                                        comparison_dataset=comparison, model=None)
    return out


def infinite(snapshot):
    """The snapshot's pair with one infinite value among the base ages, as a scan reads a snapshot."""
    frame = snapshot.dataset.features.assign(default=np.asarray(snapshot.dataset.target))
    frame.loc[frame.index[5], "age"] = np.inf
    from types import SimpleNamespace
    return SimpleNamespace(name=snapshot.name, dataset=dataset(frame),
                           comparison_dataset=snapshot.comparison_dataset, significant_features=[])


def found(issues):
    return {(row.feature, row.measure.__name__) for row in issues.itertuples()}


def features(issues):
    return set(issues["feature"]) if len(issues) else set()


# ---- whole-data scans through the snapshot methods ------------------------------------------------------

# scan -> (its planted fault, the features where it must be found); its clean twin must give nothing
WHOLE = {
    "scan_drift_metrics": ("feature drift at age", {"age"}),
    "scan_target_drift_metrics": ("target drift", {"default"}),
    "scan_concept_drift_metrics": ("concept drift at region", {"region"}),
    "scan_distribution_change": ("feature drift at age", {"age"}),
}


@pytest.mark.parametrize("messy", MESSES, ids=["tidy", "messy", "odd columns"])
@pytest.mark.parametrize("planted", [True, False], ids=["planted", "clean"])
@pytest.mark.parametrize("scan", list(WHOLE))
def test_whole_data_scans_find_what_was_planted_and_nothing_else(snapshots, scan, planted, messy):
    fault, where = WHOLE[scan]
    segments, issues, aggregates = getattr(snapshots[fault if planted else "clean", messy], scan)()
    assert features(issues) == (where if planted else set())
    if planted and scan in ("scan_drift_metrics", "scan_target_drift_metrics"):
        # every measure reads its own side: the p-value below 0.05, the distances above their bounds
        assert "kolmogorov_smirnov" in {row.measure.__name__ for row in issues.itertuples()}
        for row in issues.itertuples():
            below = row.measure.__name__ == "kolmogorov_smirnov"
            assert row.name.endswith("_below_threshold" if below else "_above_threshold")
            assert (row.measure_value < 0.05) if below else (row.measure_value > row.threshold[1])


def test_the_defaults_read_each_measure_on_its_side(snapshots):
    _, issues, aggregates = snapshots["feature drift at age", False].scan_drift_metrics()
    sides = {(row.measure.__name__, row.name) for row in aggregates.itertuples()}
    assert sides == {("psi", "feature_drift_above_threshold"), ("jensen_shannon", "feature_drift_above_threshold"),
                     ("kolmogorov_smirnov", "feature_drift_below_threshold")}
    assert found(issues) == {("age", "psi"), ("age", "jensen_shannon"), ("age", "kolmogorov_smirnov")}
    # explicit flags apply as given: the lower side of every measure only
    _, issues, _ = snapshots["feature drift at age", False].scan_drift_metrics(ignore_lower_threshold=False,
                                                                               ignore_upper_threshold=True)
    assert {row.measure.__name__ for row in issues.itertuples()} <= {"kolmogorov_smirnov", "psi", "jensen_shannon"}
    assert all(row.name == "feature_drift_below_threshold" for row in issues.itertuples())


def with_clean_twins(*planted):
    """(class, fault, feature) of each planted fault, each followed by its clean twin (no feature)."""
    return [case for cls, fault, feature in planted for case in ((cls, fault, feature), (cls, "clean", None))]


@pytest.mark.parametrize("scan, fault, feature", with_clean_twins(
    (DriftMetricScan, "feature drift at age", "age"), (TargetDriftMetricScan, "target drift", "default"),
    (ConceptDriftMetricScan, "concept drift at region", "region")))
def test_an_infinite_value_leaves_the_answer_for_the_other_columns(snapshots, scan, fault, feature, caplog):
    snapshot = infinite(snapshots[fault, True])
    with caplog.at_level(logging.WARNING):
        result = scan.execute(snapshot=snapshot)
    assert {i.feature for i in result.issues} == ({feature} if feature else set())


def test_missing_values_are_left_out_never_drift(snapshots, caplog):
    # an all-missing column, a constant one, one near the float limit, and gaps in `score`
    rng = np.random.default_rng(3)
    base = credit(0).assign(empty=np.nan, constant=1.0, huge=rng.normal(1, 0.1, ROWS) * 1e300)
    comparison = credit(1).assign(empty=np.nan, constant=1.0, huge=rng.normal(1, 0.1, ROWS) * 1e300)
    base.loc[::7, "score"] = np.nan
    comparison.loc[1::5, "score"] = np.nan
    snapshot = projects.open("planted drift").snapshots.create(
        name="gaps", dataset=dataset(base), comparison_dataset=dataset(comparison), model=None)
    with caplog.at_level(logging.WARNING):
        _, issues, _ = snapshot.scan_drift_metrics()
        _, changed, _ = snapshot.scan_distribution_change()
    assert len(issues) == 0 and len(changed) == 0
    said = " ".join(caplog.messages)
    assert "of feature 'empty' not computed" in said and "of feature 'constant' not computed" in said
    assert "of feature 'score'" not in said and "of feature 'huge'" not in said  # the values present are tested


# ---- root-cause searches through the snapshot methods -------------------------------------------------

# scan -> (its planted fault, the feature searched, text every segment rule of a finding holds, minimum size).
# A drift inside a segment also changes how the segment's own feature is spread within the other features'
# segments, so the planted twin is searched for the planted feature; the clean twin for every feature.
RCA = {
    "scan_drift_metrics_rca": ("feature drift at age where region is b", "age", '`region`  == "b"', SEGMENT),
    "scan_target_drift_metrics_rca": ("target drift", "default", '`region`  == "c"', SEGMENT),
    "scan_concept_drift_metrics_rca": ("concept drift at region where age > 40", "region", "`age` >", 1200),
}


def search(scan, planted, size_name):
    """The search's arguments: the planted twin's most granular findings for the planted feature (the target
    search has one feature), the clean twin with every feature."""
    _, feature, _, size = RCA[scan]
    out = {size_name: size}
    if planted:
        out["find_most_granular"] = True
        if scan != "scan_target_drift_metrics_rca":
            out["features"] = [feature]
    return out


@pytest.mark.parametrize("messy", MESSES, ids=["tidy", "messy", "odd columns"])
@pytest.mark.parametrize("planted", [True, False], ids=["planted", "clean"])
@pytest.mark.parametrize("scan", list(RCA))
def test_root_cause_searches_find_the_planted_segment(snapshots, scan, planted, messy):
    fault, feature, rule, _ = RCA[scan]
    snapshot = snapshots[fault if planted else "clean", messy]
    segments, issues, aggregates = getattr(snapshot, scan)(**search(scan, planted, "minimum_segment_size"))
    if not planted:
        assert len(issues) == 0
        return
    assert features(issues) == {feature}
    rules = dict(zip(segments["name"], segments["business_rule"]))
    # the most granular findings lie in the planted segment (the whole data, "all", drifted with it)
    assert any(rule in rules[s] for s in issues["segment"])
    if scan == "scan_concept_drift_metrics_rca":
        return  # half of the rows changed: the other features' segments hold some of them too
    assert all(rule in rules[s] or rules[s] == "all" for s in issues["segment"])
    # each reported value is the measure called on the segment's own rows
    base = snapshot.dataset.features.assign(default=np.asarray(snapshot.dataset.target))
    comparison = snapshot.comparison_dataset.features.assign(default=np.asarray(snapshot.comparison_dataset.target))
    for row in issues.itertuples():
        rule_of = rules[row.segment]
        b, c = (base, comparison) if rule_of == "all" else (base.query(rule_of), comparison.query(rule_of))
        categorical = feature == "default"
        assert row.measure(b[feature], c[feature], is_categorical=categorical).value == pytest.approx(
            row.measure_value, rel=1e-12, abs=0)


@pytest.mark.parametrize("measure", [psi, jensen_shannon, kolmogorov_smirnov])
def test_segment_scores_equal_the_measure_on_the_segment_rows(measure):
    # The lead's case: two samples of one distribution, where psi of a 200-row segment came out 0.378 with bins
    # drawn over all rows while the measure of the segment's rows is small. Every node of a search is compared.
    rng = np.random.default_rng(5)
    x = pd.DataFrame({"age": rng.normal(40, 10, 2000), "score": rng.normal(650, 50, 2000),
                      "region": rng.choice(["a", "b", "c"], 2000)})
    y = pd.DataFrame({"age": rng.normal(40, 10, 2000), "score": rng.normal(650, 50, 2000),
                      "region": rng.choice(["a", "b", "c"], 2000)})
    x.loc[rng.random(2000) < 0.05, "age"] = np.nan
    tree = QuorDriftDecisionTreePandas(x, y, "age", measure=measure, continuous=["age", "score"],
                                       categorical=["region"], min_samples=200, threshold=10.0, is_categorical=False,
                                       breakpoints=None, max_tree_depth=3)
    tree.build_decision_tree()
    assert len(tree.nodes) > 5
    for node in tree.nodes:
        xs, ys = x.age[np.asarray(node.x_mask, bool)], y.age[np.asarray(node.y_mask, bool)]
        assert node.score == pytest.approx(measure(xs, ys, is_categorical=False).value, rel=1e-12, abs=0)


@pytest.mark.parametrize("planted", [True, False], ids=["planted", "clean"])
@pytest.mark.parametrize("pipeline, scan", [(IdentifyFeatureDriftIssuesRCA, "scan_drift_metrics_rca"),
                                            (IdentifyTargetDriftIssuesRCA, "scan_target_drift_metrics_rca"),
                                            (IdentifyConceptDriftIssuesRCA, "scan_concept_drift_metrics_rca")])
def test_root_cause_searches_with_an_infinite_value(snapshots, pipeline, scan, planted):
    fault, feature, _, _ = RCA[scan]
    snapshot = infinite(snapshots[fault if planted else "clean", True])
    p = pipeline(base_dataset=snapshot.dataset, comparison_dataset=snapshot.comparison_dataset,
                 **search(scan, planted, "min_segment_size"))
    p.run()
    assert {i.feature for i in p.get_issues_output()} == ({feature} if planted else set())


# ---- whole-data pipelines ---------------------------------------------------------------------------------

@pytest.mark.parametrize("pipeline, fault, feature", with_clean_twins(
    (IdentifyFeatureDriftPipeline, "feature drift at age", "age"),
    (IdentifyTargetDriftPipeline, "target drift", "default"),
    (IdentifyConceptDriftPipeline, "concept drift at region", "region")))
@pytest.mark.parametrize("messy", MESSES, ids=["tidy", "messy", "odd columns"])
def test_whole_data_pipelines(snapshots, pipeline, fault, feature, messy):
    snapshot = snapshots[fault, messy]
    p = pipeline(datasets=(snapshot.dataset, snapshot.comparison_dataset))
    p.run()
    issues = p.get_issues_output()
    if pipeline is IdentifyTargetDriftPipeline:
        assert bool(issues) is (feature is not None)
    else:
        assert {i.feature for i in issues} == ({feature} if feature else set())
    for i in issues:
        if i.measure is kolmogorov_smirnov:
            assert i.name.endswith("_below_threshold") and i.measure_value < 0.05


@pytest.mark.parametrize("pipeline", [IdentifyFeatureDriftPipeline, IdentifyTargetDriftPipeline])
def test_identical_data_is_no_drift(snapshots, pipeline):
    same = snapshots["clean", False].dataset
    p = pipeline(datasets=(same, same))
    p.run()
    assert p.get_issues_output() == []
