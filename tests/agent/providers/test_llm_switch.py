"""Every agent provider reads the LLM switch as the rule validator does.

Off: unset, "0", "false", "no", "off" and the empty text, trimmed and in any
case; anything else is on. A user who wrote "false" has no code sent out.
"""
import pytest

from fix_agent_fakes import ensure_prompt_store

from quor_lumbrel.agent.implementations import code_reconciliation_agents as rec
from quor_lumbrel.agent.implementations import documentation_looping_agent as dla
from quor_lumbrel.agent.implementations import pydantic_agent as fix
from quor_lumbrel.agent.implementations import pydantic_documentation_agents as pda
from quor_lumbrel.agent.providers import CodeAssessmentProvider

ensure_prompt_store()

PROVIDERS = {
    "code assessment": CodeAssessmentProvider,
    "code fix": fix.PydanticCodeFixAgentProvider,
    "reconciliation": rec.PydanticCodeReconciliationAgentProvider,
    "documentation": pda.PydanticDocumentationAgentProvider,
    "documentation loop": dla.PydanticAIAgentProvider,
}
SWITCH = [(None, False), ("0", False), ("false", False), ("OFF", False), (" no ", False), ("", False),
          ("  ", False), ("False\n", False), ("1", True), (" On ", True), ("true", True), ("yes", True)]


@pytest.fixture(params=list(PROVIDERS))
def provider(request, monkeypatch):
    p = PROVIDERS[request.param]
    monkeypatch.setattr(p, "_instance", None)
    yield p
    p._instance = None


@pytest.mark.parametrize("switch, on", SWITCH)
def test_switch(llm_env, provider, switch, on):
    llm_env(QUOR_LLM_ENABLED=switch, GOOGLE_API_KEY="g", OPENAI_API_KEY="o")
    assert (provider.get_instance() is not None) == on
    assert (provider._instance is not None) == on
