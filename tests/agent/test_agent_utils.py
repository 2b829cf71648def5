"""The code-fix orchestration: queries per failed test, run concurrently; fixes
per data state; reconciliations of several fixes of one state."""
import asyncio
import logging
import time
from types import SimpleNamespace as NS

import astroid
import pandas as pd
import pytest
from pydantic_ai.messages import ModelResponse, ToolCallPart
from pydantic_ai.models.function import FunctionModel

from quor_lumbrel.agent import agent_utils as au
from quor_lumbrel.agent.code_fix_base_agent import AbstractCodeFixAgent, CodeFixOutput, SingleCodeFix
from quor_lumbrel.agent.code_reconciliation_base_agent import ReconciledSingleCodeFix
from quor_lumbrel.agent.prompts import PydanticPrompt
from quor_lumbrel.engine.entities.scanner import DataframeState, UnstructuredState
from quor_lumbrel.engine.entities.test_config import EntityTest
from quor_lumbrel.engine.utils.code_utils import CodeFixRegion

LOGGER = "quor_lumbrel.agent.agent_utils"
SRC = "import pandas as pd\ndf = raw.dropna()\nother = (df\n    .head())\n"
TREE = astroid.parse(SRC)


def frame_state(line_no, node, names=("df",)):
    return DataframeState(value=pd.DataFrame({"a": [1, 2]}), line_no=line_no, names=set(names), node=node)


class ScanResult:
    def __init__(self, *states, imports="import pandas as pd"):
        self.values, self.imports = list(states), imports

    def get_state_by_object_id(self, object_id):
        return next((s for s in self.values if s.object_id == object_id), None)


class FailedRun:
    """One failed test run: hashable, with its test and a summary for the agents."""

    def __init__(self, name):
        self.test = EntityTest(name=name, category="univariate", parameters={}, description="d",
                               number_of_datasets_required=1, number_of_models_required=0, feature_type=[],
                               version="2.0.0", active=True)

    def get_test_results_summary(self, terminal_features_set=None, features_grouped=False):
        return {"test_name": self.test.name, "terminal_features_set": terminal_features_set}


class Rca:
    def __init__(self, *contexts):
        self.contexts = list(contexts)

    def get_terminal_node_context(self):
        return self.contexts


def blame(object_id, result, features=("a",)):
    return (NS(dataset=None if object_id is None else NS(object_id=object_id)), result, set(features))


def fixes(*pairs, description="d"):
    return NS(output=CodeFixOutput(code_fixes=[SingleCodeFix(object_id=o, code_fix=c, code_fix_description=description)
                                               for o, c in pairs]))


class FixAgent:
    """Duck-typed code-fix agent: answers (or exceptions) in call order; records its calls."""

    def __init__(self, *answers, delay=0.0):
        self.answers, self.calls, self.delay = list(answers), [], delay

    async def query_async(self, prompt, code_context):
        self.calls.append((prompt, code_context))
        answer = self.answers.pop(0)
        await asyncio.sleep(self.delay)
        if isinstance(answer, BaseException):
            raise answer
        return answer


@pytest.fixture
def st():
    return frame_state(2, TREE.body[1])


@pytest.fixture
def sr(st):
    return ScanResult(st)


def issues_for(st, *results):
    return {r: (st, Rca(blame(st.object_id, r))) for r in results}


# ------------------------------------------------------------------ regions


def test_region_spans_the_whole_statement():
    multi = frame_state(4, TREE.body[2], names=("other",))  # recorded on the statement's last line
    assert au._get_codefix_region_for_state(dataset_state=multi) == CodeFixRegion(
        code="other = df.head()", start_line=3, start_column=0, end_line=4, end_column=12)
    plain = frame_state(2, TREE.body[1])
    assert au._get_codefix_region_for_state(plain) == CodeFixRegion(
        code="df = raw.dropna()", start_line=2, start_column=0, end_line=2, end_column=17)


