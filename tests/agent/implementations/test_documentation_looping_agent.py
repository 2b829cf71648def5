"""The two-stage Google documentation agent, with FunctionModels standing in for the Google model."""
import pandas as pd
import pytest
from pydantic_ai.models.function import FunctionModel

from agent_fakes import Clf, answer, user_prompt
from quor_lumbrel.agent.base_agent_h import BaseAgent
from quor_lumbrel.agent.implementations import documentation_looping_agent as dla
from quor_lumbrel.engine.entities.scanner import DataframeState, ModelState, UnstructuredState

E, K = " " * 8, " " * 12


class Fake:
    """Plays the Google model for every agent built while it is installed; records the prompts."""

    def __init__(self, monkeypatch):
        self.prompts, self.systems, self.model_names = [], [], []
        import pydantic_ai.models.google as google

        def model(name, provider, settings):
            self.model_names.append((name, dict(settings)))
            return FunctionModel(self.answer)

        monkeypatch.setattr(google, "GoogleModel", model)

    def answer(self, messages, info):
        self.prompts.append(user_prompt(messages))
        self.systems.append(messages[0].parts[0].content)
        fields = {f: f"{f}{len(self.prompts)}" for f in info.output_tools[0].parameters_json_schema["properties"]}
        return answer(info, fields)


@pytest.fixture
def fake(monkeypatch):
    return Fake(monkeypatch)


@pytest.fixture
def scan():
    src, mid, end, alone = (DataframeState(value=pd.DataFrame({"a": [i]}), line_no=i, names={n}) for i, n in
                            enumerate(["src", "mid", "end", "alone"], 1))
    src.children.add(mid); mid.parent.add(src); mid.children.add(end); end.parent.add(mid)
    model = ModelState(value=Clf(), line_no=5, names={"m"})
    model.parent.add(src); model.children.add(end)
    other = UnstructuredState(value=[1], line_no=6, names={"u"})
    values = [src, mid, end, model, other, alone]
    return type("SR", (), {"values": values})(), [src.metadata_json(), end.metadata_json(), model.metadata_json(),
                                                  alone.metadata_json()]


def test_query_writes_notes_then_documentation(fake, scan, capsys):
    sr, described = scan
    agent = dla.DocumentationLoopingAgent(api_key="g", agent="other-model")
    assert isinstance(agent, BaseAgent) and agent.api_key == "g" and agent.max_query_retries == 1
    final, notes = agent.query("x = 1", sr)
    assert notes == {"Technical": "documentation1", "Businesss": "documentation2"} and list(notes) == ["Technical", "Businesss"]
    assert (final.output.technical, final.output.business) == ("technical3", "business3")
    assert [n for n, _ in fake.model_names] == ["other-model", "gemini-2.5-pro"]
    assert all(s == {"temperature": 0.0} for _, s in fake.model_names)
    assert fake.prompts[0] == (
        f"\n{E}Documentation Section: Technical Layer\n\n{E}Focus on reviewing:\n{K}- Data transformations\n"
        f"{K}- Table structures\n{K}- Code dependencies\n{K}- Job schedules\n{K}- Model details\n\n{E}Code:\n{E}x = 1\n\n"
        f"{E}Metadata from key nodes in code scan:\n{E}{described}\n\n{E}Remember to keep all comments on the topic stated "
        f"above, multiple other sections are being written so there is no need to comment on anything else.\n{E}")
    assert "Documentation Section: Business Layer" in fake.prompts[1]
    assert fake.prompts[2] == (f"\n{E}The full code for context:\n{E}x = 1\n\n{E}All of the restuts for each heading in "
                               f"dictionary format:\n{E}{notes}\n{E}")
    assert fake.systems[0] == dla._DocumentaionBuilderGoogleAgent._system_prompt
    assert fake.systems[2] == dla.DocumentationLoopingAgent._system_prompt
    assert dla.DocumentationLoopingAgent._system_prompt.split("\n")[-2] == (
        "- Feedback has been provided for the Technical, Busienss, and Governance Layers.")
    out = capsys.readouterr().out
    assert "Running Technical Query" in out and "Running Business Query" in out
    assert out.count("Error: Unknown Type - ") == 1 and "UnstructuredState" in out


def test_feedback_query_adds_the_feedback_block(fake, scan):
    sr, _ = scan
    final, notes = dla.DocumentationLoopingAgent(api_key="g").feedback_query("x = 1", sr, "")
    assert fake.prompts[2].endswith(
        f"{notes}\n\n\n{E}The user has previosuly run this workflow and said they weren't happy with the output. They "
        f"provided the following feedback on the documentation generated last time:\n{E}\n\n{E}Please update the "
        f"documentation based on this feedback.\n{E}")


def test_choose_query_by_exact_section_name(fake, capsys):
    builder = dla._DocumentaionBuilderGoogleAgent(api_key="g", system_prompt="")
    assert builder._system_prompt == dla._DocumentaionBuilderGoogleAgent._system_prompt
    assert builder._choose_query("c", [], "Business") is None and builder._choose_query("c", [], "technical") is None
    # IPython's display prints the text outside a shell and its repr inside one (another test may have started one)
    shown = [line.strip("'") for line in capsys.readouterr().out.splitlines()]
    assert shown == ["Error: Section - Business Not Found", "Error: Section - technical Not Found"]
    assert builder._choose_query("c", [], "Governance").output.documentation == "documentation1"
    assert "Documentation Section: Governance Layer" in fake.prompts[0] and f"{E}[]\n" in fake.prompts[0]
    assert builder._get_terminal_nodes(type("SR", (), {"values": []})()) == []


def test_provider_reads_the_google_key_only(llm_env, monkeypatch):
    monkeypatch.setattr(dla.PydanticAIAgentProvider, "_instance", None)
    llm_env(GOOGLE_API_KEY="g")
    assert dla.PydanticAIAgentProvider.get_instance() is None
    llm_env(QUOR_LLM_ENABLED="1", GOOGLE_API_KEY=None, AGENT_API_KEY="a", OPENAI_API_KEY="o")
    assert dla.PydanticAIAgentProvider.get_instance() is None
    llm_env(GOOGLE_API_KEY="g")
    agent = dla.PydanticAIAgentProvider.get_instance()
    assert type(agent) is dla.DocumentationLoopingAgent and agent.api_key == "g"
    llm_env(QUOR_LLM_ENABLED="0")
    assert dla.PydanticAIAgentProvider.get_instance() is None
    llm_env(QUOR_LLM_ENABLED="1")
    assert dla.PydanticAIAgentProvider.get_instance() is agent
