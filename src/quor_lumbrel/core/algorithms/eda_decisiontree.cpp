// quor_lumbrel.core.algorithms.eda_decisiontree: the EDA tree. Each node is a
// segment of rows of a feature table, scored by a two-sample test of the
// target values of all rows against those of the segment; a node splits in
// two ("=="/"!=" a category, "<="/">" a threshold) where one side's statistic
// is largest. The significant segments, named by short rules, make the
// demographic summary.
//
// The split search needs only the statistic: with the default test it is
// computed natively from one sort of the target, and SciPy is called only for
// the p-values that nodes and the summary report.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "quor_lumbrel/core/measures/kernels.h"
#include "ql/checked.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/algorithms/tree_hints.h"

#include <cctype>
#include <limits>
#include <memory>
#include <unordered_map>

namespace {
namespace nb = nanobind;
using quor::trees::debug;
using quor::trees::Column;
using quor::trees::Scores;
using quor::trees::SplitColumn;
constexpr const char *kMod = "quor_lumbrel.core.algorithms.eda_decisiontree";
using quor::trees::kNaN;
using quor::trees::kInf;

// ks_2samp fills in a missing distance_metric in quor_init, while scipy_ks_2samp serves just as
// the object to compare against, in EdaSearch and in get_demographic_summary.
struct State {
    ql::Ref pd{"pd", "pandas"};
    ql::Ref ks_2samp{"ks_2samp", "scipy.stats", "ks_2samp"};
    // SciPy's own test, which the native statistic reproduces: compared by
    // identity, so a replaced default (ks_2samp above) is called as given.
    ql::Ref scipy_ks_2samp{"_scipy_ks_2samp", "scipy.stats", "ks_2samp"};
};
ql::ModuleState<State> S(kMod);

// The classes' own hooks, set once by the module body and compared by
// identity: the native scorer stands for them only while a node keeps them.
PyObject *g_split_categorical = nullptr;
PyObject *g_split_continuous = nullptr;
PyObject *g_masked = nullptr;

double as_double(nb::handle h) { return ql::to_double(h); }
long long as_long(nb::handle h) { return ql::to_long(h); }

// ---- BaseEDADecisionTree ---------------------------------------------------------

void base_init(nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth,
               nb::handle min_samples, nb::handle max_depth, nb::handle build, nb::handle segment_name) {
    // The order matters: the node's x, y and mask must be in place before calculate_score runs,
    // because the scoring in QuorEDADecisionTree reads self.mask and self.y. Score and
    // significance must in turn be stored before the node is expanded.
    quor::trees::init_node(self, x, y, mask, depth, min_samples, max_depth, segment_name, "split_item", nb::none());
    nb::object scored = self.attr("calculate_score")();
    if (nb::len(scored) != 2) throw nb::value_error("calculate_score must return (score, significance)");
    nb::setattr(self, "score", scored[0]);
    nb::setattr(self, "significance", scored[1]);
    // With build false the node is scored but gets no children here; build_decision_tree can still
    // be called on it later.
    if (ql::truth(build)) quor::trees::expand(self, segment_name);
}

// Writes a text value as it stands in a rule. shell_words undoes the same escapes, and conditions
// relies on the double quotes to leave an " and " inside a value uncut.
std::string quoted(const std::string &v) { return quor::trees::text_literal(v, '"'); }

// Hands grow a callback that works out one node's split and returns the makers of its two
// children. An empty vector means the node stays a leaf.
void build_decision_tree(nb::handle self) {
    quor::trees::grow(self, [&]() {
        std::vector<quor::trees::Maker> make;
        // The list is reset before the first early return, so a node that does not split still has
        // an empty children list, which isleaf measures.
        nb::setattr(self, "children", nb::list());
        // Tested before the split search, so a node below min_samples costs no search.
        if (as_long(self.attr("number_of_samples")) < as_long(self.attr("min_samples"))) return make;
        auto [score, col, item] = quor::trees::take_best_split(self, "split_item", "(score, column, value)");
        // Three ways to remain a leaf: the node's own stop rule, a best score of -inf, and no
        // column. The last two are how find_best_split reports that it found nothing.
        if (ql::truth(self.attr("stop_split")()) || as_double(score) == -kInf || col.is_none()) return make;
        nb::object x = self.attr("x");
        nb::object label = quor::trees::label_at(x, col);
        debug("Best split is for feature ", label, " for value ", item, " with score ", score);
        const char *symbols[2];
        bool categorical = false;
        // The categorical question comes first, so a column that answers yes to both is split by
        // category, as in EdaSearch::column.
        if (ql::truth(self.attr("is_categorical")(label))) {
            categorical = true;
            symbols[0] = "==", symbols[1] = "!=";
        } else if (ql::truth(self.attr("is_continuous")(label))) {
            symbols[0] = "<=", symbols[1] = ">";
        } else {
            return make;
        }
        // From here on value is the text for the rule and item the raw value for the row masks.
        // Decoding changes the text alone; the comparison below still uses the encoded item found
        // in x.
        std::string value = quor::trees::text(item);
        nb::object config = self.attr("config");
        nb::object encoders = config.attr("get")("encoders");
        if (!encoders.is_none() && ql::truth(encoders) && ql::contains(encoders, label))
            value = quor::trees::text(encoders[label].attr("inverse_transform")(ql::to_list(nb::make_tuple(item)))[0]);
        // Categories are quoted so that blanks, quotes and " and " inside them survive the parsing
        // in simplify_segment_name. Thresholds stay bare numbers.
        if (categorical) value = quor::trees::text_literal(value, '"');
        // The column is taken from the full table, not from x_mask, because the child masks must
        // have one entry per row of x, just like the parent's mask they are combined with.
        nb::object column = quor::trees::column_at(x, as_long(col));
        nb::object np = quor::trees::np();
        nb::object masks[2];
        for (int k = 0; k < 2; ++k) {
            const char *s = symbols[k];
            const int op = !std::strcmp(s, "==") ? Py_EQ : !std::strcmp(s, "!=") ? Py_NE : !std::strcmp(s, "<=") ? Py_LE : Py_GT;
            // The parent's mask is part of the conjunction, so a child holds rows of its parent
            // and no others. For example, parent 1,1,0,1 and condition 1,0,1,1 give the child
            // 1,0,0,1.
            masks[k] = np.attr("logical_and")(self.attr("mask"), quor::trees::row_mask(column, item, op));
            // A side without rows would be tested as an empty sample, and its
            // sibling would repeat this node: such a split is not made.
            if (as_long(masks[k].attr("sum")()) == 0) return make;
        }
        // Children are made with the node's own Python type, so the overrides of a subclass apply
        // through the whole tree.
        nb::object cls = nb::borrow(nb::handle((PyObject *)Py_TYPE(self.ptr())));
        nb::object node = nb::borrow(self);
        const std::string name = quor::trees::plain_or_name_token(label);
        for (int k = 0; k < 2; ++k) {
            std::string cond = quor::trees::clause_text(name, symbols[k], value);
            nb::object mask = masks[k];
            // The captures are by value and own their references, because the makers run after
            // this callback has returned and its locals are gone.
            make.push_back([node, cls, cond, mask]() { quor::trees::make_child(node, cls, cond, mask); });
        }
        return make;
    });
}

// Pre-order walk: valid nodes give (mask, score, significance); every child is visited.
nb::dict get_segments(nb::handle self, bool simplify) {
    // Nodes whose rules simplify to the same text share one key, and the node visited last
    // supplies the value. A node that is not valid is left out, but the walk goes on below it, as
    // a narrower segment can be significant where its parent is not.
    nb::dict out;
    quor::trees::preorder(self, [&](nb::handle node) {
        if (ql::truth(node.attr("is_valid_segment")())) {
            nb::object name = node.attr("segment_name");
            // The root's empty name must be replaced before simplification: conditions returns one
            // empty condition for it, and parse_condition throws on that.
            nb::object key = nb::len(name) == 0 ? nb::object(nb::str("all"))
                             : simplify         ? nb::object(node.attr("simplify_segment_name")(name))
                                                : name;
            out[key] = nb::make_tuple(node.attr("mask"), node.attr("score"), node.attr("significance"));
        }
        return true;
    });
    return out;
}

// ---- segment-name simplification -------------------------------------------------------

// Shell-style words (POSIX rules: blanks separate, quotes group, backslash escapes).
std::vector<std::string> shell_words(const std::string &s) {
    std::vector<std::string> out;
    std::string cur;
    // Kept apart from cur being empty, so that a quoted empty value still counts as a word: the
    // input "" yields one empty word instead of none.
    bool in_word = false;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word) out.push_back(cur), cur.clear(), in_word = false;
            ++i;
        } else if (c == '\\') {
            // Outside quotes a backslash takes the next character literally, blanks and quotes
            // included, so one at the very end has nothing to escape.
            if (i + 1 >= s.size()) throw nb::value_error("No escaped character");
            cur += s[i + 1], in_word = true, i += 2;
        } else if (c == '"' || c == '\'') {
            // A quote does not end the word it stands in: a"b c"d is read as the single word ab
            // cd.
            in_word = true;
            size_t j = i + 1;
            for (;; ++j) {
                if (j >= s.size()) throw nb::value_error("No closing quotation");
                if (s[j] == c) break;
                // Escapes are read in double quotes only; between single quotes a backslash is an
                // ordinary character. An escape not handled below keeps its backslash, because
                // control falls through to the plain append.
                if (c == '"' && s[j] == '\\' && j + 1 < s.size()) {
                    // the escapes the rule writer uses (and \" of older rules)
                    const char e = s[j + 1];
                    if (e == '"' || e == '\\') { cur += e, ++j; continue; }
                    if (e == 'n' || e == 'r') { cur += e == 'n' ? '\n' : '\r', ++j; continue; }
                    // Two hex digits make one byte: \x41 becomes A. If either digit is missing,
                    // the backslash is kept as text.
                    if (e == 'x' && j + 3 < s.size() && std::isxdigit((unsigned char)s[j + 2]) &&
                        std::isxdigit((unsigned char)s[j + 3])) {
                        cur += char(std::stoi(s.substr(j + 2, 2), nullptr, 16));
                        // Together with the loop's own step this moves four characters on, past
                        // the backslash, the x and both digits.
                        j += 3;
                        continue;
                    }
                }
                cur += s[j];
            }
            i = j + 1;
        } else {
            cur += c, in_word = true, ++i;
        }
    }
    if (in_word) out.push_back(cur);
    return out;
}

