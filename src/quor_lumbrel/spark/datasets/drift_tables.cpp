// The two queries a drift tree over two Spark datasets asks per depth instead
// of per node and candidate: per node, column and candidate bucket, each
// dataset's rows and its score column's bounds (or its categories' counts);
// then, for the sides of the candidates that are scored, each dataset's
// counts in the side's own histogram buckets. Both run over the rows of the
// two frames together, tagged by frame; what comes back is per node, bucket
// and bin, never per row (but for the rows of a numeric score a double
// holds exactly, while both frames hold at most 10^6 of its values: each row once). The conditions are the rule writer's texts, read
// by Spark's own parser as the datasets' `filter` reads them, and a side's
// buckets are counted with the very expression the Spark histogram uses, so
// every count is the one a filter of the side's rows would give.
#include "quor_lumbrel/spark/spark_handlers.h"
#include "ql/checked.h"
#include "ql/owned_numpy.h"
#include "ql/kernel_glue.h"
#include "ql/search_memos.h"
#include "kernels/ranked_cells.h"
#include "kernels/drift_ks.h"
#include "kernels/two_sample_ks.h"
#include "ql/numeric_view.h"
#include "ql/probe.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace quor::spark_ds {
namespace {

constexpr const char *kNode = "__quor_drift_node";
constexpr const char *kFrame = "__quor_drift_frame";
constexpr const char *kValue = "__quor_drift_value";

// What one task of a depth's rows query (each row with its value, words and
// raw values; query_bytes' rows) sends the driver at most, about: the driver
// JVM copies a task's result a few times as it fetches it, and on a heap of
// 1 GB a task of 74,000 rows of 24 columns failed to find room for its copy.
constexpr long long kTaskResultBytes = 4LL << 20;

// What a row of a depth's rows query takes, about, in bytes, where `nodes`
// nodes split `entries` columns among them: its node, frame and value, and
// per column of its node its raw value or its share of the bucket words.
long long row_bytes(long long entries, long long nodes = 1) { return 16 + 12 * entries / std::max(1LL, nodes); }

// A search's two frames as one cached table of the columns its trees ask,
// each row tagged by its frame (kFrame), and each text column of at most
// kCodedValues values also as a whole number: its text's position among
// them (`kCode` + k; null without a text). A depth's bucket of such a column
// then compares whole numbers, and a depth that no condition of a text
// column splits reads no text at all, where it otherwise read each row's
// texts out of the frames' caches, copied them into the rows of the
// frames' union and hashed them against the candidates' (on a table of
// 363,000 rows a side and texts of 10, 28 and 783 values, about a third of
// the executors' time in the depth queries). The code column of a text
// stands for it exactly: a column of plain texts only (no collation, which
// could equal two texts apart), each value met once among the distinct ones
// as the driver reads them, and a check once the table is cached that no
// row with a text is without its code. Made once a search, for frames that
// Spark keeps cached, and dropped at the search's end. Its rows are dealt
// into parts of about kTaskResultBytes of a depth's rows each, where the
// frames' own parts are fewer: a query of a depth's rows then sends its
// answer in small task results, which the driver fetches and passes on one
// by one.
constexpr const char *kCode = "__quor_drift_code_";
constexpr size_t kCodedValues = 10000;

SharedAnswers shared_coded(2, true);
nb::list *coded_made = nullptr;  // the tables cached, dropped at the search's end; never released (as the memo's)
const bool coded_forgotten = ql::forget_at_search_end([] {
    shared_coded.forget();
    if (!coded_made) return;
    for (nb::handle rows : *coded_made) {
        try {
            rows.attr("unpersist")(nb::arg("blocking") = false);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable(rows);
        }
    }
    coded_made->clear();
});

bool plain_text(nb::handle name, const std::vector<nb::object> &schemas) {
    for (const nb::object &schema : schemas)
        if (nb::cast<std::string>(ql::to_str(schema.attr("__getitem__")(name).attr("dataType").attr("simpleString")())) != "string")
            return false;
    return true;
}

// (the cached rows, {text column: (its code column, {text: code})}, the
// columns held), or None.
nb::object make_coded(nb::handle frame, nb::handle other, const nb::list &wanted, long long rows_total) {
    nb::object f = F();
    const std::vector<nb::object> schemas{frame.attr("schema"), other.attr("schema")};
    nb::list cols;
    for (nb::handle n : wanted) cols.append(column(n));
    auto part = [&](nb::handle rows, long tag) {
        nb::list picked;
        for (nb::handle c : cols) picked.append(c);
        picked.append(f.attr("lit")(tag).attr("alias")(kFrame));
        return rows.attr("select")(*picked);
    };
    nb::object rows = part(frame, 0).attr("union")(part(other, 1));
    nb::dict codes;
    nb::list checks;
    std::vector<nb::object> checked;
    for (nb::handle n : wanted) {
        if (!plain_text(n, schemas)) continue;
        nb::object present = rows.attr("select")(column(n).attr("alias")("v"))
                                 .attr("filter")(f.attr("col")("v").attr("isNotNull")())
                                 .attr("distinct")()
                                 .attr("limit")(kCodedValues + 1)
                                 .attr("collect")();
        const size_t m = size_t(PyObject_Length(present.ptr()));
        if (m == 0 || m > kCodedValues) continue;
        nb::dict at;
        std::string values;
        for (nb::handle row : present) {
            nb::object v = row[nb::int_(0)];
            if (!PyUnicode_CheckExact(v.ptr()) || at.contains(v)) {
                at.clear();
                break;
            }
            const long code = long(at.size());
            at[v] = code;
            values += (values.empty() ? "" : ", ") + ("(" + text_literal(v) + ", " + std::to_string(code) + ")");
        }
        if (at.size() != m) continue;
        const std::string k = std::to_string(codes.size()), code = kCode + k, text = "__quor_drift_text_" + k;
        nb::object table = frame.attr("sparkSession").attr("sql")("SELECT * FROM VALUES " + values + " AS t(" + text +
                                                                  ", " + code + ")");
        rows = rows.attr("join")(f.attr("broadcast")(table), column(n).attr("__eq__")(f.attr("col")(text)), "left")
                   .attr("drop")(text.c_str());
        checks.append(f.attr("sum")(f.attr("when")(column(n).attr("isNotNull")().attr("__and__")(
                                                       f.attr("col")(code.c_str()).attr("isNull")()),
                                                   1)
                                        .attr("otherwise")(0)));
        checked.push_back(nb::borrow(n));
        codes[n] = nb::make_tuple(nb::str(code.c_str()), at);
    }
    if (codes.size() == 0) return nb::none();
    // in parts small enough that a task of a depth's rows sends a small result (never fewer parts than
    // the frames' own)
    const long long per_row = row_bytes((long long)PyObject_Length(wanted.ptr()));
    const long long parts = (rows_total * per_row + kTaskResultBytes - 1) / kTaskResultBytes;
    long long now = 0;
    for (nb::handle f : {frame, other})
        now += ql::as_integer<long long>(f.attr("_jdf").attr("rdd")().attr("getNumPartitions")());
    if (parts > now) rows = rows.attr("repartition")((long)parts);
    rows = rows.attr("persist")();
    if (!coded_made) coded_made = new nb::list();
    coded_made->append(rows);
    // caches every row, and finds a text the driver could not read back as Spark holds it
    nb::object counted = rows.attr("agg")(f.attr("count")(f.attr("lit")(1)), *checks).attr("first")();
    for (size_t c = 0; c < checked.size(); ++c) {
        nb::object missed = counted[nb::int_(c + 1)];
        if (!missed.is_none() && ql::as_integer<long long>(missed) > 0 && PyDict_DelItem(codes.ptr(), checked[c].ptr()) < 0)
            throw nb::python_error();
    }
    if (codes.size() == 0) return nb::none();
    return nb::make_tuple(rows, codes, ql::builtin("frozenset")(wanted));
}

// Below this many rows in both frames together the texts cost the depth
// queries little, and the table's own queries (the distinct texts of each
// column, then caching it) would be a search's larger part.
constexpr long long kCodedRows = 100000;

// The columns a search's trees ask: the split names and the score, each once.
nb::list search_columns(nb::handle names, nb::handle score) {
    nb::list wanted;
    for (nb::handle n : names) wanted.append(n);
    wanted.append(score);
    return distinct_names(wanted);
}

// The search's coded table (make_coded) for a depth of `names` and `score`,
// or None: where the frames are not cached (or not yet counted), hold fewer
// than kCodedRows rows, or the table was made for other columns.
nb::object coded_rows(nb::handle self, nb::handle frame, nb::handle other, nb::handle names, nb::handle score) {
    if (!SharedAnswers::remembers({frame, other})) return nb::none();
    const long long rows = cached_rows(frame), others = cached_rows(other);
    if (rows < 0 || others < 0 || rows + others < kCodedRows) return nb::none();
    nb::list wanted = search_columns(names, score);
    // a table that cannot be made leaves the search to read its texts, as it would without one
    nb::object coded = shared_coded.ask(self, {frame, other}, nb::make_tuple(nb::str("coded")), [&] {
        try {
            return make_coded(frame, other, wanted, rows + others);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return nb::object(nb::none());
        }
    });
    if (coded.is_none()) return coded;
    nb::handle held = coded[nb::int_(2)];
    for (nb::handle n : wanted)
        if (!contains(held, n)) return nb::none();
    return coded;
}

// The rows of both frames (the base's tagged 0, the other's 1) with the
// columns `names`, the score column under its own name, and each row's node:
// the first of the depth's conditions it meets; with `coded`, out of the
// search's coded table, with its code columns.
nb::object tagged_rows(nb::handle frame, nb::handle other, nb::handle conditions, nb::handle names,
                       nb::handle score, nb::handle coded) {
    nb::object f = F();
    auto part = [&](nb::handle rows, long tag) {
        nb::list cols;
        for (nb::handle n : names) cols.append(column(n));
        cols.append(column(score).attr("alias")(kValue));
        cols.append(tag < 0 ? f.attr("col")(kFrame) : f.attr("lit")(tag).attr("alias")(kFrame));
        if (tag < 0)
            for (auto [name, code] : nb::borrow<nb::dict>(coded[nb::int_(1)])) cols.append(f.attr("col")(code[nb::int_(0)]));  // ql: own (a dict make_coded made)
        return rows.attr("select")(*cols);
    };
    nb::object rows = coded.is_none() ? part(frame, 0).attr("union")(part(other, 1)) : part(coded[nb::int_(0)], -1);
    return rows.attr("withColumn")(kNode, node_of(conditions));
}

// The rows of both frames of the nodes of `columns` (node index, name,
// clauses, continuous, and optionally the candidates) with their frame
// (kFrame), score value (kValue), node (kNode) and, per feature of the
// columns, the row's bucket there (bucket_text's) and the position in
// `columns` of the node's column of that feature: `p + "b"` and `p + "j"`
// of its prefix `p`, null where the row's node does not split on it. Each
// is a Spark SQL CASE over the node, computed as a column of its own (inside
// a later expression a row would pay for every node's text); a looked-up
// column's bucket is its candidate's position in the node's table, joined
// on node and value.
struct Bucketed {
    struct Feature {
        std::string prefix;
        std::vector<std::pair<long, size_t>> at;  // (node, position in `columns`)
        long codes = 0;                           // its largest bucket + 1
    };
    nb::object rows;
    std::vector<Feature> features;
    // with `raw`, the continuous features of cut arrays, whose values come as they are (`x` + position
    // here: a double, or a whole number of 64 bits) and find their buckets on the driver
    CutArrays raw;
};

Bucketed bucketed(nb::handle frame, nb::handle other, nb::handle conditions, nb::handle names, nb::handle score,
                  const nb::list &cols, nb::handle coded, bool raw = false) {
    nb::object f = F();
    nb::list cased;
    const std::vector<nb::object> schemas{frame.attr("schema"), other.attr("schema")};
    nb::dict codes = coded.is_none() ? nb::dict() : nb::borrow<nb::dict>(coded[nb::int_(1)]);  // ql: own (a dict make_coded made)
    std::vector<size_t> cased_at;  // each cased column's position in `cols`
    struct Looked {                // a looked-up feature: its nodes' positions, candidates and table rows
        nb::object name;
        std::vector<std::pair<long, size_t>> at;
        std::vector<size_t> candidates;
        std::string values;
        // a coded text's code column, and per node the CASE of its code over the candidates' codes
        std::string code;
        std::vector<std::string> by_code;
        // and per node its candidates' positions by code (a code of no candidate at the candidates'
        // number), as an array the optimiser folds into one literal; none where a node repeats a candidate
        std::vector<std::string> positions;
        bool repeated = false;
        size_t most = 0;  // the most candidates of a node
    };
    std::vector<Looked> looked;
    const CutArrays arrays = cut_arrays(cols, 2, 3, schemas);
    for (size_t j = 0; j < cols.size(); ++j) {
        if (arrays.taken[j]) continue;
        nb::handle c = cols[j];
        const bool with_values = PyObject_Length(c.ptr()) >= 5;
        // a text of candidates that are its values (each clause an equality with one) is bucketed by its code
        const bool by_code = with_values && !ql::truth(c[3]) && codes.contains(c[1]) && text_candidates(c[4]);
        if (!by_code && !looked_up(c[1], ql::truth(c[3]), with_values ? nb::handle(c[4]) : nb::handle(), schemas)) {
            cased.append(c);
            cased_at.push_back(j);
            continue;
        }
        size_t li = 0;
        while (li < looked.size() && !looked[li].name.equal(c[1])) ++li;
        if (li == looked.size()) {
            looked.push_back({nb::borrow(c[1]), {}, {}, {}, {}, {}, {}, false, 0});
            if (by_code) looked.back().code = nb::cast<std::string>(nb::borrow(codes[c[1]])[nb::int_(0)]);
        }
        Looked &l = looked[li];
        const long k = ql::as_integer<long>(c[0]);
        l.at.push_back({k, j});
        const size_t n = size_t(PyObject_Length(nb::borrow(c[4]).ptr()));
        l.candidates.push_back(n);
        l.most = std::max(l.most, n);
        std::string row = "(" + std::to_string(k) + ", array(", cases;
        size_t i = 0;
        nb::dict at = by_code ? nb::borrow<nb::dict>(nb::borrow(codes[c[1]])[nb::int_(1)]) : nb::dict();  // ql: own (a dict make_coded made)
        std::vector<size_t> position(by_code ? at.size() : 0, n);
        for (nb::handle v : c[4]) {
            if (!by_code) {
                row += (i++ ? ", " : "") + text_literal(v);
                continue;
            }
            // a candidate no row holds has no code: no row meets it
            const bool held = !v.is_none() && at.contains(v);
            const std::string code = held ? std::to_string(ql::as_integer<long>(at[v])) : "NULL";
            if (held) {
                cases += " WHEN " + l.code + " = " + code + " THEN " + std::to_string(i);
                size_t &p = position[ql::as_integer<size_t>(at[v])];
                l.repeated = l.repeated || p != n;
                p = i;
            }
            row += (i++ ? ", " : "") + code;
        }
        if (by_code) {
            std::string listed;
            for (size_t p : position) listed += (listed.empty() ? "" : ",") + std::to_string(p);
            l.positions.push_back(number_array(listed, "INT"));
        }
        l.by_code.push_back(cases.empty() ? std::to_string(n) : "CASE" + cases + " ELSE " + std::to_string(n) + " END");
        l.values += (l.values.empty() ? "" : ", ") + row + "))";
    }
    std::vector<FeatureBuckets> features = feature_buckets(cased, kNode, 2, 3);
    for (FeatureBuckets &fb : features)
        for (auto &kj : fb.at) kj.second = cased_at[kj.second];
    Bucketed out;
    nb::list projected;
    for (const char *k : {kNode, kFrame}) projected.append(f.attr("col")(k));
    // the score value passed through, so that the bucket CASEs are compiled in methods of their own
    projected.append(f.attr("expr")(passed_through(kValue)).attr("alias")(kValue));
    auto by_node = [](const std::vector<std::pair<long, size_t>> &at, auto value) {
        std::string out = "CASE";
        for (size_t a = 0; a < at.size(); ++a)
            out += std::string(" WHEN ") + kNode + " = " + std::to_string(at[a].first) + " THEN " + value(a);
        return out + " END";
    };
    auto add = [&](const std::vector<std::pair<long, size_t>> &at, const std::string &bucket, long codes) {
        const std::string p = "__quor_drift_" + std::to_string(out.features.size()) + "_";
        projected.append(f.attr("expr")(by_node(at, [&](size_t a) { return std::to_string(at[a].second); }))
                             .attr("alias")((p + "j").c_str()));
        projected.append(f.attr("expr")(bucket).attr("alias")((p + "b").c_str()));
        out.features.push_back({p, at, codes});
    };
    // a node's column has a bucket per candidate, one past them and one without a value
    auto codes_of = [&](const std::vector<std::pair<long, size_t>> &at) {
        long codes = 0;
        for (const auto &kj : at) {
            nb::handle c = cols[kj.second];
            long n = long(PyObject_Length(nb::borrow(c[2]).ptr()));
            if (PyObject_Length(c.ptr()) >= 5) n = std::max(n, long(PyObject_Length(nb::borrow(c[4]).ptr())));
            codes = std::max(codes, n + 2);
        }
        return codes;
    };
    for (const FeatureBuckets &fb : features) add(fb.at, fb.bucket + " END", codes_of(fb.at));
    nb::object rows = tagged_rows(frame, other, conditions, names, score, coded).attr("filter")(f.attr("col")(kNode).attr("isNotNull")());
    if (raw) {
        for (size_t fi = 0; fi < arrays.features.size(); ++fi) {
            const CutArrays::Feature &feature = arrays.features[fi];
            projected.append(f.attr("expr")("CAST(" + quoted(nb::str(feature.name.c_str(), feature.name.size())) +
                                            " AS " + (feature.whole ? "BIGINT" : "DOUBLE") + ")")
                                 .attr("alias")(("__quor_drift_x" + std::to_string(fi)).c_str()));
        }
        out.raw = arrays;
    } else {
        std::vector<FeatureBuckets> halved;
        rows = with_cut_buckets(rows, arrays, kNode, "__quor_drift_c", halved);
        for (const FeatureBuckets &fb : halved) add(fb.at, fb.bucket + " END", codes_of(fb.at));
    }
    for (size_t li = 0; li < looked.size(); ++li) {
        const Looked &l = looked[li];
        const bool by_code = !l.code.empty();
        const std::string value = by_code ? l.code : quoted(l.name);
        const std::string none = "CASE WHEN " + value + " IS NULL THEN " +
                                 by_node(l.at, [&](size_t a) { return std::to_string(l.candidates[a] + 1); }) + " ELSE ";
        // a coded text of few candidates compares its code with theirs in a CASE, of many looks it up
        if (by_code && l.most <= size_t(kLookedUp)) {
            add(l.at, none + by_node(l.at, [&](size_t a) { return l.by_code[a]; }) + " END", codes_of(l.at));
            continue;
        }
        // of many, its position is read from the node's array at its code: a broadcast table joined on
        // node and code took a page of Spark's memory (16-32 MB) on the driver however few its rows, and
        // the driver kept it until the query's plan was collected (on a table of 30 columns and two such
        // texts, twelve trees' depths held the driver's heap of 1 GB)
        if (by_code && !l.repeated) {
            add(l.at, none + by_node(l.at, [&](size_t a) { return "element_at(" + l.positions[a] + ", " + l.code + " + 1)"; }) +
                          " END",
                codes_of(l.at));
            continue;
        }
        const std::string n = std::to_string(li), lk = "__quor_drift_lk" + n, lv = "__quor_drift_lv" + n,
                          lb = "__quor_drift_lb" + n;
        nb::object table = frame.attr("sparkSession").attr("sql")(
            "SELECT k AS " + lk + ", pos AS " + lb + ", col AS " + lv + " FROM (SELECT k, posexplode(vs) FROM VALUES " +
            l.values + " AS t(k, vs)) WHERE col IS NOT NULL");
        nb::object on = f.attr("col")(kNode).attr("__eq__")(f.attr("col")(lk)).attr("__and__")(
            (by_code ? f.attr("col")(l.code.c_str()) : column(l.name)).attr("__eq__")(f.attr("col")(lv)));
        rows = rows.attr("join")(f.attr("broadcast")(table), on, "left");
        // a row without a value in the last bucket, one of no candidate in the one before it
        add(l.at, none + "coalesce(" + lb + ", " + by_node(l.at, [&](size_t a) { return std::to_string(l.candidates[a]); }) +
                      ") END",
            codes_of(l.at));
    }
    out.rows = rows.attr("select")(*projected);
    return out;
}

// The rows of both frames exploded into one row per (row, column of its
// node) of `columns`: its frame `d`, score value `v`, the column's position
// `j` and the row's bucket `b` there (bucket_text's). The explode comes
// after the buckets' own projection.
nb::object exploded(nb::handle frame, nb::handle other, nb::handle conditions, nb::handle names, nb::handle score,
                    nb::handle columns, nb::handle coded) {
    nb::object f = F();
    Bucketed rows = bucketed(frame, other, conditions, names, score, ql::to_list(columns), coded);
    nb::list entries;
    for (const Bucketed::Feature &feature : rows.features) {
        nb::list fields;
        for (const char *name : {"j", "b"}) fields.append(f.attr("col")((feature.prefix + name).c_str()).attr("alias")(name));
        entries.append(f.attr("struct")(*fields));
    }
    return rows.rows
        .attr("select")(f.attr("col")(kFrame).attr("alias")("d"), f.attr("col")(kValue).attr("alias")("v"),
                        f.attr("explode")(f.attr("array")(*entries)).attr("alias")("e"))
        .attr("filter")(f.attr("col")("e.j").attr("isNotNull")())
        .attr("select")("d", "v", "e.*");
}

// Whether a score's rows can be taken one by one (ranked_tables): a number
// that a double holds exactly (a floating-point number, or a whole number
// no larger than 2^53 either way), so that its values order and bin as
// doubles as Spark orders and bins them. With it, whether it holds about as
// many values as rows in both frames together (Spark's estimate of its
// distinct values, at least half its rows with a value), and its rows with
// a value. A decimal score is a number too, never taken one by one. The
// answer is shared by the depths and trees that ask.
SharedAnswers shared_spreads(8, true);

struct Spread {
    bool number = false, ranked = false, distinct = false;
    long long present = 0, values = 0;  // its rows with a value, Spark's estimate of its distinct values
};

Spread spread_of(nb::handle self, nb::handle frame, nb::handle other, nb::handle score) {
    nb::object f = F();
    const std::string type = nb::cast<std::string>(ql::to_str(frame.attr("select")(column(score)).attr("dtypes")[nb::int_(0)][nb::int_(1)]));
    const bool floating = type == "double" || type == "float", wide = type == "bigint";
    const bool decimal = type.rfind("decimal", 0) == 0;
    if (!floating && !wide && !decimal && type != "int" && type != "smallint" && type != "tinyint") return {};
    nb::object answer = shared_spreads.ask(self, {frame, other}, nb::make_tuple(nb::str("spread"), score), [&] {
        nb::object values = frame.attr("select")(column(score).attr("alias")("v"))
                                .attr("unionAll")(other.attr("select")(column(score).attr("alias")("v")));
        nb::object v = f.attr("col")("v");
        nb::object row = values.attr("select")(f.attr("approx_count_distinct")(v), f.attr("count")(v),
                                               f.attr("min")(v), f.attr("max")(v))
                             .attr("first")();
        const long long distinct = ql::as_integer<long long>(row[nb::int_(0)]), present = ql::as_integer<long long>(row[nb::int_(1)]);
        // a whole number past 2^53 would meet another as a double
        constexpr long long exact = 1LL << 53;
        bool ranked = !decimal;
        if (wide && present > 0) {
            const long long lo = ql::as_integer<long long>(row[nb::int_(2)]), hi = ql::as_integer<long long>(row[nb::int_(3)]);
            ranked = lo >= -exact && hi <= exact;
        }
        return nb::object(nb::make_tuple(nb::bool_(ranked), nb::bool_(present > 0 && 2 * distinct >= present), present,
                                         distinct));
    });
    return {true, ql::truth(answer[nb::int_(0)]), ql::truth(answer[nb::int_(1)]), ql::as_integer<long long>(answer[nb::int_(2)]),
            ql::as_integer<long long>(answer[nb::int_(3)])};
}

// A numeric score takes its rows once per depth on the driver while both
// frames hold at most this many values, for every measure:
// past it, each bucket's bounds and each side's histogram are counted in
// Spark, so the driver's memory does not grow with the rows. The test of a
// floating-point score of about as many values as rows takes them at any
// size: counted per value in Spark, they would come back as many.
constexpr long long kBinnedRowsOnDriver = 1000000;

// A binned measure of a number past that takes its tables per value (the
// lists the test takes) only while they hold at most this many cells (a
// bucket's value in a frame) by Spark's estimate of its distinct values:
// the test's own tree takes them at any size, but a binned one alone would
// hold far more on the driver than the bounds per bucket it takes else.
constexpr long long kValueCellsOnDriver = 4000000;

// At most how many (bucket, value) cells of both frames a depth's tables per value hold.
long long value_cells(nb::handle columns, const Spread &spread) {
    long long cells = 0;
    for (nb::handle c : columns) {
        const long long buckets = (long long)PyObject_Length(nb::borrow(c[2]).ptr()) + 2;
        cells += std::min(spread.present, 2 * buckets * spread.values);
    }
    return cells;
}

// A node's rows as ranked_tables takes them: each row's value (or that it
// has none), frame and bucket words.
struct NodeRows {
    std::vector<double> values;
    std::vector<uint8_t> missing, frame;
    std::vector<uint64_t> words;  // the words per row, row after row
    // the values of the features found on the driver, row after row: a double's bits or a whole number
    std::vector<uint64_t> raw;
    std::vector<uint8_t> raw_missing;
    std::vector<uint32_t> held_at;  // of rows held on the driver: each row's place among them (no raw values then)

