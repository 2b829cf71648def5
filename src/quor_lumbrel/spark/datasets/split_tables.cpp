// The two queries a dataset tree on Spark asks per depth instead of per node
// and candidate: the split statistics of every node's columns, and the sums
// per node, column and candidate bucket. Each is one aggregation over the
// frame; what comes back is per node and bucket, never per row. Every
// condition is the rule writer's text, read by Spark's own parser as the
// dataset's `filter` reads it, so a row falls on the side its rule selects.
#include "quor_lumbrel/spark/datasets/spark_common.h"
#include "quor_lumbrel/core/algorithms/spark_text.h"
#include "kernels/tree_splits.h"
#include "kernels/two_sample_ks.h"
#include "ql/checked.h"
#include "ql/raise.h"
#include "ql/numeric_view.h"
#include "ql/probe.h"
#include "ql/kernel_glue.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <string>
#include <vector>

namespace quor::spark_ds {

// The bucket of a row for one node's column, as Spark SQL text over the
// rule writer's clauses (each read by Spark's parser as `filter` reads it):
// the last bucket for a missing value, else the first clause the row meets,
// else bucket `candidates`. A continuous column's clauses are `<=` its cuts
// in ascending order, so the clauses a row meets are a tail of them and the
// first is found by halving (log2 of the cuts compared per row instead of up
// to all of them: the generated code of a whole stage grows with the cuts and
// runs slowly once it is large); a categorical one's are tried in order.
static std::string first_met(const std::vector<std::string> &clauses, size_t lo, size_t hi) {
    if (lo == hi) return std::to_string(hi);
    const size_t mid = lo + (hi - lo) / 2;
    return "CASE WHEN (" + clauses[mid] + "\n) THEN " + first_met(clauses, lo, mid) + " ELSE " +
           first_met(clauses, mid + 1, hi) + " END";
}

std::string bucket_text(nb::handle name, bool continuous, nb::handle conditions) {
    std::vector<std::string> clauses;
    for (nb::handle c : conditions) clauses.push_back(nb::cast<std::string>(ql::to_str(c)));
    const size_t n = clauses.size();
    std::string out = "CASE WHEN " + quoted(name) + " IS NULL THEN " + std::to_string(n + 1);
    if (continuous) return out + " ELSE " + first_met(clauses, 0, n) + " END";
    for (size_t i = 0; i < n; ++i) out += " WHEN (" + clauses[i] + "\n) THEN " + std::to_string(i);
    return out + " ELSE " + std::to_string(n) + " END";
}

std::vector<FeatureBuckets> feature_buckets(const nb::list &columns, const char *node, size_t clauses_at,
                                            size_t continuous_at) {
    std::vector<FeatureBuckets> out;
    for (size_t j = 0; j < columns.size(); ++j) {
        nb::handle c = columns[j];
        const long k = ql::as_integer<long>(c[0]);
        std::string name = nb::cast<std::string>(ql::to_str(c[1]));
        size_t fi = 0;
        while (fi < out.size() && out[fi].name != name) ++fi;
        if (fi == out.size()) out.push_back({name, "CASE", {}});
        out[fi].bucket += std::string(" WHEN ") + node + " = " + std::to_string(k) + " THEN " +
                          bucket_text(c[1], ql::truth(c[nb::int_(continuous_at)]), c[nb::int_(clauses_at)]);
        out[fi].at.push_back({k, j});
    }
    return out;
}

namespace {

// A column's type as every frame of `schemas` has it ("" where they differ
// or one lacks it).
std::string type_in_all(const std::string &name, const std::vector<nb::object> &schemas) {
    std::string type;
    for (const nb::object &schema : schemas) {
        std::string t;
        try {
            nb::str quotedless(name.c_str(), name.size());
            t = nb::cast<std::string>(ql::to_str(schema.attr("__getitem__")(quotedless).attr("dataType").attr("simpleString")()));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return {};
        }
        if (!type.empty() && t != type) return {};
        type = t;
    }
    return type;
}

bool all_digits(const std::string &t, size_t from, size_t to) {
    if (from >= to) return false;
    for (size_t i = from; i < to; ++i)
        if (t[i] < '0' || t[i] > '9') return false;
    return true;
}

// A double as the text Spark's cast to double reads back as that double.
std::string double_digits(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", x == 0 ? 0.0 : x);
    return text;
}

}  // namespace

// The number Spark reads out of a cut's text as the clause writes it (a
// number as Python prints it, or a cast of an infinity): a whole number, a
// decimal or a number with an exponent, each a double Spark compares with a
// floating-point column as the correctly rounded value of the text (a whole
// number or a decimal cast to a double, a text with an exponent a double
// already), or, with `whole`, a whole number of 64 bits. `plain` tells
// whether the text was a whole number.
bool cut_number(const std::string &t, bool whole, double &number, long long &integer, bool &plain) {
    if (t == "CAST('Infinity' AS DOUBLE)" || t == "CAST('-Infinity' AS DOUBLE)") {
        if (whole) return false;
        number = t[6] == '-' ? -INFINITY : INFINITY;
        plain = false;
        return true;
    }
    // -?D+(.D+)?([eE][-+]?D+)?
    size_t i = t.empty() ? 0 : t[0] == '-' ? 1 : 0, digits = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    if (i == digits) return false;
    plain = i == t.size();
    if (i < t.size() && t[i] == '.') {
        const size_t from = ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        if (i == from) return false;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        if (!all_digits(t, i, t.size())) return false;
        i = t.size();
    }
    if (i != t.size()) return false;
    if (whole) {
        if (!plain) return false;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), integer);
        return ec == std::errc() && end == t.data() + t.size();
    }
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), number);
    if (ec == std::errc::result_out_of_range) return false;
    return ec == std::errc() && end == t.data() + t.size();
}

CutArrays cut_arrays(const nb::list &columns, size_t clauses_at, size_t continuous_at,
                     const std::vector<nb::object> &schemas) {
    CutArrays out;
    out.taken.assign(columns.size(), false);
    std::map<std::string, size_t> feature_of;
    std::vector<bool> refused, single;  // per feature: refused, a float column
    for (size_t j = 0; j < columns.size(); ++j) {
        nb::handle c = columns[j];
        const std::string name = nb::cast<std::string>(ql::to_str(c[1]));
        auto [at, added] = feature_of.emplace(name, out.features.size());
        if (added) {
            out.features.push_back({name, false, {}, {}, {}, {}, 0});
            refused.push_back(false);
            const std::string type = type_in_all(name, schemas);
            const bool floating = type == "double" || type == "float";
            const bool integral = type == "bigint" || type == "int" || type == "smallint" || type == "tinyint";
            out.features.back().whole = integral;
            refused.back() = !floating && !integral;
            single.push_back(type == "float");
        }
        const size_t fi = at->second;
        if (refused[fi]) continue;
        CutArrays::Feature &feature = out.features[fi];
        if (!ql::truth(c[nb::int_(continuous_at)])) {
            refused[fi] = true;
            continue;
        }
        const std::string prefix = quoted(c[1]) + " <= ";
        std::vector<std::string> cuts;
        std::vector<double> numbers;
        std::vector<long long> wholes;
        double last = -INFINITY;
        long long last_whole = 0;
        for (nb::handle clause : c[nb::int_(clauses_at)]) {
            const std::string text = nb::cast<std::string>(ql::to_str(clause));
            double number = 0;
            long long integer = 0;
            bool plain = false;
            // a float column meets a whole number as a float in Spark, not as a double: those stay with the CASE
            if (text.compare(0, prefix.size(), prefix) != 0 ||
                !cut_number(text.substr(prefix.size()), feature.whole, number, integer, plain) ||
                (single[fi] && plain)) {
                refused[fi] = true;
                break;
            }
            // the halving assumes the cuts in ascending order, as the tree gives them
            if (feature.whole ? (!cuts.empty() && integer < last_whole) : (!(number >= last))) {
                refused[fi] = true;
                break;
            }
            last = number, last_whole = integer;
            cuts.push_back(feature.whole ? std::to_string(integer) : double_digits(number));
            if (feature.whole) wholes.push_back(integer);
            else numbers.push_back(number == 0 ? 0.0 : number);
        }
        if (refused[fi]) continue;
        if (cuts.empty()) {
            refused[fi] = true;
            continue;
        }
        size_t width = 1;
        while (width <= cuts.size()) width *= 2;
        feature.width = std::max(feature.width, width);
        feature.at.push_back({ql::as_integer<long>(c[0]), j});
        feature.cuts.push_back(std::move(cuts));
        feature.numbers.push_back(std::move(numbers));
        feature.wholes.push_back(std::move(wholes));
    }
    std::vector<CutArrays::Feature> kept;
    for (size_t fi = 0; fi < out.features.size(); ++fi) {
        // a row's place in the cuts of every node of a feature is a 32-bit number (with_cut_buckets packs
        // two in a 64-bit column; the split tables index arrays of them)
        size_t total = 0;
        for (const auto &cuts : out.features[fi].cuts) total += cuts.size();
        if (refused[fi] || total > size_t(INT32_MAX) / 2) continue;
        for (const auto &kj : out.features[fi].at) out.taken[kj.second] = true;
        kept.push_back(std::move(out.features[fi]));
    }
    out.features = std::move(kept);
    return out;
}

std::string passed_through(const std::string &name) {
    return "element_at(zip_with(array(" + name + "), array(" + name + "), (__quor_a, __quor_b) -> __quor_a), 1)";
}

nb::object with_cut_buckets(nb::handle rows, const CutArrays &arrays, const char *node, const std::string &prefix,
                            std::vector<FeatureBuckets> &out) {
    if (arrays.features.empty()) return nb::borrow(rows);
    nb::object frame = nb::borrow(rows);
    struct Plan {
        std::string x, offsets, cuts, state;
        size_t steps;
    };
    std::vector<Plan> plans;
    nb::list first;
    first.append("*");
    // A row's place in its node's cuts is one column per feature: in the high
    // 32 bits the end of the node's cuts in the array of every node's, in the
    // low ones the cuts of that array known to lie below the value (the node's
    // offset to start with, which a column of its own keeps for the end).
    // Each halving then reads and replaces one column per feature: with the
    // count apart too, and each halving's place kept beside the last, a depth
    // of 30 columns carried some 270 columns through its last projections,
    // each copied row by row.
    for (size_t fi = 0; fi < arrays.features.size(); ++fi) {
        const CutArrays::Feature &feature = arrays.features[fi];
        Plan plan{quoted(nb::str(feature.name.c_str(), feature.name.size())), "", "", prefix + std::to_string(fi) + "_s", 0};
        // every node's cuts one after the other, each node's from its offset (0-based)
        std::string listed, offsets = "CASE", states = "CASE";
        size_t offset = 0;
        for (size_t a = 0; a < feature.at.size(); ++a) {
            const std::string k = std::to_string(feature.at[a].first);
            const size_t end = offset + feature.cuts[a].size();
            offsets += std::string(" WHEN ") + node + " = " + k + " THEN " + std::to_string(offset);
            states += std::string(" WHEN ") + node + " = " + k + " THEN " +
                      std::to_string((static_cast<unsigned long long>(end) << 32) | offset);
            for (const std::string &cut : feature.cuts[a]) listed += (listed.empty() ? "" : ",") + cut;
            offset = end;
        }
        first.append(offsets + " END AS " + plan.state + "o");
        plan.offsets = plan.state + "o";
        plan.cuts = number_array(listed, feature.whole ? "BIGINT" : "DOUBLE");
        while ((size_t(1) << plan.steps) < feature.width) ++plan.steps;
        first.append(states + " END AS " + plan.state + "0");
        plans.push_back(std::move(plan));
    }
    frame = frame.attr("selectExpr")(*first);
    // Each halving a projection of its own: a row's place grown by the half
    // step where the cut there is still below the value (the cuts a value is
    // not at or below are a prefix of them; a step past the node's cuts adds
    // nothing). The place of one halving is read several times by the next,
    // so Spark keeps them apart rather than writing each into the next.
    size_t most = 0;
    for (const Plan &plan : plans) most = std::max(most, plan.steps);
    for (size_t level = 0; level < most; ++level) {
        nb::list step, gone;
        step.append("*");
        for (const Plan &plan : plans) {
            if (level >= plan.steps) continue;
            const std::string s = std::to_string(size_t(1) << (plan.steps - 1 - level));
            const std::string before = plan.state + std::to_string(level);
            const std::string place = "((" + before + " & 4294967295) + " + s + ")";
            step.append("IF(" + place + " <= shiftright(" + before + ", 32), IF(NOT (" + plan.x + " <= element_at(" +
                        plan.cuts + ", CAST(" + place + " AS INT))), " + before + " + " + s + ", " + before + "), " +
                        before + ") AS " + plan.state + std::to_string(level + 1));
            gone.append(before);
        }
        // the node passed through as well, so that each halving is a projection compiled on its own, its
        // expressions in methods small enough for the JIT: compiled into one loop, a few halvings of
        // 30 columns passed the 64 KB a Java method may hold (and Spark, having failed, ran them one by
        // one anyway), and one halving of 30 columns a method the JVM runs uncompiled
        frame = frame.attr("selectExpr")(*step).attr("drop")(*gone).attr("withColumn")(node, F().attr("expr")(passed_through(node)));
    }
    for (size_t fi = 0; fi < arrays.features.size(); ++fi) {
        const Plan &plan = plans[fi];
        const std::string found = plan.state + std::to_string(plan.steps);
        out.push_back({arrays.features[fi].name,
                       "CASE WHEN " + found + " IS NULL THEN NULL WHEN " + plan.x + " IS NULL THEN CAST(shiftright(" +
                           found + ", 32) - " + plan.offsets + " + 1 AS INT) ELSE CAST((" + found + " & 4294967295) - " +
                           plan.offsets + " AS INT)",
                       arrays.features[fi].at});
    }
    return frame;
}