def test_region_refuses_missing_node_and_missing_positions(caplog):
    no_node = frame_state(2, None)
    with pytest.raises(ValueError, match=r"^Unable to get CodeFixRegion for \{'df'\}$"):
        au._get_codefix_region_for_state(no_node)
    with pytest.raises(ValueError, match=r"^Unable to find node for \{'df'\}\.$"):
        au._extract_code_fix_regions_and_metadata(no_node, {"a"}, FailedRun("t"))
    built = astroid.extract_node("df = 1")  # a node made without positions would splice at line 0
    built.end_lineno = None
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with pytest.raises(ValueError, match="has no source position"):
            au._get_codefix_region_for_state(frame_state(2, built))
    assert [r.levelname for r in caplog.records] == ["ERROR"]


def test_extraction_returns_region_test_and_dataset_metadata(st):
    region, tests, meta = au._extract_code_fix_regions_and_metadata(
        dataset_state=st, terminal_features_set={"a"}, rca_test_results=FailedRun("t1"))
    assert region.start_line == 2 and tests == {"test_name": "t1", "terminal_features_set": {"a"}}
    assert meta == st.metadata_json()


# ------------------------------------------------------------------ fix run


def test_fix_run_collects_fixes_with_their_origin(sr, st, caplog):
    oid = st.object_id
    r1, r2, r3 = FailedRun("t1"), FailedRun("t2"), FailedRun("t3")
    agent = FixAgent(fixes((oid, "X")), RuntimeError("boom"), fixes((oid, "X")))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        res = asyncio.run(au.run_agent_code_fix(scan_results=sr, source_code=SRC, issues=issues_for(st, r1, r2, r3),
                                                agent=agent))
    assert list(res) == [oid] and len(res[oid]) == 1
    fix = res[oid][0]
    assert isinstance(fix, au.SingleCodeFixWithOrigin) and isinstance(fix, SingleCodeFix)
    assert (fix.code_fix, fix.code_fix_description) == ("X", "d")
    assert fix.originating_test == r3.test and fix.originating_state is st  # the later duplicate's origin
    assert [r.getMessage() for r in caplog.records] == ["Agent query failed: boom"]
    assert all(prompt == PydanticPrompt(imports=sr.imports) for prompt, _ in agent.calls)
    context = agent.calls[0][1]
    assert context.code_fix_regions == {oid: CodeFixRegion(code="df = raw.dropna()", start_line=2, start_column=0,
                                                           end_line=2, end_column=17)}
    assert context.original_code == SRC and context.code_scan_results is sr
    assert context.dataset_metadata == {oid: st.metadata_json()}


def test_duplicates_keep_the_first_place_and_the_last_origin(sr, st):
    oid = st.object_id
    r1, r2 = FailedRun("t1"), FailedRun("t2")
    agent = FixAgent(fixes((oid, "A"), (oid, "B"), (oid, "A "), (oid, "A")), fixes((oid, "B"), (oid, "C")))
    res = asyncio.run(au.run_agent_code_fix(scan_results=sr, source_code=SRC, issues=issues_for(st, r1, r2), agent=agent))
    assert [(f.code_fix, f.originating_test.name) for f in res[oid]] == [("A", "t1"), ("B", "t2"), ("A ", "t1"), ("C", "t2")]


def test_all_queries_failing_raise_the_first_exception(sr, st, caplog):
    first = KeyError("first")
    agent = FixAgent(first, ValueError("second"), asyncio.CancelledError())
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        with pytest.raises(KeyError) as info:
            asyncio.run(au.run_agent_code_fix(scan_results=sr, source_code=SRC,
                                              issues=issues_for(st, FailedRun("a"), FailedRun("b"), FailedRun("c")),
                                              agent=agent))
    assert info.value is first
    assert len(caplog.records) == 3 and all(r.getMessage().startswith("Agent query failed: ") for r in caplog.records)


