import logging

import pandas as pd
import pydantic
import pytest

from quor_lumbrel.engine.entities.scanner import (
    AgentStateFactory, DataframeState, DataStateFactory, State, UnstructuredState,
)
from quor_lumbrel.engine.entities.scanner import agentstate_factory, datastate_factory

DATA_LOGGER = "quor_lumbrel.engine.entities.scanner.datastate_factory"
AGENT_LOGGER = "quor_lumbrel.engine.entities.scanner.agentstate_factory"


class Base:
    pass


class Derived(Base):
    pass


class Other:
    pass


class Both(Derived, Other):
    pass


@pytest.fixture(params=["data", "agent"])
def factory(request):
    """A factory class with its own empty registry; the real ones keep theirs."""
    parent = DataStateFactory if request.param == "data" else AgentStateFactory

    class Fresh(parent):
        registry = {}

    Fresh.create = getattr(Fresh, "create_datastate" if request.param == "data" else "create_agentstate")
    Fresh.prefix = "Datastate for " if request.param == "data" else "Agent state for "
    return Fresh


def test_empty_registry(factory, caplog):
    assert factory.registered_types() == [] and not factory.in_registry(1)
    with caplog.at_level(logging.WARNING):
        assert factory.create(line_no=1, value=3) is None
    assert [r.getMessage() for r in caplog.records] == [f"{factory.prefix}<class 'int'> does not exist in the registry"]
    assert caplog.records[0].name == factory.logger.name


def test_first_registered_type_wins(factory):
    factory.register(Other)(State)
    factory.register(Derived)(UnstructuredState)
    assert factory.registered_types() == [Other, Derived]
    assert type(factory.create(line_no=1, value=Both())) is State
    assert type(factory.create(line_no=1, value=Derived())) is UnstructuredState
    listed = factory.registered_types()
    listed.clear()
    assert factory.registered_types() == [Other, Derived]


def test_subclass_values_and_subclass_registration(factory, caplog):
    factory.register(Base)(UnstructuredState)
    assert factory.in_registry(Derived())
    with caplog.at_level(logging.WARNING):
        factory.register(Derived)(DataframeState)
    assert caplog.records == []
    assert factory.registered_types() == [Base, Derived]
    assert type(factory.create(line_no=1, value=Derived())) is UnstructuredState


def test_reregistration_replaces_in_place(factory, caplog):
    factory.register(Base)(DataframeState)
    factory.register(Other)(DataframeState)
    with caplog.at_level(logging.WARNING):
        assert factory.register(Base)(UnstructuredState) is UnstructuredState
    assert [r.getMessage() for r in caplog.records] == [
        f"Registered class for {Base} already exists. Replacing it with {UnstructuredState}"
    ]
    assert factory.registered_types() == [Base, Other] and factory.registry[Base] is UnstructuredState
    factory.register(Other)
    assert factory.registry[Other] is DataframeState


def test_create_forwards_keywords_and_needs_value(factory, caplog):
    factory.register(Base)(UnstructuredState)
    with caplog.at_level(logging.WARNING), pytest.raises(KeyError, match="value"):
        factory.create(line_no=1)
    assert caplog.records == []
    v = Base()
    s = factory.create(line_no=4, value=v, names={"a"}, func_stack=["f"], library_used="lib", unknown=1)
    assert s.value is v and s.library_used == "lib" and s.func_stack == ("f",) and s.names == {"a"}
    with pytest.raises(pydantic.ValidationError):
        factory.create(line_no="x", value=v)


def test_real_registries_and_declarations():
    assert DataStateFactory.registered_types()[:3] == [pd.DataFrame, pd.Series, __import__("numpy").ndarray]
    assert DataStateFactory.registry is not AgentStateFactory.registry
    assert DataStateFactory.logger.name == DATA_LOGGER and AgentStateFactory.logger.name == AGENT_LOGGER
    for mod, name in ((datastate_factory, "_StateParams"), (agentstate_factory, "_AgentStateParams")):
        td = getattr(mod, name)
        assert list(td.__annotations__) == [
            "state_id", "names", "state_name", "line_no", "value", "parent", "parent_func_mapping", "func_stack", "node",
        ]
        assert td.__required_keys__ == {"line_no", "value"} and td.__module__ == mod.__name__
    inner = DataStateFactory.register(int)
    assert inner.__name__ == "inner_wrapper" and inner.__qualname__ == "DataStateFactory.register.<locals>.inner_wrapper"
    assert int not in DataStateFactory.registry
    df = pd.DataFrame({"a": [1]})
    s = DataStateFactory.create_datastate(line_no=2, value=df)
    assert type(s) is DataframeState and s.value is df


def test_data_factory_module_loads_nothing_else(run_fresh):
    out = run_fresh("""
        import sys
        sys.modules.pop("quor_lumbrel.engine.entities.scanner", None)
        import quor_lumbrel
        # Load the module body alone, without its package.
        spec = quor_lumbrel.__loader__.find_spec("quor_lumbrel.engine.entities.scanner.datastate_factory", None, None)
        import importlib.util
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        print(sorted(m for m in sys.modules if m.startswith("quor_lumbrel.")), "pandas" in sys.modules)
    """).stdout.strip()
    assert out == "[] False"