bool looked_up(nb::handle name, bool continuous, nb::handle candidates, const std::vector<nb::object> &schemas) {
    if (continuous || !candidates.is_valid() || PyObject_Length(candidates.ptr()) <= kLookedUp ||
        !text_candidates(candidates))
        return false;
    for (const nb::object &schema : schemas)
        if (nb::cast<std::string>(ql::to_str(schema.attr("__getitem__")(name).attr("dataType").attr("typeName")())) != "string")
            return false;
    return true;
}

std::string text_literal(nb::handle v) {
    if (v.is_none()) return "NULL";
    Py_ssize_t size = 0;
    const char *bytes = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
    if (!bytes) throw nb::python_error();
    return quor::spark_text::hex_literal(bytes, size_t(size));
}


namespace {

constexpr const char *kNode = "__quor_split_node";

// Each row's node: the first of the depth's conditions it meets (the nodes of
// a depth share no row); a row of none is null.
nb::object with_node(nb::handle frame, nb::handle conditions) {
    return frame.attr("withColumn")(kNode, node_of(conditions));
}

bool is_missing(nb::handle v) {
    return v.is_none() || (PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())));
}

bool same_value(nb::handle a, nb::handle b) {
    if (PyFloat_Check(a.ptr()) && PyFloat_Check(b.ptr()) && std::isnan(PyFloat_AS_DOUBLE(a.ptr())) &&
        std::isnan(PyFloat_AS_DOUBLE(b.ptr())))
        return true;
    return a.equal(b);
}

// The nodes `nodes` as the list of an SQL `IN`.
template <class Nodes, class Key>
std::string node_list(const Nodes &nodes, Key key) {
    std::string out;
    for (const auto &n : nodes) out += (out.empty() ? "" : ", ") + std::to_string(key(n));
    return out;
}

// `expr` on the rows of the nodes `nodes` only, null on the others.
std::string on_nodes(const std::vector<long> &nodes, const std::string &expr) {
    return std::string("CASE WHEN ") + kNode + " IN (" + node_list(nodes, [](long k) { return k; }) + ") THEN " + expr +
           " END";
}

// The aggregates of one column over its node's rows: a categorical column's
// values and whether one is missing; a continuous one's min, max, count,
// whether one is missing, its quantiles at the union of the fractions its
// nodes ask, and the median and mean where a node asks none.
struct ColumnAggs {
    nb::object name;
    bool categorical = false;
    std::vector<long> without_fractions;  // the nodes that ask it without fractions
    std::vector<double> fractions;  // ascending, distinct
    std::vector<long> with_fractions;   // the nodes that ask it with fractions
    std::vector<double> levels;         // ascending: where its sketch is read (sketch_levels)
    size_t first = 0;               // its first aggregate's position in a result row (after the node)
    size_t sketch = 0;              // its sketch's quantiles' position in a result row, 0 for none
    long sketch_k = 0;              // its sketch's k (sketch_k)
    std::vector<long> collected;    // ascending: the nodes whose values come whole (collected_nodes)
    size_t values = 0;              // their values' position in a result row, 0 for none
    bool integral = false;          // a whole-number column (its ranks read back as whole numbers)
    std::string type;               // its type as Spark names it (column_types)
};

// Per column (node index, name, fractions): a categorical column's values in
// the node as get_feature_categories orders them (fractions None); a
// continuous one's (all values identical, the quantiles at the fractions as
// `quantiles` takes them, and without fractions the one cut a tree takes
// then: the median, or the mean where the median is the largest value).
// The rows are grouped by node, so each row feeds its own node's aggregates
// only. A quantile of `percentile_approx` depends on its own fraction and the
// rows alone, not on the other fractions asked with it, so each column asks
// the union of its nodes' fractions once and each node reads its own.
nb::list query_statistics(nb::handle self, nb::handle frame, nb::handle conditions, nb::list cols);

// The trees of one search ask the same statistics of the same rows: each
// tree's root (the trees of one score feature ask it of the same columns,
// those of another of all but one of them) and the nodes where their splits
// agree. An answer is kept per (conditions, node, column, fractions), so a
// tree queries only the columns no other tree has asked of its depth. A
// column's answer in a node depends on that node's rows alone, never on the
// other columns asked with it. Kept per part, so as many as a few deep
// depths of all the features hold.
SharedAnswers shared_statistics(4096);

nb::list split_statistics(nb::handle self, nb::handle frame, nb::handle conditions, nb::handle columns) {
    nb::list cols = ql::to_list(columns);
    if (cols.size() == 0) return nb::list();
    nb::tuple conds = as_tuple(conditions);
    nb::list parts;
    for (nb::handle c : cols)
        parts.append(nb::make_tuple(conds, c[0], c[1], c[2].is_none() ? nb::object(nb::none()) : nb::object(as_tuple(c[2]))));
    return shared_statistics.ask_parts(self, {frame}, parts, [&](const std::vector<size_t> &at) {
        nb::list asked;
        for (size_t i : at) asked.append(cols[i]);
        return nb::object(ql::checked<nb::list>(query_statistics(self, frame, conditions, asked), "statistics"));
    });
}

// Per (node, column entry), its quantiles at the column's fractions in order.
using Ranked = std::map<std::pair<long, size_t>, std::vector<nb::object>>;
// Per (node, column entry), the ranks asked of it, each with the positions
// of the fractions read at that rank.
using Wanted = std::map<std::pair<long, size_t>, std::map<long long, std::vector<size_t>>>;

// The rank `percentile_approx` reads at a fraction when its summary holds
// every value (it does while a part holds fewer than half a million of them,
// and near that at the accuracy `quantiles` asks): the first value at or past
// fraction x n, or the smallest and largest within its relative error of the
// ends.
long long rank_at(double p, long long n) {
    const double error = 1.0 / 1000000;
    if (p <= error) return 1;
    if (p >= 1 - error) return n;
    return std::max(1LL, std::min(n, (long long)std::ceil(p * double(n))));
}

// The sketch that brackets each asked rank (Spark's KLL sketch of doubles):
// its k, the size of its first level, holds every value of a node of up to
// k of them and, past that, places a rank within about 1/k of the node's
// values (Spark's sketch of k doubles keeps them from its start, and at most
// a few times k). k is kSketchK, or less where a query asks more sketches
// than kSketchBytes hold at that k (a task holds one per node and column);
// below kFewestK the window ranks every value.
constexpr long kSketchK = 65535, kFewestK = 4096;
constexpr double kSketchBytes = 64.0 * 1024 * 1024;

long sketch_k(size_t sketches) {
    if (sketches == 0) return kSketchK;
    const long k = std::min(kSketchK, long(kSketchBytes / (8.0 * double(sketches))));
    return k < kFewestK ? 0 : k;
}

// Half a bracket's width, as a fraction of the node's values: where the
// sketch holds more than k values, several times its rank error there
// (beyond); where it holds them all, the narrowest of kHalves that spans
// kSpanned ranks (a node too small for the widest has one bracket of every
// value).
double beyond(long k) { return 3.3 / double(k); }
constexpr double kHalves[] = {2.5e-4, 1.5e-3, 1e-2};
constexpr double kSpanned = 3;

double level_at(double q, double half) { return std::min(1.0, std::max(0.0, q + half)); }

std::vector<double> sketch_levels(const std::vector<double> &fractions, long k) {
    std::vector<double> out;
    for (double q : fractions) {
        out.push_back(level_at(q, -beyond(k))), out.push_back(level_at(q, beyond(k)));
        for (double half : kHalves) out.push_back(level_at(q, -half)), out.push_back(level_at(q, half));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}


// A double as a Spark SQL literal that reads back as the same double.
std::string double_text(double x) {
    if (std::isnan(x) || std::isinf(x)) return "CAST('" + double_digits(x) + "' AS DOUBLE)";
    return "(" + double_digits(x) + "D)";
}

// Spark's order of doubles: -0.0 equal to 0.0, NaN above every number.
bool spark_below(double a, double b) {
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
}

// Values in the order the window ranks them and the sketch sorts them:
// spark_below's, -0.0 just before 0.0, NaN last. Each number's bits are
// made a key whose unsigned order is that one and the keys radix-sorted: a
// comparison sort of every node's values per column, each step two calls of
// spark_below, was a sixth of a wide table's drift search on the driver.
void spark_sort(std::vector<double> &values) {
    std::vector<uint64_t> keys;
    std::vector<double> nans;
    keys.reserve(values.size());
    for (double x : values) {
        if (std::isnan(x)) nans.push_back(x);
        else keys.push_back(ordered_key(x));
    }
    quor::kernels::radix_sort(keys);
    size_t i = 0;
    for (uint64_t k : keys) values[i++] = of_ordered_key(k);
    for (double x : nans) values[i++] = x;
}

// The asked ranks of the (node, entry) pairs of `want` read by ranking each
// node's values per column with `row_number` over a window and keeping the
// asked ranks (a broadcast table of them): a sort per node and column, which
// Spark spills to disk when the rows outgrow the task's memory.
void window_ranks(nb::handle frame, nb::handle conditions, const std::vector<ColumnAggs> &aggs_of, const Wanted &want,
                  Ranked &out) {
    nb::object f = F(), col = f.attr("col");
    std::string wanted, only;
    nb::list entries, typed;
    nb::object schema = frame.attr("schema");
    for (size_t e = 0; e < aggs_of.size(); ++e) {
        const ColumnAggs &a = aggs_of[e];
        std::string nodes;
        for (const auto &[key, ranks] : want) {
            if (key.second != e) continue;
            nodes += (nodes.empty() ? "" : ", ") + std::to_string(key.first);
            for (const auto &[r, fractions] : ranks)
                wanted += std::string(wanted.empty() ? "" : ", ") + "(" + std::to_string(key.first) + ", " +
                          std::to_string(e) + ", " + std::to_string(r) + ")";
        }
        if (nodes.empty()) continue;
        only += std::string(only.empty() ? "" : " OR ") + "(a = " + std::to_string(e) + " AND k IN (" + nodes + "))";
        entries.append(f.attr("struct")(f.attr("lit")((long)e).attr("alias")("a"),
                                        column(a.name).attr("cast")("double").attr("alias")("d")));
        nb::object type = schema.attr("__getitem__")(a.name).attr("dataType");
        typed.append(f.attr("when")(col("a").attr("__eq__")((long)e), col("d").attr("cast")(type))
                         .attr("alias")(("v" + std::to_string(typed.size())).c_str()));
    }
    if (wanted.empty()) return;
    nb::object d = col("d");
    // ties of -0.0 and 0.0 in Spark's order, apart in the sketch's
    nb::object sign = f.attr("when")(d.attr("__eq__")(0.0), d.attr("cast")("string"));
    nb::object window = quor::spark_common_state.Window().attr("partitionBy")("k", "a")
                            .attr("orderBy")(d, sign);
    nb::list keys;
    for (const char *k : {"k", "a", "r"}) keys.append(nb::str(k));
    nb::object ranks = frame.attr("sparkSession").attr("sql")("SELECT * FROM VALUES " + wanted + " AS w(k, a, r)");
    nb::object picked = with_node(frame, conditions)
                            .attr("filter")(col(kNode).attr("isNotNull")())
                            .attr("select")(col(kNode).attr("alias")("k"), f.attr("explode")(f.attr("array")(*entries)).attr("alias")("e"))
                            .attr("select")("k", "e.a", "e.d")
                            .attr("filter")(d.attr("isNotNull")().attr("__and__")(f.attr("expr")(only)))
                            .attr("select")("k", "a", "d", f.attr("row_number")().attr("over")(window).attr("alias")("r"))
                            .attr("join")(f.attr("broadcast")(ranks), keys)
                            .attr("select")("k", "a", "r", *typed);
    for (nb::handle row : run_and_drop(picked)) {
        const long k = ql::as_integer<long>(row[nb::int_(0)]);
        const size_t e = ql::as_integer<size_t>(row[nb::int_(1)]);
        const long long r = ql::as_integer<long long>(row[nb::int_(2)]);
        nb::object v = nb::none();
        for (size_t t = 3; t < size_t(PyObject_Length(row.ptr())); ++t)
            if (!row[nb::int_(t)].is_none()) v = row[nb::int_(t)];
        std::vector<nb::object> &values = out[{k, e}];
        for (size_t q : want.at({k, e}).at(r)) values[q] = v;
    }
}

// Whether the frame's Spark has the KLL sketches (from 4.1); without them
// every rank comes from the window.
bool has_sketches(nb::handle frame) {
    const std::string version = nb::cast<std::string>(ql::to_str(frame.attr("sparkSession").attr("version")));
    int major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2) return false;
    return major > 4 || (major == 4 && minor >= 1);
}

