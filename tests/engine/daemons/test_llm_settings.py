"""The LLM-settings actions with the real code-fix provider: saved settings rebuild the agent they report."""
import os
import sys

import pytest
from dotenv import dotenv_values

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "agent"))
from fix_agent_fakes import ensure_prompt_store, no_model_requests  # noqa: E402,F401

from quor_lumbrel.agent.implementations import PydanticCodeFixAgentProvider  # noqa: E402
from quor_lumbrel.agent.implementations.code_reconciliation_agents import (  # noqa: E402
    PydanticCodeReconciliationAgentProvider)
from quor_lumbrel.engine.daemons import utils  # noqa: E402
from quor_lumbrel.engine.daemons.request_handlers import handlers  # noqa: E402

ensure_prompt_store()


@pytest.fixture(autouse=True)
def empty_providers():
    PydanticCodeFixAgentProvider.reset()
    PydanticCodeReconciliationAgentProvider.reset()
    yield
    PydanticCodeFixAgentProvider.reset()
    PydanticCodeReconciliationAgentProvider.reset()


def save_and_report(publisher, **request):
    handlers.handle_update_llm_config(request)
    utils.publish_llm_info(publisher)
    return publisher.sent.pop()


def status(enabled, provider, key):
    return {"type": "llm_enabled", "llm_enabled": enabled, "llm_provider": provider, "llm_key": key}


def test_saved_settings_switch_the_agent(isolated, publisher, capfd):
    reply = save_and_report(publisher, enableLLMIntegration=True, apiKey="sk-open-1", provider="openai")
    assert reply == status(True, "openai", "****")
    first = PydanticCodeFixAgentProvider.get_instance()
    assert type(first).__name__ == "PydanticOpenAICodeFixAgent"
    reconciler = PydanticCodeReconciliationAgentProvider.get_instance()

    # a new vendor: the next request builds the code-fix agent from the new settings
    reply = save_and_report(publisher, enableLLMIntegration=True, apiKey="sk-ant-2", provider="anthropic")
    assert reply == status(True, "anthropic", "****")
    second = PydanticCodeFixAgentProvider.get_instance()
    assert type(second).__name__ == "PydanticAnthropicCodeFixAgent" and second is not first
    # the reconciliation agent keeps the one it was first built with
    assert PydanticCodeReconciliationAgentProvider.get_instance() is reconciler

    reply = save_and_report(publisher, enableLLMIntegration=False, apiKey="sk-ant-2", provider="anthropic")
    assert reply == status(False, False, False)
    env_file = utils.get_or_create_dotenv()
    assert dotenv_values(env_file) == {"QUOR_LLM_ENABLED": "0", "ANTHROPIC_API_KEY": "sk-ant-2"}
    out, err = capfd.readouterr()
    assert "sk-open-1" not in out + err and "sk-ant-2" not in out + err


def test_agent_built_from_the_shared_key_reports_google_without_a_key(isolated, publisher, monkeypatch):
    monkeypatch.setenv("QUOR_LLM_ENABLED", "1")
    monkeypatch.setenv("AGENT_API_KEY", "shared")
    utils.publish_llm_info(publisher)
    assert publisher.sent == [status(True, "google", False)]


@pytest.mark.parametrize("key, shown", [
    ("sk-proj-0123456789abcdefWXYZ", "****WXYZ"),  # long enough: its last four tell which key is set
    ("0123456789abcde", "****"),                   # too short to show any of it
])
def test_the_status_shows_the_key_masked(isolated, publisher, key, shown):
    reply = save_and_report(publisher, enableLLMIntegration=True, apiKey=key, provider="openai")
    assert reply == status(True, "openai", shown)
    assert key not in str(reply)
