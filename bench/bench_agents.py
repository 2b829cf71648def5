"""LLM agent orchestration and source batching, against baselines measured in the same run.

Run: PYTHONPATH=build/dev-build/dev python bench/bench_agents.py

1. Concurrency: N code-fix queries on fake models that each take DELAY seconds.
   The fix run should take about one DELAY (like a bare asyncio.gather of the
   same model calls), not N * DELAY.
2. Documentation: both sections on fake models of DELAY each, against one section.
3. batch_code: the native cut against a Python transcription of the same rules.
"""
import asyncio
import time
from types import SimpleNamespace as NS

import astroid
import pandas as pd
import pydantic_ai.models
from pydantic_ai import Agent
from pydantic_ai.messages import ModelResponse, ToolCallPart
from pydantic_ai.models.function import FunctionModel

from quor_lumbrel.agent import agent_utils
from quor_lumbrel.agent.code_fix_base_agent import CodeFixOutput, SingleCodeFix
from quor_lumbrel.agent.documentation_base_agent import AbstractDocumentationAgent, DocumentationDeps
from quor_lumbrel.agent.implementations.code_assessment_agents.utils import batch_code
from quor_lumbrel.engine.entities.scanner import DataframeState
from quor_lumbrel.engine.entities.test_config import EntityTest

pydantic_ai.models.ALLOW_MODEL_REQUESTS = False
N, DELAY = 8, 0.25


def slow_model(fields):
    async def fn(messages, info):
        await asyncio.sleep(DELAY)
        return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, fields)])

    return FunctionModel(fn)


def bench_fix_run():
    src = "df = raw.dropna()\n"
    state = DataframeState(value=pd.DataFrame({"a": [1]}), line_no=1, names={"df"}, node=astroid.parse(src).body[0])
    oid = state.object_id
    fix_agent = Agent(slow_model({"code_fixes": [{"object_id": oid, "code_fix": "df = raw", "code_fix_description": "d"}]}),
                      output_type=CodeFixOutput)

    class Fixer:
        async def query_async(self, prompt, code_context):
            return await fix_agent.run(prompt)

    class Result:
        def __init__(self, i):
            self.test = EntityTest(name=f"t{i}", category="univariate", parameters={}, description="d",
                                   number_of_datasets_required=1, number_of_models_required=0, feature_type=[],
                                   version="2.0.0", active=True)

        def get_test_results_summary(self, terminal_features_set=None, features_grouped=False):
            return {}

    results = [Result(i) for i in range(N)]
    rca = lambda r: NS(get_terminal_node_context=lambda: [(NS(dataset=NS(object_id=oid)), r, set())])  # noqa: E731
    issues = {r: (state, rca(r)) for r in results}
    sr = NS(imports="", get_state_by_object_id=lambda i: state if i == oid else None)

    start = time.perf_counter()
    asyncio.run(agent_utils.run_agent_code_fix(scan_results=sr, source_code=src, issues=issues, agent=Fixer()))
    run = time.perf_counter() - start

    async def bare():
        await asyncio.gather(*(fix_agent.run("p") for _ in range(N)))

    start = time.perf_counter()
    asyncio.run(bare())
    gather = time.perf_counter() - start
    print(f"fix run, {N} queries of {DELAY} s: {run:.3f} s; bare gather {gather:.3f} s; "
          f"ratio run/gather {run / gather:.2f}, run/sequential {run / (N * DELAY):.2f}")


def bench_documentation():
    class Doc(AbstractDocumentationAgent):
        def get_model(self, api_key, model_name, settings):
            return slow_model({"documentation": "D"})

        def get_default_model_name(self):
            return "m"

    doc = Doc(api_key="k")
    deps = DocumentationDeps(code="x = 1\n", scan_results=NS(values=[]))
    start = time.perf_counter()
    asyncio.run(doc.generate_documentation(deps))
    both = time.perf_counter() - start
    start = time.perf_counter()
    asyncio.run(doc.technical_query_tool(deps))
    one = time.perf_counter() - start
    print(f"documentation, two sections: {both:.3f} s; one section {one:.3f} s; ratio {both / one:.2f}")


def py_batch_code(code, batch_size):
    lines = code.split("\n")
    batches, numbers, current, indent, multi = [], [1], [], 0, False
    for i, line in enumerate(lines, 1):
        stripped = line.lstrip()
        line_indent = len(line) - len(stripped)
        if stripped.endswith(("\\", "(", "[", "{")):
            multi = True
        current.append(line)
        if len(current) >= batch_size and not multi and line_indent <= indent:
            batches.append("\n".join(current))
            current = []
            numbers.append(i + 1)
        if stripped.startswith(("def ", "class ", "for")):
            indent = line_indent
        elif not stripped:
            indent = 0
        if multi and stripped.endswith((")", "]", "}")):
            multi = False
    if current:
        batches.append("\n".join(current))
    return batches, numbers


def bench_batching(rounds=5):
    code = "\n".join(f"def f{i}(x):\n    y = g(\n        x,\n    )\n    for k in y:\n        print(k)\n\nz{i} = f{i}(1)"
                     for i in range(5000))
    assert batch_code(code=code, batch_size=50) == py_batch_code(code, 50)
    timings = []
    for fn in (lambda: batch_code(code=code, batch_size=50), lambda: py_batch_code(code, 50)):
        start = time.perf_counter()
        for _ in range(rounds):
            fn()
        timings.append((time.perf_counter() - start) / rounds)
    native, python = timings
    print(f"batch_code on {code.count(chr(10)) + 1} lines: native {native * 1000:.1f} ms, "
          f"Python {python * 1000:.1f} ms, ratio Python/native {python / native:.1f}")


if __name__ == "__main__":
    bench_fix_run()
    bench_documentation()
    bench_batching()
