import dataclasses
import datetime as dt
import json
import math
import os
import subprocess
import sys
import uuid

import numpy as np
import pandas as pd
import pytest

import quor_lumbrel.engine.entities.results as results_package
from quor_lumbrel.engine.entities.rca_config import RCAConfig
from quor_lumbrel.engine.entities.results import EntityTestResult
from quor_lumbrel.engine.entities.test_config import EntityTest

RUN = uuid.UUID(int=1)
STARTED = dt.datetime(2026, 12, 15, 19, 42, 5, tzinfo=dt.timezone.utc)


def accuracy(*args):
    pass


def drift(*args):
    pass


def strict_loads(text):
    def refuse(name):
        raise ValueError(f"not JSON: {name}")

    return json.loads(text, parse_constant=refuse)


def segments():
    return pd.DataFrame({"name": ["all"], "rule": ["x > 1"], "mask": [[True, False]]})


def issues():
    return pd.DataFrame({"name": ["z", "z", "w"], "feature": ["a", None, "a"], "value": [1.5, np.nan, 2.0],
                         "threshold": [(0, 1)] * 3, "metric": [accuracy, None, accuracy]}, dtype=object)


def summary():
    return pd.DataFrame({"name": ["z"], "metric": [accuracy], "measure": [drift], "features": [{"a"}]})


@pytest.fixture
def result():
    return EntityTestResult(RUN, "z_score", {"dataset": 5}, STARTED)


def test_record_shape():
    assert results_package.__all__ == ["EntityTestResult", "RCAResults"]
    assert dataclasses.is_dataclass(EntityTestResult)
    assert [f.name for f in dataclasses.fields(EntityTestResult)] == [
        "run_id", "test_name", "test_params", "test_started", "test_finished", "test_ran", "result", "pipeline",
        "project", "rca_config", "test"]
    assert EntityTestResult.__doc__ == "A dataclass that represents a test result."
    r = EntityTestResult(RUN, "z", {}, None)
    assert (r.test_finished, r.test_ran, r.result, r.rca_config, r.test) == (None, False, None, None, None)
    assert hash(r) == hash(EntityTestResult(RUN, "other", {"x": 1}, STARTED)) == hash(RUN.int)
    assert r == EntityTestResult(RUN, "z", {}, None) and r != EntityTestResult(uuid.UUID(int=2), "z", {}, None)


def test_fresh_json_form(result):
    text = result.to_json()
    assert text.startswith('{"run_id": "00000000-0000-0000-0000-000000000001", "test_name": "z_score", ')
    data = strict_loads(text)
    assert list(data) == ["run_id", "test_name", "test_params", "test_started", "test_finished", "test_ran",
                          "result", "pipeline", "project", "rca_config"]
    assert data["test_started"] == "15122026194205"
    assert (data["test_finished"], data["test_ran"], data["result"], data["pipeline"], data["project"],
            data["rca_config"]) == ("", False, None, None, None, None)
    assert EntityTestResult(RUN, "z", {}, None).to_dict()["test_started"] == ""


def test_tables(result):
    result.result = (segments(), issues(), summary())
    d = result.to_dict()
    assert list(d["result"]) == ["segments", "issues", "issue_summary"]
    assert d["result"]["segments"] == [{"name": "all", "rule": "x > 1"}]
    assert "mask" in result.result[0].columns
    assert math.isnan(d["result"]["issues"][1]["value"])

    data = strict_loads(result.to_json())["result"]
    assert data["segments"] == [{"name": "all", "rule": "x > 1"}]
    assert data["issues"][1] == {"name": "z", "feature": None, "value": None, "threshold": [0, 1], "metric": None}
    # Functions in the issues table appear by name, and the table itself is left alone.
    assert data["issues"][0]["metric"] == "accuracy"
    assert result.result[1]["metric"][0] is accuracy
    assert data["issue_summary"] == [{"name": "z", "metric": "accuracy", "measure": "drift", "features": ["a"]}]


def test_tables_that_are_not_frames(result):
    result.result = (None, pd.DataFrame(), None)
    d = json.loads(result.to_json())["result"]
    assert d == {"segments": {}, "issues": [], "issue_summary": {}}


def test_segments_need_mask(result):
    result.result = (pd.DataFrame({"name": ["all"]}), None, None)
    with pytest.raises(KeyError):
        result.to_json()


@pytest.mark.filterwarnings("ignore:The default formatting of datetime")
def test_timestamps_in_tables(result):
    result.result = (None, pd.DataFrame({"at": [pd.Timestamp("2024-01-01"), pd.NaT]}), None)
    assert strict_loads(result.to_json())["result"]["issues"] == [{"at": 1704067200000}, {"at": None}]


def test_non_finite_parameters_give_valid_json():
    r = EntityTestResult(RUN, "z", {"threshold": math.nan, "bounds": [math.inf, -math.inf, 1.5]}, None)
    r.result = (None, pd.DataFrame({"value": [np.inf, 1.0]}), None)
    data = strict_loads(r.to_json())
    assert data["test_params"] == {"threshold": "nan", "bounds": ["inf", "-inf", 1.5]}
    assert data["result"]["issues"] == [{"value": None}, {"value": 1.0}]
    # The record keeps its own values.
    assert math.isnan(r.test_params["threshold"])


