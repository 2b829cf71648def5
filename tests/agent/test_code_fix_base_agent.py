"""The code-fix agent on the agent library's FunctionModel: what it sends, what it accepts, how it retries."""
import asyncio
import ast
import os
import sys
from types import SimpleNamespace as NS

import pytest
from pydantic_ai import format_as_xml
from pydantic_ai.exceptions import UnexpectedModelBehavior
from pydantic_ai.messages import ModelResponse, ToolCallPart

sys.path.insert(0, os.path.dirname(__file__))
from fix_agent_fakes import Script, ensure_prompt_store, no_model_requests  # noqa: E402,F401

from quor_lumbrel.agent import code_fix_base_agent as cfa  # noqa: E402
from quor_lumbrel.engine.utils.code_utils import CodeFixRegion, verify_code  # noqa: E402

SRC = "import pandas as pd\ndf = pd.DataFrame({'a': [1, None]})\ndf = df.dropna()\nout = df.sum()\n"
DROP = CodeFixRegion("df = df.dropna()", 3, 0, 3, 16)
SUM = CodeFixRegion("out = df.sum()", 4, 0, 4, 14)


def fix(object_id, code, description="d"):
    return {"object_id": object_id, "code_fix": code, "code_fix_description": description}


def context(regions=None, source=SRC, tests=None, datasets=None):
    return cfa.FullCodeContext(original_code=source, code_fix_regions={7: DROP} if regions is None else regions,
                               test_result_metadata=tests or {}, dataset_metadata=datasets or {},
                               code_scan_results=None)


class Recording(cfa.AbstractCodeFixAgent):
    """A vendor agent whose model is a script; records what the constructor asked."""

    def __init__(self, script, **kwargs):
        self.script, self.asked = script, []
        super().__init__("key-1", **kwargs)

    def get_model(self, api_key, model_name, settings):
        self.asked.append(("get_model", api_key, model_name, settings))
        return self.script.model

    def get_default_model_name(self):
        self.asked.append(("default",))
        return "stub-model"


def agent_for(*answers, **kwargs):
    return Recording(Script(*answers), system_prompt=kwargs.pop("system_prompt", "sys"), **kwargs)


def syntax_message(code):
    try:
        ast.parse(code)
    except SyntaxError as e:
        return f"Syntax error on line {e.lineno}: {e.msg}. Please fix the Python syntax and try again."


# ---------------------------------------------------------------- records and construction

def test_records():
    assert cfa.MAX_AGENT_RETRIES == 2
    assert [f for f in cfa.FullCodeContext.__dataclass_fields__] == [
        "original_code", "code_fix_regions", "test_result_metadata", "dataset_metadata", "code_scan_results"]
    with pytest.raises(TypeError):
        hash(context())
    schema = cfa.CodeFixOutput.model_json_schema()
    assert schema["description"].startswith("A data class representing the output of a code fix operation.\n\n")
    assert schema["description"].endswith(
        "Attributes:\n    fixed_code: The corrected version of the code after applying fixes (for each\n"
        "        code section fixed.)\n    fix_description: A description explaining what fixes were applied to the code\n"
        "        (for each code section fixed)")
    single = schema["$defs"]["SingleCodeFix"]
    assert list(single["properties"]) == ["object_id", "code_fix", "code_fix_description"]
    assert "description" not in single and all("description" not in p for p in single["properties"].values())
    assert issubclass(cfa.InvalidPythonCodeError, ValueError)
    assert cfa.InvalidPythonCodeError.__doc__ == "Exception raised when the Agent is unable to generate valid Python code."


def test_abstract_base_cannot_be_built():
    with pytest.raises(TypeError, match="abstract"):
        cfa.AbstractCodeFixAgent("k")

    class NoDefault(cfa.AbstractCodeFixAgent):
        def get_model(self, api_key, model_name, settings):
            return None

    with pytest.raises(TypeError, match="get_default_model_name"):
        NoDefault("k")


@pytest.mark.parametrize("model_name, used, asked_default", [
    (None, "stub-model", True), ("", "stub-model", True), ("my-model", "my-model", False)])