def test_fix_for_a_state_that_was_not_blamed_is_dropped_and_logged(sr, st, caplog):
    other = frame_state(4, TREE.body[2], names=("other",))
    sr.values.append(other)
    agent = FixAgent(fixes((st.object_id, "X"), (other.object_id, "Y"), (12345, "Z")))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        res = asyncio.run(au.run_agent_code_fix(scan_results=sr, source_code=SRC, issues=issues_for(st, FailedRun("t")),
                                                agent=agent))
    assert list(res) == [st.object_id]
    assert [r.getMessage() for r in caplog.records] == [
        f"Dropped a code fix for object id {other.object_id}: it is not one of the data states the query was about",
        "Dropped a code fix for object id 12345: it is not one of the data states the query was about"]


def test_contexts_that_blame_no_usable_state_give_no_query(st):
    model = UnstructuredState(value=[1, 2], line_no=2, names={"m"}, node=TREE.body[1])
    no_node = frame_state(3, None, names=("n",))
    sr = ScanResult(st, model, no_node)
    r_skip, r_used = FailedRun("skip"), FailedRun("used")
    issues = {
        r_skip: (st, Rca(blame(None, r_skip), (NS(dataset=NS(object_id=None)), r_skip, set()),
                         blame(model.object_id, r_skip), blame(no_node.object_id, r_skip), blame(999, r_skip))),
        r_used: (no_node, Rca(blame(st.object_id, r_used, ("a",)), blame(st.object_id, r_used, ("b",)))),
    }
    agent = FixAgent(fixes((st.object_id, "X")))
    res = asyncio.run(au.run_agent_code_fix(scan_results=sr, source_code=SRC, issues=issues, agent=agent))
    assert len(agent.calls) == 1
    # Two contexts naming one state: one region, the later context's metadata.
    assert agent.calls[0][1].test_result_metadata == {st.object_id: {"test_name": "used", "terminal_features_set": {"b"}}}
    [fix] = res[st.object_id]
    assert fix.originating_test.name == "used" and fix.originating_state is no_node


def test_no_query_and_no_agent(sr, st, llm_env):
    assert asyncio.run(au.run_agent_code_fix(scan_results=sr, source_code=SRC, issues={}, agent=FixAgent())) == {}
    assert asyncio.run(au.run_agent_code_fix(scan_results=sr, source_code=SRC,
                                             issues={FailedRun("t"): (st, Rca())}, agent=FixAgent())) == {}
    with pytest.raises(ValueError, match=r"^Unable to get agent instance and none has been provided\.$"):
        asyncio.run(au.run_agent_code_fix(scan_results=sr, source_code=SRC, issues={}))
    assert asyncio.run(au.run_agent_code_fix(scan_results=sr, source_code=SRC, issues=issues_for(st, FailedRun("t")),
                                             agent=FixAgent(fixes()))) == {}


def test_an_error_while_preparing_cancels_the_queries_already_started(sr, st):
    started = []

    class Watch(FixAgent):
        async def query_async(self, prompt, code_context):
            started.append(asyncio.current_task())
            await asyncio.sleep(10)

    class Broken:
        def get_terminal_node_context(self):
            raise RuntimeError("rca broke")

    r1, r2 = FailedRun("t1"), FailedRun("t2")
    issues = {r1: (st, Rca(blame(st.object_id, r1))), r2: (st, Broken())}

    async def main():
        with pytest.raises(RuntimeError, match="rca broke"):
            await au.run_agent_code_fix(scan_results=sr, source_code=SRC, issues=issues, agent=Watch())
        pending = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        await asyncio.sleep(0)
        return pending

    start = time.perf_counter()
    pending = asyncio.run(main())
    assert len(pending) == 1 and pending[0].cancelled()
    assert time.perf_counter() - start < 5


