import os
import sys

import pytest

pydantic_ai_models = pytest.importorskip("pydantic_ai.models")
# The shared fakes of these tests live beside this file.
sys.path.insert(0, os.path.dirname(__file__))

LLM_VARS = ("QUOR_LLM_ENABLED", "AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY")


@pytest.fixture(autouse=True)
def no_model_requests(monkeypatch):
    """Tests never reach a vendor: the library refuses requests to real models."""
    monkeypatch.setattr(pydantic_ai_models, "ALLOW_MODEL_REQUESTS", False)


@pytest.fixture
def llm_env(monkeypatch):
    """A clean LLM switch and no vendor keys; returns a setter."""
    for name in LLM_VARS:
        monkeypatch.delenv(name, raising=False)

    def set_env(**values):
        for key, value in values.items():
            if value is None:
                monkeypatch.delenv(key, raising=False)
            else:
                monkeypatch.setenv(key, value)

    return set_env