def test_optional_states_register_in_declared_order_when_their_library_loads(run_fresh):
    # Stand-in modules take the libraries' place: what matters is when each
    # appears in sys.modules, not what it holds.
    out = run_fresh("""
        import sys, types
        from quor_lumbrel.engine.entities.scanner import AgentStateFactory, DataStateFactory
        from quor_lumbrel.engine.entities.scanner import datastate_objects as d
        heavy = [m for m in ("polars", "pyspark", "tensorflow", "pydantic_ai", "langgraph") if m in sys.modules]

        def library(name, *classes):
            mod = types.ModuleType(name)
            for c in classes:
                setattr(mod, c, type(c, (), {"__module__": name}))
            sys.modules[name] = mod
            return mod

        class Mine:
            pass

        DataStateFactory.register(Mine)(d.DataframeState)
        library("tensorflow", "Tensor").data = library("tensorflow.data", "Dataset")
        direct = [t.__name__ for t in DataStateFactory.registry]
        pl = library("polars", "DataFrame", "Series", "LazyFrame")
        frame = pl.DataFrame()
        print(heavy, direct)
        print([t.__name__ for t in DataStateFactory.registered_types()])
        print(DataStateFactory.in_registry(frame), type(DataStateFactory.create_datastate(line_no=1, value=frame)).__name__,
              d.pl is pl, d.PolarsLazyDataFrameState.__name__, pl.LazyFrame in DataStateFactory.registry)
        library("pydantic_ai")
        library("pydantic_ai.agent", "AbstractAgent")
        print([t.__name__ for t in AgentStateFactory.registry.keys()], hasattr(d, "NoSuchState"))
    """).stdout.strip().split("\n")[-4:]
    assert out == [
        "[] ['DataFrame', 'Series', 'ndarray', 'Dataset', 'Tensor', 'Mine']",
        "['DataFrame', 'Series', 'ndarray', 'Series', 'DataFrame', 'LazyFrame', 'Dataset', 'Tensor', 'Mine']",
        "True PolarsDataFrameState True PolarsLazyDataFrameState True",
        "['AbstractAgent'] False",
    ]


def _comparable(state):
    """A state's instance record with its random id set aside."""
    d = dict(state.__dict__)
    assert isinstance(d.pop("state_id"), __import__("uuid").UUID)
    return list(d), d, state.__pydantic_fields_set__, state.__pydantic_extra__, state.__pydantic_private__


def test_factory_states_are_the_states_validation_makes():
    import astroid

    from quor_lumbrel.engine.entities.scanner import DataStateType, FunctionMapping

    df = pd.DataFrame({"a": [1, 2]})
    node = astroid.extract_node("x = 1")
    mapping = FunctionMapping(function_name="f")
    cases = [
        dict(line_no=3, value=df),
        dict(line_no=3, value=df["a"], func_stack=("f", "g"), node=node, parent_func_mapping=mapping),
        dict(line_no=0, value=df, state_name="df", datastate_type=DataStateType.LABELS, node=None),
        dict(line_no=4, value=df, names={"x", "y"}, parent={DataframeState(line_no=1, value=df)}),
    ]
    for kw in cases:
        made, validated = DataStateFactory.create_datastate(**kw), DataframeState(**kw)
        assert type(made) is DataframeState and _comparable(made) == _comparable(validated)
        assert made.value is kw["value"] and made.parent_func_mapping is kw.get("parent_func_mapping")
        assert made.names == kw.get("names", set()) and made.names is not validated.names
        assert made.parent is not made.children and made.parent is not kw.get("parent")
        assert [id(p) for p in made.parent] == [id(p) for p in kw.get("parent", ())]
        assert made.model_dump(exclude={"state_id"}) == validated.model_dump(exclude={"state_id"})
        assert repr(made).replace(str(made.state_id), "") == repr(validated).replace(str(validated.state_id), "")
        copy = made.model_copy()
        assert copy.value is made.value and copy.state_id == made.state_id
    other = DataStateFactory.create_datastate(line_no=3, value=df)
    assert other.state_id != DataStateFactory.create_datastate(line_no=3, value=df).state_id


def test_factory_leaves_conversion_and_refusal_to_validation():
    df = pd.DataFrame({"a": [1]})
    s = DataStateFactory.create_datastate(line_no="3", value=df, func_stack=["f"], names={"n"}, state_name="s")
    assert (s.line_no, s.func_stack, s.names, s.state_name) == (3, ("f",), {"n"}, "s")
    s = DataStateFactory.create_datastate(line_no=1, value=df, names=frozenset({"n"}), parent=[s])
    assert type(s.names) is set and s.names == {"n"} and type(s.parent) is set and len(s.parent) == 1
    bad_members = (dict(names={1}), dict(parent={"not a state"}), dict(children={1}))
    for bad in (dict(line_no="x"), dict(node="no node"), dict(parent_func_mapping="f"), dict(unknown=1, line_no=1.5),
                *bad_members):
        with pytest.raises(pydantic.ValidationError):
            DataStateFactory.create_datastate(**{"line_no": 1, "value": df, **bad})


def test_classes_registered_by_users_are_validated(factory):
    seen = []

    class Checked(State):
        @pydantic.field_validator("line_no")
        @classmethod
        def record(cls, v):
            seen.append(v)
            return v + 1

    factory.register(Base)(Checked)
    factory.register(Other)(DataframeState)  # one of ours, for values it does not take
    assert factory.create(line_no=1, value=Base()).line_no == 2 and seen == [1]
    with pytest.raises(pydantic.ValidationError):
        factory.create(line_no=1, value=Other())