// One bracketed node and column: its disjoint brackets, ascending, as bounds.
struct Brackets {
    std::vector<double> bounds;
};

// The asked ranks read within brackets that the first query's sketch gives:
// per (node, column) and asked fraction q, the values at levels q - h and
// q + h of the node's sketch (h by the node's size: three ranks or more, and
// several times the sketch's error where it does not hold every value; every
// value for a small node), the brackets that meet merged. One aggregation,
// partial before its shuffle and with no sort, counts per (node, column) the
// values between brackets and each distinct value within one (its sign
// apart for zeros: Spark groups -0.0 with 0.0), each row's slot found by
// halving over its node's bracket bounds; here the counts place each asked rank and
// read its value in the order the window ranks by (the values as doubles,
// -0.0 before 0.0, NaN above every number; the sketch is fed NaN as
// infinity, so its levels count NaN among the values). A rank that falls
// between brackets (the sketch missed it), or a column whose counts are not
// the node's, is left in `missed` for the window.
void bracket_ranks(nb::handle frame, nb::handle conditions, const std::vector<ColumnAggs> &aggs_of,
                   const std::map<long, nb::object> &rows, const Wanted &want, Ranked &out, Wanted &missed) {
    nb::object f = F();
    std::map<std::pair<long, size_t>, Brackets> brackets;
    for (const auto &[key, ranks] : want) {
        const auto [k, e] = key;
        const ColumnAggs &a = aggs_of[e];
        const nb::object &row = rows.at(k);
        const long long n = ql::as_integer<long long>(row[nb::int_(a.first + 2)]);
        nb::object sketch = a.sketch ? nb::object(row[nb::int_(a.sketch)]) : nb::object(nb::none());
        if (sketch.is_none() || PyObject_Length(sketch.ptr()) != Py_ssize_t(a.levels.size())) {
            missed[key] = ranks;
            continue;
        }
        double half = n > a.sketch_k ? beyond(a.sketch_k) : 0;
        if (half == 0)
            for (double h : {beyond(a.sketch_k), kHalves[0], kHalves[1], kHalves[2]})
                if (h * double(n) >= kSpanned && (half == 0 || h < half)) half = h;
        std::vector<std::pair<double, double>> spans;
        if (half == 0) {
            spans.push_back({-INFINITY, NAN});
        } else {
            std::vector<double> at;
            for (nb::handle v : sketch) at.push_back(v.is_none() ? NAN : ql::to_double(v));
            auto value_at = [&](double level) {
                const size_t i = size_t(std::lower_bound(a.levels.begin(), a.levels.end(), level) - a.levels.begin());
                return i < at.size() && a.levels[i] == level ? at[i] : NAN;
            };
            for (double q : a.fractions) {
                double lo = value_at(level_at(q, -half)), hi = value_at(level_at(q, half));
                if (std::isnan(lo)) lo = -INFINITY;
                if (std::isinf(hi) && hi > 0) hi = NAN;  // NaN was fed as infinity
                if (spark_below(hi, lo)) std::swap(lo, hi);
                spans.push_back({lo, hi});
            }
            std::sort(spans.begin(), spans.end(), [](auto &x, auto &y) { return spark_below(x.first, y.first); });
        }
        Brackets &b = brackets[key];
        for (const auto &[lo, hi] : spans) {
            if (!b.bounds.empty() && !spark_below(b.bounds.back(), lo)) {
                if (spark_below(b.bounds.back(), hi)) b.bounds.back() = hi;
                continue;
            }
            b.bounds.push_back(lo);
            b.bounds.push_back(hi);
        }
    }
    if (brackets.empty()) return;
    // Per (node, entry) the starts of its slots, ascending: a value's slot is
    // the count of starts at or below it, found by halving over the array
    // (a broadcast table of one text of starts per node and entry, so the
    // query's text and code do not grow with them).
    std::string table;
    size_t widest = 0;
    for (const auto &[key, b] : brackets) {
        std::string starts;
        for (size_t i = 0; i < b.bounds.size(); ++i) {
            double x = b.bounds[i];
            if (i % 2 == 1) {
                if (std::isnan(x)) continue;  // nothing above the bracket
                // the values past the bracket start at the next double above it (NaN past infinity)
                x = std::isinf(x) && x > 0 ? NAN : std::nextafter(x == 0 ? 0.0 : x, INFINITY);
            }
            starts += (starts.empty() ? "" : ",") + double_digits(x);
            widest = std::max(widest, i + 1);
        }
        table += std::string(table.empty() ? "" : ", ") + "(" + std::to_string(key.first) + ", " + std::to_string(key.second) +
                 ", '" + starts + "')";
    }
    nb::list entries, typed;
    nb::object schema = frame.attr("schema");
    std::vector<size_t> typed_at(aggs_of.size(), 0);
    for (size_t e = 0; e < aggs_of.size(); ++e) {
        bool asked = false;
        for (const auto &kv : brackets) asked = asked || kv.first.second == e;
        if (!asked) continue;
        entries.append(f.attr("struct")(f.attr("lit")((long)e).attr("alias")("a"),
                                        column(aggs_of[e].name).attr("cast")("double").attr("alias")("d")));
        nb::object type = schema.attr("__getitem__")(aggs_of[e].name).attr("dataType");
        typed_at[e] = typed.size();
        typed.append(f.attr("when")(f.attr("col")("a").attr("__eq__")((long)e), f.attr("col")("v").attr("cast")(type))
                         .attr("alias")(("v" + std::to_string(typed.size())).c_str()));
    }
    nb::list keys;
    for (const char *k : {"k", "a"}) keys.append(nb::str(k));
    nb::object starts = frame.attr("sparkSession").attr("sql")(
        "SELECT k, a, transform(split(b, ','), x -> CAST(x AS DOUBLE)) AS t FROM VALUES " + table + " AS w(k, a, b)");
    nb::object slotted = with_node(frame, conditions)
                             .attr("filter")(f.attr("col")(kNode).attr("isNotNull")())
                             .attr("select")(f.attr("col")(kNode).attr("alias")("k"), f.attr("explode")(f.attr("array")(*entries)).attr("alias")("e"))
                             .attr("select")("k", "e.a", "e.d")
                             .attr("filter")(f.attr("col")("d").attr("isNotNull")())
                             .attr("join")(f.attr("broadcast")(starts), keys)
                             .attr("withColumn")("s", f.attr("lit")(0));
    size_t step = 1;
    while (step * 2 <= widest) step *= 2;
    for (; step > 0; step /= 2) {
        const std::string next = "s + " + std::to_string(step);
        slotted = slotted.attr("withColumn")(
            "s", f.attr("expr")("IF(" + next + " <= size(t) AND d >= element_at(t, " + next + "), " + next + ", s)"));
    }
    nb::object counted = slotted
                             .attr("groupBy")(f.attr("col")("k"), f.attr("col")("a"), f.attr("col")("s"),
                                              f.attr("expr")("CASE WHEN s % 2 = 1 THEN d END").attr("alias")("v"),
                                              f.attr("expr")("CASE WHEN s % 2 = 1 AND d = 0 THEN CAST(d AS STRING) = '-0.0' END").attr("alias")("z"))
                             .attr("count")()
                             .attr("select")("k", "a", "s", "v", "z", "count", *typed);
    // per (node, entry) and slot: the values within it (value, -0.0, count, typed value), or its count
    struct Within {
        double v;
        bool negative;
        long long count;
        nb::object typed;
    };
    struct Slot {
        long long count = 0;
        std::vector<Within> values;
    };
    std::map<std::pair<long, size_t>, std::map<long, Slot>> slots;
    for (nb::handle row : run_and_drop(counted)) {
        const long k = ql::as_integer<long>(row[nb::int_(0)]);
        const size_t e = ql::as_integer<size_t>(row[nb::int_(1)]);
        const long s = ql::as_integer<long>(row[nb::int_(2)]);
        const long long c = ql::as_integer<long long>(row[nb::int_(5)]);
        Slot &slot = slots[{k, e}][s];
        slot.count += c;
        if (s % 2 == 1) {
            nb::object v = row[nb::int_(3)];
            const bool negative = ql::truth(row[nb::int_(4)]);
            nb::object t = row[nb::int_(6 + typed_at[e])];
            if (negative && PyFloat_Check(t.ptr())) t = nb::float_(-0.0);
            slot.values.push_back({v.is_none() ? NAN : ql::to_double(v), negative, c, t});
        }
    }
    for (const auto &[key, ranks] : want) {
        const ColumnAggs &a = aggs_of[key.second];
        const long long n = ql::as_integer<long long>(rows.at(key.first)[nb::int_(a.first + 2)]);
        auto found = slots.find(key);
        long long total = 0;
        if (found != slots.end())
            for (const auto &[s, slot] : found->second) total += slot.count;
        if (total != n) {
            missed[key] = ranks;
            continue;
        }
        std::vector<nb::object> &values = out[key];
        std::map<long long, std::vector<size_t>> left;
        auto r = ranks.begin();
        long long below = 0;
        for (auto &[s, slot] : found->second) {
            if (s % 2 == 1)
                std::sort(slot.values.begin(), slot.values.end(), [](const Within &x, const Within &y) {
                    if (spark_below(x.v, y.v) || spark_below(y.v, x.v)) return spark_below(x.v, y.v);
                    return x.negative && !y.negative;
                });
            size_t i = 0;
            long long upto = below;  // the rank of the last value before values[i]
            for (; r != ranks.end() && r->first <= below + slot.count; ++r) {
                if (s % 2 == 0) {
                    left.insert(*r);
                    continue;
                }
                while (i < slot.values.size() && upto + slot.values[i].count < r->first) upto += slot.values[i++].count;
                for (size_t q : r->second) values[q] = slot.values[i].typed;
            }
            below += slot.count;
        }
        for (; r != ranks.end(); ++r) left.insert(*r);
        if (!left.empty()) missed[key] = std::move(left);
    }
}

// The values that come as Arrow batches, counted across every query of the
// process (the trees of a search ask theirs on threads of their own) from
// the select that sends them until their ranks are read: a query waits, the
// interpreter's lock let go, while its values would take those in flight
// past kValuesInFlight, so the driver holds a bounded number of them however
// many trees grow at once. One query of kArrowWholeValues at most never
// waits for itself; two of them fit (with one, on a table of 779,000 rows a
// side whose first depths hold about that many, the other trees' queries
// waited in turn, and the search took 5-8% longer for the same peak).
constexpr long long kValuesInFlight = 12000000;

class ValuesInFlight : public InFlight {
public:
    explicit ValuesInFlight(long long values) : InFlight(pool(), values, kValuesInFlight) {}

private:
    static Pool &pool() {
        static Pool *p = new Pool;  // outlives the threads that may still wait at exit
        return *p;
    }
};

// Per (node, column entry) whose values came whole (collected_nodes): those
// values as doubles, all of them (as many as the statistics query counted)
// and each one a double holds exactly.
using Whole = std::map<std::pair<long, size_t>, std::vector<double>>;

// The values that came whole as collect() hands them: a Python list per node
// and column, in the column's aggregates of the node's row. A node whose
// values did not all come (its count is not their number), or of a whole
// number past 2^53 (the window's cast back may not hold it), is left out.
void whole_from_rows(const std::vector<ColumnAggs> &aggs_of, const std::map<long, nb::object> &rows, Whole &whole) {
    for (size_t e = 0; e < aggs_of.size(); ++e) {
        const ColumnAggs &a = aggs_of[e];
        if (!a.values) continue;
        for (long k : a.collected) {
            auto found = rows.find(k);
            if (found == rows.end()) continue;
            const long long n = ql::as_integer<long long>(found->second[nb::int_(a.first + 2)]);
            nb::object list = found->second[nb::int_(a.values)];
            if (list.is_none() || PyObject_Length(list.ptr()) != Py_ssize_t(n)) continue;
            std::vector<double> values;
            values.reserve(size_t(n));
            bool exact = true;
            for (nb::handle v : list) {
                if (a.integral) {
                    const long long w = ql::as_integer<long long>(v);
                    exact = exact && w >= -(1LL << 53) && w <= (1LL << 53);
                    values.push_back(double(w));
                } else {
                    values.push_back(ql::to_double(v));
                }
            }
            if (exact) whole[{k, e}] = std::move(values);
        }
    }
}