    // room for `rows` rows of `words` words and `raws` raw values each, the words 0
    void size(size_t rows, size_t words, size_t raws) {
        values.resize(rows), missing.resize(rows), frame.resize(rows), this->words.assign(rows * words, 0);
        raw.resize(rows * raws), raw_missing.resize(rows * raws);
    }
};

nb::builtin_exception unasked(long k, long d) {
    return nb::value_error(("drift tables: rows of node " + std::to_string(k) + ", frame " + std::to_string(d) +
                            " were not asked for").c_str());
}

// The rows of `wanted` (its node, frame and score value) with the bucket
// words `words`, as Arrow batches read off their buffers. With `texts`, the
// score is a text: each row's value is its position in `texts`, the
// distinct texts as Arrow's dictionary of them lists them (one interpreter
// object per text, not per row).
void arrow_rows(nb::handle wanted, const std::vector<std::string> &words, const CutArrays &raw,
                const std::map<long, size_t> &node_at, std::vector<NodeRows> &by_node, nb::list *texts = nullptr) {
    nb::object f = F();
    nb::list flat;
    flat.append(f.attr("col")(kNode).attr("cast")("int").attr("alias")("k"));
    flat.append(f.attr("col")(kFrame).attr("cast")("int").attr("alias")("d"));
    flat.append(texts ? f.attr("col")(kValue).attr("alias")("v")
                      : f.attr("col")(kValue).attr("cast")("double").attr("alias")("v"));
    for (size_t w = 0; w < words.size(); ++w)
        flat.append(f.attr("expr")(words[w]).attr("alias")(("w" + std::to_string(w)).c_str()));
    const size_t raws = raw.features.size();
    for (size_t r = 0; r < raws; ++r)
        flat.append(f.attr("col")(("__quor_drift_x" + std::to_string(r)).c_str()).attr("alias")(("x" + std::to_string(r)).c_str()));
    nb::object table = run_and_drop(wanted.attr("select")(*flat), "toArrow");
    auto numbers = [&](nb::object column, bool nulls = false) {
        if (nulls) column = column.attr("is_null")();
        return column.attr("to_numpy")(nb::arg("zero_copy_only") = false);
    };
    nb::object value = table.attr("column")("v"), absent;
    if (texts) {
        // one dictionary for every batch: each row's position in it (null without a text), as a double
        nb::object pc = ql::imp("pyarrow.compute");
        nb::object encoded = value.attr("combine_chunks")().attr("dictionary_encode")();
        *texts = ql::to_list(encoded.attr("dictionary").attr("to_pylist")());
        nb::object positions = encoded.attr("indices");
        absent = numbers(positions, true);
        value = pc.attr("cast")(pc.attr("fill_null")(positions, 0), ql::imp("pyarrow").attr("float64")());
    } else {
        absent = numbers(value, true);
    }
    nb::object ks = numbers(table.attr("column")("k")), ds = numbers(table.attr("column")("d")), vs = numbers(value);
    std::vector<nb::object> ws;
    for (size_t w = 0; w < words.size(); ++w) ws.push_back(numbers(table.attr("column")(("w" + std::to_string(w)).c_str())));
    // each raw value with its nulls apart (filled with 0 where null, so that a whole number stays whole)
    std::vector<nb::object> xs, xnone;
    if (raws) {
        nb::object pc = ql::imp("pyarrow.compute");
        for (size_t r = 0; r < raws; ++r) {
            nb::object x = table.attr("column")(("x" + std::to_string(r)).c_str());
            xnone.push_back(numbers(x, true));
            xs.push_back(numbers(pc.attr("fill_null")(x, raw.features[r].whole ? nb::object(nb::int_(0)) : nb::object(nb::float_(0.0)))));
        }
    }
    ql::NumericView kv(ks), dv(ds), vv(vs), nv(absent);
    std::vector<std::unique_ptr<ql::NumericView>> wv, xv, xn;
    for (const nb::object &w : ws) wv.push_back(std::make_unique<ql::NumericView>(w));
    for (const nb::object &x : xs) xv.push_back(std::make_unique<ql::NumericView>(x));
    for (const nb::object &x : xnone) xn.push_back(std::make_unique<ql::NumericView>(x));
    const Py_ssize_t count = kv.valid() ? kv.rows() : -1;
    bool fits = kv.kind() == ql::NumKind::I32 && dv.kind() == ql::NumKind::I32 && vv.kind() == ql::NumKind::F64 &&
                nv.kind() == ql::NumKind::Bool && dv.rows() == count && vv.rows() == count && nv.rows() == count;
    for (const auto &w : wv) fits = fits && w->kind() == ql::NumKind::I64 && w->rows() == count;
    for (size_t r = 0; r < raws; ++r)
        fits = fits && xv[r]->kind() == (raw.features[r].whole ? ql::NumKind::I64 : ql::NumKind::F64) &&
               xv[r]->rows() == count && xn[r]->kind() == ql::NumKind::Bool && xn[r]->rows() == count;
    if (!fits) throw nb::type_error("drift tables: the rows' Arrow columns are not of the types asked for");
    const auto k = kv.as<int32_t>(), d = dv.as<int32_t>();
    const auto v = vv.as<double>();
    const auto none = nv.as<uint8_t>();
    std::vector<ql::Strided<int64_t>> word, whole_x;
    for (const auto &w : wv) word.push_back(w->as<int64_t>());
    std::vector<ql::Strided<double>> double_x;
    std::vector<ql::Strided<uint8_t>> none_x;
    for (size_t r = 0; r < raws; ++r) {
        if (raw.features[r].whole) whole_x.push_back(xv[r]->as<int64_t>()), double_x.push_back(ql::Strided<double>{});
        else double_x.push_back(xv[r]->as<double>()), whole_x.push_back(ql::Strided<int64_t>{});
        none_x.push_back(xn[r]->as<uint8_t>());
    }
    // each node's rows counted first, so that its vectors are made once at their size
    std::vector<size_t> at(by_node.size(), 0);
    for (Py_ssize_t i = 0; i < count; ++i) {
        auto found = node_at.find(long(k[i]));
        if (found == node_at.end() || (d[i] != 0 && d[i] != 1)) throw unasked(long(k[i]), long(d[i]));
        ++at[found->second];
    }
    for (size_t n = 0; n < by_node.size(); ++n) {
        by_node[n].size(at[n], word.size(), raws);
        at[n] = 0;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        const size_t n = node_at.find(long(k[i]))->second, row = at[n]++;
        NodeRows &r = by_node[n];
        r.missing[row] = none[i] ? 1 : 0;
        r.values[row] = none[i] ? 0.0 : v[i];
        r.frame[row] = uint8_t(d[i]);
        for (size_t w = 0; w < word.size(); ++w) r.words[row * word.size() + w] = uint64_t(word[w][i]);
        for (size_t x = 0; x < raws; ++x) {
            uint64_t bits;
            if (raw.features[x].whole) {
                bits = uint64_t(whole_x[x][i]);
            } else {
                const double d = double_x[x][i];
                std::memcpy(&bits, &d, sizeof bits);
            }
            r.raw[row * raws + x] = bits;
            r.raw_missing[row * raws + x] = none_x[x][i] ? 1 : 0;
        }
    }
}

// The same rows without Arrow: per node and frame one list of (value,
// words) structs, split into a list per field by `transform`, so the lists'
// orders are one order; the structs are made in the aggregation's input,
// which Spark does not fold into the buckets' projection.
void listed_rows(nb::handle wanted, const std::vector<std::string> &words, const std::map<long, size_t> &node_at,
                 std::vector<NodeRows> &by_node) {
    nb::object f = F();
    const size_t per_row = words.size();
    nb::list packed;
    packed.append(f.attr("col")(kValue).attr("alias")("v"));
    for (size_t w = 0; w < words.size(); ++w) packed.append(f.attr("expr")(words[w]).attr("alias")(("w" + std::to_string(w)).c_str()));
    nb::list lists;
    lists.append(f.attr("col")(kNode));
    lists.append(f.attr("col")(kFrame));
    lists.append(f.attr("expr")("transform(cells, x -> x.v)"));
    for (size_t w = 0; w < words.size(); ++w)
        lists.append(f.attr("expr")("transform(cells, x -> x.w" + std::to_string(w) + ")"));
    nb::object grouped = wanted.attr("groupBy")(kNode, kFrame)
                             .attr("agg")(f.attr("collect_list")(f.attr("struct")(*packed)).attr("alias")("cells"))
                             .attr("select")(*lists);
    for (nb::handle row : run_and_drop(grouped)) {
        const long k = ql::as_integer<long>(row[nb::int_(0)]);
        const long d = ql::as_integer<long>(row[nb::int_(1)]);
        auto found = node_at.find(k);
        if (found == node_at.end() || (d != 0 && d != 1)) throw unasked(k, d);
        NodeRows &r = by_node[found->second];
        nb::object values = row[nb::int_(2)];
        if (!PyList_Check(values.ptr())) throw nb::type_error("drift tables: the score values are not a list");
        const Py_ssize_t count = PyList_GET_SIZE(values.ptr());
        const size_t first = r.values.size();
        r.values.resize(first + size_t(count));
        r.missing.resize(first + size_t(count));
        r.frame.resize(first + size_t(count), uint8_t(d));
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *v = PyList_GET_ITEM(values.ptr(), i);  // ql: checked (a list, i below its size)
            if (v == Py_None) r.missing[first + size_t(i)] = 1;
            else r.values[first + size_t(i)] = PyFloat_CheckExact(v) ? PyFloat_AS_DOUBLE(v) : ql::to_double(v);
        }
        r.words.resize(r.values.size() * per_row);
        for (size_t w = 0; w < per_row; ++w) {
            nb::object list = row[nb::int_(3 + w)];
            if (!PyList_Check(list.ptr()) || PyList_GET_SIZE(list.ptr()) != count)
                throw nb::value_error("drift tables: the bucket words do not match the score values");
            for (Py_ssize_t i = 0; i < count; ++i) {
                const unsigned long long word = PyLong_AsUnsignedLongLong(PyList_GET_ITEM(list.ptr(), i));  // ql: checked
                if (PyErr_Occurred()) throw nb::python_error();
                r.words[(first + size_t(i)) * per_row + w] = word;
            }
        }
    }
}

