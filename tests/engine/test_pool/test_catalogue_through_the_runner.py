"""Every template of the data-test catalogue, run through the test runner on the
states of a scanned script; and the catalogue and RCA pool fit what the runner
and the lineage RCA walk read of them."""
import importlib.util
import textwrap

import pytest

from quor_lumbrel.engine.implementations.runners import QuorV1ContextAwareRunner
from quor_lumbrel.engine.rca import RCAConfigTestPool
from quor_lumbrel.engine.test_pool import ConfigTestPool

LIBRARY = importlib.util.find_spec("quor_lumbrel.core.projects") is not None
STATE_BASED = {"univariate", "data_patterns"}
SNAPSHOT_SCANS = {
    "scan_bias_sources", "scan_accuracy_metrics", "scan_accuracy_metrics_rca", "scan_bias_metrics",
    "scan_bias_metrics_rca", "scan_drift_metrics", "scan_drift_metrics_rca", "scan_target_drift_metrics",
    "scan_target_drift_metrics_rca", "scan_concept_drift_metrics", "scan_concept_drift_metrics_rca",
    "scan_leakage", "scan_target_leakage", "scan_demographic_leakage", "scan_target_leakage_comparison",
    "scan_data_issues", "scan_expectations", "scan_data_changes", "scan_fingerprints", "scan_sparsity",
    "scan_outliers", "scan_missing_data", "unknown_missing_categories_scan", "scan_distribution_change",
    "scan_categorical_data_metrics", "scan_mixed_datatypes", "scan_duplicate_rows"}

SCRIPT = textwrap.dedent("""
    import numpy as np
    import pandas as pd
    from sklearn.linear_model import LogisticRegression

    rng = np.random.default_rng(0)
    raw = pd.DataFrame({"age": rng.integers(18, 90, 200).astype(float), "income": rng.normal(50, 10, 200),
                        "city": rng.choice(["north", "south"], 200), "target": rng.integers(0, 2, 200)})
    raw.loc[5, "income"] = 900.0
    clean = raw.dropna()
    train, test = clean.iloc[:150], clean.iloc[150:]
    X_train, y_train = train[["age", "income"]], train["target"]
    X_test, y_test = test[["age", "income"]], test["target"]
    model = LogisticRegression().fit(X_train, y_train)
    predictions = model.predict(X_test)
""")

TEMPLATES = sorted(ConfigTestPool().list_all_configs, key=lambda t: t.alias)  # the pool keeps no order


@pytest.fixture(scope="module")
def scanned():
    import pandas  # noqa: F401  (the data libraries first, as the daemon does)
    import sklearn.linear_model  # noqa: F401
    from quor_lumbrel.engine.implementations.scanner.code_scanner import DebuggerCodeScanner

    result = DebuggerCodeScanner().scan_code(SCRIPT, {})
    assert result.scan_errors is None
    frames = {name: s for s in result.get_dataframes() for name in s.names}
    [model] = result.get_models()
    binding = {"dataset": frames["X_train"], "dataset_label": frames["y_train"],
               "comparison_dataset": frames["X_test"], "comparison_dataset_label": frames["y_test"], "model": model}
    return result, binding, frames


def bound(template, binding, frames):
    config = template.model_copy(deep=True)
    for key in list(config.parameters):
        if key in binding:
            config.parameters[key] = binding[key].object_id
    if template.category.value in STATE_BASED:
        config.parameters["dataset"] = frames["raw"].object_id
        if "rule_logic" in config.parameters:
            config.parameters["rule_logic"] = "age >= 18 and income < 500"
    return config


@pytest.mark.parametrize("template", TEMPLATES, ids=[t.alias for t in TEMPLATES])
def test_every_template_runs_through_the_runner(scanned, template, request):
    if template.category.value == "great_expectations":
        request.getfixturevalue("gx")  # loads the expectation library safely in a test worker
    result, binding, frames = scanned
    runner = QuorV1ContextAwareRunner(code_scan_results=result)
    config = bound(template, binding, frames)
    if template.category.value not in STATE_BASED and not LIBRARY:
        # the library road waits for the library's projects and snapshots
        with pytest.raises(RuntimeError, match=f'^Test "{template.alias}" runs through the library'):
            runner.run(test_config=config)
        return
    r = runner.run(test_config=config)
    assert r.test_name == template.alias
    if r.test_ran:
        assert len(r.result) == 3
    if template.alias == "z_score":
        assert r.result[1]["feature"].tolist() == ["income"]
    if template.alias == "pandas_logic_test":
        assert r.result[2]["issues_found"].tolist() == [1]


@pytest.mark.parametrize("template", TEMPLATES, ids=[t.alias for t in TEMPLATES])
def test_templates_name_what_the_runner_can_run(template):
    category = template.category.value
    if category in STATE_BASED:
        assert template.test is not None
    elif category == "great_expectations":
        assert template.alias.startswith("expect_")
    else:
        assert template.name in SNAPSHOT_SCANS
    assert "label" not in template.parameters
    if template.alias == "z_score":
        assert set(template.parameters) == {"dataset", "threshold"}


def test_every_rca_node_has_its_configuration_and_catalogue_tests():
    aliases = {t.alias for t in TEMPLATES}
    pool = RCAConfigTestPool()
    for entry in pool.cfgs_lookup.values():
        tests = entry.rca_config.tests
        for node, names in tests.nodes.items():
            assert node in tests.config, (entry.test_name, node)
            assert set(names) <= aliases, (entry.test_name, node)
        assert entry.test_name in aliases
