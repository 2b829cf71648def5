"""The llm_chat action in process: notices, menus, the model choice from the
.env file, free chat through the agent library's FunctionModel, the tools, the
test-and-fix run and its reports, and the failure reply."""
import asyncio
import os
import sys
import textwrap
import time
import uuid
from types import SimpleNamespace as NS

import pytest
import pydantic_ai.models
from pydantic_ai.messages import ModelResponse, TextPart, ToolCallPart, ToolReturnPart, UserPromptPart
from pydantic_ai.models.function import FunctionModel

from quor_lumbrel.engine.daemons.request_handlers import chat_handler as ch

# The daemon road's script (an outlier literal) and its code-fix agent.
from ..conftest import STUB_AGENT as AGENT
from ..full.test_data_test_road import SCRIPT as OUTLIER_SCRIPT

pydantic_ai.models.ALLOW_MODEL_REQUESTS = False

MENU = ["dsa_plus", "generate_documentation", "assess_quality", "general_chat"]


@pytest.fixture
def chat(isolated, monkeypatch, tmp_path, publisher):
    """A fresh model configuration over a .env under tmp, and a recording publisher."""
    dotenv = tmp_path / "quor.env"
    dotenv.write_text("")
    monkeypatch.setattr(ch, "get_or_create_dotenv", lambda: dotenv)
    monkeypatch.setattr(ch, "_model_config", ch.ModelConfig())
    monkeypatch.setattr(ch, "history", type(ch.history)(list))
    script = tmp_path / "job.py"
    script.write_text("x = 1\n")

    def run(request, scans=None):
        start = len(publisher.sent)
        asyncio.run(ch.handle_run_llm_chat(request, scans or {}, publisher))
        return publisher.sent[start:]

    return NS(run=run, dotenv=dotenv, file=str(script), sent=publisher.sent)


def set_key(chat, text="OPENAI_API_KEY=sk-test\n"):
    chat.dotenv.write_text(text)
    st = os.stat(chat.dotenv)
    os.utime(chat.dotenv, (st.st_atime, st.st_mtime + 5))


def test_notices_and_menus(chat):
    [r] = chat.run({"action": "llm_chat"})
    assert list(r) == ["id", "type", "filename", "message"] and uuid.UUID(r["id"]).version == 4
    assert (r["type"], r["filename"]) == ("llm_chat_response", "???")
    assert r["message"] == "No file selected. Open a file first to get recommendations."
    [r] = chat.run({"action": "llm_chat", "filename": chat.file, "message": "hi"})
    assert r["message"] == "Failed to start LLM agent: did you set an API key in the settings?"

    set_key(chat)
    [r] = chat.run({"action": "llm_chat", "filename": chat.file, "option": "assess_quality"})
    assert r["message"] == "Welcome to the Quor Lumbrel Base Chat!\n\nWhat would you like to do?"
    assert [o["id"] for o in r["options"]] == MENU and r["options"][0]["text"] == "Test and fix my pipeline"
    [r] = chat.run({"action": "llm_chat", "filename": chat.file, "message": "???", "option": "dsa_plus"})
    assert r["message"].startswith("Welcome")
    [r] = chat.run({"action": "llm_chat", "filename": chat.file, "message": "x", "option": "generate_documentation"})
    assert r["message"] == "## Generate Documentation\n\nWhat are you interested in?"
    assert [o["id"] for o in r["options"]] == ["generate_documentation:technical", "generate_documentation:business"]
    assert "export" not in r

    result, menu = chat.run({"action": "llm_chat", "filename": chat.file, "message": "x", "option": "assess_quality"})
    assert result == {"id": result["id"], "type": "llm_chat_response", "filename": chat.file,
                      "message": "Scan file first!", "export": True, "exportName": "code-quality.md"}
    assert menu["id"] == result["id"] and menu["message"] == "What would you like to do?"
    again = chat.run({"action": "llm_chat", "filename": chat.file, "message": "x", "option": "assess_quality"})
    assert again[0]["id"] != result["id"]