// A depth's rows taken one by one: each row's value, frame and bucket words
// per node, and where each column of `columns` reads its bucket there.
// Spark sends each row once with its score value and its bucket in every
// column of its node, packed into whole numbers. Each feature's bucket takes
// the bits its largest bucket needs, a field never split across two words,
// so that any number of columns fits in as many words as they need.
struct HeldRows;

struct RowBuckets {
    struct Field {
        size_t word;
        int shift;
        uint64_t mask;
    };
    std::vector<Field> fields;                 // per feature
    size_t per_row = 0;                        // words per row
    std::vector<long> node_of_column;          // per column: its node index
    std::vector<size_t> feature_of_column, buckets_of_column;
    std::map<long, size_t> node_at;            // node index -> position in by_node
    std::vector<NodeRows> by_node;
    // per column found on the driver: its raw feature (else -1) and its cuts
    std::vector<long> raw_of_column;
    std::vector<const std::vector<double> *> numbers_of_column;
    std::vector<const std::vector<long long> *> wholes_of_column;
    size_t raws = 0;
    CutArrays raw;
    // Rows held on the driver (held_node_rows'): each held row's place in
    // by_node (-1 for none), and a feature found by its cuts bucketed once
    // for all its nodes: the held rows' buckets of `walked`.
    const HeldRows *held = nullptr;
    std::vector<int32_t> place_of_row;
    long walked = -1;
    std::vector<uint32_t> walked_bucket;

    // The columns in an order that takes the columns of each feature found
    // by its cuts one after another, as held rows bucket them feature by feature.
    std::vector<size_t> column_order() const {
        std::vector<size_t> order(node_of_column.size());
        for (size_t j = 0; j < order.size(); ++j) order[j] = j;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return raw_of_column[a] < raw_of_column[b]; });
        return order;
    }

    // Column j's bucket of each of its node's rows, or a fault's text.
    std::string buckets(size_t j, std::vector<uint32_t> &bucket) {
        const NodeRows &r = by_node[node_at.at(node_of_column[j])];
        bucket.resize(r.values.size());
        if (held && raw_of_column[j] >= 0) return held_raw_buckets(j, bucket);
        if (raw_of_column[j] >= 0) {
            // cut_bucket's, and the last bucket for no value
            const size_t x = size_t(raw_of_column[j]);
            if (raw.features[x].whole) {
                const std::vector<long long> &cuts = *wholes_of_column[j];
                for (size_t i = 0; i < bucket.size(); ++i) {
                    if (r.raw_missing[i * raws + x]) {
                        bucket[i] = uint32_t(cuts.size() + 1);
                        continue;
                    }
                    bucket[i] = uint32_t(cut_bucket(cuts, (long long)r.raw[i * raws + x]));
                }
            } else {
                const std::vector<double> &cuts = *numbers_of_column[j];
                for (size_t i = 0; i < bucket.size(); ++i) {
                    if (r.raw_missing[i * raws + x]) {
                        bucket[i] = uint32_t(cuts.size() + 1);
                        continue;
                    }
                    double v;
                    std::memcpy(&v, &r.raw[i * raws + x], sizeof v);
                    bucket[i] = uint32_t(cut_bucket(cuts, v));
                }
            }
            if (cuts_of(j) + 2 != buckets_of_column[j])
                return "drift tables: column " + std::to_string(j) + " has other cuts than clauses";
            return {};
        }
        const Field &field = fields[feature_of_column[j]];
        for (size_t i = 0; i < bucket.size(); ++i) {
            const uint64_t b = (r.words[i * per_row + field.word] >> field.shift) & field.mask;
            if (b >= buckets_of_column[j])
                return "drift tables: a row of column " + std::to_string(j) + " in bucket " + std::to_string(b) + " of " +
                       std::to_string(buckets_of_column[j]);
            bucket[i] = uint32_t(b);
        }
        return {};
    }

    size_t cuts_of(size_t j) const {
        return raw.features[size_t(raw_of_column[j])].whole ? wholes_of_column[j]->size() : numbers_of_column[j]->size();
    }

    std::string held_raw_buckets(size_t j, std::vector<uint32_t> &bucket);
};

// ---- A search's rows held on the driver ---------------------------------------------------
//
// Where a depth's rows come to the driver one by one anyway, the search's
// rows are read once and kept here, and each depth's rows, nodes and buckets
// are found from them rather than by a query: a query of a depth sent every
// row of the two frames with its node and its buckets in every column of
// its node, and a search of a table of 31 columns and 100,000 rows a side
// asked some 300 of them (about two thirds of the executors' time and most
// of its jobs). The rows are read as the depths' queries read them (the
// search's coded table, or the union of its two cached frames), so their
// order is the one those queries give, and every node and bucket follows
// Spark's own reading of the conditions' texts: a clause of the rule writer's
// forms only (a number, cast infinity, text or flag compared with a column of
// a type that compares it as the driver does here); a depth with anything
// else is asked of Spark as before.

// The rows held: at most this many in both frames, and this many of their
// cells (rows times the columns the search asks, with the frame).
constexpr long long kHeldRows = 1000000;
constexpr long long kHeldCells = 12000000;

struct HeldColumn {
    enum Kind { Double, Single, Whole, Flag, Text } kind = Double;
    std::vector<double> numbers;    // Double, Single (a float's exact double)
    std::vector<int64_t> wholes;    // Whole, Flag (0 or 1)
    std::vector<int32_t> codes;     // Text: its text's position in `texts`, -1 without one
    std::vector<std::string> texts; // Text: its distinct texts' UTF-8 bytes
    nb::list objects;               // and as the interpreter's texts
    std::unordered_map<std::string, int32_t> code_of;  // a text's position in `texts`
    std::vector<uint8_t> missing;
    // a number's rows with a value, in the order of their values (NaN last)
    std::vector<uint32_t> ascending;
};

struct HeldRows {
    size_t rows = 0;
    std::vector<uint8_t> frame;
    std::map<std::string, HeldColumn> columns;
};

constexpr const char *kHeldCapsule = "quor_lumbrel.spark.held_rows";

SharedAnswers shared_held(2, true), held_of_base(2, true);
const bool held_forgotten = ql::forget_at_search_end([] {
    shared_held.forget();
    held_of_base.forget();
});

