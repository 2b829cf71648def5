import copy
import dataclasses
import inspect
import pickle
import random

import pytest

from quor_lumbrel.engine.utils.code_utils import (
    CodeFixRegion,
    apply_code_fix,
    apply_multiline_code_fix,
    verify_code,
)


def region(sl, sc, el, ec, code="x"):
    return CodeFixRegion(code=code, start_line=sl, start_column=sc, end_line=el, end_column=ec)


# ---- CodeFixRegion -----------------------------------------------------------


def test_region_is_a_frozen_value_record():
    r = CodeFixRegion("f(x)", 2, 4, 2, 8)
    assert [f.name for f in dataclasses.fields(CodeFixRegion)] == [
        "code", "start_line", "start_column", "end_line", "end_column"]
    assert repr(r) == "CodeFixRegion(code='f(x)', start_line=2, start_column=4, end_line=2, end_column=8)"
    assert CodeFixRegion.__module__ == "quor_lumbrel.engine.utils.code_utils"
    assert r == region(2, 4, 2, 8, code="f(x)")
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.start_line = 3
    with pytest.raises(TypeError):
        CodeFixRegion("f(x)", 2, 4, 2)
    with pytest.raises(TypeError):
        r < r  # noqa: B015 - no ordering
    assert pickle.loads(pickle.dumps(r)) == r


def test_region_hash_ignores_code_but_equality_does_not():
    a, b = region(1, 0, 1, 3, code="abc"), region(1, 0, 1, 3, code="xyz")
    assert hash(a) == hash(b) and a != b
    assert len({a, b, region(1, 0, 1, 3, code="abc")}) == 2


# ---- apply_code_fix ------------------------------------------------------------


def reference_fix(text, fix, sl, sc, el, ec):
    """The single-fix splice written out plainly, for comparison."""
    lines = text.splitlines(keepends=True)
    prefix, suffix = lines[sl - 1][:sc], lines[el - 1][ec:]
    new = fix.splitlines(keepends=True) or [""]
    repl = [prefix + line for line in new]
    repl[-1] += suffix
    return "".join(lines[: sl - 1] + repl + lines[el:])


@pytest.mark.parametrize("text, fix, coords, expected", [
    # whole lines 2..3 up to the last line's terminator: the terminator stays
    ("a\nbb\ncc\nd\n", "X", (2, 0, 3, 2), "a\nX\nd\n"),
    # the text before the region goes in front of every fix line
    ("x = f()\n", "g(\n1,\n)", (1, 4, 1, 7), "x = g(\nx = 1,\nx = )\n"),
    ("def f():\n    return 1\n", "a = 1\nreturn a", (2, 4, 2, 12), "def f():\n    a = 1\n    return a\n"),
    # a fix ending with a line break, then the line's own terminator: an empty line
    ("x = 1\ny\n", "z = 2\n", (1, 0, 1, 5), "z = 2\n\ny\n"),
    # empty fix: prefix and suffix join
    ("abc def ghi\n", "", (1, 3, 1, 8), "abcghi\n"),
    # end column past the terminator: the next line follows directly
    ("ab\ncd\n", "X", (1, 0, 1, 10), "Xcd\n"),
    # start column past the line's end: the whole line is the prefix
    ("ab\ncd\n", "X", (1, 5, 2, 1), "ab\nXd\n"),
    # last line without a terminator
    ("a\nbc", "Z", (2, 0, 2, 2), "a\nZ"),
    # CRLF counts as one boundary and is kept
    ("a = 1\r\nb = 2\r\nc\r\n", "B", (2, 0, 2, 5), "a = 1\r\nB\r\nc\r\n"),
    ("a\rb\r\nc", "B", (2, 0, 2, 1), "a\rB\r\nc"),
    # the other boundaries of str.splitlines
    ("a\u2028b\x0cc\x1dd\n", "Z", (4, 0, 4, 1), "a\u2028b\x0cc\x1dZ\n"),
    # columns count code points
    ("é = 1\n", "2", (1, 4, 1, 5), "é = 2\n"),
    ("😀x\n", "y", (1, 1, 1, 2), "😀y\n"),
])
def test_apply_code_fix(text, fix, coords, expected):
    assert apply_code_fix(text, fix, *coords) == expected
    sl, sc, el, ec = coords
    assert apply_code_fix(full_original_code=text, code_fix=fix, start_line=sl, start_column=sc,
                          end_line=el, end_column=ec) == expected


