"""The class toolkit against classes written in Python.

`quor_lumbrel._toolkit_samples` declares one class of every kind with the
toolkit; this file declares the same classes in Python. Every behaviour test
runs on both (fixture `ns`), so the native classes must behave exactly like
their Python-defined twins.
"""
import abc
import collections.abc
import dataclasses
import enum
import functools
import inspect
import pickle
import re
import sys
import types
import typing
import weakref

import pydantic
import pytest
from pydantic import BaseModel, ConfigDict, Field, PrivateAttr, field_validator, model_validator

import quor_lumbrel
import quor_lumbrel._toolkit_samples as native

# ---- the Python twins ---------------------------------------------------------------

T = typing.TypeVar("T")
X_contra = typing.TypeVar("X_contra", contravariant=True)


class Sample(BaseModel, typing.Generic[T]):
    """A generic record."""

    model_config = ConfigDict(arbitrary_types_allowed=True, validate_assignment=True)
    value: T
    name: str = "sample"
    tags: list[str] = Field(default_factory=list)
    count: int = 0
    secret: str = Field(default="", exclude=True)
    note: str = Field(default="", repr=False)
    _seen: dict = PrivateAttr(default_factory=dict)

    @field_validator("name", mode="before")
    @classmethod
    def tag_a(cls, value):
        return f"{value}-a"

    @field_validator("name", mode="before")
    @classmethod
    def tag_b(cls, value):
        return f"{value}-b"

    @field_validator("count", mode="after")
    @classmethod
    def non_negative(cls, value, info):
        if value < 0:
            raise ValueError(f"{info.field_name} must not be negative")
        return value

    @model_validator(mode="after")
    def no_forbidden_tag(self):
        if "forbidden" in self.tags:
            raise ValueError("the tag 'forbidden' is not allowed")
        return self

    def describe(self):
        return f"{self.name}={self.value!r}"

    def _remember(self, key):
        self._seen[key] = True

    @property
    def size(self):
        return len(self.tags)

    @classmethod
    def make(cls, value):
        return cls(value=value)

    @staticmethod
    def double(x):
        return x * 2


class Color(str, enum.Enum):
    RED = "red"
    GREEN = "green"


@dataclasses.dataclass(frozen=True)
class Point:
    x: int
    y: int = 0
    tags: list = dataclasses.field(default_factory=list, compare=False)

    def norm1(self):
        return abs(self.x) + abs(self.y)


class Shape(abc.ABC):
    @abc.abstractmethod
    def area(self):
        pass

    @property
    @abc.abstractmethod
    def label(self):
        pass

    def describe(self):
        return f"{self.label}: area {self.area()}"

    @classmethod
    def unit(cls):
        return f"{cls.__name__} unit"

    @staticmethod
    def scale(x, k=2):
        return x * k

    @property
    def kind(self):
        return type(self).__name__

    @functools.cached_property
    def summary(self):
        self.summaries = getattr(self, "summaries", 0) + 1
        return (self.label, self.area())


@typing.runtime_checkable
class Fittable(typing.Protocol[X_contra]):
    def fit(self, x):
        pass

    def predict(self, x):
        pass


Params = typing.TypedDict("Params", {"line_no": int, "names": typing.NotRequired[set[str]]})


class Registry(collections.abc.MutableMapping):
    def __init__(self, items=None):
        self._data = {}
        if items is not None:
            self.update(items)

    def __getitem__(self, key):
        return self._data[key]

    def __setitem__(self, key, value):
        self._data[key] = value

    def __delitem__(self, key):
        del self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)

    def __repr__(self):
        return f"{type(self).__name__}({self._data!r})"


def identity(value):
    return value


python = sys.modules[__name__]

# User subclasses of both, at module level so that they pickle.


def _user_classes(ns):
    class UserSample(ns.Sample[int]):
        extra: str = "e"

        def describe(self):
            return "user " + super().describe()

    class Square(ns.Shape):
        def __init__(self, side=2):
            self.side = side

        def area(self):
            return self.side**2

        @property
        def label(self):
            return "square"

    class Half(ns.Shape):
        def area(self):
            return 0

    return UserSample, Square, Half


