import math
import os
import random
import sys
import uuid
import warnings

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


OFFSET_A, OFFSET_B, NAIVE = "2024-01-01T00:00:00+01:00", "2024-01-01T00:00:00+05:00", "2024-01-01T00:00:00"
MISSING = [None, np.nan, pd.NA, pd.NaT]


def whole_column_share(column, utc=False):
    """pandas' share of NaT after parsing the whole column (as instants in UTC with `utc`)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        parsed = pd.to_datetime(column, errors="coerce", format="mixed", utc=utc)
    return parsed.isna().sum() / parsed.shape[0]


def share_in_utc_where_zones_differ(column):
    """The whole column's share, as instants in UTC where pandas refuses dates of different time zones."""
    try:
        return whole_column_share(column)
    except ValueError as e:
        if "utc=True" not in str(e):
            raise
        return whole_column_share(column, utc=True)


def outcome(fn):
    """The value with its type, or the error with its type and message."""
    try:
        v = fn()
    except Exception as e:
        return type(e), str(e)
    return type(v), v


def drawn(rng, pool, n, extras=(), share=0.1):
    """n entries drawn from pool, about `share` of them replaced by one of `extras`."""
    return [rng.choice(extras) if extras and rng.random() < share else rng.choice(pool) for _ in range(n)]


def date_texts(rng, n):
    formats = ["%Y-%m-%d", "%d/%m/%Y", "%m/%d/%Y", "%B %d, %Y", "%d %b %Y", "%Y%m%d", "%Y-%m-%d %H:%M"]
    return [(pd.Timestamp("1990-01-01") + pd.Timedelta(days=rng.randrange(15000))).strftime(rng.choice(formats))
            for _ in range(n)]


def word_texts(rng, n, letters="abcdefghijklmnopqrstuvwxyz"):
    return ["".join(rng.choice(letters) for _ in range(rng.randrange(3, 9))) for _ in range(n)]


def text_columns():
    rng = random.Random(3)
    dates, words_ = date_texts(rng, 2000), word_texts(rng, 2000)
    return {
        # pandas parses many distinct entries one by one, few distinct ones once each by itself
        "many distinct words and dates": drawn(rng, dates + words_, 3000, MISSING),
        "few distinct dates": drawn(rng, dates[:30], 3000, MISSING + ["", " "], 0.2),
        "one offset": drawn(rng, [OFFSET_A, "2024-01-01T00:00:00+0100", "word", "2024-13-01T00:00:00+01:00"], 3000,
                            MISSING),
        "resolutions": drawn(rng, ["3000-01-01", "2024-01-01 00:00:00.123456789", "2024-01-01"], 3000, MISSING),
        "out of range, coarse only": drawn(rng, ["3000-01-01", "1500-06-01", "2024-02-30"], 2000, MISSING),
        "blank, empty and missing texts": drawn(rng, dates[:800], 3000, ["", " ", "\t", "NaT", "nan", "None", "null"]),
        "non-ASCII": drawn(rng, word_texts(rng, 500, "aéöÄß") + ["２０２４-01-05", "15 Mär 2024"] + dates[:200], 3000),
        "now and today": drawn(rng, dates[:300], 1000, ["now", "today"]),
        "all missing": MISSING * 50,
    }


@pytest.mark.parametrize("storage", ["object", "str", "string"])
@pytest.mark.parametrize("name", list(text_columns()))
def test_share_of_invalid_dates_equals_pandas_parse_of_the_whole_column(name, storage):
    column = S(text_columns()[name], dtype=storage)
    got, want = value("proportion_of_invalid_dates", column), whole_column_share(column)
    assert type(got) is type(want) and got == want


@pytest.mark.parametrize("entries, share", [
    ([OFFSET_A] * 100 + [OFFSET_B] * 100, 0.0),                           # two offsets
    ([OFFSET_A, OFFSET_B] * 50, 0.0),
    ([OFFSET_A] * 300 + [OFFSET_B] + ["word"] * 10, 10 / 311),             # the second offset once, late
    ([NAIVE] * 100 + [OFFSET_A] + [NAIVE] * 100, 0.0),                     # an offset among naive times
    ([OFFSET_A, NAIVE, None] * 40, 1 / 3),
    ([OFFSET_A, OFFSET_B, "word", np.nan, pd.NA, pd.NaT, ""] * 20, 5 / 7),
    (["Jan 1 2024 10:00 UTC", "Jan 1 2024 10:00 +0500", "word"] * 30, 1 / 3),  # offsets the fallback parser reads
    ([OFFSET_A, "2024-13-01T00:00:00+05:00", OFFSET_B, "2024-02-30"] * 30, 0.5),  # impossible dates among them
])
@pytest.mark.parametrize("storage", ["object", "str", "string"])
def test_offsets_that_disagree_are_dates_read_as_instants_in_utc(entries, share, storage):
    column = S(entries, dtype=storage)
    with pytest.raises(ValueError, match="Mixed timezones"):
        whole_column_share(column)  # pandas refuses the column as it is
    got = value("proportion_of_invalid_dates", column)
    want = whole_column_share(column, utc=True)
    assert type(got) is type(want) and got == want
    assert got == pytest.approx(share, rel=0, abs=1e-15)


