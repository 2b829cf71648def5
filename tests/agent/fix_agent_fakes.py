"""Stand-ins shared by the code-fix and reconciliation agent tests.

LLM vendors are played by the agent library's FunctionModel, scripted with a
list of answers; the retry messages the agents send back are recorded.
"""
import importlib
import sys
import types

import pytest
from pydantic_ai.messages import ModelResponse, RetryPromptPart, ToolCallPart, ToolReturnPart
from pydantic_ai.models.function import FunctionModel

import pydantic_ai.models

LLM_VARS = ("QUOR_LLM_ENABLED", "AGENT_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY")


@pytest.fixture(autouse=True)
def no_model_requests(monkeypatch):
    """Tests never reach a vendor: the library refuses requests to real models."""
    monkeypatch.setattr(pydantic_ai.models, "ALLOW_MODEL_REQUESTS", False)


@pytest.fixture
def llm_env(monkeypatch):
    """No LLM switch and no vendor key; returns a setter (None removes a variable)."""
    for name in LLM_VARS:
        monkeypatch.delenv(name, raising=False)

    def set_env(**values):
        for key, value in values.items():
            if value is None:
                monkeypatch.delenv(key, raising=False)
            else:
                monkeypatch.setenv(key, value)

    return set_env


class Script:
    """A FunctionModel that gives `answers` in turn (the last one again when they run out).

    `retries` holds the text of every retry message the model was sent, in order;
    `requests` the message lists of every call.
    """

    def __init__(self, *answers):
        self.answers = list(answers)
        self.retries = []
        self.requests = []
        self.model = FunctionModel(self._answer)

    def _answer(self, messages, info):
        self.requests.append(messages)
        last = messages[-1]
        self.retries.extend(p.content for p in getattr(last, "parts", [])
                            if isinstance(p, (RetryPromptPart, ToolReturnPart)))
        fields = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, fields)])

    @property
    def instructions(self):
        return self.requests[0][-1].instructions


def ensure_prompt_store():
    """Make the prompt store importable when it is not part of this build.

    The store and its package data come with the documentation agents; where they
    are missing, a minimal stand-in with the names the agents read is installed.
    """
    try:
        importlib.import_module("quor_lumbrel.agent.prompts.prompt_store")
        importlib.import_module("quor_lumbrel.agent.prompts.utils")
        return
    except ModuleNotFoundError:
        pass
    import jinja2

    store = types.ModuleType("quor_lumbrel.agent.prompts.prompt_store")
    store.get_prompt = lambda prompt_name: {"system_prompt": "Fix the code."}[prompt_name]
    utils = types.ModuleType("quor_lumbrel.agent.prompts.utils")

    class PromptLoader:
        def __init__(self, filename):
            if filename != "reconciliation_prompts.yml":
                raise FileNotFoundError(filename)
            self.prompts = {"reconciliation_agent": {"system": "Merge the fixes.",
                                                     "user": "Merge them. {{ imports_description }}"}}

        def render(self, agent_key, template_type, **kwargs):
            env = jinja2.Environment(autoescape=True)
            return env.from_string(self.prompts[agent_key][template_type]).render(**kwargs)

    utils.PromptLoader = PromptLoader
    sys.modules.setdefault("quor_lumbrel.agent.prompts", types.ModuleType("quor_lumbrel.agent.prompts"))
    sys.modules[store.__name__] = store
    sys.modules[utils.__name__] = utils