// A number's rows with a value by their values, NaN last (HeldColumn::ascending).
void order_held(HeldColumn &h) {
    std::vector<std::pair<uint64_t, uint32_t>> keyed;
    keyed.reserve(h.missing.size());
    for (size_t i = 0; i < h.missing.size(); ++i) {
        if (h.missing[i]) continue;
        const uint64_t key = h.kind == HeldColumn::Whole ? quor::kernels::order_key(int64_t(h.wholes[i]))
                             : std::isnan(h.numbers[i])   ? ~uint64_t(0)
                                                          : ordered_key(h.numbers[i]);
        keyed.push_back({key, uint32_t(i)});
    }
    std::sort(keyed.begin(), keyed.end());
    h.ascending.resize(keyed.size());
    for (size_t k = 0; k < keyed.size(); ++k) h.ascending[k] = keyed[k].second;
}

// (a capsule of HeldRows, the columns held), or None where a column cannot be read.
nb::object make_held(nb::handle frame, nb::handle other, const nb::list &wanted, nb::handle coded) {
    nb::object f = F();
    const std::vector<nb::object> schemas{frame.attr("schema"), other.attr("schema")};
    auto picked = [&](nb::handle rows, long tag) {
        nb::list cols;
        for (size_t i = 0; i < wanted.size(); ++i) cols.append(column(wanted[i]).attr("alias")(("c" + std::to_string(i)).c_str()));
        cols.append((tag < 0 ? f.attr("col")(kFrame) : f.attr("lit")(tag)).attr("cast")("int").attr("alias")("d"));
        return rows.attr("select")(*cols);
    };
    // the rows in the order of the depths' own queries (tagged_rows')
    nb::object rows = coded.is_none() ? picked(frame, 0).attr("union")(picked(other, 1)) : picked(coded[nb::int_(0)], -1);
    nb::object table = run_and_drop(rows, "toArrow");
    nb::object pc = ql::imp("pyarrow.compute"), pa = ql::imp("pyarrow");
    auto held = std::make_unique<HeldRows>();
    auto numbers = [&](nb::object column) { return column.attr("to_numpy")(nb::arg("zero_copy_only") = false); };
    {
        ql::NumericView dv(numbers(table.attr("column")("d")));
        if (dv.kind() != ql::NumKind::I32) return nb::none();
        held->rows = size_t(dv.rows());
        const auto d = dv.as<int32_t>();
        held->frame.resize(held->rows);
        for (size_t i = 0; i < held->rows; ++i) {
            if (d[i] != 0 && d[i] != 1) return nb::none();
            held->frame[i] = uint8_t(d[i]);
        }
    }
    // an array's values, where they are all there and of the kind asked
    auto read = [&](nb::object array, ql::NumKind kind, auto &into) {
        using T = typename std::decay_t<decltype(into)>::value_type;
        ql::NumericView v(numbers(array));
        if (v.kind() != kind || size_t(v.rows()) != held->rows) return false;
        const auto x = v.as<T>();
        into.resize(held->rows);
        for (size_t i = 0; i < held->rows; ++i) into[i] = x[i];
        return true;
    };
    nb::list kept;
    for (size_t c = 0; c < wanted.size(); ++c) {
        nb::object col = table.attr("column")(("c" + std::to_string(c)).c_str()).attr("combine_chunks")();
        const std::string type = nb::cast<std::string>(ql::to_str(col.attr("type")));
        HeldColumn h;
        ql::NumericView none(numbers(col.attr("is_null")()));
        if (none.kind() != ql::NumKind::Bool || size_t(none.rows()) != held->rows) continue;
        const auto absent = none.as<uint8_t>();
        h.missing.assign(held->rows, 0);
        for (size_t i = 0; i < held->rows; ++i) h.missing[i] = absent[i] ? 1 : 0;
        if (type == "double" || type == "float") {
            h.kind = type == "double" ? HeldColumn::Double : HeldColumn::Single;
            if (!read(pc.attr("fill_null")(pc.attr("cast")(col, pa.attr("float64")()), 0.0), ql::NumKind::F64, h.numbers))
                continue;
        } else if (type == "int64" || type == "int32" || type == "int16" || type == "int8" || type == "bool") {
            h.kind = type == "bool" ? HeldColumn::Flag : HeldColumn::Whole;
            if (!read(pc.attr("fill_null")(pc.attr("cast")(col, pa.attr("int64")()), 0), ql::NumKind::I64, h.wholes))
                continue;
        } else if ((type == "string" || type == "large_string") && plain_text(wanted[c], schemas)) {
            h.kind = HeldColumn::Text;
            nb::object encoded = col.attr("dictionary_encode")();
            h.objects = ql::to_list(encoded.attr("dictionary").attr("to_pylist")());
            for (nb::handle t : h.objects) {
                Py_ssize_t size = 0;
                const char *bytes = PyUnicode_Check(t.ptr()) ? PyUnicode_AsUTF8AndSize(t.ptr(), &size) : nullptr;
                if (!bytes) {
                    PyErr_Clear();
                    return nb::none();
                }
                h.code_of.emplace(std::string(bytes, size_t(size)), int32_t(h.texts.size()));
                h.texts.emplace_back(bytes, size_t(size));
            }
            if (!read(pc.attr("cast")(pc.attr("fill_null")(encoded.attr("indices"), -1), pa.attr("int32")()), ql::NumKind::I32,
                      h.codes))
                continue;
        } else {
            continue;
        }
        held->columns.emplace(nb::cast<std::string>(ql::to_str(wanted[c])), std::move(h));
        kept.append(wanted[c]);
    }
    // each number's rows in the order of its values, once for the search: a depth then buckets a feature's
    // rows of all its nodes in one pass over them (RowBuckets::held_raw_buckets), no search of the cuts per row
    std::vector<HeldColumn *> numeric;
    for (auto &[name, h] : held->columns)
        if (h.kind == HeldColumn::Double || h.kind == HeldColumn::Single || h.kind == HeldColumn::Whole) numeric.push_back(&h);
    {
        ql::NoGilFor nogil(held->rows * numeric.size());
        quor::kernels::on_workers(numeric.size(), std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u),
                                  [&](size_t c) { order_held(*numeric[c]); });
    }
    nb::capsule capsule(held.release(), kHeldCapsule, [](void *p) noexcept { delete static_cast<HeldRows *>(p); });
    return nb::make_tuple(capsule, ql::builtin("frozenset")(kept));
}

// The search's held rows for a depth of `names` and `score` (a capsule), or
// None: without Arrow, where the frames are not cached and counted, hold
// more than kHeldRows rows or kHeldCells cells, or where past kCodedRows
// rows there is no coded table (whose parts keep each task's result small).
// The rows of both frames where they may be held with `columns` columns
// asked (Arrow at hand, both frames cached and counted, within kHeldRows rows
// and kHeldCells cells), else -1.
long long rows_to_hold(nb::handle frame, nb::handle other, long long columns) {
    if (!ql::try_import("pyarrow").is_valid() || !nb::hasattr(frame, "toArrow")) return -1;
    if (!SharedAnswers::remembers({frame, other})) return -1;
    const long long rows = cached_rows(frame), others = cached_rows(other);
    if (rows < 0 || others < 0 || rows + others > kHeldRows || (rows + others) * (columns + 1) > kHeldCells) return -1;
    return rows + others;
}

nb::object held_rows(nb::handle self, nb::handle frame, nb::handle other, nb::handle names, nb::handle score,
                     nb::handle coded) {
    nb::list wanted = search_columns(names, score);
    const long long rows = rows_to_hold(frame, other, (long long)wanted.size());
    if (rows < 0 || (coded.is_none() && rows >= kCodedRows)) return nb::none();
    nb::object held = shared_held.ask(self, {frame, other}, nb::make_tuple(nb::str("held")), [&] {
        try {
            return make_held(frame, other, wanted, coded);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return nb::object(nb::none());
        }
    });
    if (held.is_none()) return held;
    // the base frame's split statistics read them too
    held_of_base.ask(self, {frame}, nb::make_tuple(nb::str("held")), [&] { return held; });
    nb::handle kept = held[nb::int_(1)];
    for (nb::handle n : wanted)
        if (!contains(kept, n)) return nb::none();
    return held[nb::int_(0)];
}

// Whether a drift search of `names` over this dataset's frame and `other`
// will hold its rows on the driver, as far as held_rows can tell before the
// search reads them (rows_to_hold).
bool holds_rows_on_driver(nb::handle self, nb::handle other, nb::handle names) {
    nb::object frame = nb::getattr(self, "_all_data", nb::none());
    if (frame.is_none() || other.is_none()) return false;
    const long long columns = PyObject_Length(names.ptr());
    if (columns < 0) throw nb::python_error();
    return rows_to_hold(frame, other, columns) >= 0;
}

// A clause of the rule writer's, as Spark reads it: `name op literal`, or
// `NOT (name <=> literal)`.
struct HeldClause {
    enum Op { Le, Gt, Eq, Ne, NotSafeEq } op = Eq;
    // (Itself: the column compared with itself, the rule writer's test of a missing category)
    enum Kind { Number, Text, Flag, Itself } kind = Number;
    std::string column, literal;  // a number's text as written, a text's bytes
    bool flag = false;
};

bool starts_at(const std::string &s, size_t i, const char *t) { return s.compare(i, std::strlen(t), t) == 0; }

bool held_name(const std::string &s, size_t &i, std::string &name) {
    if (i >= s.size() || s[i] != '`') return false;
    name.clear();
    for (++i; i < s.size(); ++i) {
        if (s[i] != '`') {
            name += s[i];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '`') {
            name += '`';
            ++i;
            continue;
        }
        ++i;
        return true;
    }
    return false;
}

bool held_literal(const std::string &s, size_t &i, HeldClause &c) {
    if (i < s.size() && s[i] == '`') {
        c.kind = HeldClause::Itself;
        return held_name(s, i, c.literal) && c.literal == c.column;
    }
    for (const char *t : {"CAST('Infinity' AS DOUBLE)", "CAST('-Infinity' AS DOUBLE)"})
        if (starts_at(s, i, t)) {
            c.kind = HeldClause::Number, c.literal = t, i += std::strlen(t);
            return true;
        }
    if (starts_at(s, i, "CAST(X'")) {
        // a text's UTF-8 bytes in hex (spark_text.h)
        auto digit = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1; };
        c.kind = HeldClause::Text, c.literal.clear();
        for (i += 7; i + 1 < s.size() && s[i] != '\''; i += 2) {
            const int hi = digit(s[i]), lo = digit(s[i + 1]);
            if (hi < 0 || lo < 0) return false;
            c.literal += char(hi * 16 + lo);
        }
        if (!starts_at(s, i, "' AS STRING)")) return false;
        i += 12;
        return true;
    }
    if (i < s.size() && s[i] == '\'') {
        // text_literal's escapes only; any other is read by rules not kept here
        c.kind = HeldClause::Text, c.literal.clear();
        for (++i; i < s.size(); ++i) {
            if (s[i] == '\'') {
                ++i;
                return true;
            }
            if (s[i] != '\\') {
                c.literal += s[i];
                continue;
            }
            if (++i >= s.size()) return false;
            switch (s[i]) {
            case '\\': c.literal += '\\'; break;
            case 'n': c.literal += '\n'; break;
            case 'r': c.literal += '\r'; break;
            case '\'': c.literal += '\''; break;
            default: return false;
            }
        }
        return false;
    }
    for (const char *t : {"True", "False"})
        if (starts_at(s, i, t)) {
            c.kind = HeldClause::Flag, c.flag = t[0] == 'T', i += std::strlen(t);
            return true;
        }
    const size_t from = i;
    while (i < s.size() && (std::isdigit((unsigned char)s[i]) || s[i] == '.' || s[i] == '-' || s[i] == '+' || s[i] == 'e' || s[i] == 'E'))
        ++i;
    c.kind = HeldClause::Number, c.literal = s.substr(from, i - from);
    return i > from;
}

bool held_clause(const std::string &s, size_t &i, HeldClause &c) {
    const bool negated = starts_at(s, i, "NOT (");
    if (negated) i += 5;
    if (!held_name(s, i, c.column)) return false;
    if (negated) {
        if (!starts_at(s, i, " <=> ")) return false;
        i += 5, c.op = HeldClause::NotSafeEq;
    } else {
        bool found = false;
        for (auto [t, op] : {std::pair{" <= ", HeldClause::Le}, {" > ", HeldClause::Gt}, {" == ", HeldClause::Eq}, {" != ", HeldClause::Ne}})
            if (starts_at(s, i, t)) {
                i += std::strlen(t), c.op = op, found = true;
                break;
            }
        if (!found) return false;
    }
    if (!held_literal(s, i, c)) return false;
    if (negated) {
        if (i >= s.size() || s[i] != ')') return false;
        ++i;
    }
    return true;
}

// A condition's clauses, joined by " and " (none for the empty condition, which every row meets).
bool held_condition(const std::string &s, std::vector<HeldClause> &out) {
    if (s.empty()) return true;
    for (size_t i = 0;;) {
        HeldClause c;
        if (!held_clause(s, i, c)) return false;
        out.push_back(std::move(c));
        if (i == s.size()) return true;
        if (!starts_at(s, i, " and ")) return false;
        i += 5;
    }
}

// A clause's literal as the column compares it: a double (a floating-point
// column's), a whole number (a whole column's), a text's bytes or a flag;
// false where Spark would compare them otherwise (a float column and a whole
// number, which meet as floats; a whole column and a decimal).
struct HeldValue {
    double number = 0;
    long long whole = 0;
};
bool held_value(const HeldClause &c, const HeldColumn &h, HeldValue &v) {
    bool plain = false;
    switch (h.kind) {
    case HeldColumn::Double:
    case HeldColumn::Single:
        return c.kind == HeldClause::Number && cut_number(c.literal, false, v.number, v.whole, plain) &&
               !(h.kind == HeldColumn::Single && plain) && !std::isnan(v.number);
    case HeldColumn::Whole:
        return c.kind == HeldClause::Number && cut_number(c.literal, true, v.number, v.whole, plain);
    case HeldColumn::Flag:
        v.whole = c.flag ? 1 : 0;
        return c.kind == HeldClause::Flag && c.op != HeldClause::Le && c.op != HeldClause::Gt;
    case HeldColumn::Text:
        return c.kind == HeldClause::Text && c.op != HeldClause::Le && c.op != HeldClause::Gt;
    }
    return false;
}

