import textwrap
from typing import TypedDict

import pydantic
import pytest

from quor_lumbrel.engine.entities.scanner import AbstractAgentState, AgentStateFactory
from quor_lumbrel.engine.entities.scanner import agentstate_objects as aso


@pytest.fixture
def pydantic_agent():
    from pydantic_ai import Agent
    from pydantic_ai.models.test import TestModel

    def lookup(x: int) -> int:
        return x

    return Agent(TestModel(), system_prompt="Answer briefly.", tools=[lookup])


@pytest.fixture
def compiled_graph():
    from langgraph.graph import END, START, StateGraph

    class S(TypedDict):
        x: int

    g = StateGraph(S)
    g.add_node("inc", lambda s: {"x": s["x"] + 1})
    g.add_edge(START, "inc")
    g.add_edge("inc", END)
    return g.compile()


def test_both_libraries_registered_in_order():
    from langgraph.graph.state import CompiledStateGraph
    from pydantic_ai.agent import AbstractAgent

    assert aso.PydanticAgent is AbstractAgent and aso.LangchainAgent is CompiledStateGraph
    assert AgentStateFactory.registered_types() == [AbstractAgent, CompiledStateGraph]
    for name in ("PydanticAgentState", "LangchainAgentState"):
        cls = getattr(aso, name)
        assert cls.__module__ == aso.__name__ and cls.__qualname__ == name
        assert issubclass(cls, AbstractAgentState)


def test_pydantic_agent_state(pydantic_agent):
    s = AgentStateFactory.create_agentstate(line_no=3, value=pydantic_agent)
    assert type(s) is aso.PydanticAgentState and s.value is pydantic_agent
    assert s.system_prompt is pydantic_agent._system_prompts
    assert s.model is pydantic_agent.model
    assert s.tools == pydantic_agent.toolsets and not callable(s.tools[0])
    for prop in ("system_prompt", "tools", "model"):
        with pytest.raises(AttributeError):
            setattr(s, prop, None)


def test_langgraph_agent_state(compiled_graph):
    s = AgentStateFactory.create_agentstate(line_no=3, value=compiled_graph)
    assert type(s) is aso.LangchainAgentState
    assert s.tools == ["inc"] and s.system_prompt is None and s.model is None


def test_value_type_is_checked(pydantic_agent, compiled_graph):
    with pytest.raises(pydantic.ValidationError):
        aso.PydanticAgentState(line_no=1, value=compiled_graph)
    with pytest.raises(pydantic.ValidationError):
        aso.LangchainAgentState(line_no=1, value=pydantic_agent)


def test_attribute_errors_pass_through(pydantic_agent):
    s = AgentStateFactory.create_agentstate(line_no=3, value=pydantic_agent)
    object.__setattr__(s, "value", object())
    with pytest.raises(AttributeError, match="_system_prompts"):
        s.system_prompt


@pytest.mark.parametrize("blocked, expected", [
    ({"pydantic_ai", "langgraph"}, "False False None None []"),
    ({"langgraph"}, "True False set None ['AbstractAgent']"),
    ({"pydantic_ai"}, "False True None set ['CompiledStateGraph']"),
])
def test_missing_agent_libraries(run_fresh, blocked, expected):
    out = run_fresh("""
        from quor_lumbrel.engine.entities.scanner import agentstate_objects as a, AgentStateFactory
        print(hasattr(a, "PydanticAgentState"), hasattr(a, "LangchainAgentState"),
              a.PydanticAgent and "set", a.LangchainAgent and "set",
              [t.__name__ for t in AgentStateFactory.registered_types()])
    """, block=blocked).stdout.split("\n")[-2]
    assert out == expected


def test_agent_module_without_the_class(run_fresh):
    out = run_fresh(textwrap.dedent("""
        import sys, types
        fake = types.ModuleType("pydantic_ai.agent")
        sys.modules["pydantic_ai.agent"] = fake
        from quor_lumbrel.engine.entities.scanner import agentstate_objects as a
        print(a.PydanticAgent, hasattr(a, "PydanticAgentState"), a.LangchainAgent is not None)
    """)).stdout.split("\n")[-2]
    assert out == "None False True"


def test_agent_probe_raising_other_errors_fails_the_import(run_fresh):
    out = run_fresh("""
        try:
            import quor_lumbrel.engine.entities.scanner
        except ValueError as e:
            print("failed:", e)
    """, block={"langgraph"}, block_error=ValueError).stdout.split("\n")[-2]
    assert out == "failed: blocked langgraph"