@pytest.mark.parametrize("option, name, text", [
    ("generate_documentation:technical", "technical-documentation.md", "Failed to init documentation agent"),
    ("generate_documentation:business", "business-documentation.md", "Failed to init documentation agent"),
])
def test_documentation_options_without_llm(chat, option, name, text):
    set_key(chat)
    result, menu = chat.run({"action": "llm_chat", "filename": chat.file, "message": "x", "option": option})
    assert (result["message"], result["exportName"]) == (text, name) and menu["options"]


@pytest.mark.parametrize("keys, model", [
    ({"GOOGLE_API_KEY": "g", "OPENAI_API_KEY": "o"}, "google-gla:gemini-2.5-pro"),
    ({"OPENAI_API_KEY": "o", "ANTHROPIC_API_KEY": "a"}, "openai:gpt-4"),
    ({"ANTHROPIC_API_KEY": "a"}, "anthropic:claude-sonnet-4-5"),
    ({"AGENT_API_KEY": "k"}, "google-gla:gemini-2.5-pro"),
    ({"OPENAI_API_KEY": ""}, "openai:gpt-4"),
    ({}, None),
])
def test_model_choice(chat, keys, model):
    set_key(chat, "".join(f"{k}={v}\n" for k, v in keys.items()))
    assert ch._model_config.get_model_name() == model


def test_model_config_rereads_only_a_newer_file(chat):
    cfg = ch._model_config
    assert cfg.get_model_name() is None and cfg.dotenv_path == chat.dotenv
    chat.dotenv.write_text("ANTHROPIC_API_KEY=a\n")
    os.utime(chat.dotenv, (cfg.dotenv_updated, cfg.dotenv_updated))
    assert cfg.get_model_name() is None  # same modification time: not noticed
    set_key(chat, "ANTHROPIC_API_KEY=a\n")
    assert cfg.get_model_name() == "anthropic:claude-sonnet-4-5"
    set_key(chat, "")  # a key removed from the file stays in the environment
    assert cfg.get_model_name() == "anthropic:claude-sonnet-4-5"


def test_deleted_env_file_is_made_again(chat):
    set_key(chat)
    assert ch._model_config.get_model_name() == "openai:gpt-4"
    os.remove(chat.dotenv)
    made = []
    ch.get_or_create_dotenv = lambda: (made.append(1), chat.dotenv.write_text(""), chat.dotenv)[-1]
    assert ch._model_config.get_model_name() == "openai:gpt-4" and made


def answer(info, message="ok", **extra):
    return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"message": message, **extra})])


def test_free_chat_keeps_one_history_per_file(chat):
    set_key(chat)
    seen = []

    def fn(messages, info):
        seen.append(([t.name for t in info.function_tools], messages))
        return answer(info, f"answer {len(seen)}")

    other = chat.file + ".other"
    with ch.base_agent.override(model=FunctionModel(fn)):
        [r1] = chat.run({"action": "llm_chat", "filename": chat.file, "message": "q1", "option": "general_chat"})
        n = len(ch.history[chat.file])
        [r2] = chat.run({"action": "llm_chat", "filename": chat.file, "message": "q2", "option": "anything"})
        chat.run({"action": "llm_chat", "filename": other, "message": "q3"})
    assert seen[0][0] == ["assess_quality_tool", "generate_code_documentation_tool", "get_source_code", "dsa_plus"]
    assert list(r2) == ["id", "type", "filename", "message", "suggested_changes", "options"]
    assert (r2["message"], r2["suggested_changes"], r2["options"]) == ("answer 2", None, None)
    prompts = [p.content for m in seen[1][1] for p in m.parts if isinstance(p, UserPromptPart)]
    assert prompts == ["q1", "q2"] and len(ch.history[chat.file]) == 2 * n
    third = [p.content for m in seen[2][1] for p in m.parts if isinstance(p, UserPromptPart)]
    assert third == ["q3"]


def test_agent_answer_with_changes_and_options(chat):
    set_key(chat)
    change = {"description": "d", "old_code": "x = 1", "new_code": "x = 2"}
    with ch.base_agent.override(model=FunctionModel(lambda m, info: answer(
            info, "**done**", suggested_changes=[change], options=[{"id": "a", "text": "A"}]))):
        [r] = chat.run({"action": "llm_chat", "filename": chat.file, "message": "fix"})
    assert r["suggested_changes"] == [change] and r["options"] == [{"id": "a", "text": "A"}]