// Each held row's truth of clause `c` (1 where it is met), or false where
// it cannot be read here.
bool held_met(const HeldRows &held, const HeldClause &c, std::vector<uint8_t> &met) {
    auto found = held.columns.find(c.column);
    if (found == held.columns.end()) return false;
    const HeldColumn &h = found->second;
    const size_t n = held.rows;
    if (c.kind == HeldClause::Itself) {
        // Spark's `c == c` holds on every row with a value (NaN equals NaN there), `c != c` on none
        if (c.op != HeldClause::Eq && c.op != HeldClause::Ne) return false;
        met.assign(n, 0);
        if (c.op == HeldClause::Eq)
            for (size_t i = 0; i < n; ++i) met[i] = !h.missing[i];
        return true;
    }
    HeldValue v;
    if (!held_value(c, h, v)) return false;
    met.assign(n, 0);
    // equal (NaN above every number and equal to no literal; -0.0 equal to 0.0), below or at
    auto decide = [&](auto equal, auto at_most) {
        for (size_t i = 0; i < n; ++i) {
            if (h.missing[i]) {
                met[i] = c.op == HeldClause::NotSafeEq;
                continue;
            }
            switch (c.op) {
            case HeldClause::Le: met[i] = at_most(i); break;
            case HeldClause::Gt: met[i] = !at_most(i); break;
            case HeldClause::Eq: met[i] = equal(i); break;
            case HeldClause::Ne:
            case HeldClause::NotSafeEq: met[i] = !equal(i); break;
            }
        }
    };
    if (h.kind == HeldColumn::Double || h.kind == HeldColumn::Single) {
        decide([&](size_t i) { return h.numbers[i] == v.number; }, [&](size_t i) { return h.numbers[i] <= v.number; });
    } else if (h.kind == HeldColumn::Text) {
        auto found_text = h.code_of.find(c.literal);
        const int32_t same = found_text == h.code_of.end() ? -2 : found_text->second;
        decide([&](size_t i) { return h.codes[i] == same; }, [](size_t) { return false; });
    } else {
        decide([&](size_t i) { return h.wholes[i] == v.whole; }, [&](size_t i) { return h.wholes[i] <= v.whole; });
    }
    return true;
}

// A categorical column's bucket of a held row: its candidate's position
// among the node's clauses (each `name == literal` of the column itself),
// the first that it meets; the clauses' number for none, one past for a row
// without a value (bucket_text's).
struct HeldBuckets {
    const HeldColumn *column = nullptr;
    uint32_t clauses = 0;
    std::vector<uint32_t> by_code;                 // a text's
    std::unordered_map<int64_t, uint32_t> by_whole;  // a whole number's or flag's
    std::unordered_map<double, uint32_t> by_number;  // a double's (0.0 for both zeros)
    uint32_t at(size_t i) const {
        const HeldColumn &h = *column;
        if (h.missing[i]) return clauses + 1;
        if (h.kind == HeldColumn::Text) return h.codes[i] < 0 ? clauses : by_code[size_t(h.codes[i])];
        if (h.kind == HeldColumn::Double || h.kind == HeldColumn::Single) {
            const double x = h.numbers[i] == 0 ? 0.0 : h.numbers[i];
            auto found = by_number.find(x);
            return found == by_number.end() ? clauses : found->second;
        }
        auto found = by_whole.find(h.wholes[i]);
        return found == by_whole.end() ? clauses : found->second;
    }
};

bool held_buckets(const HeldRows &held, nb::handle entry, HeldBuckets &out) {
    const std::string name = nb::cast<std::string>(ql::to_str(entry[1]));
    auto found = held.columns.find(name);
    if (found == held.columns.end()) return false;
    out.column = &found->second;
    const HeldColumn &h = found->second;
    nb::list clauses = ql::to_list(entry[2]);
    // a looked-up text's bucket is its candidate's: the clauses must be as many as the candidates
    if (PyObject_Length(entry.ptr()) >= 5 && PyObject_Length(nb::borrow(entry[4]).ptr()) != Py_ssize_t(clauses.size()))
        return false;
    out.clauses = uint32_t(clauses.size());
    if (h.kind == HeldColumn::Text) out.by_code.assign(h.texts.size(), out.clauses);
    for (uint32_t k = 0; k < out.clauses; ++k) {
        std::vector<HeldClause> parsed;
        HeldValue v;
        if (!held_condition(nb::cast<std::string>(ql::to_str(clauses[k])), parsed) || parsed.size() != 1 ||
            parsed[0].column != name)
            return false;
        // a missing category's clause, `c != c`, meets no row with a value (those without one come first)
        if (parsed[0].kind == HeldClause::Itself && parsed[0].op == HeldClause::Ne) continue;
        if (parsed[0].op != HeldClause::Eq || !held_value(parsed[0], h, v)) return false;
        if (h.kind == HeldColumn::Text) {
            auto text = h.code_of.find(parsed[0].literal);
            if (text != h.code_of.end() && out.by_code[size_t(text->second)] == out.clauses) out.by_code[size_t(text->second)] = k;
        } else if (h.kind == HeldColumn::Double || h.kind == HeldColumn::Single) {
            out.by_number.emplace(v.number == 0 ? 0.0 : v.number, k);  // the first clause met keeps its place
        } else {
            out.by_whole.emplace(v.whole, k);
        }
    }
    return true;
}

// Each held row's node: the first of `conditions` it meets (node_text's),
// -1 for none; false where a condition cannot be read here.
bool held_nodes(const HeldRows &held, nb::handle conditions, std::vector<int32_t> &node) {
    nb::list conds = ql::to_list(conditions);
    std::vector<std::vector<size_t>> clauses_of(conds.size());
    std::map<std::string, size_t> clause_at;
    std::vector<HeldClause> distinct;
    for (size_t k = 0; k < conds.size(); ++k) {
        std::vector<HeldClause> parsed;
        if (!held_condition(nb::cast<std::string>(ql::to_str(conds[k])), parsed)) return false;
        for (HeldClause &c : parsed) {
            const std::string key = c.column + '\x1f' + std::to_string(int(c.op)) + '\x1f' + std::to_string(int(c.kind)) +
                                    '\x1f' + c.literal + (c.flag ? "1" : "0");
            auto [at, added] = clause_at.emplace(key, distinct.size());
            if (added) distinct.push_back(std::move(c));
            clauses_of[k].push_back(at->second);
        }
    }
    ql::NoGilFor nogil(held.rows);
    std::vector<std::vector<uint8_t>> met(distinct.size());
    for (size_t c = 0; c < distinct.size(); ++c)
        if (!held_met(held, distinct[c], met[c])) return false;
    node.assign(held.rows, -1);
    for (size_t i = 0; i < held.rows; ++i)
        for (size_t k = 0; k < conds.size(); ++k) {
            bool all = true;
            for (size_t c : clauses_of[k]) all = all && met[c][i];
            if (all) {
                node[i] = int32_t(k);
                break;
            }
        }
    return true;
}

// A depth of held rows: each row's node, each categorical column's buckets,
// the continuous features found by their cuts (cut_arrays'), and the
// features of the others as row_buckets packs them.
struct HeldDepth {
    std::vector<int32_t> node;  // per held row, -1 for none
    std::vector<HeldBuckets> buckets;  // per column of the depth (a continuous one's unused)
    std::vector<Bucketed::Feature> features;
    CutArrays raw;
};

bool held_depth(const HeldRows &held, nb::handle conditions, const nb::list &cols, nb::handle score, nb::list *texts,
                const std::vector<nb::object> &schemas, HeldDepth &out) {
    auto score_at = held.columns.find(nb::cast<std::string>(ql::to_str(score)));
    if (score_at == held.columns.end() || (score_at->second.kind == HeldColumn::Text) != (texts != nullptr) ||
        score_at->second.kind == HeldColumn::Flag)
        return false;
    out.raw = cut_arrays(cols, 2, 3, schemas);
    for (const CutArrays::Feature &feature : out.raw.features) {
        auto found = held.columns.find(feature.name);
        if (found == held.columns.end()) return false;
        const HeldColumn::Kind kind = found->second.kind;
        if (feature.whole ? kind != HeldColumn::Whole : kind != HeldColumn::Double && kind != HeldColumn::Single)
            return false;
    }
    out.buckets.resize(cols.size());
    for (size_t j = 0; j < cols.size(); ++j) {
        if (out.raw.taken[j]) continue;
        nb::handle c = cols[j];
        if (ql::truth(c[3]) || !held_buckets(held, c, out.buckets[j])) return false;
        const long k = ql::as_integer<long>(c[0]);
        const std::string name = nb::cast<std::string>(ql::to_str(c[1]));
        size_t fi = 0;
        while (fi < out.features.size() && out.features[fi].prefix != name) ++fi;
        if (fi == out.features.size()) out.features.push_back({name, {}, 0});
        long n = long(out.buckets[j].clauses);
        if (PyObject_Length(c.ptr()) >= 5) n = std::max(n, long(PyObject_Length(nb::borrow(c[4]).ptr())));
        out.features[fi].at.push_back({k, j});
        out.features[fi].codes = std::max(out.features[fi].codes, n + 2);
    }
    return held_nodes(held, conditions, out.node);
}

// A depth's rows out of the held rows, as arrow_rows gives them: the rows of
// the nodes with a column, in the held order, each with its score value (a
// text's position among the texts as they are first met), frame, words and
// raw values.
void held_node_rows(const HeldRows &held, const HeldDepth &depth, nb::handle score, RowBuckets &out, nb::list *texts) {
    const HeldColumn &value = held.columns.at(nb::cast<std::string>(ql::to_str(score)));
    std::vector<long> position;  // per node index, its place in by_node or -1
    for (const auto &[k, at] : out.node_at) {
        if (k < 0) continue;
        if (size_t(k) >= position.size()) position.resize(size_t(k) + 1, -1);
        position[size_t(k)] = long(at);
    }
    auto place = [&](size_t i) {
        const int32_t k = depth.node[i];
        return k < 0 || size_t(k) >= position.size() ? -1L : position[size_t(k)];
    };
    // per node its features' (field, column) to pack
    std::vector<std::vector<std::pair<size_t, size_t>>> packed(out.by_node.size());
    for (size_t fi = 0; fi < depth.features.size(); ++fi)
        for (const auto &[k, j] : depth.features[fi].at) packed[out.node_at.at(k)].push_back({fi, j});
    std::vector<int32_t> text_at(value.kind == HeldColumn::Text ? value.texts.size() : 0, -1);
    std::vector<int32_t> first_met;  // the texts' codes in the order first met
    {
    ql::NoGilFor nogil(held.rows);
    std::vector<size_t> at(out.by_node.size(), 0);
    for (size_t i = 0; i < held.rows; ++i)
        if (place(i) >= 0) ++at[size_t(place(i))];
    // the features found by their cuts read their values off the held rows (held_raw_buckets)
    for (size_t n = 0; n < out.by_node.size(); ++n) {
        out.by_node[n].size(at[n], out.per_row, 0);
        out.by_node[n].held_at.resize(at[n]);
        at[n] = 0;
    }
    out.held = &held;
    out.place_of_row.resize(held.rows);
    for (size_t i = 0; i < held.rows; ++i) {
        const long p = place(i);
        out.place_of_row[i] = int32_t(p);
        if (p < 0) continue;
        NodeRows &r = out.by_node[size_t(p)];
        const size_t row = at[size_t(p)]++;
        r.held_at[row] = uint32_t(i);
        r.frame[row] = held.frame[i];
        r.missing[row] = value.missing[i];
        if (value.missing[i]) {
            r.values[row] = 0.0;
        } else if (value.kind == HeldColumn::Text) {
            int32_t &t = text_at[size_t(value.codes[i])];
            if (t < 0) {
                t = int32_t(first_met.size());
                first_met.push_back(value.codes[i]);
            }
            r.values[row] = double(t);
        } else {
            r.values[row] = value.kind == HeldColumn::Whole ? double(value.wholes[i]) : value.numbers[i];
        }
        for (const auto &[fi, j] : packed[size_t(p)]) {
            const RowBuckets::Field &field = out.fields[fi];
            r.words[row * out.per_row + field.word] |= uint64_t(depth.buckets[j].at(i)) << field.shift;
        }
    }
    }
    for (int32_t code : first_met) texts->append(value.objects[size_t(code)]);
}

// A feature found by its cuts, bucketed from rows held on the driver: its
// rows of every node are walked once in the order of their values, each
// node's cuts passed as its values reach them, so a row's bucket is the
// number of its node's cuts below its value (cut_bucket's: NaN past every
// cut, no value one further), with no search per row and column. A node
// whose cuts are not ascending numbers is searched row by row.
std::string RowBuckets::held_raw_buckets(size_t j, std::vector<uint32_t> &bucket) {
    const size_t x = size_t(raw_of_column[j]);
    const CutArrays::Feature &feature = raw.features[x];
    const HeldColumn &h = held->columns.at(feature.name);
    const NodeRows &r = by_node[node_at.at(node_of_column[j])];
    const size_t cuts = cuts_of(j);
    if (cuts + 2 != buckets_of_column[j])
        return "drift tables: column " + std::to_string(j) + " has other cuts than clauses";
    auto ascending = [&](const auto &c) {
        for (size_t q = 0; q < c.size(); ++q)
            if ((q > 0 && !(c[q - 1] <= c[q])) || c[q] != c[q]) return false;
        return true;
    };
    const bool walkable = feature.whole ? ascending(*wholes_of_column[j]) : ascending(*numbers_of_column[j]);
    if (!walkable) {
        for (size_t row = 0; row < bucket.size(); ++row) {
            const uint32_t i = r.held_at[row];
            bucket[row] = h.missing[i] ? uint32_t(cuts + 1)
                          : feature.whole ? uint32_t(cut_bucket(*wholes_of_column[j], (long long)h.wholes[i]))
                                          : uint32_t(cut_bucket(*numbers_of_column[j], h.numbers[i]));
        }
        return {};
    }
    if (walked != long(x)) {
        // Per place in by_node, where the feature's column there (whose cuts are ascending) cuts the ordered
        // rows: a cut's end is the first of them above it (NaN is above every cut). A row past q ends has a
        // value above q cuts, so the walk reads no value.
        const std::vector<uint32_t> &order = h.ascending;
        std::vector<std::vector<uint32_t>> ends(by_node.size());
        std::vector<uint8_t> walks(by_node.size(), 0);
        for (const auto &[k, c] : feature.at) {
            const size_t p = node_at.at(k);
            auto end_of = [&](const auto &cuts, const auto &values) {
                if (!ascending(cuts)) return;
                walks[p] = 1;
                for (const auto &cut : cuts)
                    ends[p].push_back(uint32_t(std::partition_point(order.begin(), order.end(), [&](uint32_t i) {
                                                   return values[i] <= cut;
                                               }) - order.begin()));
                ends[p].push_back(UINT32_MAX);  // past the last cut
            };
            if (feature.whole) end_of(*wholes_of_column[c], h.wholes);
            else end_of(*numbers_of_column[c], h.numbers);
        }
        walked_bucket.resize(held->rows);
        std::vector<uint32_t> passed(by_node.size(), 0);
        for (size_t a = 0; a < order.size(); ++a) {
            const uint32_t i = order[a];
            const int32_t p = place_of_row[i];
            if (p < 0 || !walks[size_t(p)]) continue;
            uint32_t &q = passed[size_t(p)];
            while (ends[size_t(p)][q] <= a) ++q;
            walked_bucket[i] = q;
        }
        walked = long(x);
    }
    for (size_t row = 0; row < bucket.size(); ++row) {
        const uint32_t i = r.held_at[row];
        bucket[row] = h.missing[i] ? uint32_t(cuts + 1) : walked_bucket[i];
    }
    return {};
}