NativeUserSample, NativeSquare, NativeHalf = _user_classes(native)
PyUserSample, PySquare, PyHalf = _user_classes(python)
for _cls, _name in [(NativeUserSample, "NativeUserSample"), (NativeSquare, "NativeSquare"),
                    (PyUserSample, "PyUserSample"), (PySquare, "PySquare")]:
    _cls.__qualname__ = _cls.__name__ = _name
USER = {native: (NativeUserSample, NativeSquare, NativeHalf), python: (PyUserSample, PySquare, PyHalf)}


@pytest.fixture(params=[native, python], ids=["native", "python"])
def ns(request):
    return request.param


def same_text(ns, text):
    """Texts of the two twins differ only in the module name."""
    return text.replace(ns.__name__, "MOD").replace(python.__name__, "MOD")


# ---- pydantic model ------------------------------------------------------------------


def test_model_fields_defaults_and_validators(ns):
    s = ns.Sample[int](value="3", name="x", secret="s", note="n")
    assert s.value == 3 and s.name == "x-b-a"  # the last declared before-validator runs first
    assert s.tags == [] and ns.Sample[int](value=1).tags is not s.tags
    assert s.model_dump() == {"value": 3, "name": "x-b-a", "tags": [], "count": 0, "note": "n"}
    assert repr(s) == "Sample[int](value=3, name='x-b-a', tags=[], count=0, secret='s')"
    with pytest.raises(pydantic.ValidationError) as err:
        ns.Sample[int](value="zz")
    assert err.value.errors()[0]["type"] == "int_parsing"
    with pytest.raises(pydantic.ValidationError, match="count must not be negative"):
        ns.Sample[int](value=1, count=-1)
    with pytest.raises(pydantic.ValidationError, match="the tag 'forbidden' is not allowed"):
        ns.Sample[int](value=1, tags=["forbidden"])
    with pytest.raises(pydantic.ValidationError):
        s.count = -5  # validate_assignment
    assert ns.Sample(value=object()).value is not None  # unparametrised: any value


def test_model_members(ns):
    s = ns.Sample[str](value="v", tags=["a", "b"])
    assert s.describe() == "sample='v'" and s.size == 2
    assert type(ns.Sample.make(5)) is ns.Sample and ns.Sample.make(5).value == 5
    assert ns.Sample.double(4) == 8 and s.double(2) == 4
    s._remember("k")
    assert s._seen == {"k": True} and ns.Sample[str](value="w")._seen == {}
    assert "_seen" not in s.model_dump() and list(ns.Sample.__private_attributes__) == ["_seen"]
    assert ns.Sample.__doc__ == "A generic record."
    assert list(ns.Sample.model_fields) == ["value", "name", "tags", "count", "secret", "note"]
    assert str(inspect.signature(ns.Sample)) == str(inspect.signature(python.Sample))


def test_model_schema_matches_twin():
    assert native.Sample[int].model_json_schema() == python.Sample[int].model_json_schema()


def test_user_subclass_of_model(ns):
    UserSample = USER[ns][0]
    u = UserSample(value="7", name="n")
    assert u.value == 7 and u.name == "n-b-a" and u.extra == "e"
    assert u.describe() == "user n-b-a=7" and u.size == 0
    with pytest.raises(pydantic.ValidationError, match="count must not be negative"):
        UserSample(value=1, count=-1)
    assert pickle.loads(pickle.dumps(u)) == u


def test_model_pickles(ns):
    s = ns.Sample(value=[1, 2], tags=["t"])
    s._remember("x")
    back = pickle.loads(pickle.dumps(s))
    assert back == s and back._seen == {"x": True} and type(back) is ns.Sample
    assert pickle.loads(pickle.dumps(ns.Sample)) is ns.Sample
    # a parametrised class made outside a module body is not importable by name
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(ns.Sample[int](value=1))


# ---- enum ------------------------------------------------------------------------


def test_str_enum(ns):
    C = ns.Color
    assert list(C) == [C.RED, C.GREEN] and C("red") is C.RED and C["GREEN"] is C.GREEN
    assert C.RED == "red" and isinstance(C.RED, str) and "x" + C.RED == "xred"
    assert str(C.RED) == f"{C.RED}" == "Color.RED" and repr(C.RED) == "<Color.RED: 'red'>"
    assert pickle.loads(pickle.dumps(C.GREEN)) is C.GREEN
    assert C.__qualname__ == "Color" and C.__module__ == ns.__name__