def test_tools_answer_the_model(chat):
    set_key(chat)
    returns = {}

    def fn(messages, info):
        done = [p for m in messages for p in m.parts if isinstance(p, ToolReturnPart)]
        if not done:
            return ModelResponse(parts=[ToolCallPart(n, {}) for n in
                                        ("get_source_code", "assess_quality_tool", "generate_code_documentation_tool")])
        returns.update({p.tool_name: p.content for p in done})
        return answer(info)

    with ch.base_agent.override(model=FunctionModel(fn)):
        chat.run({"action": "llm_chat", "filename": chat.file, "message": "look"})
    assert returns == {"get_source_code": "x = 1\n", "assess_quality_tool": "Scan file first!",
                       "generate_code_documentation_tool": "Failed to init documentation agent"}


def test_failed_turn_publishes_one_failure_reply(chat):
    set_key(chat)

    def fn(messages, info):
        raise RuntimeError("vendor down")

    with ch.base_agent.override(model=FunctionModel(fn)):
        [r] = chat.run({"action": "llm_chat", "filename": chat.file, "message": "q"})
    assert list(r) == ["type", "filename", "error", "traceback"] and r["error"] == "vendor down"
    assert "RuntimeError: vendor down" in r["traceback"] and not ch.history[chat.file]


@pytest.mark.parametrize("keys", ["AGENT_API_KEY=k\n", "GOOGLE_API_KEY=g\nAGENT_API_KEY=\n"])
def test_google_keys_reach_the_model(chat, keys, monkeypatch):
    # No override: the run gets as far as the library's switch that forbids real requests.
    monkeypatch.delenv("GOOGLE_API_KEY", raising=False)
    monkeypatch.delenv("GEMINI_API_KEY", raising=False)
    set_key(chat, keys)
    [r] = chat.run({"action": "llm_chat", "filename": chat.file, "message": "q"})
    assert r["error"] == "Model requests are not allowed, since ALLOW_MODEL_REQUESTS is False"


def test_long_conversations_keep_the_latest_exchanges(chat):
    set_key(chat)
    counts = []

    def fn(messages, info):
        counts.append(sum(isinstance(p, UserPromptPart) for m in messages for p in m.parts))
        return answer(info)

    with ch.base_agent.override(model=FunctionModel(fn)):
        for i in range(53):
            chat.run({"action": "llm_chat", "filename": chat.file, "message": f"q{i}"})
    assert counts[:3] == [1, 2, 3] and max(counts) == 51 and counts[-1] == 51


def test_test_and_fix_run_stops_without_a_code_fix_agent(chat, monkeypatch):
    set_key(chat)
    cwd, path = os.getcwd(), list(sys.path)
    sent = chat.run({"action": "llm_chat", "filename": chat.file, "message": "go", "option": "dsa_plus"})
    *narration, failure = sent
    assert [r["message"] for r in narration] == [t + "\n\n" for t in (
        "# RIR+ Analysis Report", "## Scanning code...", "Scan complete!", "## Running tests...", "Tests complete!",
        "## Performing root cause analysis...", "RCA complete!", "## Generating code fixes...")]
    assert {r["id"] for r in narration} == {narration[0]["id"]}
    assert all(r["export"] and r["exportName"] == "analyse-code.md" for r in narration)
    assert list(failure) == ["type", "filename", "error", "traceback"]
    assert failure["error"] == "Unable to get agent instance and none has been provided."
    assert os.getcwd() == cwd and sys.path == path


# ------------------------------------------------------------------ reports


class St:
    """A state as the reports read it (hashable, as states are)."""

    def __init__(self, line_no, node=None, names=None):
        self.line_no, self.node, self.names = line_no, node, names


def result(issues, name="t1", description=""):
    return NS(number_of_issues=lambda: issues, test=NS(name=name, description=description), test_name=name)


