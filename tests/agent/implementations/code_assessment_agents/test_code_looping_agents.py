import asyncio
from types import SimpleNamespace as NS

import pytest
from pydantic_ai.models.function import FunctionModel

from quor_lumbrel.agent.implementations import code_assessment_agents as pkg
from quor_lumbrel.agent.implementations.code_assessment_agents.code_looping_agents import (
    AbstractBaseCodeLoopingAgent,
    AnthropicCodeLoopingAgent,
    GoogleCodeLoopingAgent,
    OpenAICodeLoopingAgent,
)
from quor_lumbrel.agent.implementations.code_assessment_agents.code_report_output import CodeReportOutput
from quor_lumbrel.agent.prompts import get_prompt
from agent_fakes import answer, user_prompt

FIELDS = ["summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain", "model_and_analysis", "efficiency"]
K = " " * 12


class St:
    def __init__(self, line_no):
        self.line_no = line_no

    def metadata_json(self):
        return {"id": f"s{self.line_no}"}


class Recorder:
    """A fake model that answers every batch with a numbered report."""

    def __init__(self):
        self.prompts, self.systems = [], []

    def __call__(self, messages, info):
        assert len(messages) == 1  # no history: the report travels in the prompt
        self.prompts.append(user_prompt(messages))
        self.systems.append([p.content for p in messages[0].parts if type(p).__name__ == "SystemPromptPart"])
        return answer(info, {f: f + str(len(self.prompts)) for f in FIELDS})


def test_report_record():
    assert list(CodeReportOutput.model_fields) == FIELDS
    assert [f.description for f in CodeReportOutput.model_fields.values()] == [
        "Summary", "Immediate Fixes", "Analysis of Lineage", "Code Quality and Maintainability",
        "Assessment of Models", "Analysis of Performance and Optimization Opportunities"]
    assert all(f.is_required() for f in CodeReportOutput.model_fields.values())
    assert pkg.__all__ == ["AbstractBaseCodeLoopingAgent", "GoogleCodeLoopingAgent", "OpenAICodeLoopingAgent"]


SRC = "\n".join(f"x{i} = {i}" for i in range(120))


def check_three_batches(rec, result):
    assert rec.prompts[0] == (
        f"\n{K}Current Report: None\n\n{K}Batch Line Numbers: 1 to 50\n\n{K}Code Snippet:\n{K}"
        + "\n".join(SRC.split("\n")[:50]) + f"\n\n{K}Scan Results Metadata:\n{K}[{{'id': 's50'}}]\n{K}")
    assert "Batch Line Numbers: 51 to 100" in rec.prompts[1] and "[{'id': 's51'}]" in rec.prompts[1]
    assert "Current Report: None" not in rec.prompts[1] and "summary1" in rec.prompts[1]
    assert "Batch Line Numbers: 101 to 120" in rec.prompts[2]
    assert rec.prompts[2].endswith(f"Scan Results Metadata:\n{K}[]\n{K}")
    assert result.output == CodeReportOutput(**{f: f + "3" for f in FIELDS})


@pytest.mark.parametrize("mode", ["sync", "async", "sync_inside_running_loop"])
def test_batches_run_in_order_with_the_report_carried_forward(mode):
    rec = Recorder()
    agent = AbstractBaseCodeLoopingAgent(model=FunctionModel(rec))
    states = NS(values=[St(50), St(51), St(0), St(-3), St(121)])
    if mode == "sync":
        result = agent.query(SRC, states)
    elif mode == "async":
        result = asyncio.run(agent.query_async(SRC, states))
    else:
        # The daemon calls query on the thread of its running loop; the loop stays usable afterwards.
        async def inside():
            r = agent.query(SRC, states)
            await asyncio.sleep(0)
            return r

        result = asyncio.run(inside())
    check_three_batches(rec, result)


def test_edge_batches_and_metadata_order():
    rec = Recorder()
    agent = AbstractBaseCodeLoopingAgent(model=FunctionModel(rec))
    agent.query("", NS(values=[]))
    assert rec.prompts[0].split("\n")[3:7] == [f"{K}Batch Line Numbers: 1 to 1", "", f"{K}Code Snippet:", K]
    src100 = "\n".join("x" for _ in range(100))
    agent.query(src100, NS(values=[St(60), St(52)]), 50)
    assert len(rec.prompts) == 3 and "51 to 100" in rec.prompts[2]
    assert "[{'id': 's60'}, {'id': 's52'}]" in rec.prompts[2]


def test_system_prompt_choice_and_retries():
    rec = Recorder()
    AbstractBaseCodeLoopingAgent(model=FunctionModel(rec)).query("a", NS(values=[]))
    AbstractBaseCodeLoopingAgent(model=FunctionModel(rec), custom_system_prompt="custom").query("a", NS(values=[]))
    assert AbstractBaseCodeLoopingAgent._system_prompt == get_prompt("assessment_system_prompt")
    assert rec.systems[0] == [AbstractBaseCodeLoopingAgent._system_prompt] and rec.systems[1] == ["custom"]
    empty = AbstractBaseCodeLoopingAgent(model=FunctionModel(rec), custom_system_prompt="", max_query_retries=3)
    assert empty.agent._system_prompts == ("",) and empty.max_query_retries == 3


def test_failures_end_the_call():
    def broken(messages, info):
        raise ConnectionError("vendor down")

    agent = AbstractBaseCodeLoopingAgent(model=FunctionModel(broken))
    with pytest.raises(ConnectionError, match="vendor down"):
        agent.query("a", NS(values=[]))

    class Bad:
        line_no = 1

        def metadata_json(self):
            raise KeyError("meta")

    with pytest.raises(KeyError):
        asyncio.run(AbstractBaseCodeLoopingAgent(model=FunctionModel(Recorder())).query_async("a", NS(values=[Bad()])))


@pytest.mark.parametrize(
    "cls, name", [(GoogleCodeLoopingAgent, "gemini-2.5-pro"), (OpenAICodeLoopingAgent, "gpt-4o"),
                  (AnthropicCodeLoopingAgent, "claude-sonnet-4-5")])
def test_vendor_classes_build_offline(cls, name):
    agent = cls(api_key="test-key")
    assert agent.agent.model.model_name == name and agent.max_query_retries == 1
    assert cls(api_key="k", model_name="other").agent.model.model_name == "other"
    assert issubclass(cls, AbstractBaseCodeLoopingAgent)


def test_module_needs_the_assessment_prompt(run_fresh, tmp_path):
    proc = run_fresh(
        f"""
        import importlib.resources, pathlib
        real = importlib.resources.files
        importlib.resources.files = lambda p: pathlib.Path({str(tmp_path)!r}) if p == "quor_lumbrel.data.agent" else real(p)
        pathlib.Path({str(tmp_path)!r}, "system_prompt.yml").write_text("other: x\\n")
        try:
            import quor_lumbrel.agent.implementations.code_assessment_agents.code_looping_agents
        except Exception as e:
            print(e)
        """
    )
    assert proc.stdout.strip() == "Prompt 'assessment_system_prompt' not found in config"
