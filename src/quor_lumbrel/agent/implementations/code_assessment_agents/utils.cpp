// quor_lumbrel.agent.implementations.code_assessment_agents.utils: cuts a
// script into batches of lines that end where a cut is unlikely to fall inside
// a statement. A text heuristic over code points: nothing is parsed.
#include "quor_lumbrel/agent/agent_common.h"

namespace {
namespace nb = nanobind;

// Batches and the first line number of each (plus one past the end when the
// last batch ends on the last line).
nb::tuple batch_code(nb::object code, nb::object batch_size) {
    if (!PyUnicode_Check(code.ptr())) code.attr("split")("\n");  // the interpreter's own error
    PyObject *s = code.ptr();
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };

    nb::list batches, line_numbers;
    line_numbers.append(1);
    Py_ssize_t batch_start = 0;   // offset of the current batch's first line
    long long batch_lines = 0;    // lines in the current batch
    Py_ssize_t current_indent = 0;
    bool multi_line = false;
    long long line_no = 0;

    for (Py_ssize_t start = 0; start <= n;) {
        Py_ssize_t end = start;
        while (end < n && at(end) != '\n') ++end;
        ++line_no;
        Py_ssize_t first = start;  // first non-whitespace code point
        while (first < end && Py_UNICODE_ISSPACE(at(first))) ++first;
        const Py_ssize_t indent = first - start;
        const bool blank = first == end;
        const Py_UCS4 last = blank ? 0 : at(end - 1);
        auto starts_with = [&](const char *prefix) {
            Py_ssize_t i = first;
            for (const char *p = prefix; *p; ++p, ++i)
                if (i >= end || at(i) != (Py_UCS4)(unsigned char)*p) return false;
            return true;
        };

        if (last == '\\' || last == '(' || last == '[' || last == '{') multi_line = true;
        ++batch_lines;
        nb::object enough = nb::steal(PyObject_RichCompare(nb::int_(batch_lines).ptr(), batch_size.ptr(), Py_GE));
        if (!enough.is_valid()) throw nb::python_error();
        if (ql::truth(enough) && !multi_line && indent <= current_indent) {
            batches.append(nb::steal(PyUnicode_Substring(s, batch_start, end)));
            batch_start = end + 1;
            batch_lines = 0;
            line_numbers.append(line_no + 1);
        }
        if (starts_with("def ") || starts_with("class ") || starts_with("for"))
            current_indent = indent;
        else if (blank)
            current_indent = 0;
        if (multi_line && (last == ')' || last == ']' || last == '}')) multi_line = false;
        start = end + 1;
    }
    if (batch_lines > 0) batches.append(nb::steal(PyUnicode_Substring(s, batch_start, n)));
    return nb::make_tuple(batches, line_numbers);
}

}  // namespace

QL_MODULE("quor_lumbrel.agent.implementations.code_assessment_agents.utils", m) {
    m.attr("__doc__") = "Utility functions for code assessment agents.";
    ql::def(m, "batch_code", &batch_code, nb::arg("code"), nb::arg("batch_size"),
            ql::hints({{"code", ql::builtin("str")}, {"batch_size", ql::builtin("int")},
                       {"return", nb::str("tuple[list[str], list[int]]")}}),
            "Split code into batches while preserving code structure.");
}
