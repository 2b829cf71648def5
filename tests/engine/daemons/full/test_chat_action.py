"""The llm_chat action through a real daemon over ZeroMQ on 127.0.0.1. The chat
agent's model is the agent library's FunctionModel, installed in the daemon
process at start-up by a sitecustomize module; it echoes the user's prompts."""
import os
import textwrap

import pytest

from ..conftest import ide_client

FAKE_MODEL = textwrap.dedent("""\
    import os
    if os.environ.get("QUOR_TEST_FAKE_CHAT"):
        import pydantic_ai.models
        from pydantic_ai.messages import ModelResponse, ToolCallPart, UserPromptPart
        from pydantic_ai.models.function import FunctionModel
        from quor_lumbrel.engine.daemons.request_handlers import chat_handler

        pydantic_ai.models.ALLOW_MODEL_REQUESTS = False

        def echo(messages, info):
            prompts = [p.content for m in messages for p in m.parts if isinstance(p, UserPromptPart)]
            return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"message": " | ".join(prompts)})])

        # Held for the life of the process: a collected override would undo itself.
        chat_override = chat_handler.base_agent.override(model=FunctionModel(echo))
        chat_override.__enter__()
""")


@pytest.fixture(scope="module")
def chat_daemon(tmp_path_factory):
    base = tmp_path_factory.mktemp("chat")
    site = base / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(FAKE_MODEL)
    home = base / "home"
    home.mkdir()
    env = ide_client.isolated_env(str(home), {"QUOR_TEST_FAKE_CHAT": "1", "OPENAI_API_KEY": "sk-test"})
    env["PYTHONPATH"] = os.pathsep.join([str(site)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    script = base / "job.py"
    script.write_text("x = 1\n")
    with ide_client.DaemonClient(env, cwd=str(base)) as daemon:
        daemon.first_message = daemon.start()
        daemon.script = str(script)
        yield daemon


def test_notice_menu_and_conversation(chat_daemon):
    d, f = chat_daemon, chat_daemon.script
    [notice] = d.request({"action": "llm_chat"})
    assert notice["message"] == "No file selected. Open a file first to get recommendations."
    [menu] = d.request({"action": "llm_chat", "filename": f})
    assert [o["id"] for o in menu["options"]] == ["dsa_plus", "generate_documentation", "assess_quality", "general_chat"]
    [first] = d.request({"action": "llm_chat", "filename": f, "message": "hello", "option": "general_chat"})
    [second] = d.request({"action": "llm_chat", "filename": f, "message": "again"})
    assert first["message"] == "hello" and second["message"] == "hello | again"
    assert second["suggested_changes"] is None and second["options"] is None and second["type"] == "llm_chat_response"


def test_test_and_fix_run_narrates_then_fails_without_a_fix_agent(chat_daemon):
    d, f = chat_daemon, chat_daemon.script
    replies = d.request({"action": "llm_chat", "filename": f, "message": "go", "option": "dsa_plus"}, timeout=120)
    *narration, failure = replies
    assert narration[0]["message"] == "# RIR+ Analysis Report\n\n" and len(narration) == 8
    assert failure["error"] == "Unable to get agent instance and none has been provided." and "id" not in failure
    assert d.request({"action": "llm_chat", "filename": f})[0]["options"]  # still serving
