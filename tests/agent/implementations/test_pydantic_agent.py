"""Vendor agents and the two process-wide providers, chosen from the LLM switch and the vendor keys."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(__file__)))
from fix_agent_fakes import ensure_prompt_store, llm_env, no_model_requests  # noqa: E402,F401

from quor_lumbrel.agent.implementations import code_reconciliation_agents as rec  # noqa: E402
from quor_lumbrel.agent.implementations import pydantic_agent as fix  # noqa: E402

ensure_prompt_store()

FAMILIES = {
    "fix": (fix, fix.PydanticCodeFixAgentProvider,
            {"openai": "PydanticOpenAICodeFixAgent", "google": "PydanticGoogleCodeFixAgent",
             "anthropic": "PydanticAnthropicCodeFixAgent"}),
    "reconcile": (rec, rec.PydanticCodeReconciliationAgentProvider,
                  {"openai": "PydanticOpenAICodeReconciliationAgent", "google": "PydanticGoogleCodeReconciliationAgent",
                   "anthropic": "PydanticAnthropicCodeReconciliationAgent"}),
}
VENDORS = {
    "openai": ("gpt-4o", "pydantic_ai.models.openai", "OpenAIChatModel"),
    "google": ("gemini-2.5-pro", "pydantic_ai.models.google", "GoogleModel"),
    "anthropic": ("claude-sonnet-4-5", "pydantic_ai.models.anthropic", "AnthropicModel"),
}


@pytest.fixture(autouse=True)
def empty_providers():
    for _, provider, _ in FAMILIES.values():
        provider.reset()
    yield
    for _, provider, _ in FAMILIES.values():
        provider.reset()


@pytest.fixture(params=list(FAMILIES))
def family(request, monkeypatch):
    """One agent family whose vendor classes record the key they were built with."""
    module, provider, names = FAMILIES[request.param]
    keys = []
    for vendor, name in names.items():
        real = getattr(module, name)
        recording = type(name, (real,), {"__init__": lambda self, api_key, _r=real: (keys.append(api_key),
                                                                                     _r.__init__(self, api_key=api_key))[1]})
        monkeypatch.setattr(module, name, recording)
    return provider, names, keys


def vendor_of(agent, names):
    return next(v for v, n in names.items() if type(agent).__name__ == n)


@pytest.mark.parametrize("switch, on", [(None, False), ("0", False), ("1", True), ("", False), ("false", False)])
def test_switch(llm_env, family, switch, on):
    provider, names, keys = family
    llm_env(QUOR_LLM_ENABLED=switch, OPENAI_API_KEY="sk-o")
    agent = provider.get_instance()
    assert (agent is not None) == on
    assert keys == (["sk-o"] if on else [])


@pytest.mark.parametrize("env, vendor, key", [
    ({"ANTHROPIC_API_KEY": "a"}, "anthropic", "a"),
    ({"AGENT_API_KEY": "ag", "OPENAI_API_KEY": "o"}, "google", "ag"),
    ({"AGENT_API_KEY": "", "GOOGLE_API_KEY": "g"}, "google", "g"),
    ({"GOOGLE_API_KEY": "g", "OPENAI_API_KEY": "o"}, "google", "g"),
    ({"GOOGLE_API_KEY": "", "OPENAI_API_KEY": "o", "ANTHROPIC_API_KEY": "a"}, "openai", "o"),
])
def test_first_key_set_chooses_the_vendor(llm_env, family, env, vendor, key):
    provider, names, keys = family
    llm_env(QUOR_LLM_ENABLED="1", **env)
    agent = provider.get_instance()
    assert vendor_of(agent, names) == vendor and keys == [key]
    default_model, _, model_class = VENDORS[vendor]
    assert agent.get_provider_name() == vendor and agent.get_default_model_name() == default_model
    assert type(agent.agent.model).__name__ == model_class and agent.agent.model.model_name == default_model


def test_lifecycle(llm_env, family):
    provider, names, keys = family
    llm_env(QUOR_LLM_ENABLED="1")
    assert provider.get_instance() is None
    llm_env(OPENAI_API_KEY="o")
    first = provider.get_instance()             # a key set later counts without reset
    assert vendor_of(first, names) == "openai" and provider.get_instance() is first
    llm_env(OPENAI_API_KEY=None, GOOGLE_API_KEY="g")
    assert provider.get_instance() is first     # changed keys wait for reset
    llm_env(QUOR_LLM_ENABLED="0")
    assert provider.get_instance() is None
    llm_env(QUOR_LLM_ENABLED="1")
    assert provider.get_instance() is first     # the switch alone hides and shows the same agent
    provider.reset()
    assert vendor_of(provider.get_instance(), names) == "google"
    assert keys == ["o", "g"]


def test_providers_are_independent(llm_env):
    llm_env(QUOR_LLM_ENABLED="1", OPENAI_API_KEY="o")
    kept = rec.PydanticCodeReconciliationAgentProvider.get_instance()
    built = fix.PydanticCodeFixAgentProvider.get_instance()
    fix.PydanticCodeFixAgentProvider.reset()
    assert rec.PydanticCodeReconciliationAgentProvider.get_instance() is kept
    assert fix.PydanticCodeFixAgentProvider.get_instance() is not built


def test_failed_build_stays_empty_and_does_not_fall_back(llm_env, family, monkeypatch):
    provider, names, keys = family
    llm_env(QUOR_LLM_ENABLED="1", AGENT_API_KEY="ag", OPENAI_API_KEY="o")
    import pydantic_ai.models
    import pydantic_ai.models.google
    # The retry below imports the module again and binds the new copy on its package; put the
    # original back there too, or later tests patch one copy while the agents read the other.
    monkeypatch.setattr(pydantic_ai.models, "google", pydantic_ai.models.google)
    monkeypatch.setitem(sys.modules, "pydantic_ai.models.google", None)
    with pytest.raises(ImportError):
        provider.get_instance()
    assert provider._instance is None and keys == ["ag"]
    monkeypatch.delitem(sys.modules, "pydantic_ai.models.google")
    assert vendor_of(provider.get_instance(), names) == "google"   # the next call tries again


@pytest.mark.parametrize("vendor", list(VENDORS))
@pytest.mark.parametrize("family_name", list(FAMILIES))
def test_vendor_agent_built_directly(vendor, family_name):
    module, _, names = FAMILIES[family_name]
    agent = getattr(module, names[vendor])(api_key="k", model_name="other-model", temperature=0.25)
    assert agent.agent.model.model_name == "other-model"
    assert agent.agent.model.settings == {"temperature": 0.25}
    assert [n for n in vars(type(agent)) if not n.startswith("_")] == [
        "get_model", "get_default_model_name", "get_provider_name"]


def test_modules_load_without_vendor_sdks_and_export_one_name(run_fresh):
    run_fresh("""
        import sys
        for name in ("pydantic_ai.models.openai", "pydantic_ai.models.google", "pydantic_ai.models.anthropic"):
            sys.modules[name] = None          # a vendor SDK that cannot be imported
        import quor_lumbrel.agent.implementations.pydantic_agent as fix
        import quor_lumbrel.agent.implementations.code_reconciliation_agents as rec
        assert [n for n in vars(fix) if n.startswith("Pydantic")] == [
            "PydanticCodeFixAgentProvider", "PydanticOpenAICodeFixAgent", "PydanticGoogleCodeFixAgent",
            "PydanticAnthropicCodeFixAgent"]
        assert [n for n in vars(rec) if n.startswith("Pydantic")] == [
            "PydanticCodeReconciliationAgentProvider", "PydanticOpenAICodeReconciliationAgent",
            "PydanticGoogleCodeReconciliationAgent", "PydanticAnthropicCodeReconciliationAgent"]
        ns = {}
        exec("from quor_lumbrel.agent.implementations import *", ns)
        assert [n for n in ns if n != "__builtins__"] == ["PydanticCodeFixAgentProvider"]
    """)


def test_keys_are_never_printed_or_logged(llm_env, capfd, caplog):
    import logging
    caplog.set_level(logging.DEBUG)
    llm_env(QUOR_LLM_ENABLED="1", ANTHROPIC_API_KEY="sk-secret-123")
    agent = fix.PydanticCodeFixAgentProvider.get_instance()
    repr(agent)
    out, err = capfd.readouterr()
    assert "sk-secret-123" not in out + err + caplog.text