// With `texts` the score is a text, its rows' values their texts' positions
// there (Arrow only).
// With `held` (held_rows'), the depth's rows are found from the held rows
// where they can be.
RowBuckets row_buckets(nb::handle frame, nb::handle other, nb::handle conditions, nb::handle names, nb::handle score,
                       const nb::list &cols, nb::handle coded, nb::handle held, nb::list *texts = nullptr) {
    nb::object f = F();
    // Where Arrow is at hand the rows come as its batches, as Spark's tasks
    // make them: no shuffle that gathers a node's rows into one list in one
    // task, and no interpreter object per row on the driver. A continuous
    // column of cut arrays then comes as its values, and each row's bucket
    // is found here: the query's plan and code then hold nothing per node
    // and cut of it (a depth of a wide table's nodes cut every column up to
    // a hundred times: its halving, one projection a step, gave hundreds of
    // KB of code to compile per query).
    const bool arrow = texts || (ql::try_import("pyarrow").is_valid() && nb::hasattr(frame, "toArrow"));
    const HeldRows *from = nullptr;
    HeldDepth depth;
    if (arrow && !held.is_none()) {
        const HeldRows *rows_held = static_cast<const HeldRows *>(PyCapsule_GetPointer(held.ptr(), kHeldCapsule));
        if (!rows_held) throw nb::python_error();
        if (held_depth(*rows_held, conditions, cols, score, texts, {frame.attr("schema"), other.attr("schema")}, depth))
            from = rows_held;
    }
    Bucketed rows;
    if (from) rows.features = depth.features, rows.raw = std::move(depth.raw);
    else rows = bucketed(frame, other, conditions, names, score, cols, coded, arrow);
    RowBuckets out;
    std::vector<std::string> words;
    int used = 63;  // the words are kept nonnegative: a field in the low 63 bits
    for (const Bucketed::Feature &feature : rows.features) {
        int bits = 1;
        while ((1L << bits) < feature.codes) ++bits;
        if (used + bits > 63) words.emplace_back(), used = 0;
        std::string term = "CAST(coalesce(" + feature.prefix + "b, 0) AS BIGINT)";
        if (used) term = "shiftleft(" + term + ", " + std::to_string(used) + ")";
        words.back() += (words.back().empty() ? "" : " | ") + term;
        out.fields.push_back({words.size() - 1, used, (uint64_t(1) << bits) - 1});
        used += bits;
    }
    // each column's node, feature and bucket count; the nodes with a column
    const size_t m = cols.size();
    out.node_of_column.assign(m, -1);
    out.feature_of_column.assign(m, 0), out.buckets_of_column.assign(m, 0);
    nb::list nodes;
    for (size_t fi = 0; fi < rows.features.size(); ++fi)
        for (const auto &[k, j] : rows.features[fi].at) out.node_of_column[j] = k, out.feature_of_column[j] = fi;
    out.raw = std::move(rows.raw);
    out.raws = out.raw.features.size();
    out.raw_of_column.assign(m, -1);
    out.numbers_of_column.assign(m, nullptr), out.wholes_of_column.assign(m, nullptr);
    for (size_t x = 0; x < out.raws; ++x) {
        const CutArrays::Feature &feature = out.raw.features[x];
        for (size_t a = 0; a < feature.at.size(); ++a) {
            const auto [k, j] = feature.at[a];
            out.node_of_column[j] = k, out.raw_of_column[j] = long(x);
            out.numbers_of_column[j] = &feature.numbers[a], out.wholes_of_column[j] = &feature.wholes[a];
        }
    }
    for (size_t j = 0; j < m; ++j) {
        out.buckets_of_column[j] = size_t(PyObject_Length(nb::borrow(cols[j][nb::int_(2)]).ptr())) + 2;
        if (out.node_at.emplace(out.node_of_column[j], out.node_at.size()).second) nodes.append(out.node_of_column[j]);
    }
    out.by_node.resize(out.node_at.size());
    out.per_row = words.size();
    if (from) {
        held_node_rows(*from, depth, score, out, texts);
        return out;
    }
    nb::object wanted = rows.rows.attr("filter")(f.attr("col")(kNode).attr("isin")(nodes));
    if (arrow)
        arrow_rows(wanted, words, out.raw, out.node_at, out.by_node, texts);
    else
        listed_rows(wanted, words, out.node_at, out.by_node);
    return out;
}

// A numeric score taken one by one (spread_of), per column of
// `columns`: its node's rows by frame and bucket and the ranks of their
// values among the node's (kernels/ranked_cells.h), in a capsule
// (kBucketCellsCapsule); the values are ordered once per node, here, not
// once per column.
nb::list ranked_tables(nb::handle frame, nb::handle other, nb::handle conditions, nb::handle names, nb::handle score,
                       const nb::list &cols, nb::handle coded, nb::handle held) {
    RowBuckets rows = row_buckets(frame, other, conditions, names, score, cols, coded, held);
    const size_t m = cols.size();
    std::vector<std::unique_ptr<quor::kernels::BucketCells>> cells(m);
    std::string fault;
    {
        ql::NoGilFor nogil(ql::kNoGilRows);
        std::vector<quor::kernels::Ranks> ranks(rows.by_node.size());
        std::vector<std::vector<uint32_t>> ordered(rows.by_node.size());
        for (size_t k = 0; k < rows.by_node.size(); ++k) {
            ranks[k] = quor::kernels::rank_values(rows.by_node[k].values, rows.by_node[k].missing);
            ordered[k] = quor::kernels::by_rank(ranks[k]);
        }
        std::vector<uint32_t> bucket;
        for (size_t j : rows.column_order()) {
            if (!fault.empty()) break;
            const size_t k = rows.node_at[rows.node_of_column[j]];
            fault = rows.buckets(j, bucket);
            if (fault.empty())
                cells[j] = std::make_unique<quor::kernels::BucketCells>(
                    quor::kernels::bucket_cells(ranks[k], ordered[k], rows.by_node[k].frame, bucket, rows.buckets_of_column[j]));
        }
    }
    if (!fault.empty()) throw nb::value_error(fault.c_str());
    nb::list out;
    for (size_t j = 0; j < m; ++j)
        out.append(nb::capsule(cells[j].release(), quor::kernels::kBucketCellsCapsule, [](void *p) noexcept {
            delete static_cast<quor::kernels::BucketCells *>(p);
        }));
    return out;
}

// Whether the score is a text column in both frames: its tables per value
// are then counted from its rows taken one by one (text_tables).
bool text_score(nb::handle frame, nb::handle other, nb::handle score) {
    if (!ql::try_import("pyarrow").is_valid()) return false;
    for (nb::handle rows : {frame, other}) {
        if (!nb::hasattr(rows, "toArrow")) return false;
        const std::string type = nb::cast<std::string>(ql::to_str(rows.attr("select")(column(score)).attr("dtypes")[nb::int_(0)][nb::int_(1)]));
        if (type != "string") return false;
    }
    return true;
}

// A text score's tables per value (count_tables' lists for a categorical
// score, into `out`) from the depth's rows taken one by one: each row is
// sent once with its bucket in every column of its node, where the tables
// grouped in Spark send it once per column into two aggregations keyed by
// its text. Per column, bucket and frame, each text the rows hold (and None
// for the rows without one) with its rows, in the texts' order.
void text_tables(nb::handle frame, nb::handle other, nb::handle conditions, nb::handle names, nb::handle score,
                 const nb::list &cols, nb::handle coded, nb::handle held, nb::list &out) {
    nb::list texts;
    RowBuckets rows = row_buckets(frame, other, conditions, names, score, cols, coded, held, &texts);
    const size_t m = cols.size(), none = texts.size();  // a row without a text counted under `none`
    // per column, (bucket, frame) cells of (text position, rows) in that order
    std::vector<std::vector<std::vector<std::pair<uint32_t, long long>>>> counted(m);
    std::string fault;
    {
        ql::NoGilFor nogil(ql::kNoGilRows);
        // each node's rows in the order of their texts (those without one last)
        std::vector<std::vector<uint32_t>> order(rows.by_node.size());
        for (size_t k = 0; k < rows.by_node.size(); ++k) {
            const NodeRows &r = rows.by_node[k];
            std::vector<size_t> first(none + 2, 0);
            auto code = [&](size_t i) { return r.missing[i] ? none : size_t(r.values[i]); };
            for (size_t i = 0; i < r.values.size(); ++i) ++first[code(i) + 1];
            for (size_t c = 1; c < first.size(); ++c) first[c] += first[c - 1];
            order[k].resize(r.values.size());
            for (size_t i = 0; i < r.values.size(); ++i) order[k][first[code(i)]++] = uint32_t(i);
        }
        std::vector<uint32_t> bucket;
        for (size_t j : rows.column_order()) {
            if (!fault.empty()) break;
            const size_t k = rows.node_at[rows.node_of_column[j]];
            const NodeRows &r = rows.by_node[k];
            fault = rows.buckets(j, bucket);
            if (!fault.empty()) break;
            auto &cells = counted[j];
            cells.assign(2 * rows.buckets_of_column[j], {});
            for (uint32_t i : order[k]) {
                const uint32_t c = r.missing[i] ? uint32_t(none) : uint32_t(r.values[i]);
                auto &cell = cells[size_t(bucket[i]) * 2 + r.frame[i]];
                if (cell.empty() || cell.back().first != c) cell.push_back({c, 0});
                ++cell.back().second;
            }
        }
    }
    if (!fault.empty()) throw nb::value_error(fault.c_str());
    for (size_t j = 0; j < m; ++j) {
        nb::list buckets = nb::borrow<nb::list>(out[j]);  // ql: own (lists made by count_tables)
        for (size_t cb = 0; cb < counted[j].size(); ++cb) {
            const auto &cell = counted[j][cb];
            if (cell.empty()) continue;
            nb::list entry = nb::borrow<nb::list>(nb::borrow<nb::list>(buckets[cb / 2])[cb % 2]);  // ql: own (lists made by count_tables)
            nb::list values = nb::borrow<nb::list>(entry[1]), present = nb::borrow<nb::list>(entry[2]);  // ql: own (lists made by count_tables)
            long long all = 0;
            for (const auto &[c, n] : cell) {
                all += n;
                values.append(c == none ? nb::none() : nb::object(texts[c]));
                present.append(c == none ? 0LL : n);
            }
            entry[0] = nb::int_(all);
        }
    }
}

// One interpreter object per distinct number of a depth's tables. Spark's
// rows bring a score's value once per bucket and frame it falls in, each an
// object of its own, and the tables are kept for the trees that ask them
// next: a number of a thousand values over a depth of hundreds of nodes
// held millions of equal objects on the driver. A float is matched by its
// bits (-0.0 and 0.0 stay apart, as each NaN), a whole number by its value;
// anything else is kept as it came.
class SharedNumbers {
public:
    // `from`'s items appended to `into`, each number as the first equal one met.
    void append_all(nb::handle into, nb::handle from) {
        nb::object items = nb::steal(PySequence_Fast(from.ptr(), "drift tables: a list of values"));
        if (!items.is_valid()) throw nb::python_error();
        const Py_ssize_t m = PySequence_Fast_GET_SIZE(items.ptr());
        PyObject **at = PySequence_Fast_ITEMS(items.ptr());
        for (Py_ssize_t k = 0; k < m; ++k)
            if (PyList_Append(into.ptr(), one_of(at[k])) < 0) throw nb::python_error();  // ql: checked (a list)
    }

private:
    PyObject *one_of(PyObject *v) {
        if (PyFloat_CheckExact(v)) {
            const double x = PyFloat_AS_DOUBLE(v);
            uint64_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            return kept(floats_, bits, v);
        }
        if (PyLong_CheckExact(v)) {
            int overflow = 0;
            const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
            if (overflow == 0 && !(x == -1 && PyErr_Occurred())) return kept(ints_, x, v);
            PyErr_Clear();
        }
        return v;
    }
    template <class Key>
    static PyObject *kept(std::unordered_map<Key, nb::object> &seen, Key key, PyObject *v) {
        auto [it, added] = seen.try_emplace(key);
        if (added) it->second = nb::borrow(v);
        return it->second.ptr();
    }
    std::unordered_map<uint64_t, nb::object> floats_;
    std::unordered_map<long long, nb::object> ints_;
};

