// The segment-tree engine: what every tree kind of core/algorithms shares.
//
// A tree kind is a thin declaration over this header: its classes, its
// options, its search kind (which columns, which candidates) and its scorer
// (a native sweep over typed columns where the library owns the measure, the
// Python hooks otherwise). The engine holds the one split search
// (search_splits), growth (without recursion), candidate splits, child
// construction, the one rule writer that quotes column names and values so
// that `DataFrame.query` reads a rule back, the one mask-length check, the
// segment walks and the DOT text. The numeric loops live apart, in
// src/kernels/tree_splits.h and src/kernels/tree_scores.h, and run without
// the interpreter lock on large nodes.
#pragma once
#include "kernels/tree_splits.h"
#include "ql/checked.h"
#include "ql/classes.h"
#include "quor_lumbrel/core/algorithms/spark_text.h"
#include "quor_lumbrel/core/algorithms/tree_docs.h"
#include "ql/columns.h"
#include "ql/convert.h"
#include "ql/kernel_glue.h"
#include "ql/params.h"
#include "ql/state.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quor::trees {
namespace nb = nanobind;
using quor::kernels::left_count;
using quor::kernels::median_sorted;
using quor::kernels::quantile_candidates;
using quor::kernels::quantile_fractions;
using quor::kernels::quantile_step;
using quor::kernels::right_count;
using quor::kernels::side_sums;
using quor::kernels::SideSums;
using quor::kernels::Sides;
using quor::kernels::Sorted;
using quor::kernels::sorted_present;

// What the engine calls outside itself, in one state owned by the package
// quor_lumbrel.core.algorithms (resolved on first use, then one load each:
// the sweeps ask for NumPy per candidate and for the debug switch per line).
struct EngineRefs {
    ql::Ref np{"np", "numpy"};
    ql::Ref pd{"pd", "pandas"};
    ql::Ref logging{"logging", "logging"};
    ql::Ref re{"re", "re"};
    ql::Ref keyword{"keyword", "keyword"};
    ql::Ref guess_cont_cat_col{"guess_cont_cat_col", "quor_lumbrel.core.datasets.utils", "guess_cont_cat_col"};
    ql::Ref DataBackend{"DataBackend", "quor_lumbrel.core.datasets.backend", "DataBackend"};
};
inline ql::ModuleState<EngineRefs> engine_refs("quor_lumbrel.core.algorithms");

inline nb::object np() { return engine_refs.np.get(); }

// Whether `a` is a NumPy array itself (no subclass): its buffer then says
// what its dtype and shape would.
inline bool plain_ndarray(nb::handle a) {
    return a.is_valid() && Py_TYPE(a.ptr()) == reinterpret_cast<PyTypeObject *>(np().attr("ndarray").ptr());
}

// Whether `n` positions are every row of a table of `total` rows, in order.
inline bool every_row(const std::ptrdiff_t *rows, size_t n, size_t total) {
    if (n != total) return false;
    for (size_t k = 0; k < n; ++k)
        if (rows[k] != std::ptrdiff_t(k)) return false;
    return true;
}

// What a tree kind keeps of a tree's nodes past one node (its kept node
// data), dropped when the tree is grown: each is called with the tree, on
// the thread that grew it, under the lock.
inline std::vector<void (*)(nb::handle)> &tree_grown_hooks() {
    static std::vector<void (*)(nb::handle)> hooks;
    return hooks;
}

// ==== mask and dataset bases ====


// An abstract method with a body that subclasses may reach through super().
template <typename F, typename... Extra>
void abstract(ql::Class &c, const char *name, F &&f, const Extra &...extra) {
    nb::object fn = ql::function(name, c.qn(name), c.module_name(), std::forward<F>(f), extra...);
    fn.attr("__isabstractmethod__") = true;
    c.function_member(name, fn, 0);
}

// The hooks both bases answer alike: a value's text in a rule, a segment is
// valid where its node is a leaf, a segment name is kept as written, the title.
inline nb::str text_form(nb::handle, nb::handle, nb::handle avalue);
inline void declare_common_hooks(ql::Class &base) {
    abstract(base, "get_real_name", &text_form, nb::arg("self"), nb::arg("afeature"), nb::arg("avalue"),
             docs::kGetRealName);
    abstract(base, "is_node_segment_valid", [](nb::handle, nb::handle anode) { return anode.attr("isleaf")(); },
             nb::arg("self"), nb::arg("anode"), docs::kIsNodeSegmentValid);
    base.method("simplify_segment_name", [](nb::handle, nb::object name) { return name; }, nb::arg("self"),
                nb::arg("asegment_name"), docs::kSimplifySegmentName);
    base.method("get_title", [](nb::handle) { return nb::str("Abstract Decision Tree"); }, nb::arg("self"),
                docs::kGetTitle);
}

inline nb::object logger_for(nb::handle self) {
    return engine_refs.logging().attr("getLogger")(nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__"));
}
inline bool debug_enabled(nb::handle logger) { return ql::truth(logger.attr("isEnabledFor")(10)); }

using ql::compare;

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

// ---- the rule writer -------------------------------------------------------------------------
//
// Every tree kind writes its clauses here, so that a rule reads back through
// `DataFrame.query` (and the dataset evaluators) as exactly the segment's
// rows, whatever the data holds:
//   - a column name between backticks, a backtick in it doubled (the
//     evaluators read two as one); the EDA tree writes a plain identifier bare;
//   - a text value as one literal whose backslashes and line breaks are
//     escaped. Between double quotes (the data-frame trees' segment names)
//     the double quote and the backtick are written \x22 and \x60, so a rule
//     cut by counting quotes and backticks keeps its structure; between
//     single quotes (the dataset trees' conditions, which SQL evaluators also
//     read) the single quote is written \'.
//   - a missing category is tested by comparing the column with itself (a
//     literal nan names nothing in the evaluators).

inline std::string name_token(const std::string &name) {
    std::string out = "`";
    for (char c : name) {
        if (c == '`') out += '`';
        out += c;
    }
    return out + "`";
}
inline std::string name_token(nb::handle label) { return name_token(nb::cast<std::string>(ql::to_str(label))); }

// The name tokens of a collection of column labels. A search simplifies the
// rule of every segment of every tree against the tree's lists of labels,
// and making each label of a wide table a token cost more than the rule: the
// sets of the lists met last are kept, each while its list (or tuple) holds
// the same label objects (held by the entry, so none is matched by a later
// object at the same address).
using TokenSet = std::unordered_set<std::string>;
inline std::shared_ptr<const TokenSet> label_tokens(nb::handle labels) {
    struct Kept {
        nb::object list;
        std::vector<nb::object> items;
        std::shared_ptr<const TokenSet> tokens;
    };
    static auto *kept = new std::vector<Kept>();  // never destroyed: entries hold Python objects
    const bool sequence = PyList_CheckExact(labels.ptr()) || PyTuple_CheckExact(labels.ptr());
    if (sequence) {
        PyObject *const *items = PySequence_Fast_ITEMS(labels.ptr());
        const size_t n = size_t(PySequence_Fast_GET_SIZE(labels.ptr()));
        for (const Kept &k : *kept) {
            if (!k.list.is(labels) || k.items.size() != n) continue;
            size_t same = 0;
            while (same < n && k.items[same].ptr() == items[same]) ++same;
            if (same == n) return k.tokens;
        }
    }
    auto tokens = std::make_shared<TokenSet>();
    std::vector<nb::object> items;
    for (nb::handle n : labels) {
        tokens->insert(name_token(n));
        if (sequence) items.push_back(nb::borrow(n));
    }
    // the list as it is now: a label's text may have changed it meanwhile
    if (sequence && size_t(PySequence_Fast_GET_SIZE(labels.ptr())) == items.size()) {
        if (kept->size() == 16) kept->erase(kept->begin());
        kept->push_back(Kept{nb::borrow(labels), std::move(items), tokens});
    }
    return tokens;
}

// Bare when the name is an identifier that is no keyword, backticked otherwise.
inline std::string plain_or_name_token(nb::handle label) {
    nb::str text = ql::to_str(label);
    const bool plain = ql::truth(text.attr("isidentifier")()) && !ql::truth(engine_refs.keyword().attr("iskeyword")(text));
    return plain ? nb::cast<std::string>(text) : name_token(nb::cast<std::string>(text));
}

// The text of a name token read back (backticks stripped, doubled ones halved).
inline std::string name_of_token(const std::string &token) {
    if (token.size() < 2 || token.front() != '`' || token.back() != '`') return token;
    std::string out;
    for (size_t i = 1; i + 1 < token.size(); ++i) {
        out += token[i];
        if (token[i] == '`' && i + 2 < token.size() && token[i + 1] == '`') ++i;
    }
    return out;
}

inline std::string text_literal(const std::string &text, char quote) {
    std::string out(1, quote);
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += quote == '"' ? "\\x22" : "\""; break;
        case '`': out += quote == '"' ? "\\x60" : "`"; break;
        case '\'': out += quote == '\'' ? "\\'" : "'"; break;
        default: out += c;
        }
    }
    return out + quote;
}
inline nb::str quoted(nb::handle text) {
    std::string out = text_literal(nb::cast<std::string>(nb::str(text)), '"');
    return nb::str(out.c_str(), out.size());
}

