import datetime
import hashlib
import re
import uuid

import numpy as np
import pandas as pd
import pytest

from quor_lumbrel.engine.utils import feature_types_identifiers as fti
from quor_lumbrel.engine.utils.feature_types_identifiers import (
    _pattern_match,
    check_all_elements_unique,
    check_collection_not_null,
    is_datetime,
    is_id,
    is_integer_id,
    is_sha_256,
    is_sha_512,
    is_uuid,
)

SHA512 = [hashlib.sha512(str(i).encode()).hexdigest() for i in range(3)]
SHA256 = [hashlib.sha256(str(i).encode()).hexdigest() for i in range(3)]
MD5 = [hashlib.md5(str(i).encode()).hexdigest() for i in range(3)]
DECORATED = [is_integer_id, is_uuid, is_sha_512, is_sha_256]


class Counted(list):
    """A list that counts how often it is walked."""

    walks = 0

    def __iter__(self):
        type(self).walks += 1
        return super().__iter__()


@pytest.mark.parametrize("predicate", DECORATED + [is_id, is_datetime])
def test_empty_collection_is_false_and_none_is_an_error(predicate):
    assert predicate([]) is False
    with pytest.raises(TypeError):
        predicate(None)


def test_pattern_match_has_no_preconditions():
    assert _pattern_match([], re.compile("x")) is True
    assert _pattern_match(iter(["xa", "xb"]), re.compile("x")) is True
    assert _pattern_match(["xa", "ax"], re.compile("x")) is False
    with pytest.raises(TypeError):
        _pattern_match(5, re.compile("x"))


@pytest.mark.parametrize("predicate", DECORATED + [is_id])
def test_repeated_values_are_not_identifiers(predicate):
    assert predicate([1, 2, 1]) is False


@pytest.mark.parametrize("column, expected", [
    ([3, -7, 42], True),
    ([True, False], True),
    ([1.0, 2.0], False),
    ([1, "2"], False),
    (np.array([1, 2, 3], dtype=np.int8), False),
    ([np.int64(1), np.int64(2)], False),
    (np.array([1, 2, 3], dtype=np.int16), True),
    (pd.Series([5, 9, 1]), True),
    (pd.Series([5, 9, 5]), False),
    # no dtype shortcut for unsigned types, but a Series walks as Python ints
    (pd.Series([1, 2], dtype="uint32"), True),
    (pd.Series([1.0, 2.0]), False),
    ({4: "a", 5: "b"}, True),
])
def test_is_integer_id(column, expected):
    assert is_integer_id(column) is expected


@pytest.mark.parametrize("column, expected", [
    ([uuid.uuid4(), str(uuid.uuid4())], True),
    ([str(uuid.uuid4()).upper()], True),
    (["0" * 31], False),
    ([uuid.uuid4(), 5], False),
    ([None], False),
    (MD5, True),
])
def test_is_uuid(column, expected):
    assert is_uuid(column) is expected


def test_sha_patterns_match_a_lower_case_prefix():
    assert is_sha_512(SHA512) is True and is_sha_256(SHA512) is True
    assert is_sha_512(SHA256) is False and is_sha_256(SHA256) is True
    upper = SHA512[0][:100] + SHA512[0][100:].upper()
    assert is_sha_512([upper]) is False and is_sha_256([upper]) is True
    assert is_sha_256([SHA256[0][:10].upper() + SHA256[0][10:]]) is False
    assert is_sha_256([SHA256[0] + "xyz"]) is True
    assert is_sha_256([SHA256[0], "  " + SHA256[1]]) is False


def test_sha_tests_agree_with_the_patterns():
    rng = __import__("random").Random(3)
    alphabet = "0123456789abcdefABCDEFgz-é"
    values = ["".join(rng.choice(alphabet[:16] if rng.random() < 0.97 else alphabet) for _ in range(rng.randint(60, 130)))
              for _ in range(3000)]
    for size, test in ((64, is_sha_256), (128, is_sha_512)):
        pattern = re.compile(f"[0-9a-f]{{{size}}}")
        for v in values:
            assert test([v]) is bool(pattern.match(v)), v
    with pytest.raises(TypeError):
        is_sha_256([SHA256[0].encode()])


def test_is_id_answers_at_the_first_test_that_holds():
    assert is_id(SHA256) is True and is_id(SHA512) is True and is_id(MD5) is True
    assert is_id(["a", "b"]) is False
    Counted.walks = 0
    assert is_id(Counted([7, 8, 9])) is True
    assert Counted.walks == 2  # the uniqueness set and the integer walk only
    with pytest.raises(TypeError):
        is_id([1.0, 2.0])
    with pytest.raises(TypeError):
        is_id([1, "a"])


@pytest.mark.parametrize("column, expected", [
    (["2024-01-02", "2023-12-31"], True),
    (["2024-01-02", "2024-01-02"], True),
    (["2024-01-02", "not a date"], False),
    (["2024-01-02", "99999999999999999999"], False),
    ([datetime.date(2024, 1, 2)], False),
    ([1, 2], False),
    (np.array(["2024-01-02"], dtype="datetime64[ns]"), True),
    (np.array(["2024-01-02"], dtype="datetime64[D]"), True),
    (pd.Series(pd.to_datetime(["2024-01-02"])), True),
    (pd.Series([1.5, 2.5]), False),
    (pd.Series(["anything", "at all"]), True),
    (np.array(["2024-01-02"]), False),
])
def test_is_datetime(column, expected):
    assert is_datetime(column) is expected


def test_decorators_and_wrappers():
    seen = []

    def body(values):
        seen.append(values)
        return "result"

    not_null = check_collection_not_null(body)
    unique = check_all_elements_unique(body)
    assert not_null([]) is False and unique([1, 1]) is False and seen == []
    assert not_null([1]) == "result" and unique(iterable=[1, 2]) == "result"
    assert not_null.__name__ == "wrapper" and is_integer_id.__name__ == "wrapper"
    assert is_integer_id.__qualname__ == "check_collection_not_null.<locals>.wrapper"
    with pytest.raises(TypeError):
        unique([[1], [2]])
    assert fti.datetime_parse.__module__ == "dateutil.parser._parser"