// A node of few rows sends its values of a column whole, beside its
// statistics, where its column is a number a double holds as the window's
// cast does (collected_nodes): its ranks are then read here, with no query of
// ranks. The values are ordered as the window ranks them (as doubles, -0.0
// before 0.0, NaN above every number) and read back as the window casts them.
// A node whose values are not in `whole` keeps its ranks in `want` for the
// other queries.
void collected_ranks(const std::vector<ColumnAggs> &aggs_of, Whole &whole, Wanted &want, Ranked &out) {
    size_t work = 0;
    for (const auto &[key, values] : whole) work += want.count(key) ? values.size() : 0;
    {
        // the other trees' threads go on while the values are ordered
        ql::NoGilFor nogil(work);
        for (auto &[key, values] : whole)
            if (want.count(key)) spark_sort(values);
    }
    for (auto it = want.begin(); it != want.end();) {
        auto found = whole.find(it->first);
        if (found == whole.end()) {
            ++it;
            continue;
        }
        const ColumnAggs &a = aggs_of[it->first.second];
        const std::vector<double> &values = found->second;
        std::vector<nb::object> &picked = out[it->first];
        for (const auto &[r, fractions] : it->second) {
            const double d = values[size_t(r - 1)];
            nb::object v = a.integral ? nb::object(nb::int_((long long)d)) : nb::object(nb::float_(d));
            for (size_t q : fractions) picked[q] = v;
        }
        it = want.erase(it);
    }
}

// Each node's quantiles of its continuous columns as exact order statistics,
// read as `percentile_approx` reads its summary: the values compared as
// doubles (NaN above every number, -0.0 below 0.0, as the sketch sorts
// them), the value of rank `rank_at` among the non-null ones, cast back to
// the column's type. Each fraction is read at the level whose rank holds
// the interpolated quantile's lower neighbour (`rank_fraction`), so a cut
// keeps the rows a cut at the interpolated quantile keeps. A sketch at that
// accuracy keeps nearly every value it is given, in the heap of the task
// that builds it; the ranks are read within narrow brackets that a sketch of
// bounded size gives instead (bracket_ranks), and those it misses from a
// sort (window_ranks). The counts per node are the aggregate query's, so
// only the asked ranks come back.
Ranked order_statistics(nb::handle frame, nb::handle conditions, const std::vector<ColumnAggs> &aggs_of,
                        const std::map<long, nb::object> &rows, Whole &whole, ValuesInFlight *held) {
    Ranked out;
    Wanted want;
    for (size_t e = 0; e < aggs_of.size(); ++e) {
        const ColumnAggs &a = aggs_of[e];
        if (a.categorical || a.fractions.empty()) continue;
        for (const auto &[k, row] : rows) {
            const long long n = ql::as_integer<long long>(row[nb::int_(a.first + 2)]);
            if (n == 0 || !std::binary_search(a.with_fractions.begin(), a.with_fractions.end(), k)) continue;
            out[{k, e}].assign(a.fractions.size(), nb::none());
            for (size_t q = 0; q < a.fractions.size(); ++q)
                // the rank whose value an interpolated quantile at the fraction lies at or above
                want[{k, e}][rank_at(quor::kernels::rank_fraction(a.fractions[q], n), n)].push_back(q);
        }
    }
    collected_ranks(aggs_of, whole, want, out);
    // the values are read: the other queries' may come
    Whole().swap(whole);
    if (held) {
        held->release();
        // freed on this tree's thread, C's allocator would keep them in its pool
        ql::trim_freed_memory_now_and_then();
    }
    if (want.empty()) return out;
    bool sketched = false;
    for (const ColumnAggs &a : aggs_of) sketched = sketched || a.sketch != 0;
    Wanted missed;
    if (sketched) bracket_ranks(frame, conditions, aggs_of, rows, want, out, missed);
    window_ranks(frame, conditions, aggs_of, sketched ? missed : want, out);
    return out;
}

// Each column's type as Spark names it (`typeName`), read once per query.
void column_types(nb::handle frame, std::vector<ColumnAggs> &aggs_of) {
    nb::object schema = frame.attr("schema");
    for (ColumnAggs &a : aggs_of)
        a.type = nb::cast<std::string>(ql::to_str(schema.attr("__getitem__")(a.name).attr("dataType").attr("typeName")()));
}

bool whole_number(const std::string &type) {
    return type == "byte" || type == "short" || type == "integer" || type == "long";
}

// Whether the values that come whole can come as Arrow batches: pyarrow at
// hand and a frame that gives them. They then cost the driver 8 bytes each in
// one buffer, not an interpreter object each, and the executors no object
// each while they gather them (arrow_values).
bool arrow_at_hand(nb::handle frame) {
    return nb::hasattr(frame, "toArrow") && ql::try_import("pyarrow").is_valid();
}

// A node's values of a column come whole beside its statistics (its ranks
// then read by collected_ranks, with no query of ranks) where the node
// asks fractions of a number whose cast to a double and back the window's
// ranks do not change (a floating-point or whole number), its rows (the
// optional fourth item of its entry in `cols`, as the tree counted them) are
// at most `most_rows`, while the query's such values stay within
// `most_values` (the largest nodes taken first; the others keep the sketch):
// as lists gathered by the statistics' aggregation (an object each in the
// executors' heap, then in the interpreter's), kWholeRows and kWholeValues;
// as Arrow batches, kArrowWholeValues of any nodes.
constexpr long long kWholeRows = 200000, kWholeValues = 2000000;
constexpr long long kArrowWholeValues = 6000000;

// The values of the query that come whole, by the tree's counts (0 for none).
long long collected_nodes(const nb::list &cols, std::vector<ColumnAggs> &aggs_of, long long most_rows,
                          long long most_values) {
    std::vector<std::tuple<long long, size_t, long>> asked;  // (rows, entry, node)
    for (nb::handle c : cols) {
        if (c[2].is_none() || PyObject_Length(c.ptr()) < 4 || c[3].is_none() || PyObject_Length(nb::borrow(c[2]).ptr()) == 0)
            continue;
        const long long rows = ql::as_integer<long long>(c[3]);
        if (rows > most_rows) continue;
        size_t e = 0;
        while (e < aggs_of.size() && (aggs_of[e].categorical || !aggs_of[e].name.equal(c[1]))) ++e;
        if (e == aggs_of.size()) continue;
        const bool integral = whole_number(aggs_of[e].type);
        if (!integral && aggs_of[e].type != "float" && aggs_of[e].type != "double") continue;
        aggs_of[e].integral = integral;
        asked.push_back({std::max(0LL, rows), e, ql::as_integer<long>(c[0])});
    }
    // the largest that fit first: which columns a query holds depends on which other trees asked them
    // first, so past the bound its values still come whole as far as they fit, the rest ranked by the
    // sketch's brackets
    std::sort(asked.begin(), asked.end(), [](const auto &x, const auto &y) { return x > y; });
    long long total = 0;
    for (const auto &[rows, e, k] : asked) {
        if (total + rows > most_values) continue;
        total += rows;
        aggs_of[e].collected.push_back(k);
    }
    for (ColumnAggs &a : aggs_of) {
        std::sort(a.collected.begin(), a.collected.end());
        a.collected.erase(std::unique(a.collected.begin(), a.collected.end()), a.collected.end());
    }
    return total;
}

// The select's columns: the node as `k` and each of `names` as c0, c1, ...
nb::list node_columns(const std::vector<nb::object> &names) {
    nb::list flat;
    flat.append(F().attr("col")(kNode).attr("cast")("int").attr("alias")("k"));
    for (size_t c = 0; c < names.size(); ++c) flat.append(column(names[c]).attr("alias")(("c" + std::to_string(c)).c_str()));
    return flat;
}

// The rows of the depth's nodes `nodes` (ascending) as an Arrow table of the
// columns `flat`, or None where a task's result was lost: a task's batches
// larger than a direct result wait in its block manager until the driver
// fetches them, and a local session does not run a task again whose result
// was lost there (under memory pressure), so the job fails.

nb::object nodes_as_arrow(nb::handle self, nb::handle frame, nb::handle conditions, const std::vector<long> &nodes,
                          const std::vector<nb::object> &names) {
    // a drift search's base frame whose rows are held on the driver asks Spark nothing (nor builds the
    // select's columns: each is a call to the JVM, and a depth's statistics of a wide table made dozens)
    nb::object held = held_nodes_as_arrow(self, frame, conditions, nodes, names);
    if (held.is_valid()) return held;
    try {
        return with_node(frame, conditions)
            .attr("filter")(std::string(kNode) + " IN (" + node_list(nodes, [](long k) { return k; }) + ")")
            .attr("select")(*node_columns(names))
            .attr("toArrow")();
    } catch (nb::python_error &e) {
        if (std::string(e.what()).find("TaskResultLost") == std::string::npos) throw;
        return nb::none();
    }
}

// The values of the nodes that come whole, as Arrow batches of their rows
// (the node and each such column's value, read off their buffers) from a
// query of its own that only selects them: gathered by the statistics' own
// aggregation, each value would be an object in the executors' heap until
// its node's list is made. A node's values are kept where they are as many
// as the statistics query counted.
void arrow_values(nb::handle self, nb::handle frame, nb::handle conditions, const std::vector<ColumnAggs> &aggs_of,
                  const std::map<long, nb::object> &rows, Whole &whole) {
    std::vector<long> nodes;
    std::vector<size_t> entries;
    std::vector<nb::object> names;
    for (size_t e = 0; e < aggs_of.size(); ++e) {
        const ColumnAggs &a = aggs_of[e];
        if (a.collected.empty()) continue;
        nodes.insert(nodes.end(), a.collected.begin(), a.collected.end());
        names.push_back(a.name);
        entries.push_back(e);
    }
    if (entries.empty()) return;
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    // lost, the ranks come from the other queries, as they do where the values do not come whole
    nb::object table = nodes_as_arrow(self, frame, conditions, nodes, names);
    if (table.is_none()) return;
    nb::object pc = ql::imp("pyarrow.compute");
    auto numbers = [](nb::object column) { return column.attr("to_numpy")(nb::arg("zero_copy_only") = false); };
    nb::object ks = numbers(table.attr("column")("k"));
    ql::NumericView kv(ks);
    if (kv.kind() != ql::NumKind::I32 || kv.ndim() != 1) return;
    const auto k = kv.as<int32_t>();
    const Py_ssize_t count = kv.rows();
    for (size_t c = 0; c < entries.size(); ++c) {
        const size_t e = entries[c];
        const ColumnAggs &a = aggs_of[e];
        // per node of a.collected (ascending), its values, each reserved at the count the statistics
        // query gave, so that none grows past it
        const std::vector<long> &of = a.collected;
        std::vector<std::vector<double>> got(of.size());
        std::vector<Py_ssize_t> counted(of.size(), -1);
        std::vector<char> exact(of.size(), 1);
        for (size_t j = 0; j < of.size(); ++j)
            if (auto row = rows.find(of[j]); row != rows.end()) {
                counted[j] = ql::as_integer<Py_ssize_t>(row->second[nb::int_(a.first + 2)]);
                got[j].reserve(size_t(std::max<Py_ssize_t>(counted[j], 0)));
            }
        // batch by batch (Spark's own batches), so that the copy without nulls is never the column's
        Py_ssize_t at = 0;
        bool read = true;
        nb::object values = table.attr("column")(("c" + std::to_string(c)).c_str());
        nb::object batches = values.attr("chunks");
        for (nb::handle batch : batches) {
            nb::object absent = numbers(batch.attr("is_null")()), present = numbers(pc.attr("fill_null")(batch, 0));
            ql::NumericView nv(absent), vv(present);
            const Py_ssize_t n = nv.rows();
            if (nv.kind() != ql::NumKind::Bool || at + n > count || !vv.valid() || vv.rows() != n ||
                vv.kind() == ql::NumKind::Bool || a.integral == is_float_kind(vv.kind())) {
                read = false;  // left to the other queries
                break;
            }
            const auto none = nv.as<uint8_t>();
            vv.visit([&](auto view) {
                using T = typename decltype(view)::value_type;
                for (Py_ssize_t i = 0; i < n; ++i) {
                    if (none[i]) continue;
                    auto found = std::lower_bound(of.begin(), of.end(), long(k[at + i]));
                    if (found == of.end() || *found != long(k[at + i])) continue;
                    const size_t j = size_t(found - of.begin());
                    const T v = view[i];
                    if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>)
                        if (!(v >= T(0) ? uint64_t(v) <= (uint64_t(1) << 53) : int64_t(v) >= -(int64_t(1) << 53)))
                            exact[j] = 0;
                    got[j].push_back(double(v));
                }
            });
            at += n;
        }
        if (!read || at != count) continue;
        for (size_t j = 0; j < of.size(); ++j)
            if (counted[j] >= 0 && exact[j] && Py_ssize_t(got[j].size()) == counted[j])
                whole[{of[j], e}] = std::move(got[j]);
    }
}

