import pytest

from quor_lumbrel.agent import providers as providers_pkg
from quor_lumbrel.agent.implementations.code_assessment_agents.code_looping_agents import (
    AnthropicCodeLoopingAgent,
    GoogleCodeLoopingAgent,
    OpenAICodeLoopingAgent,
)
from quor_lumbrel.agent.providers import CodeAssessmentProvider as CP


@pytest.fixture(autouse=True)
def empty_provider():
    CP.reset()
    yield
    CP.reset()


def test_package_exports_only_the_provider():
    assert providers_pkg.__all__ == ["CodeAssessmentProvider"] and CP._instance is None


@pytest.mark.parametrize(
    "env, cls, key",
    [
        ({"QUOR_LLM_ENABLED": "yes", "OPENAI_API_KEY": "o"}, OpenAICodeLoopingAgent, "o"),
        ({"QUOR_LLM_ENABLED": "true", "AGENT_API_KEY": "a", "OPENAI_API_KEY": "o", "GOOGLE_API_KEY": "g"}, GoogleCodeLoopingAgent, "a"),
        ({"QUOR_LLM_ENABLED": "1", "AGENT_API_KEY": "", "GOOGLE_API_KEY": "g"}, GoogleCodeLoopingAgent, "g"),
        ({"QUOR_LLM_ENABLED": "1", "GOOGLE_API_KEY": "", "ANTHROPIC_API_KEY": "c"}, AnthropicCodeLoopingAgent, "c"),
    ],
)
def test_first_key_selects_the_vendor(llm_env, monkeypatch, env, cls, key):
    llm_env(**env)
    seen = []
    real_init = cls.__init__
    monkeypatch.setattr(cls, "__init__", lambda self, **kw: (seen.append(kw), real_init(self, **kw))[1])
    agent = CP.get_instance()
    assert type(agent) is cls and seen == [{"api_key": key}]
    assert CP.get_instance() is agent


def test_switch_and_cache(llm_env):
    llm_env(OPENAI_API_KEY="o", GOOGLE_API_KEY="g", ANTHROPIC_API_KEY="c")
    assert CP.get_instance() is None and CP._instance is None  # unset switch counts as "0"
    llm_env(QUOR_LLM_ENABLED="1", GOOGLE_API_KEY=None, ANTHROPIC_API_KEY=None)
    held = CP.get_instance()
    llm_env(QUOR_LLM_ENABLED="0")
    assert CP.get_instance() is None and CP._instance is held
    llm_env(QUOR_LLM_ENABLED="1", OPENAI_API_KEY=None, ANTHROPIC_API_KEY="c")
    assert CP.get_instance() is held  # keys are not read while an agent is held
    assert CP.reset() is None and type(CP.get_instance()) is AnthropicCodeLoopingAgent


def test_no_key_then_a_key(llm_env):
    llm_env(QUOR_LLM_ENABLED="1")
    assert CP.get_instance() is None
    llm_env(OPENAI_API_KEY="o")
    assert type(CP.get_instance()) is OpenAICodeLoopingAgent


def test_build_errors_reach_the_caller_and_nothing_is_held(llm_env, monkeypatch):
    llm_env(QUOR_LLM_ENABLED="1", OPENAI_API_KEY="o")

    def boom(self, **kw):
        raise RuntimeError("bad key")

    monkeypatch.setattr(OpenAICodeLoopingAgent, "__init__", boom)
    with pytest.raises(RuntimeError, match="bad key"):
        CP.get_instance()
    assert CP._instance is None
