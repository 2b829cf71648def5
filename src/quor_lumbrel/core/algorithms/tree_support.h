// Private helpers of the two segment-search tree modules: abstract methods
// that keep a base body, the scored trees' comparisons and stop tests, value
// texts, rule simplification, and the walks behind the segment lists and the
// DOT drawing. Every hook a subclass may override is still called through the
// tree object; only the plumbing lives here.
#pragma once
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"

#include <cmath>
#include <unordered_map>
#include <vector>

namespace ql_tree {
namespace nb = nanobind;

// An abstract method with a body that subclasses may reach through super().
template <typename F, typename... Extra>
void abstract(ql::Class &c, const char *name, F &&f, const Extra &...extra) {
    nb::object fn = ql::function(name, c.qn(name), c.module_name(), std::forward<F>(f), extra...);
    fn.attr("__isabstractmethod__") = true;
    c.function_member(name, fn, 0);
}

inline nb::object logger_for(nb::handle self) {
    return ql::imp("logging").attr("getLogger")(nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__"));
}
inline bool debug_enabled(nb::handle logger) { return ql::truth(logger.attr("isEnabledFor")(10)); }

inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r;
}

inline bool is_nan(nb::handle v) {
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    if (v.is_none() || !PyNumber_Check(v.ptr())) return false;
    // not RichCompareBool: its identity shortcut would call NaN equal to itself
    PyObject *r = PyObject_RichCompare(v.ptr(), v.ptr(), Py_NE);
    if (!r) { PyErr_Clear(); return false; }
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    if (t < 0) { PyErr_Clear(); return false; }
    return t;
}

// The text form of a value in a rule: Python's str().
inline nb::str text_form(nb::handle, nb::handle, nb::handle avalue) { return ql::to_str(avalue); }

inline bool plain_better(nb::handle, nb::handle a, nb::handle b) { return compare(a, b, Py_GT); }

// A missing score never wins and is always beaten. A NaN best score is
// beaten by any present score: otherwise a NaN on the first candidate would
// hide every better split that follows.
inline bool scored_better(bool maximize, nb::handle a, nb::handle b) {
    if (a.is_none()) return false;
    if (b.is_none()) return true;
    if (is_nan(b) && !is_nan(a)) return true;
    return compare(a, b, maximize ? Py_GT : Py_LT);
}

// ---- condition texts of the dataset trees ----------------------------------------------------
//
// Conditions are written so that no value can change them: text values are
// single-quoted with backslash escapes (line breaks too), a missing category
// is tested by comparing the column with itself (a literal nan names nothing
// in the evaluator), and a column whose name holds a backtick, which no
// quoting can carry, is not split on.

inline nb::handle numpy_module() {
    static nb::handle np = ql::imp("numpy").release();
    return np;
}

inline bool is_numeric_value(nb::handle v) {
    if (PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
    return PyObject_IsInstance(v.ptr(), numpy_module().attr("number").ptr()) == 1 ||
           PyObject_IsInstance(v.ptr(), numpy_module().attr("bool_").ptr()) == 1;
}

inline bool missing_scalar(nb::handle v) {
    if (v.is_none() || is_nan(v)) return true;
    nb::object pd = ql::imp("pandas");
    PyObject *r = PyObject_CallOneArg(pd.attr("isna").ptr(), v.ptr());
    if (!r) { PyErr_Clear(); return false; }
    int t = PyBool_Check(r) || PyObject_IsInstance(r, numpy_module().attr("bool_").ptr()) == 1 ? PyObject_IsTrue(r) : 0;
    Py_DECREF(r);
    return t > 0;
}

// A text value as one single-quoted literal: backslashes, quotes and line
// breaks are escaped so the value cannot end the literal or the line.
inline std::string quote_literal(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out + "'";
}

inline bool unquotable_column(nb::handle column) {
    return nb::cast<std::string>(ql::to_str(column)).find('`') != std::string::npos;
}

inline nb::str condition_clause(nb::handle column, const char *symbol, nb::handle value) {
    std::string col = "`" + nb::cast<std::string>(ql::to_str(column)) + "`";
    std::string sym = symbol;
    if ((sym == "==" || sym == "!=") && missing_scalar(value))
        // NaN differs from itself: "c != c" holds exactly on the missing rows
        return nb::str((col + (sym == "==" ? " != " : " == ") + col).c_str());
    std::string text = nb::cast<std::string>(ql::to_str(value));
    if (!is_numeric_value(value)) text = quote_literal(text);
    return nb::str((col + " " + sym + " " + text).c_str());
}

// A text value between double quotes. The characters that would end the value
// or upset the quote and backtick counting by which rules are cut into
// conditions (double quote, backtick, backslash, line breaks) are written as
// escapes, so a value from the data can never change a rule's structure; the
// result reads back as the same text as a Python string literal.
inline nb::str quoted(nb::handle text) {
    std::string in = nb::cast<std::string>(nb::str(text)), out = "\"";
    for (char c : in) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\x22"; break;
        case '`': out += "\\x60"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    out += '"';
    return nb::str(out.c_str(), out.size());
}

inline nb::str real_name(nb::handle self, nb::handle afeature, nb::handle avalue) {
    nb::str text = ql::to_str(avalue);
    nb::object config = self.attr("config");
    if (ql::contains(config, "encoders")) {
        nb::object encoders = config["encoders"];
        if (!encoders.is_none() && ql::truth(encoders) && ql::contains(encoders, afeature)) {
            nb::object code = ql::builtin("int")(avalue);
            nb::list codes;
            codes.append(code);
            nb::object label = encoders[afeature].attr("inverse_transform")(codes)[nb::int_(0)];
            return quoted(ql::to_str(label));
        }
    }
    if (!ql::contains(self.attr("num_dtypes"), afeature)) return quoted(text);
    return text;
}

inline bool below_min_or_too_deep(nb::handle self, nb::handle anode) {
    nb::object zero = nb::int_(0);
    nb::object min_samples = self.attr("min_samples"), max_depth = self.attr("max_depth");
    if (compare(min_samples, zero, Py_GT) && compare(anode.attr("number_of_samples"), min_samples, Py_LT)) return true;
    if (compare(max_depth, zero, Py_GT) && compare(anode.attr("depth"), max_depth, Py_GE)) return true;
    return false;
}

// Stop at an infinite or NaN score, and at a score beyond the threshold
// unless the most granular segments are wanted.
inline bool stop_on_score(nb::handle self, nb::handle score) {
    if (compare(score, nb::float_(INFINITY), Py_EQ)) return true;
    if (is_nan(score)) return true;
    const bool maximize = ql::truth(self.attr("maximize"));
    if (compare(score, self.attr("threshold"), maximize ? Py_GT : Py_LT))
        return !ql::truth(self.attr("find_most_granular"));
    return false;
}

inline bool exceeds_threshold(nb::handle self, nb::handle anode) {
    nb::object score = anode.attr("score");
    if (score.is_none()) return false;
    const bool maximize = ql::truth(self.attr("maximize"));
    return compare(score, self.attr("threshold"), maximize ? Py_GT : Py_LT) &&
           compare(anode.attr("number_of_samples"), self.attr("min_samples"), Py_GE);
}

inline void push_children(nb::handle nodes, nb::handle node, std::vector<nb::object> &stack) {
    for (nb::handle i : node.attr("child_indices")) stack.push_back(nodes[i]);
}

inline bool has_valid_children(nb::handle self, nb::handle anode) {
    nb::object nodes = self.attr("nodes");
    std::vector<nb::object> stack;
    push_children(nodes, anode, stack);
    while (!stack.empty()) {
        nb::object n = stack.back();
        stack.pop_back();
        if (ql::truth(self.attr("exceeds_threshold")(n))) return true;
        push_children(nodes, n, stack);
    }
    return false;
}

// Fractions i * step for i = 1 .. floor(1 / step) - 1: none once the step passes one half.
inline std::vector<double> quantile_fractions(double step) {
    std::vector<double> out;
    const long long k = (long long)std::floor(1.0 / step);
    for (long long i = 1; i < k; ++i) out.push_back(double(i) * step);
    return out;
}

inline nb::list float_list(const std::vector<double> &v) {
    nb::list l;
    for (double d : v) l.append(d);
    return l;
}

// Growth bookkeeping shared by both trees: node positions by identity, the
// two children appended left first, and the debug lines of an expansion.
using NodeIndex = std::unordered_map<PyObject *, Py_ssize_t>;

inline void attach_children(nb::list nodes, NodeIndex &index, nb::handle node, nb::handle left, nb::handle right) {
    auto found = index.find(node.ptr());
    const Py_ssize_t at = found != index.end() ? found->second : ql::as_integer<Py_ssize_t>(nodes.attr("index")(node));
    nb::list children = ql::checked<nb::list>(node.attr("child_indices"), "child_indices");
    for (nb::handle child : {left, right}) {
        child.attr("parent_index") = at;
        const Py_ssize_t pos = PyList_GET_SIZE(nodes.ptr());
        children.append(pos);
        nodes.append(child);
        index[child.ptr()] = pos;
    }
}

// Rows without a value in the split column pass neither test of a continuous
// split; say so rather than let them vanish from the counts.
inline void note_lost_rows(nb::handle logger, nb::handle parent_count, nb::handle left, nb::handle right,
                           nb::handle rule, nb::handle column) {
    const long long lost = ql::as_integer<long long>(parent_count) - ql::as_integer<long long>(left.attr("number_of_samples")) -
                           ql::as_integer<long long>(right.attr("number_of_samples"));
    if (lost > 0)
        logger.attr("warning")(nb::str("{} rows of segment '{}' have no value of {} and belong to neither child")
                                   .format(lost, rule, column));
}

inline void log_expanding(nb::handle logger, nb::handle rule, nb::handle samples, nb::handle score) {
    logger.attr("debug")(nb::str("Expanding node {} with {} samples and score = {}")
                             .format(ql::truth(rule) ? nb::object(nb::borrow(rule)) : nb::object(nb::str("root")), samples, score));
}

inline void log_best(nb::handle logger, nb::handle column, nb::handle value, nb::handle score) {
    logger.attr("debug")(nb::str("Best split is for feature {} for value {} with score {}").format(column, value, score));
}

inline nb::str join_rule(nb::handle parent, nb::handle clause) {
    if (!parent.is_none() && ql::truth(parent)) return nb::str("{} and {}").format(parent, clause);
    return ql::checked<nb::str>(ql::to_str(clause), "value");
}

inline nb::object and_splitter() {
    return ql::imp("re").attr("compile")(R"re(\s*and\s*(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$))re");
}
inline nb::object whitespace_splitter() {
    return ql::imp("re").attr("compile")(R"re(\s+(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$))re");
}

// The last steps of both scored constructors: the category sets, the two
// patterns, then the base constructor with every further option passed on.
inline void finish_scored_init(nb::handle self, nb::dict cat_sets, nb::handle base, nb::dict base_kw,
                               nb::dict config) {
    self.attr("cat_sets") = cat_sets;
    self.attr("and_splitter") = and_splitter();
    self.attr("whitespace_splitter") = whitespace_splitter();
    for (auto [k, v] : config) base_kw[k] = v;
    base.attr("__init__")(self, **base_kw);
}

inline nb::object pandas_isna(nb::handle v) { return ql::imp("pandas").attr("isna")(v); }

// The elements sorted, written as a list and with every single quote deleted.
inline nb::str list_text(nb::handle elements) {
    nb::object text = nb::repr(ql::builtin("sorted")(elements));
    return ql::checked<nb::str>(text.attr("replace")("'", ""), "replace()");
}

inline nb::object token(const nb::list &statement, Py_ssize_t i) {
    if (i >= Py_ssize_t(statement.size())) throw nb::index_error("list index out of range");
    return statement[i];
}

// One merged condition per column: bounds of a continuous column become one
// range, exclusions of a categorical column one list (or the categories that
// remain, when the tree knows them). Columns come out in sorted token order.
inline nb::str simplify_rule(nb::handle self, nb::str rule, nb::handle categorical, nb::handle continuous) {
    nb::list statements;
    nb::object ws = self.attr("whitespace_splitter");
    for (nb::handle clause : self.attr("and_splitter").attr("split")(rule))
        statements.append(ws.attr("split")(clause.attr("strip")()));
    nb::set first;
    for (nb::handle s : statements) first.add(ql::checked<nb::list>(s, "s")[0]);
    nb::object columns = ql::builtin("sorted")(first);
    nb::set cat_tokens, cont_tokens;
    for (nb::handle n : categorical) cat_tokens.add(nb::str("`{}`").format(n));
    for (nb::handle n : continuous) cont_tokens.add(nb::str("`{}`").format(n));
    nb::object cat_sets = self.attr("cat_sets");
    std::vector<nb::object> parts;
    auto matching = [&](nb::handle c, const char *symbol) {
        nb::list out;
        for (nb::handle s : statements) {
            nb::list st = ql::checked<nb::list>(s, "s");
            if (!token(st, 0).attr("strip")().equal(c)) continue;
            if (!token(st, 1).equal(nb::str(symbol))) continue;
            out.append(token(st, 2));
        }
        return out;
    };
    for (nb::handle c : columns) {
        if (cat_tokens.contains(c)) {
            nb::list eq = matching(c, "==");
            nb::object condition;
            if (eq.size() > 0) {
                condition = nb::str("{}  == {}").format(c, eq[0]);
            } else {
                nb::set neq(matching(c, "!="));
                if (neq.size() > 1) condition = nb::str("not {} in {}").format(c, list_text(neq));
                else if (neq.size() == 1) condition = nb::str("{} != {}").format(c, *neq.begin());
                else throw nb::index_error("list index out of range");
                nb::object name = c.attr("replace")("`", "");
                // A quoted exclusion never equals the plain text of the category it
                // names, so reducing by the known categories would keep the excluded
                // value and could turn "!= A" into "== A": quoted exclusions stay as
                // they are.
                bool quoted_exclusion = false;
                for (nb::handle t : neq) quoted_exclusion |= ql::truth(t.attr("startswith")("\""));
                if (!quoted_exclusion && ql::contains(cat_sets, name)) {
                    nb::set rest;
                    for (nb::handle v : cat_sets[name]) {
                        nb::str t = ql::to_str(v);
                        if (!neq.contains(t)) rest.add(t);
                    }
                    if (rest.size() == 1) condition = nb::str("{} == {}").format(c, *rest.begin());
                    else if (rest.size() < neq.size()) condition = nb::str("{} in {}").format(c, list_text(rest));
                }
            }
            parts.push_back(condition);
        }
        if (cont_tokens.contains(c)) {
            nb::object flt = ql::builtin("float");
            nb::list upper, lower;
            for (nb::handle v : matching(c, "<=")) upper.append(flt(v));
            for (nb::handle v : matching(c, ">")) lower.append(flt(v));
            nb::object up = upper.size() ? nb::object(ql::to_str(ql::builtin("min")(upper))) : nb::object();
            nb::object lo = lower.size() ? nb::object(ql::to_str(ql::builtin("max")(lower))) : nb::object();
            if (up.is_valid() && lo.is_valid()) parts.push_back(nb::str("{} < {} <= {}").format(lo, c, up));
            else if (up.is_valid()) parts.push_back(nb::str("{} <= {}").format(c, up));
            else if (lo.is_valid()) parts.push_back(nb::str("{} > {}").format(c, lo));
        }
    }
    nb::list pieces;
    for (auto &p : parts) pieces.append(p);
    return ql::checked<nb::str>(nb::str(" and ").attr("join")(pieces), "join()");
}

inline nb::object segment_key(nb::handle self, nb::handle node, bool simplify) {
    nb::object name = node.attr("segment_name");
    if (name.is_none() || !ql::truth(name)) return nb::str("all");
    if (simplify) return self.attr("simplify_segment_name")(name);
    return name;
}

// The segment lists: a last-in-first-out walk from the root, children pushed
// left then right (so the right subtree comes first). A key met again keeps
// its first position and takes the later summary.
template <typename Include, typename Summary>
nb::dict walk_segments(nb::handle self, bool simplify, Include &&include, bool prune, Summary &&summary) {
    nb::dict out;
    nb::object nodes = self.attr("nodes");
    if (PyObject_Length(nodes.ptr()) == 0) return out;
    std::vector<nb::object> stack{nodes[nb::int_(0)]};
    while (!stack.empty()) {
        nb::object node = stack.back();
        stack.pop_back();
        const bool listed = include(node);
        if (listed) out[segment_key(self, node, simplify)] = summary(nodes, node);
        if (listed || !prune) push_children(nodes, node, stack);
    }
    return out;
}

// One node's SegmentSummary; the two trees differ in the mask they report and
// the total they count against.
inline nb::object summary_of(nb::handle summary_type, nb::handle nodes, nb::handle node, nb::handle mask,
                             nb::handle total) {
    Py_ssize_t parent = ql::as_integer<Py_ssize_t>(node.attr("parent_index"));
    nb::object parent_rule = parent < 0 ? nb::object(nb::none()) : nodes[nb::int_(parent)].attr("segment_name");
    return summary_type(nb::arg("business_rule_or_mask") = mask, nb::arg("score") = node.attr("score"),
                        nb::arg("number_of_samples") = node.attr("number_of_samples"),
                        nb::arg("total_number_of_samples") = total,
                        nb::arg("raw_business_rule") = node.attr("segment_name"),
                        nb::arg("parent_business_rule") = parent_rule);
}

template <typename Summary>
nb::dict valid_segments(nb::handle self, bool simplify, Summary &&summary) {
    return walk_segments(
        self, simplify, [&](nb::handle node) { return ql::truth(self.attr("is_node_segment_valid")(node)); }, false,
        summary);
}

template <typename Summary>
nb::dict all_segments(nb::handle self, bool simplify, bool include_segments_below_min, Summary &&summary) {
    nb::object min_samples = self.attr("min_samples");
    return walk_segments(
        self, simplify,
        [&](nb::handle node) {
            return include_segments_below_min || compare(node.attr("number_of_samples"), min_samples, Py_GT);
        },
        true, summary);
}

// get_segments and get_all_segments of a tree whose summaries `S` makes.
using SummaryFn = nb::object (*)(nb::handle self, nb::handle nodes, nb::handle node);
template <SummaryFn S>
nb::object get_segments(nb::handle self, bool simplify) {
    return valid_segments(self, simplify, [&](nb::handle nodes, nb::handle node) { return S(self, nodes, node); });
}
template <SummaryFn S>
nb::object get_all_segments(nb::handle self, bool simplify, bool include_segments_below_min) {
    return all_segments(self, simplify, include_segments_below_min,
                        [&](nb::handle nodes, nb::handle node) { return S(self, nodes, node); });
}

inline nb::str format_score(nb::handle score) {
    return ql::checked<nb::str>(ql::builtin("format")(score, ".4f"), "format()");
}

inline nb::str dot_escape(nb::handle text) {
    return ql::checked<nb::str>(ql::to_str(text).attr("replace")("\"", "\\\""), "\\'");
}

// The DOT text: title, then per node (same walk as the lists) its statement
// and the edges to its children, labelled with the child's own clause.
template <typename NodeLine>
nb::str draw_dot(nb::handle self, NodeLine &&node_line) {
    nb::list out;
    out.append(nb::str("digraph {{\n labelloc=\"t\"\n label=\"{}\"\n").format(dot_escape(self.attr("get_title")())));
    nb::object nodes = self.attr("nodes");
    if (PyObject_Length(nodes.ptr()) > 0) {
        nb::object min_samples = self.attr("min_samples");
        std::vector<std::pair<Py_ssize_t, nb::object>> stack{{0, nodes[nb::int_(0)]}};
        while (!stack.empty()) {
            auto [id, node] = stack.back();
            stack.pop_back();
            const bool red = ql::truth(self.attr("exceeds_threshold")(node));
            const bool square = compare(node.attr("number_of_samples"), min_samples, Py_LT);
            out.append(node_line(node, id, red, square));
            for (nb::handle c : node.attr("child_indices")) {
                nb::object child = nodes[c];
                nb::object pieces = ql::to_str(child.attr("segment_name")).attr("split")(" and ");
                nb::object label = pieces[nb::int_(-1)].attr("strip")();
                out.append(nb::str("{} -> {} [label = \"{}\"]\n").format(id, c, dot_escape(label)));
                stack.emplace_back(ql::as_integer<Py_ssize_t>(c), child);
            }
        }
    }
    out.append(nb::str("\n}"));
    return ql::checked<nb::str>(nb::str("").attr("join")(out), "join()");
}

}  // namespace ql_tree