def test_queries_run_concurrently_on_the_callers_loop(st):
    """All queries are in flight at once, with the real code-fix agent on slow fake models."""
    oid = st.object_id
    sr = ScanResult(st)
    delays = {"t1": 0.2, "t2": 0.3, "t3": 0.2, "t4": 0.3}
    seen = {"now": 0, "most": 0}

    class Slow(AbstractCodeFixAgent):
        def get_model(self, api_key, model_name, settings):
            async def fn(messages, info):
                instructions = messages[-1].instructions or ""
                name = next(n for n in delays if f"**{n}**" in instructions)
                seen["now"] += 1
                seen["most"] = max(seen["most"], seen["now"])
                await asyncio.sleep(delays[name])
                seen["now"] -= 1
                return ModelResponse(parts=[ToolCallPart(info.output_tools[0].name, {"code_fixes": [
                    {"object_id": oid, "code_fix": f"df = raw.dropna()  # {name}", "code_fix_description": name}]})])
            return FunctionModel(fn)

        def get_default_model_name(self):
            return "slow"

        def get_provider_name(self):
            return "test"

    class Named(FailedRun):
        def get_test_results_summary(self, terminal_features_set=None, features_grouped=False):
            return {"test_name": self.test.name, "description": "d", "dataset_object_id": oid}

    results = [Named(n) for n in delays]
    issues = {r: (st, Rca(blame(oid, r))) for r in results}
    res = asyncio.run(au.run_agent_code_fix(scan_results=sr, source_code=SRC, issues=issues, agent=Slow(api_key="k")))
    assert sorted(f.code_fix_description for f in res[oid]) == sorted(delays)
    assert seen["most"] == len(delays)  # sequential queries would never overlap


# ------------------------------------------------------------------ reconciliation


class ReconcileAgent:
    def __init__(self, answer=None, delay=0.0):
        self.calls, self.answer, self.delay = [], answer, delay
        self.in_flight = self.most_in_flight = 0

    async def run(self, code_context):
        self.calls.append(code_context)
        self.in_flight += 1
        self.most_in_flight = max(self.most_in_flight, self.in_flight)
        try:
            await asyncio.sleep(self.delay)
        finally:
            self.in_flight -= 1
        answer = self.answer(code_context) if callable(self.answer) else self.answer
        if isinstance(answer, BaseException):
            raise answer
        return NS(output=answer)


def single(oid, code):
    return SingleCodeFix(object_id=oid, code_fix=code, code_fix_description="d")


def test_single_fixes_pass_through_without_an_agent_call(sr, st):
    oid = st.object_id
    res = asyncio.run(au.run_agent_code_fix_reconciliations(scan_results=sr, source_code=SRC,
                                                             code_fixes_by_state={oid: [single(oid, "X")]}, agent=object()))
    assert res == {oid: ReconciledSingleCodeFix(object_id=oid, code_fix="X", code_fix_description="d",
                                                reconciliation_description="None needed for single fix")}


def test_several_fixes_are_reconciled_concurrently(st, caplog):
    other = frame_state(4, TREE.body[2], names=("other",))
    sr = ScanResult(st, other)
    a, b = st.object_id, other.object_id

    def merged(ctx):
        oid = ctx.single_code_fixes[0].object_id
        return ReconciledSingleCodeFix(object_id=oid, code_fix="M", code_fix_description="m",
                                       reconciliation_description="r")

    agent = ReconcileAgent(merged, delay=0.2)
    res = asyncio.run(au.run_agent_code_fix_reconciliations(
        scan_results=sr, source_code=SRC, agent=agent,
        code_fixes_by_state={a: [single(a, "X"), single(a, "Y")], 7: [single(7, "Z")], b: [single(b, "U"), single(b, "V")]}))
    assert agent.most_in_flight == 2  # the two reconciliations ran side by side
    assert list(res) == [7, a, b] and res[a].code_fix == "M"
    ctx = agent.calls[1]
    assert ctx.code_fix_region == CodeFixRegion(code="other = df.head()", start_line=3, start_column=0, end_line=4,
                                                end_column=12)
    assert ctx.original_code == SRC and ctx.dataset_metadata == other.metadata_json() and ctx.code_scan_results is sr
    assert [f.code_fix for f in ctx.single_code_fixes] == ["U", "V"]