// The most values of a node whose median is read off them, at the rank
// `percentile_approx` at the accuracy the median asks reads while it keeps
// every value (it did at every size up to this one, whatever the parts).
constexpr long long kMedianRows = 4000;

// Where every answer of a depth can come from its nodes' values, the
// statistics' aggregation is not run at all: one select sends the asked
// nodes' rows of every asked column as Arrow batches, and the driver counts
// each node's statistics off them as the aggregation gives them (a
// continuous column's min and max as Spark orders its values, NaN above
// every number; its values present, NaN among them; whether one is missing;
// a categorical column's distinct values). On a wide table the aggregation
// (a minimum, maximum, count and set per node and column, in one struct) was
// the costliest query of a drift search's depth, while the select of the
// same nodes' values ran beside it anyway. It serves a depth where every
// continuous entry that asks fractions has its values come whole
// (collected_nodes), every categorical column is a plain text, a whole number
// or a flag (a float's set would have to equal NaN and both zeros as Spark's
// does), the node of each categorical entry and of each entry without
// fractions has its rows counted by the tree (the latter at most
// kMedianRows), and all those values stay within kArrowWholeValues. The
// values it then holds: -1 where it does not serve.
long long served_from_values(nb::handle frame, const nb::list &cols, const std::vector<ColumnAggs> &aggs_of,
                             long long whole_values) {
    std::map<long, long long> node_rows;
    for (nb::handle c : cols)
        if (!c[2].is_none() && PyObject_Length(c.ptr()) >= 4 && !c[3].is_none()) {
            long long &r = node_rows[ql::as_integer<long>(c[0])];
            r = std::max(r, ql::as_integer<long long>(c[3]));
        }
    nb::object schema = frame.attr("schema");
    for (const ColumnAggs &a : aggs_of) {
        if (a.categorical) {
            const std::string type =
                nb::cast<std::string>(ql::to_str(schema.attr("__getitem__")(a.name).attr("dataType").attr("simpleString")()));
            if (type != "string" && type != "boolean" && type != "tinyint" && type != "smallint" && type != "int" &&
                type != "bigint")
                return -1;
            continue;
        }
        if (!std::includes(a.collected.begin(), a.collected.end(), a.with_fractions.begin(), a.with_fractions.end()))
            return -1;
    }
    long long total = whole_values;
    for (nb::handle c : cols) {
        const bool median = !c[2].is_none() && PyObject_Length(c[2].ptr()) == 0;
        if (!c[2].is_none() && !median) continue;
        auto found = node_rows.find(ql::as_integer<long>(c[0]));
        if (found == node_rows.end() || (median && found->second > kMedianRows)) return -1;
        total += std::max(0LL, found->second);
    }
    return total <= kArrowWholeValues ? total : -1;
}

// The rows the statistics' aggregation would have given (per node with a row,
// the node followed by `slots` aggregates at each column's positions, those
// it does not ask None) and the values that come whole, counted off the
// asked nodes' values (served_from_values); false, with nothing kept, where
// the values could not be read so (the aggregation then runs as before).
bool statistics_from_values(nb::handle self, nb::handle frame, nb::handle conditions, const nb::list &cols,
                            const std::vector<ColumnAggs> &aggs_of, size_t slots, std::map<long, nb::object> &rows,
                            Whole &whole) {
    const size_t depth_nodes = size_t(PyObject_Length(conditions.ptr()));
    std::vector<long> nodes;
    for (nb::handle c : cols) nodes.push_back(ql::as_integer<long>(c[0]));
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    if (nodes.empty() || nodes.front() < 0 || size_t(nodes.back()) >= depth_nodes) return false;
    std::vector<long> at(depth_nodes, -1);  // per node of the depth: its position in `nodes`
    for (size_t j = 0; j < nodes.size(); ++j) at[size_t(nodes[j])] = long(j);
    std::vector<nb::object> names;
    for (size_t e = 0; e < aggs_of.size(); ++e) names.push_back(aggs_of[e].name);
    // lost, the aggregation answers instead
    nb::object table = nodes_as_arrow(self, frame, conditions, nodes, names);
    if (table.is_none()) return false;
    nb::object pc = ql::imp("pyarrow.compute");
    auto numbers = [](nb::object column) { return column.attr("to_numpy")(nb::arg("zero_copy_only") = false); };
    nb::object ks = numbers(table.attr("column")("k"));
    ql::NumericView kv(ks);
    if (kv.kind() != ql::NumKind::I32 || kv.ndim() != 1) return false;
    const auto k = kv.as<int32_t>();
    const Py_ssize_t count = kv.rows();
    std::vector<long> position_of_row(static_cast<size_t>(count));
    std::vector<char> has_rows(nodes.size(), 0);
    for (Py_ssize_t i = 0; i < count; ++i) {
        const long node = k[i];
        if (node < 0 || size_t(node) >= depth_nodes || at[size_t(node)] < 0) return false;
        position_of_row[size_t(i)] = at[size_t(node)];
        has_rows[size_t(position_of_row[size_t(i)])] = 1;
    }
    // per node, its aggregates in the positions the aggregation gives them
    std::vector<std::vector<nb::object>> got(nodes.size(), std::vector<nb::object>(slots + 1));
    for (size_t e = 0; e < aggs_of.size(); ++e) {
        const ColumnAggs &a = aggs_of[e];
        const bool integral = whole_number(a.type);
        if (!a.categorical && !integral && a.type != "float" && a.type != "double") return false;
        nb::object values = table.attr("column")(("c" + std::to_string(e)).c_str());
        // whether each node holds a missing value, batch by batch
        std::vector<char> absent(nodes.size(), 0);
        std::vector<long long> present(nodes.size(), 0);
        Py_ssize_t row = 0;
        struct Bounds {
            bool any = false, nan = false;
            double lo = 0, hi = 0;         // the non-NaN extremes of a floating-point column
            int64_t low = 0, high = 0;     // those of a whole-number one
        };
        std::vector<Bounds> bounds(nodes.size());
        std::vector<std::vector<double>> kept(nodes.size());
        // per node: whether its values come whole (1) or give its median (2)
        std::vector<char> exact(nodes.size(), 1), collected(nodes.size(), 0);
        if (!a.categorical) {
            for (long c : a.collected)
                if (size_t(c) < depth_nodes && at[size_t(c)] >= 0) collected[size_t(at[size_t(c)])] = 1;
            for (long c : a.without_fractions)
                if (size_t(c) < depth_nodes && at[size_t(c)] >= 0) collected[size_t(at[size_t(c)])] = 2;
        }
        std::vector<double> sums(nodes.size(), 0.0);
        bool read = true;
        for (nb::handle batch : values.attr("chunks")) {
            nb::object nulls = numbers(batch.attr("is_null")());
            ql::NumericView nv(nulls);
            const Py_ssize_t n = nv.rows();
            if (nv.kind() != ql::NumKind::Bool || row + n > count) {
                read = false;
                break;
            }
            const auto none = nv.as<uint8_t>();
            for (Py_ssize_t i = 0; i < n; ++i) {
                const size_t j = size_t(position_of_row[size_t(row + i)]);
                if (none[i]) absent[j] = 1;
                else ++present[j];
            }
            if (!a.categorical) {
                nb::object filled = numbers(pc.attr("fill_null")(batch, 0));
                ql::NumericView vv(filled);
                if (!vv.valid() || vv.rows() != n || vv.kind() == ql::NumKind::Bool ||
                    integral == is_float_kind(vv.kind())) {
                    read = false;
                    break;
                }
                vv.visit([&](auto view) {
                    using T = typename decltype(view)::value_type;
                    for (Py_ssize_t i = 0; i < n; ++i) {
                        if (none[i]) continue;
                        const size_t j = size_t(position_of_row[size_t(row + i)]);
                        const T v = view[i];
                        Bounds &b = bounds[j];
                        if constexpr (std::is_floating_point_v<T>) {
                            const double d = double(v);
                            if (std::isnan(d)) {
                                b.nan = true;
                            } else if (!b.any) {
                                b.any = true, b.lo = b.hi = d;
                            } else {
                                b.lo = std::min(b.lo, d), b.hi = std::max(b.hi, d);
                            }
                        } else {
                            if constexpr (std::is_same_v<T, uint64_t>)
                                if (v > uint64_t(INT64_MAX)) read = false;
                            const int64_t w = int64_t(v);
                            if (!b.any) b.any = true, b.low = b.high = w;
                            else b.low = std::min(b.low, w), b.high = std::max(b.high, w);
                            if (w < -(int64_t(1) << 53) || w > (int64_t(1) << 53)) exact[j] = 0;
                            // the mean's sum, exact while the magnitudes add up within 2^53
                            sums[j] += std::fabs(double(w));
                        }
                        if (collected[j]) kept[j].push_back(double(v));
                    }
                });
                if (!read) break;
            }
            row += n;
        }
        if (!read || row != count) return false;
        for (size_t j = 0; j < nodes.size(); ++j) {
            std::vector<nb::object> &slot = got[j];
            slot[a.first + (a.categorical ? 1 : 3)] = absent[j] ? nb::object(nb::int_(1)) : nb::object(nb::none());
            if (a.categorical) continue;
            const Bounds &b = bounds[j];
            if (integral) {
                if (b.any) slot[a.first] = nb::int_(b.low), slot[a.first + 1] = nb::int_(b.high);
            } else if (b.any || b.nan) {
                // Spark orders NaN above every number: the largest wherever there is one, the smallest of a
                // column of NaN only
                slot[a.first] = nb::float_(b.any ? b.lo : std::nan(""));
                slot[a.first + 1] = nb::float_(b.nan ? std::nan("") : b.hi);
            }
            slot[a.first + 2] = nb::int_(present[j]);
            if (collected[j] == 1 && exact[j]) whole[{nodes[size_t(j)], e}] = std::move(kept[j]);
            if (collected[j] != 2 || present[j] == 0) continue;
            // the median as `percentile_approx` reads it at its accuracy (every value kept): the value of
            // rank ceil(n / 2) in the sketch's order; and where it is the largest value, the mean, which only
            // a sum of whole numbers gives here exactly as Spark's does in any order
            std::vector<double> &v = kept[j];
            if (present[j] > kMedianRows || !exact[j] || Py_ssize_t(v.size()) != Py_ssize_t(present[j])) return false;
            spark_sort(v);
            const double m = v[size_t(rank_at(0.5, present[j]) - 1)];
            nb::list median;
            median.append(integral ? nb::object(nb::int_((long long)m)) : nb::object(nb::float_(m)));
            slot[a.first + 4] = median;
            const bool top = integral ? (long long)m == b.high : m == (b.nan ? std::nan("") : b.hi);
            if (!top) continue;
            if (!integral || sums[j] > double(int64_t(1) << 53)) return false;
            long long total = 0;
            for (double x : v) total += (long long)x;
            slot[a.first + 5] = nb::float_(double(total) / double(present[j]));
        }
        if (!a.categorical) continue;
        // a categorical column's distinct values per node, as pyarrow groups them (each text by its bytes,
        // as Spark's set of plain texts does)
        nb::object pairs = table.attr("select")(nb::make_tuple("k", "c" + std::to_string(e)));
        pairs = pairs.attr("filter")(pc.attr("is_valid")(pairs.attr("column")(1)))
                    .attr("group_by")(nb::make_tuple("k", "c" + std::to_string(e)))
                    .attr("aggregate")(nb::list());
        nb::list of = ql::checked<nb::list>(pairs.attr("column")("k").attr("to_pylist")(), "nodes");
        nb::list distinct = ql::checked<nb::list>(pairs.attr("column")("c" + std::to_string(e)).attr("to_pylist")(), "values");
        if (of.size() != distinct.size()) return false;
        std::vector<nb::list> sets(nodes.size());
        for (size_t i = 0; i < of.size(); ++i) {
            const long node = ql::as_integer<long>(of[i]);
            if (node < 0 || size_t(node) >= depth_nodes || at[size_t(node)] < 0) return false;
            nb::handle v = distinct[i];
            if (v.is_none() || (PyFloat_Check(v.ptr()))) return false;
            sets[size_t(at[size_t(node)])].append(v);
        }
        for (size_t j = 0; j < nodes.size(); ++j) got[j][a.first] = sets[j];
    }
    for (size_t j = 0; j < nodes.size(); ++j) {
        if (!has_rows[j]) continue;
        std::vector<nb::object> &slot = got[j];
        slot[0] = nb::int_(nodes[j]);
        nb::tuple t = nb::steal<nb::tuple>(PyTuple_New(Py_ssize_t(slots + 1)));
        for (size_t s = 0; s <= slots; ++s) {
            nb::object v = slot[s].is_valid() ? slot[s] : nb::object(nb::none());
            PyTuple_SET_ITEM(t.ptr(), Py_ssize_t(s), v.release().ptr());
        }
        rows[nodes[j]] = t;
    }
    return true;
}