def test_model_name_and_settings(model_name, used, asked_default):
    agent = agent_for(fix(7, "df = df"), model_name=model_name, temperature=-0.5)
    call = [a for a in agent.asked if a[0] == "get_model"]
    assert call == [("get_model", "key-1", used, {"temperature": -0.5})]
    assert (("default",) in agent.asked) == asked_default


@pytest.mark.parametrize("given", [None, ""])
def test_default_system_prompt_comes_from_the_prompt_store(given):
    ensure_prompt_store()
    from quor_lumbrel.agent.prompts.prompt_store import get_prompt

    agent = agent_for({"code_fixes": [fix(7, "df = df.fillna(0)")]}, system_prompt=given)
    agent.query("fix it", context())
    sent = agent.script.requests[0][0].parts[0]
    assert sent.content == get_prompt("system_prompt")


def test_given_system_prompt_replaces_the_default_and_the_run_sends_every_part():
    agent = agent_for({"code_fixes": [fix(7, "df = df.fillna(0)")]}, system_prompt="Only this.")
    result = agent.query("the user prompt", context())
    first = agent.script.requests[0][0]
    assert [p.content for p in first.parts] == ["Only this.", "the user prompt"]
    # instructions in registration order: test metadata, dataset metadata, code snippets
    text = agent.script.instructions
    assert text.index("<dataset_test_metadata>") < text.index("<dataset_metadata>") < text.index("<code_snippets>")
    assert result.output.code_fixes[0].code_fix == "df = df.fillna(0)"
    assert result.usage.input_tokens > 0 and result.usage.output_tokens > 0


@pytest.mark.parametrize("retries, calls_before_failure", [(0, 1), (2, 3)])
def test_retry_budget_is_passed_through(retries, calls_before_failure):
    agent = agent_for({"code_fixes": [fix(7, "df = (")]}, max_query_retries=retries)
    with pytest.raises(cfa.InvalidPythonCodeError) as err:
        agent.query("p", context())
    assert str(err.value) == "Agent failed to produce valid Python code after multiple attempts."
    assert isinstance(err.value.__cause__, UnexpectedModelBehavior)
    assert len(agent.script.requests) == calls_before_failure


# ---------------------------------------------------------------- output validation through real runs

BROKEN_IN_PLACE = ("x = 1; y = 2\n", {5: CodeFixRegion("y = 2", 1, 7, 1, 12)}, [fix(5, "if y:\n    y = 3")])


def test_syntax_error_without_a_line_number():
    agent = agent_for({"code_fixes": [fix(7, "df = 1\x00")]}, {"code_fixes": [fix(7, "df = df.fillna(0)")]})
    agent.query("p", context())
    assert agent.script.retries == [
        "Syntax error on line unknown: source code string cannot contain null bytes. "
        "Please fix the Python syntax and try again."]


def test_good_answer_after_a_syntax_error():
    agent = agent_for({"code_fixes": [fix(7, "df = (\nx"), fix(8, "also broken (")]},
                      {"code_fixes": [fix(7, "df = df.fillna(0)")]})
    result = asyncio.run(agent.query_async(prompt="p", code_context=context()))
    # only the first broken fix is reported; its line counts within the fix's own text
    assert agent.script.retries == [syntax_message("df = (\nx")]
    assert result.output.code_fixes == [cfa.SingleCodeFix(**fix(7, "df = df.fillna(0)"))]


def test_fix_that_breaks_the_file_in_place_is_sent_back():
    source, regions, fixes = BROKEN_IN_PLACE
    agent = agent_for({"code_fixes": fixes}, {"code_fixes": [fix(5, "y = 3")]})
    result = agent.query("p", context(regions, source))
    spliced = "x = 1; if y:\n       y = 3\n"
    errors = verify_code(spliced)[1]
    assert errors
    assert agent.script.retries == [
        "The code fix(es) led to errors in the code: " + errors + ".Please fix the Python syntax and try again."]
    assert result.output.code_fixes[0].code_fix == "y = 3"