// Cuts a rule at " and " outside double-quoted values.
std::vector<std::string> conditions(const std::string &rule) {
    std::vector<std::string> out;
    std::string cur;
    // An " and " cuts the rule only while both flags are off: quoted_run is set inside a
    // double-quoted value, name_run inside a backticked column name. So a == "x and y" and b <= 3
    // gives two conditions, not three.
    bool quoted_run = false, name_run = false;
    for (size_t i = 0; i < rule.size(); ++i) {
        char c = rule[i];
        // An escaped pair is copied whole, so the quote in \" does not end the quoted run. The
        // backslash stays in the text because shell_words decodes it later.
        if (quoted_run && c == '\\' && i + 1 < rule.size()) {
            cur += c, cur += rule[++i];
            continue;
        }
        // Each kind of mark is ignored inside the other, so a quote in a backticked name or a
        // backtick in a quoted value toggles nothing.
        if (c == '"' && !name_run) quoted_run = !quoted_run;
        if (c == '`' && !quoted_run) name_run = !name_run;  // a doubled backtick toggles twice
        if (!quoted_run && !name_run && rule.compare(i, 5, " and ") == 0) {
            // The separator has five characters: four are skipped here and the fifth by the loop's
            // own step.
            out.push_back(cur), cur.clear(), i += 4;
            continue;
        }
        cur += c;
    }
    // The last piece has no separator after it and is added here. It is added even when empty, so
    // an empty rule gives one empty condition rather than an empty list.
    out.push_back(cur);
    return out;
}