// Per column (node index, name, clauses, continuous) a list of clauses + 2 buckets, each
// a pair (base, other) of [rows, smallest, largest score value, rows with a
// value] (the bounds leave NaN out and are None without a number; a null or
// NaN is no value, as the histogram's bucket count counts), or, for a categorical
// score, [rows, values, rows with each value] (None for the rows without
// one; a value may come more than once, its rows then the sum); with
// `each_row`, ranked_tables' capsule.
nb::list count_tables(nb::handle frame, nb::handle other, nb::handle conditions, nb::handle columns,
                      nb::handle names, nb::handle score, bool categorical, bool each_row, nb::handle coded,
                      nb::handle held) {
    nb::object f = F();
    nb::list cols = ql::to_list(columns);
    nb::list out;
    for (nb::handle c : cols) {
        nb::list buckets;
        for (size_t b = 0; b < size_t(PyObject_Length(nb::borrow(c[2]).ptr())) + 2; ++b) {
            nb::list pair;
            for (int d = 0; d < 2; ++d) {
                nb::list cell;
                cell.append(0);
                if (categorical) {
                    cell.append(nb::list());
                    cell.append(nb::list());
                } else {
                    cell.append(nb::none());
                    cell.append(nb::none());
                    cell.append(0);
                }
                pair.append(cell);
            }
            buckets.append(pair);
        }
        out.append(buckets);
    }
    if (cols.size() == 0) return out;
    if (each_row) return ranked_tables(frame, other, conditions, names, score, cols, coded, held);
    if (categorical && text_score(frame, other, score)) {
        text_tables(frame, other, conditions, names, score, cols, coded, held, out);
        return out;
    }
    nb::object rows = exploded(frame, other, conditions, names, score, cols, coded);
    nb::object v = f.attr("col")("v");
    nb::object grouped;
    if (each_row) {
        // per bucket and frame its rows and its values as they are (a value that
        // repeats, repeated): counting each value first would group about as
        // many rows as it reads, and send a count with each
        grouped = rows.attr("groupBy")("j", "b", "d")
                      .attr("agg")(f.attr("count")(f.attr("lit")(1)), f.attr("collect_list")(v));
    } else if (categorical) {
        // per bucket and frame one row of three lists (each value, its rows, its rows with a value):
        // a numeric score has about as many values as rows, which as a row each would cost the driver
        // far more to take in than as numbers of a list
        grouped = rows.attr("groupBy")("j", "b", "d", "v")
                      .attr("agg")(f.attr("count")(f.attr("lit")(1)).attr("alias")("n"), f.attr("count")(v).attr("alias")("nv"))
                      .attr("groupBy")("j", "b", "d")
                      .attr("agg")(f.attr("collect_list")(f.attr("struct")("v", "n", "nv")).attr("alias")("cells"))
                      .attr("select")("j", "b", "d", f.attr("expr")("transform(cells, x -> x.v)"),
                                      f.attr("expr")("transform(cells, x -> x.n)"),
                                      f.attr("expr")("transform(cells, x -> x.nv)"));
    } else {
        // the bounds of the finite values: an infinity is read as its side's finite extreme
        nb::object number = quor::spark_h::finite_number(v);
        grouped = rows.attr("groupBy")("j", "b", "d").attr("agg")(f.attr("count")(f.attr("lit")(1)),
                                                                  f.attr("min")(number), f.attr("max")(number),
                                                                  f.attr("count")(quor::spark_h::present_number(v)));
    }
    SharedNumbers shared;
    for (nb::handle row : run_and_drop(grouped)) {
        const size_t j = ql::as_integer<size_t>(row[nb::int_(0)]), b = ql::as_integer<size_t>(row[nb::int_(1)]);
        const size_t d = ql::as_integer<size_t>(row[nb::int_(2)]);
        nb::list cell = nb::borrow<nb::list>(nb::borrow<nb::list>(nb::borrow<nb::list>(out[j])[b])[d]);  // ql: own (lists made above)
        if (each_row) {
            nb::object values = row[nb::int_(4)];
            cell[0] = nb::int_(ql::as_integer<long long>(cell[0]) + ql::as_integer<long long>(row[nb::int_(3)]));
            nb::borrow<nb::list>(cell[1]).extend(values);  // ql: own (lists made above)
            nb::object ones = nb::steal(PySequence_Repeat(nb::make_tuple(1).ptr(), PyObject_Length(values.ptr())));
            if (!ones.is_valid()) throw nb::python_error();
            nb::borrow<nb::list>(cell[2]).extend(ones);  // ql: own (lists made above)
        } else if (categorical) {
            // the values and their rows with a value in the order they came (a
            // dict of them would cost a hash per row; Spark's group holds each
            // value once), each number one object across the table
            nb::object values = row[nb::int_(3)], rows_of = row[nb::int_(4)], present = row[nb::int_(5)];
            long long all = ql::as_integer<long long>(cell[0]);
            const Py_ssize_t m = PyObject_Length(values.ptr());
            for (Py_ssize_t k = 0; k < m; ++k) all += ql::as_integer<long long>(rows_of[nb::int_(k)]);
            cell[0] = nb::int_(all);
            shared.append_all(cell[1], values);
            shared.append_all(cell[2], present);
        } else {
            cell[0] = row[nb::int_(3)];
            cell[1] = row[nb::int_(4)];
            cell[2] = row[nb::int_(5)];
            cell[3] = row[nb::int_(6)];
        }
    }
    return out;
}

// Per side of `sides` (column position, candidate, side: 0 the candidate's
// own rows, 1 the rest: a cut's with a value, a category's all of them; its score values in both frames,
// smallest and largest score value), the pair (base, other) of the side's counts in the
// equal buckets between its bounds, as many as the Spark histogram takes
// for that many values; `columns` as drift_tables takes them.
//
// A row would belong to every candidate of its column on one side or the
// other, so counting it once per side makes the query grow with the rows
// times the candidates. Instead the sides that bin alike (the same bounds
// and bucket count: for a cut, neighbouring cuts mostly are) form a group,
// and a row is counted once per group it falls in, under its bucket clamped
// to the group's candidates: for the cuts' own sides (every bucket up to the
// cut) a bucket below the group's first cut stands for all of them, for the
// rest (every bucket past the cut) one past its last. A categorical
// column's own sides are a group each (one bucket); the rest of its
// candidates (every other bucket, the missing one too) form groups by their bounds
// too, a row counted under its own bucket, so the broadcast table holds a
// column's buckets once per such group, not once per candidate. A side's
// counts are then the sum of its group's cells over the buckets it holds.
nb::list count_histograms(nb::handle frame, nb::handle other, nb::handle conditions, nb::handle columns,
                          nb::handle names, nb::handle score, nb::handle sides, nb::handle coded) {
    nb::object f = F();
    nb::list cols = ql::to_list(columns), asked = ql::to_list(sides);
    nb::list out;
    if (asked.size() == 0) return out;
    struct Entry {  // rows of column j with a bucket in [from, to], counted under it clamped to [low, high]
        long j, from, to, low, high;
        size_t group;
    };
    struct Group {
        long j, side, n;
        double lo, hi;
        nb::object lo_value, hi_value;
    };
    std::vector<Group> groups;
    std::vector<Entry> entries;
    struct Side {  // an asked side: its candidate, which side, its column's kind, its bucket count and group
        long i, side, candidates, n;
        bool continuous;
        size_t group;
    };
    std::vector<Side> read;
    // sides bin alike with the same column, side, bucket count and bounds (equal as numbers, or both NaN)
    using GroupKey = std::tuple<long, long, long, uint64_t, uint64_t>;
    auto same_bits = [](double x) {
        const double v = std::isnan(x) ? std::nan("") : x == 0 ? 0.0 : x;
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return bits;
    };
    std::map<GroupKey, size_t> group_of;
    for (size_t p = 0; p < asked.size(); ++p) {
        nb::handle s = asked[p];
        const long j = ql::as_integer<long>(s[0]), i = ql::as_integer<long>(s[1]), side = ql::as_integer<long>(s[2]);
        const long n = long(quor::kernels::histogram_bins(ql::as_integer<long long>(s[3])));
        if (j < 0 || size_t(j) >= cols.size())
            throw nb::index_error(("side " + std::to_string(p) + ": no column at position " + std::to_string(j)).c_str());
        nb::object c = cols[size_t(j)];
        const bool continuous = ql::truth(c[nb::int_(3)]);
        const long candidates = long(PyObject_Length(c[nb::int_(2)].ptr()));
        if (i < 0 || i >= candidates || (side != 0 && side != 1))
            throw nb::index_error(("side " + std::to_string(p) + ": no side " + std::to_string(side) + " of candidate " +
                                   std::to_string(i) + " (the column has " + std::to_string(candidates) + ")").c_str());
        const double lo = ql::to_double(s[4]), hi = ql::to_double(s[5]);
        size_t g = groups.size();
        // a categorical column's own sides hold one bucket each; the rest of
        // its candidates, every other bucket (the missing one too), so those are
        // grouped too (their bounds mostly agree), each row counted under
        // its own bucket, rather than a side per candidate holding every
        // other bucket (as many entries as the candidates squared)
        const GroupKey key{j, side, n, same_bits(lo), same_bits(hi)};
        if (continuous || side == 1) {
            auto found = group_of.find(key);
            if (found != group_of.end()) g = found->second;
        }
        read.push_back({i, side, candidates, n, continuous, g});
        if (g == groups.size()) {
            group_of.emplace(key, g);
            groups.push_back({j, side, n, lo, hi, nb::borrow(s[4]), nb::borrow(s[5])});
            if (!continuous && side == 0) entries.push_back({j, i, i, i, i, g});
            if (!continuous && side == 1) entries.push_back({j, 0, candidates + 1, 0, candidates + 1, g});
            if (continuous && side == 0) entries.push_back({j, 0, i, i, i, g});
            if (continuous && side == 1) entries.push_back({j, i + 1, candidates, i + 1, i + 1, g});
            continue;
        }
        // a further cut of a continuous group widens its entry
        if (!continuous) continue;
        for (Entry &e : entries)
            if (e.group == g) {
                if (side == 0) e.to = std::max(e.to, i), e.high = std::max(e.high, i), e.low = std::min(e.low, i);
                else e.from = std::min(e.from, i + 1), e.low = std::min(e.low, i + 1), e.high = std::max(e.high, i + 1);
            }
    }
    // The entries' bounds as a table of SQL values (made in the JVM: a frame
    // from driver rows would need the executors' Python to read them). Each
    // bound is written as Python's shortest text of the double, which reads
    // back as the same double.
    nb::object repr = ql::builtin("repr");
    auto number = [&](nb::handle v) {
        return "CAST('" + nb::cast<std::string>(repr(nb::float_(v))) + "' AS DOUBLE)";
    };
    std::string grid = "SELECT * FROM VALUES ";
    for (size_t k = 0; k < entries.size(); ++k) {
        const Entry &e = entries[k];
        const Group &g = groups[e.group];
        grid += std::string(k ? ", " : "") + "(" + std::to_string(e.group) + ", " + std::to_string(e.j) + ", " +
                std::to_string(e.from) + ", " + std::to_string(e.to) + ", " + std::to_string(e.low) + ", " +
                std::to_string(e.high) + ", " + number(g.lo_value) + ", " + number(g.hi_value) + ", " +
                std::to_string(g.n) + ")";
    }
    grid += " AS entries(g, j, m_from, m_to, low, high, lo, hi, n)";
    nb::object col = f.attr("col");
    // one entry per member bucket, with its clamped bucket: the rows then meet
    // their groups by an equality on (column, bucket), a hash probe, rather
    // than a range test against every group of their column
    nb::object table = frame.attr("sparkSession").attr("sql")(grid).attr("select")(
        "g", col("j").attr("alias")("tj"),
        f.attr("explode")(f.attr("sequence")(col("m_from"), col("m_to"))).attr("alias")("tb"), "low", "high", "lo",
        "hi", "n");
    table = table.attr("select")("g", "tj", "tb", f.attr("least")(f.attr("greatest")(col("tb"), col("low")), col("high")).attr("alias")("at"),
                                 "lo", "hi", "n");
    nb::object rows = exploded(frame, other, conditions, names, score, cols, coded);
    nb::object b = col("b"), v = col("v"), lo = col("lo"), hi = col("hi"), n = col("n");
    nb::object on = quor::spark_h::eq(col("j"), col("tj")).attr("__and__")(quor::spark_h::eq(b, col("tb")));
    // the Spark histogram's bucket: the largest value (and +inf) in the last one, -inf in the first
    nb::object bucket = quor::spark_h::histogram_bucket(v, lo, hi, n);
    nb::object counted = rows.attr("join")(f.attr("broadcast")(table), on)
                             .attr("select")("g", "d", "at", bucket.attr("alias")("bin"), "n")
                             .attr("filter")(col("bin").attr("__ge__")(1).attr("__and__")(col("bin").attr("__le__")(n)))
                             .attr("groupBy")("g", "d", "at", "bin")
                             .attr("count")();
    // per group, frame and clamped bucket, the counts per bin
    std::vector<std::map<std::pair<long, long>, std::vector<long long>>> cells(groups.size());
    for (nb::handle row : run_and_drop(counted)) {
        const size_t g = ql::as_integer<size_t>(row[nb::int_(0)]);
        const long d = ql::as_integer<long>(row[nb::int_(1)]), at_b = ql::as_integer<long>(row[nb::int_(2)]);
        const long bin = ql::as_integer<long>(row[nb::int_(3)]);
        std::vector<long long> &counts = cells[g][{d, at_b}];
        counts.resize(size_t(groups[g].n), 0);
        counts[size_t(bin - 1)] += ql::as_integer<long long>(row[nb::int_(4)]);
    }
    for (const Side &r : read) {
        std::vector<long long> sum[2] = {std::vector<long long>(size_t(r.n), 0), std::vector<long long>(size_t(r.n), 0)};
        for (const auto &[key, counts] : cells[r.group]) {
            const long bk = key.second;
            const bool own = r.continuous ? bk <= r.i : bk == r.i;
            // the rest of a category holds the rows without a value too, a cut's only those with one
            if (r.side == 0 ? !own : (own || bk > r.candidates + (r.continuous ? 0 : 1))) continue;
            for (size_t k = 0; k < counts.size(); ++k) sum[key.first][k] += counts[k];
        }
        nb::list pair;
        for (int d = 0; d < 2; ++d) {
            nb::list counts;
            for (long long k : sum[d]) counts.append(k);
            pair.append(counts);
        }
        out.append(pair);
    }
    return out;
}