def test_unwritable_parameter():
    with pytest.raises(TypeError):
        EntityTestResult(RUN, "z", {"x": object()}, None).to_json()


def test_rca_config_forms(result):
    cfg = RCAConfig.model_validate({"tests": {"nodes": {"A": ["z"]}, "config": {"A": {}}},
                                    "rca": {"graph": [["A", "T"]], "default_entrypoint": "A"}})
    result.rca_config = cfg
    result.test = EntityTest(name="z", category="general", parameters={}, number_of_datasets_required=1,
                             number_of_models_required=0, description="", feature_type=[], version="2.0.0",
                             active=True)
    assert result.to_dict()["rca_config"] is cfg
    data = json.loads(result.to_json())
    assert data["rca_config"] == json.loads(cfg.model_dump_json())
    assert "test" not in data and "test" not in result.to_dict()


class TestFormatIssueSummary:
    def test_names_functions(self, result):
        result.result = (None, issues(), summary())
        result.format_issue_summary()
        assert result.result[2]["metric"].tolist() == ["accuracy"]
        assert result.result[2]["measure"].tolist() == ["drift"]
        result.format_issue_summary()
        assert result.result[2]["metric"].tolist() == ["accuracy"]
        assert result.result[1]["metric"].tolist() == [accuracy, None, accuracy]

    def test_columns_without_functions_stay(self, result):
        table = pd.DataFrame({"metric": [accuracy, None], "measure": [drift, drift]})
        result.result = (None, None, table)
        result.format_issue_summary()
        assert table["metric"].tolist() == [accuracy, None]
        assert table["measure"].tolist() == ["drift", "drift"]

    @pytest.mark.parametrize("value", [None, (None, None), (None, None, "not a frame")])
    def test_nothing_to_do(self, result, value):
        result.result = value
        result.format_issue_summary()
        assert result.result == value


def test_results_features(result):
    with pytest.raises(TypeError):
        result.get_results_features()
    result.result = (None, issues(), None)
    assert result.get_results_features() == {"a"}
    result.result = (None, pd.DataFrame({"value": [1]}), None)
    assert result.get_results_features() == set()


def test_number_of_issues(result):
    assert result.number_of_issues() == 0
    result.result = (None, None, None)
    assert result.number_of_issues() == 0
    result.result = (None, issues(), None)
    assert result.number_of_issues() == 3


class TestSummary:
    @pytest.fixture
    def test_config(self):
        return EntityTest(name="z_score", category="univariate", parameters={"dataset": 5}, description="d",
                          number_of_datasets_required=1, number_of_models_required=0, feature_type=[],
                          version="2.0.0", active=True)

    def test_without_test(self, result):
        assert result.get_test_results_summary({"a"}, True) == {}

    def test_with_tables(self, result, test_config):
        result.test = test_config
        result.result = (None, issues(), summary())
        result.format_issue_summary()
        s = result.get_test_results_summary(terminal_features_set={"a"}, features_grouped=True)
        assert list(s) == ["test_name", "description", "dataset_object_id", "comparison_dataset_object_id",
                           "model_object_id", "results_summary", "terminal_features_set", "features_grouped"]
        assert s["dataset_object_id"] == "5"
        assert s["results_summary"] == {"issue": 0, "features": [["a"]], "measure": ["drift"], "value": 1.5,
                                        "thresholds": (0, 1)}
        assert (s["terminal_features_set"], s["features_grouped"]) == ({"a"}, True)

    def test_without_issue_summary(self, result, test_config):
        result.test = test_config
        result.result = (None, issues(), None)
        s = result.get_test_results_summary()
        assert s["results_summary"] == "No compatible results found"
        assert (s["terminal_features_set"], s["features_grouped"]) == (None, False)

    def test_empty_summary_fails(self, result, test_config):
        result.test = test_config
        result.result = (None, None, summary().iloc[0:0])
        with pytest.raises(IndexError):
            result.get_test_results_summary()


SETS_IN_TABLES = """
import json
import pandas as pd
from quor_lumbrel.engine.entities.results import EntityTestResult
r = EntityTestResult(None, "z", {}, None)
summary = pd.DataFrame({"name": ["z", "w"], "features": [{"score", "income", "age"}, frozenset({"b", 3, "a", 2.5})]})
issues = pd.DataFrame({"features": [{"x", "y", "w"}, None, "text"], "value": [1.0, 2.0, 3.0]})
r.result = (None, issues, summary)
print(json.dumps(json.loads(r.to_json())["result"]))
print(type(summary["features"][0]).__name__, type(issues["features"][0]).__name__)
"""


def test_sets_in_result_tables_come_in_one_order_whatever_the_hash_seed():
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    outputs = {subprocess.run([sys.executable, "-c", SETS_IN_TABLES], capture_output=True, text=True, check=True,
                              env={**env, "PYTHONHASHSEED": seed}).stdout for seed in ("0", "1", "2")}
    [output] = outputs
    tables, kinds = output.splitlines()
    data = json.loads(tables)
    assert [row["features"] for row in data["issue_summary"]] == [["age", "income", "score"], [2.5, 3, "a", "b"]]
    assert [row["features"] for row in data["issues"]] == [["w", "x", "y"], None, "text"]
    assert kinds == "set set"  # the tables themselves are left as they are
