import math
import os
import random
import sys
import uuid

import numpy as np
import pandas as pd
import pytest

sys.path.insert(0, os.path.dirname(__file__))
import metric_references as ref  # noqa: E402
from quor_lumbrel.core.metrics.mixed_datatypes import metrics as X

S = pd.Series
CHECKS = ["count_date_string_formats", "check_mixed_numbers_characters", "check_mixed_capitalisation",
          "different_separators_count", "check_utf_8_encoding", "check_valid_uuid", "check_unique_integers",
          "check_unique_emails"]


def value(check, column):
    record = getattr(X, check)(column)
    assert record.name == check
    return record.value


@pytest.mark.parametrize("check, column, expected", [
    ("count_date_string_formats", S(["2024-01-05", "05/01/2024", None]), 3),
    ("count_date_string_formats", S(["2024-01-05", "no date", "nor this"]), 2),
    ("count_date_string_formats", S([None, None], dtype=object), 1),
    ("count_date_string_formats", S([], dtype=object), 0),
    ("count_date_string_formats", S(["12/31/2024", "01/02/2024"]), 2),
    ("count_date_string_formats", S(["March 15, 2024", "15 Mar 2024", "20240315", "15/03/24", "2024.03.15"]), 5),
    ("count_date_string_formats", S(["2024-02-30", "2024-01-05 10:00"]), 1),      # no such day; trailing time
    ("count_date_string_formats", S([20240105, 3.5, None], dtype=object), 2),     # numbers are no date strings
    ("count_date_string_formats", S(pd.to_datetime(["2024-01-05", None])), 2),
    ("check_mixed_numbers_characters", S([1, "2", "abc", None], dtype=object), 0.5),
    ("check_mixed_numbers_characters", S([], dtype=object), 0),
    ("check_mixed_numbers_characters", S([1.0, np.nan, 3.0, 4.0]), 0.25),
    ("check_mixed_capitalisation", S(["ABC", "DEF"]), 0),
    ("check_mixed_capitalisation", S(["abc", "def"]), 0),
    ("check_mixed_capitalisation", S(["ABC", "Abc"]), 1),
    ("check_mixed_capitalisation", S(["ABC", "123"]), 1),
    ("check_mixed_capitalisation", S(["ABC", None, np.nan], dtype=object), 0),
    ("check_mixed_capitalisation", S([1, 2, 3]), 0),                              # no text: nothing mixed
    ("check_mixed_capitalisation", S(["ÉCOLE", "ÇA"]), 0),
    ("different_separators_count", S(["ab-c-d"] * 6 + ["a/b"] * 5 + ["abc"] * 89), 1),
    ("different_separators_count", S(["abc", "def"]), 0),
    ("different_separators_count", S(["a-b", None]), 1),                           # missing entries are skipped
    ("different_separators_count", S(["a-b", 7], dtype=object), 1),
    ("different_separators_count", S([1.5, 2.5]), 0),
    ("different_separators_count", S(["café", "naïve"]), 2),                      # letters outside ASCII count
    ("check_utf_8_encoding", S(["plain", "accentué"]), 1),
    ("check_utf_8_encoding", S(["plain", 3], dtype=object), 0),
    ("check_utf_8_encoding", S(["plain", None], dtype=object), 0),
    ("check_utf_8_encoding", S(["plain", "lone \ud800"], dtype=object), 0),
    ("check_utf_8_encoding", S([], dtype=object), 1),
    ("check_valid_uuid", S([str(uuid.UUID(int=5, version=1)), "12345678-1234-1234-1234-123456789abc"]), 1),
    ("check_valid_uuid", S(["{12345678-1234-1234-1234-123456789abc}", "12345678123412341234123456789abc",
                            "urn:uuid:12345678-1234-1234-1234-123456789abc"]), 1),
    ("check_valid_uuid", S(["12345678-1234-1234-1234-123456789ab"]), 0),
    ("check_valid_uuid", S(["12345678-1234-1234-1234-123456789abc", 5], dtype=object), 0),
    ("check_valid_uuid", S(["12345678-1234-1234-1234-123456789abc", None], dtype=object), 0),
    ("check_valid_uuid", S(["0x345678-1234-1234-1234-123456789abc", "+2345678-1234-1234-1234-123456789abc"]), 1),
    ("check_valid_uuid", S([], dtype=object), 1),
    ("check_unique_integers", S([1, 2, 3]), 1),
    ("check_unique_integers", S(["1", "2", "3"]), 1),
    ("check_unique_integers", S([1, 2, 2]), 0),
    ("check_unique_integers", S([1, 1.5]), 0),
    ("check_unique_integers", S([1, None], dtype=object), 0),
    ("check_unique_integers", S(pd.array([1, None], dtype="Int64")), 0),
    ("check_unique_integers", S(["4.0", "1e3", " 7 ", "1_000", "٣"]), 1),
    ("check_unique_integers", S(["42", 42], dtype=object), 1),
    ("check_unique_integers", S(["inf", "nan", "abc"]), 0),
    ("check_unique_integers", S([], dtype=object), 1),
    ("check_unique_emails", S(["a@b.com", "c.d+e@f-g.org"]), 1),
    ("check_unique_emails", S(["a@b.com", "a@b.com"]), 0),
    ("check_unique_emails", S(["a@bcom"]), 0),
    ("check_unique_emails", S(["a b@c.com"]), 0),
    ("check_unique_emails", S(["a@b.com", None], dtype=object), 0),
    ("check_unique_emails", S(["a@b.com\n"]), 1),
    ("check_unique_emails", S(["a@b.com\n\n", "a@.com", "@b.com", "a@b."]), 0),
    ("check_unique_emails", S([1, 2]), 0),
    ("check_unique_emails", S([], dtype="str"), 1),
])
def test_checks(check, column, expected):
    assert value(check, column) == expected