@pytest.mark.parametrize("bad, message", [
    ([fix(7, "df = df.fillna(0)"), fix(99, "z = 1")],
     "The code fix with object_id 99 matches no code snippet. Use the dataset_id of the code snippet that the fix "
     "replaces (one of: 7, 8)."),
    ([fix(7, "df = df.fillna(0)"), fix(7, "df = df.fillna(1)")],
     "More than one code fix has object_id 7. Give exactly one code fix for each code snippet."),
    ([fix(8, "out = df.sum(numeric_only=True)")],
     "No code fix was given for the code snippet(s) with dataset_id 7. Give exactly one code fix for each code "
     "snippet; repeat a snippet's code unchanged when it needs no fix."),
    ([],
     "No code fix was given for the code snippet(s) with dataset_id 7, 8. Give exactly one code fix for each code "
     "snippet; repeat a snippet's code unchanged when it needs no fix."),
])
def test_fixes_must_pair_one_to_one_with_regions(bad, message):
    good = [fix(8, "out = df.sum(numeric_only=True)"), fix(7, "df = df.fillna(0)")]
    agent = agent_for({"code_fixes": bad}, {"code_fixes": good})
    result = agent.query("p", context({7: DROP, 8: SUM}))
    assert agent.script.retries == [message]
    assert [f.object_id for f in result.output.code_fixes] == [8, 7]


def test_unpaired_fixes_never_end_as_accepted():
    agent = agent_for({"code_fixes": [fix(99, "z = 1")]}, max_query_retries=1)
    with pytest.raises(cfa.InvalidPythonCodeError):
        agent.query("p", context())


@pytest.mark.parametrize("source, fixes, accepted", [
    # an import that is never used only draws a warning
    (SRC, [fix(7, "import os\ndf = df.fillna(0)")], True),
    # no regions and no fixes: the untouched file is checked
    ("def f(:\n", [], False),
    ("x = 1\n", [], True),
])
def test_whole_file_check(source, fixes, accepted):
    regions = {7: DROP} if fixes else {}
    agent = agent_for({"code_fixes": fixes}, max_query_retries=0)
    if accepted:
        assert agent.query("p", context(regions, source)).output.code_fixes == [cfa.SingleCodeFix(**f) for f in fixes]
    else:
        with pytest.raises(cfa.InvalidPythonCodeError):
            agent.query("p", context(regions, source))


def test_validator_returns_the_same_object():
    out = cfa.CodeFixOutput(code_fixes=[cfa.SingleCodeFix(**fix(7, "df = df.fillna(0)"))])
    assert asyncio.run(cfa.AbstractCodeFixAgent.validate_output(NS(deps=context()), out)) is out


def test_region_outside_the_text_ends_the_query_unchanged():
    agent = agent_for({"code_fixes": [fix(7, "df = 1")]})
    with pytest.raises(ValueError, match="^Line numbers out of bounds: 30-30$") as err:
        agent.query("p", context({7: CodeFixRegion("x", 30, 0, 30, 1)}))
    assert not isinstance(err.value, cfa.InvalidPythonCodeError)


def test_concurrent_queries_share_one_agent():
    agent = Recording(Script(), system_prompt="sys")

    def answer(messages, info):
        region = "out" if "out = df.sum()" in messages[-1].instructions else "df"
        code = {"out": fix(8, "out = df.sum(numeric_only=True)"), "df": fix(7, "df = df.fillna(0)")}[region]
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"code_fixes": [code]})])

    agent.script.model.function = answer

    async def both():
        return await asyncio.gather(agent.query_async("p", code_context=context({7: DROP})),
                                    agent.query_async("p", code_context=context({8: SUM})))

    first, second = asyncio.run(both())
    assert first.output.code_fixes[0].object_id == 7 and second.output.code_fixes[0].object_id == 8


# ---------------------------------------------------------------- test-metadata and code-snippet instructions

WORKED = {"test_name": "missing_values_check", "description": "check that no column has missing values",
          "comparison_dataset_object_id": None, "model_object_id": "3", "terminal_features_set": {"age"},
          "features_grouped": False,
          "results_summary": {"features": ["age", "income"], "measure": ("missing_ratio",), "value": 0.25,
                              "thresholds": (0.0, 0.1)}}
