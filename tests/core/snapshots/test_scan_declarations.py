"""Every scan method of a snapshot against its declared defaults.

Called with no optional argument, a scan method runs with exactly the
defaults its signature shows: the parameters stored with the run equal them,
and a method that runs a scan class hands the class the same values. A scan
class called alone runs with the defaults of its own ``execute``, and reports
them through ``get_scan_parameters``. Where a method passes another default
than its scan class, or a scan reports another value than it runs with, the
difference is listed here, so a default cannot drift between two places
unnoticed.

One library database and one snapshot (a bias dataset with a comparison
dataset, a model and bias parameters, so that every scan can run) serve the
module."""
import inspect

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.core import config as config_module
from quor_lumbrel.core import projects
from quor_lumbrel.core.biasparams import BiasParams
from quor_lumbrel.core.datasets import BiasDatasetBuilder
from quor_lumbrel.core.db.models import Scan as ScanRecord
from quor_lumbrel.core.db.models import session as session_module
from quor_lumbrel.core.models import DefaultLogisticRegression
from quor_lumbrel.core.snapshots import Snapshot
from quor_lumbrel.core.snapshots import snapshot_scans

BP = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
REQUIRED = object()   # stands for "no default" in the tables below

# Snapshot method -> the scan class it runs (None: it runs pipelines itself).
METHODS = {
    "scan_accuracy_metrics": "AccuracyMetricScan",
    "scan_bias_metrics": "BiasMetricScan",
    "scan_drift_metrics": "DriftMetricScan",
    "scan_target_drift_metrics": "TargetDriftMetricScan",
    "scan_concept_drift_metrics": "ConceptDriftMetricScan",
    "scan_target_leakage": "TargetLeakageScan",
    "scan_demographic_leakage": "DemographicLeakageScan",
    "scan_sparsity": "SparsityScan",
    "scan_outliers": "OutlierScan",
    "scan_missing_data": "MissingDataScan",
    "unknown_missing_categories_scan": "MissingUnknownFeatureCategoryScan",
    "scan_distribution_change": "DistributionChangeMetricScan",
    "scan_categorical_data_metrics": "CategoricalDataMetricsScan",
    "scan_mixed_datatypes": "MixedDatatypesMetricScan",
    "scan_duplicate_rows": "DatasetDuplicateRowScan",
    "scan_leakage": None,
    "scan_target_leakage_comparison": None,
    "scan_accuracy_metrics_rca": None,
    "scan_bias_metrics_rca": None,
    "scan_drift_metrics_rca": None,
    "scan_target_drift_metrics_rca": None,
    "scan_concept_drift_metrics_rca": None,
    "scan_bias_sources": None,
    "scan_data_issues": None,
}
# Their runs name no method, so the stored configuration is the loaded one, not their parameters.
STORE_THE_LOADED_CONFIGURATION = {"scan_expectations", "scan_data_changes", "scan_fingerprints"}

# What a call gives the parameters that have no default.
GIVEN = {"thresholds": {}, "features": None}

# (method, option) -> (the method's default, the scan class's own default), where they differ on purpose.
METHOD_DIFFERS = {
    ("scan_bias_metrics", "thresholds"): (REQUIRED, None),
    ("scan_missing_data", "threshold"): (0.9, 0.6),
    ("scan_mixed_datatypes", "ignore_lower_threshold"): (True, False),
    ("scan_mixed_datatypes", "ignore_upper_threshold"): (False, True),
    **{(method, "features"): (None, REQUIRED)
       for method in ("scan_distribution_change", "scan_categorical_data_metrics", "scan_mixed_datatypes")},
}

# (scan class, key) -> what get_scan_parameters reports where it is not the default `execute` runs with.
REPORTED_OTHERWISE = {
    ("CategoricalDataMetricsScan", "ignore_lower_threshold"): False,
    ("CategoricalDataMetricsScan", "ignore_upper_threshold"): True,
    ("CategoricalDataMetricsScan", "features"): None,
    **{(cls, flag): value for cls in ("DriftMetricScan", "TargetDriftMetricScan", "ConceptDriftMetricScan")
       for flag, value in (("ignore_lower_threshold", True), ("ignore_upper_threshold", False))},
}


def frame(seed, rows=300):
    rng = np.random.default_rng(seed)
    x = pd.DataFrame({name: rng.uniform(-1, 1, rows) for name in "ab"})
    x["g"] = rng.integers(0, 2, rows)
    x["t"] = (x.a > 0).astype(int)
    return x


@pytest.fixture(scope="module")
def snapshot(module_library):
    base, later = (BiasDatasetBuilder.dataset(frame(seed), label="t", bias_params=BP, register_creation=False)
                   for seed in (0, 1))
    return projects.open("declared").snapshots.create(name="s", dataset=base, comparison_dataset=later,
                                                      model=DefaultLogisticRegression(), bias_params=BP)