def test_pipeline_test_report():
    assert ch.summarize_pipeline_tests({}) == (
        "\n## Debug Pipeline Test Summary\n\n0 tests have been run on this pipeline,\n"
        "we identified **0** that have failed.\n\n")
    s3 = St(3)
    s1 = St(1, NS(as_string=lambda: "df = f()"))
    report = ch.summarize_pipeline_tests({s3: [result(2), result(0)], s1: [result(1, "t2", "desc")],
                                          St(0): [result(0)]})
    assert "4 tests have been run" in report and "**2** that have failed" in report
    assert report.index("### Line 1: `df = f()`") < report.index("### Line 3: `Unknown`")
    assert report.endswith("### Line 3: `Unknown`\n\n- **t1**: Unknown\n")
    assert "- **t2**: desc\n" in report


def test_rca_report_skips_contexts_without_a_state():
    found = NS(names={"df"}, line_no=2, node=NS(as_string=lambda: "df = raw"))
    scan = NS(get_state_by_object_id=lambda oid: {7: found, 8: NS(node=None)}.get(oid))
    ctx = lambda oid: NS(dataset=NS(object_id=oid))
    rca = NS(get_terminal_node_context=lambda: [(ctx(7), NS(test_name="nulls"), {"a"}), (ctx(8), None, set()),
                                                (ctx(None), None, set()), (NS(dataset=None), None, set()),
                                                (ctx(9), None, set())])
    tested = St(5)
    report = ch.summarize_rca_analysis(scan, {tested: (result(1), rca)})
    assert report == ("\n## Debug Pipeline Failed Tests RCA Summary\n\n### Failed tests at line 5: `Unknown`\n\n"
                      "Dataset with variable names `{'df'}` at line 2 has identified variables `{'a'}` "
                      "with issues causing `nulls`\n")
    with pytest.raises(ValueError, match="expected 2"):
        ch.summarize_rca_analysis(scan, {tested: (1, 2, 3)})



def test_rca_report_names_the_frame_the_walk_moved():
    # A comparison walked up its own lineage: the context that moved it names
    # the comparison frame; one that moved the base names the base frame.
    frames = {1: NS(names={"X_train"}, line_no=9, node=NS(as_string=lambda: "X_train = train")),
              2: NS(names={"test"}, line_no=8, node=NS(as_string=lambda: "test = test * 2"))}
    scan = NS(get_state_by_object_id=frames.get)
    start = NS(dataset=NS(object_id=1, state="X_train"), comparison_dataset=NS(object_id=3, state="X_test"),
               child_context=None)
    moved = NS(dataset=start.dataset, comparison_dataset=NS(object_id=2, state="test"), child_context=start)
    kept = NS(dataset=start.dataset, comparison_dataset=start.comparison_dataset, child_context=start)
    rca = NS(get_terminal_node_context=lambda: [(moved, NS(test_name="drift"), {"carat"}),
                                                (kept, NS(test_name="drift"), {"depth"})])
    report = ch.summarize_rca_analysis(scan, {St(5): (result(1), rca)})
    assert report.endswith(
        "\n\nDataset with variable names `{'test'}` at line 8 has identified variables `{'carat'}` with issues "
        "causing `drift`\nDataset with variable names `{'X_train'}` at line 9 has identified variables "
        "`{'depth'}` with issues causing `drift`\n"), report

def test_fix_reports():
    origin = St(9, names={"out"})
    changed = St(4, NS(as_string=lambda: "df = raw * 2"), {"df"})
    scan = NS(get_state_by_object_id=lambda object_id: {1: changed}.get(object_id))
    fix = NS(originating_state=origin, originating_test=NS(name="t"), code_fix="df = raw", code_fix_description="why")
    report = ch.summarize_code_fixes(scan, {1: [fix, fix], 2: [fix]})
    assert report.count("#### Fix for test 't' at line 4") == 2
    assert "### Fix for failed test(s) originating at line 9 for variable {'out'}" in report
    assert "**Original code:**\n\n```python\ndf = raw * 2\n```" in report
    assert ch.summarize_code_fixes(scan, {}) == "\n## LLM Fixes for Failed Tests\n\n"
    rec = NS(code_fix="df = raw", code_fix_description="c", reconciliation_description="r")
    report = ch.summarize_reconciled_code_fixes(scan, {1: rec, 2: rec})
    assert report.count("### Reconciled fix") == 1 and "**Reconciliation Explanation:**\n\nr\n" in report