// A text of nothing but blanks gives the empty string; without the npos test substr would be
// called with an invalid start and throw.
std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// One parsed clause of a rule. The value is kept as decoded text and is turned into a number only
// where simplify_segment_name compares thresholds.
struct Condition {
    nb::object column;  // a listed label, or the first word
    std::string op, value;
};

// The column of a condition is the longest listed label that the condition
// starts with (so labels with blanks are found); else its first word.
Condition parse_condition(const std::string &text, const std::vector<std::pair<std::string, nb::object>> &known) {
    // The blank required after the label keeps a label from matching the start of a longer word:
    // with age listed, "ages <= 3" is not taken for a condition on age. Taking the longest match
    // settles the case where one label is the beginning of another.
    std::string t = trim(text);
    const std::pair<std::string, nb::object> *best = nullptr;
    for (auto &kv : known)
        if (t.size() > kv.first.size() && t.compare(0, kv.first.size(), kv.first) == 0 && t[kv.first.size()] == ' ' &&
            (!best || kv.first.size() > best->first.size()))
            best = &kv;
    Condition c;
    std::vector<std::string> words;
    if (best) {
        // The label is cut off first, so the remaining words are operator and value. Words after
        // the value are ignored.
        words = shell_words(t.substr(best->first.size()));
        // The label object itself is kept, not its text, so the later lookups in categorical,
        // continuous and cat_sets also work for labels that are not strings.
        c.column = best->second;
        if (words.empty()) throw nb::value_error(("condition without an operator: " + t).c_str());
        c.op = words[0];
        if (words.size() > 1) c.value = words[1];
        else throw nb::value_error(("condition without a value: " + t).c_str());
        return c;
    }
    words = shell_words(t);
    if (words.empty()) throw nb::value_error("empty condition in a segment name");
    // No listed label matched, so the column is just the text of the first word, and the operator
    // and value move one place on compared with the branch above.
    c.column = nb::str(trim(words[0]).c_str());
    if (words.size() < 2) throw nb::value_error(("condition without an operator: " + t).c_str());
    c.op = words[1];
    // In this branch a missing value is an error only for the four operators the tree writes.
    // Another operator passes with an empty value, and simplify_segment_name then sorts it into
    // none of its groups.
    if (words.size() > 2) c.value = words[2];
    else if (c.op == "==" || c.op == "!=" || c.op == "<=" || c.op == ">")
        throw nb::value_error(("condition without a value: " + t).c_str());
    return c;
}

// A list of values in brackets: a text as the rule writer writes it between
// double quotes, so the list reads back as the same texts; a number bare.
std::string list_text(nb::handle values) {
    std::string out = "[";
    bool first = true;
    for (nb::handle v : nb::iter(values)) {
        out += first ? "" : ", ";
        first = false;
        out += PyUnicode_Check(v.ptr()) ? quoted(nb::cast<std::string>(v)) : quor::trees::text(v);
    }
    return out + "]";
}

std::string number_text(const std::string &v) { return quor::trees::text(ql::builtin("float")(nb::str(v.c_str()))); }

// Parses the rule into conditions, groups them by column in order of first appearance, and writes
// one merged clause for each listed column. The conditions of a path are joined by "and", so the
// merged clause is their intersection.
nb::str simplify_segment_name(nb::handle self, const std::string &name) {
    nb::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
    nb::object cat_sets = self.attr("config").attr("get")("cat_sets");
    std::vector<std::pair<std::string, nb::object>> known;
    // The labels go through the same function that build_decision_tree uses to write them into
    // rules; a different spelling here would keep parse_condition from finding them.
    for (nb::handle l : nb::iter(categorical)) known.push_back({quor::trees::plain_or_name_token(l), nb::borrow(l)});
    for (nb::handle l : nb::iter(continuous)) known.push_back({quor::trees::plain_or_name_token(l), nb::borrow(l)});
    std::vector<Condition> conds;
    for (const std::string &t : conditions(name)) conds.push_back(parse_condition(t, known));
    // columns in order of first appearance
    std::vector<nb::object> columns;
    for (Condition &c : conds) {
        bool seen = false;
        // Labels are compared with Python equality, since one column can come back from several
        // conditions.
        for (nb::object &k : columns) seen = seen || ql::compare(k, c.column, Py_EQ);
        if (!seen) columns.push_back(c.column);
    }
    std::string out;
    auto append = [&](const std::string &s) { out += out.empty() ? s : " and " + s; };
    for (nb::object &C : columns) {
        const std::string cname = quor::trees::plain_or_name_token(C);
        // The values of this column's conditions, one list per operator, in the order of the rule.
        std::vector<std::string> eq, ne, le, gt;
        for (Condition &c : conds) {
            if (!ql::compare(c.column, C, Py_EQ)) continue;
            if (c.op == "==") eq.push_back(c.value);
            else if (c.op == "!=") {
                // Duplicates are dropped because the length of ne is used below as the number of
                // excluded categories.
                if (std::find(ne.begin(), ne.end(), c.value) == ne.end()) ne.push_back(c.value);
            } else if (c.op == "<=") le.push_back(c.value);
            else if (c.op == ">") gt.push_back(c.value);
        }
        if (ql::contains(categorical, C)) {
            std::string cond;
            if (!eq.empty()) {
                // One equality settles the column: if a path says != "a" and then == "b", the
                // second implies the first, so the exclusions are not written.
                cond = cname + " == " + quoted(eq[0]);
            } else if (ne.empty()) {
                // Reached when a categorical column has conditions, but none with == or !=, for
                // example a threshold clause in a rule passed in by hand.
                throw nb::value_error(("no category condition for column " + cname).c_str());
            } else {
                nb::list excluded;
                for (auto &v : ne) excluded.append(nb::str(v.c_str()));
                // The form used when the full set of categories is unknown or gives nothing
                // shorter: a single exclusion as !=, several as "not ... in [...]".
                cond = ne.size() > 1 ? "not " + cname + " in " + list_text(excluded) : cname + " != " + quoted(ne[0]);
                if (!cat_sets.is_none() && ql::contains(cat_sets, C)) {
                    // Turns exclusions into the categories left when that is shorter. With a to e
                    // known, excluding a, b and c leaves two, fewer than three, so the clause
                    // becomes in ["d", "e"]; excluding a and b leaves three and keeps the "not"
                    // form. Exactly one left is written as ==.
                    nb::list remaining;
                    for (nb::handle v : nb::iter(cat_sets[C]))
                        if (!ql::contains(excluded, v)) remaining.append(v);
                    if (nb::len(remaining) == 1) cond = cname + " == " + quoted(quor::trees::text(remaining[0]));
                    else if (nb::len(remaining) < ne.size()) cond = cname + " in " + list_text(remaining);
                }
            }
            append(cond);
        }
        // Not an else branch: a column listed in both groups is handled by both blocks.
        if (ql::contains(continuous, C)) {
            std::string upper, lower;
            // The tightest bounds win: the smallest of the <= values and the largest of the >
            // values. From <= 50, > 10 and <= 30 the range kept is above 10 up to 30.
            double u = kInf, l = -kInf;
            for (auto &v : le) {
                double d = as_double(ql::builtin("float")(nb::str(v.c_str())));
                // The test for an empty text lets the first bound in whatever its value; an
                // infinite one would not compare below the starting infinity and would be lost.
                if (upper.empty() || d < u) u = d, upper = number_text(v);
            }
            for (auto &v : gt) {
                double d = as_double(ql::builtin("float")(nb::str(v.c_str())));
                if (lower.empty() || d > l) l = d, lower = number_text(v);
            }
            if (!upper.empty() && !lower.empty()) append(lower + " < " + cname + " <= " + upper);
            else if (!upper.empty()) append(cname + " <= " + upper);
            else if (!lower.empty()) append(cname + " > " + lower);
        }
    }
    return nb::str(out.c_str(), out.size());
}