def options(function, skip=("self", "cls", "snapshot")):
    """Name -> declared default (REQUIRED when there is none) of the named parameters."""
    return {p.name: REQUIRED if p.default is p.empty else p.default
            for p in inspect.signature(function).parameters.values()
            if p.name not in skip and p.kind not in (p.VAR_KEYWORD, p.VAR_POSITIONAL)}


def run_values(declared):
    return {name: GIVEN[name] if default is REQUIRED else default for name, default in declared.items()}


def required_only(declared):
    return {name: GIVEN[name] for name, default in declared.items() if default is REQUIRED}


def stored_parameters(snapshot):
    session = session_module.get_session()
    rows = session.query(ScanRecord).filter_by(snapshot_id=snapshot.id).all()
    [last] = [row for row in rows if row.name == f"Scan {len(rows)}"]
    return last.config.config


def test_every_scan_method_is_declared_here():
    methods = {name for name in vars(Snapshot) if "scan" in name and name != "get_all_scans"}
    assert methods == set(METHODS) | STORE_THE_LOADED_CONFIGURATION


@pytest.mark.parametrize("method", METHODS)
def test_a_method_runs_with_the_defaults_it_shows(snapshot, method):
    declared = options(getattr(Snapshot, method))
    getattr(snapshot, method)(**required_only(declared))
    assert stored_parameters(snapshot) == {method: run_values(declared)}
    if METHODS[method]:
        # every value reaches the scan class explicitly: its own defaults fill nothing
        scan = getattr(snapshot_scans, METHODS[method])
        assert config_module._current_overriden_config[scan.SCAN_NAME] == run_values(declared)


@pytest.mark.parametrize("method, cls", [(m, c) for m, c in METHODS.items() if c])
def test_a_scan_class_alone_runs_with_its_own_defaults(snapshot, method, cls):
    scan = getattr(snapshot_scans, cls)
    own = options(scan.execute)
    scan.scan(snapshot, **required_only(own))
    assert config_module._current_overriden_config[scan.SCAN_NAME] == run_values(own)
    by_method = options(getattr(Snapshot, method))
    assert by_method.keys() == own.keys()
    differs = {name: (by_method[name], own[name]) for name in own if by_method[name] != own[name]}
    assert differs == {name: pair for (m, name), pair in METHOD_DIFFERS.items() if m == method}


@pytest.mark.parametrize("cls", [c for c in METHODS.values() if c])
def test_a_scan_reports_the_defaults_it_runs_with(cls):
    scan = getattr(snapshot_scans, cls)
    own = options(scan.execute)
    reported = scan.get_scan_parameters()
    assert reported == scan.get_scan_parameters() and reported is not scan.get_scan_parameters()
    # thresholds, metric filters and measure lists are reported as the registry's entries
    plain = {key: value for key, value in reported.items() if key in own and not isinstance(value, (dict, list))}
    assert plain == {key: REPORTED_OTHERWISE.get((cls, key), own[key]) for key in plain}
    assert {key for c, key in REPORTED_OTHERWISE if c == cls} <= plain.keys()


SCAN_METHODS = [name for name in vars(Snapshot) if name.startswith("scan_")] + ["unknown_missing_categories_scan"]


@pytest.mark.parametrize("method", SCAN_METHODS)
def test_a_scan_method_is_typed_and_says_its_configuration_before_its_sections(method):
    fn = getattr(Snapshot, method)
    sig = inspect.signature(fn)
    assert sig.return_annotation == "tuple[pandas.DataFrame, pandas.DataFrame, pandas.DataFrame]"
    doc = inspect.cleandoc(fn.__doc__)
    sentence = f'Arguments left out are taken from the configuration section "{method}" when it holds them.'
    # in the extended summary, where numpydoc readers take it for text and not for a parameter
    sections = [doc.find(h) for h in ("\nParameters\n", "\nReturns\n") if h in doc]
    assert doc.count(sentence) == 1 and all(doc.find(sentence) < at for at in sections)


@pytest.mark.parametrize("method, cls, says", [
    ("scan_missing_data", "MissingDataScan", "equals zero"),
    ("scan_distribution_change", "DistributionChangeMetricScan", "Kolmogorov-Smirnov"),
    ("scan_mixed_datatypes", "MixedDatatypesMetricScan", "how mixed the kinds of its values are"),
])
def test_a_fixed_description_is_kept_and_the_docstring_says_what_the_scan_does(method, cls, says):
    scan = getattr(snapshot_scans, cls)
    description = scan.get_description()
    for doc in (getattr(Snapshot, method).__doc__, scan.execute.__doc__):
        assert doc.startswith(description.rstrip()) or description.rstrip() in doc
        assert says in doc
    assert says not in description
