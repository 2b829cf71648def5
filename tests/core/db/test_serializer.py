"""The library database's JSON column writer: the documented form (deep copy, walk that names
non-finite floats, json.dumps with the NumPy encoder and allow_nan off), byte for byte."""
import copy
import dataclasses
import enum
import json
import math

import numpy as np
import pytest

from quor_lumbrel.core.db import serializer as ser
from quor_lumbrel.core.db.serializer import json_serializer
from quor_lumbrel.engine.db.serializer import json_serializer as engine_serializer

nan, inf = float("nan"), float("inf")


def documented_form(obj):
    """The text the writer must give, built the documented way from the standard library."""
    def walk(o):
        if isinstance(o, (list, tuple)):
            return [walk(x) for x in o]
        if isinstance(o, dict):
            return {k: walk(v) for k, v in o.items()}
        if isinstance(o, float) and (math.isnan(o) or math.isinf(o)):
            return str(o)
        return o

    class Encoder(json.JSONEncoder):
        def default(self, o):
            if isinstance(o, np.integer):
                return int(o)
            if isinstance(o, np.floating):
                return float(o)
            if dataclasses.is_dataclass(o):
                return vars(o)
            return super().default(o)

    return json.dumps(walk(copy.deepcopy(obj)), cls=Encoder, allow_nan=False)


@dataclasses.dataclass
class Pair:
    a: object
    b: object


class Level(enum.IntEnum):
    LOW = 3


class Label(str):
    pass


WORKED = [
    (12, "12"),
    (nan, '"nan"'),
    ([1, 2, 3, nan, -inf, inf], '[1, 2, 3, "nan", "-inf", "inf"]'),
    ([1, 2, 3, [nan, nan, 6], 4], '[1, 2, 3, ["nan", "nan", 6], 4]'),
    ({1: "a", 2: nan, 3: "b"}, '{"1": "a", "2": "nan", "3": "b"}'),
    ({"results": [1, nan, nan, 9]}, '{"results": [1, "nan", "nan", 9]}'),
    ((1, 2, 3, nan), '[1, 2, 3, "nan"]'),
    ({"a": (1.5, -inf)}, '{"a": [1.5, "-inf"]}'),
    (np.float64(nan), '"nan"'),
    (np.int64(42), "42"),
    (np.float32(0.5), "0.5"),
    ("é", '"\\u00e9"'),
    (Pair(1, "x"), '{"a": 1, "b": "x"}'),
]


@pytest.mark.parametrize("value, text", WORKED)
def test_worked_examples(value, text):
    assert json_serializer(value) == text


SAME_AS_DOCUMENTED = [
    None, True, False, 0, -7, 2**70, -(2**64), 0.1, -0.0, 1e16, 1e-7, 5e-324, 1.7976931348623157e308, 123456789.125,
    "", "plain", 'quote " and \\ back', "\n\r\t\b\f\x00\x1f\x7f", "ünï €", "emoji 😀", "\ud800 lone",
    [], (), {}, [[[]]], {"": {"": [{}]}},
    {True: 1, False: 2, None: 3, 1.5: 4, 7: 5, "s": 6},
    {"k": [1, (2, (3, nan))], "m": {"n": -inf}},
    [Level.LOW, Label("lab"), np.float64(2.5), np.uint8(255), np.int32(-3), np.float16(0.25)],
    {"x": np.longdouble(1.5), "y": [np.int64(2**62)]},
    {"pair": Pair(np.int64(2), [1.0, "z"])},
    list(range(300)),
    {str(i): [i, float(i) / 3, str(i)] for i in range(50)},
]


@pytest.mark.parametrize("value", SAME_AS_DOCUMENTED, ids=lambda v: type(v).__name__)
def test_text_is_byte_identical_to_the_documented_form(value):
    assert json_serializer(value) == documented_form(value)


def test_deep_nesting_and_containers_of_subclasses_take_the_documented_path():
    class Items(list):
        pass

    class Mapping(dict):
        def items(self):
            return [("only", nan)]

    deep = [0]
    for _ in range(400):
        deep = [deep]
    for value in (deep, Items([1, nan]), Mapping(a=1), {"m": Mapping()}):
        assert json_serializer(value) == documented_form(value)


@pytest.mark.parametrize("value, error, match", [
    (np.float32(nan), ValueError, "Out of range float values"),
    (Pair(1, nan), ValueError, "Out of range float values"),
    ({"bad": {1, 2}}, TypeError, "set is not JSON serializable"),
    (np.bool_(True), TypeError, "bool is not JSON serializable"),
    ([np.arange(3)], TypeError, "ndarray is not JSON serializable"),
    ({(1, 2): "tuple key"}, TypeError, "keys must be"),
    ({nan: 1}, ValueError, "Out of range float values"),
    (10**5000, ValueError, "Exceeds the limit"),
], ids=["float32-nan", "dataclass-nan", "set", "numpy-bool", "array", "tuple-key", "nan-key", "huge-int"])
def test_refused_values_raise_what_the_documented_form_raises(value, error, match):
    with pytest.raises(error, match=match):
        json_serializer(value)
    with pytest.raises(error, match=match):
        documented_form(value)


def test_a_value_that_holds_itself_is_refused_with_a_recursion_error():
    loop = [1]
    loop.append(loop)
    with pytest.raises(RecursionError):
        json_serializer(loop)


def test_callers_value_is_left_as_it_was():
    value = {"x": [nan, (1,)], "y": (inf,)}
    json_serializer(value)
    assert math.isnan(value["x"][0]) and value["x"][1] == (1,) and value["y"] == (inf,)
    walked = ser.substitute_named_floats(value)
    assert walked == {"x": ["nan", [1]], "y": ["inf"]} and math.isnan(value["x"][0])


def test_encoder_and_walk_are_the_documented_pieces():
    assert issubclass(ser.NumpyJsonEncoder, json.JSONEncoder)
    assert ser.NumpyJsonEncoder.__doc__ == "Extend default JSON behaviour to support numpy values"
    assert json.dumps([np.int16(4), Pair(1, 2)], cls=ser.NumpyJsonEncoder) == '[4, {"a": 1, "b": 2}]'
    assert ser._walk_object_for_floats((1, {"a": -inf})) == [1, {"a": "-inf"}]
    assert json_serializer.__doc__ == "Custom serialiser"


def test_engine_store_and_library_write_the_same_text():
    value = {"a": [1, nan, np.int8(3), "ü"], "b": Pair(2, None)}
    assert engine_serializer(value) == json_serializer(value) == documented_form(value)
