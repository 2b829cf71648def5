"""The reconciliation agent on the agent library's FunctionModel."""
import asyncio
import ast
import logging
import os
import sys
from types import SimpleNamespace as NS

import pytest
from pydantic_ai import format_as_xml
from pydantic_ai.exceptions import UnexpectedModelBehavior

sys.path.insert(0, os.path.dirname(__file__))
from fix_agent_fakes import Script, ensure_prompt_store, no_model_requests  # noqa: E402,F401

from quor_lumbrel.agent import code_reconciliation_base_agent as cra  # noqa: E402
from quor_lumbrel.agent.code_fix_base_agent import InvalidPythonCodeError, SingleCodeFix  # noqa: E402
from quor_lumbrel.engine.utils.code_utils import CodeFixRegion, verify_code  # noqa: E402

ensure_prompt_store()

SRC = "x = 1; y = 2\nprint(x, y)\n"
REGION = CodeFixRegion("y = 2", 1, 7, 1, 12)
FIXES = [SingleCodeFix(object_id=5, code_fix="y = 3", code_fix_description="three"),
         SingleCodeFix(object_id=5, code_fix="y = 4", code_fix_description="four")]


def out(code="y = 3", object_id=5):
    return {"object_id": object_id, "code_fix": code, "code_fix_description": "merged",
            "reconciliation_description": "took both"}


def context(imports="import os", metadata=None, fixes=FIXES, source=SRC):
    return cra.CodeReconciliationContext(original_code=source, code_fix_region=REGION, single_code_fixes=fixes,
                                         dataset_metadata={"object_id": "5"} if metadata is None else metadata,
                                         code_scan_results=NS(imports=imports))


class Recording(cra.AbstractCodeFixReconciliationAgent):
    def __init__(self, script, **kwargs):
        self.script, self.asked = script, []
        super().__init__("key-2", **kwargs)

    def get_model(self, api_key, model_name, settings):
        self.asked.append((api_key, model_name, settings))
        return self.script.model

    def get_default_model_name(self):
        return "stub-model"


def agent_for(*answers, **kwargs):
    return Recording(Script(*answers), **kwargs)


# ---------------------------------------------------------------- records and construction

def test_records():
    assert (cra.MAX_AGENT_RETRIES, cra.MAX_CATEGORIES_IN_PREVIEW) == (2, 5)
    assert cra.logger.name == "Code Reconciliation Agent"
    assert list(cra.CodeReconciliationContext.__dataclass_fields__) == [
        "original_code", "code_fix_region", "single_code_fixes", "dataset_metadata", "code_scan_results"]
    schema = cra.ReconciledSingleCodeFix.model_json_schema()
    assert "description" not in schema
    assert {k: v["description"] for k, v in schema["properties"].items()} == {
        "object_id": "Dataset's object id", "code_fix": "Code fix",
        "code_fix_description": "Description of what the code fix does.",
        "reconciliation_description": "Description of how the different fixes were reconciled."}
    with pytest.raises(TypeError, match="abstract"):
        cra.AbstractCodeFixReconciliationAgent("k")


@pytest.mark.parametrize("temperature, retries, used_temperature, used_retries, logged", [
    (-0.5, 0, 0.0, 1, ["Cannot have negative model `temperature` values. Setting to 0.0.",
                       "Cannot have less than 1 query retries. Setting to 1."]),
    (0.3, -3, 0.3, 1, ["Cannot have less than 1 query retries. Setting to 1."]),
    (0.0, 1, 0.0, 1, []),
    (0.7, 2, 0.7, 2, []),
])
def test_clamps(caplog, temperature, retries, used_temperature, used_retries, logged):
    caplog.set_level(logging.DEBUG, logger="Code Reconciliation Agent")
    agent = agent_for(out("y = ("), temperature=temperature, max_query_retries=retries)
    assert agent.asked == [("key-2", "stub-model", {"temperature": used_temperature})]
    assert [r.getMessage() for r in caplog.records if r.name == "Code Reconciliation Agent"] == logged
    with pytest.raises(InvalidPythonCodeError):
        agent.run_sync(context())
    assert len(agent.script.requests) == used_retries + 1