def test_proportion_of_invalid_dates_uses_pandas_mixed_parsing():
    assert value("proportion_of_invalid_dates", S(["2024-01-05", None, "not a date"])) == pytest.approx(2 / 3)
    assert value("proportion_of_invalid_dates", S(["2024-01-05", "March 3, 2020"])) == 0.0
    assert math.isnan(value("proportion_of_invalid_dates", S([], dtype=object)))


def test_missing_column_is_zero_for_the_checks_that_allow_it():
    assert X.check_mixed_numbers_characters().value == 0 and X.different_separators_count(None).value == 0
    for check in ("count_date_string_formats", "check_mixed_capitalisation", "check_utf_8_encoding", "check_valid_uuid",
                  "check_unique_integers", "check_unique_emails", "proportion_of_invalid_dates"):
        with pytest.raises(AttributeError):
            getattr(X, check)()


def words(rng, n):
    """Random short entries: dates in many formats, numbers, words, ids, e-mails, separators, missing values."""
    pieces = []
    for _ in range(n):
        kind = rng.randrange(12)
        d = f"{rng.randrange(1, 32):02d}"
        m = f"{rng.randrange(1, 13)}"
        y = f"{rng.randrange(1990, 2030)}"
        if kind == 0:
            fmt = rng.choice(["%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%d-%m-%Y", "%Y.%m.%d", "%B %d, %Y", "%d %b %Y", "%Y%m%d", "%d/%m/%y"])
            pieces.append(pd.Timestamp(int(y), int(m), rng.randrange(1, 28)).strftime(fmt))
        elif kind == 1:
            pieces.append(rng.choice([f"{y}-{m}-{d}", f"{d}/{m}/{y}", f"{y}{m}{d}", f"{d}  {rng.choice(['jan', 'MAR', 'Sept'])} {y}",
                                      f"{rng.choice(['may', 'JUNE'])} {d},   {y}", f"{y}.{m}.{d}x", f" 1/{m}/{y}"]))
        elif kind == 2:
            pieces.append(rng.choice(["12", "-3.5", "1e5", "+.5", "7.", "inf", "nan", " 8 ", "1_0", "0x1f", "tiny", "", "١٢"]))
        elif kind == 3:
            pieces.append("".join(rng.choice("abcXYZ019-_/ .,@é") for _ in range(rng.randrange(0, 8))))
        elif kind == 4:
            u = uuid.UUID(int=rng.getrandbits(128))
            pieces.append(rng.choice([str(u), u.hex, "{" + str(u) + "}", "urn:uuid:" + str(u), str(u)[:-1], str(u).upper()]))
        elif kind == 5:
            pieces.append(rng.choice(["a@b.com", "x.y+z@dom-ain.co.uk", "bad@x", "a@b.c\n", "é@b.com", "a@b..", "a@-.x"]))
        elif kind == 6:
            pieces.append(None)
        elif kind == 7:
            pieces.append(rng.choice(["ABC", "abc", "Abc", "ÀB", "ß"]))
        else:
            pieces.append(str(rng.randrange(0, 50)))
    return pieces


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("storage", ["str", "object"])
def test_checks_equal_the_pandas_formulation_on_random_text(seed, storage):
    rng = random.Random(seed)
    entries = words(rng, 300)
    if seed % 3 == 1:
        entries = [e for e in entries if e is not None]
    if seed % 3 == 2:   # a narrow column, so the uniqueness and all-of branches are reached
        entries = rng.choice([[str(rng.randrange(10**6)) for _ in range(20)],
                              [f"u{rng.randrange(10**6)}@d{i}.org" for i in range(20)],
                              [str(uuid.UUID(int=rng.getrandbits(128))) for _ in range(20)],
                              [rng.choice(["AB", "CD", None]) for _ in range(20)]])
    column = S(entries, dtype=storage)
    for check in CHECKS:
        assert value(check, column) == getattr(ref, check)(column), check


