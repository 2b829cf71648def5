"""The RCA recommender: the pool's plan for a test with issues, with the test's parameters applied."""
import json
import uuid

import pandas as pd
import pytest

from quor_lumbrel.engine.entities.results import EntityTestResult
from quor_lumbrel.engine.implementations.rca import QuorRCARecommender
from quor_lumbrel.engine.interfaces.rca import AbstractRCARecommender, AbstractRCARunner
from quor_lumbrel.engine.rca import RCAConfigTestPool

PLAN = {"tests": {"nodes": {"A": ["z_score"]}, "config": {"A": {"z_score": {"threshold": 3.0}}},
                  "config_overrides": {"A": {"z_score": {"threshold": "threshold", "other": "missing"}}}},
        "rca": {"graph": [["A", "A", {"condition": "failure", "switch_to_parent_context": True}], ["A", "T"]],
                "default_entrypoint": "A"}}
ISSUES = pd.DataFrame({"name": ["z score outlier"], "feature": ["x"], "value": [[100.0]]})


@pytest.fixture
def recommender():
    no_overrides = dict(PLAN, tests={k: v for k, v in PLAN["tests"].items() if k != "config_overrides"})
    return QuorRCARecommender(rca_test_pool=RCAConfigTestPool(json.dumps([
        {"test_name": "z_score", "test_version": "2.0.0", "rca_config": PLAN},
        {"test_name": "plain", "test_version": "2.0.0", "rca_config": no_overrides}])))


def run(result, name="z_score", threshold=2.5):
    return EntityTestResult(run_id=uuid.uuid4(), test_name=name, test_params={"threshold": threshold},
                            test_started=None, result=result)


@pytest.mark.parametrize("result, name", [
    (None, "z_score"),
    ((None, None, None), "z_score"),
    ((None, [1], None), "z_score"),
    ((None, ISSUES.iloc[:0], None), "z_score"),
    ((None, ISSUES, None), "Z_score"),
    ((None, ISSUES, None), "unknown"),
])
def test_no_plan_without_issues_or_for_unknown_tests(recommender, result, name):
    assert recommender.recommend(run(result, name)) is None


def test_plan_carries_the_test_parameters_and_the_pool_stays_as_loaded(recommender):
    first = recommender.recommend(run((None, ISSUES, None), threshold=2.5))
    second = recommender.recommend(run((None, ISSUES, None), threshold=4.0))
    assert first.tests.config["A"]["z_score"] == {"threshold": 2.5}     # "other" has no test parameter
    assert second.tests.config["A"]["z_score"] == {"threshold": 4.0}
    assert recommender.rca_config_pool["z_score"].rca_config.tests.config["A"]["z_score"] == {"threshold": 3.0}
    assert recommender.recommend(run((None, ISSUES, None), "plain")).tests.config["A"]["z_score"] == {"threshold": 3.0}


def test_default_pool_and_interfaces():
    assert "z_score" in QuorRCARecommender().rca_config_pool
    for abstract in (AbstractRCARecommender, AbstractRCARunner):
        with pytest.raises(TypeError):
            abstract()