# ------------------------------------------------------------------ a complete test-and-fix run



@pytest.fixture
def fix_agents(monkeypatch):
    """The daemon road's code-fix agent (a FunctionModel that fixes the outlier literal), and a
    reconciliation agent that a single fix never asks."""
    from quor_lumbrel.agent.implementations import PydanticCodeFixAgentProvider
    from quor_lumbrel.agent.implementations.code_reconciliation_agents import PydanticCodeReconciliationAgentProvider

    monkeypatch.setenv("QUOR_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setenv("QUOR_TEST_STUB_AGENT", "1")
    monkeypatch.setattr(PydanticCodeFixAgentProvider, "_instance", None)  # restored after the test
    exec(AGENT, {})
    monkeypatch.setattr(PydanticCodeReconciliationAgentProvider, "_instance", object())


def test_complete_run_through_menu_and_tool(chat, fix_agents, tmp_path):
    set_key(chat)
    script = tmp_path / "outlier.py"
    script.write_text(OUTLIER_SCRIPT)
    sent = chat.run({"action": "llm_chat", "filename": str(script), "message": "go", "option": "dsa_plus"})
    *narration, menu = sent
    texts = [r["message"][:-2] for r in narration]
    heads = [t.split("\n")[1] if t.startswith("\n") else t.split("\n")[0] for t in texts]
    assert heads == ["# RIR+ Analysis Report", "## Scanning code...", "Scan complete!", "## Running tests...",
                     "Tests complete!", "## Debug Pipeline Test Summary", "## Performing root cause analysis...",
                     "RCA complete!", "## Debug Pipeline Failed Tests RCA Summary", "## Generating code fixes...",
                     "Code fixes generated!", "## LLM Fixes for Failed Tests", "## Reconciling fixes...",
                     "Reconciliation complete!", "## Reconciled LLM Fixes for Failed Tests",
                     "## Applying reconciled code fixes...", "Fixes applied!", "## Code Comparison"]
    assert texts[-1].startswith("## Code Comparison\n### Original Code\n\n```python\n" + OUTLIER_SCRIPT + "\n```")
    assert "[1.0] * 20 + [50.0]" in texts[-1] and texts[-1].endswith("\n```\n")
    assert script.read_text() == OUTLIER_SCRIPT and menu["message"] == "What would you like to do?"

    def fn(messages, info):
        done = [p for m in messages for p in m.parts if isinstance(p, ToolReturnPart)]
        if not done:
            return ModelResponse(parts=[ToolCallPart("dsa_plus", {})])
        fn.text = done[0].content
        return answer(info)

    with ch.base_agent.override(model=FunctionModel(fn)):
        chat.run({"action": "llm_chat", "filename": str(script), "message": "fix it"})
    assert fn.text == "\n\n".join(texts)


def test_the_chat_module_loads_with_the_first_chat_request(run_fresh):
    proc = run_fresh("""
        import asyncio, sys
        from quor_lumbrel.engine.daemons import request_handlers
        assert "pydantic_ai" not in sys.modules and "jinja2" not in sys.modules

        class Pub:
            def send_json(self, obj, flags=0, **kw):
                print(obj["message"])

        asyncio.run(request_handlers.handle_run_llm_chat(action_json={"action": "llm_chat"}, scan_results_dict={},
                                                         publisher_socket=Pub()))
        print("pydantic_ai" in sys.modules)
    """)
    assert proc.stdout.splitlines() == ["No file selected. Open a file first to get recommendations.", "True"]


def test_documentation_and_assessment_options(chat, monkeypatch):
    from quor_lumbrel.agent.documentation_base_agent import AbstractDocumentationAgent
    from quor_lumbrel.agent.implementations.code_assessment_agents import AbstractBaseCodeLoopingAgent
    from quor_lumbrel.agent.implementations.pydantic_documentation_agents import PydanticDocumentationAgentProvider
    from quor_lumbrel.agent.providers import CodeAssessmentProvider
    from quor_lumbrel.engine.implementations.scanner import DebuggerCodeScanner

    sections = []

    def document(messages, info):
        prompt = next(p.content for p in messages[0].parts if isinstance(p, UserPromptPart))
        sections.append("B" if "Plain-English" in prompt else "T")
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"documentation": sections[-1] + " doc"})])

    class Doc(AbstractDocumentationAgent):
        def get_model(self, api_key, model_name, settings):
            return FunctionModel(document)

        def get_default_model_name(self):
            return "stub"

    fields = ["summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain", "model_and_analysis",
              "efficiency"]
    review = {f: f"{f} text" for f in fields} | {"efficiency": ""}
    assess = FunctionModel(lambda m, info: ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, review)]))
    monkeypatch.setenv("QUOR_LLM_ENABLED", "1")
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test")
    monkeypatch.setattr(PydanticDocumentationAgentProvider, "_instance", Doc(api_key="k"))
    monkeypatch.setattr(CodeAssessmentProvider, "_instance", AbstractBaseCodeLoopingAgent(model=FunctionModel(
        assess.function)))
    set_key(chat)
    scans = {chat.file: DebuggerCodeScanner().scan_code("x = 1\n")}
    ask = lambda option, scan=scans: chat.run({"action": "llm_chat", "filename": chat.file, "message": "m",
                                               "option": option}, scan)[0]
    tech = ask("generate_documentation:technical")
    assert (tech["message"], tech["exportName"], sections) == ("T doc", "technical-documentation.md", ["T"])
    assert ask("generate_documentation:business")["message"] == "B doc" and sections == ["T", "B"]
    assert ask("generate_documentation:business", {})["message"] == "You need to scan the file first!"
    report = ask("assess_quality")["message"]
    assert report == "# Code quality Report\n\n" + "".join(
        f"## {h}\n\n{review[f]}\n\n" for f, h in zip(fields, [
            "Summary", "Immediate Fixes", "Analysis of Lineage", "Code Quality and Maintainability",
            "Assessment of Models", "Analysis of Performance and Optimization Opportunities"]))