// ---- QuorBaseEDADecisionTree -------------------------------------------------------------

void quor_init(nb::handle self, nb::handle x, nb::handle y, nb::handle mask, nb::handle depth, nb::handle min_samples,
               nb::handle max_depth, nb::handle build, nb::handle segment_name, nb::kwargs kwargs) {
    // config is the keyword dictionary itself and is stored before the defaults are filled in, so
    // distance_metric, cat_sets and threshold set below also show in self.config.
    nb::dict config = kwargs;
    nb::setattr(self, "config", config);
    if (!config.contains("distance_metric")) config["distance_metric"] = S.ks_2samp.get();
    nb::setattr(self, "distance_metric", config["distance_metric"]);
    quor::trees::resolve_kinds(self, x, config);
    // The categories are collected from the whole of x, not from the node's rows, and only when
    // the caller has not passed them. They are the decoded values, because the rules that
    // simplify_segment_name compares them with hold decoded values too.
    if (!config.contains("cat_sets")) {
        nb::dict sets;
        config["cat_sets"] = sets;
        nb::object encoders = config.contains("encoders") ? nb::object(config["encoders"]) : nb::object(nb::none());
        for (nb::handle name : nb::iter(self.attr("categorical"))) {
            nb::object column = x[name];
            if (!encoders.is_none() && ql::contains(encoders, name))
                sets[name] = nb::set(encoders[name].attr("inverse_transform")(column));
            else
                sets[name] = nb::set(column);
        }
    }
    if (!config.contains("threshold")) config["threshold"] = nb::float_(0.05);
    nb::setattr(self, "threshold", config["threshold"]);
    // Comes last because it scores the node and, with build true, grows the tree, which needs the
    // metric, the column kinds, the threshold and config to be set.
    base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name);
}

bool is_valid_segment(nb::handle self) {
    // The comparison is strict, so a significance equal to the threshold is not reported, and
    // neither is a NaN p-value, for which the comparison is false. A negative result means that
    // the Python comparison raised.
    int lt = PyObject_RichCompareBool(self.attr("significance").ptr(), self.attr("threshold").ptr(), Py_LT);
    if (lt < 0) throw nb::python_error();
    return lt == 1 && as_long(self.attr("number_of_samples")) >= as_long(self.attr("min_samples"));
}

// ---- native two-sample statistic ------------------------------------------------------------

// The target of a tree sorted once (reused within one growth, for the same
// target object, which stays alive while its tree grows).
struct TargetCache {
    // Holds no reference: the pointer is compared as an identity and not followed. An address can
    // be reused after its object is gone, which is why the cache also checks the growth id.
    const PyObject *y = nullptr;
    quor::kernels::TargetRanks ranks;
};

// Returns the sorted target, or null when it is not numeric or contains NaN. Null makes
// node_search return null too, and EdaSearch then offers no native scores.
std::shared_ptr<TargetCache> target_ranks(nb::handle y) {
    static thread_local std::shared_ptr<TargetCache> cached;
    static thread_local uint64_t cached_growth = 0;
    const uint64_t growth = quor::trees::growth_state().id;
    // A growth id of 0 bypasses the cache both here and when storing, so outside a growth the
    // target is ranked anew on each call.
    if (cached && growth && cached_growth == growth && cached->y == y.ptr()) return cached;
    nb::object arr = quor::trees::np().attr("asarray")(y);
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    // NumPy kind codes for floating, signed, unsigned and boolean arrays. Other kinds, such as
    // object or datetime, are left to the Python test.
    if (kind != "f" && kind != "i" && kind != "u" && kind != "b") return nullptr;
    std::vector<double> values = quor::trees::floats(arr);
    for (double v : values)
        if (std::isnan(v)) return nullptr;
    auto r = std::make_shared<TargetCache>();
    r->y = y.ptr();
    {
        // Ranking works on the copied doubles alone and touches no Python object, which is what
        // allows it to run without the interpreter lock.
        ql::NoGilFor nogil(values.size());
        r->ranks = quor::kernels::rank_target(std::move(values));
    }
    if (growth) cached = r, cached_growth = growth;
    return r;
}