@pytest.mark.parametrize("name, used", [(None, "stub-model"), ("", "stub-model"), ("m-1", "m-1")])
def test_model_name(name, used):
    assert agent_for(out(), model_name=name).asked[0][1] == used


@pytest.mark.parametrize("given", [None, "", "Only this."])
def test_system_prompt(given):
    agent = agent_for(out(), system_prompt=given)
    agent.run_sync(context())
    sent = agent.script.requests[0][0].parts[0].content
    expected = agent.prompt_loader.render("reconciliation_agent", "system") if given is None else given
    if given == "":
        # an explicitly empty prompt is used as it is: no system text is sent
        assert sent != agent.prompt_loader.render("reconciliation_agent", "system")
    else:
        assert sent == expected


def test_missing_prompt_file_fails_even_with_a_system_prompt():
    with pytest.raises(FileNotFoundError):
        agent_for(out(), prompt_template_filename="no_such_prompts.yml", system_prompt="given")


# ---------------------------------------------------------------- runs

@pytest.mark.parametrize("imports, description", [
    ("import os\nimport pandas as pd", "These are the packages imported in my script: import os\nimport pandas as pd"),
    ("", "This script imports no packages."),
    (None, "This script imports no packages."),
])
def test_user_prompt_and_instructions(imports, description):
    agent = agent_for(out())
    result = asyncio.run(agent.run(code_context=context(imports)))
    assert result.output == cra.ReconciledSingleCodeFix(**out())
    first = agent.script.requests[0][0]
    assert first.parts[-1].content == agent.prompt_loader.render(
        "reconciliation_agent", "user", imports_description=description)
    fixes_text = agent.code_fixes_instructions(NS(deps=context(imports)))
    assert fixes_text == "The following are the proposed individual code fixes: \n" + format_as_xml(
        [{"code": "y = 3", "description": "three"}, {"code": "y = 4", "description": "four"}],
        root_tag="Code Fixes", item_tag="Code Fix")
    metadata_text = agent.summarize_dataset_metadata(NS(deps=context(imports)))
    assert first.instructions == fixes_text + "\n\n" + metadata_text


def syntax_message(code):
    try:
        ast.parse(code)
    except SyntaxError as e:
        return f"Syntax error on line {e.lineno}: {e.msg}."


@pytest.mark.parametrize("bad, message", [
    (out("y = (\n"), syntax_message("y = (\n")),
    (out("if y:\n    y = 3"),
     "The code fix(es) led to errors in the code: " + verify_code("x = 1; if y:\n       y = 3\nprint(x, y)\n")[1]
     + ". Please fix the Python syntax and try again."),
    # the merged fix is stored under the id it carries: another state's id is refused
    (out(object_id=6), "The object_id 6 is not the id of the dataset whose fixes are being reconciled. Use object_id 5."),
])
def test_bad_then_good(bad, message):
    agent = agent_for(bad, out())
    result = agent.run_sync(context())
    assert agent.script.retries == [message]
    assert result.output.code_fix == "y = 3" and result.output.object_id == 5


@pytest.mark.parametrize("metadata, fixes, expected", [
    ({}, FIXES, 5),                           # no metadata id: the id the fixes share
    ({"object_id": "Unknown"}, FIXES, 5),
    ({}, FIXES + [SingleCodeFix(object_id=6, code_fix="y", code_fix_description="")], None),
])
def test_expected_id_without_metadata(metadata, fixes, expected):
    agent = agent_for(out(object_id=9), out())
    agent.run_sync(context(metadata=metadata, fixes=fixes))
    if expected is None:
        assert agent.script.retries == []
    else:
        assert agent.script.retries == [f"The object_id 9 is not the id of the dataset whose fixes are being "
                                        f"reconciled. Use object_id {expected}."]


def test_warnings_do_not_block_and_the_validator_returns_the_same_object():
    output = cra.ReconciledSingleCodeFix(**out("import os\ny = 3"))
    assert asyncio.run(cra.AbstractCodeFixReconciliationAgent.validate_output(NS(deps=context()), output)) is output


