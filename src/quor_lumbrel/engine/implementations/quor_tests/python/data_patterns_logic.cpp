// quor_lumbrel.engine.implementations.quor_tests.python.data_patterns_logic:
// the test of a mined data pattern. pandas selects the rows that break the
// rule; the text of each violating row is written natively from the column
// buffers, and the issues table is filled column by column, since every field
// but the row text is the same for all issues.
//
// The rule comes from a request, and pandas' evaluator is no sandbox (the
// python engine allows attribute access and calls, "@" reads local
// variables), so the rule is checked first to be an expression over the
// data's columns: comparisons, boolean and arithmetic operators, constants.
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "ql/classes.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/engine/typed_members.h"

namespace {
namespace nb = nanobind;
constexpr const char *kMod = "quor_lumbrel.engine.implementations.quor_tests.python.data_patterns_logic";

struct State {
    ql::Ref ast{"ast", "ast"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref issues{"issues", "quor_lumbrel.core.issues.issues"};
    ql::Ref log{"log", [] { return ql::imp("logging").attr("getLogger")(kMod); }};
};
ql::ModuleState<State> S(kMod);

[[noreturn]] void refuse(const std::string &rule, const std::string &why) {
    throw nb::value_error(("rule_logic must be an expression over the columns of the data (" + why + "): " + rule).c_str());
}


// The position just past the text literal that opens at `i` (a quote
// character, three of them for a long literal); a backslash keeps the next
// character inside it. An unclosed literal runs to the end, where the parser
// refuses it.
size_t literal_end(const std::string &rule, size_t i) {
    const char q = rule[i];
    const bool triple = rule.compare(i, 3, std::string(3, q)) == 0;
    const size_t width = triple ? 3 : 1;
    for (size_t j = i + width; j < rule.size(); ++j) {
        if (rule[j] == '\\') { ++j; continue; }
        if (rule[j] == q && (!triple || rule.compare(j, 3, std::string(3, q)) == 0)) return j + width;
    }
    return rule.size();
}

// Accepts comparisons, and/or/not, arithmetic, constants and column names
// (a name in backticks may hold any characters, as pandas allows; a doubled
// backtick inside it is one backtick). A backtick inside a text literal is
// part of the text, as pandas reads it.
void check_rule(const std::string &rule, nb::handle data) {
    nb::object names = nb::steal(PySet_New(nullptr));
    nb::object columns = data.attr("columns"), index_names = data.attr("index").attr("names");
    for (nb::handle c : columns) PySet_Add(names.ptr(), nb::str(c).ptr());
    PySet_Add(names.ptr(), nb::str("index").ptr());
    for (nb::handle n : index_names)
        if (!n.is_none()) PySet_Add(names.ptr(), nb::str(n).ptr());
    std::string plain;
    size_t quoted = 0;
    for (size_t i = 0; i < rule.size(); ++i) {
        if (rule[i] == '"' || rule[i] == '\'') {
            size_t end = literal_end(rule, i);
            plain.append(rule, i, end - i);
            i = end - 1;
            continue;
        }
        if (rule[i] != '`') {
            plain += rule[i];
            continue;
        }
        // Inside backticks a doubled backtick stands for one, as pandas reads it.
        std::string raw;
        size_t end = i + 1;
        for (;; ++end) {
            if (end >= rule.size()) refuse(rule, "unclosed backtick");
            if (rule[end] != '`') { raw += rule[end]; continue; }
            if (end + 1 < rule.size() && rule[end + 1] == '`') { raw += '`'; ++end; continue; }
            break;
        }
        nb::str name(raw.c_str());
        if (!ql::contains(names, name)) refuse(rule, "unknown column " + ql::text(name));
        std::string stand_in = "__column_" + std::to_string(quoted++);
        PySet_Add(names.ptr(), nb::str(stand_in.c_str()).ptr());
        plain += " " + stand_in + " ";
        i = end;
    }
    nb::handle ast = S.ast();
    nb::object tree;
    try {
        tree = ast.attr("parse")(nb::str(plain.c_str()).attr("strip")(), nb::arg("mode") = "eval");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        refuse(rule, "not a Python expression");
    }
    static const char *allowed[] = {"Expression", "BoolOp", "And", "Or", "UnaryOp", "Not", "USub", "UAdd", "Invert",
                                    "BinOp", "Add", "Sub", "Mult", "Div", "FloorDiv", "Mod", "Pow", "BitAnd", "BitOr",
                                    "BitXor", "Compare", "Eq", "NotEq", "Lt", "LtE", "Gt", "GtE", "In", "NotIn",
                                    "Name", "Load", "Constant", "List", "Tuple"};
    for (nb::handle node : ast.attr("walk")(tree)) {
        std::string kind = nb::cast<std::string>(nb::handle((PyObject *)Py_TYPE(node.ptr())).attr("__name__"));
        bool ok = false;
        for (const char *a : allowed) ok = ok || kind == a;
        if (!ok) refuse(rule, kind + " is not allowed");
        if (kind == "Name" && !ql::contains(names, node.attr("id")))
            refuse(rule, "unknown column " + ql::text(node.attr("id")));
    }
}

void append_double(std::string &out, double v) {
    if (v != v) { out += "NaN"; return; }
    if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return; }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view s(buf, size_t(r.ptr - buf));
    out += s;
    if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// The printed value of every row of one column, natively for numbers and
// booleans, through pandas' own text conversion for every other kind.
std::vector<std::string> column_texts(nb::handle col) {
    Py_ssize_t n = nb::len(col);
    std::vector<std::string> out(static_cast<size_t>(n));
    ql::Column c;
    bool native = false;
    try {
        c = ql::column(col);
        native = c.kind == ql::ColKind::Float || c.kind == ql::ColKind::Int || c.kind == ql::ColKind::UInt ||
                 c.kind == ql::ColKind::Bool;
    } catch (const nb::builtin_exception &) {
        // a kind the column views do not read: printed by pandas below
    }
    if (!native) {
        nb::object texts = col.attr("astype")("str").attr("tolist")();
        nb::object missing = col.attr("isna")().attr("tolist")();
        Py_ssize_t i = 0;
        for (nb::handle t : texts) {
            out[size_t(i)] = ql::truth(missing[nb::int_(i)]) ? "NaN" : nb::cast<std::string>(nb::str(t));
            ++i;
        }
        return out;
    }
    nb::gil_scoped_release nogil;
    ql::dispatch(c, [&](auto v) {
        using T = decltype(v[0]);
        for (Py_ssize_t i = 0; i < n; ++i) {
            std::string &s = out[size_t(i)];
            if (c.has_missing_mask() && c.missing(i)) { s = "<NA>"; continue; }
            T x = v[i];
            if constexpr (std::is_same_v<T, bool>) s = x ? "True" : "False";
            else if constexpr (std::is_floating_point_v<T>) append_double(s, double(x));
            else s = std::to_string(x);
        }
    });
    return out;
}

// "(label, col    value\n...\nName: label, dtype: type)" for every row, in row
// order: the pair a row iteration yields, as pandas prints a row (the label
// quoted in the pair, bare on the name line; the dtype is the one all rows share).
nb::list render_rows(nb::handle rows) {
    Py_ssize_t n = nb::len(rows);
    std::vector<std::string> labels, names_of_rows;
    labels.reserve(size_t(n));
    names_of_rows.reserve(size_t(n));
    nb::object index = rows.attr("index");
    bool int_index = ql::text(index.attr("dtype").attr("kind")) == "i";
    if (int_index) {
        for (std::string &s : column_texts(index.attr("to_series")())) labels.push_back(std::move(s));
        names_of_rows = labels;
    } else {
        for (nb::handle label : index) {
            labels.push_back(nb::cast<std::string>(nb::repr(label)));
            names_of_rows.push_back(ql::text(label));
        }
    }
    std::string dtype = n > 0 ? ql::text(rows.attr("iloc")[nb::int_(0)].attr("dtype")) : std::string();
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> cells;
    Py_ssize_t width = nb::len(nb::object(rows.attr("columns")));
    for (Py_ssize_t j = 0; j < width; ++j) {
        names.push_back(ql::text(rows.attr("columns")[nb::int_(j)]));
        cells.push_back(column_texts(rows.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), j)]));
    }
    nb::list out = nb::steal<nb::list>(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::string s = "(" + labels[size_t(i)] + ", ";
        for (size_t j = 0; j < names.size(); ++j) s += names[j] + "    " + cells[j][size_t(i)] + "\n";
        s += "Name: " + names_of_rows[size_t(i)] + ", dtype: " + dtype + ")";
        PyList_SET_ITEM(out.ptr(), i, PyUnicode_FromStringAndSize(s.data(), Py_ssize_t(s.size())));
    }
    return out;
}