def test_columns_pandas_parses_as_they_are_keep_that_parse():
    """Time stamps of two zones as objects parse without UTC (one of them NaT): that share stays."""
    stamps = [pd.Timestamp("2024-01-01", tz="UTC").to_pydatetime(),
              pd.Timestamp("2024-01-01", tz="+05:00").to_pydatetime()] * 10
    column = S(stamps, dtype=object)
    assert value("proportion_of_invalid_dates", column) == whole_column_share(column) == 0.5


def test_share_of_invalid_dates_on_values_that_compare_equal_but_parse_differently():
    rng = random.Random(5)
    dates = date_texts(rng, 400)
    stamps = [pd.Timestamp("2024-01-01", tz="UTC"), pd.Timestamp("2024-01-01 01:00", tz="+01:00"),
              pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-01").as_unit("ns")]
    columns = [
        drawn(rng, dates, 2000, [1, 1.0, True, np.int64(1), np.float64(1.0), np.bool_(True)]),
        drawn(rng, dates, 2000, [7, -2, 3.5, 10**20, 2.0**70, np.int32(3), False]),
        drawn(rng, dates, 2000, stamps + [np.datetime64("2024-01-01", "D"), np.datetime64("3000-01-01", "s")]),
        stamps[:2] * 60,
        drawn(rng, dates, 1000, [np.str_("2024-01-05"), b"2024-01-01", {"a": 1}, (1, 2)]),
        drawn(rng, dates, 1000, [float("nan"), np.float32("nan"), np.datetime64("NaT", "s"), complex("nan")]),
        # numpy's NaT has a unit: at nanoseconds a year 3000 is out of range
        drawn(rng, ["3000-01-01", "2024-06-01"], 1000, [np.datetime64("NaT", "ns"), np.timedelta64("NaT", "ns")], 0.01),
    ]
    for entries in columns:
        column = S(entries, dtype=object)
        assert outcome(lambda: value("proportion_of_invalid_dates", column)) == outcome(
            lambda: share_in_utc_where_zones_differ(column))


@pytest.mark.parametrize("storage", ["str", "object"])
def test_checks_equal_the_pandas_formulation_on_repeated_entries(storage):
    """Few distinct entries, each many times: every check decides a text once and weighs it by its count."""
    rng = random.Random(9)
    pool = words(rng, 120) + ["١٢", "1_0", " 8 ", "ÀB", "é@b.com", "15 Mär 2024", "März 15, 2024", "٣/٣/٢٠٢٤"]
    for size in (20, 3000):
        column = S([rng.choice(pool) for _ in range(size)], dtype=storage)
        for check in CHECKS:
            assert value(check, column) == getattr(ref, check)(column), (check, size)


def test_checks_equal_the_pandas_formulation_when_texts_stop_repeating():
    """Past 65,536 mostly new texts the checks decide entries one by one again; repeated ones keep their count."""
    rng = random.Random(13)
    fresh = pd.date_range("1900-01-01", periods=70000, freq="D").strftime("%Y-%m-%d").tolist()
    fresh = [d if i % 5 else d.replace("-", "/", 1) for i, d in enumerate(fresh)]
    column = S(fresh + [rng.choice(["a b", "12/31/2024", "١٢", "x_y", fresh[0], fresh[1]]) for _ in range(4000)],
               dtype=object)
    for check in ("count_date_string_formats", "different_separators_count", "check_mixed_numbers_characters"):
        assert value(check, column) == getattr(ref, check)(column), check


# ---- nullable columns: each present value keeps its own type ----------------------------------------

NULLABLE = {
    "Int64": [3, 1, 4, 1, 5, 9, 2, 6] * 10, "int64[pyarrow]": list(range(80)), "UInt8": list(range(80)),
    "Float64": [0.5, 1.5, 2.0, 3.25] * 20, "double[pyarrow]": [float(v) for v in range(80)],
    "boolean": [True, False] * 40, "bool[pyarrow]": [True, False, True, True] * 20,
    "string": [f"v-{k % 7}" for k in range(80)], "string[pyarrow]": ["2024-01-05", "AB", "x/y", "05/01/2024"] * 20,
}


@pytest.mark.parametrize("gaps", ["gaps", "clean"])
@pytest.mark.parametrize("dtype", NULLABLE)
def test_checks_read_a_nullable_column_as_the_values_pandas_gives_for_its_cells(dtype, gaps):
    """The scan hands a check the column's present values; the check reads them as the objects pandas
    gives for them (an Int64 value an int), with the pandas formulations as the oracle."""
    values = list(NULLABLE[dtype])
    if gaps == "gaps":
        values[::9] = [None] * len(values[::9])
    column = S(values, dtype=dtype).dropna()
    objects = S(column.tolist(), dtype=object)
    assert {type(v) for v in objects} == set(column.apply(type))
    for check in CHECKS:
        assert value(check, column) == getattr(ref, check)(objects) == value(check, objects), check
    assert value("proportion_of_invalid_dates", column) == whole_column_share(objects)


# ---- texts that have no UTF-8 form ------------------------------------------------------------------

def without_surrogates(column, stand_in):
    """The column with `stand_in` in place of each text that has no UTF-8 form."""
    def encodes(v):
        try:
            v.encode("utf-8")
            return True
        except UnicodeEncodeError:
            return False
    return S([stand_in if isinstance(v, str) and not encodes(v) else v for v in column], dtype=object)


@pytest.mark.parametrize("entries", [
    ["2024-01-01", "x\ud800"] * 100,                          # the issue's column: pandas' cache of distinct texts
    ["2024-01-01", "x\ud800"] * 3,                            # too short for that cache
    ["2024-01-01", "\ud800", None, "05/01/2024", 7, "12"] * 40,
    ["2024-01-01 10:00+00:00", "2024-01-02 10:00+02:00", "x\ud800"] * 30,   # offsets that disagree
])
@pytest.mark.parametrize("shape", ["series", "array", "list"])
def test_a_text_without_a_utf_8_form_is_no_date_and_no_number(entries, shape):
    column = S(entries, dtype=object)
    given = {"series": column, "array": column.to_numpy(), "list": list(entries)}[shape]
    # the oracles: pandas on the column with a missing value in place of each such text
    gap = without_surrogates(column, None)
    assert value("proportion_of_invalid_dates", given) == share_in_utc_where_zones_differ(gap)
    assert value("check_mixed_numbers_characters", given) == ref.check_mixed_numbers_characters(gap)
    assert value("check_utf_8_encoding", given) == 0
    # the clean twin: a plain word in their place gives what it gave before
    word = without_surrogates(column, "word")
    assert value("proportion_of_invalid_dates", word) == share_in_utc_where_zones_differ(word)
    assert value("check_mixed_numbers_characters", word) == ref.check_mixed_numbers_characters(word)
    for check in CHECKS:
        value(check, given)      # every check reads the column


def test_a_snapshot_with_a_text_without_a_utf_8_form_runs_every_mixed_type_check(module_library):
    """The issue's table, through the scan with its default checks: every check runs and reports what it
    reports on the column by itself; the clean twin (a word in place of the surrogate) gives the pandas
    formulations' values, as before."""
    from quor_lumbrel.core import projects
    from quor_lumbrel.core.datasets import SimpleDatasetBuilder
    from quor_lumbrel.core.db.models.scan import ScanStatus

    rng = np.random.default_rng(0)
    every = ["proportion_of_invalid_dates", *CHECKS]
    for name, texts in (("surrogate", ["2024-01-01", "x\ud800"] * 100), ("clean", ["2024-01-01", "x"] * 100)):
        column = S(texts, dtype=object)
        frame = pd.DataFrame({"x": rng.normal(size=200), "s": column, "y": rng.integers(0, 2, 200)})
        dataset = SimpleDatasetBuilder.dataset(frame, label="y", cat_col=["s"], register_creation=False)
        snapshot = projects.open("lone surrogates").snapshots.create(name=name, dataset=dataset, model=None)
        # bounds below every value, so that each check's value is reported
        _, issues, _ = snapshot.scan_mixed_datatypes(thresholds={c: (-2.0, -1.0) for c in every})
        assert [s.status for s in snapshot.get_all_scans()] == [ScanStatus.COMPLETED]
        found = {n.removesuffix("_above_threshold"): v for n, f, v in
                 zip(issues["name"], issues["feature"], issues["metric_value"]) if f == "s"}
        assert list(found) == every
        assert found == {c: value(c, column) for c in every}
        gap = without_surrogates(column, None)
        assert found["proportion_of_invalid_dates"] == whole_column_share(gap) == 0.5
        assert found["check_mixed_numbers_characters"] == ref.check_mixed_numbers_characters(gap) == 1.0
        assert found["check_utf_8_encoding"] == (0 if name == "surrogate" else 1)
        if name == "clean":
            assert found == {"proportion_of_invalid_dates": whole_column_share(column),
                             **{c: getattr(ref, c)(column) for c in CHECKS}}