# ---- dataclass -------------------------------------------------------------------


def test_frozen_dataclass(ns):
    P = ns.Point
    p = P(1, -2)
    assert repr(p) == "Point(x=1, y=-2, tags=[])" and p.norm1() == 3
    assert p == P(1, -2, ["ignored in comparisons"]) and hash(p) == hash(P(1, -2))
    assert P(3).tags is not P(3).tags
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.x = 5
    assert dataclasses.replace(p, y=4) == P(1, 4)
    assert pickle.loads(pickle.dumps(p)) == p
    assert str(inspect.signature(P)) == str(inspect.signature(python.Point))

    @dataclasses.dataclass(frozen=True)
    class P3(P):
        z: int = 9

    assert P3(1, 2).z == 9 and P3(1, 2).norm1() == 3


# ---- ABC, methods and descriptors ------------------------------------------------


def test_abstract_base(ns):
    _, Square, Half = USER[ns]
    with pytest.raises(TypeError) as err:
        ns.Shape()
    assert str(err.value) == (
        "Can't instantiate abstract class Shape without an implementation for abstract methods 'area', 'label'")
    with pytest.raises(TypeError) as err:
        Half()
    assert str(err.value) == (
        "Can't instantiate abstract class Half without an implementation for abstract method 'label'")
    assert ns.Shape.__abstractmethods__ == frozenset({"area", "label"})
    sq = Square(3)
    assert sq.describe() == "square: area 9" and sq.kind == same_text(ns, Square.__name__)
    assert Square.unit() == f"{Square.__name__} unit" and ns.Shape.unit() == "Shape unit"
    assert ns.Shape.scale(3) == 6 and sq.scale(3, k=3) == 9
    assert sq.summary == ("square", 9) and sq.summary == ("square", 9) and sq.summaries == 1
    back = pickle.loads(pickle.dumps(sq))
    assert back.side == 3 and back.summary == ("square", 9)


def test_function_identity_and_introspection(ns):
    describe = ns.Shape.describe
    assert describe.__name__ == "describe" and describe.__qualname__ == "Shape.describe"
    assert describe.__module__ == ns.__name__
    assert re.fullmatch(r"<function Shape\.describe at 0x[0-9a-f]+>", repr(describe))
    assert pickle.loads(pickle.dumps(describe)) is describe
    assert pickle.loads(pickle.dumps(ns.Shape.scale)) is ns.Shape.scale
    assert pickle.loads(pickle.dumps(ns.Shape)) is ns.Shape
    assert ns.Sample.tag_a.__qualname__ == "Sample.tag_a"
    sq = USER[ns][1]()
    # the native method's C++ result type is its return hint
    assert str(inspect.signature(describe)) == ("(self) -> str" if ns is native else "(self)")
    assert str(inspect.signature(sq.describe)) == ("() -> str" if ns is native else "()")
    assert str(inspect.signature(ns.Shape.scale)) == "(x, k=2)"
    assert str(inspect.signature(ns.Shape.unit)) == ("() -> str" if ns is native else "()")
    assert str(inspect.signature(ns.Fittable.fit)) == "(self, x)"
    assert str(inspect.signature(ns.Registry.__init__)) == ("(self, items=None) -> None" if ns is native else "(self, items=None)")
    assert inspect.ismethod(sq.describe) and sq.describe.__self__ is sq
    assert isinstance(ns.Shape.__dict__["summary"], functools.cached_property)
    assert isinstance(inspect.getattr_static(ns.Shape, "unit"), classmethod)
    assert isinstance(inspect.getattr_static(ns.Shape, "scale"), staticmethod)
    assert ns.Shape.area.__isabstractmethod__ is True


def test_weak_references_to_methods(ns):
    ref = weakref.ref(ns.Shape.describe)
    assert ref() is ns.Shape.describe
    sq = USER[ns][1]()
    wm = weakref.WeakMethod(sq.describe)
    assert wm()() == "square: area 4"
    del sq
    assert wm() is None
    handlers = weakref.WeakSet([ns.Shape.describe, ns.Sample.describe])
    assert len(handlers) == 2


