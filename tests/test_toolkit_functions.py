"""Native functions as Python tools read them, against Python-written twins.

`quor_lumbrel._toolkit_samples` declares `scale` (positional-only, keyword-only
and typed parameters, a docstring) and the decorator `traced`; this file
writes the same in Python. Introspection, validation and wrapping must give
the same answers for both (fixture `ns`).
"""
import functools
import importlib.util
import inspect
import json
import sys
import types
import typing

import pydantic
import pytest

import quor_lumbrel
import quor_lumbrel._toolkit_samples as native

calls = []


def scale(x: float, /, factor: float = 2.0, *, clip: float | None = None) -> float:
    """Scale a number.

    Args:
        x: the number.
        factor: how much to multiply by.
        clip: the largest result, if any.
    """
    r = x * factor
    return clip if clip is not None and r > clip else r


def traced(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        calls.append(fn.__name__)
        return fn(*args, **kwargs)

    return wrapper


python = sys.modules[__name__]


@pytest.fixture(params=[native, python], ids=["native", "python"])
def ns(request):
    del request.param.calls[:]
    return request.param


def typed_target(y: int, *, label: str = "y") -> str:
    """Label a number."""
    return f"{label}={y}"


def test_signature_hints_and_layout(ns):
    f = ns.scale
    assert str(inspect.signature(f)) == "(x: float, /, factor: float = 2.0, *, clip: float | None = None) -> float"
    assert [p.kind for p in inspect.signature(f).parameters.values()] == [
        inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY]
    assert typing.get_type_hints(f) == typing.get_type_hints(python.scale)
    assert f.__annotations__ == python.scale.__annotations__
    assert inspect.cleandoc(f.__doc__) == inspect.cleandoc(python.scale.__doc__)
    assert (f.__name__, f.__qualname__) == ("scale", "scale")
    assert (f.__defaults__, f.__kwdefaults__) == ((2.0,), {"clip": None})
    code = f.__code__
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount, code.co_varnames[:3]) == (
        2, 1, 1, ("x", "factor", "clip"))
    assert isinstance(f, types.FunctionType) and inspect.isfunction(f)
    assert not inspect.iscoroutinefunction(f)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((3,), {}, 6.0),
    ((3, 3), {"clip": 5}, 5.0),
    ((3,), {"factor": 0.5}, 1.5),
    ((), {"x": 3}, TypeError),          # positional-only by keyword
    ((3, 2, 1), {}, TypeError),         # keyword-only by position
    ((3,), {"nope": 1}, TypeError),
])
def test_calls_bind_as_declared(ns, args, kwargs, expected):
    if expected is TypeError:
        with pytest.raises(TypeError):
            ns.scale(*args, **kwargs)
    else:
        assert ns.scale(*args, **kwargs) == expected


def test_pydantic_validate_call(ns):
    checked = pydantic.validate_call(ns.scale)
    assert checked("4") == 8.0 and checked("4", clip="5") == 5.0
    with pytest.raises(pydantic.ValidationError):
        checked("four")
    with pytest.raises(pydantic.ValidationError):
        checked(x=4)
    returns = pydantic.validate_call(validate_return=True)(ns.scale)
    assert type(returns(1)) is float


def test_functools_wraps_on_both_sides(ns):
    def wrapper(*args, **kwargs):
        return ns.scale(*args, **kwargs)

    wrapped = functools.wraps(ns.scale)(wrapper)
    assert wrapped.__wrapped__ is ns.scale and wrapped.__name__ == "scale"
    assert inspect.signature(wrapped) == inspect.signature(python.scale)
    assert typing.get_type_hints(wrapped) == typing.get_type_hints(python.scale)
    assert functools.lru_cache(ns.scale)(3) == 6.0


@pytest.mark.parametrize("target", [typed_target, native.scale], ids=["python-function", "native-function"])
def test_decorator_keeps_what_wraps_keeps(ns, target):
    d = ns.traced(target)
    assert d.__wrapped__ is target
    assert (d.__name__, d.__qualname__, d.__module__, d.__doc__) == (
        target.__name__, target.__qualname__, target.__module__, target.__doc__)
    assert inspect.signature(d) == inspect.signature(target)
    assert typing.get_type_hints(d) == typing.get_type_hints(target)
    assert inspect.unwrap(d) is target
    first = (7,) if target is typed_target else (3,)
    assert d(*first) == target(*first) and ns.calls == [target.__name__]
    v = pydantic.validate_call(d)
    assert v(*[str(a) for a in first]) == target(*first)


def test_decorated_methods_bind_self(ns):
    class Counter:
        def __init__(self):
            self.n = 0

        @ns.traced
        def add(self, k: int = 1) -> int:
            self.n += k
            return self.n

    c = Counter()
    assert c.add(2) == 2 and c.add() == 3 and Counter.add(c, 4) == 7
    assert list(inspect.signature(c.add).parameters) == ["k"]
    assert ns.calls == ["add", "add", "add"]


def test_native_decorator_is_a_package_function():
    d = native.traced(typed_target)
    assert type(d) is quor_lumbrel.Function and type(native.scale) is quor_lumbrel.Function
    assert isinstance(d, types.FunctionType)  # stands in for the function it wraps
    assert type(native.traced) is quor_lumbrel.Function and not isinstance(native.traced, types.FunctionType)


TOOL_SCHEMA = """
import json
from pydantic_ai import Tool
import quor_lumbrel._toolkit_samples as native

def scale(x: float, /, factor: float = 2.0, *, clip: float | None = None) -> float:
    '''{doc}'''
    return x

out = {{}}
for name, fn in (("native", native.scale), ("python", scale)):
    t = Tool(fn).tool_def
    out[name] = [t.name, t.description, t.parameters_json_schema]
print(json.dumps(out))
"""


def test_agent_tool_schema_matches(run_fresh):
    # The agent library is heavy: it is only loaded in its own interpreter.
    if importlib.util.find_spec("pydantic_ai") is None:
        pytest.skip("pydantic_ai is not installed")

    doc = python.scale.__doc__.replace("\n", "\\n")
    out = json.loads(run_fresh(TOOL_SCHEMA.format(doc=doc)).stdout)
    assert out["native"] == out["python"]
    name, description, schema = out["native"]
    assert name == "scale" and description.startswith("Scale a number")
    assert schema["properties"]["factor"]["description"] == "how much to multiply by."
    assert schema["required"] == ["x"]


@pytest.mark.parametrize("module, owner, member, call", [
    ("quor_lumbrel.engine.implementations.quor_tests.python.data_patterns_logic", "PandasLogicTest", "__call__",
     ((object(), None, "a > 1"), {"extra": 1})),
    ("quor_lumbrel.agent.prompts.utils", "PromptLoader", "render", ((object(), "k", "t"), {"extra": 1})),
])
def test_native_kwargs_parameters_show_as_var_keyword(module, owner, member, call):
    """A C++ parameter of type kwargs is `**kwargs` in the signature, so inspect and binding agree."""
    sig = inspect.signature(getattr(getattr(importlib.import_module(module), owner), member))
    assert list(sig.parameters.values())[-1].kind is inspect.Parameter.VAR_KEYWORD
    sig.bind(*call[0], **call[1])  # surplus keywords bind to **kwargs