inline bool is_numeric_value(nb::handle v) {
    if (PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return true;
    return nb::isinstance(v, np().attr("number")) || nb::isinstance(v, np().attr("bool_"));
}

inline bool missing_scalar(nb::handle v) {
    if (v.is_none() || is_nan(v)) return true;
    PyObject *r = PyObject_CallOneArg(engine_refs.pd().attr("isna").ptr(), v.ptr());
    if (!r) { PyErr_Clear(); return false; }
    // What isna answers for an odd value is read leniently: anything but a true scalar is "not missing".
    int is_flag = PyBool_Check(r) ? 1 : PyObject_IsInstance(r, np().attr("bool_").ptr());
    int t = is_flag == 1 ? PyObject_IsTrue(r) : 0;
    Py_DECREF(r);
    if (is_flag < 0 || t < 0) PyErr_Clear();
    return t > 0;
}

// One clause: name token, symbol, value text (already written).
inline std::string clause_text(const std::string &name, const char *symbol, const std::string &value) {
    return name + " " + symbol + " " + value;
}
inline nb::str clause(nb::handle column, nb::handle symbol, nb::handle value_text) {
    std::string out = clause_text(name_token(column), nb::cast<std::string>(ql::to_str(symbol)).c_str(),
                                  nb::cast<std::string>(ql::to_str(value_text)));
    return nb::str(out.c_str(), out.size());
}

// The test for a missing category: NaN differs from itself, so "c != c"
// holds exactly on the missing rows (a literal nan names nothing in the
// evaluators); none when the clause is no such test.
inline std::optional<std::string> missing_clause(const std::string &col, const std::string &sym, nb::handle value) {
    if ((sym != "==" && sym != "!=") || !missing_scalar(value)) return std::nullopt;
    return col + (sym == "==" ? " != " : " == ") + col;
}

// A dataset tree's segment-name clause: the value as get_real_name writes it.
inline nb::str segment_clause(nb::handle self, nb::handle column, nb::handle symbol, nb::handle value) {
    if (auto missing = missing_clause(name_token(column), ql::text(symbol), value))
        return nb::str(missing->c_str(), missing->size());
    return clause(column, symbol, ql::to_str(self.attr("get_real_name")(column, value)));
}

// Whether a dataset's conditions are Spark SQL, which reads the texts inf
// and nan as column names: its non-finite numbers are written as casts.
inline bool spark_conditions(nb::handle dataset) {
    nb::object backend = nb::getattr(dataset, "data_backend", nb::none());
    return !backend.is_none() && backend.equal(engine_refs.DataBackend().attr("SPARK"));
}

// A non-finite floating-point value as a Spark SQL literal that reads back
// as the same double; none for any other value.
inline std::optional<std::string> spark_nonfinite(nb::handle value) {
    if (!PyFloat_Check(value.ptr()) && !nb::isinstance(value, np().attr("floating"))) return std::nullopt;
    const double x = ql::to_double(nb::float_(value));
    if (std::isnan(x)) return "CAST('NaN' AS DOUBLE)";
    if (std::isinf(x)) return x > 0 ? "CAST('Infinity' AS DOUBLE)" : "CAST('-Infinity' AS DOUBLE)";
    return std::nullopt;
}

// A dataset tree's condition: numbers as they print, texts single-quoted;
// on Spark (`spark`) a non-finite number as a cast Spark reads back, a text
// holding a `$` as its bytes in hex (Spark's variable substitution rewrites
// `${name}` inside a quoted text, and `${` with a `}` further on may start
// one), and a category's other side as a null-safe test: Spark's `!=` is
// null on a null row, which `filter` drops, where pandas (and the rule) keep
// a missing value as unequal to every category.
inline nb::str condition_clause(nb::handle column, const char *symbol, nb::handle value, bool spark) {
    std::string col = name_token(column);
    std::string sym = symbol;
    if (auto missing = missing_clause(col, sym, value)) return nb::str(missing->c_str(), missing->size());
    std::optional<std::string> nonfinite = spark ? spark_nonfinite(value) : std::nullopt;
    std::string text = nonfinite ? *nonfinite : nb::cast<std::string>(ql::to_str(value));
    if (!nonfinite && !is_numeric_value(value))
        text = spark && text.find('$') != std::string::npos ? quor::spark_text::hex_literal(text.data(), text.size())
                                                           : text_literal(text, '\'');
    std::string out = spark && sym == "!=" ? "NOT (" + clause_text(col, "<=>", text) + ")" : clause_text(col, symbol, text);
    return nb::str(out.c_str(), out.size());
}

// ---- the mask-length check -----------------------------------------------------------------
// A row mask given to any tree kind has one flag per row it selects from.
inline void require_mask_length(nb::handle mask, Py_ssize_t rows) { ql::require_length(mask, rows, "mask"); }

// The rows of a mask tree's table x (or y), without making a table the tree
// left to be made on first use.
inline Py_ssize_t table_length(nb::handle tree, bool y) {
    nb::object table = nb::getattr(tree, y ? "_y_table" : "_x_table", nb::none());
    if (table.is_none()) {
        nb::object n = nb::getattr(tree, y ? "_y_length" : "_x_length", nb::none());
        if (!n.is_none()) return ql::as_integer<Py_ssize_t>(n);
        table = tree.attr(y ? "y" : "x");
    }
    return ql::as_integer<Py_ssize_t>(table.attr("shape")[0]);
}

// A mask tree's node mask (x_mask, or y_mask when `y`) against the tree's
// table; an empty mask selects no row.
inline void require_node_mask(nb::handle tree, nb::handle anode, bool y) {
    nb::object mask = anode.attr(y ? "y_mask" : "x_mask");
    const Py_ssize_t given = PyObject_Length(mask.ptr());
    if (given < 0) PyErr_Clear();
    else if (given > 0)
        require_mask_length(mask, table_length(tree, y));
}

// The first place of each name of a list of column labels (a dict), kept
// for the lists looked up last; a null object where the list's own index()
// must answer (a repeated or unhashable name, not a list).
nb::object column_places_of(nb::handle columns);

// `name in names`; a long list of names (a wide table's numeric columns,
// asked once per split) through its places.
inline bool among(nb::handle names, nb::handle name) {
    if (PyList_CheckExact(names.ptr()) && PyList_GET_SIZE(names.ptr()) >= 32) {
        nb::object at = column_places_of(names);
        if (at.is_valid()) {
            const int r = PyDict_Contains(at.ptr(), name.ptr());
            if (r >= 0) return r == 1;
            PyErr_Clear();  // an unhashable name: the list answers
        }
    }
    return ql::contains(names, name);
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
    if (!among(self.attr("num_dtypes"), afeature)) return quoted(text);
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

// A node's two children, whether its split was continuous (rows without a
// value then belong to neither child) and the split column.
struct Children {
    nb::object left, right, column;
    bool continuous = false;
};

// Growth of the mask and dataset trees, without recursion: depth first from
// the root, left child first. Each node taken is made ready (`ready`: the mask
// tree scores it there), asked stop_split, then find_best_split; `split(node,
// best, logger, dbg)` makes its two children, or none when the split column
// is of neither kind.
// Without a depth limit, a child that keeps every row of its parent would
// be searched on the same rows again and split the same way for ever (a
// subclass whose split columns disagree with the frame's can choose such a
// split): that split is not made. Under a depth limit the chain stops at the
// limit, as it always did.
inline bool without_depth_limit(nb::handle self) {
    nb::object limit = nb::getattr(self, "max_depth", nb::none());
    const int positive = PyObject_RichCompareBool(limit.ptr(), nb::int_(0).ptr(), Py_GT);
    if (positive < 0) PyErr_Clear();  // a limit that is no number: left to the tree's own stop rule
    return positive == 0;
}
inline bool keeps_every_row(nb::handle node, const Children &made) {
    nb::object rows = node.attr("number_of_samples");
    return made.left.attr("number_of_samples").equal(rows) || made.right.attr("number_of_samples").equal(rows);
}

// `done(node)` is told when growth has finished with a node (split or not):
// what only its own search read of it may go then.
template <typename Ready, typename Split, typename Done = void (*)(nb::handle)>
void grow_nodes(nb::handle self, nb::list nodes, nb::handle root, Ready &&ready, Split &&split,
                Done &&done = [](nb::handle) {}) {
    NodeIndex index{{root.ptr(), 0}};
    std::vector<nb::object> stack{nb::borrow(root)};
    nb::object logger = self.attr("logger");
    const bool dbg = debug_enabled(logger);
    const bool unbounded = without_depth_limit(self);
    while (!stack.empty()) {
        nb::object node = stack.back();
        stack.pop_back();
        struct Finished {
            Done &done;
            nb::handle node;
            ~Finished() { done(node); }
        } finished{done, node};
        ready(node);
        if (ql::truth(self.attr("stop_split")(node))) continue;
        if (dbg) log_expanding(logger, node.attr("segment_name"), node.attr("number_of_samples"), node.attr("score"));
        nb::object best = self.attr("find_best_split")(node);
        if (best.is_none()) continue;
        std::optional<Children> made = split(node, best, logger, dbg);
        if (!made) continue;
        if (unbounded && keeps_every_row(node, *made)) continue;
        attach_children(nodes, index, node, made->left, made->right);
        if (made->continuous)
            note_lost_rows(logger, node.attr("number_of_samples"), made->left, made->right, node.attr("segment_name"),
                           made->column);
        stack.push_back(made->right);
        stack.push_back(made->left);
    }
}

// The same growth a depth at a time, for a back end that answers a whole
// depth's questions in one query: every node of a depth is asked stop_split,
// `best_of(open)` finds the best split of each node left open at once (None:
// no split), and `split` makes the children as above. The nodes are then
// listed, and the lost rows told, in the order grow_nodes takes them, so
// the tree is the one grow_nodes grows. No node is made ready (the kinds
// that grow this way score a child from its parent's split).
template <typename BestOf, typename Split>
void grow_by_depth(nb::handle self, nb::list nodes, nb::handle root, BestOf &&best_of, Split &&split) {
    nb::object logger = self.attr("logger");
    const bool dbg = debug_enabled(logger);
    const bool unbounded = without_depth_limit(self);
    std::unordered_map<PyObject *, Children> made_of;
    std::vector<nb::object> depth{nb::borrow(root)};
    while (!depth.empty()) {
        std::vector<nb::object> open, next;
        for (const nb::object &node : depth)
            if (!ql::truth(self.attr("stop_split")(node))) open.push_back(node);
        if (open.empty()) break;
        std::vector<nb::object> bests = best_of(open);
        for (size_t i = 0; i < open.size(); ++i) {
            if (bests[i].is_none()) continue;
            std::optional<Children> made = split(open[i], bests[i], logger, dbg);
            if (!made) continue;
            if (unbounded && keeps_every_row(open[i], *made)) continue;
            next.push_back(made->left);
            next.push_back(made->right);
            made_of.emplace(open[i].ptr(), std::move(*made));
        }
        depth = std::move(next);
    }
    NodeIndex index{{root.ptr(), 0}};
    std::vector<nb::object> stack{nb::borrow(root)};
    while (!stack.empty()) {
        nb::object node = stack.back();
        stack.pop_back();
        auto found = made_of.find(node.ptr());
        if (found == made_of.end()) continue;
        const Children &made = found->second;
        attach_children(nodes, index, node, made.left, made.right);
        if (made.continuous)
            note_lost_rows(logger, node.attr("number_of_samples"), made.left, made.right, node.attr("segment_name"),
                           made.column);
        stack.push_back(made.right);
        stack.push_back(made.left);
    }
}

inline nb::str join_rule(nb::handle parent, nb::handle clause) {
    if (!parent.is_none() && ql::truth(parent)) return nb::str("{} and {}").format(parent, clause);
    return ql::checked<nb::str>(ql::to_str(clause), "value");
}

inline nb::object and_splitter() {
    return engine_refs.re().attr("compile")(R"re(\s*and\s*(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$))re");
}
inline nb::object whitespace_splitter() {
    return engine_refs.re().attr("compile")(R"re(\s+(?=(?:[^"]*"[^"]*")*[^"]*$)(?=(?:[^`]*`[^`]*`)*[^`]*$))re");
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

inline nb::object pandas_isna(nb::handle v) { return engine_refs.pd().attr("isna")(v); }

// ---- reading a rule back and simplifying it --------------------------------------------------
//
// A rule is read with the writer's own grammar, never by counting quote
// characters: a backticked name runs to its closing backtick (a doubled one
// is part of the name, and so is any quote), a double-quoted literal to its
// closing quote (a backslash escapes the next character). Outside both, blanks
// cut tokens and the bare word "and" cuts clauses.
inline std::vector<std::vector<std::string>> rule_statements(const std::string &rule) {
    std::vector<std::vector<std::string>> out(1);
    std::string cur;
    bool have = false, in_name = false, in_literal = false;
    auto flush = [&]() {
        if (!have) return;
        if (cur == "and") out.emplace_back();
        else out.back().push_back(cur);
        cur.clear();
        have = false;
    };
    for (size_t i = 0; i < rule.size(); ++i) {
        const char c = rule[i];
        if (in_name) {
            cur += c;
            if (c == '`') {
                if (i + 1 < rule.size() && rule[i + 1] == '`') cur += rule[++i];
                else in_name = false;
            }
        } else if (in_literal) {
            cur += c;
            if (c == '\\' && i + 1 < rule.size()) cur += rule[++i];
            else if (c == '"') in_literal = false;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            flush();
        } else {
            cur += c;
            have = true;
            if (c == '`') in_name = true;
            else if (c == '"') in_literal = true;
        }
    }
    flush();
    return out;
}