def test_apply_code_fix_matches_plain_splice_on_random_regions():
    rng = random.Random(5)
    pieces = ["a", "bc", " ", "\t", "é", "😀", "\n", "\r\n", "\r", "\x0b", "\x85", "\u2029"]
    fixes = ["", "q", "q\n", "p\nq", "  p\r\nq\n", "\x0c"]
    for _ in range(400):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 12)))
        n = len(text.splitlines())
        if n == 0:
            continue
        sl = rng.randint(1, n)
        el = rng.randint(sl, n)
        sc, ec = rng.randint(0, 6), rng.randint(0, 6)
        if sl == el and sc > ec:
            sc, ec = ec, sc
        fix = rng.choice(fixes)
        assert apply_code_fix(text, fix, sl, sc, el, ec) == reference_fix(text, fix, sl, sc, el, ec)


@pytest.mark.parametrize("args", [
    (None, "x", 1, 0, 1, 0), ("a\n", None, 1, 0, 1, 0), ("a\n", "x", None, 0, 1, 0), ("a\n", "x", "1", 0, 1, 0),
])
def test_apply_code_fix_argument_types(args):
    with pytest.raises(TypeError):
        apply_code_fix(*args)


def test_apply_code_fix_signature():
    assert list(inspect.signature(apply_code_fix).parameters) == [
        "full_original_code", "code_fix", "start_line", "start_column", "end_line", "end_column"]


@pytest.mark.parametrize("text, coords, message", [
    ("a\nb\n", (0, 0, 1, 0), "Line numbers out of bounds: 0-1"),
    ("a\nb\n", (1, 0, 3, 0), "Line numbers out of bounds: 1-3"),
    ("a\nb\n", (2, 0, 1, 0), "Line numbers out of bounds: 2-1"),
    ("", (1, 0, 1, 0), "Line numbers out of bounds: 1-1"),
    ("a\nb\n", (1, -1, 1, 0), "Column numbers out of bounds: -1-0"),
    ("a\nb\n", (1, 0, 2, -2), "Column numbers out of bounds: 0--2"),
    # an inverted region on one line would repeat the text between the columns
    ("abcdef\n", (1, 4, 1, 2), "Column numbers out of bounds: 4-2"),
])
def test_apply_code_fix_rejects_regions_outside_the_text(text, coords, message):
    with pytest.raises(ValueError) as err:
        apply_code_fix(text, "X", *coords)
    assert str(err.value) == message


# ---- verify_code ---------------------------------------------------------------


def test_verify_code():
    assert verify_code("") == (0, "", "")
    assert verify_code("x = 1\n") == (0, "", "")
    assert verify_code("import os\nprint(y)\n") == (
        2, "", "<code string>:1:1: 'os' imported but unused\n<code string>:2:7: undefined name 'y'\n")
    count, errors, warnings = verify_code("def (:\n")
    assert count == 1 and errors.startswith("<code string>:1:") and "invalid syntax" in errors
    assert warnings == ""
    assert verify_code(code_str="import os\n")[0] == 1


# ---- apply_multiline_code_fix --------------------------------------------------

SRC = "a = 1\nb = f(x)\nc = 2\nd = g(y)\n"


def multi(text, fixes, regions):
    return apply_multiline_code_fix(full_original_code=text, code_fixes=fixes, code_fix_regions=regions)


def test_worked_example():
    regions = {7: region(2, 4, 2, 8, "f(x)"), 9: region(4, 4, 4, 8, "g(y)")}
    fixes = {9: "h(y)", 7: "f(\n    x,\n)"}
    expected = "a = 1\nb = f(\n    x,\n)\nc = 2\nd = h(y)\n"
    assert multi(SRC, fixes, regions) == expected
    assert apply_multiline_code_fix(SRC, fixes, regions) == expected
    assert fixes == {9: "h(y)", 7: "f(\n    x,\n)"} and list(fixes) == [9, 7]


