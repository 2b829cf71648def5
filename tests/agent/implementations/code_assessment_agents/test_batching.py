import pytest

from quor_lumbrel.agent.implementations.code_assessment_agents.utils import batch_code


@pytest.mark.parametrize(
    "code, size, batches, lines",
    [
        ("", 50, [""], [1]),
        ("a\nb\nc", 2, ["a\nb", "c"], [1, 3]),
        ("a\nb\nc\nd", 2, ["a\nb", "c\nd"], [1, 3, 5]),
        ("f(\n    1,\n    2)\nx = 1", 1, ["f(\n    1,\n    2)\nx = 1"], [1, 5]),
        ("def f():\n    a\n    b\n    c\nx", 2, ["def f():\n    a\n    b\n    c\nx"], [1, 6]),
        ("def f():\n    x = 1\n    y = 2\n\n    z = 3\nw = 4", 2, ["def f():\n    x = 1\n    y = 2\n", "    z = 3\nw = 4"], [1, 5, 7]),
        ("class A:\n    def f(self):\n        a\n        b\n    def g(self):\n        c", 2,
         ["class A:\n    def f(self):\n        a\n        b\n    def g(self):", "        c"], [1, 6]),
        # "for" without a blank: a call of format(...) raises the current indent like a loop header.
        ("def f():\n    format(x)\n    a = 1\n    b = 2", 1, ["def f():", "    format(x)\n    a = 1", "    b = 2"], [1, 2, 4, 5]),
        # One flag, not a depth count: the line closing the list clears it.
        ("x = {\n'a': [\n1,\n]\n}\ny = 2", 1, ["x = {\n'a': [\n1,\n]\n}", "y = 2"], [1, 6, 7]),
        ("a = f(\r\n    1)\r\nb = 2", 1, ["a = f(\r", "    1)\r\nb = 2"], [1, 2, 4]),
        ("    a\n    b\n    c", 1, ["    a\n    b\n    c"], [1]),
        ("a = 1 \\\n  + 2\nb", 1, ["a = 1 \\\n  + 2\nb"], [1]),  # a backslash opens what no bracket closes
        # Whitespace of the interpreter's str (here U+3000 and NBSP) counts as indentation, in code points.
        ("def f():\n\u3000\u3000a\n\xa0b\nc", 1, ["def f():", "\u3000\u3000a\n\xa0b\nc"], [1, 2, 5]),
        ("a\nb\n", 0, ["a", "b", ""], [1, 2, 3, 4]),
    ],
)
def test_batches_end_where_a_cut_is_safe(code, size, batches, lines):
    got = batch_code(code=code, batch_size=size)
    assert got == (batches, lines)
    assert "\n".join(got[0]) == code


def test_large_source_round_trips():
    code = "\n".join(("def f%d():\n    return %d\n" % (i, i)) for i in range(500))
    batches, lines = batch_code(code=code, batch_size=50)
    assert "\n".join(batches) == code
    assert all(b.count("\n") + 1 >= 50 for b in batches[:-1])
    assert lines[: len(batches)] == [1] + [1 + sum(b.count("\n") + 1 for b in batches[:i]) for i in range(1, len(batches))]


def test_bad_arguments_fail_with_the_interpreters_errors():
    with pytest.raises(AttributeError):
        batch_code(code=1, batch_size=1)
    with pytest.raises(TypeError):
        batch_code(code="a", batch_size="x")