# ---- protocol, TypedDict, mapping ----------------------------------------------------


class Fits:
    def fit(self, x):
        return self

    def predict(self, x):
        return x


class PredictIsNone:
    def fit(self, x):
        return self

    predict = None


class OnlyFit:
    def fit(self, x):
        return self


def test_runtime_protocol(ns):
    P = ns.Fittable
    assert isinstance(Fits(), P) and issubclass(Fits, P)
    assert not isinstance(PredictIsNone(), P) and not isinstance(OnlyFit(), P)
    assert P.__protocol_attrs__ == {"fit", "predict"}
    assert P[int] is not None and P.__parameters__[0].__name__ == "X_contra"
    with pytest.raises(TypeError):
        P()

    class Explicit(P):
        pass

    assert isinstance(Explicit(), P) and Explicit().fit(1) is None


def test_typed_dict(ns):
    P = ns.Params
    assert P.__required_keys__ == {"line_no"} and P.__optional_keys__ == {"names"}
    assert P(line_no=3) == {"line_no": 3}
    assert typing.get_type_hints(P) == {"line_no": int, "names": set[str]}
    assert typing.is_typeddict(P) and P.__module__ == ns.__name__ and P.__qualname__ == "Params"
    assert pickle.loads(pickle.dumps(P)) is P
    assert pydantic.TypeAdapter(P).validate_python({"line_no": "4"}) == {"line_no": 4}


def test_mutable_mapping(ns):
    r = ns.Registry({"a": 1})
    r["b"] = 2
    assert repr(r) == "Registry({'a': 1, 'b': 2})" and len(r) == 2 and "a" in r
    assert r.get("zz", 0) == 0 and r.setdefault("c", 3) == 3 and r.pop("a") == 1
    assert dict(r.items()) == {"b": 2, "c": 3} and isinstance(r, collections.abc.MutableMapping)
    back = pickle.loads(pickle.dumps(r))
    assert type(back) is ns.Registry and dict(back) == {"b": 2, "c": 3}

    class Counting(ns.Registry):
        def __setitem__(self, key, value):
            super().__setitem__(key, value * 10)

    c = Counting({"x": 1})
    assert c["x"] == 10


def test_functions_take_any_object(ns):
    assert ns.identity(None) is None and ns.identity(value=3) == 3
    assert str(inspect.signature(ns.identity)) == "(value)"
    with pytest.raises(TypeError):
        ns.identity()
    with pytest.raises(TypeError):
        ns.identity(1, 2)


def test_functions_wrap_pickle_and_copy_like_python(ns):
    @functools.wraps(ns.identity)
    def logged(*args, **kwargs):
        return ns.identity(*args, **kwargs)

    assert logged.__name__ == "identity" and logged.__wrapped__ is ns.identity
    assert str(inspect.signature(logged)) == "(value)" and logged(4) == 4
    cached = functools.lru_cache(ns.identity)
    assert cached(5) == 5 and cached.__wrapped__ is ns.identity
    assert pickle.loads(pickle.dumps(ns.identity)) is ns.identity
    import copy

    assert copy.deepcopy(ns.identity) is ns.identity and copy.copy(ns.Shape.describe) is ns.Shape.describe
    ns.identity.tag = "t"
    try:
        assert ns.identity.__dict__["tag"] == "t"
    finally:
        del ns.identity.tag


# ---- native-only facts ---------------------------------------------------------------


def test_native_members_are_package_functions():
    for member in (native.Shape.describe, native.Sample.describe, native.Point.norm1, native.Registry.__len__):
        assert type(member) is quor_lumbrel.Function
    assert native.Sample.describe.__module__ == "quor_lumbrel._toolkit_samples"
    assert native.Sample.__qualname__ == "Sample" and native.Sample.__module__ == "quor_lumbrel._toolkit_samples"
    assert native.Sample.__orig_bases__[1] == typing.Generic[native.T]
    assert isinstance(native.Sample.__dict__["describe"], types.FunctionType) is False