// One node's view of the ranked target. The shared pointer keeps the ranks alive even if the
// thread's cache is replaced while this search is still running.
struct NodeSearch {
    std::shared_ptr<TargetCache> target;
    quor::kernels::NodeRows rows;
    // Split score of one side selection (1: left, 2: right, 0: neither), without the lock on large nodes.
    double score(const std::vector<uint8_t> &side) const {
        // side has one entry per row of the node, in the node's row order, not one per row of the
        // table.
        ql::NoGilFor nogil(side.size());
        return quor::kernels::split_statistic(target->ranks, rows, side);
    }
};

std::unique_ptr<NodeSearch> node_search(nb::handle self) {
    auto target = target_ranks(self.attr("y"));
    if (!target) return nullptr;
    std::vector<uint8_t> mask = quor::trees::bools(self.attr("mask"));
    // The length is checked before node_rows runs, since the mask is matched row by row with the
    // ranked target.
    quor::trees::require_mask_length(self.attr("mask"), target->ranks.n);
    auto s = std::make_unique<NodeSearch>();
    s->target = target;
    ql::NoGilFor nogil(mask.size());
    s->rows = quor::kernels::node_rows(target->ranks, mask);
    return s;
}

// ---- split search -----------------------------------------------------------------------------

// The EDA tree's kind for the engine's split search: "==" each category,
// "<=" each quantile cut (every distinct value when the cuts give only one;
// a missing value gives a NaN cut). The native scorer is the two-sample
// statistic of each side, taken while the class keeps the default hooks and
// the test is SciPy's own.
struct EdaSearch {
    nb::handle self;
    nb::list items = ql::to_list(self.attr("x_mask").attr("items")());  // (label, node column) by position
    // Kept per kind, so a subclass that overrides only the categorical hook still gets native
    // scores for continuous columns.
    bool fast_cat = false, fast_cont = false;
    std::unique_ptr<NodeSearch> native;
    // Tells "not built yet" from "built, but not available", so a target without a native form is
    // examined once per search and not again for each column.
    bool tried = false;
    // Filled by column() and read by scores(), so the two must be called in that order for the
    // same continuous column.
    std::vector<double> values;  // the node's values of the continuous column at hand
    quor::trees::LargestScore best{nb::none()};

    explicit EdaSearch(nb::handle s) : self(s) {
        // Native scoring writes no debug line per split, so it is off while debugging. An
        // overridden _score_masked_segment turns off both kinds, because both default hooks score
        // their sides through it.
        const bool fast = !quor::trees::debug_on() && quor::trees::is_default(self, "_score_masked_segment", g_masked) &&
                          self.attr("distance_metric").ptr() == S.scipy_ks_2samp().ptr();
        fast_cat = fast && quor::trees::is_default(self, "score_split_categorical", g_split_categorical);
        fast_cont = fast && quor::trees::is_default(self, "score_split_continuous", g_split_continuous);
    }
    NodeSearch *node() {
        if (!tried) native = node_search(self), tried = true;
        return native.get();
    }

    Py_ssize_t columns() const { return as_long(self.attr("number_of_features")); }

    // Fills c with the label, the node's values and the candidates, and reports whether the column
    // can be searched: Ready, NoSplit when there is nothing to divide, or Skip for a column of
    // neither kind.
    Column column(SplitColumn &c) {
        c.label = items[c.position][0];
        c.values = items[c.position][1];
        if (ql::truth(self.attr("is_categorical")(c.label))) {
            debug("Testing split on categorical colummn ", c.label);
            // unique() keeps the order of first appearance, and scores() depends on that order to
            // pair candidates with codes.
            c.candidates = ql::to_list(c.values.attr("unique")());
            debug(c.label, " split values =  ", c.candidates);
            c.count = nb::len(c.candidates);
            if (c.count <= 1) {
                debug("No split");
                return Column::NoSplit;
            }
            return Column::Ready;
        }
        if (!ql::truth(self.attr("is_continuous")(c.label))) return Column::Skip;
        auto cuts = quor::trees::quantile_cuts(self, c.label, c.values, true);
        if (!cuts) return Column::NoSplit;
        const quor::kernels::Sorted &sorted = cuts->sorted;
        std::vector<double> &cands = cuts->cands;
        // A single cut can be the result of many equal values. For sorted values 0, 0, 0, 5 with
        // the one cut 0, the candidates become 0 and 5. The list is sorted, so comparing
        // neighbours finds the distinct values.
        if (cands.size() == 1) {
            cands.clear();
            for (size_t i = 0; i < sorted.values.size(); ++i)
                if (i == 0 || sorted.values[i] != sorted.values[i - 1]) cands.push_back(sorted.values[i]);
            if (sorted.has_nan) cands.push_back(kNaN);
        }
        c.continuous = true;
        c.candidates = quor::trees::float_array(cands);
        c.count = cands.size();
        // The moves come after the array and the count have been taken from cands; moving earlier
        // would leave both empty.
        c.cuts = std::move(cands);
        values = std::move(cuts->values);
        debug(c.label, " split values =  ", c.candidates);
        return Column::Ready;
    }
    std::optional<Scores> scores(const SplitColumn &c) {
        // Chooses the flag by the column's kind, so node() builds the ranks only once a column can
        // really use them. An empty optional says that there are no native scores for this column.
        NodeSearch *s = (c.continuous ? fast_cont : fast_cat) ? node() : nullptr;
        if (!s) return std::nullopt;
        Scores out;
        if (c.continuous) {
            for (double cut : c.cuts) {
                std::vector<uint8_t> side(values.size());
                // NaN compares false both ways and falls in neither side: for cut 3 the values 2,
                // 3, 5, NaN give 1, 1, 2, 0. A NaN cut puts all rows at 0.
                for (size_t i = 0; i < side.size(); ++i) side[i] = values[i] <= cut ? 1 : values[i] > cut ? 2 : 0;
                out.push_back(nb::float_(s->score(side)));
            }
            return out;
        }
        // candidates come in order of first appearance, as the codes do
        ql_measures::Codes codes = ql_measures::factorize(c.values);
        // Counts the candidates that are not missing, which is how the codes run. For values b,
        // NaN, a the candidates are b, NaN, a; b has code 0, NaN leaves the counter alone, and a
        // has code 1.
        int32_t code = 0;
        for (nb::handle cand : c.candidates) {
            const bool missing = ql_measures::is_missing(cand.ptr());
            std::vector<uint8_t> side(codes.code.size());
            // A missing candidate equals no row, not even a missing one, so its whole column goes
            // to the != side, as with NaN == NaN being false.
            for (size_t i = 0; i < side.size(); ++i) side[i] = (!missing && codes.code[i] == code) ? 1 : 2;
            if (!missing) ++code;
            out.push_back(nb::float_(s->score(side)));
        }
        return out;
    }
    // Scores one candidate through the instance's attribute, so an override in a subclass is the
    // one that runs. The hook gets the column's position, not its label.
    nb::object hook(const SplitColumn &c, size_t i) {
        return self.attr(c.continuous ? "score_split_continuous" : "score_split_categorical")(c.candidate(i), c.position);
    }
    // Candidates are offered with the column position, which build_decision_tree later turns back
    // into a label.
    void offer(const SplitColumn &c, size_t i, nb::object score) {
        nb::object cand = c.candidate(i);
        if (c.continuous) debug("Split Score at ", cand, " = ", score);
        else debug("Split Score = ", score);
        best.offer(std::move(score), c.position, cand);
    }
    void column_done(const SplitColumn &) {}
};