nb::list query_statistics(nb::handle self, nb::handle frame, nb::handle conditions, nb::list cols) {
    nb::object f = F();
    nb::list out;
    std::vector<ColumnAggs> aggs_of;
    std::vector<size_t> of_ask;  // per ask: its column's entry
    for (nb::handle c : cols) {
        nb::object name = c[1], fractions = c[2];
        const bool categorical = fractions.is_none();
        size_t at = 0;
        while (at < aggs_of.size() && !(aggs_of[at].categorical == categorical && aggs_of[at].name.equal(name))) ++at;
        if (at == aggs_of.size()) {
            aggs_of.push_back(ColumnAggs{name});
            aggs_of.back().categorical = categorical;
        }
        ColumnAggs &a = aggs_of[at];
        if (!categorical) {
            size_t asked = 0;
            for (nb::handle q : fractions) {
                a.fractions.push_back(ql::to_double(q));
                ++asked;
            }
            (asked == 0 ? a.without_fractions : a.with_fractions).push_back(ql::as_integer<long>(c[0]));
        }
        of_ask.push_back(at);
    }
    // every aggregate as Spark SQL text in one struct: one expression parsed, where a column call per
    // aggregate would cost calls into the JVM
    std::string aggs;
    size_t count = 0;
    auto add = [&](const std::string &e) {
        aggs += (count ? ", " : "") + e + " AS a" + std::to_string(count);
        ++count;
    };
    size_t sketched = 0;
    for (const ColumnAggs &a : aggs_of) sketched += a.categorical ? 0 : a.with_fractions.size();
    const long k_of_query = has_sketches(frame) ? sketch_k(sketched) : 0;
    column_types(frame, aggs_of);
    const bool arrow = arrow_at_hand(frame);
    const long long whole_values =
        collected_nodes(cols, aggs_of, arrow ? kArrowWholeValues : kWholeRows, arrow ? kArrowWholeValues : kWholeValues);
    for (ColumnAggs &a : aggs_of) {
        std::sort(a.fractions.begin(), a.fractions.end());
        a.fractions.erase(std::unique(a.fractions.begin(), a.fractions.end()), a.fractions.end());
        std::sort(a.with_fractions.begin(), a.with_fractions.end());
        a.with_fractions.erase(std::unique(a.with_fractions.begin(), a.with_fractions.end()), a.with_fractions.end());
        a.first = 1 + count;
        const std::string value = quoted(a.name), absent = "max(CASE WHEN " + value + " IS NULL THEN 1 END)";
        if (a.categorical) {
            add("collect_set(" + value + ")");
            add(absent);
            continue;
        }
        add("min(" + value + ")");
        add("max(" + value + ")");
        add("count(" + value + ")");
        add(absent);
        if (!a.without_fractions.empty()) {
            // too few rows for quantiles: the median, or the mean where the median is the largest value,
            // as `median` and `mean` take them; only the rows of the nodes that ask feed them (a node's
            // summary holds its own rows either way), so the other nodes' rows cost no insertion into one
            const std::string asking = on_nodes(a.without_fractions, value);
            add("percentile_approx(" + asking + ", array(0.5D), 10000)");
            add("avg(" + asking + ")");
        }
        if (!a.collected.empty() && !arrow) {
            a.values = 1 + count;
            add("collect_list(" + on_nodes(a.collected, value) + ")");
        }
        std::vector<long> sketched_nodes;
        std::set_difference(a.with_fractions.begin(), a.with_fractions.end(), a.collected.begin(), a.collected.end(),
                            std::back_inserter(sketched_nodes));
        if (k_of_query && !sketched_nodes.empty()) {
            // the sketch that brackets its ranks (bracket_ranks), fed the rows of the nodes that ask fractions
            // (but those whose values come whole), NaN as infinity so that its levels count NaN among the
            // values, as the ranks do
            std::string fed = "nanvl(CAST(" + quoted(a.name) + " AS DOUBLE), CAST('Infinity' AS DOUBLE))";
            if (!a.without_fractions.empty() || !a.collected.empty()) fed = on_nodes(sketched_nodes, fed);
            a.sketch_k = k_of_query;
            a.levels = sketch_levels(a.fractions, a.sketch_k);
            std::string levels;
            for (double l : a.levels) levels += (levels.empty() ? "" : ", ") + double_text(l);
            a.sketch = 1 + count;
            // (a sketch of no value, of a node that asks none, has no quantiles to read)
            const std::string sketch = "kll_sketch_agg_double(" + fed + ", " + std::to_string(a.sketch_k) + ")";
            add("CASE WHEN kll_sketch_get_n_double(" + sketch + ") > 0 THEN kll_sketch_get_quantile_double(" + sketch +
                ", array(" + levels + ")) END");
        }
    }
    // each row as the node followed by its aggregates
    std::map<long, nb::object> rows;
    Whole whole;
    std::optional<ValuesInFlight> held;
    bool counted_here = false;
    if (arrow) {
        const long long served = served_from_values(frame, cols, aggs_of, whole_values);
        if (served >= 0) {
            held.emplace(served);
            counted_here = statistics_from_values(self, frame, conditions, cols, aggs_of, count, rows, whole);
            if (!counted_here) {
                held.reset();
                rows.clear();
                Whole().swap(whole);
            }
        }
    }
    if (!counted_here) {
        nb::object grouped = with_node(frame, conditions)
                                 .attr("filter")(std::string(kNode) + " IS NOT NULL")
                                 .attr("groupBy")(kNode)
                                 .attr("agg")(f.attr("expr")("struct(" + aggs + ")"));
        for (nb::handle row : run_and_drop(grouped)) {
            PyObject *flat = PySequence_Concat(nb::make_tuple(row[nb::int_(0)]).ptr(), as_tuple(row[nb::int_(1)]).ptr());
            if (!flat) throw nb::python_error();
            rows[ql::as_integer<long>(row[nb::int_(0)])] = nb::steal(flat);
        }
    }
    if (arrow) {
        if (!counted_here) {
            held.emplace(whole_values);
            arrow_values(self, frame, conditions, aggs_of, rows, whole);
        }
        // Arrow's pool keeps what it freed for its next batches, which a
        // search's later depths ask far fewer of: it goes back now
        nb::object pool = ql::imp("pyarrow").attr("default_memory_pool")();
        if (nb::hasattr(pool, "release_unused")) pool.attr("release_unused")();
    } else {
        whole_from_rows(aggs_of, rows, whole);
    }
    const Ranked ranked = order_statistics(frame, conditions, aggs_of, rows, whole, held ? &*held : nullptr);
    for (size_t i = 0; i < cols.size(); ++i) {
        nb::handle c = cols[i];
        const ColumnAggs &a = aggs_of[of_ask[i]];
        auto found = rows.find(ql::as_integer<long>(c[0]));
        // a node without rows: every aggregate empty, as over rows that are all masked out
        const bool none = found == rows.end();
        auto at = [&](size_t k) -> nb::object { return none ? nb::object(nb::none()) : nb::object(found->second[nb::int_(a.first + k)]); };
        const bool has_null = !at(a.categorical ? 1 : 3).is_none();
        if (a.categorical) {
            nb::list present, missing;
            nb::object set = at(0);
            if (!set.is_none())
                for (nb::handle v : set) (is_missing(v) ? missing : present).append(v);
            nb::list cats = ql::checked<nb::list>(ql::builtin("sorted")(present), "sorted()");
            for (nb::handle v : missing) cats.append(v);
            if (has_null) cats.append(nb::none());
            out.append(as_tuple(cats));
            continue;
        }
        nb::object lo = at(0), hi = at(1);
        const long long present = none ? 0 : ql::as_integer<long long>(at(2));
        const bool identical = (present > 0 && !has_null && same_value(lo, hi)) || (present == 0 && has_null);
        nb::object q = nb::none(), cut = nb::none();
        nb::list mine = ql::to_list(c[2]);
        if (mine.size() == 0) {
            nb::object median = at(4), mean = at(5);
            cut = median.is_none() ? nb::object(nb::float_(std::nan(""))) : nb::object(median[nb::int_(0)]);
            PyObject *top = PyObject_RichCompare(cut.ptr(), hi.ptr(), Py_EQ);
            if (!top) throw nb::python_error();
            const int is_top = PyObject_IsTrue(top);
            Py_DECREF(top);
            if (is_top < 0) throw nb::python_error();
            if (is_top) cut = mean.is_none() ? nb::object(nb::float_(std::nan(""))) : mean;
        } else {
            // a node without a number: no quantile, as `percentile_approx` gives none
            auto v = present == 0 ? ranked.end() : ranked.find({ql::as_integer<long>(c[0]), of_ask[i]});
            nb::list picked;
            for (nb::handle fr : mine) {
                if (v == ranked.end()) {
                    picked.append(nb::float_(std::nan("")));
                    continue;
                }
                const double x = ql::to_double(fr);
                const size_t k = size_t(std::lower_bound(a.fractions.begin(), a.fractions.end(), x) - a.fractions.begin());
                picked.append(v->second.at(k));
            }
            q = picked;
        }
        out.append(nb::make_tuple(nb::bool_(identical), q, cut));
    }
    return out;
}

// A text category of many candidates, looked up by value: one code per
// distinct candidate of its nodes (a position in a broadcast table of them,
// whose size is the column's values, not its nodes times its values), and
// per node the bucket of each code.
struct Coded {
    nb::object name;
    nb::dict code;  // candidate value: its code
    nb::list values;
    std::vector<std::pair<long, size_t>> at;  // (node, position in the columns)
    std::vector<std::vector<size_t>> bucket;  // per entry of `at`, per code, its bucket
};

// The features of `arrays` halved once the rows are one per (node,
// feature): those compared as doubles first, then the whole numbers, and
// per (node, feature) where the node's cuts start and end in the array of
// every cut of its kind.
struct Halved {
    std::vector<size_t> order;  // positions in arrays.features
    size_t doubles = 0;         // how many of `order` compare as doubles
    std::string double_cuts, whole_cuts, starts, ends;
    size_t steps = 0;
};

Halved halved_features(const CutArrays &arrays, nb::handle conditions) {
    Halved h;
    for (int whole = 0; whole < 2; ++whole)
        for (size_t a = 0; a < arrays.features.size(); ++a)
            if (arrays.features[a].whole == bool(whole)) h.order.push_back(a);
    for (size_t a : h.order) h.doubles += arrays.features[a].whole ? 0 : 1;
    const size_t features = h.order.size();
    if (features == 0) return h;
    const size_t nodes = size_t(PyObject_Length(conditions.ptr()));
    // per (node, feature): where the node's cuts start and end in the array of its kind, -1 where the node
    // does not cut the feature
    std::vector<long long> start(nodes * features, -1), end(nodes * features, -1);
    std::string listed[2];
    size_t offset[2] = {0, 0}, width = 1;
    for (size_t i = 0; i < h.order.size(); ++i) {
        const CutArrays::Feature &feature = arrays.features[h.order[i]];
        const int kind = feature.whole ? 1 : 0;
        width = std::max(width, feature.width);
        for (size_t a = 0; a < feature.at.size(); ++a) {
            const long k = feature.at[a].first;
            if (k < 0 || size_t(k) >= nodes) ql::fail_value("a node past the depth's conditions");
            start[size_t(k) * features + i] = static_cast<long long>(offset[kind]);
            offset[kind] += feature.cuts[a].size();
            end[size_t(k) * features + i] = static_cast<long long>(offset[kind]);
            for (const std::string &cut : feature.cuts[a]) listed[kind] += (listed[kind].empty() ? "" : ",") + cut;
        }
    }
    while ((size_t(1) << h.steps) < width) ++h.steps;
    auto numbers = [](const std::vector<long long> &v) {
        std::string out;
        for (long long x : v) out += (out.empty() ? "" : ",") + std::to_string(x);
        return out;
    };
    if (!listed[0].empty()) h.double_cuts = number_array(listed[0], "DOUBLE");
    if (!listed[1].empty()) h.whole_cuts = number_array(listed[1], "BIGINT");
    h.starts = number_array(numbers(start), "INT");
    h.ends = number_array(numbers(end), "INT");
    return h;
}