// The trees of one search (a measure each, or each side of a threshold)
// ask the same tables of the same rows until their splits part. Fewer are
// kept than statistics: a categorical score's tables hold its values, and a
// score's rows taken one by one hold an entry per row and column of the
// depth. Four are kept, since the trees of one score ask within a few of
// each other (on a table of 599,000 rows a side the driver peaked at
// 572-631 MB against 585-641 MB with eight, for the same 523 jobs; on
// another, 847 jobs against 844). The trees' depth scorer only reads them,
// so they are shared, not copied. The tables go at the search's end: a
// number's hold each of its values per bucket and frame (on that table,
// 1.1x10^7 list items kept after the search, their objects some 270 MB of
// the driver's memory).
SharedAnswers shared_tables(4, true), shared_histograms(8, true);
const bool tables_forgotten = ql::forget_at_search_end([] { shared_tables.forget(); });

// What a depth's query holds on the driver's JVM while it runs, roughly, in
// bytes: its plan, whose bucket CASEs hold a branch per cut or candidate of
// each node's column (parsed, analysed, optimised, planned and compiled:
// some kBranchBytes each), and its answer, which Spark collects there before
// it comes over: with `rows`, each of them with its bucket in every column
// of its node, else a cell per bucket and frame, or `cells` (a bucket's
// value in a frame) where it comes per value. The trees of a wide table
// asked many such queries at once: on 30 columns of 30,000 rows a side,
// twelve trees' plans and answers took a heap of 1 GB, and the JVM spent
// its time collecting it until it failed.
constexpr long long kBranchBytes = 4096;

long long query_bytes(nb::handle columns, long long rows, long long cells) {
    long long branches = 0, entries = 0;
    nb::object nodes = nb::steal(PySet_New(nullptr));
    for (nb::handle c : columns) {
        // a continuous column's cuts are mostly an array's, a few branches each (CutArrays), and its
        // values come with the rows
        long long n = ql::truth(c[3]) ? 8 : (long long)PyObject_Length(nb::borrow(c[2]).ptr()) + 2;
        if (!ql::truth(c[3]) && PyObject_Length(c.ptr()) >= 5) n += (long long)PyObject_Length(nb::borrow(c[4]).ptr());
        branches += n;
        ++entries;
        if (PySet_Add(nodes.ptr(), nb::borrow(c[0]).ptr()) != 0) throw nb::python_error();
    }
    const long long per_row = row_bytes(entries, (long long)PySet_Size(nodes.ptr()));
    return branches * kBranchBytes + (rows > 0 ? rows * per_row : 0) + 32 * std::max(cells, 2 * branches);
}

// The driver JVM's largest heap (Runtime.maxMemory), read once a process;
// 0 where the session has no gateway to it (Spark Connect: its driver is
// the server's). (Trees on several threads may each read it first: the same
// figure.)
long long driver_heap(nb::handle frame) {
    static std::atomic<long long> heap{-1};
    if (heap >= 0) return heap;
    long long got = 0;
    try {
        nb::object session = frame.attr("sparkSession");
        if (nb::hasattr(session, "_jvm") && !session.attr("_jvm").is_none())
            got = ql::as_integer<long long>(
                session.attr("_jvm").attr("java").attr("lang").attr("Runtime").attr("getRuntime")().attr("maxMemory")());
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    heap = got;
    return got;
}

// What a broadcast table holds on the driver while its query runs, at most:
// a page of Spark's memory however few its rows (16-32 MB with a heap of 1
// GB and two cores; Spark's pages are 64 MB at most).
constexpr long long kBroadcastBytes = 32LL << 20;

// The depth queries of the drift trees hold at most a fifth of the driver's
// heap at once: the rest is Spark's own (its pool of execution and storage
// memory, the cached frames among it, is some 0.6 of what its reserve
// leaves).
InFlight::Pool &drift_pool() {
    static InFlight::Pool *p = new InFlight::Pool;  // outlives the threads that may still wait at exit
    return *p;
}

// The parts of a depth's question that decide its answer, as a key.
nb::object question_of(nb::handle conditions, nb::handle columns, nb::handle names, nb::handle score) {
    nb::list cols;
    for (nb::handle c : columns) cols.append(nb::make_tuple(c[0], c[1], as_tuple(c[2]), c[3]));
    return nb::make_tuple(as_tuple(conditions), as_tuple(cols), as_tuple(names), score);
}

nb::list drift_tables(nb::handle self, nb::handle frame, nb::handle other, nb::handle conditions, nb::handle columns,
                      nb::handle names, nb::handle score, bool categorical, bool beside_test) {
    // A score's rows taken one by one serve every measure of it alike (its
    // values per bucket, its bounds and histograms), so the trees of the
    // score's measures share them where their depths agree.
    const Spread spread = spread_of(self, frame, other, score);
    // a score of few values keeps its rows per value past the bound: as many
    // lists as values, where one of about as many values as rows would send
    // its rows as lists anyway
    // A binned measure searched beside the test of the same score reads the
    // rows the test reads at any size: the driver holds them for the test
    // anyway, the trees of the score's measures then share a depth's query
    // where they agree, and no histogram query follows. (Not a score's values
    // and their rows past kValueCellsOnDriver: those lists are far larger
    // than the rows; with a tree of each measure holding its own, a search
    // was slower than with the histograms and pressed on the driver's heap.)
    // Past the bound too, a number of fewer values than about one per row
    // takes its rows one by one where its tables per value would hold more
    // cells than it has rows (a rounded number's values in every bucket of
    // every column of a depth's nodes), while those rows are no more than
    // the cells such tables may hold: the driver then takes fewer numbers
    // than those lists bring, keeps a bucket's rows per value (BucketCells'
    // counts), and the trees of all the score's measures share one query per
    // depth with no histogram query after it, where each measure's own
    // grouped the rows exploded once per column (on a table of 576,000 rows
    // a side, a number of 3 decimals took 4-5 executor seconds a depth).
    const long long cells = value_cells(columns, spread);
    const bool cells_past_rows = !spread.distinct && spread.present <= kValueCellsOnDriver && cells > spread.present;
    const bool each_row = spread.ranked && (spread.present <= kBinnedRowsOnDriver || cells_past_rows ||
                                            ((categorical || beside_test) && spread.distinct));
    // Past that, a number of fewer values than about one per row comes per
    // value for its binned measures too (the lists the test takes): each
    // side's bounds and histogram follow from its values and their rows, so
    // the trees of all its measures share one query per depth, and no
    // histogram query follows.
    const bool per_value = categorical || (!each_row && spread.number && !spread.distinct &&
                                           cells <= kValueCellsOnDriver);
    nb::object question = nb::make_tuple(question_of(conditions, columns, names, score),
                                         each_row ? nb::object(nb::str("rows")) : nb::object(nb::bool_(per_value)));
    return ql::checked<nb::list>(shared_tables.ask(self, {frame, other}, question, [&] {
        nb::object coded = coded_rows(self, frame, other, names, score);
        // (a text score's rows come one by one too)
        const long long rows = std::max(spread.present, cached_rows(frame) + cached_rows(other));
        InFlight held(drift_pool(), query_bytes(columns, each_row || categorical ? rows : 0, per_value ? cells : 0),
                      driver_heap(frame) / 5);
        // the rows held on the driver, where a depth's rows come to it one by one
        nb::object kept = each_row || (categorical && text_score(frame, other, score))
                              ? held_rows(self, frame, other, names, score, coded)
                              : nb::object(nb::none());
        return nb::object(count_tables(frame, other, conditions, columns, names, score, per_value, each_row, coded, kept));
    }), "drift tables");
}

nb::list drift_histograms(nb::handle self, nb::handle frame, nb::handle other, nb::handle conditions,
                          nb::handle columns, nb::handle names, nb::handle score, nb::handle sides) {
    nb::list asked;
    for (nb::handle s : sides) asked.append(as_tuple(s));
    nb::object question = nb::make_tuple(question_of(conditions, columns, names, score), as_tuple(asked));
    return ql::checked<nb::list>(shared_histograms.ask(self, {frame, other}, question, [&] {
        nb::object coded = coded_rows(self, frame, other, names, score);
        // (its buckets' groups are a broadcast table)
        InFlight held(drift_pool(), query_bytes(columns, 0, 0) + kBroadcastBytes, driver_heap(frame) / 5);
        return nb::object(count_histograms(frame, other, conditions, columns, names, score, sides, coded));
    }), "drift histograms");
}

}  // namespace

nb::object held_nodes_as_arrow(nb::handle self, nb::handle frame, nb::handle conditions, const std::vector<long> &nodes,
                               const std::vector<nb::object> &names) {
    nb::object kept = held_of_base.kept(self, {frame}, nb::make_tuple(nb::str("held")));
    if (!kept.is_valid() || kept.is_none()) return nb::object();
    const HeldRows *held = static_cast<const HeldRows *>(PyCapsule_GetPointer(nb::object(kept[nb::int_(0)]).ptr(), kHeldCapsule));
    if (!held) throw nb::python_error();
    std::vector<const HeldColumn *> columns;
    for (const nb::object &n : names) {
        auto found = held->columns.find(nb::cast<std::string>(ql::to_str(n)));
        if (found == held->columns.end()) return nb::object();
        columns.push_back(&found->second);
    }
    std::vector<int32_t> node;
    std::vector<uint32_t> picked;  // the base frame's rows of the asked nodes, in the held order
    {
        if (!held_nodes(*held, conditions, node)) return nb::object();
        ql::NoGilFor nogil(held->rows);
        std::vector<uint8_t> asked;
        for (long k : nodes) {
            if (k < 0) continue;
            if (size_t(k) >= asked.size()) asked.resize(size_t(k) + 1, 0);
            asked[size_t(k)] = 1;
        }
        for (size_t i = 0; i < held->rows; ++i)
            if (held->frame[i] == 0 && node[i] >= 0 && size_t(node[i]) < asked.size() && asked[size_t(node[i])])
                picked.push_back(uint32_t(i));
    }
    nb::object pa = ql::imp("pyarrow");
    const size_t n = picked.size();
    auto picked_of = [&](const auto &column) {
        std::vector<std::decay_t<decltype(column[0])>> out(n);
        for (size_t r = 0; r < n; ++r) out[r] = column[picked[r]];
        return out;
    };
    nb::list arrays, labels;
    std::vector<int32_t> ks(n);
    for (size_t r = 0; r < n; ++r) ks[r] = node[picked[r]];
    arrays.append(pa.attr("array")(ql::to_numpy(std::move(ks)), nb::arg("type") = pa.attr("int32")()));
    labels.append("k");
    for (size_t c = 0; c < columns.size(); ++c) {
        const HeldColumn &h = *columns[c];
        nb::object mask = ql::to_numpy_bool(picked_of(h.missing));
        nb::object out;
        if (h.kind == HeldColumn::Double || h.kind == HeldColumn::Single) {
            out = pa.attr("array")(ql::to_numpy(picked_of(h.numbers)), nb::arg("mask") = mask,
                                   nb::arg("type") = pa.attr("float64")());
        } else if (h.kind == HeldColumn::Whole || h.kind == HeldColumn::Flag) {
            nb::object values = ql::to_numpy(picked_of(h.wholes));
            if (h.kind == HeldColumn::Flag) values = values.attr("astype")("bool");
            out = pa.attr("array")(values, nb::arg("mask") = mask,
                                   nb::arg("type") = h.kind == HeldColumn::Flag ? pa.attr("bool_")() : pa.attr("int64")());
        } else {
            std::vector<int32_t> codes = picked_of(h.codes);
            for (int32_t &code : codes) code = std::max(code, 0);  // a gap's code is masked
            nb::object at = pa.attr("array")(ql::to_numpy(std::move(codes)), nb::arg("mask") = mask,
                                             nb::arg("type") = pa.attr("int32")());
            out = pa.attr("array")(h.objects, nb::arg("type") = pa.attr("string")()).attr("take")(at);
        }
        arrays.append(out);
        labels.append(("c" + std::to_string(c)).c_str());
    }
    return pa.attr("Table").attr("from_arrays")(arrays, nb::arg("names") = labels);
}

void add_drift_tables(ql::Class &c) {
    c.method("_drift_tables", &drift_tables, nb::arg("self"), nb::arg("frame"), nb::arg("other"),
             nb::arg("conditions"), nb::arg("columns"), nb::arg("names"), nb::arg("score"), nb::arg("categorical"),
             nb::arg("beside_test") = false,
             "The candidate buckets of a depth of a drift tree over the rows of `frame` and `other` in one Spark "
             "query: for each (node index, column, candidate conditions, continuous, and optionally the candidates) of "
             "`columns`, per bucket (one per candidate, one for the rows past every candidate, one for the rows "
             "without a value) and frame, the "
             "rows, the smallest and largest value of `score` and the rows with a value (neither null nor NaN), or with `categorical` (and for a number of fewer values "
             "than about one per row) the list of its values and the list of the rows with each value; for a numeric score of at most 10^6 values (or, with `categorical`, a "
             "floating-point one of about as many values as rows), each column's "
             "rows per bucket and frame ranked by their values instead, in a capsule the drift tree reads; with "
             "`beside_test` (a binned measure searched beside the test of the same score) a floating-point score of about "
             "as many values as rows comes ranked at any size, as with `categorical`.");
    c.method("_holds_rows_on_driver", &holds_rows_on_driver, nb::arg("self"), nb::arg("other"), nb::arg("names"),
             "Whether a drift search of the columns `names` over this dataset's frame and the frame `other` holds its "
             "rows on the driver (Arrow at hand, both frames cached and counted, at most 10^6 rows and 1.2 x 10^7 "
             "cells), so that its depths ask Spark no rows.");
    c.method("_drift_histograms", &drift_histograms, nb::arg("self"), nb::arg("frame"), nb::arg("other"),
             nb::arg("conditions"), nb::arg("columns"), nb::arg("names"), nb::arg("score"), nb::arg("sides"),
             "The histograms of `score` on sides of a depth's candidates in one Spark query: for each (column "
             "position, candidate, side, values, smallest, largest value) of `sides`, each frame's counts in the "
             "equal buckets the Spark histogram takes between those bounds for that many values.");
}

}  // namespace quor::spark_ds