@pytest.mark.parametrize("text", ["", SRC])
def test_no_fixes_returns_text(text):
    assert multi(text, {}, {}) == text


def test_size_mismatch_is_checked_first():
    with pytest.raises(ValueError) as err:
        multi(SRC, {1: "z"}, {1: region(1, 0, 1, 1), 2: region(3, 0, 3, 1)})
    assert str(err.value) == "code_fix_list and code_fix_regions must have same length"


@pytest.mark.parametrize("fixes, regions, message", [
    ({1: "A", 2: "B"}, {1: region(1, 0, 1, 1), 3: region(3, 0, 3, 1)},
     "code_fixes and code_fix_regions must have the same keys (no region for [2]; no fix for [3])"),
    # a later key with an equal region but no fix must not swallow the earlier key's fix
    ({1: "A", 2: "B"}, {1: region(1, 0, 1, 1), 3: region(1, 0, 1, 1)},
     "code_fixes and code_fix_regions must have the same keys (no region for [2]; no fix for [3])"),
])
def test_unmatched_keys_are_rejected(fixes, regions, message):
    with pytest.raises(ValueError) as err:
        multi(SRC, fixes, regions)
    assert str(err.value) == message


def test_equal_regions_keep_the_last_key():
    regions = {1: region(1, 4, 1, 5, "1"), 2: region(1, 4, 1, 5, "1")}
    assert multi(SRC, {1: "A", 2: "B"}, regions) == SRC.replace("a = 1", "a = B")
    assert multi(SRC, {2: "B", 1: "A"}, regions) == SRC.replace("a = 1", "a = B")


def test_insertions_at_one_place_apply_in_fix_order():
    regions = {1: region(1, 0, 1, 0, "p"), 2: region(1, 0, 1, 0, "q")}
    assert multi("x\n", {2: "B", 1: "A"}, regions) == "BAx\n"


@pytest.mark.parametrize("regions, message", [
    # same place, different recorded text: both would replace one piece of code
    ({1: region(2, 4, 2, 8, "f(x)"), 2: region(2, 4, 2, 8, "other")},
     "Code fix regions overlap: key 1 (lines 2-2, columns 4-8) and key 2 (lines 2-2, columns 4-8)"),
    ({1: region(2, 0, 3, 3), 2: region(3, 0, 3, 1)},
     "Code fix regions overlap: key 1 (lines 2-3, columns 0-3) and key 2 (lines 3-3, columns 0-1)"),
    ({1: region(1, 0, 4, 1), 2: region(2, 0, 2, 1), 3: region(3, 0, 3, 1)},
     "Code fix regions overlap: key 1 (lines 1-4, columns 0-1) and key 2 (lines 2-2, columns 0-1)"),
    ({1: region(2, 4, 2, 8), 2: region(2, 6, 2, 6)},
     "Code fix regions overlap: key 1 (lines 2-2, columns 4-8) and key 2 (lines 2-2, columns 6-6)"),
])
def test_overlapping_regions_are_rejected(regions, message):
    with pytest.raises(ValueError) as err:
        multi(SRC, {k: "Z" for k in regions}, regions)
    assert str(err.value) == message


@pytest.mark.parametrize("text, coords, message", [
    (SRC, (5, 0, 5, 1), "Line numbers out of bounds: 5-5"),
    (SRC, (3, 0, 2, 1), "Line numbers out of bounds: 3-2"),
    ("", (1, 0, 1, 0), "Line numbers out of bounds: 1-1"),
    (SRC, (2, 6, 2, 5), "Column numbers out of bounds: 6-5"),
    (SRC, (2, -1, 2, 5), "Column numbers out of bounds: -1-5"),
])
def test_regions_outside_the_text_are_rejected(text, coords, message):
    regions = {1: region(1, 0, 1, 1), 2: region(*coords)}
    with pytest.raises(ValueError) as err:
        multi(text, {1: "A", 2: "B"}, regions)
    assert str(err.value) == message