def test_failed_or_impossible_reconciliations_are_logged_not_silent(st, caplog):
    no_node = frame_state(3, None, names=("n",))
    other = frame_state(4, TREE.body[2], names=("other",))
    sr = ScanResult(st, no_node, other)
    a, n, o = st.object_id, no_node.object_id, other.object_id

    def answer(ctx):
        oid = ctx.single_code_fixes[0].object_id
        if oid == a:
            return RuntimeError("vendor down")
        return ReconciledSingleCodeFix(object_id=a, code_fix="M", code_fix_description="m", reconciliation_description="r")

    with caplog.at_level(logging.ERROR, logger=LOGGER):
        res = asyncio.run(au.run_agent_code_fix_reconciliations(
            scan_results=sr, source_code=SRC, agent=ReconcileAgent(answer),
            code_fixes_by_state={a: [single(a, "X"), single(a, "Y")], n: [single(n, "X"), single(n, "Y")],
                                 o: [single(o, "X"), single(o, "Y")], 5: [single(5, "X"), single(5, "Y")]}))
    assert res == {}
    assert [r.getMessage() for r in caplog.records] == [
        f"No reconciliation of the 2 code fixes for object id {n}: no data state with a statement has that id",
        "No reconciliation of the 2 code fixes for object id 5: no data state with a statement has that id",
        f"Reconciliation failed for object id {a}: RuntimeError: vendor down",
        f"Dropped the reconciled fix for object id {o}: it names object id {a}"]


def test_empty_fix_lists_and_missing_agent(sr, st, llm_env):
    with pytest.raises(ValueError, match=r"^Unknown dataset with id 12345\.$"):
        asyncio.run(au.run_agent_code_fix_reconciliations(scan_results=sr, source_code=SRC,
                                                           code_fixes_by_state={12345: []}, agent=object()))
    with pytest.raises(ValueError, match=r"^No code fixes found for \{'df'\}$"):
        asyncio.run(au.run_agent_code_fix_reconciliations(scan_results=sr, source_code=SRC,
                                                           code_fixes_by_state={st.object_id: []}, agent=object()))
    with pytest.raises(ValueError, match=r"^Unable to create reconciliation agent and none and been provided\.$"):
        asyncio.run(au.run_agent_code_fix_reconciliations(scan_results=sr, source_code=SRC, code_fixes_by_state={}))


def test_empty_fix_list_cancels_reconciliations_already_started(st):
    other = frame_state(4, TREE.body[2], names=("other",))
    sr = ScanResult(st, other)
    a = st.object_id

    async def main():
        with pytest.raises(ValueError):
            await au.run_agent_code_fix_reconciliations(
                scan_results=sr, source_code=SRC, agent=ReconcileAgent(None, delay=10),
                code_fixes_by_state={a: [single(a, "X"), single(a, "Y")], other.object_id: []})
        pending = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        await asyncio.sleep(0)
        return pending

    start = time.perf_counter()
    pending = asyncio.run(main())
    assert len(pending) == 1 and pending[0].cancelled() and time.perf_counter() - start < 5


def test_fix_run_result_feeds_the_reconciliation_and_the_application(sr, st):
    oid = st.object_id
    res = asyncio.run(au.run_agent_code_fix(scan_results=sr, source_code=SRC, issues=issues_for(st, FailedRun("t")),
                                            agent=FixAgent(fixes((oid, "df = raw.fillna(0)")))))
    rec = asyncio.run(au.run_agent_code_fix_reconciliations(scan_results=sr, source_code=SRC, code_fixes_by_state=res,
                                                             agent=object()))
    assert au.apply_reconciled_fixes(src_code=SRC, scan_results=sr, reconciled_code_fixes=rec) == SRC.replace(
        "raw.dropna()", "raw.fillna(0)")
