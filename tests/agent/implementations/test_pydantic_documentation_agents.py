import pytest

from quor_lumbrel.agent.implementations import pydantic_documentation_agents as pda
from quor_lumbrel.agent.implementations.pydantic_documentation_agents import PydanticDocumentationAgentProvider as DP


@pytest.fixture(autouse=True)
def empty_provider():
    DP.reset()
    yield
    DP.reset()


@pytest.mark.parametrize("env, cls, name", [
    ({"QUOR_LLM_ENABLED": "1", "AGENT_API_KEY": "a", "OPENAI_API_KEY": "o"}, pda.PydanticGoogleDocumentationAgent, "gemini-2.5-pro"),
    ({"QUOR_LLM_ENABLED": "true", "AGENT_API_KEY": "", "GOOGLE_API_KEY": "g"}, pda.PydanticGoogleDocumentationAgent, "gemini-2.5-pro"),
    ({"QUOR_LLM_ENABLED": "yes", "OPENAI_API_KEY": "o"}, pda.PydanticOpenAIDocumentationAgent, "gpt-4o"),
    ({"QUOR_LLM_ENABLED": "1", "ANTHROPIC_API_KEY": "c"}, pda.PydanticAnthropicDocumentationAgent, "claude-sonnet-4-5"),
])
def test_vendor_from_the_first_key(llm_env, env, cls, name):
    llm_env(**env)
    agent = DP.get_instance()
    assert type(agent) is cls and agent.technical_agent.model.model_name == name
    assert agent.technical_agent.model is agent.business_agent.model
    assert agent.technical_agent.model.settings == {"temperature": 0.0}
    assert DP.get_instance() is agent


def test_switch_cache_and_reset(llm_env):
    llm_env(OPENAI_API_KEY="o")
    assert DP.get_instance() is None and DP._instance is None
    llm_env(QUOR_LLM_ENABLED="1", OPENAI_API_KEY=None)
    assert DP.get_instance() is None
    llm_env(OPENAI_API_KEY="o")
    held = DP.get_instance()
    llm_env(QUOR_LLM_ENABLED="0")
    assert DP.get_instance() is None and DP._instance is held
    llm_env(QUOR_LLM_ENABLED="1", OPENAI_API_KEY=None, ANTHROPIC_API_KEY="c")
    assert DP.get_instance() is held
    DP.reset()
    assert type(DP.get_instance()) is pda.PydanticAnthropicDocumentationAgent


def test_get_model_builds_provider_then_model_by_keyword(monkeypatch):
    calls = []
    import pydantic_ai.models.openai as mo
    import pydantic_ai.providers.openai as po
    monkeypatch.setattr(po, "OpenAIProvider", lambda **kw: calls.append(("provider", kw)) or "P")
    monkeypatch.setattr(mo, "OpenAIChatModel", lambda **kw: calls.append(("model", kw)) or "M")
    agent = pda.PydanticOpenAIDocumentationAgent.__new__(pda.PydanticOpenAIDocumentationAgent)
    assert agent.get_model(api_key="k", model_name="n", settings={"temperature": 1}) == "M"
    assert calls == [("provider", {"api_key": "k"}), ("model", {"model_name": "n", "provider": "P", "settings": {"temperature": 1}})]
    assert agent.get_default_model_name() == "gpt-4o"