def test_fixes_apply_top_down_whatever_the_key_order():
    text = "".join(f"l{i} = {i}\n" for i in range(1, 11))
    regions = {1: region(9, 5, 9, 6, "9"), 2: region(3, 5, 3, 6, "3")}
    out = multi(text, {1: "nine", 2: "three\n# more\n# lines"}, regions)
    assert out.splitlines()[2:5] == ["l3 = three", "# more", "# lines"]
    assert out.splitlines()[10] == "l9 = nine"


def test_line_count_changes_move_later_regions():
    text = "".join(f"l{i}\n" for i in range(1, 9))
    grow = {1: region(2, 0, 2, 2), 2: region(5, 0, 6, 2)}
    assert multi(text, {1: "A\nB\nC", 2: "X"}, grow) == "l1\nA\nB\nC\nl3\nl4\nX\nl7\nl8\n"
    shrink = {1: region(2, 0, 4, 2), 2: region(6, 0, 6, 2)}
    assert multi(text, {1: "A", 2: "X"}, shrink) == "l1\nA\nl5\nX\nl7\nl8\n"


def test_fix_ending_with_line_break_keeps_later_regions_in_place():
    text = "a = 1\nb = 2\nc = 3\n"
    regions = {1: region(1, 0, 1, 5), 2: region(3, 0, 3, 5)}
    assert multi(text, {1: "a = 10\n", 2: "c = 30"}, regions) == "a = 10\n\nb = 2\nc = 30\n"


def test_two_regions_on_one_line():
    text = "x = f(a) + g(b)\ny = 0\n"
    regions = {1: region(1, 4, 1, 8, "f(a)"), 2: region(1, 11, 1, 15, "g(b)"), 3: region(2, 4, 2, 5)}
    assert multi(text, {1: "F(a, b)", 2: "G", 3: "1"}, regions) == "x = F(a, b) + G\ny = 1\n"
    assert multi(text, {1: "F(\n  a,\n)", 2: "G\n", 3: "1"}, regions) == "x = F(\n  a,\n) + G\n\ny = 1\n"
    # adjacent regions: the first ends where the second starts
    adjacent = {1: region(1, 4, 1, 8), 2: region(1, 8, 1, 10)}
    assert multi(text, {1: "A", 2: "B"}, adjacent) == "x = AB g(b)\ny = 0\n"


@pytest.mark.parametrize("text, coords, fix, expected", [
    # blank prefix: every line of a multi-line fix is indented like the region
    ("if x:\n    y = 1\n", (2, 4, 2, 9), "a = 1\nb = 2", "if x:\n    a = 1\n    b = 2\n"),
    # code before the region: only the first line follows it
    ("x = f()\n", (1, 4, 1, 7), "g(\n    1,\n)", "x = g(\n    1,\n)\n"),
    # one-line fix: the prefix stays whatever it holds
    ("x = f()\n", (1, 4, 1, 7), "g()", "x = g()\n"),
    # empty fix
    ("a\nb = c(d)\ne\nf\n", (2, 4, 3, 0), "", "a\nb = e\nf\n"),
    ("a = 1\r\nb = 2\r\n", (1, 4, 1, 5), "(\r\n1)", "a = (\r\n1)\r\nb = 2\r\n"),
])
def test_single_fix_shapes(text, coords, fix, expected):
    assert multi(text, {0: fix}, {0: region(*coords)}) == expected


def test_empty_fix_moves_later_regions_up():
    text = "a\nb\nc\nd\ne\n"
    regions = {1: region(2, 0, 3, 1), 2: region(5, 0, 5, 1)}
    assert multi(text, {1: "", 2: "E"}, regions) == "a\n\nd\nE\n"