nb::list repeated(nb::handle value, Py_ssize_t n) {
    nb::list out = nb::steal<nb::list>(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, nb::borrow(value).release().ptr());
    return out;
}

nb::object logic_call(nb::handle self, nb::handle dataset, nb::handle rule_logic, nb::kwargs) {
    nb::handle logger = S.log();
    nb::handle pd = S.pd();
    nb::handle issues_mod = S.issues();
    nb::object data = dataset.attr("dataframe");
    Py_ssize_t n = nb::len(data);
    std::string rule = ql::text(rule_logic);
    check_rule(rule, data);
    nb::object violating = data.attr("query")("not (" + rule + ")");
    nb::object segment = issues_mod.attr("SegmentBuilder")()
                             .attr("reset")()
                             .attr("add_name")("global")
                             .attr("add_business_rule")(rule_logic)
                             .attr("add_global_tag")(true)
                             .attr("add_number_of_samples")(n)
                             .attr("build")();
    Py_ssize_t k = nb::len(violating);
    logger.attr("info")("Found %i rows which violate data pattern.", k);
    nb::object threshold = nb::make_tuple(1.0, 1.0);
    nb::object issues;
    if (k == 0) {
        issues = pd.attr("DataFrame")();
    } else {
        nb::object none = nb::none(), nan = nb::float_(NAN);
        nb::dict cols;
        cols["name"] = repeated(nb::str("Data Pattern Violation"), k);
        cols["feature"] = repeated(nb::str("all"), k);
        cols["segment"] = repeated(nb::str("global"), k);
        cols["measure"] = repeated(none, k);
        cols["measure_value"] = repeated(nan, k);
        cols["metric"] = repeated(none, k);
        cols["metric_value"] = repeated(nan, k);
        cols["threshold"] = repeated(threshold, k);
        cols["value"] = repeated(none, k);
        cols["record"] = render_rows(violating);
        for (const char *f : {"error_overview", "impact_analysis", "recommended_actions", "potential_causes"})
            cols[f] = repeated(none, k);
        issues = pd.attr("DataFrame")(cols);
    }
    nb::object summary = issues_mod.attr("IssueAggregate")(
        nb::arg("name") = "Data Pattern Violation", nb::arg("total_issues_tested") = n, nb::arg("issues_found") = k,
        nb::arg("threshold") = threshold);
    nb::list seg_rows, sum_rows;
    seg_rows.append(segment);
    sum_rows.append(summary);
    return nb::make_tuple(pd.attr("DataFrame")(seg_rows), issues, pd.attr("DataFrame")(sum_rows));
}

}  // namespace