// float(token) for a rule's value token; the interpreter's own reading of
// anything its parser of plain numbers does not take (blanks, underscores).
inline double token_float(const std::string &token) {
    char *end = nullptr;
    const double x = PyOS_string_to_double(token.c_str(), &end, nullptr);
    if (!(x == -1.0 && PyErr_Occurred()) && end == token.c_str() + token.size()) return x;
    PyErr_Clear();
    return ql::to_double(ql::builtin("float")(nb::str(token.c_str(), token.size())));
}

// str() of a float.
inline std::string float_text(double x) {
    char *text = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!text) throw nb::python_error();
    std::string out(text);
    PyMem_Free(text);
    return out;
}

// A list of value tokens as the writer writes them, in brackets.
inline std::string list_text(const std::vector<std::string> &elements) {
    std::string out = "[";
    for (size_t i = 0; i < elements.size(); ++i) out += (i ? ", " : "") + elements[i];
    return out + "]";
}

// One merged condition per column: bounds of a continuous column become one
// range, exclusions of a categorical column one list (or the categories that
// remain, when the tree knows them). Columns come out in sorted token order.
// The values are the tokens as the tree wrote them, so the simplified rule
// selects what the rule it came from selects, whatever the data holds. A
// clause that compares a column with itself is the test for a missing value
// ("c != c" holds on the missing rows, "c == c" on the others).
//
// A categorical column with neither "==" nor "!=" clauses adds nothing on a
// mask tree and is an IndexError on a dataset tree (`dataset_kind`).
inline nb::str simplify_rule(nb::handle self, nb::str rule, nb::handle categorical, nb::handle continuous,
                             bool dataset_kind) {
    const auto statements = rule_statements(nb::cast<std::string>(rule));
    std::vector<std::string> columns;
    for (const auto &s : statements)
        if (!s.empty()) columns.push_back(s[0]);
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    const std::shared_ptr<const TokenSet> cat_kept = label_tokens(categorical), cont_kept = label_tokens(continuous);
    const TokenSet &cat_tokens = *cat_kept, &cont_tokens = *cont_kept;
    nb::object cat_sets = self.attr("cat_sets");
    // F's statements with `symbol`, their value tokens in rule order.
    auto matching = [&](const std::string &f, const char *symbol) {
        std::vector<std::string> out;
        for (const auto &s : statements) {
            if (s.empty() || s[0] != f) continue;
            if (s.size() < 3) throw nb::index_error("list index out of range");
            if (s[1] == symbol) out.push_back(s[2]);
        }
        return out;
    };
    std::vector<std::string> parts;
    for (const std::string &c : columns) {
        if (cat_tokens.count(c)) {
            const std::string is_missing = c + " != " + c, is_present = c + " == " + c;
            // the first equality in rule order: a value, or the missing value
            std::string equality;
            for (const auto &s : statements) {
                if (s.empty() || s[0] != c) continue;
                if (s.size() < 3) throw nb::index_error("list index out of range");
                if (s[1] == "==" && s[2] != c) equality = c + "  == " + s[2];
                else if (s[1] == "!=" && s[2] == c) equality = is_missing;
                else continue;
                break;
            }
            std::vector<std::string> neq;
            bool present = false;
            for (std::string &t : matching(c, "!="))
                if (t != c) neq.push_back(std::move(t));
            for (const std::string &t : matching(c, "==")) present |= t == c;
            std::sort(neq.begin(), neq.end());
            neq.erase(std::unique(neq.begin(), neq.end()), neq.end());
            std::string condition = equality;
            if (condition.empty()) {
                if (neq.size() > 1) condition = "not " + c + " in " + list_text(neq);
                else if (neq.size() == 1) condition = c + " != " + neq[0];
                else if (present) condition = is_present;
                else if (dataset_kind) throw nb::index_error("list index out of range");
                // A quoted exclusion never equals the plain text of the category it
                // names, so reducing by the known categories would keep the excluded
                // value and could turn "!= A" into "== A": only bare exclusions
                // (numbers) are reduced.
                bool quoted_exclusion = false;
                for (const std::string &t : neq) quoted_exclusion |= !t.empty() && t.front() == '"';
                nb::str name(name_of_token(c).c_str());
                if (!neq.empty() && !quoted_exclusion && ql::contains(cat_sets, name)) {
                    std::vector<std::string> rest;
                    bool missing_rest = false;
                    for (nb::handle v : cat_sets[name]) {
                        if (missing_scalar(v)) {
                            missing_rest |= !present;
                            continue;
                        }
                        std::string t = nb::cast<std::string>(ql::to_str(v));
                        if (!std::binary_search(neq.begin(), neq.end(), t)) rest.push_back(std::move(t));
                    }
                    std::sort(rest.begin(), rest.end());
                    rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
                    const size_t remaining = rest.size() + (missing_rest ? 1 : 0);
                    if (remaining == 1) condition = missing_rest ? is_missing : c + " == " + rest[0];
                    else if (!missing_rest && rest.size() < neq.size()) condition = c + " in " + list_text(rest);
                    else if (present) condition += " and " + is_present;
                } else if (present && !neq.empty()) {
                    condition += " and " + is_present;
                }
            }
            if (!condition.empty()) parts.push_back(condition);
        }
        if (cont_tokens.count(c)) {
            // float() of each bound, the least upper and the greatest lower
            // one as min() and max() pick them (the first, unless a later
            // one is below or above it), written as str() writes it
            auto bound = [&](const char *symbol, bool least) -> std::string {
                std::optional<double> best;
                for (const std::string &v : matching(c, symbol)) {
                    const double x = token_float(v);
                    if (!best || (least ? x < *best : x > *best)) best = x;
                }
                return best ? float_text(*best) : std::string();
            };
            const std::string up = bound("<=", true), lo = bound(">", false);
            if (!up.empty() && !lo.empty()) parts.push_back(lo + " < " + c + " <= " + up);
            else if (!up.empty()) parts.push_back(c + " <= " + up);
            else if (!lo.empty()) parts.push_back(c + " > " + lo);
        }
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " and " : "") + parts[i];
    return nb::str(out.c_str(), out.size());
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


// ==== scored variants ====


// How the two side scores of a split make one score. Both sides count when
// both reach `min_samples` or neither does; then a missing side gives way,
// and the right side wins only when it compares strictly better (so ties and
// NaN keep the left). Otherwise the side with enough rows counts alone.
inline nb::object choose_side(nb::handle left, nb::handle right, long long nl, long long nr, long long m,
                              bool larger) {
    const bool both = (nl >= m && nr >= m) || (nl < m && nr < m);
    if (both) {
        if (left.is_none()) return nb::borrow(right);
        if (right.is_none()) return nb::borrow(left);
        return compare(right, left, larger ? Py_GT : Py_LT) ? nb::borrow(right) : nb::borrow(left);
    }
    return nl >= m ? nb::borrow(left) : nb::borrow(right);
}

inline long long min_samples_of(nb::handle self) { return ql::to_long(self.attr("min_samples")); }

// The rows of the right-hand child: the negation of the left test, except
// that a "<=" split's right child is "> value", which no missing value
// passes. Scoring those rows keeps a side's score on exactly the rows its
// child node and segment describe.
inline nb::object right_flags(nb::handle values, nb::handle left, nb::handle split_symbol) {
    nb::object np = quor::trees::np();
    nb::object right = np.attr("logical_not")(left);
    if (nb::cast<std::string>(ql::to_str(split_symbol)) == "<=")
        right = np.attr("logical_and")(right, np.attr("logical_not")(pandas_isna(values)));
    return right;
}

inline long long count_true(nb::handle flags) {
    return ql::to_long(np().attr("count_nonzero")(flags));
}

// Concatenation of the pieces' text forms (str()).
inline nb::str cat(std::initializer_list<nb::handle> pieces) {
    std::string out;
    for (nb::handle p : pieces) out += nb::cast<std::string>(ql::to_str(p));
    return nb::str(out.c_str(), out.size());
}

inline void log_debug(nb::handle self, const nb::str &text) { self.attr("logger").attr("debug")(text); }

inline bool debugging(nb::handle self) { return debug_enabled(self.attr("logger")); }

// The three debug records of a scored candidate: the side sizes, then each
// side's score ("Score for feature F where ..." when `feature` is given,
// "Score where ..." otherwise; the right one leaves its parenthesis open).
inline void log_split_scores(nb::handle self, nb::handle feature, nb::handle split_feature, nb::handle split_symbol,
                             nb::handle split_value, long long nl, long long nr, nb::handle left, nb::handle right,
                             const char *members_not) {
    if (!debugging(self)) return;
    nb::str sp(" ");
    log_debug(self, cat({split_feature, sp, split_symbol, sp, split_value, nb::str(" = "), nb::int_(nl), nb::str(members_not),
                     split_feature, sp, split_symbol, sp, split_value, nb::str(" = "), nb::int_(nr),
                     nb::str(" members")}));
    nb::str head = feature.is_none() ? nb::str("Score where ") : cat({nb::str("Score for feature "), feature, nb::str(" where ")});
    nb::str head_not =
        feature.is_none() ? nb::str("Score where not (") : cat({nb::str("Score for feature "), feature, nb::str(" where not (")});
    log_debug(self, cat({head, split_feature, sp, split_symbol, sp, split_value, nb::str(" is "), left}));
    log_debug(self, cat({head_not, split_feature, sp, split_symbol, sp, split_value, nb::str(" is "), right}));
}

// The keywords every variant hands the data-frame base.
inline nb::dict frame_base_kwargs(nb::handle x, nb::handle y, nb::handle continuous, nb::handle categorical,
                                  nb::handle threshold, nb::handle min_samples, nb::handle max_depth) {
    nb::dict kw;
    kw["x"] = x, kw["y"] = y, kw["continuous"] = continuous, kw["categorical"] = categorical;
    kw["threshold"] = threshold, kw["min_samples"] = min_samples, kw["max_depth"] = max_depth;
    return kw;
}

// The callers name the depth limit max_tree_depth; it bounds the tree when
// max_depth itself sets no limit.
inline void apply_max_tree_depth(nb::handle self, nb::handle config) {
    if (!ql::contains(config, "max_tree_depth")) return;
    nb::object limit = config[nb::str("max_tree_depth")];
    if (limit.is_none() || PyBool_Check(limit.ptr()) || !PyNumber_Check(limit.ptr())) return;
    if (compare(self.attr("max_depth"), nb::int_(0), Py_GT)) return;
    if (compare(limit, nb::int_(0), Py_GT)) self.attr("max_depth") = limit;
}

// super(cls, self).name
inline nb::object super_attr(nb::handle cls, nb::handle self, const char *name) {
    return ql::builtin("super")(cls, self).attr(name);
}

// True when `self`'s class still uses `owner`'s own definition of `name`
// (the raw class-dictionary entries are compared, so static methods count).
inline bool own_method(nb::handle self, nb::handle owner, const char *name) {
    // The interpreter's own lookup through the classes in order answers at
    // once, unless the entry it finds is None (which the walk below passes).
    if (PyType_Check(owner.ptr())) {
        nb::str key(name);
        PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), key.ptr());
        if (found && found != Py_None) {
            nb::object dict = nb::steal(PyType_GetDict((PyTypeObject *)owner.ptr()));
            PyObject *theirs = nullptr;
            if (dict.is_valid() && PyDict_GetItemRef(dict.ptr(), key.ptr(), &theirs) >= 0) {
                Py_XDECREF(theirs);  // held by the class dictionary meanwhile
                return found == theirs;
            }
            PyErr_Clear();
        }
    }
    nb::object theirs = ql::checked<nb::dict>(owner.attr("__dict__").attr("copy")(), "copy()").attr("get")(name);
    for (nb::handle cls : nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__mro__")) {
        nb::object entry = ql::checked<nb::dict>(cls.attr("__dict__").attr("copy")(), "copy()").attr("get")(name);
        if (!entry.is_none()) return entry.is(theirs);
    }
    return false;
}