def test_matches_fixes_applied_bottom_up():
    """Applied from the bottom up, one fix never moves another; one-line fixes
    take their prefix the same way in both functions."""
    rng = random.Random(11)
    pieces = ["a", "bc", " ", "é", "😀", "\n", "\r\n", "\r", "\u2028"]
    fixes_pool = ["", "Q", "Q\n", "QQ\r\n", "  ", "\u2029"]
    checked = 0
    for _ in range(600):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 16)))
        lines = text.splitlines(keepends=True)
        # non-overlapping regions picked as cut points in the text
        cuts = sorted({rng.randint(0, len(text) - 1) for _ in range(rng.randint(1, 6))})
        cuts = cuts[: len(cuts) // 2 * 2]
        if not cuts:
            continue

        def coords(pos):
            start = 0
            for i, line in enumerate(lines, 1):
                if pos < start + len(line):
                    return i, pos - start
                start += len(line)
            raise AssertionError

        regions, fixes = {}, {}
        for k, (s, e) in enumerate(zip(cuts[::2], cuts[1::2])):
            (sl, sc), (el, ec) = coords(s), coords(e)
            regions[k] = region(sl, sc, el, ec, text[s:e])
            fixes[k] = rng.choice(fixes_pool)
        keys = list(regions)
        rng.shuffle(keys)
        expected = text
        for k in sorted(regions, key=lambda k: (regions[k].start_line, regions[k].start_column), reverse=True):
            r = regions[k]
            expected = apply_code_fix(expected, fixes[k], r.start_line, r.start_column, r.end_line, r.end_column)
        shuffled = {k: fixes[k] for k in keys}
        assert multi(text, shuffled, regions) == expected, (text, fixes, regions)
        checked += 1
    assert checked > 300


def test_mappings_are_not_changed():
    fixes = {1: "A", 2: "B"}
    regions = {2: region(3, 0, 3, 1), 1: region(1, 0, 1, 1)}
    before = copy.deepcopy((fixes, regions))
    multi(SRC, fixes, regions)
    assert (fixes, regions) == before and list(regions) == [2, 1]


def stepwise(text, fixes, regions):
    """Fixes applied one after another with a running line offset: right
    whenever every region has lines of its own and no fix changes how many
    lines its splice leaves."""
    offset = 0
    order = sorted(fixes, key=lambda k: (regions[k].start_line, regions[k].start_column,
                                         regions[k].end_line, regions[k].end_column))
    for k in order:
        r = regions[k]
        sl, el = r.start_line + offset, r.end_line + offset
        lines = text.splitlines(keepends=True)
        prefix, suffix = lines[sl - 1][: r.start_column], lines[el - 1][r.end_column:]
        new = fixes[k].splitlines(keepends=True) or [""]
        if not prefix.strip() and len(new) > 1:
            repl = [prefix + line for line in new]
        else:
            repl = [prefix + new[0]] + new[1:]
        repl[-1] += suffix
        text = "".join(lines[: sl - 1] + repl + lines[el:])
        offset += len(new) - (r.end_line - r.start_line + 1)
    return text


def test_matches_stepwise_application_of_multi_line_fixes():
    rng = random.Random(23)
    words = ["x", "y1", "f(a)", "é", "😀"]
    ends = ["\n", "\r\n", "\u2028"]
    fixes_pool = ["", "Q", "A\nB", "  A\r\n  B\nC", "A\n\nB", "(\n    1,\n)"]
    for _ in range(400):
        lines = []
        for _ in range(rng.randint(1, 9)):
            indent = rng.choice(["", "    ", "\t"])
            lines.append(indent + " ".join(rng.choice(words) for _ in range(rng.randint(1, 4))) + rng.choice(ends))
        if rng.random() < 0.3:
            lines[-1] = lines[-1].rstrip("\n\r\u2028")
        text = "".join(lines)
        n = len(lines)
        regions, fixes, line = {}, {}, 1
        key = 0
        while line <= n:
            if rng.random() < 0.5:
                end = rng.randint(line, min(n, line + 2))
                body_start = len(lines[line - 1]) - len(lines[line - 1].lstrip())
                sc = rng.choice([0, body_start, rng.randint(0, len(lines[line - 1].rstrip("\n\r\u2028")))])
                last_text = len(lines[end - 1].rstrip("\n\r\u2028"))
                ec = rng.randint(sc if end == line else 0, last_text)
                regions[key] = region(line, sc, end, ec)
                fixes[key] = rng.choice(fixes_pool)
                key += 1
                line = end + 1
            else:
                line += 1
        shuffled = dict(rng.sample(list(fixes.items()), len(fixes)))
        assert multi(text, shuffled, regions) == stepwise(text, fixes, regions), (text, fixes, regions)