// Returns (score, column position, value) for the highest-scoring candidate over the columns
// searched, and changes nothing on the node.
nb::tuple find_best_split(nb::handle self) {
    EdaSearch search(self);
    quor::trees::search_splits(search);
    return search.best.result();
}

// ---- QuorEDADecisionTree -----------------------------------------------------------------------

nb::tuple pair_of(nb::handle result) {
    // Takes the first two items of the metric's result, so a custom test may return more than two;
    // fewer is an error.
    if (nb::len(result) < 2) throw nb::value_error("the two-sample test must return (statistic, p-value)");
    return nb::make_tuple(result[0], result[1]);
}

nb::tuple score_masked(nb::handle self, nb::handle masked_segment) {
    // The mask here covers the node's rows, matching y_mask, whereas score_segment takes a mask
    // over all rows. The length check stops one from being passed for the other whenever their
    // lengths differ.
    quor::trees::require_mask_length(masked_segment, Py_ssize_t(nb::len(nb::object(self.attr("y_mask")))));
    // The conversion to bool matters for a mask of 0 and 1 integers, which NumPy would otherwise
    // take as row positions.
    nb::object sel = quor::trees::np().attr("asarray")(masked_segment, nb::arg("dtype") = "bool");
    return pair_of(self.attr("distance_metric")(self.attr("y"), self.attr("y_mask")[sel]));
}

nb::tuple score_segment(nb::handle self, nb::handle segment) {
    // The mask must be as long as the whole target; calculate_score passes the node's own mask.
    quor::trees::require_mask_length(segment, Py_ssize_t(nb::len(nb::object(self.attr("y")))));
    nb::object sel = quor::trees::np().attr("asarray")(segment, nb::arg("dtype") = "bool");
    return pair_of(self.attr("distance_metric")(self.attr("y"), self.attr("y")[sel]));
}

// Scores a split as the larger statistic of its two sides, each tested against the target of all
// rows. Sides with 0.2 and 0.35 give 0.35; the p-values are not used.
double split_score(nb::handle self, nb::handle label, nb::handle value, nb::object lhs, nb::object rhs) {
    double split = 0.0;
    // A side with fewer than two rows makes the split worth 0, and the test is not called at all.
    // This also covers an empty side, such as the one to the right of the largest value.
    if (as_long(rhs.attr("sum")()) < 2 || as_long(lhs.attr("sum")()) < 2) return 0.0;
    for (nb::object side : {lhs, rhs}) {
        nb::object ascore = nb::object(self.attr("_score_masked_segment")(side))[0];
        debug("Scoring for split at feature ", label, " at value ", value, " is ", ascore);
        const double a = as_double(ascore);
        split = split > a ? split : a;
    }
    return split;
}

// Rebuilds both sides from the node's rows by == and !=, so a missing value that compares unequal
// to everything counts on the != side.
double score_split_categorical(nb::handle self, nb::handle value, Py_ssize_t col) {
    nb::object column = quor::trees::column_at(self.attr("x_mask"), col);
    nb::object np = quor::trees::np();
    return split_score(self, quor::trees::label_at(self.attr("x"), nb::int_(col)), value,
                       quor::trees::row_mask(column, value, Py_EQ), quor::trees::row_mask(column, value, Py_NE));
}

double score_split_continuous(nb::handle self, nb::handle value, Py_ssize_t col) {
    nb::object column = quor::trees::column_at(self.attr("x_mask"), col);
    nb::object np = quor::trees::np();
    // The two comparisons are made separately instead of negating the first, because a NaN row
    // belongs to neither side and a negation would put it on the right.
    nb::object lhs = quor::trees::row_mask(column, value, Py_LE);
    nb::object rhs = quor::trees::row_mask(column, value, Py_GT);
    debug(" <= ", value, " = ", lhs.attr("sum")(), " , > ", value, " = ", rhs.attr("sum")());
    return split_score(self, quor::trees::label_at(self.attr("x"), nb::int_(col)), value, lhs, rhs);
}

// ---- demographic summary ------------------------------------------------------------------------