def test_test_and_fix_run_with_a_relative_file_name(chat, tmp_path, monkeypatch):
    set_key(chat)
    sub = tmp_path / "sub"
    sub.mkdir()
    (sub / "chat_local_helper.py").write_text("TEXT = 'ran'\n")
    (sub / "job.py").write_text(textwrap.dedent("""\
        import pathlib, sys
        from chat_local_helper import TEXT
        pathlib.Path(__file__).with_suffix(".seen").write_text(TEXT)
        sys.path.insert(0, "/no/such/folder")
    """))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(sys, "path", list(sys.path))
    chat.run({"action": "llm_chat", "filename": "sub/job.py", "message": "go", "option": "dsa_plus"})
    # The script's folder serves local imports, and __file__ still names the script after the folder change.
    assert (sub / "job.seen").read_text() == "ran"
    sys.modules.pop("chat_local_helper", None)
    assert os.getcwd() == str(tmp_path) and str(sub) not in sys.path and "sub" not in sys.path


def test_failure_wrapper(monkeypatch, publisher):
    class Refused(Exception):
        message = "own message"

    async def refuse(action_json, scan_results_dict, publisher_socket):
        raise Refused("text")

    async def cancel(action_json, scan_results_dict, publisher_socket):
        raise asyncio.CancelledError()

    monkeypatch.setattr(ch, "_handle_run_llm_chat", refuse)
    asyncio.run(ch.handle_run_llm_chat({"action": "llm_chat"}, {}, publisher))
    [r] = publisher.sent
    assert (r["filename"], r["error"]) == ("unknown", "own message") and "Refused: text" in r["traceback"]
    monkeypatch.setattr(ch, "_handle_run_llm_chat", cancel)
    with pytest.raises(asyncio.CancelledError):
        asyncio.run(ch.handle_run_llm_chat({"action": "llm_chat", "filename": "f"}, {}, publisher))
    assert len(publisher.sent) == 1
