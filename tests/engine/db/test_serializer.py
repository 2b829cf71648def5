"""JSON column writer of the engine store."""
import dataclasses
import json
import math

import numpy as np
import pytest

from quor_lumbrel.engine.db.serializer import NumpyJsonEncoder, json_serializer, substitute_named_floats


@dataclasses.dataclass
class Pair:
    a: object
    b: object


@dataclasses.dataclass(slots=True)
class Slotted:
    a: int


@pytest.mark.parametrize(
    "value, text",
    [
        ([1, 2, 3, math.nan, -math.inf, math.inf], '[1, 2, 3, "nan", "-inf", "inf"]'),
        ((1, 2, 3, math.nan), '[1, 2, 3, "nan"]'),
        ([1, 2, 3, [math.nan, math.nan, 6], 4], '[1, 2, 3, ["nan", "nan", 6], 4]'),
        ({1: "a", 2: math.nan, 3: "b"}, '{"1": "a", "2": "nan", "3": "b"}'),
        ({"results": [1, math.nan, math.nan, 9]}, '{"results": [1, "nan", "nan", 9]}'),
        ({"a": [1, 2]}, '{"a": [1, 2]}'),
        (None, "null"),
        ((), "[]"),
        ("é", '"\\u00e9"'),
        (np.int64(7), "7"),
        (np.float32(1.5), "1.5"),
        (np.float64(math.nan), '"nan"'),
        (-math.nan, '"nan"'),
        (Pair(1, np.int64(2)), '{"a": 1, "b": 2}'),
        ({"z": 1, "a": 2}, '{"z": 1, "a": 2}'),
    ],
)
def test_written_text(value, text):
    assert json_serializer(value) == text


@pytest.mark.parametrize(
    "value, error",
    [
        (np.float32("nan"), ValueError),  # not the host float type: not replaced, allow_nan is off
        (Pair(1, math.nan), ValueError),  # the walk does not enter dataclass instances
        ({math.nan: 1}, ValueError),  # keys are never walked
        ({1, 2}, TypeError),
        (b"x", TypeError),
        (np.array([1]), TypeError),
        (np.bool_(True), TypeError),
        ({np.int64(1): 1}, TypeError),
    ],
)
def test_refused_values(value, error):
    with pytest.raises(error):
        json_serializer(value)


def test_slotted_dataclass_is_refused_with_vars_message():
    with pytest.raises(TypeError, match=r"^vars\(\) argument must have __dict__ attribute$"):
        json_serializer(Slotted(1))


def test_callers_value_is_not_changed():
    value = [1, math.nan, {"k": (math.inf,)}]
    out = substitute_named_floats(value)
    assert math.isnan(value[1]) and value[2]["k"] == (math.inf,)
    assert out == [1, "nan", {"k": ["inf"]}]


def test_encoder_is_a_json_encoder():
    assert issubclass(NumpyJsonEncoder, json.JSONEncoder)
    assert json.dumps({"v": np.int32(3)}, cls=NumpyJsonEncoder) == '{"v": 3}'
    assert NumpyJsonEncoder.__doc__ == "Extend default JSON behaviour to support numpy values"
