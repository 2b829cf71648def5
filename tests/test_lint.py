"""Source lint for the boundary between Python values and the native code.

Outside the toolkit (src/ql), a value that may come from outside is read
through the checked accessors of src/ql/checked.h:

- `nb::borrow<nb::list|dict|tuple|str>(h)` only re-labels a handle: a str
  labelled as a list is read as garbage. Use `ql::checked<nb::list>(h, what)`
  (or `ql::steal_checked<...>` for a new reference).
- `PyList_GET_ITEM` / `PyTuple_GET_ITEM` check neither type nor bounds.
- `nb::cast<bool|int|double|...>` refuses numpy scalars and other numbers and
  raises "std::bad_cast"; use `ql::truth`, `ql::as_integer<T>`, `ql::to_double`.

A line where the value is provably of the type (made by us just before, a
code object's own tuple) or the index is bounded by a size read on the same
object carries `// ql: own` or `// ql: checked`; the lint accepts it.
"""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"

RULES = {
    "raw container borrow": re.compile(r"\b(?:nb|nanobind)::borrow<\s*(?:nb|nanobind)::(?:list|dict|tuple|str)\s*>"),
    "unchecked item read": re.compile(r"\bPy(?:List|Tuple)_GET_ITEM\s*\("),
    "scalar cast": re.compile(
        r"\b(?:nb|nanobind)::cast<\s*(?:bool|double|float|int|long|long long|unsigned|unsigned long|"
        r"unsigned long long|size_t|Py_ssize_t|u?int(?:8|16|32|64)_t|uintptr_t|short)\s*>"),
}
ALLOW = re.compile(r"//\s*ql:\s*(?:own|checked)\b")


def strip_comment(line):
    """The code of a line: a // comment (outside a string literal) removed."""
    out, in_str, i = [], False, 0
    while i < len(line):
        c = line[i]
        if in_str:
            if c == "\\":
                out.append(line[i:i + 2])
                i += 2
                continue
            if c == '"':
                in_str = False
        elif c == '"':
            in_str = True
        elif line.startswith("//", i):
            break
        out.append(c)
        i += 1
    return "".join(out)


def findings(root=SRC):
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".h") or path.is_relative_to(root / "ql"):
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if ALLOW.search(line):
                continue
            code = strip_comment(line)
            for rule, pattern in RULES.items():
                if pattern.search(code):
                    found.append(f"{path.relative_to(root.parent)}:{number}: {rule}: {line.strip()}")
    return found


def test_sources_read_outside_values_through_checked_accessors():
    found = findings()
    assert not found, "\n".join(found)


@pytest.mark.parametrize("line, flagged", [
    ('nb::list xs = nb::borrow<nb::list>(h);', True),
    ('nb::dict d = nanobind::borrow< nb::dict >(h);', True),
    ('nb::list xs = nb::borrow<nb::list>(h);  // ql: own', False),
    ('PyObject *o = PyTuple_GET_ITEM(t, 0);', True),
    ('PyObject *o = PyTuple_GET_ITEM(t, i);  // ql: checked', False),
    ('bool b = nb::cast<bool>(h);', True),
    ('auto n = nb::cast<int64_t>(h);', True),
    ('auto s = nb::cast<std::string>(h);', False),
    ('nb::list xs = ql::checked<nb::list>(h, "xs");', False),
    ('// nb::borrow<nb::list>(h) only re-labels', False),
    ('f("//"); bool b = nb::cast<bool>(h);', True),
])
def test_lint_rules(tmp_path, line, flagged):
    (tmp_path / "ql").mkdir()
    (tmp_path / "ql" / "toolkit.h").write_text(line + "\n")  # the toolkit itself is not linted
    (tmp_path / "mod.cpp").write_text(line + "\n")
    assert bool(findings(tmp_path)) is flagged


# The kernels under src/kernels are plain C++ over typed buffers: they include
# only the standard library and each other, never the interpreter's headers,
# nanobind, the toolkit or the package, so they can run without the GIL and
# be read and tested on their own.
KERNEL_INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def kernel_include_findings(root=SRC):
    found = []
    for path in sorted((root / "kernels").rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            m = KERNEL_INCLUDE.match(line)
            if not m:
                continue
            quoted, header = m.group(1) == '"', m.group(2)
            own = quoted and header.startswith("kernels/")
            standard = not quoted and "." not in header
            if not (own or standard):
                found.append(f"{path.relative_to(root.parent)}:{number}: kernel includes {header}")
    return found


def test_kernels_include_no_python_headers():
    assert (SRC / "kernels").is_dir()
    found = kernel_include_findings()
    assert not found, "\n".join(found)


@pytest.mark.parametrize("line, flagged", [
    ("#include <Python.h>", True),
    ('#include "Python.h"', True),
    ("#include <nanobind/nanobind.h>", True),
    ('#include "ql/columns.h"', True),
    ('#include "quor_lumbrel/core/measures/kernels.h"', True),
    ("#include <numpy/arrayobject.h>", True),
    ("#include <vector>", False),
    ("#  include <cmath>", False),
    ('#include "kernels/strided.h"', False),
    ("// #include <Python.h> is what the kernels never do", False),
])
def test_kernel_include_rule(tmp_path, line, flagged):
    (tmp_path / "kernels").mkdir()
    (tmp_path / "kernels" / "k.h").write_text(line + "\n")
    assert bool(kernel_include_findings(tmp_path)) is flagged