WORKED_LINES = [
    "The test **missing_values_check** was executed.", "It is designed to: check that no column has missing values",
    "The test was run on the dataset with ID **7**.", "The test involved a model identified as **3**.", "",
    "### What the test discovered",
    "- The expected acceptable range for this test is (0.0, 0.1) (interpreted according to test type).",
    "- The measured value is 0.25 and is outside the range of the thresholds.",
    "The issues that have their root cause in the datasets for this test are associated with the following features: "
    "age.",
    "The test reported these measure values: missing_ratio."]
EMPTY_LINES = ["The test **Unknown test** was executed.", "It is designed to: ",
               "The test was run on the dataset with ID **7**.", "", "### What the test discovered",
               "No specific features were flagged by the test.", "The test did not report any associated measures."]
HEAD = EMPTY_LINES[:3] + ["", "### What the test discovered"]


def metadata_text(entries):
    agent = agent_for(fix(7, "x"))
    return agent.summarize_test_metadata(NS(deps=context(tests=entries)))


def expected_test_metadata(*records):
    body = "".join(format_as_xml({"dataset_id": i, "metadata": "\n".join(lines)}, root_tag="test_metadata")
                   for i, lines in records)
    return "The following is the test metadata <dataset_test_metadata>" + body + "</dataset_test_metadata>"


@pytest.mark.parametrize("entries, records", [
    ({}, []),
    ({7: WORKED}, [(7, WORKED_LINES)]),
    ({7: {}}, [(7, EMPTY_LINES)]),
    # a result without an issue summary gives its summary as text: nothing to tell from it
    ({7: {"results_summary": "No compatible results found"}}, [(7, EMPTY_LINES)]),
    ({7: {"test_name": None, "description": None}},
     [(7, ["The test **None** was executed.", "It is designed to: None"] + EMPTY_LINES[2:])]),
    ({7: {"comparison_dataset_object_id": "12", "results_summary": {"value": 0, "thresholds": ()}}},
     [(7, EMPTY_LINES[:3] + ["It also compared this dataset to another dataset with ID **12**."] + EMPTY_LINES[3:])]),
    ({7: {"results_summary": {"features": "age", "measure": "ratio"}}}, [(7, EMPTY_LINES)]),
    ({7: {"results_summary": {"features": [None, None], "measure": [None]}}}, [(7, EMPTY_LINES)]),
    ({7: {"results_summary": {"features": (["age", "income"],), "measure": ("m", None, 0)}}},
     [(7, HEAD + ["The issue is associated with the following features: ['age', 'income'].",
                  "The test reported these measure values: m, 0."])]),
    ({7: {"terminal_features_set": [None], "features_grouped": True, "results_summary": {"features": ["x"]}}},
     [(7, HEAD + ["The issues that have their root cause in the datasets for this test are associated with the "
                  "following features: None.",
                  " These features are grouped together and any fix should address them as a whole not individually",
                  "The test did not report any associated measures."])]),
    ({7: {"terminal_features_set": set(), "features_grouped": True}}, [(7, EMPTY_LINES)]),
    ({7: WORKED, 9: {}}, [(7, WORKED_LINES), (9, EMPTY_LINES[:2] + ["The test was run on the dataset with ID **9**."]
                                              + EMPTY_LINES[3:])]),
])
def test_summarize_test_metadata(entries, records):
    assert metadata_text(entries) == expected_test_metadata(*records)


@pytest.mark.parametrize("regions", [{}, {7: DROP}, {7: DROP, 8: SUM}])
def test_dataset_code_snippets(regions):
    agent = agent_for(fix(7, "x"))
    body = "".join(format_as_xml({"dataset_id": i, "code": r.code}, root_tag="code_snippet") for i, r in regions.items())
    assert agent.dataset_code_snippets(NS(deps=context(regions))) == (
        "The following are the code snippets identified as being the root cause of issues:\n<code_snippets>"
        + body + "</code_snippets>")


# ---------------------------------------------------------------- dataset-metadata instruction

