"""The single-region code-fix agent base, on the library's test and function models."""
import asyncio
from types import SimpleNamespace as NS

import pytest
from pydantic_ai import ModelRetry
from pydantic_ai.models.function import FunctionModel
from pydantic_ai.models.test import TestModel

from agent_fakes import answer
from quor_lumbrel.agent import base_agent as ba
from quor_lumbrel.agent.base_agent import AbstractCodeFixAgent, CodeFixOutput, FullCodeContext
from quor_lumbrel.agent.prompts import PydanticPrompt, get_prompt

DM = {"id": "s1", "object_id": "42", "table": {"number_of_rows": 3, "number_of_columns": 1},
      "columns": {"a": {"dtype": "int64", "number_of_unique": 3, "min": 1, "max": 3, "mean": 2, "std": 0.5}}}


class Fixer(AbstractCodeFixAgent):
    def __init__(self, model=None, **kwargs):
        self.model, self.asked = model or TestModel(), []
        super().__init__("key", **kwargs)

    def get_model(self, api_key, model_name, settings):
        self.asked.append((api_key, model_name, dict(settings)))
        return self.model

    def get_default_model_name(self):
        return "stub"

    def get_provider_name(self):
        return "test"


def ctx(test=None, dataset=None, code="x = foo(1)\n", region=(1, 4, 1, 10)):
    return NS(deps=FullCodeContext(code, *region, test or {}, DM if dataset is None else dataset))


def test_records():
    assert [f.name for f in __import__("dataclasses").fields(FullCodeContext)] == [
        "original_code", "start_line", "start_column", "end_line", "end_column", "test_result_metadata", "dataset_metadata"]
    schema = CodeFixOutput.model_json_schema()
    assert schema["description"].split("\n")[-2:] == [
        "    fixed_code: The corrected version of the code after applying fixes",
        "    fix_description: A description explaining what fixes were applied to the code"]
    assert schema["properties"]["fixed_code"]["description"] == "The corrected version of the code after applying fixes"
    assert issubclass(ba.InvalidPythonCodeError, ValueError)
    assert ba.InvalidPythonCodeError is not __import__("quor_lumbrel.agent.code_fix_base_agent", fromlist=["x"]).InvalidPythonCodeError
    assert AbstractCodeFixAgent.__abstractmethods__ == {"get_model", "get_default_model_name", "get_provider_name"}


@pytest.mark.parametrize("model_name, system_prompt, name, prompt", [
    (None, None, "stub", None), ("", "", "stub", None), ("m", "own", "m", "own")])
def test_construction(model_name, system_prompt, name, prompt):
    f = Fixer(model_name=model_name, system_prompt=system_prompt)
    assert f.asked == [("key", name, {"temperature": 0.0})]
    assert f.agent._system_prompts == ((prompt or get_prompt("system_prompt")),)
    assert f.agent._max_output_retries == 2 and f.agent.output_type is CodeFixOutput


def test_test_summary():
    f = Fixer()
    assert f.summarize_test_metadata(ctx()).split("\n") == [
        "The test **Unknown test** was executed.", "It is designed to: ",
        "The test was run on the dataset with ID **None**.", "", "### What the test discovered",
        "No specific features were flagged by the test.", "The test did not report any associated measures."]
    full = {"test_name": "z", "description": "checks", "dataset_object_id": 1, "comparison_dataset_object_id": 2,
            "model_object_id": 3, "results_summary": {"features": ["a", None, "b"], "measure": (0.5,),
                                                      "thresholds": [0, 1], "value": 9}}
    assert f.summarize_test_metadata(ctx(full)).split("\n") == [
        "The test **z** was executed.", "It is designed to: checks", "The test was run on the dataset with ID **1**.",
        "It also compared this dataset to another dataset with ID **2**.", "The test involved a model identified as **3**.",
        "", "### What the test discovered",
        "- The expected acceptable range for this test is [0, 1] (interpreted according to test type).",
        "- The measured value is 9 and is outside the range of the thresholds.",
        "The issue is associated with the following features: a, b.", "The test reported these measure values: 0.5."]
    sparse = {"comparison_dataset_object_id": "", "results_summary": {"value": 0, "thresholds": [], "features": "a",
                                                                      "measure": [None]}}
    lines = f.summarize_test_metadata(ctx(sparse)).split("\n")
    assert len(lines) == 7 and lines[5:] == ["No specific features were flagged by the test.",
                                             "The test did not report any associated measures."]