// `entries` (one row per node and feature: the node, f, b, xd, xl and the
// sums) with b the bucket of each halved feature's value: the first of its
// node's cuts the value is at or below, the count of them past every cut,
// one more for a missing value; the entries of no bucket (where the node
// does not cut the feature) left out. The halving runs on one value per
// row, so each step is one short expression whatever the features,
// compiled with the rest of the stage: with a column per feature, each
// step's expressions grew with the features, past what the JVM compiles in
// one method.
nb::object halve_entries(nb::object entries, const Halved &h, const char *node, size_t first) {
    if (h.order.empty()) return entries.attr("filter")("b IS NOT NULL");
    // the (node, feature) pair's place in the starts and ends (0-based)
    const std::string at = "(" + std::string(node) + " * " + std::to_string(h.order.size()) + " + f - " +
                           std::to_string(first) + ")";
    nb::list columns = ql::to_list(entries.attr("columns"));
    auto with = [&](const std::string &q) {
        nb::list out;
        for (nb::handle c : columns) out.append(c);
        out.append(q + " AS __quor_q");
        out.append("__quor_e");
        return out;
    };
    // The entries of no bucket go before the halving: a filter on its result would be pushed down
    // through every halving, each writing the one below into its place, the expression growing
    // several times over with each.
    nb::object rows = entries.attr("selectExpr")(
        *columns, "IF(b IS NULL AND f >= " + std::to_string(first) + ", nullif(element_at(" + h.starts + ", " + at +
                      " + 1), -1), NULL) AS __quor_q", "IF(f >= " + std::to_string(first) + ", element_at(" + h.ends + ", " + at + " + 1), NULL) AS __quor_e");
    rows = rows.attr("filter")("b IS NOT NULL OR __quor_q IS NOT NULL");
    // whether the value is at or below the cut at a place of the array (1-based), compared as its kind
    auto at_or_below = [&](const std::string &place) {
        const std::string d = "xd <= element_at(" + h.double_cuts + ", " + place + ")";
        const std::string w = "xl <= element_at(" + h.whole_cuts + ", " + place + ")";
        if (h.whole_cuts.empty()) return d;
        if (h.double_cuts.empty()) return w;
        return "IF(f >= " + std::to_string(first + h.doubles) + ", " + w + ", " + d + ")";
    };
    // the cuts below the value are the array's from the node's start up to the row's __quor_q, which
    // each step moves on by its half where the cut there is still below the value
    for (size_t level = 0; level < h.steps; ++level) {
        const std::string s = std::to_string(size_t(1) << (h.steps - 1 - level));
        const std::string past = "(__quor_q + " + s + ")";
        rows = rows.attr("selectExpr")(*with("IF(" + past + " <= __quor_e, IF(NOT " + at_or_below(past) +
                                             ", " + past + ", __quor_q), __quor_q)"));
    }
    const std::string start = "element_at(" + h.starts + ", " + at + " + 1)";
    nb::list out;
    for (nb::handle c : columns) {
        if (nb::cast<std::string>(ql::to_str(c)) != "b") {
            out.append(c);
            continue;
        }
        out.append("CASE WHEN b IS NOT NULL THEN b WHEN xd IS NULL AND xl IS NULL THEN __quor_e - " + start +
                   " + 1 ELSE __quor_q - " + start + " END AS b");
    }
    return rows.attr("selectExpr")(*out);
}

// Per column (node index, name, continuous, the candidates' own conditions
// in order, and optionally the candidates): a list of candidates + 2
// buckets, each the sums of `sums` (Spark columns of numbers; a null adds
// nothing) and the row count. A row of a continuous column (its candidates
// cuts in ascending order, as a tree takes them) is in the bucket of the
// first cut it is at or below, or in bucket `candidates` above them all; of a
// categorical one, in the bucket of the category it equals, or in bucket
// `candidates`; a row without a value is in the last bucket. A text category
// given with more than kLookedUp candidates is looked up by value.
nb::list query_tables(nb::handle frame, nb::handle conditions, nb::handle columns, nb::handle sums);

// The trees of one search that sum the same columns over the same rows ask
// the same tables of their roots, and of the nodes where their splits agree
// (the accuracy search's three rates sum the same flags, each reading its
// own): an answer is kept per (conditions, columns, sums), and a tree that
// asks while another's same query runs waits for it.
SharedAnswers shared_split_tables(16);

nb::list split_tables(nb::handle self, nb::handle frame, nb::handle conditions, nb::handle columns, nb::handle sums) {
    nb::list cols = ql::to_list(columns), texts;
    nb::list asked;
    for (nb::handle c : cols) {
        nb::list entry;
        for (nb::handle item : c) {
            // the clauses and candidates come as lists (or arrays): kept as tuples of their items
            const bool hashable = PyObject_Hash(item.ptr()) != -1 || (PyErr_Clear(), false);
            entry.append(hashable ? nb::borrow(item) : nb::object(as_tuple(item)));
        }
        asked.append(as_tuple(entry));
    }
    for (nb::handle s : sums) texts.append(ql::to_str(s));
    nb::object question = nb::make_tuple(as_tuple(conditions), as_tuple(asked), as_tuple(texts));
    return ql::checked<nb::list>(shared_split_tables.ask(self, {frame}, question, [&] {
        return nb::object(query_tables(frame, conditions, columns, sums));
    }), "split tables");
}

// A depth's rows (each row's node, its bucket in each feature whose bucket
// Spark computes, the value of each halved one, its sums) counted on the
// driver, into `out` as query_tables gives it. Exploded and halved in Spark,
// a table of 20,000 rows and 25 columns took 1-3 executor seconds per
// depth, where sending its rows takes a small part of one; so a depth's
// rows come to the driver while they are few (rows_counted) and the sums
// whole numbers, which add up alike in any order. A halved feature's value
// finds its bucket as the halving finds it (cut_bucket), the last bucket for
// no value. Rows of a feature whose
// bucket Spark left null (its node does not split on it) count nowhere.
// False, with `out` untouched, where a sum passes what a 64-bit whole number
// holds: Spark's own sum then says what it says of it.
bool tables_from_rows(nb::handle bucketed, const std::vector<FeatureBuckets> &features, size_t first_coded,
                      size_t first_halved, const Halved &halved, const CutArrays &arrays,
                      const std::vector<Coded> &coded, const nb::list &cols, size_t sums, size_t nodes, nb::list &out) {
    nb::list flat;
    flat.append("CAST(" + std::string(kNode) + " AS INT) AS k");
    for (size_t fi = 0; fi < features.size(); ++fi) {
        const std::string b = "b" + std::to_string(fi);
        flat.append(fi < first_halved ? "CAST(" + b + " AS INT) AS " + b : b);
    }
    for (size_t s = 0; s < sums; ++s) flat.append("CAST(s" + std::to_string(s) + " AS BIGINT) AS s" + std::to_string(s));
    nb::object table = run_and_drop(bucketed.attr("selectExpr")(*flat), "toArrow");
    nb::object pc = ql::imp("pyarrow.compute");
    auto numbers = [](nb::object column) { return column.attr("to_numpy")(nb::arg("zero_copy_only") = false); };
    // each column's values with its nulls apart (filled with 0, so that a whole number stays whole)
    std::vector<nb::object> held;
    auto column_of = [&](const std::string &name, bool floating) {
        nb::object c = table.attr("column")(name.c_str());
        held.push_back(numbers(c.attr("is_null")()));
        held.push_back(numbers(pc.attr("fill_null")(c, floating ? nb::object(nb::float_(0.0)) : nb::object(nb::int_(0)))));
    };
    column_of("k", false);
    std::vector<bool> floating(features.size(), false);
    for (size_t fi = 0; fi < features.size(); ++fi) {
        floating[fi] = fi >= first_halved && fi - first_halved < halved.doubles;
        column_of("b" + std::to_string(fi), floating[fi]);
    }
    for (size_t s = 0; s < sums; ++s) column_of("s" + std::to_string(s), false);
    std::vector<std::unique_ptr<ql::NumericView>> views;
    for (const nb::object &h : held) views.push_back(std::make_unique<ql::NumericView>(h));
    const Py_ssize_t count = views[1]->valid() ? views[1]->rows() : -1;
    auto check = [&](size_t v, ql::NumKind kind) {
        if (views[v]->kind() != kind || views[v]->ndim() != 1 || views[v]->rows() != count)
            throw nb::type_error("split tables: the rows' Arrow columns are not of the types asked for");
    };
    check(0, ql::NumKind::Bool), check(1, ql::NumKind::I32);
    for (size_t fi = 0; fi < features.size(); ++fi) {
        check(2 + 2 * fi, ql::NumKind::Bool);
        check(3 + 2 * fi, fi < first_halved ? ql::NumKind::I32 : floating[fi] ? ql::NumKind::F64 : ql::NumKind::I64);
    }
    const size_t at_sums = 2 + 2 * features.size();
    for (size_t s = 0; s < sums; ++s) check(at_sums + 2 * s, ql::NumKind::Bool), check(at_sums + 2 * s + 1, ql::NumKind::I64);
    // each column read once: its nulls, and its values as the kind checked above
    auto flags = [&](size_t v) { return views[v]->as<uint8_t>(); };
    std::vector<ql::Strided<uint8_t>> none_of, sum_none;
    std::vector<ql::Strided<int32_t>> bucket_of(features.size());
    std::vector<ql::Strided<int64_t>> whole_of(features.size()), sum_of;
    std::vector<ql::Strided<double>> double_of(features.size());
    for (size_t fi = 0; fi < features.size(); ++fi) {
        none_of.push_back(flags(2 + 2 * fi));
        const ql::NumericView &v = *views[3 + 2 * fi];
        if (fi < first_halved) bucket_of[fi] = v.as<int32_t>();
        else if (floating[fi]) double_of[fi] = v.as<double>();
        else whole_of[fi] = v.as<int64_t>();
    }
    for (size_t s = 0; s < sums; ++s) sum_none.push_back(flags(at_sums + 2 * s)), sum_of.push_back(views[at_sums + 2 * s + 1]->as<int64_t>());
    // per node, the (feature, entry of its `at`) pairs it splits
    struct Entry {
        size_t fi, a, j, buckets;
    };
    std::vector<std::vector<Entry>> of_node(nodes);
    for (size_t fi = 0; fi < features.size(); ++fi)
        for (size_t a = 0; a < features[fi].at.size(); ++a) {
            const auto [k, j] = features[fi].at[a];
            if (k < 0 || size_t(k) >= nodes) ql::fail_value("a node past the depth's conditions");
            of_node[size_t(k)].push_back({fi, a, j, size_t(PyList_GET_SIZE(out[j].ptr()))});
        }
    // a halved feature's cuts per entry
    std::vector<const CutArrays::Feature *> cut_of(features.size(), nullptr);
    for (size_t fi = first_halved; fi < features.size(); ++fi) cut_of[fi] = &arrays.features[halved.order[fi - first_halved]];
    std::vector<std::vector<long long>> acc(cols.size());
    for (size_t j = 0; j < cols.size(); ++j) acc[j].assign(size_t(PyList_GET_SIZE(out[j].ptr())) * (sums + 1), 0);
    std::string fault;
    bool overflow = false;
    {
        nb::gil_scoped_release nogil;
        const auto k_none = flags(0);
        const auto k = views[1]->as<int32_t>();
        for (Py_ssize_t i = 0; i < count && fault.empty() && !overflow; ++i) {
            if (k_none[i] || k[i] < 0 || size_t(k[i]) >= nodes) {
                fault = "a row of a node past the depth's conditions";
                break;
            }
            for (const Entry &e : of_node[size_t(k[i])]) {
                const bool none = none_of[e.fi][i] != 0;
                size_t bucket;
                if (e.fi < first_halved) {
                    if (none) continue;
                    const long b = bucket_of[e.fi][i];
                    if (e.fi >= first_coded) {
                        const std::vector<size_t> &codes = coded[e.fi - first_coded].bucket[e.a];
                        const size_t n = e.buckets - 2;
                        if (b >= 0 && size_t(b) >= codes.size()) {
                            fault = "a looked-up bucket code has no value";
                            break;
                        }
                        bucket = b == -1 ? n + 1 : b == -2 ? n : b < 0 ? e.buckets : codes[size_t(b)];
                    } else {
                        bucket = b < 0 ? e.buckets : size_t(b);
                    }
                } else if (cut_of[e.fi]->whole) {
                    const std::vector<long long> &cuts = cut_of[e.fi]->wholes[e.a];
                    bucket = none ? cuts.size() + 1 : cut_bucket(cuts, (long long)whole_of[e.fi][i]);
                } else {
                    const std::vector<double> &cuts = cut_of[e.fi]->numbers[e.a];
                    bucket = none ? cuts.size() + 1 : cut_bucket(cuts, double_of[e.fi][i]);
                }
                if (bucket >= e.buckets) {
                    fault = "a bucket past the split's conditions";
                    break;
                }
                long long *cell = &acc[e.j][bucket * (sums + 1)];
                for (size_t s = 0; s < sums; ++s)
                    if (!sum_none[s][i]) overflow = overflow || __builtin_add_overflow(cell[s], (long long)sum_of[s][i], &cell[s]);
                ++cell[sums];
            }
        }
    }
    if (!fault.empty()) ql::fail_value(fault.c_str());
    if (overflow) return false;
    for (size_t j = 0; j < cols.size(); ++j) {
        nb::list buckets = nb::borrow<nb::list>(out[j]);  // ql: own (lists made by query_tables)
        for (size_t b = 0; b < size_t(buckets.size()); ++b) {
            nb::list cell = nb::borrow<nb::list>(buckets[b]);  // ql: own
            for (size_t s = 0; s <= sums; ++s) cell[s] = nb::float_(double(acc[j][b * (sums + 1) + s]));
        }
    }
    return true;
}

