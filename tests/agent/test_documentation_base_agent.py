import asyncio
import json
from types import SimpleNamespace as NS

import pandas as pd
import pytest
from pydantic_ai.models.function import FunctionModel

from agent_fakes import Clf, answer, overlap_probe, user_prompt
from quor_lumbrel.agent import documentation_base_agent as dba
from quor_lumbrel.agent.documentation_base_agent import AbstractDocumentationAgent, DocumentationDeps
from quor_lumbrel.agent.prompts import get_prompt
from quor_lumbrel.engine.entities.scanner import DataframeState, ModelState, UnstructuredState

E, K = " " * 8, " " * 12
TECH_PROMPT = (f"\n{E}Focus on reviewing:\n{K}- Data transformations\n    - Job schedules\n\n"
               f"{E}Generate documentation for the above focus areas.\n\n{E}Remember to keep all comments on the areas stated above.\n{E}")


class Doc(AbstractDocumentationAgent):
    """A vendor agent whose model is a FunctionModel; records the constructor's calls."""

    def __init__(self, fn, **kwargs):
        self.fn, self.asked = fn, []
        super().__init__(api_key="key-1", **kwargs)

    def get_model(self, api_key, model_name, settings):
        self.asked.append((api_key, model_name, dict(settings)))
        return FunctionModel(self.fn)

    def get_default_model_name(self):
        return "stub-model"


def by_section(messages, info):
    up = user_prompt(messages)
    return answer(info, {"documentation": "T" if "Data transformations" in up else "B"})


def deps(code="x = 1\n", values=()):
    return DocumentationDeps(code=code, scan_results=NS(values=list(values)))


def test_records_and_constants():
    assert dba.MAX_AGENT_RETRIES == 2 and dba.__doc__ == "Abstract documentation agent module."
    assert dba.DocumentationBuilderOutput.model_json_schema()["description"] == (
        "Output model for individual documentation section builders.\n\nUsed by sub-agents to return focused documentation "
        "for a specific\naspect (technical or business) of the code.\n\nAttributes:\n    documentation: The generated "
        "documentation text for a specific section.")
    assert list(dba.DocumentationOutput.model_fields) == ["technical", "business"]
    assert deps() == deps() and deps() != deps("y")
    assert dba.extract_text(dba.DocumentationBuilderOutput(documentation="x")) == "x"
    assert dba.extract_text(KeyError()) == "Error generating section: KeyError: "
    with pytest.raises(TypeError):
        AbstractDocumentationAgent(api_key="k")


@pytest.mark.parametrize("model_name, system_prompt, expected_name, expected_prompt", [
    (None, None, "stub-model", None), ("", "", "stub-model", None), ("m9", "own", "m9", "own")])
def test_construction(model_name, system_prompt, expected_name, expected_prompt):
    instructions = []

    def fn(messages, info):
        instructions.append(messages[-1].instructions)
        return by_section(messages, info)

    d = Doc(fn, model_name=model_name, system_prompt=system_prompt)
    assert d.asked == [("key-1", expected_name, {"temperature": 0.0})]
    assert d.technical_agent.model is d.business_agent.model
    assert d.technical_agent is not d.business_agent
    asyncio.run(d.generate_documentation(deps()))
    prompt = expected_prompt or get_prompt("documentation_system_prompt")
    assert len(instructions) == 2 and all(i.startswith(prompt.strip()) for i in instructions)
    for agent in (d.technical_agent, d.business_agent):
        assert agent.output_type is dba.DocumentationBuilderOutput


def test_output_retries():
    calls = []

    def never_valid(messages, info):
        calls.append(1)
        return answer(info, {"wrong": 1})

    d = Doc(never_valid, max_query_retries=3, temperature=0.3)
    assert d.asked[0][2] == {"temperature": 0.3}
    with pytest.raises(RuntimeError, match="Exceeded maximum output retries"):
        asyncio.run(d.technical_query_tool(deps()))
    assert len(calls) == 4  # the first answer and three retries


def test_section_prompts_and_instructions():
    seen = []

    def fn(messages, info):
        seen.append((user_prompt(messages), messages[-1].instructions))
        return by_section(messages, info)

    d = Doc(fn, system_prompt="SYS")
    assert asyncio.run(d.technical_query_tool(deps=deps("a = 1"))).documentation == "T"
    assert asyncio.run(d.business_query_tool(deps("b = 2\n"))).documentation == "B"
    assert seen[0][0] == TECH_PROMPT
    business = seen[1][0].split("\n")
    assert business[2].startswith(K + "- High level summary of the pipeline.This should")
    assert business[3:5] == ["    - Plain-English explanations of code functionality", "    - Business logic and rules"]
    # System prompt, code, metadata, in this order; each run reads its own deps.
    assert seen[0][1].index("SYS") < seen[0][1].index("The user's code is \n a = 1.") < seen[0][1].index("Metadata from code scan:")
    assert "b = 2\n." in seen[1][1] and "a = 1" not in seen[1][1]


def frame(name, line):
    return DataframeState(value=pd.DataFrame({"x": [1.5, float("nan")], "é": ["a", "b"]}), line_no=line, names={name})


def test_metadata_describes_sources_terminals_and_models():
    src, mid, end, alone = frame("src", 1), frame("mid", 2), frame("end", 3), frame("alone", 4)
    src.children.add(mid); mid.parent.add(src); mid.children.add(end); end.parent.add(mid)
    model = ModelState(value=Clf(), line_no=5, names={"m"})
    model.parent.add(src); model.children.add(end)
    other = UnstructuredState(value=[1], line_no=6, names={"u"})
    d = Doc(by_section)
    text = d.add_metadata(NS(deps=deps(values=[src, mid, end, model, other, alone])))
    expected = json.dumps([s.metadata_json() for s in (src, end, model, alone)], indent=2)
    assert text == f"\n{K}Metadata from code scan:\n{K}{expected}\n"
    assert "NaN" in text and "\\u00e9" in text and text.split("\n")[-2] == "]"
    assert d.add_metadata(NS(deps=deps())) == "\nMetadata from code scan:\n[]\n"
    assert d.add_code(NS(deps=deps("x = 1"))).split("\n") == ["The user's code is ", " x = 1."]
    assert d.add_code(NS(deps=deps("x = 1\n"))).split("\n")[-1] == "."


def test_both_sections_run_concurrently_and_fail_apart():
    def fn(messages, info):
        if "Data transformations" in user_prompt(messages):
            raise ValueError("bad")
        return answer(info, {"documentation": "DOC"})

    out = asyncio.run(Doc(fn).generate_documentation(deps()))
    assert (out.technical, out.business) == ("Error generating section: ValueError: bad", "DOC")

    fn, seen = overlap_probe({"documentation": "D"})
    out = asyncio.run(Doc(fn).generate_documentation(deps()))
    assert (out.technical, out.business) == ("D", "D")
    assert seen["most"] == 2  # both sections were in flight at once


def test_sync_form():
    d = Doc(by_section)
    out = d.generate_documentation_sync(deps())
    assert (out.technical, out.business) == ("T", "B")

    async def inner():
        d.generate_documentation_sync(deps())

    with pytest.raises(RuntimeError, match=r"^generate_documentation_sync cannot be called from an async context\. "
                                           r"Use 'await generate_documentation\(\)' instead\.$"):
        asyncio.run(inner())