QL_MODULE("quor_lumbrel.engine.implementations.quor_tests.python.data_patterns_logic", m) {
    nb::object base = ql::imp("quor_lumbrel.engine.interfaces.quor_tests.base_test").attr("QuorV2Test");
    m.attr("QuorV2Test") = base;
    ql::def(m, "check_rule_logic", [](std::string rule, nb::handle data) { check_rule(rule, data); },
            nb::arg("rule_logic"), nb::arg("data"),
            ql::hints({{"data", ql::imp("pandas").attr("DataFrame")}, {"return", nb::none()}}),
            "Check that the rule `rule_logic` is an expression over the columns (or index) of the frame `data`: "
            "comparisons, boolean and arithmetic operators, constants and column names only.\n\n"
            "Raises `ValueError` naming what is not allowed.");
    m.attr("PandasLogicTest") = ql::Class("PandasLogicTest", m)
                                    .bases({base})
                                    .doc("The test of a mined data pattern: called with a data state and a rule "
                                         "`rule_logic`, it reports each row of the state's frame that breaks the rule "
                                         "as a \"Data Pattern Violation\" issue. The rule is checked by "
                                         "`check_rule_logic` first.")
                                    .attr("name", nb::str("pandas_logic_test"))
                                    .function_member("__call__",
                                                     quor::typed::with_result(ql::make_function(
                                                         nb::cpp_function(&logic_call, nb::arg("self"),
                                                                          nb::arg("dataset").none(),
                                                                          nb::arg("rule_logic").none(), nb::arg("kwargs")),
                                                         "__call__", "PandasLogicTest.__call__",
                                                         "quor_lumbrel.engine.implementations.quor_tests.python.data_patterns_logic",
                                                         {{"self"},
                                                          quor::typed::typed("dataset", "quor_lumbrel.engine.entities.scanner."
                                                                                        "base_state_objects.AbstractDataState"),
                                                          quor::typed::typed("rule_logic", "str"),
                                                          quor::typed::typed("kwargs", "Any", ql::Kind::VarKeyword)}),
                                                         nb::str("tuple[pandas.DataFrame, pandas.DataFrame, pandas.DataFrame]")),
                                                     0)
                                    .build();
}