nb::object get_demographic_summary(nb::handle self, bool merge_subsegments) {
    // Called through the attribute and without arguments, so an override is respected and the
    // names come in their simplified form by default.
    nb::dict segs = ql::checked<nb::dict>(self.attr("get_segments")(), "get_segments()");
    // key is the score as a plain double, so that sorting makes no calls into Python; the original
    // object goes into the table.
    struct Entry { nb::object name, mask, score, significance; double key; };
    std::vector<Entry> entries;
    for (auto [name, triple] : segs) {
        nb::object t = nb::borrow(triple);
        entries.push_back({nb::borrow(name), t[0], t[1], t[2], as_double(t[1])});
    }
    // Largest distance first. The sort is stable, so segments with equal distance keep the order
    // in which get_segments listed them.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.key > b.key; });
    nb::object pd = S.pd.get(), np = quor::trees::np();
    nb::list names, sizes, distances, pvalues;
    // An object array filled cell by cell keeps each mask as one table cell. Making an array
    // straight from equally long masks would give a two-dimensional one.
    nb::object masks = np.attr("empty")(entries.size(), nb::arg("dtype") = "object");
    for (size_t i = 0; i < entries.size(); ++i) {
        names.append(entries[i].name);
        sizes.append(nb::int_(as_long(entries[i].mask.attr("sum")())));
        distances.append(entries[i].score);
        pvalues.append(entries[i].significance);
        masks[nb::int_(i)] = entries[i].mask;
    }
    nb::object summary = pd.attr("DataFrame")();
    summary["segment"] = names;
    summary["sample_size"] = sizes;
    summary["distance"] = distances;
    summary["pvalue"] = pvalues;
    summary["segment_mask"] = masks;
    if (!merge_subsegments) return summary;

    // Consolidation: drop a segment that lies inside another listed segment
    // and whose target values do not differ significantly from that one's.
    nb::object by_size = summary.attr("sort_values")("sample_size", nb::arg("ascending") = false);
    // The table has the default index 0 to n-1, so after sorting by size the index labels are
    // positions in entries, the largest segment first.
    nb::list order = ql::to_list(by_size.attr("index"));
    const size_t n = entries.size();
    std::vector<std::vector<uint8_t>> bits(n);
    // Converted once per segment, because the subset test below may read the same mask for many
    // pairs.
    for (size_t i = 0; i < n; ++i) bits[i] = quor::trees::bools(entries[i].mask);
    nb::object y = self.attr("y"), metric = self.attr("distance_metric"), threshold = self.attr("threshold");
    std::vector<uint8_t> dropped(n, 0);
    // A row once marked stays dropped, so with SciPy's own test (no effect
    // but its result) and no debug lines its further pairs need no test.
    const bool skip_marked = !quor::trees::debug_on() && metric.ptr() == S.scipy_ks_2samp().ptr();
    // A segment already dropped still serves as the outer one: if "all" removes A, a segment B
    // inside A is still compared with A and can be dropped by it.
    for (size_t a = 0; a < n; ++a) {
        const size_t sup = size_t(as_long(order[a]));
        debug("Checking for subsets of |", entries[sup].name, "|");
        for (size_t b = 0; b < n; ++b) {
            if (b == a) continue;
            const size_t sub = size_t(as_long(order[b]));
            if (skip_marked && dropped[sub]) continue;
            // This local S hides the module state of the same name, so the comparison with SciPy's
            // test has to be made before the loops.
            const std::vector<uint8_t> &S = bits[sup], &T = bits[sub];
            bool subset = true;
            // Every row of T must also be in S. With S = 1,1,0,1 the mask 0,1,0,1 lies inside it,
            // while 0,0,1,1 fails at its third row, where the loop stops.
            for (size_t i = 0; i < S.size() && subset; ++i) subset = !T[i] || S[i];
            if (!subset) continue;
            // Here the two segments are tested against each other, unlike the node scores, which
            // compare a segment with all rows.
            nb::object r = metric(y[entries[sup].mask], y[entries[sub].mask]);
            // Exactly two items are required here, which is stricter than pair_of, so a metric
            // with a longer result works for scoring but raises at this point.
            if (nb::len(r) != 2) throw nb::value_error("the two-sample test must return (distance, significance)");
            nb::object distance = r[0], significance = r[1];
            debug("|", entries[sub].name, "| is ", distance, " away from |", entries[sup].name, "| with significance ",
                  significance, ".");
            // A significance above the threshold means that no difference was shown, so the inner
            // segment is dropped. One equal to the threshold stays.
            int gt = PyObject_RichCompareBool(significance.ptr(), threshold.ptr(), Py_GT);
            if (gt < 0) throw nb::python_error();
            if (gt) dropped[sub] = 1;
        }
    }
    nb::list keep;
    for (size_t i = 0; i < n; ++i) keep.append(nb::bool_(!dropped[i]));
    // Filtering by position keeps the order by distance, and the index is then renumbered from 0
    // without the gaps left by dropped rows.
    return summary.attr("loc")[np.attr("array")(keep, nb::arg("dtype") = "bool")].attr("reset_index")(nb::arg("drop") = true);
}

// ---- declarations ---------------------------------------------------------------------------------

using ql::Param;

template <typename F, typename... A>
nb::object fn(const char *cls, const char *name, F &&f, const A &...a) {
    return quor::trees::method_fn(kMod, cls, name, std::forward<F>(f), a...);
}

