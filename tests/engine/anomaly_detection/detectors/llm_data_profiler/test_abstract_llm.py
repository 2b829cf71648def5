import logging

import pytest

import quor_lumbrel.engine.anomaly_detection.detectors.llm_data_profiler.abstract_llm as m
from langchain_core.language_models.fake import FakeListLLM
from langchain_core.language_models.fake_chat_models import FakeListChatModel
from langchain_core.messages import HumanMessage


class FakeChat:
    """A chat client built as the back ends build theirs; answers from a list through langchain-core."""

    built = []

    def __init__(self, **settings):
        self.settings = settings
        self.inner = FakeListChatModel(responses=["\n  ok  \n"])
        FakeChat.built.append(self)

    def invoke(self, messages):
        assert all(isinstance(x, HumanMessage) for x in messages)
        return self.inner.invoke(messages)


class Failing:
    def __init__(self, **settings):
        pass

    def invoke(self, messages):
        raise ConnectionError("unreachable")


@pytest.fixture
def provider(monkeypatch):
    FakeChat.built = []
    for name in ("OPENAI_API_KEY", "GOOGLE_API_KEY", "QUOR_LLM_ENABLED"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(m.LLMProvider, "_instance", None)
    monkeypatch.setattr(m, "HumanMessage", HumanMessage, raising=False)
    for flag in ("openai", "google", "ollama"):
        monkeypatch.setattr(m, f"langchain_chat_{flag}_present", False)
    monkeypatch.setattr(m, "ChatOpenAI", FakeChat, raising=False)
    monkeypatch.setattr(m, "ChatGoogleGenerativeAI", FakeChat, raising=False)
    monkeypatch.setattr(m, "OllamaLLM", lambda model: FakeListLLM(responses=[f" raw {model} "]), raising=False)

    def turn_on(*flags):
        for f in flags:
            monkeypatch.setattr(m, f"langchain_chat_{f}_present", True)

    return turn_on


# The switch as every user of a model reads it (the agent providers read the same table).
SWITCH = [(None, False), ("0", False), ("false", False), ("OFF", False), (" no ", False), ("", False),
          ("  ", False), ("False\n", False), ("1", True), (" On ", True), ("true", True), ("yes", True)]


@pytest.mark.parametrize("switch, on", SWITCH)
def test_switch(provider, monkeypatch, switch, on):
    provider("openai", "google", "ollama")
    monkeypatch.setenv("OPENAI_API_KEY", "k")
    if switch is not None:
        monkeypatch.setenv("QUOR_LLM_ENABLED", switch)
    assert (m.LLMProvider.get_instance() is not None) == on
    assert len(FakeChat.built) == on


@pytest.mark.parametrize("flags, env, expected", [
    (("openai", "google"), {"OPENAI_API_KEY": "k1", "GOOGLE_API_KEY": "k2"}, ("ChatGPT4oLLM", 'ChatGPT4o running ("gpt-4o")')),
    (("openai", "google"), {"OPENAI_API_KEY": "", "GOOGLE_API_KEY": "k2"},
     ("GoogleLLM", 'ChatGoogleGenerativeAI running ("gemini-2.0-flash-001")')),
    (("google", "ollama"), {"OPENAI_API_KEY": "k1"}, ("LocalOllama", 'Local Ollama running ("llama3.1")')),
    ((), {"OPENAI_API_KEY": "k1", "GOOGLE_API_KEY": "k2"}, None),
])
def test_first_usable_backend_is_chosen(provider, monkeypatch, flags, env, expected):
    provider(*flags)
    monkeypatch.setenv("QUOR_LLM_ENABLED", "1")
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    got = m.LLMProvider.get_instance()
    if expected is None:
        assert got is None
    else:
        assert (type(got).__name__, got.name) == expected


def test_backend_is_kept_for_the_process_and_keys_go_only_to_the_client(provider, monkeypatch, caplog):
    provider("openai")
    monkeypatch.setenv("QUOR_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "secret-key")
    with caplog.at_level(logging.DEBUG):
        a = m.LLMProvider.get_instance()
    assert FakeChat.built[0].settings == {"model": "gpt-4o", "temperature": 0.0, "api_key": "secret-key"}
    assert "secret-key" not in caplog.text and "secret-key" not in str(vars(a))
    assert a.send_prompt("hi") == "ok"
    monkeypatch.setenv("QUOR_LLM_ENABLED", "0")
    assert m.LLMProvider.get_instance() is None
    monkeypatch.setenv("QUOR_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "other")
    assert m.LLMProvider.get_instance() is a


def test_google_client_settings_and_ollama_answer_unchanged(provider):
    provider("google", "ollama")
    g = m.GoogleLLM(google_api_key="g")
    assert g.chat_model.settings == {"model": "gemini-2.0-flash-001", "temperature": 0.0, "max_tokens": None,
                                     "max_retries": 2, "google_api_key": "g"}
    assert g.send_prompt("x") == "ok"
    assert m.LocalOllama().send_prompt("x") == " raw llama3.1 "


def test_loading_and_prompt_failures(provider, monkeypatch):
    with pytest.raises(ImportError, match="^LangChain's ChatOpenAI integration is not installed.$"):
        m.ChatGPT4oLLM(openai_api_key="k")
    with pytest.raises(ImportError, match="ChatGoogleGenerativeAI integration is not installed"):
        m.GoogleLLM(google_api_key="k")
    monkeypatch.delattr(m, "OllamaLLM")
    with pytest.raises(m.LLMLoadingError, match="^Error loading Ollama model.$") as e:
        m.LocalOllama()
    assert isinstance(e.value.__cause__, NameError)
    provider("openai", "google")
    monkeypatch.setattr(m, "ChatOpenAI", Failing)
    monkeypatch.setattr(m, "ChatGoogleGenerativeAI", Failing)
    with pytest.raises(ValueError, match="^Error during ChatGPT4o prompt generation: unreachable$") as e:
        m.ChatGPT4oLLM(openai_api_key="k").send_prompt("x")
    assert isinstance(e.value.__cause__, ConnectionError)
    with pytest.raises(ValueError, match=r"^Error during ChatGoogleGenerativeAI gemini-2.0-flash-001 prompt generation$"):
        m.GoogleLLM(google_api_key="k").send_prompt("x")

    def refuse(**kw):
        raise RuntimeError("bad settings")

    monkeypatch.setattr(m, "ChatOpenAI", refuse)
    with pytest.raises(ValueError, match="^Error loading ChatGPT4o model$"):
        m.ChatGPT4oLLM(openai_api_key="k")


def test_llm_is_abstract():
    with pytest.raises(TypeError):
        m.LLM()

    class Mine(m.LLM):
        name = property(lambda self: "mine")

        def send_prompt(self, prompt):
            return prompt[::-1]

    assert Mine().send_prompt("ab") == "ba"


def test_integration_names_bound_as_their_imports_succeed():
    import importlib.util

    if importlib.util.find_spec("langchain_openai") is not None:
        pytest.skip("the OpenAI integration is installed here")
    # The message class imports before the missing client does: it stays bound, the flag is off.
    assert m.langchain_chat_openai_present is False and "ChatOpenAI" not in vars(m)
    assert m.HumanMessage is HumanMessage
