"""The code-assessment action through a real daemon, with the agent library's
FunctionModel standing in for the vendor (installed by a sitecustomize module)."""
import os
import textwrap

from daemons.conftest import ide_client

FAKE_AGENT = '''
import os
if os.environ.get("QUOR_TEST_FAKE_ASSESSMENT"):
    import pydantic_ai.models
    from pydantic_ai.messages import ModelResponse, ToolCallPart, UserPromptPart
    from pydantic_ai.models.function import FunctionModel
    from quor_lumbrel.agent.implementations.code_assessment_agents import AbstractBaseCodeLoopingAgent
    from quor_lumbrel.agent.providers import CodeAssessmentProvider

    pydantic_ai.models.ALLOW_MODEL_REQUESTS = False
    FIELDS = ["summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain",
              "model_and_analysis", "efficiency"]
    calls = []

    async def fn(messages, info):
        prompt = next(p.content for p in messages[0].parts if isinstance(p, UserPromptPart))
        calls.append(prompt)
        if "boom" in prompt:
            raise RuntimeError("vendor refused")
        first = prompt.split("Batch Line Numbers: ")[1].split("\\n")[0]
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name,
                                                 {f: f"{f} after {len(calls)} ({first})" for f in FIELDS})])

    CodeAssessmentProvider._instance = AbstractBaseCodeLoopingAgent(model=FunctionModel(fn))
'''


def test_assessment_answers_through_the_daemon(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(FAKE_AGENT)
    home = tmp_path / "home"
    home.mkdir()
    env = ide_client.isolated_env(str(home), {"QUOR_TEST_FAKE_ASSESSMENT": "1", "QUOR_LLM_ENABLED": "1"})
    env["PYTHONPATH"] = os.pathsep.join([str(site)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    script = tmp_path / "job.py"
    script.write_text("\n".join(f"x{i} = {i}" for i in range(60)) + "\n")
    with ide_client.DaemonClient(env, cwd=str(tmp_path)) as daemon:
        daemon.first_message = daemon.start()
        scan = daemon.request({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
        assert not any(r.get("type") == "scan_failure" for r in scan), scan
        [reply] = daemon.request({"action": "run_assessment_agent", "path": str(script)})
        assert reply["type"] == "assessment_result" and reply["filename"] == str(script)
        result = reply["result"]
        assert (result["state"], result["test_id"]) == ("completed", str(script))
        assert [s["title"] for s in result["result"]] == [
            "summary", "immediate_fixes", "lineage_review", "code_quality_and_maintain", "model_and_analysis",
            "efficiency"]
        # Two batches (lines 1-50, 51-61); the last answer is the report.
        assert result["result"][0]["body"] == "summary after 2 (51 to 61)"

        script.write_text("boom = 1\n")
        daemon.request({"action": "scan", "path": {"file": str(script), "workspace": str(tmp_path)}})
        [failure] = daemon.request({"action": "run_assessment_agent", "path": str(script)})
        assert failure["type"] == "assessment_error" and failure["result"]["state"] == "error"
        assert any("vendor refused" in line for line in failure["result"]["result"])
        # The daemon still answers.
        assert daemon.request({"action": "get_llm_status"})[0]["type"] == "llm_enabled"