inline nb::object value_of(nb::handle record) { return record.attr("value"); }

// Whether `self`'s class keeps `owner`'s own definition of every hook named.
inline bool keeps_hooks(nb::handle self, nb::handle owner, std::initializer_list<const char *> hooks) {
    for (const char *h : hooks)
        if (!own_method(self, owner, h)) return false;
    return true;
}

// The mask accessors every native scorer reads the node through.
inline bool keeps_accessors(nb::handle self, nb::handle base) {
    return keeps_hooks(self, base, {"get_x_masked_feature", "get_y_masked_feature"});
}

// Whether a variant's native scorer may stand for its hooks: no debug lines
// are wanted (the hooks write them per candidate) and the class keeps the
// variant's own hooks that the scorer reproduces.
inline bool sweepable(nb::handle self, nb::handle owner, std::initializer_list<const char *> hooks) {
    return !debugging(self) && keeps_hooks(self, owner, hooks);
}

// Keyword arguments for a base constructor: the variant's own, then the
// caller's further ones, refusing a name given twice as Python would.
inline void merge_kwargs(nb::dict &kw, const nb::kwargs &kwargs) {
    for (auto [k, v] : kwargs) {
        if (kw.contains(k))
            throw nb::type_error(("QuorBaseDecisionTree.__init__() got multiple values for keyword argument '" +
                                  nb::cast<std::string>(ql::to_str(k)) + "'").c_str());
        kw[k] = v;
    }
}

// ---- settings of a tree kind ------------------------------------------------------------
//
// Each tree kind declares the settings it takes and what each may hold; the
// constructor checks the values given before anything reads them, so a wrong
// setting is refused with its name at construction instead of failing deep
// inside the growth (a text depth). A minimum segment size or a depth of 0 or
// less sets no bound, as the growth reads them. NumPy scalars count as the
// numbers they hold.
enum class Rule {
    MinSamples,    // an int; 0 or less sets no minimum segment size
    MaxDepth,      // an int; 0 or less (the default -1) sets no depth limit
    Count,         // an int >= 1
    Real,          // a real number
    RealOrNone,
    Flag,          // a boolean
    NamesOrNone,   // column names (a list, tuple, set, index or array), or None
};
struct Constraint {
    const char *name;
    Rule rule;
};
using Constraints = std::vector<Constraint>;

inline const char *rule_text(Rule rule) {
    switch (rule) {
    case Rule::MinSamples: return "an int";
    case Rule::MaxDepth: return "an int";
    case Rule::Count: return "an int in the range [1, inf)";
    case Rule::Real: return "a real number";
    case Rule::RealOrNone: return "a real number or None";
    case Rule::Flag: return "an instance of 'bool' or 'numpy.bool_'";
    case Rule::NamesOrNone: return "an array-like of column names or None";
    }
    return "";
}

inline bool numpy_kind(nb::handle value, const char *kind) {
    nb::object np_mod = nb::module_::import_("sys").attr("modules").attr("get")("numpy");
    return !np_mod.is_none() && nb::isinstance(value, np_mod.attr(kind));
}

inline bool integer_value(nb::handle v) {
    return (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || numpy_kind(v, "integer");
}

inline bool real_value(nb::handle v) {
    return integer_value(v) || PyFloat_Check(v.ptr()) || numpy_kind(v, "floating");
}

inline bool at_least(nb::handle v, long long low) { return integer_value(v) && ql::to_long(nb::int_(v)) >= low; }

inline bool satisfies(Rule rule, nb::handle v) {
    switch (rule) {
    case Rule::MinSamples:
    case Rule::MaxDepth: return integer_value(v);
    case Rule::Count: return at_least(v, 1);
    case Rule::Real: return real_value(v);
    case Rule::RealOrNone: return v.is_none() || real_value(v);
    case Rule::Flag: return PyBool_Check(v.ptr()) || numpy_kind(v, "bool_");
    case Rule::NamesOrNone:
        return v.is_none() || (!PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr()) &&
                               PyObject_HasAttrString(v.ptr(), "__iter__"));
    }
    return false;
}

// The value as the refusal shows it: short values as written, anything long
// (a frame given by mistake) by its type alone, so no data reaches the text.
inline std::string shown_value(nb::handle v) {
    std::string text = nb::cast<std::string>(nb::repr(v));
    if (text.size() <= 80 && text.find('\n') == std::string::npos) return text;
    return "an object of type " + nb::cast<std::string>(nb::str(nb::handle((PyObject *)Py_TYPE(v.ptr())).attr("__name__")));
}

// The kind's table as its class shows it: setting -> what it may hold.
inline nb::dict constraints_table(const Constraints &table) {
    nb::dict out;
    for (const Constraint &c : table) out[c.name] = nb::str(rule_text(c.rule));
    return out;
}