def test_dataset_summary():
    f = Fixer()
    assert f.summarize_dataset_metadata(ctx()).split("\n") == [
        "The dataset with ID **s1** (object ID 42) was used in this analysis.", "It contains **3 rows** and **1 columns**.",
        "", "### Column-by-column summary", "- **a** (dtype: `int64`):", "  - Contains no missing values.",
        "  - Has 3 unique values.", "  - Numeric values range from 1 to 3.", "  - Mean: 2.000, Standard deviation: 0.500.",
        "", "This summary provides an overview of the dataset's structure and value distributions."]
    rich = {"variable_names": ["df", "x"], "parent_function": {"function_name": "load", "function_id": 7},
            "columns": {"c": {"is_id_feature": True, "number_of_nulls": 2, "min": 1, "mean": 1, "std": 1,
                              "category_counts": {str(i): i for i in range(8)}},
                        "d": {"mean": 2, "std": 1}}}
    lines = f.summarize_dataset_metadata(ctx(dataset=rich)).split("\n")
    assert lines[2:4] == ["It is associated with the following variable names: df, x.",
                          "The dataset originates from the function **load** (function ID 7)."]
    assert lines[6:15] == [
        "- **c** (dtype: `unknown`):",
        "  - This column is marked as an identifier feature, meaning values uniquely identify rows.",
        "  - Contains 2 missing values.", "  - Has None unique values.", "  - Numeric values range from 1 to None.",
        "  - Mean: 1.000, Standard deviation: 1.000.", "  - Categorical column with 8 categories.",
        "  - Sample categories: 0: 0, 1: 1, 2: 2, 3: 3, 4: 4", ""]
    assert lines[15:19] == ["- **d** (dtype: `unknown`):", "  - Contains no missing values.", "  - Has None unique values.", ""]
    assert f.summarize_dataset_metadata(ctx(dataset={"id": 1})).split("\n")[-2:] == [
        "### Column-by-column summary", "This summary provides an overview of the dataset's structure and value distributions."]


@pytest.mark.parametrize("fixed, start, end", [
    ("(1 +", "Syntax error on line 1: ", ". Please fix the Python syntax and try again."),
    ("(1 +\n2)", "The code fix led to errors in the code: ", ".Please fix the Python syntax and try again."),
    ("", "The code fix is empty", "region."),
])
def test_validation_asks_again(fixed, start, end):
    with pytest.raises(ModelRetry) as info:
        asyncio.run(AbstractCodeFixAgent.validate_output(ctx(), CodeFixOutput(fixed_code=fixed, fix_description="")))
    assert str(info.value).startswith(start) and str(info.value).endswith(end)
    if fixed == "(1 +":
        assert isinstance(info.value.__cause__, SyntaxError)


def test_validation_accepts_warnings_and_reports_splice_errors():
    out = CodeFixOutput(fixed_code="bar(1)", fix_description="")
    assert asyncio.run(AbstractCodeFixAgent.validate_output(ctx(), out)) is out
    # A region past the end of the source is not the model's fault: no retry, the error ends the run.
    with pytest.raises(ValueError, match="Line numbers out of bounds"):
        asyncio.run(AbstractCodeFixAgent.validate_output(ctx(region=(5, 0, 5, 1)), out))


def test_query_retries_then_gives_up():
    calls = []

    def fn(messages, info):
        calls.append(messages[-1].instructions)
        return answer(info, {"fixed_code": "(1 +", "fix_description": "d"})

    f = Fixer(FunctionModel(fn), max_query_retries=1)
    with pytest.raises(ba.InvalidPythonCodeError, match="^Agent failed to produce valid Python code after multiple attempts.$") as info:
        f.query(PydanticPrompt(), ctx().deps)
    assert len(calls) == 2 and "The test **Unknown test** was executed." in calls[0]
    assert type(info.value.__cause__).__name__ == "UnexpectedModelBehavior"


def test_query_returns_the_validated_fix():
    def fn(messages, info):
        return answer(info, {"fixed_code": "foo(2)", "fix_description": "two"})

    run = Fixer(FunctionModel(fn)).query(PydanticPrompt(), ctx().deps)
    assert run.output == CodeFixOutput(fixed_code="foo(2)", fix_description="two")