// Whether a depth's rows come to the driver for tables_from_rows, and how
// many cells they bring (a row's node, buckets and sums): where Spark knows
// the frame's rows without reading them (cached_rows: a cached frame once
// counted, or local rows) and they hold at most as many cells as a depth's
// statistics bring whole; else 0.
long long rows_counted(nb::handle frame, size_t cells_per_row) {
    if (!arrow_at_hand(frame)) return 0;
    const long long rows = cached_rows(frame);
    if (rows < 0 || rows * (long long)cells_per_row > kArrowWholeValues) return 0;
    return rows * (long long)cells_per_row;
}

nb::list query_tables(nb::handle frame, nb::handle conditions, nb::handle columns, nb::handle sums) {
    nb::object f = F();
    nb::list cols = ql::to_list(columns);
    nb::list out;
    nb::list stats = ql::to_list(sums);
    for (size_t j = 0; j < cols.size(); ++j) {
        const size_t n = size_t(PyObject_Length(nb::borrow(cols[j])[nb::int_(3)].ptr()));
        nb::list rows;
        for (size_t b = 0; b < n + 2; ++b) {
            nb::list zeros;
            for (size_t s = 0; s <= stats.size(); ++s) zeros.append(nb::float_(0.0));
            rows.append(zeros);
        }
        out.append(rows);
    }
    if (cols.size() == 0) return out;
    const std::vector<nb::object> schemas{frame.attr("schema")};
    nb::list cased;
    std::vector<size_t> cased_at;  // each cased column's position in `cols`
    std::vector<Coded> coded;
    const CutArrays arrays = cut_arrays(cols, 3, 2, schemas);
    for (size_t j = 0; j < cols.size(); ++j) {
        if (arrays.taken[j]) continue;
        nb::handle c = cols[j];
        nb::object candidates = PyObject_Length(c.ptr()) >= 5 ? nb::object(c[4]) : nb::object();
        if (!looked_up(c[1], ql::truth(c[2]), candidates, schemas)) {
            cased.append(c);
            cased_at.push_back(j);
            continue;
        }
        size_t ci = 0;
        while (ci < coded.size() && !coded[ci].name.equal(c[1])) ++ci;
        if (ci == coded.size()) coded.push_back({nb::borrow(c[1]), nb::dict(), nb::list(), {}, {}});
        Coded &cd = coded[ci];
        cd.at.push_back({ql::as_integer<long>(c[0]), j});
        for (nb::handle v : candidates)
            if (!v.is_none() && !cd.code.contains(v)) {
                cd.code[v] = nb::int_(cd.values.size());
                cd.values.append(v);
            }
    }
    for (Coded &cd : coded)
        for (auto [k, j] : cd.at) {
            nb::list candidates = ql::to_list(nb::borrow(cols[j])[nb::int_(4)]);
            std::vector<size_t> bucket(cd.values.size(), candidates.size());  // a value of no candidate: past them
            for (size_t i = 0; i < candidates.size(); ++i)
                if (!candidates[i].is_none() && bucket[ql::as_integer<size_t>(cd.code[candidates[i]])] == candidates.size())
                    bucket[ql::as_integer<size_t>(cd.code[candidates[i]])] = i;
            cd.bucket.push_back(std::move(bucket));
        }
    // one bucket expression per feature name, over the nodes that split it
    std::vector<FeatureBuckets> features = feature_buckets(cased, kNode, 3, 2);
    for (FeatureBuckets &fb : features)
        for (auto &kj : fb.at) kj.second = cased_at[kj.second];
    nb::object rows = with_node(frame, conditions).attr("filter")(std::string(kNode) + " IS NOT NULL");
    const size_t first_coded = features.size();
    for (size_t ci = 0; ci < coded.size(); ++ci) {
        const Coded &cd = coded[ci];
        const std::string n = std::to_string(ci), lv = std::string(kNode) + "_lv" + n, lb = std::string(kNode) + "_lb" + n;
        std::string values;
        for (nb::handle v : cd.values) values += (values.empty() ? "" : ", ") + text_literal(v);
        nb::object table = frame.attr("sparkSession").attr("sql")("SELECT pos AS " + lb + ", col AS " + lv +
                                                                  " FROM (SELECT posexplode(array(" + values + ")))");
        rows = rows.attr("join")(f.attr("broadcast")(table), column(cd.name).attr("__eq__")(f.attr("col")(lv)), "left");
        // the code of the row's value: -1 without a value, -2 for a value of no candidate
        const std::string nodes = node_list(cd.at, [](const std::pair<long, size_t> &kj) { return kj.first; });
        features.push_back({nb::cast<std::string>(ql::to_str(cd.name)),
                            std::string("CASE WHEN ") + kNode + " IN (" + nodes + ") THEN CASE WHEN " + quoted(cd.name) +
                                " IS NULL THEN -1 ELSE coalesce(" + lb + ", -2) END",
                            cd.at});
    }
    const size_t first_halved = features.size();
    const Halved halved = halved_features(arrays, conditions);
    for (size_t a : halved.order)
        features.push_back({arrays.features[a].name, "", arrays.features[a].at});
    // Each projection is one call with Spark SQL texts, where a column call per expression would cost
    // calls into the JVM; the sums come as columns, so they are named on the rows first.
    const std::string sum_at = std::string(kNode) + "_s";
    nb::list with_sums;
    with_sums.append("*");
    for (size_t s = 0; s < stats.size(); ++s)
        with_sums.append(nb::borrow(stats[s]).attr("alias")((sum_at + std::to_string(s)).c_str()));
    nb::list bucketed, keep;
    // the node passed through, so that the bucket CASEs are compiled in methods of their own
    bucketed.append(passed_through(kNode) + " AS " + kNode);
    // the buckets as columns of their own first: a bucket computed inside the explode costs more per row
    std::string entries;
    for (size_t fi = 0; fi < features.size(); ++fi) {
        const std::string b = "b" + std::to_string(fi);
        if (fi < first_halved) {
            bucketed.append(features[fi].bucket + " END AS " + b);
            entries += (fi ? ", " : "") + std::string("struct(") + std::to_string(fi) + " AS f, CAST(" + b +
                       " AS INT) AS b, CAST(NULL AS DOUBLE) AS xd, CAST(NULL AS BIGINT) AS xl)";
            continue;
        }
        // a halved feature's value, its bucket found once the rows are one per (node, feature)
        const bool whole = fi - first_halved >= halved.doubles;
        bucketed.append("CAST(" + quoted(nb::str(features[fi].name.c_str(), features[fi].name.size())) + " AS " +
                        (whole ? "BIGINT" : "DOUBLE") + ") AS " + b);
        entries += (fi ? ", " : "") + std::string("struct(") + std::to_string(fi) + " AS f, CAST(NULL AS INT) AS b, " +
                   (whole ? "CAST(NULL AS DOUBLE) AS xd, " + b + " AS xl)" : b + " AS xd, CAST(NULL AS BIGINT) AS xl)");
    }
    keep.append(kNode);
    keep.append("explode(array(" + entries + ")) AS e");
    nb::list aggs;
    for (size_t s = 0; s < stats.size(); ++s) {
        const std::string name = "s" + std::to_string(s);
        bucketed.append(sum_at + std::to_string(s) + " AS " + name);
        keep.append(name);
        aggs.append(f.attr("expr")("sum(" + name + ")"));
    }
    aggs.append(f.attr("expr")("count(1)"));
    nb::object buckets = rows.attr("select")(*with_sums).attr("selectExpr")(*bucketed);
    if (const long long cells = rows_counted(frame, 1 + features.size() + stats.size()); cells > 0) {
        bool whole = true;
        nb::object schema = buckets.attr("schema");
        for (size_t s = 0; s < stats.size() && whole; ++s)
            whole = whole_number(nb::cast<std::string>(ql::to_str(
                schema.attr("__getitem__")("s" + std::to_string(s)).attr("dataType").attr("typeName")())));
        ValuesInFlight held(whole ? cells : 0);
        if (whole && tables_from_rows(buckets, features, first_coded, first_halved, halved, arrays, coded, cols,
                                      stats.size(), size_t(PyObject_Length(conditions.ptr())), out))
            return out;
    }
    nb::object entry = buckets.attr("selectExpr")(*keep);
    nb::list flat;
    flat.append(std::string(kNode));
    for (const char *field : {"f", "b", "xd", "xl"}) flat.append(std::string("e.") + field + " AS " + field);
    for (size_t s = 0; s < stats.size(); ++s) flat.append("s" + std::to_string(s));
    entry = halve_entries(entry.attr("selectExpr")(*flat), halved, kNode, first_halved);
    nb::object grouped = entry.attr("groupBy")(f.attr("expr")(std::string(kNode) + " AS k"), f.attr("expr")("f"),
                                              f.attr("expr")("b"))
                             .attr("agg")(*aggs);
    for (nb::handle row : run_and_drop(grouped)) {
        const long k = ql::as_integer<long>(row[nb::int_(0)]);
        const size_t fi = ql::as_integer<size_t>(row[nb::int_(1)]);
        const long b = ql::as_integer<long>(row[nb::int_(2)]);
        const std::vector<std::pair<long, size_t>> &at = features[fi].at;
        for (size_t a = 0; a < at.size(); ++a) {
            const auto [node, j] = at[a];
            if (node != k) continue;
            size_t bucket = size_t(b);
            if (fi >= first_coded && fi < first_halved) {
                const size_t n = size_t(PyObject_Length(nb::borrow(cols[j])[nb::int_(3)].ptr()));
                const std::vector<size_t> &codes = coded[fi - first_coded].bucket[a];
                if (b >= 0 && size_t(b) >= codes.size()) ql::fail_value("a looked-up bucket code has no value");
                bucket = b == -1 ? n + 1 : b == -2 ? n : codes[size_t(b)];
            }
            // a column's candidates and conditions are listed alike: one bucket each, and two more
            if (b < -2 || bucket >= size_t(PyList_GET_SIZE(out[j].ptr()))) ql::fail_value("a bucket past the split's conditions");
            // several codes share a bucket (those of no candidate), so the sums are added
            nb::list cell = nb::borrow<nb::list>(nb::borrow<nb::list>(out[j])[bucket]);  // ql: own (lists made above)
            for (size_t s = 0; s <= stats.size(); ++s) {
                nb::object v = row[nb::int_(3 + s)];
                if (!v.is_none()) cell[s] = nb::float_(ql::to_double(cell[s]) + ql::to_double(nb::float_(v)));
            }
        }
    }
    return out;
}

}  // namespace

void add_split_tables(ql::Class &c) {
    c.method("_split_statistics", &split_statistics, nb::arg("self"), nb::arg("frame"), nb::arg("conditions"),
             nb::arg("columns"),
             "The split statistics of a depth of a dataset tree in one Spark query: for each (node index, column, "
             "fractions, and optionally the node's rows as the tree counted them) of `columns`, over the rows of `frame` that meet the node's condition of `conditions`, a "
             "categorical column's values (fractions None) as `get_feature_categories` orders them, or a "
             "continuous column's (whether all its values are identical, its quantiles at the fractions).");
    c.method("_split_tables", &split_tables, nb::arg("self"), nb::arg("frame"), nb::arg("conditions"),
             nb::arg("columns"), nb::arg("sums"),
             "The candidate buckets of a depth of a dataset tree in one Spark query: for each (node index, column, "
             "continuous, candidate conditions; a continuous column's cuts in ascending order; and optionally the "
             "candidates, by which a text category of many is looked up) of `columns`, the "
             "sums of the Spark columns `sums` and the row count per bucket (one per candidate, one for the rows "
             "past every candidate, one for the rows without a value).");
}

}  // namespace quor::spark_ds