FULL_RECORD = {
    "id": "a-b", "object_id": "140", "variable_names": ["df", "raw"],
    "table": {"number_of_rows": 3, "number_of_columns": 4},
    "columns": {
        "age": {"dtype": "float64", "number_of_nulls": 1, "number_of_unique": 2, "is_id_feature": False,
                "min": 1.0, "max": 3.0, "mean": 2, "std": 0.5},
        "city": {"dtype": "object", "number_of_nulls": 0, "number_of_unique": 7, "is_id_feature": False,
                 "category_counts": {c: 7 - i for i, c in enumerate("abcdefg")}},
        "uid": {"dtype": "int64", "number_of_nulls": 0, "number_of_unique": 3, "is_id_feature": True},
        "empty": {"dtype": "float64", "number_of_nulls": 3, "number_of_unique": 0, "is_id_feature": False,
                  "min": None, "max": None, "mean": None, "std": None},
    },
    "parent_function": {"function_name": "clean", "function_id": "f-1", "dataset_function_arguments": []},
}
FULL_LINES = [
    "The dataset with ID **a-b** (object ID 140) was used in this analysis.",
    "It contains **3 rows** and **4 columns**.",
    "It is associated with the following variable names: df, raw.",
    "The dataset originates from the function **clean** (function ID f-1).",
    "", "### Column-by-column summary",
    "- **age** (dtype: `float64`):", "  - Contains 1 missing values.", "  - Has 2 unique values.",
    "  - Numeric values range from 1.0 to 3.0.", "  - Mean: 2.000, Standard deviation: 0.500.", "",
    "- **city** (dtype: `object`):", "  - Contains no missing values.", "  - Has 7 unique values.",
    "  - Categorical column with 7 categories.", "  - Sample categories: a: 7, b: 6, c: 5, d: 4, e: 3", "",
    "- **uid** (dtype: `int64`):",
    "  - This column is marked as an identifier feature, meaning values uniquely identify rows.",
    "  - Contains no missing values.", "  - Has 3 unique values.", "",
    "- **empty** (dtype: `float64`):", "  - Contains 3 missing values.", "  - Has 0 unique values.", "",
    "This summary provides an overview of the dataset's structure and value distributions."]
CLOSING = "This summary provides an overview of the dataset's structure and value distributions."


def dataset_text(*records):
    agent = agent_for(fix(7, "x"))
    return agent.summarize_dataset_metadata(NS(deps=context(datasets={i: r for i, r in enumerate(records)})))


def expected_dataset(*records):
    body = "".join(format_as_xml({"dataset_id": i, "metadata": "\n".join(lines)}, root_tag="metadata")
                   for i, lines in records)
    return "The following is the test metadata <dataset_metadata>" + body + "</dataset_metadata>"


@pytest.mark.parametrize("records, expected", [
    ([], []),
    ([FULL_RECORD], [("140", FULL_LINES)]),
    ([{}], [(None, ["The dataset with ID **None** (object ID None) was used in this analysis.",
                    "It contains **None rows** and **None columns**.", "", "### Column-by-column summary", CLOSING])]),
    ([{"object_id": "1", "columns": {"c": {"min": 0, "max": None, "mean": 1, "std": float("nan")}},
       "parent_function": {"function_name": ""}},
      {"object_id": "2", "columns": {"d": {"mean": 1.0, "std": 2.0, "number_of_nulls": None}}}],
     [("1", ["The dataset with ID **None** (object ID 1) was used in this analysis.",
             "It contains **None rows** and **None columns**.",
             "The dataset originates from the function **** (function ID None).", "", "### Column-by-column summary",
             "- **c** (dtype: `unknown`):", "  - Contains no missing values.", "  - Has None unique values.",
             "  - Numeric values range from 0 to None.", "  - Mean: 1.000, Standard deviation: nan.", "", CLOSING]),
      ("2", ["The dataset with ID **None** (object ID 2) was used in this analysis.",
             "It contains **None rows** and **None columns**.", "", "### Column-by-column summary",
             "- **d** (dtype: `unknown`):", "  - Contains None missing values.", "  - Has None unique values.", "",
             CLOSING])]),
])
def test_summarize_dataset_metadata(records, expected):
    assert dataset_text(*records) == expected_dataset(*expected)


def test_unexpected_metadata_shape_fails_the_instruction():
    with pytest.raises(TypeError):
        dataset_text({"variable_names": [1, 2]})