using quor::trees::abstract;

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.eda_decisiontree", m) {
    nb::object abc = ql::imp("abc");
    nb::object empty = quor::trees::np().attr("array")(nb::list());
    // none() lets a caller pass None for the argument.
    auto a = [](const char *n) { return nb::arg(n).none(); };
    auto init_method = [&](const char *cls, auto f) {
        nb::object target = nb::cpp_function(f, nb::name("__init__"), a("self"), a("x"), a("y"), a("mask") = empty,
                                             a("depth") = 0, a("min_samples") = 2, a("max_depth") = -1,
                                             a("build") = true, a("segment_name") = "", nb::arg("kwargs"));
        return ql::make_function(target, "__init__", std::string(cls) + ".__init__", kMod, quor::trees::init_params(empty));
    };

    const char *B = "BaseEDADecisionTree";
    nb::object Base =
        ql::Class(B, m)
            .metaclass(abc.attr("ABCMeta"))
            .doc("Abstract node of an exploration tree: a segment of the rows of `x` and its target values in `y`, "
                 "grown on construction unless `build` is false.")
            .attr("__init__", init_method(B, [](nb::handle self, nb::handle x, nb::handle y, nb::handle mask,
                                                nb::handle depth, nb::handle min_samples, nb::handle max_depth,
                                                nb::handle build, nb::handle segment_name, nb::kwargs) {
                      // Further keyword arguments are accepted but not used here; quor_init is the
                      // one that keeps them, as config.
                      base_init(self, x, y, mask, depth, min_samples, max_depth, build, segment_name);
                  }))
            .attr("is_categorical", abstract(fn(B, "is_categorical", [](nb::handle, nb::handle) { return false; },
                                                a("self"), a("acolumn"),
                                                    "Whether the column `acolumn` is split by its categories.")))
            .attr("is_continuous", abstract(fn(B, "is_continuous", [](nb::handle, nb::handle) { return false; },
                                               a("self"), a("acolumn"),
                                                   "Whether the column `acolumn` is split at thresholds.")))
            .attr("calculate_score", abstract(fn(B, "calculate_score", [](nb::handle) { return nb::make_tuple(0.0, 1.0); },
                                                 a("self"),
                                                     "The score of this node's rows and its significance, as "
                                                     "(score, significance).")))
            .attr("find_best_split",
                  abstract(fn(B, "find_best_split", [](nb::handle) { return nb::make_tuple(-kInf, nb::none(), nb::none()); },
                              a("self"),
                                  "The best split of this node as (score, column position, split value); a score of "
                                  "-inf where none is found.")))
            .method("is_valid_segment", [](nb::handle) { return false; }, a("self"),
                "Whether this node is reported as a segment (never, here).")
            .method("isleaf", [](nb::handle self) { return nb::len(nb::object(self.attr("children"))) == 0; }, a("self"), "Whether this node has no children.")
            .method("stop_split", &quor::trees::node_stop_split, a("self"),
                "Whether this node stops splitting: too few rows, the depth limit, or an infinite score.")
            .method("build_decision_tree", &build_decision_tree, a("self"),
                "Grows this node's two children at its best split (== and != a category, <= and > a threshold).")
            .method("get_segments", &get_segments, a("self"), a("simplify") = true,
                "The valid segments under this node, each rule (\"all\" for the root) with (mask, score, "
                "significance); `simplify` keys them by their short rules.")
            .method("simplify_segment_name", &simplify_segment_name, a("self"), a("asegment_name"),
                "The rule `asegment_name` with the clauses on one column merged into one.")
            .build();
    m.attr(B) = Base;

    const char *Q = "QuorBaseEDADecisionTree";
    nb::object Quor =
        ql::Class(Q, m)
            .bases({Base})
            .doc("Abstract exploration tree over categorical and continuous columns; a subclass scores segments and "
                 "splits.")
            .attr("__init__", init_method(Q, &quor_init))
            .method("is_categorical", [](nb::handle self, nb::handle c) { return ql::contains(self.attr("categorical"), c); },
                    a("self"), a("acolumn"))
            .method("is_continuous", [](nb::handle self, nb::handle c) { return ql::contains(self.attr("continuous"), c); },
                    a("self"), a("acolumn"))
            .method("is_valid_segment", &is_valid_segment, a("self"),
                "Whether this node is reported: a significance below the threshold and at least `min_samples` rows.")
            .method("find_best_split", &find_best_split, a("self"))
            .attr("score_split_categorical",
                  abstract(fn(Q, "score_split_categorical", [](nb::handle, nb::handle, nb::handle) { return 0.0; },
                              a("self"), a("split_value"), a("split_col_idx"),
                                  "The score of splitting this node at the category `split_value` of the column at "
                                  "position `split_col_idx`.")))
            .attr("score_split_continuous",
                  abstract(fn(Q, "score_split_continuous", [](nb::handle, nb::handle, nb::handle) { return 0.0; },
                              a("self"), a("split_value"), a("split_col_idx"),
                                  "The score of splitting this node at the threshold `split_value` of the column at "
                                  "position `split_col_idx`.")))
            .attr("score_segment", abstract(fn(Q, "score_segment", [](nb::handle, nb::handle) { return nb::make_tuple(0.0, 1.0); },
                                               a("self"), a("segment"),
                                                   "The distance of the target on the rows of the mask `segment` "
                                                   "from the target on all rows, as (distance, significance).")))
            .build();
    m.attr(Q) = Quor;

    nb::object Tree =
        ql::Class("QuorEDADecisionTree", m)
            .bases({Quor})
            .doc("Exploration tree that finds the segments whose target values differ most from those of all rows.\n\n"
                 "Each node is scored by `distance_metric` (a two-sample test, by default SciPy's ks_2samp) of the "
                 "target of all rows against the segment's; a segment is significant below `threshold`. "
                 "`get_demographic_summary` lists them.")
            .method("get_demographic_summary", &get_demographic_summary, a("self"), a("merge_subsegments") = true,
                "The significant segments of the tree as a table, the most distant "
                "first.\n\nParameters\n----------\nmerge_subsegments : bool, default True\n    Drop a segment that "
                "lies inside another listed one and whose target does not differ significantly from "
                "it.\n\nReturns\n-------\npandas.DataFrame\n    One row per segment: `segment`, `sample_size`, "
                "`distance`, `pvalue` and `segment_mask`.")
            .method("_score_masked_segment", &score_masked, a("self"), a("masked_segment"))
            .method("score_split_categorical", &score_split_categorical, a("self"), a("split_value"), a("split_col_idx"))
            .method("score_split_continuous", &score_split_continuous, a("self"), a("split_value"), a("split_col_idx"))
            .method("score_segment", &score_segment, a("self"), a("segment"))
            .method("calculate_score", [](nb::handle self) { return self.attr("score_segment")(self.attr("mask")); },
                    a("self"),
                        "The distance of the target on this node's rows from the target on all rows, as (distance, "
                        "significance).")
            .build();
    m.attr("QuorEDADecisionTree") = Tree;
    // The functions are read from the class dictionary, so these are the plain functions stored
    // there and not methods bound to an instance.
    nb::dict ns = ql::checked<nb::dict>(Tree.attr("__dict__").attr("copy")(), "copy()");
    // release() gives up ownership without dropping the reference, so the three pointers stay
    // valid for the life of the process, even if someone later replaces the method on the class.
    g_split_categorical = nb::object(ns["score_split_categorical"]).release().ptr();
    g_split_continuous = nb::object(ns["score_split_continuous"]).release().ptr();
    g_masked = nb::object(ns["_score_masked_segment"]).release().ptr();
    quor::trees::fill_mask_tree_hints(m);
}
