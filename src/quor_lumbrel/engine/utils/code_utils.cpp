// quor_lumbrel.engine.utils.code_utils: splicing code fixes into a script and
// checking the result with pyflakes.
//
// Regions count lines from 1 and columns from 0 in code points, the end
// column exclusive; a line keeps its terminator, and line boundaries are the
// ones str.splitlines knows. The texts stay Python strings throughout so that
// columns and boundaries are exactly the interpreter's.
#include "ql/classes.h"
#include "ql/module.h"
#include "ql/convert.h"
#include "ql/state.h"

namespace {
// What this module calls outside itself, resolved on first use; a test replaces one by
// setting the module attribute of its name.
struct State {
    ql::Ref api{"api", "pyflakes.api"};
    ql::Ref io{"io", "io"};
    ql::Ref reporter{"reporter", "pyflakes.reporter"};
};
ql::ModuleState<State> S("quor_lumbrel.engine.utils.code_utils");
}  // namespace


namespace {
namespace nb = nanobind;

// ---- small str helpers ------------------------------------------------------

nb::list split_lines(nb::handle text) {
    PyObject *lines = PyUnicode_Splitlines(text.ptr(), 1);
    if (!lines) throw nb::python_error();
    return nb::steal<nb::list>(lines);
}

Py_ssize_t str_len(nb::handle s) {
    Py_ssize_t n = PyUnicode_GetLength(s.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

nb::str substr(nb::handle s, Py_ssize_t start, Py_ssize_t end) {
    PyObject *r = PyUnicode_Substring(s.ptr(), start, end);
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

nb::str join(nb::handle parts) {
    nb::str empty("");
    PyObject *r = PyUnicode_Join(empty.ptr(), parts.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

// True when the text is empty or white space only (the characters str.strip removes).
bool is_blank(nb::handle s) {
    const Py_ssize_t n = str_len(s);
    const int kind = PyUnicode_KIND(s.ptr());
    const void *data = PyUnicode_DATA(s.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// A fix's own lines; the empty fix counts as one empty line.
nb::list fix_lines(nb::handle fix) {
    nb::list lines = split_lines(fix);
    if (nb::len(lines) == 0) lines.append(nb::str(""));
    return lines;
}

[[noreturn]] void bad_lines(Py_ssize_t start, Py_ssize_t end) {
    std::string msg = "Line numbers out of bounds: " + std::to_string(start) + "-" + std::to_string(end);
    throw nb::value_error(msg.c_str());
}

[[noreturn]] void bad_columns(Py_ssize_t start, Py_ssize_t end) {
    std::string msg = "Column numbers out of bounds: " + std::to_string(start) + "-" + std::to_string(end);
    throw nb::value_error(msg.c_str());
}

// A region must lie inside the text: an inverted or out-of-range region would
// duplicate or drop text around the splice instead of replacing it.
void check_region(Py_ssize_t n_lines, Py_ssize_t sl, Py_ssize_t sc, Py_ssize_t el, Py_ssize_t ec) {
    if (sl < 1 || el < sl || el > n_lines) bad_lines(sl, el);
    if (sc < 0 || ec < 0 || (sl == el && sc > ec)) bad_columns(sc, ec);
}

Py_ssize_t as_ssize(nb::handle v) {
    Py_ssize_t r = PyNumber_AsSsize_t(v.ptr(), PyExc_OverflowError);
    if (r == -1 && PyErr_Occurred()) throw nb::python_error();
    return r;
}

// ---- single fix -------------------------------------------------------------

nb::str apply_code_fix(nb::str full_original_code, nb::str code_fix, Py_ssize_t start_line,
                       Py_ssize_t start_column, Py_ssize_t end_line, Py_ssize_t end_column) {
    nb::list lines = split_lines(full_original_code);
    const Py_ssize_t n = (Py_ssize_t)nb::len(lines);
    check_region(n, start_line, start_column, end_line, end_column);

    nb::handle first = lines[start_line - 1], last = lines[end_line - 1];
    nb::str prefix = substr(first, 0, std::min(start_column, str_len(first)));
    nb::str suffix = substr(last, std::min(end_column, str_len(last)), str_len(last));

    nb::list out;
    for (Py_ssize_t i = 0; i < start_line - 1; ++i) out.append(lines[i]);
    // Every line of the fix carries the text before the region: callers hand
    // in fixes written without the region's indentation.
    nb::list fixes = fix_lines(code_fix);
    const size_t nf = nb::len(fixes);
    for (size_t i = 0; i < nf; ++i) {
        nb::object line = prefix + nb::str(fixes[i]);
        if (i + 1 == nf) line = line + suffix;
        out.append(line);
    }
    for (Py_ssize_t i = end_line; i < n; ++i) out.append(lines[i]);
    return join(out);
}

// ---- several fixes ----------------------------------------------------------

struct Planned {
    nb::object key, fix;
    Py_ssize_t sl, sc, el, ec;
    Py_ssize_t start = 0, end = 0;  // code-point offsets in the original text
    bool start_clamped = false;     // start column at or past the end of its line
};

std::string describe(const Planned &p) {
    return "key " + nb::cast<std::string>(nb::repr(p.key)) + " (lines " + std::to_string(p.sl) + "-" +
           std::to_string(p.el) + ", columns " + std::to_string(p.sc) + "-" + std::to_string(p.ec) + ")";
}

using ql::contains;

std::string key_list(const nb::list &keys) { return nb::cast<std::string>(nb::repr(keys)); }

nb::str apply_multiline_code_fix(nb::str full_original_code, nb::object code_fixes,
                                 nb::object code_fix_regions) {
    if (nb::len(code_fixes) != nb::len(code_fix_regions))
        throw nb::value_error("code_fix_list and code_fix_regions must have same length");

    // A fix without a region, or a region without a fix, would otherwise be
    // left out while the caller takes the result for the full set of fixes.
    nb::list no_region, no_fix;
    for (nb::handle k : code_fixes)
        if (!contains(code_fix_regions, k)) no_region.append(k);
    for (nb::handle k : code_fix_regions)
        if (!contains(code_fixes, k)) no_fix.append(k);
    if (nb::len(no_region) || nb::len(no_fix)) {
        std::string msg = "code_fixes and code_fix_regions must have the same keys (no region for " +
                          key_list(no_region) + "; no fix for " + key_list(no_fix) + ")";
        throw nb::value_error(msg.c_str());
    }

    // Equal regions name the same place: the last key that carries one wins.
    nb::dict key_of_region;
    for (nb::handle k : code_fix_regions) key_of_region[code_fix_regions[k]] = k;
    nb::dict surviving;
    for (auto [region, key] : key_of_region) surviving[key] = region;

    std::vector<Planned> plan;
    for (nb::handle k : code_fixes) {
        if (!surviving.contains(k)) continue;
        nb::object region = code_fix_regions[k];
        Planned p;
        p.key = nb::borrow(k);
        p.fix = code_fixes[k];
        if (!nb::isinstance<nb::str>(p.fix)) throw nb::type_error("code fixes must be texts");
        p.sl = as_ssize(region.attr("start_line"));
        p.sc = as_ssize(region.attr("start_column"));
        p.el = as_ssize(region.attr("end_line"));
        p.ec = as_ssize(region.attr("end_column"));
        plan.push_back(std::move(p));
    }
    std::stable_sort(plan.begin(), plan.end(), [](const Planned &a, const Planned &b) {
        return std::tie(a.sl, a.sc, a.el, a.ec) < std::tie(b.sl, b.sc, b.el, b.ec);
    });

    // Every region refers to the text as scanned: place them all in it first.
    nb::list lines = split_lines(full_original_code);
    const Py_ssize_t n = (Py_ssize_t)nb::len(lines);
    std::vector<Py_ssize_t> line_start(n + 1, 0), line_len(n, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        line_len[i] = str_len(lines[i]);
        line_start[i + 1] = line_start[i] + line_len[i];
    }
    const Planned *reach = nullptr;  // the placed region that ends furthest down
    for (Planned &p : plan) {
        check_region(n, p.sl, p.sc, p.el, p.ec);
        p.start_clamped = p.sc >= line_len[p.sl - 1];
        p.start = line_start[p.sl - 1] + std::min(p.sc, line_len[p.sl - 1]);
        p.end = line_start[p.el - 1] + std::min(p.ec, line_len[p.el - 1]);
        if (reach && p.start < reach->end) {
            std::string msg = "Code fix regions overlap: " + describe(*reach) + " and " + describe(p);
            throw nb::value_error(msg.c_str());
        }
        if (!reach || p.end >= reach->end) reach = &p;
    }

    // Apply from the top down. Text after a splice is the original text moved
    // by `delta` code points, so later regions are found at their original
    // offsets plus delta, however many lines or columns earlier fixes changed.
    nb::str current = full_original_code;
    Py_ssize_t delta = 0;
    for (const Planned &p : plan) {
        const Py_ssize_t start = p.start + delta, end = p.end + delta;
        // The text before the region on its line, as the earlier fixes left it.
        nb::list cur_lines = split_lines(current);
        Py_ssize_t line_begin = 0, pos = 0;
        for (nb::handle line : cur_lines) {
            if (p.start_clamped ? pos >= start : pos > start) break;
            line_begin = pos;
            pos += str_len(line);
        }
        nb::str prefix = substr(current, line_begin, start);

        nb::list fixes = fix_lines(p.fix);
        const size_t nf = nb::len(fixes);
        // Under blank indentation every line of a multi-line fix is indented
        // like the region; after code only the first line follows that code,
        // and the fix supplies the other lines' indentation itself.
        const bool indent_all = nf > 1 && is_blank(prefix);
        nb::list parts;
        parts.append(substr(current, 0, start));
        for (size_t i = 0; i < nf; ++i) {
            if (i > 0 && indent_all) parts.append(prefix);
            parts.append(fixes[i]);
        }
        parts.append(substr(current, end, str_len(current)));
        nb::str next = join(parts);
        delta += str_len(next) - str_len(current);
        current = next;
    }
    return current;
}

// ---- verification -----------------------------------------------------------

nb::tuple verify_code(nb::object code_str) {
    nb::object io = S.io.get();
    nb::object warnings = io.attr("StringIO")();
    nb::object errors = io.attr("StringIO")();
    nb::object reporter = S.reporter().attr("Reporter")(warnings, errors);
    nb::object count = S.api().attr("check")(code_str, "<code string>", reporter);
    nb::object error_text = errors.attr("getvalue")();
    nb::object warning_text = warnings.attr("getvalue")();
    return nb::make_tuple(count, error_text, warning_text);
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.utils.code_utils", m) {
    const std::string mod = "quor_lumbrel.engine.utils.code_utils";
    nb::object dataclasses = ql::imp("dataclasses");
    nb::object int_t = ql::builtin("int");

    // `code` is the region's text as scanned; the region's place alone decides the hash.
    nb::list fields;
    fields.append(nb::make_tuple("code", ql::builtin("str"), dataclasses.attr("field")(nb::arg("hash") = false)));
    for (const char *name : {"start_line", "start_column", "end_line", "end_column"})
        fields.append(nb::make_tuple(name, int_t));
    nb::dict options;
    options["frozen"] = true;
    m.attr("CodeFixRegion") = ql::make_dataclass("CodeFixRegion", m, fields, options);

    ql::def(m, "apply_code_fix", &apply_code_fix, nb::arg("full_original_code"), nb::arg("code_fix"),
            nb::arg("start_line"), nb::arg("start_column"), nb::arg("end_line"), nb::arg("end_column"),
            "Returns the code with the region (lines from 1, columns from 0, the end column exclusive) replaced by "
            "`code_fix`, each line of the fix after the text that precedes the region; raises `ValueError` for a "
            "region outside the code.");
    ql::def(m, "apply_multiline_code_fix", &apply_multiline_code_fix, nb::arg("full_original_code"),
            nb::arg("code_fixes"), nb::arg("code_fix_regions"),
            ql::hints({{"code_fixes", nb::str("dict[Any, str]")}, {"code_fix_regions", nb::str("dict[Any, CodeFixRegion]")}}),
            "Returns the code with every fix spliced into its region, all regions read in the original code; "
            "raises `ValueError` when the keys of fixes and regions differ or two regions overlap.");
    ql::def(m, "verify_code", &verify_code, nb::arg("code_str"),
            ql::hints({{"code_str", ql::builtin("str")}, {"return", nb::str("tuple[int, str, str]")}}),
            "Checks the code with pyflakes and returns the number of problems, the error text and the warning "
            "text.");
}