def test_checks_equal_the_pandas_formulation_on_mixed_objects():
    rng = random.Random(7)
    column = S([rng.choice([1, 2.5, True, "3", "x-y", None, np.nan, pd.Timestamp("2024-01-01"), "2024-01-05"])
                for _ in range(200)], dtype=object)
    for check in CHECKS:
        assert value(check, column) == getattr(ref, check)(column), check


def test_handlers_are_looked_up_under_the_checks_own_name_from_the_dataset_keyword(keep):
    keep(getattr(X, "__MIXED_DATATYPES_METRIC_HANDLER_REGISTRY"))
    calls = []
    for name in ("proportion_of_invalid_dates", "count_date_string_formats"):
        X.proxy_mixed_datatypes_metric(name, pd.Series)(lambda *a, **kw: calls.append((a, sorted(kw))) or "handled")
        column = S(["2024-01-05"])
        assert getattr(X, name)(dataset=column) == X.MixedDatatypesMetric(name, "handled")
        assert getattr(X, name)(column).value != "handled"             # positional: the check's own body
    assert calls == [((), ["dataset"]), ((), ["dataset"])]

    class Sub(pd.Series):
        pass

    assert X.count_date_string_formats(dataset=Sub(["2024-01-05"])).value == 1


def date_like(rng):
    pieces = ["2024", "1999", "0000", "24", "02", "2", "29", "31", "30", "13", "1", "12", "-", "/", ".", ", ", " ", "  ",
              "\t", "March", "mar", "MAY", "Sept", "June", "x", "1e5", "٣"]
    return "".join(rng.choice(pieces) for _ in range(rng.randrange(1, 7)))


def test_date_format_labels_equal_strptime_entry_by_entry():
    """A pair [entry, anchor] counts one format exactly when both get the same label."""
    rng = random.Random(11)
    anchors = ["2024-03-15", "15/03/2024", "12/31/2024", "15-03-2024", "2024.03.15", "March 15, 2024", "15 Mar 2024",
               "20240315", "15/03/24", "no date"]
    entries = [date_like(rng) for _ in range(400)] + [
        "2024-1-5", "2024-02-29", "2023-02-29", "1900-02-29", "31/04/2024", "5 mar 2024", " 5 Mar 2024", "May  5,  2024",
        "202411", "2024111", "2024-01-05\n", "01/02/24x", "1/2/2024", "29/02/00", "Mar 5, 2024", "march 05, 2024"]
    for entry in entries:
        for anchor in anchors:
            column = S([entry, anchor])
            assert value("count_date_string_formats", column) == ref.count_date_string_formats(column), (entry, anchor)


def number_like(rng):
    pieces = ["1", "0", "42", "-", "+", ".", "e", "E", "_", " ", "\t", "inf", "nan", "Infinity", "x", "0x", "٣", "a", "f"]
    return "".join(rng.choice(pieces) for _ in range(rng.randrange(1, 6)))


def uuid_like(rng):
    u = str(uuid.UUID(int=rng.getrandbits(128)))
    edits = [lambda s: s, lambda s: "{" + s + "}", lambda s: "urn:uuid:" + s, lambda s: s.replace("-", ""),
             lambda s: " " + s.replace("-", "")[1:], lambda s: "0x" + s.replace("-", "")[2:], lambda s: "+" + s[1:],
             lambda s: s[:-1] + "g", lambda s: s[:-1], lambda s: "{{" + s + "}", lambda s: "uuid:" + s + "urn:",
             lambda s: s.replace("-", "")[:31] + "_", lambda s: s.upper()]
    return rng.choice(edits)(u)


@pytest.mark.parametrize("check, make", [
    ("check_unique_integers", number_like),
    ("check_mixed_numbers_characters", number_like),
    ("check_valid_uuid", uuid_like),
])
def test_entry_verdicts_equal_the_standard_parsers(check, make):
    rng = random.Random(5)
    for _ in range(300):
        column = S([make(rng)])
        assert value(check, column) == getattr(ref, check)(column), column[0]