// Checks the settings of `table` found in `given` (and in `more`); the first
// value that breaks its rule is refused with the parameter, the tree kind, the
// rule and the value.
inline void check_parameters(nb::handle self, const Constraints &table, nb::dict given,
                             std::initializer_list<std::pair<const char *, nb::handle>> more = {}) {
    auto check = [&](const Constraint &c, nb::handle value) {
        if (satisfies(c.rule, value)) return;
        std::string kind = nb::cast<std::string>(nb::str(nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__")));
        throw nb::value_error(("The '" + std::string(c.name) + "' parameter of " + kind + " must be " +
                               rule_text(c.rule) + ". Got " + shown_value(value) + " instead.")
                                  .c_str());
    };
    for (const Constraint &c : table) {
        if (ql::contains(given, c.name)) {
            check(c, given[c.name]);
            continue;
        }
        for (auto &[name, value] : more)
            if (std::string_view(name) == c.name) check(c, value);
    }
}

// A variant's constructor: the base constructor (reached as super() of `cls`)
// with the variant's keywords and the caller's further ones; with
// `depth_from_config` the callers' max_tree_depth in the tree's config then
// bounds the tree.
inline void init_base(nb::handle cls, nb::handle self, nb::dict kw, const nb::kwargs &kwargs, bool depth_from_config) {
    merge_kwargs(kw, kwargs);
    super_attr(cls, self, "__init__")(**kw);
    if (depth_from_config) apply_max_tree_depth(self, self.attr("config"));
}

// The caller's further keywords, kept as the tree's `kwargs` (they go to the
// measure), where max_tree_depth may also be given.
inline void keep_kwargs(nb::handle self, const nb::kwargs &kwargs) {
    nb::dict own;
    for (auto [k, v] : kwargs) own[k] = v;
    self.attr("kwargs") = own;
    apply_max_tree_depth(self, own);
}

// The keywords of a scored data-frame variant for the base.
inline nb::dict scored_frame_kwargs(nb::handle x, nb::handle y, nb::handle continuous, nb::handle categorical,
                                    nb::handle threshold, nb::handle min_samples, nb::handle max_depth,
                                    nb::handle maximize, nb::handle find_most_granular, nb::handle split_on_features) {
    nb::dict kw = frame_base_kwargs(x, y, continuous, categorical, threshold, min_samples, max_depth);
    kw["maximize"] = maximize, kw["find_most_granular"] = find_most_granular;
    kw["split_on_features"] = split_on_features;
    return kw;
}

// The left and right conditions of a candidate, each the node's condition
// and the clause its child will carry.
inline std::pair<nb::str, nb::str> side_conditions(nb::handle anode, nb::handle split_feature, nb::handle split_value,
                                            nb::handle split_symbol) {
    std::string symbol = nb::cast<std::string>(ql::to_str(split_symbol));
    const char *complement = symbol == "==" ? "!=" : symbol == "<=" ? ">" : symbol == "!=" ? "==" : "<=";
    const bool spark = spark_conditions(anode.attr("x_dataset"));
    nb::str lhs = condition_clause(split_feature, symbol.c_str(), split_value, spark);
    nb::str rhs = condition_clause(split_feature, complement, split_value, spark);
    nb::object parent = anode.attr("x_mask");
    if (parent.is_none()) parent = nb::str("");
    return {join_rule(parent, lhs), join_rule(parent, rhs)};
}

// One candidate of a dataset tree: both sides counted on their own
// conditions, and scored by score_condition unless a side is too small to
// count beside a large one.
inline nb::tuple dataset_score_split(nb::handle self, nb::handle anode, nb::handle split_value,
                                     nb::handle split_feature, nb::handle split_symbol, bool filter_texts) {
    auto [full_lhs, full_rhs] = side_conditions(anode, split_feature, split_value, split_symbol);
    nb::object ds = anode.attr("x_dataset"), segment = self.attr("dataset_segment");
    const long long nl = ql::to_long(ds.attr("filter_count")(full_lhs, segment));
    const long long nr = ql::to_long(ds.attr("filter_count")(full_rhs, segment));
    nb::object counts = nb::make_tuple(nl, nr);
    if (nl < 2 || nr < 2) return nb::make_tuple(counts, nb::none(), nb::make_tuple(nb::none(), nb::none()), nb::none());
    const bool dbg = debugging(self);
    nb::str sp(" ");
    if (dbg)
        log_debug(self, cat({split_feature, sp, split_symbol, sp, split_value, nb::str(" = "), nb::int_(nl),
                         nb::str(" members not "), split_feature, sp, split_symbol, sp, split_value, nb::str(" = "),
                         nb::int_(nr), nb::str(" members")}));
    const long long m = min_samples_of(self);
    nb::object left = nb::none(), right = nb::none();
    const bool both = (nl >= m && nr >= m) || (nl < m && nr < m);
    if (both || nl >= m) {
        left = self.attr("score_condition")(full_lhs);
        if (dbg) {
            log_debug(self, cat({nb::str("Score where "), split_feature, sp, split_symbol, sp, split_value, nb::str(" is "), left}));
            if (filter_texts) log_debug(self, cat({nb::str("Filter = "), full_lhs}));
        }
    }
    if (both || nl < m) {
        right = self.attr("score_condition")(full_rhs);
        if (dbg) {
            log_debug(self, cat({nb::str("Score where not ("), split_feature, sp, split_symbol, sp, split_value,
                             nb::str(filter_texts ? ") is " : " is "), right}));
            if (filter_texts) log_debug(self, cat({nb::str("Filter = "), full_rhs}));
        }
    }
    nb::object score = choose_side(left, right, nl, nr, m, ql::truth(self.attr("maximize")));
    return nb::make_tuple(counts, nb::none(), nb::make_tuple(left, right), score);
}

// A mask kind's scorer, declared on its class: score_split(anode,
// split_feature, split_function, split_value, split_symbol) scores one
// candidate through the hooks; _score_candidates(anode, feature, values,
// candidates, symbol) scores every candidate of a column natively, or answers
// None to have score_split called per candidate.
template <typename F>
void declare_split_hook(ql::Class &c, F &&f) {
    c.method("score_split", std::forward<F>(f), nb::arg("self"), nb::arg("anode"), nb::arg("split_feature"),
             nb::arg("split_function"), nb::arg("split_value"), nb::arg("split_symbol"));
}
template <typename F>
void declare_candidate_scorer(ql::Class &c, F &&f) {
    c.method("_score_candidates", std::forward<F>(f), nb::arg("self"), nb::arg("anode"), nb::arg("feature"),
             nb::arg("values"), nb::arg("candidates"), nb::arg("symbol"));
}

// The scorer of a dataset kind: a node and both sides of every candidate are
// conditions that the kind's score_condition scores (`filter_texts`: the
// debug lines show the conditions too).
inline void declare_condition_scorer(ql::Class &c, bool filter_texts) {
    c.method("calculate_score",
             [](nb::handle self, nb::handle anode) { return self.attr("score_condition")(anode.attr("x_mask")); },
             nb::arg("self"), nb::arg("anode"), docs::kConditionScore);
    auto split = filter_texts ? +[](nb::handle self, nb::handle anode, nb::handle value, nb::handle feature,
                                    nb::handle symbol) { return dataset_score_split(self, anode, value, feature, symbol, true); }
                              : +[](nb::handle self, nb::handle anode, nb::handle value, nb::handle feature,
                                    nb::handle symbol) { return dataset_score_split(self, anode, value, feature, symbol, false); };
    c.method("score_split", split, nb::arg("self"), nb::arg("anode"), nb::arg("split_value"),
             nb::arg("split_feature"), nb::arg("split_symbol"), docs::kConditionSplit);
}

// ---- candidate sweeps ----------------------------------------------------------------------

// A contiguous buffer of an object, released with it; `ok` when the object
// exports one with the flags asked. `one_format` names the one-letter
// format of a 1-d buffer ("d" for float64, "?" for bool ...), or is 0.
struct Buffer {
    Py_buffer view{};
    bool ok = false;  // the view may be read (a narrower reader may refuse a view it holds)
    Buffer(nb::handle obj, int flags) {
        ok = held_ = PyObject_GetBuffer(obj.ptr(), &view, flags) == 0;
        if (!ok) PyErr_Clear();
    }
    ~Buffer() {
        // released whenever it was taken: the view holds a reference to its array
        if (held_) PyBuffer_Release(&view);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    char one_format() const {
        return ok && view.ndim == 1 && view.format && view.format[0] && !view.format[1] ? view.format[0] : 0;
    }
    size_t size() const { return ok ? size_t(view.shape[0]) : 0; }

private:
    bool held_ = false;
};

// A contiguous 1-d NumPy array of plain numbers (native byte order, not
// half precision) read straight from its buffer, each value converted as
// astype(float64) converts it; false, with nothing read, for anything else.
template <typename T>
void widen(const void *from, size_t n, std::vector<double> &out) {
    const T *v = static_cast<const T *>(from);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = double(v[i]);
}
inline bool buffer_doubles(nb::handle arr, std::vector<double> &out) {
    if (!PyObject_CheckBuffer(arr.ptr()) || !nb::isinstance(arr, np().attr("ndarray"))) return false;
    const Buffer b(arr, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    const size_t n = b.size();
    const void *at = b.view.buf;
    switch (b.one_format()) {
    case 'd': out.assign(static_cast<const double *>(at), static_cast<const double *>(at) + n); return true;
    case 'f': widen<float>(at, n, out); return true;
    case '?': widen<bool>(at, n, out); return true;
    case 'b': widen<signed char>(at, n, out); return true;
    case 'B': widen<unsigned char>(at, n, out); return true;
    case 'h': widen<short>(at, n, out); return true;
    case 'H': widen<unsigned short>(at, n, out); return true;
    case 'i': widen<int>(at, n, out); return true;
    case 'I': widen<unsigned int>(at, n, out); return true;
    case 'l': widen<long>(at, n, out); return true;
    case 'L': widen<unsigned long>(at, n, out); return true;
    case 'q': widen<long long>(at, n, out); return true;
    case 'Q': widen<unsigned long long>(at, n, out); return true;
    default: return false;
    }
}

// Reads a numeric column natively as doubles; false for anything else.
inline bool as_doubles(nb::handle arr, std::vector<double> &out) {
    if (buffer_doubles(arr, out)) return true;
    nb::object a = np().attr("asarray")(arr);
    std::string kind = nb::cast<std::string>(a.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u" && kind != "b") return false;
    if (ql::as_integer<int>(a.attr("ndim")) != 1) return false;
    nb::object c = np().attr("ascontiguousarray")(a.attr("astype")(np().attr("float64")));
    ql::Column col = ql::column(c);
    const double *d = static_cast<const double *>(col.data());
    out.assign(d, d + col.size());
    return true;
}

// The candidate buckets of one column, swept without the interpreter lock
// from ql::kNoGilRows rows on.
inline Sides sweep_values(const std::vector<double> &col, const std::vector<double> &cand, bool continuous) {
    ql::NoGilFor nogil(col.size());
    return quor::kernels::sweep_values(col, cand, continuous);
}

// A contiguous 1-d float64 array's values in place, held while the view is.
struct FloatView : Buffer {
    explicit FloatView(nb::handle arr)
        : Buffer(nb::isinstance(arr, np().attr("ndarray")) ? arr : nb::handle(Py_None), PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) {
        ok = ok && one_format() == 'd';
    }
    const double *data() const { return static_cast<const double *>(view.buf); }
};

inline Sides sweep_sides(nb::handle column, nb::handle values, bool continuous) {
    std::vector<double> col, cand;
    FloatView in_place(column);  // swept without a copy
    if (!in_place.ok && !as_doubles(column, col)) return Sides{};
    if (!as_doubles(values, cand)) return Sides{};
    if (!in_place.ok) return sweep_values(col, cand, continuous);
    ql::NoGilFor nogil(in_place.size());
    return quor::kernels::sweep_values(in_place.data(), in_place.size(), cand, continuous);
}

// The cells of a one-dimensional object array as a fast sequence, or a null
// object for any other array.
inline nb::object object_cells(nb::handle arr) {
    nb::object a = np().attr("asarray")(arr);
    if (nb::cast<std::string>(a.attr("dtype").attr("kind")) != "O" || ql::as_integer<int>(a.attr("ndim")) != 1)
        return nb::object();
    nb::object cells = nb::steal(PySequence_Fast(a.attr("tolist")().ptr(), "a column"));
    if (!cells.is_valid()) throw nb::python_error();
    return cells;
}

// The cells of a one-dimensional object array as doubles, each read by
// `cell(item, value)` (false refuses the column); false for any other array.
template <typename Cell>
inline bool object_doubles(nb::handle arr, std::vector<double> &out, Cell &&cell) {
    nb::object cells = object_cells(arr);
    if (!cells.is_valid()) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(cells.ptr());
    PyObject **item = PySequence_Fast_ITEMS(cells.ptr());
    out.resize(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!cell(item[i], out[size_t(i)])) return false;
    return true;
}

// Reads a column as doubles: numeric arrays natively, object arrays cell by
// cell when every cell is a number (None is a missing value when
// `none_missing`, otherwise it refuses the column, as comparisons would).
inline bool read_numbers(nb::handle arr, std::vector<double> &out, bool none_missing) {
    if (as_doubles(arr, out)) return true;
    return object_doubles(arr, out, [none_missing](PyObject *v, double &d) {
        if (v == Py_None) {
            d = std::nan("");
            return none_missing;
        }
        if (PyFloat_Check(v)) {
            d = PyFloat_AS_DOUBLE(v);
            return true;
        }
        if (!PyLong_Check(v)) return false;
        d = PyLong_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    });
}

// The sides of every candidate for any column: numbers as sweep_sides reads
// them, object cells that are all numbers, or, for "==", equality through
// the interpreter's hashing (a value equal to a candidate hashes alike; a NaN
// candidate equals nothing). Not ok for unhashable cells.
inline Sides sweep_any(nb::handle column, nb::handle values, bool continuous) {
    Sides s = sweep_sides(column, values, continuous);
    if (s.ok) return s;
    std::vector<double> col, cand;
    if (read_numbers(column, col, false) && read_numbers(values, cand, false))
        return sweep_values(col, cand, continuous);
    if (continuous) return s;
    nb::dict index;
    Py_ssize_t i = 0;
    for (nb::handle c : values) {
        if (!is_nan(c) && PyDict_SetItem(index.ptr(), c.ptr(), nb::int_(i).ptr()) < 0) {
            PyErr_Clear();
            return s;
        }
        ++i;
    }
    nb::object cells = nb::steal(PySequence_Fast(np().attr("asarray")(column).attr("tolist")().ptr(), "a column"));
    if (!cells.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(cells.ptr());
    PyObject **item = PySequence_Fast_ITEMS(cells.ptr());
    s.bucket.assign(size_t(n), -1);
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject *at = PyDict_GetItemWithError(index.ptr(), item[r]);
        if (at) s.bucket[size_t(r)] = int32_t(PyLong_AsLong(at));
        else if (PyErr_Occurred()) { PyErr_Clear(); s.bucket.clear(); return s; }
    }
    s.candidates = size_t(i);
    s.continuous = false;
    s.ok = true;
    return s;
}

// A shared frame's text column coded once for a search (while the trees of
// a root-cause search share their frames): a code per row, the rank of the
// cell's text among the column's distinct texts, so that a node's distinct
// texts in ascending order are its codes in ascending order; missing cells
// (None, NaN) all take the code `count`. Only columns whose other cells are
// all exact texts are coded: comparing such cells is comparing their codes.
struct TextCodes {
    nb::object column;            // the typed column it codes
    std::vector<int32_t> codes;   // per row
    size_t count = 0;             // distinct texts
    nb::object levels;            // object array: the texts in ascending order, then a NaN
    nb::dict index;               // text -> code
};

// The codes of typed column `typed` of a shared frame, made on first use;
// null when frames are not shared or the column is not texts.
std::shared_ptr<const TextCodes> shared_text_codes(nb::handle typed);

// Whether `value` is a text and its code in `t` (-1: a text no cell holds).
inline bool text_code(const TextCodes &t, nb::handle value, int32_t &code) {
    if (!PyUnicode_CheckExact(value.ptr())) return false;
    PyObject *at = PyDict_GetItemWithError(t.index.ptr(), value.ptr());
    if (!at && PyErr_Occurred()) throw nb::python_error();
    code = at ? int32_t(PyLong_AsLong(at)) : -1;
    return true;
}

// The codes in `t` of `candidates` where the search named them from a coded
// column's codes during the current node search (its distinct texts, NaN
// last): -1 for a text `t` does not hold, t.count for the NaN. Null for any
// other candidates.
const std::vector<int32_t> *named_codes(nb::handle candidates, const TextCodes &t);

// sweep_any's "==" sides of the rows `pos` of a coded column: each row's
// bucket is its text's candidate (the last of equal candidates, as the hashed
// sweep keeps it); a NaN candidate, and a missing cell, match nothing. Not ok
// when a candidate is neither a text nor NaN (its equality is its own).
inline Sides sweep_codes(const TextCodes &t, const Py_ssize_t *pos, size_t n, nb::handle candidates) {
    Sides s;
    std::vector<int32_t> bucket_of(t.count + 1, -1);
    int32_t i = 0;
    if (const std::vector<int32_t> *named = named_codes(candidates, t)) {
        for (int32_t code : *named) {
            if (code >= 0 && size_t(code) < t.count) bucket_of[size_t(code)] = i;
            ++i;
        }
    } else {
        for (nb::handle c : candidates) {
            int32_t code;
            if (text_code(t, c, code)) {
                if (code >= 0) bucket_of[size_t(code)] = i;
            } else if (!is_nan(c)) {
                return s;
            }
            ++i;
        }
    }
    s.bucket.resize(n);
    for (size_t r = 0; r < n; ++r) s.bucket[r] = bucket_of[size_t(t.codes[size_t(pos[r])])];
    s.candidates = size_t(i);
    s.continuous = false;
    s.ok = true;
    return s;
}

// A node's row positions (intp) in a typed column of `rows` rows, held
// while read; false where they are not intp or fall outside the column.
struct NodeRows {
    std::shared_ptr<Buffer> rows;
    const std::ptrdiff_t *pos = nullptr;
    size_t n = 0;
    bool read(nb::handle positions, size_t column_rows) {
        auto b = std::make_unique<Buffer>(positions, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        const char format = b->one_format();
        if ((format != 'l' && format != 'q') || b->view.itemsize != Py_ssize_t(sizeof(std::ptrdiff_t))) return false;
        const auto *at = static_cast<const std::ptrdiff_t *>(b->view.buf);
        const size_t count = b->size();
        for (size_t k = 0; k < count; ++k)
            if (at[k] < 0 || size_t(at[k]) >= column_rows) return false;
        rows = std::move(b), pos = at, n = count;
        return true;
    }
};

// The "==" sides of a text column on either frame from the column's codes,
// where both frames' columns are coded (the trees share their frames), in the
// order of the node's rows; false otherwise.
inline bool coded_sides(nb::handle self, nb::handle anode, nb::handle feature, nb::handle candidates, Sides &sx,
                        Sides &sy) {
    for (bool y : {false, true}) {
        nb::object at = self.attr("_typed_rows")(anode, feature, y);
        if (at.is_none()) return false;
        std::shared_ptr<const TextCodes> t = shared_text_codes(at[0]);
        NodeRows rows;
        if (!t || !rows.read(at[1], t->codes.size())) return false;
        Sides &s = y ? sy : sx;
        s = sweep_codes(*t, rows.pos, rows.n, candidates);
        if (!s.ok) return false;
    }
    return true;
}

inline nb::object score_or_none(const std::optional<double> &v) {
    return v ? nb::object(nb::float_(*v)) : nb::object(nb::none());
}


// ==== standalone issue trees and the EDA tree ====


constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A method of an abstract base: callable (its body is the declared default) and abstract.
inline nb::object abstract(nb::object f) {
    f.attr("__isabstractmethod__") = true;
    return f;
}

// ---- debug lines -----------------------------------------------------------
// The trees write through logging.debug, to the root logger; texts are only
// built when the root logger would keep them.
inline bool debug_on() {
    nb::handle logging = engine_refs.logging();
    return ql::truth(logging.attr("root").attr("isEnabledFor")(logging.attr("DEBUG")));
}

template <typename T>
void piece(std::string &out, const T &v) {
    if constexpr (std::is_convertible_v<const T &, const char *>) out += (const char *)v;
    else if constexpr (std::is_same_v<T, std::string>) out += v;
    else if constexpr (std::is_floating_point_v<T>) out += nb::cast<std::string>(ql::to_str(nb::float_(double(v))));
    else if constexpr (std::is_integral_v<T>) out += std::to_string(v);
    else out += nb::cast<std::string>(ql::to_str(nb::handle(v)));
}

template <typename... P>
void debug(const P &...parts) {
    if (!debug_on()) return;
    std::string s;
    (piece(s, parts), ...);
    engine_refs.logging().attr("debug")(nb::str(s.c_str(), s.size()));
}

// ---- growth ------------------------------------------------------------------
// A node grows its children one at a time, depth first in pre-order, as the
// recursive definition orders them; but a child built during growth does not
// grow its own subtree inside its constructor: it hands its pending children
// to the growth loop already running, so deep trees use no stack.
using Maker = std::function<void()>;

struct Frame {
    nb::object node;
    std::vector<Maker> make;
    size_t next = 0;
};

struct GrowthState {
    std::vector<Frame> *stack = nullptr;
    PyObject *child_class = nullptr;  // set while construct_child makes a node of this class
    PyObject *deferred = nullptr;     // the node that construct_child is making: it joins the loop
    uint64_t id = 0;             // which growth is running (0: none)
};
inline uint64_t next_growth_id() {
    static thread_local uint64_t n = 0;
    return ++n;
}
inline GrowthState &growth_state() {
    static thread_local GrowthState s;
    return s;
}

// Runs `prepare` (which decides the node's children and returns the makers
// that build them, in order) and then builds them.
template <typename Prepare>
void grow(nb::handle self, Prepare &&prepare) {
    GrowthState &g = growth_state();
    const bool deferred = g.stack && g.deferred == self.ptr();
    if (deferred) g.deferred = nullptr;
    Frame f{nb::borrow(self), prepare(), 0};
    if (deferred) {
        if (!f.make.empty()) g.stack->push_back(std::move(f));
        return;
    }
    std::vector<Frame> stack;
    GrowthState saved = g;
    g.stack = &stack;
    g.child_class = g.deferred = nullptr;
    g.id = next_growth_id();
    struct Restore {
        GrowthState &g;
        GrowthState saved;
        ~Restore() { g = saved; }
    } restore{g, saved};
    if (!f.make.empty()) stack.push_back(std::move(f));
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.make.size()) {
            stack.pop_back();
            continue;
        }
        Maker m = top.make[top.next++];  // a copy: building the child may push frames
        m();
    }
}

// cls(**kwargs) for a child: its growth joins the loop. The flag is explicit:
// construct_child names the class it is making, the first node of that class
// to run the base constructor (claim_deferred) is that child, and only that
// node's growth is deferred.
inline nb::object construct_child(nb::handle cls, nb::dict kwargs) {
    GrowthState &g = growth_state();
    struct Reset {
        GrowthState &g;
        PyObject *child_class, *deferred;
        ~Reset() { g.child_class = child_class, g.deferred = deferred; }
    } reset{g, g.child_class, g.deferred};
    g.child_class = cls.ptr();
    g.deferred = nullptr;
    PyObject *r = PyObject_Call(cls.ptr(), nb::tuple().ptr(), kwargs.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Called by the base constructor of every node.
inline void claim_deferred(nb::handle self) {
    GrowthState &g = growth_state();
    if (g.child_class && (PyObject *)Py_TYPE(self.ptr()) == g.child_class) {
        g.deferred = self.ptr();
        g.child_class = nullptr;
    }
}

// ---- declarations -------------------------------------------------------------------
// The parameters of a node constructor: (self, x, y, mask, depth, min_samples,
// max_depth, build, segment_name[, target_continuous], **kwargs).
inline std::vector<ql::Param> init_params(nb::handle empty, bool target_continuous = false) {
    constexpr ql::Kind pk = ql::Kind::PositionalOrKeyword;
    std::vector<ql::Param> p{{"self"}, {"x"}, {"y"}, {"mask", pk, nb::borrow(empty)}, {"depth", pk, nb::int_(0)},
                             {"min_samples", pk, nb::int_(2)}, {"max_depth", pk, nb::int_(-1)},
                             {"build", pk, nb::bool_(true)}, {"segment_name", pk, nb::str("")}};
    if (target_continuous) p.push_back({"target_continuous", pk, nb::bool_(false)});
    p.push_back({"kwargs", ql::Kind::VarKeyword});
    return p;
}

// A method `cls.name` of `module` from a C++ callable with an explicit signature (for **kwargs).
template <typename F, typename... A>
nb::object signed_method(const char *module, const char *cls, const char *name, F &&f, std::vector<ql::Param> params,
                         const A &...annotations) {
    params = ql::typed_params<F>(std::move(params));
    nb::object target = nb::cpp_function(std::forward<F>(f), nb::name(name), annotations...);
    return ql::make_function(target, name, std::string(cls) + "." + name, module, std::move(params));
}

// A method `cls.name` of `module` from a C++ callable with nanobind annotations.
template <typename F, typename... A>
nb::object method_fn(const char *module, const char *cls, const char *name, F &&f, const A &...a) {
    return ql::function(name, std::string(cls) + "." + name, module, std::forward<F>(f), a...);
}

// Pre-order walk from `root` without recursion: `visit(node)` sees each node
// before its children and returns whether to walk into them.
template <typename Visit>
void preorder(nb::handle root, Visit &&visit) {
    std::vector<nb::object> stack{nb::borrow(root)};
    while (!stack.empty()) {
        nb::object node = stack.back();
        stack.pop_back();
        if (!visit(node)) continue;
        nb::list kids = ql::to_list(node.attr("children"));
        for (Py_ssize_t i = Py_ssize_t(nb::len(kids)) - 1; i >= 0; --i) stack.push_back(kids[i]);
    }
}

// ---- nodes ---------------------------------------------------------------------
// The node record both trees share; `split_attr` is the tree's name for the
// chosen split (a list of items, or one value).
inline void init_node(nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth,
                      nb::handle min_samples, nb::handle max_depth, nb::handle segment_name, const char *split_attr,
                      nb::handle split_default) {
    nb::setattr(self, "x", x);
    nb::setattr(self, "y", y);
    claim_deferred(self);
    if (nb::len(mask) != 0) require_mask_length(mask, Py_ssize_t(nb::len(x)));
    nb::object m = nb::len(mask) == 0 ? np().attr("ones")(nb::len(x), nb::arg("dtype") = "bool") : np().attr("array")(mask);
    nb::setattr(self, "mask", m);
    nb::setattr(self, "children", nb::list());
    nb::setattr(self, "score", nb::float_(std::numeric_limits<double>::quiet_NaN()));
    nb::setattr(self, "split_column", nb::none());
    nb::setattr(self, split_attr, split_default);
    nb::setattr(self, "depth", depth);
    nb::setattr(self, "min_samples", min_samples);
    nb::setattr(self, "max_depth", max_depth);
    nb::setattr(self, "number_of_samples", nb::int_(ql::to_long(m.attr("sum")())));
    nb::object columns = x.attr("columns");
    nb::setattr(self, "number_of_features", nb::int_(nb::len(columns)));
    nb::setattr(self, "x_mask", x.attr("iloc")[m]);
    nb::setattr(self, "y_mask", y[m]);
    nb::setattr(self, "segment_name", segment_name);
}

// Logs the expansion of a node and grows it.
inline void expand(nb::handle self, nb::handle segment_name) {
    if (nb::len(segment_name) != 0)
        debug("Expanding node for ", segment_name, " with ", self.attr("number_of_samples"), " samples and score = ",
              self.attr("score"));
    else
        debug("Expanding root with ", self.attr("number_of_samples"), " samples and score = ", self.attr("score"));
    self.attr("build_decision_tree")();
}

// Whether growth stops at a node: too few rows, the depth limit, an infinite score.
inline bool node_stop_split(nb::handle self) {
    const long long min_samples = ql::to_long(self.attr("min_samples"));
    if (min_samples > 0 && ql::to_long(self.attr("number_of_samples")) < min_samples) return true;
    const long long max_depth = ql::to_long(self.attr("max_depth"));
    if (max_depth > 0 && ql::to_long(self.attr("depth")) >= max_depth) return true;
    return ql::to_double(self.attr("score")) == std::numeric_limits<double>::infinity();
}

// The named arguments of a child: the node's own, then every config entry.
inline nb::dict child_kwargs(nb::handle node, nb::handle mask, nb::handle name, bool build) {
    nb::dict kw;
    kw["x"] = node.attr("x");
    kw["y"] = node.attr("y");
    kw["mask"] = mask;
    kw["depth"] = nb::int_(ql::to_long(node.attr("depth")) + 1);
    kw["min_samples"] = node.attr("min_samples");
    kw["max_depth"] = node.attr("max_depth");
    kw["segment_name"] = name;
    kw["build"] = nb::bool_(build);
    for (auto [k, v] : ql::checked<nb::dict>(node.attr("config"), "config")) {
        if (ql::contains(kw, k))
            throw nb::type_error(("got multiple values for keyword argument '" + nb::cast<std::string>(ql::to_str(k)) + "'").c_str());
        kw[k] = v;
    }
    return kw;
}

// The node's find_best_split, checked to be a triple and kept as the
// node's split_column and `split_attr`.
inline std::tuple<nb::object, nb::object, nb::object> take_best_split(nb::handle self, const char *split_attr,
                                                                     const char *shape) {
    nb::object found = self.attr("find_best_split")();
    if (nb::len(found) != 3) throw nb::value_error((std::string("find_best_split must return ") + shape).c_str());
    nb::object score = found[0], col = found[1], item = found[2];
    nb::setattr(self, "split_column", col);
    nb::setattr(self, split_attr, item);
    return {score, col, item};
}

// A node's child: the node's rule and `clause` joined by " and " (the clause
// alone at the root), grown now when it holds min_samples rows, and appended
// to the node's children.
inline void make_child(nb::handle node, nb::handle cls, const std::string &clause, nb::handle mask) {
    std::string rule = nb::cast<std::string>(ql::to_str(node.attr("segment_name")));
    rule = rule.empty() ? clause : rule + " and " + clause;
    nb::str name(rule.c_str(), rule.size());
    debug("Creating split ", rule);
    const bool build = ql::to_long(mask.attr("sum")()) >= ql::to_long(node.attr("min_samples"));
    nb::dict kw = child_kwargs(node, mask, name, build);
    node.attr("children").attr("append")(construct_child(cls, kw));
}


// ---- columns -------------------------------------------------------------------
// A column (or any 1-d values) as float64 with NaN for a missing value:
// numbers are read through the toolkit's column view; anything else is
// converted by NumPy (so a column that is not numeric fails as NumPy fails).
inline std::vector<double> floats(nb::handle values) {
    ql::Column c;
    bool numeric = false;
    try {
        c = ql::column(values);
        numeric = c.kind == ql::ColKind::Float || c.kind == ql::ColKind::Int || c.kind == ql::ColKind::UInt ||
                  c.kind == ql::ColKind::Bool;
    } catch (nb::python_error &) {
    } catch (nb::builtin_exception &) {
    }
    if (numeric) {
        std::vector<double> out(size_t(c.size()), std::numeric_limits<double>::quiet_NaN());
        ql::for_each_present(c, [&](Py_ssize_t i, auto v) { out[size_t(i)] = double(v); });
        return out;
    }
    nb::object arr = np().attr("ascontiguousarray")(values, nb::arg("dtype") = "float64");
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
    const double *p = static_cast<const double *>(view.buf);
    std::vector<double> out(p, p + view.len / Py_ssize_t(sizeof(double)));
    PyBuffer_Release(&view);
    return out;
}

// A boolean mask (any 1-d values) as bytes.
inline std::vector<uint8_t> bools(nb::handle values) {
    nb::object arr = np().attr("ascontiguousarray")(values, nb::arg("dtype") = "bool");
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
    const uint8_t *p = static_cast<const uint8_t *>(view.buf);
    std::vector<uint8_t> out(p, p + view.len);
    PyBuffer_Release(&view);
    return out;
}

inline nb::object bool_array(const std::vector<uint8_t> &m) {
    nb::object arr = np().attr("zeros")(m.size(), nb::arg("dtype") = "bool");
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
    std::copy(m.begin(), m.end(), static_cast<uint8_t *>(view.buf));
    PyBuffer_Release(&view);
    return arr;
}

inline nb::object float_array(const std::vector<double> &v) {
    nb::object arr = np().attr("empty")(v.size(), nb::arg("dtype") = "float64");
    Py_buffer view;
    if (PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) throw nb::python_error();
    std::copy(v.begin(), v.end(), static_cast<double *>(view.buf));
    PyBuffer_Release(&view);
    return arr;
}

// The threshold candidates of a node's continuous column: quantiles of its
// present values min_samples rows apart (at least 1%), or its median; none
// when the column holds one value. With `missing_spoils` a missing value
// gives one NaN candidate, as numpy.quantile over all values does.
struct Cuts {
    std::vector<double> values;  // the column by row, NaN for a missing value
    Sorted sorted;
    std::vector<double> cands;
};
inline std::optional<Cuts> quantile_cuts(nb::handle self, nb::handle label, nb::handle column, bool missing_spoils) {
    debug("Testing split on continuous colummn ", label);
    Cuts c;
    c.values = floats(column);
    {
        ql::NoGilFor nogil(c.values.size());
        c.sorted = sorted_present(c.values);
    }
    if (c.sorted.distinct() <= 1) {
        debug("No split");
        return std::nullopt;
    }
    const double step = quantile_step(ql::to_long(self.attr("min_samples")), ql::to_long(self.attr("number_of_samples")));
    debug("Quantile Step = ", step);
    if (missing_spoils && c.sorted.has_nan) c.cands.push_back(kNaN);
    else c.cands = quantile_candidates(c.sorted.values, step);
    if (c.cands.empty()) c.cands.push_back(median_sorted(c.sorted.values));
    return c;
}

// ---- the split search ------------------------------------------------------------
//
// One search for every tree kind. Column by column of a node, the kind names
// the candidates (its own rule: quantile cuts of the node's values, the
// categories, the dataset's quantiles); its scorer scores all of them at once
// where it can (a native sweep over typed columns when the library owns the
// measure and no hook is replaced), and otherwise the kind's Python-level hook
// scores each one, so an overriding subclass, a measure of the caller's or
// debug logging sees every call. Scores are offered in candidate order, so the
// kind's comparison decides ties as a loop over the candidates would.
//
// A kind is a struct with
//   Py_ssize_t columns();                     the node's columns, by position
//   Column column(SplitColumn &c);            fills c (label, values, candidates)
//   std::optional<Scores> scores(const SplitColumn &c);   every candidate natively, or nothing
//   nb::object hook(const SplitColumn &c, size_t i);      one candidate through the Python hook
//   void offer(const SplitColumn &c, size_t i, nb::object score);
//   void column_done(const SplitColumn &c);   after every column that was not skipped
// A native score may be left invalid (nb::object()): that candidate cannot win
// and is not offered.
//
// A kind may also score the candidates of all the node's columns in one go,
// where a scorer can skip work that no column's best could use (a candidate
// that loses to the best of an earlier column, or of a later one it would
// not replace, need not be scored exactly):
//   bool whole_node();                        whether to ask for the node's columns at once
//   std::vector<std::optional<Scores>> node_scores(const std::vector<SplitColumn> &ready);
// The columns are then all named before any is scored; the scores are still
// offered column by column in order, so the kind's comparison sees the same
// sequence. A column node_scores leaves out is scored as above.
struct SplitColumn {
    Py_ssize_t position = 0;
    nb::object label, values;  // the column's label and the node's values of it
    // A coded text column's values, not made (None): the scorer of all
    // columns reads the column's codes, and its values only where it cannot.
    bool values_left = false;
    bool continuous = false;
    nb::object candidates;     // the candidates as the hooks and the result take them
    std::vector<double> cuts;  // their numbers, where the candidates are numeric cuts
    size_t count = 0;          // how many candidates
    nb::object hook;           // the kind's scorer of one candidate of this column, where it keeps one
    nb::object candidate(size_t i) const { return candidates[nb::int_(Py_ssize_t(i))]; }
};
using Scores = std::vector<nb::object>;
enum class Column { Skip, NoSplit, Ready };

template <typename Kind>
void offer_column(Kind &kind, const SplitColumn &c, Column found, std::optional<Scores> native) {
    if (found == Column::Ready) {
        if (!native) native = kind.scores(c);
        for (size_t i = 0; i < c.count; ++i) {
            nb::object s = native ? (*native)[i] : kind.hook(c, i);
            if (s.is_valid()) kind.offer(c, i, std::move(s));
        }
    }
    kind.column_done(c);
}

template <typename Kind>
void search_splits(Kind &kind) {
    const Py_ssize_t n = kind.columns();
    if constexpr (requires(std::vector<SplitColumn> &ready) { kind.node_scores(ready); }) {
        if (kind.whole_node()) {
            std::vector<SplitColumn> named;
            std::vector<Column> found;
            for (Py_ssize_t j = 0; j < n; ++j) {
                SplitColumn c;
                c.position = j;
                const Column f = kind.column(c);
                if (f == Column::Skip) continue;
                named.push_back(std::move(c));
                found.push_back(f);
            }
            std::vector<SplitColumn> ready;
            std::vector<size_t> at;
            for (size_t k = 0; k < named.size(); ++k)
                if (found[k] == Column::Ready) ready.push_back(named[k]), at.push_back(k);
            std::vector<std::optional<Scores>> native(named.size());
            if (!ready.empty()) {
                std::vector<std::optional<Scores>> got = kind.node_scores(ready);
                for (size_t k = 0; k < got.size() && k < at.size(); ++k) native[at[k]] = std::move(got[k]);
            }
            for (size_t k = 0; k < named.size(); ++k) offer_column(kind, named[k], found[k], std::move(native[k]));
            return;
        }
    }
    for (Py_ssize_t j = 0; j < n; ++j) {
        SplitColumn c;
        c.position = j;
        const Column found = kind.column(c);
        if (found == Column::Skip) continue;
        offer_column(kind, c, found, std::nullopt);
    }
}

// The best split of the mask and dataset trees: kept by the tree's own
// better_split_score (a later candidate replaces the best only when it is
// better), with the search's debug lines.
struct HookedBest {
    nb::object better, logger;
    bool dbg;
    nb::object best = nb::none(), best_score = nb::none();
    explicit HookedBest(nb::handle self)
        : better(self.attr("better_split_score")), logger(self.attr("logger")), dbg(debug_enabled(logger)) {}

    void log(const nb::object &text) const { logger.attr("debug")(text); }
    void log_score(const SplitColumn &c, nb::handle value, nb::handle score) const {
        if (!dbg) return;
        if (c.continuous) log(nb::str("Split Score at {} = {}").format(value, score));
        else log(nb::str("Split Score = {}").format(score));
    }
    // `record` becomes the best when better_split_score(score, best score, *more) says so.
    template <typename... More>
    void offer(nb::object score, nb::object record, const More &...more) {
        if (!ql::truth(better(score, best_score, more...))) return;
        if (dbg) log(nb::str("Previous Best Split \"{}\"").format(best));
        best_score = std::move(score);
        best = std::move(record);
    }
    // After each column; `quote` is the kind's quote around the best split.
    void column_done(const char *quote) const {
        if (dbg) log(nb::str((std::string("Best Split ") + quote + "{}" + quote).c_str()).format(best));
    }
};

// The best split of the standalone trees: the first largest score, compared
// as numbers (a NaN score never wins).
struct LargestScore {
    double best = -kInf;
    nb::object score = nb::float_(-kInf), column = nb::none(), item;
    explicit LargestScore(nb::object empty_item) : item(std::move(empty_item)) {}
    void offer(nb::object s, Py_ssize_t col, nb::object it) {
        const double v = ql::to_double(s);
        if (v > best) best = v, score = std::move(s), column = nb::int_(col), item = std::move(it);
    }
    nb::tuple result() const { return nb::make_tuple(score, column, item); }
};

// Whether `f` is the class attribute `name` of type(self) and is `native`.
inline bool is_default(nb::handle self, const char *name, nb::handle native) {
    PyObject *attr = _PyType_Lookup(Py_TYPE(self.ptr()), nb::str(name).ptr());
    return attr && attr == native.ptr();
}

// The comparison operators as Python applies them (reflected operands included).
inline nb::object cmp(nb::handle a, nb::handle b, int op) {
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A comparison as a NumPy boolean array; a missing value compares false, and
// true under "!=" (pandas' nullable columns answer NA there).
inline nb::object row_mask(nb::handle a, nb::handle b, int op) {
    nb::object c = cmp(a, b, op);
    if (nb::hasattr(c, "to_numpy"))
        return c.attr("to_numpy")(nb::arg("dtype") = "bool", nb::arg("na_value") = nb::bool_(op == Py_NE));
    return np().attr("asarray")(c, nb::arg("dtype") = "bool");
}


inline bool is_nan_value(nb::handle v) {
    return PyFloat_Check(v.ptr()) ? std::isnan(PyFloat_AS_DOUBLE(v.ptr()))
                                  : (nb::hasattr(v, "dtype") && ql::truth(np().attr("isnan")(v).attr("any")()));
}

using ql::text;

// A node's column at position `col` of a frame.
inline nb::object column_at(nb::handle frame, Py_ssize_t col) { return frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), col)]; }

inline nb::object label_at(nb::handle frame, nb::handle col) { return frame.attr("columns")[col]; }

// ---- column kinds ---------------------------------------------------------------
inline bool any_set(nb::handle seq) {
    for (nb::handle v : nb::iter(seq))
        if (ql::truth(v)) return true;
    return false;
}

// Column labels of x, in order.
inline nb::list labels(nb::handle x) { return ql::to_list(x.attr("columns")); }

// Guessed kinds come back as text; the names are mapped back to the labels
// of x, so that labels that are not text (integers) are still found.
inline nb::list labels_named(nb::handle x, nb::handle names) {
    nb::list out;
    nb::list all = labels(x);
    for (nb::handle name : nb::iter(names)) {
        std::string t = text(name);
        nb::object found = nb::borrow(name);
        for (nb::handle l : all)
            if (text(l) == t) { found = nb::borrow(l); break; }
        out.append(found);
    }
    return out;
}

inline nb::list labels_except(nb::handle x, nb::handle excluded) {
    nb::list out;
    for (nb::handle l : labels(x))
        if (!ql::contains(excluded, l)) out.append(l);
    return out;
}

// Resolves the two column lists into config (shared with the EDA tree's rule).
inline void resolve_kinds(nb::handle self, nb::handle x, nb::dict config) {
    nb::object cont = config.contains("continuous") && !config["continuous"].is_none() ? nb::object(config["continuous"]) : nb::object(nb::list());
    nb::object cat = config.contains("categorical") && !config["categorical"].is_none() ? nb::object(config["categorical"]) : nb::object(nb::list());
    const bool has_cont = any_set(cont), has_cat = any_set(cat);
    if (!(has_cont && has_cat)) {
        if (has_cont) cat = labels_except(x, cont);
        else if (has_cat) cont = labels_except(x, cat);
        else {
            nb::object guessed = engine_refs.guess_cont_cat_col()(x, x.attr("columns"));
            cat = labels_named(x, guessed[0]);
            cont = labels_named(x, guessed[1]);
        }
        config["continuous"] = cont;
        config["categorical"] = cat;
    }
    nb::setattr(self, "continuous", cont);
    nb::setattr(self, "categorical", cat);
}


}  // namespace quor::trees
