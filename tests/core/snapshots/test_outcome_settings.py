"""Fairness and accuracy settings that name values the data does not hold: a
protected value or an outcome label that matches no row is refused, naming the
parameter, the value and the values present (a typo would otherwise read as a
clean result: every figure NaN, tested and nothing found); a group the data
holds but the validation part does not is told in a warning."""
import logging

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core import projects
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import BiasDatasetBuilder
from quor_lumbrel.core.metrics.bias import demographic_parity
from quor_lumbrel.core.pipelines import AccuracyMetricsScanPipeline, BiasMetricsScanPipeline
from quor_lumbrel.core.snapshots.snapshot_scans.bias_metrics_scans import BiasMetricScan

RIGHT = BiasParams("colour", "White", "Black", "Yes", "No")


def people(rows=800, seed=0):
    """White rows are predicted "Yes" more often: a demographic-parity gap."""
    rng = np.random.default_rng(seed)
    colour = rng.choice(["White", "Black"], rows)
    score = rng.normal(size=rows) + np.where(colour == "White", .3, 0)
    return pd.DataFrame({"a": score, "b": rng.normal(size=rows), "colour": colour,
                         "y": np.where(score + rng.normal(0, .5, rows) > 0, "Yes", "No"),
                         "p": np.where(score > 0, "Yes", "No")})


@pytest.fixture(scope="module")
def project(module_library):
    return projects.open("outcome settings")


@pytest.fixture(scope="module")
def dataset():
    return BiasDatasetBuilder.dataset(people(), label="y", prediction="p", bias_params=RIGHT, register_creation=False)


BIAS_SCANS = {
    "bias_metrics": lambda s: s.scan_bias_metrics(thresholds={}),
    "bias_metrics_rca": lambda s: s.scan_bias_metrics_rca(minimum_segment_size=40),
    "bias_sources": lambda s: s.scan_bias_sources(nr_groups=2),
}
ACCURACY_SCANS = {
    "accuracy_metrics": lambda s: s.scan_accuracy_metrics(),
    "accuracy_metrics_rca": lambda s: s.scan_accuracy_metrics_rca(minimum_segment_size=40),
}
WRONG_GROUPS = [
    (BiasParams("colour", "white", "Black", "Yes", "No"), "privileged 'white'"),
    (BiasParams("colour", "White", ["Black", "black"], "Yes", "No"), "unprivileged 'black'"),
]
GROUP_VALUES = " matches no value of the protected column 'colour'; the values present are ['Black', 'White']."
WRONG_LABELS = [
    (BiasParams("colour", "White", "Black", "yes", "no"), "positive_outcome_label 'yes'"),
    (BiasParams("colour", "White", "Black", 1, 0), "positive_outcome_label 1"),
    (BiasParams("colour", "White", "Black", "Yes", "no"), "negative_outcome_label 'no'"),
]
LABEL_VALUES = " matches no value of the target 'y'; the values present are ['No', 'Yes']."


# The accuracy scans read the outcome labels only.
CASES = [(scan, *case) for scan in BIAS_SCANS for case in WRONG_GROUPS + WRONG_LABELS] + \
        [(scan, *case) for scan in ACCURACY_SCANS for case in WRONG_LABELS]


@pytest.mark.parametrize("scan, params, named", CASES)
def test_a_setting_that_matches_no_row_is_an_error_naming_it(project, dataset, scan, params, named):
    snapshot = project.snapshots.create(name=f"{scan}-{named}", dataset=dataset, model=None, bias_params=params)
    with pytest.raises(ValueError) as refused:
        {**BIAS_SCANS, **ACCURACY_SCANS}[scan](snapshot)
    assert str(refused.value) == named + (GROUP_VALUES if "privileged" in named else LABEL_VALUES)


@pytest.mark.parametrize("labels, named", [((1, 0), "positive_outcome_label 1"), (("Yes", "no"), "negative_outcome_label 'no'")])
def test_the_accuracy_scans_own_outcome_labels_are_checked_too(project, dataset, labels, named):
    snapshot = project.snapshots.create(name=f"accuracy-{labels}", dataset=dataset, model=None)
    with pytest.raises(ValueError, match="^" + named + LABEL_VALUES.replace("[", r"\[").replace("]", r"\]").replace(".", r"\.")):
        snapshot.scan_accuracy_metrics(positive_outcome_label=labels[0], negative_outcome_label=labels[1])
    with pytest.raises(ValueError, match="^" + named):
        snapshot.scan_accuracy_metrics_rca(positive_outcome_class=labels[0], negative_outcome_class=labels[1],
                                           minimum_segment_size=40)
    assert len(snapshot.scan_accuracy_metrics(positive_outcome_label="Yes", negative_outcome_label="No")[2]) == 3


@pytest.mark.parametrize("pipeline", [AccuracyMetricsScanPipeline, BiasMetricsScanPipeline])
def test_the_metric_scan_pipelines_refuse_them_before_running(dataset, pipeline):
    with pytest.raises(ValueError, match="^positive_outcome_label 1 matches no value of the target 'y'"):
        pipeline(dataset=dataset, model=None, bias_params=BiasParams("colour", "White", "Black", 1, 0))


def test_the_right_settings_give_the_gap_on_the_validation_rows(project, dataset):
    """The oracle: the share predicted "Yes" among White rows minus that among Black rows."""
    colour = np.asarray(dataset.protected_validation)
    yes = np.asarray(dataset.prediction_validation) == "Yes"
    gap = abs(yes[colour == "White"].mean() - yes[colour == "Black"].mean())
    snapshot = project.snapshots.create(name="right", dataset=dataset, model=None, bias_params=RIGHT)
    values = BiasMetricScan.calculate_metrics(snapshot=snapshot, bias_params=RIGHT,
                                              bias_metric_functions=[demographic_parity])
    assert values["demographic_parity"] == pytest.approx(gap) and gap > .05
    segments, issues, aggregates = snapshot.scan_bias_metrics(thresholds={"demographic_parity": (0.0, 0.05)})
    assert list(issues["name"]) == ["demographic_parity_above_threshold"]


@pytest.mark.parametrize("extra, other", [(7, 0), ("Other", "Black")], ids=["numbers", "text"])
def test_a_group_without_validation_rows_is_told_in_a_warning(project, extra, other, caplog):
    """The privileged group is in the data, but only in the training part: its figures
    are NaN, counted as tested without an issue, and the warning says why."""
    frame = people()
    if extra == 7:
        frame["colour"] = np.where(frame.colour == "White", 1, 0)
    frame.loc[:9, "colour"] = extra
    train, valid, test = frame.iloc[:500], frame.iloc[500:700], frame.iloc[700:]
    params = BiasParams("colour", extra, other, "Yes", "No")
    ds = BiasDatasetBuilder.from_split_dataframes(train, valid, test, target_feature="y", prediction_feature="p",
                                                  protected_feature="colour").build()
    snapshot = project.snapshots.create(name=f"absent-{extra}", dataset=ds, model=None, bias_params=params)
    with caplog.at_level(logging.WARNING):
        segments, issues, aggregates = snapshot.scan_bias_metrics(thresholds={})
    told = [r.getMessage() for r in caplog.records if "no rows in the validation part" in r.getMessage()]
    assert told == [f"privileged {extra!r} has no rows in the validation part: the figures of that group there are "
                    "undefined (NaN)."]
    assert len(aggregates) and set(aggregates["total_issues_tested"]) == {1} and issues.empty