@pytest.mark.parametrize("code, message", [
    ("x = 1\x00", "Syntax error on line unknown: source code string cannot contain null bytes."),
    ("-" * 200000 + "1", "Code is too complex to parse: Parser stack overflowed - Python source too complex to parse. "
                         "Please simplify the code."),
    ("a" + ".b" * 300000, "Code is too complex to parse: maximum recursion depth exceeded during ast construction. "
                          "Please simplify the code."),
])
def test_structure_errors_become_retries(code, message):
    agent = agent_for(out(code), out())
    agent.run_sync(context())
    assert agent.script.retries == [message]


def test_exhausted_retries():
    agent = agent_for(out("y = ("))
    with pytest.raises(InvalidPythonCodeError) as err:
        asyncio.run(agent.run(context()))
    assert str(err.value) == "Agent failed to produce valid Python code after multiple attempts."
    assert isinstance(err.value.__cause__, UnexpectedModelBehavior)
    assert len(agent.script.requests) == 3


def test_region_outside_the_script_is_not_a_retry():
    agent = agent_for(out())
    ctx = context()
    ctx.code_fix_region = CodeFixRegion("y", 40, 0, 40, 1)
    with pytest.raises((IndexError, ValueError)) as err:
        agent.run_sync(ctx)
    assert not isinstance(err.value, InvalidPythonCodeError)
    assert len(agent.script.requests) == 1


def test_run_sync_refuses_a_running_loop():
    agent = agent_for(out())

    async def inside():
        agent.run_sync(context())

    with pytest.raises(RuntimeError, match="^Cannot use run_sync from within an async context$"):
        asyncio.run(inside())
    assert agent.script.requests == []


# ---------------------------------------------------------------- dataset-metadata instruction

def metadata_text(record):
    return agent_for(out()).summarize_dataset_metadata(NS(deps=context(metadata=record)))


def expected(object_id, lines):
    return ("The following is the test metadata: \n<dataset_metadata>"
            + format_as_xml({"dataset_id": object_id, "metadata": "\n".join(lines)}, root_tag="metadata")
            + "</dataset_metadata>")


FULL = {
    "id": "a-b", "object_id": "140", "variable_names": ["df"], "table": {"number_of_rows": 3, "number_of_columns": 2},
    "parent_function": {"function_name": "clean"},
    "columns": {
        "age": {"dtype": "float64", "number_of_nulls": 0, "number_of_unique": 2, "is_id_feature": False,
                "min": 1.0, "max": 3.0, "mean": 2, "std": 0.5},
        "city": {"dtype": "object", "number_of_nulls": 1, "category_counts": {c: 7 - i for i, c in enumerate("abcdefg")}},
        "uid": {"is_id_feature": True, "min": 1, "max": None, "mean": 1.0, "std": 1.0},
    },
}


@pytest.mark.parametrize("record, object_id, lines", [
    ({}, "Unknown", ["The dataset with ID **Unknown** (object ID Unknown) was used."]),
    (FULL, "140", [
        "The dataset with ID **a-b** (object ID 140) was used.", "It contains **3 rows** and **2 columns**.",
        "Associated variable names: df.", "Originates from function **clean** (ID: N/A).", "",
        "### Column-by-column summary",
        "- **age** (dtype: `float64`):", "  - Missing values: 0", "  - Unique values: 2",
        "  - Range: [1.0 to 3.0] | Mean: 2.000 | Std: 0.500",
        "- **city** (dtype: `object`):", "  - Missing values: 1",
        "  - Categories (7 total). Samples: a: 7, b: 6, c: 5, d: 4, e: 3",
        "- **uid** (dtype: `unknown`):", "  - Identifier feature (unique per row)."]),
    ({"object_id": "1", "table": {"number_of_rows": 3}, "parent_function": {"function_name": "", "function_id": "f"},
      "columns": {}}, "1", ["The dataset with ID **Unknown** (object ID 1) was used."]),
])
def test_summarize_dataset_metadata(record, object_id, lines):
    assert metadata_text(record) == expected(object_id, lines)


def test_preview_size_is_read_at_run_time(monkeypatch):
    monkeypatch.setattr(cra, "MAX_CATEGORIES_IN_PREVIEW", 2)
    assert "Samples: a: 7, b: 6\n" in metadata_text(FULL) or "Samples: a: 7, b: 6</" in metadata_text(FULL)
