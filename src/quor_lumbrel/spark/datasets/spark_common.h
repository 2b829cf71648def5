// Small helpers shared by the Spark datasets' modules: Spark calls that read
// as the PySpark expressions they stand for, and the safe ways of naming a
// column or a value inside a Spark expression.
#pragma once
#include "ql/checked.h"
#include "ql/classes.h"
#include "ql/convert.h"
#include "ql/raise.h"
#include "quor_lumbrel/core/datasets/pandas/pandas_common.h"
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>
#include "ql/state.h"

namespace quor {
// What the code of this header calls outside itself, resolved once on first
// use. The package owns it: a test replaces one by setting the attribute of
// the same name on quor_lumbrel.spark.datasets.
struct SparkCommonState {
    ql::Ref DataFrame{"DataFrame", "pyspark.sql.connect.dataframe", "DataFrame"};
    ql::Ref dataframe{"dataframe", "pyspark.sql.classic.dataframe"};
    ql::Ref F{"F", "pyspark.sql.functions"};
    ql::Ref SparkSession{"SparkSession", "pyspark.sql", "SparkSession"};
    ql::Ref sql_dataframe{"sql_dataframe", "pyspark.sql.dataframe"};
    ql::Ref types{"types", "pyspark.sql.types"};
    ql::Ref Window{"Window", "pyspark.sql.window", "Window"};
};
inline ql::ModuleState<SparkCommonState> spark_common_state("quor_lumbrel.spark.datasets");
}  // namespace quor

namespace quor::spark_ds {
namespace nb = nanobind;
using quor::datasets::contains;
using quor::datasets::empty_text;
using quor::datasets::IdentityMemo;
using quor::datasets::length;
using quor::datasets::refuse;
using quor::datasets::segment;
using quor::datasets::text;

// The type hints of a Spark dataset's member, from the datasets' table.
inline ql::hints spark_types(std::string_view member,
                             std::initializer_list<std::pair<const char *, const char *>> overrides = {}) {
    return quor::datasets::member_types(member, quor::datasets::kSparkTypes, overrides);
}

// Another dataset a member compares its columns with: its frames are Spark's too.
inline constexpr const char *kOtherSparkDataset = "quor_lumbrel.spark.datasets.base_spark_dataset.BaseSparkDatasetMixin";

// The docstring lines of the row condition the column readers take.
inline constexpr const char *kMaskParam =
    "mask : str, default \"\"\n    A Spark SQL condition the rows must meet; empty keeps every row.\n";

// A module-level reference that is never dropped: releasing it after the
// interpreter has finished (at static destruction) would crash the process.
inline nb::handle keep(nb::handle h) {
    h.inc_ref();
    return h;
}

// tuple(obj)
inline nb::tuple as_tuple(nb::handle h) {
    PyObject *r = PySequence_Tuple(h.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::tuple>(r);
}

inline nb::object F() { return quor::spark_common_state.F.get(); }
inline nb::object types() { return quor::spark_common_state.types.get(); }
inline nb::object active_session() {
    return quor::spark_common_state.SparkSession().attr("getActiveSession")();
}

// A column reference that Spark takes as one whole name: a name holding dots,
// blanks or backquotes is not parsed as a path or an expression.
inline std::string quoted(nb::handle name) {
    std::string n = nb::cast<std::string>(ql::to_str(name)), out = "`";
    for (char c : n) {
        if (c == '`') out += '`';
        out += c;
    }
    out += '`';
    return out;
}

inline nb::object column(nb::handle name) { return F().attr("col")(quoted(name)); }

// The data frame class of Spark Connect sessions, or None when its client
// cannot be loaded (its gRPC libraries are not installed).
inline nb::object connect_frame() {
    static nb::handle cls = [] {
        try {
            return nb::object(quor::spark_common_state.DataFrame.get()).release();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ImportError)) throw;
            return nb::none().release();
        }
    }();
    return nb::borrow(cls);
}

// Every frame class the handlers are stored under: the classic session's,
// the Spark SQL base class and, when available, the Connect session's.
inline std::vector<nb::object> frame_classes() {
    std::vector<nb::object> out{quor::spark_common_state.dataframe().attr("DataFrame"),
                                quor::spark_common_state.sql_dataframe().attr("DataFrame")};
    if (!connect_frame().is_none()) out.push_back(connect_frame());
    return out;
}

// A frame of a classic session: one that has an RDD and a SparkContext
// behind it. Frames of a Connect session have neither.
inline bool is_classic(nb::handle frame) {
    return nb::isinstance(frame, quor::spark_common_state.dataframe().attr("DataFrame"));
}

// Answers to one question that the trees of a search ask of the same rows
// (each tree's root, and the nodes where their splits agree): the last few
// are kept per dataset, under the frames' plans as Spark compares plans, and
// a tree that asks while another's same query runs waits for its answer
// instead of sending the query again. Only frames Spark keeps cached are
// remembered: it answers their plan from the same rows until they are
// dropped. Each caller gets a copy of its own, unless the callers only
// read the answer (`read_only`): then they share it, since copying an
// answer that holds a value per row would cost as much as the query.
class SharedAnswers {
public:
    explicit SharedAnswers(size_t keep, bool read_only = false) : memo_(keep), read_only_(read_only) {}
    // Every answer kept let go (the interpreter lock held).
    void forget() { memo_.clear(); }
    // Whether answers about `frames` are remembered at all: only frames
    // Spark keeps cached are (else every ask computes its answer anew).
    static bool remembers(std::initializer_list<nb::handle> frames) {
        nb::list plans, hashes;
        return plans_of(frames, plans, hashes);
    }

    template <class Compute>
    nb::object ask(nb::handle self, std::initializer_list<nb::handle> frames, nb::handle question, Compute compute) {
        nb::list plans, hashes;
        if (!plans_of(frames, plans, hashes)) return compute();
        nb::object key = nb::make_tuple(as_tuple(hashes), question);
        nb::dict waiting = in_flight();
        nb::object asked = nb::make_tuple(nb::int_((intptr_t)self.ptr()), key);
        for (bool waited = false;; waited = true) {
            nb::object hit = memo_.get(self, key);
            if (hit.is_valid() && same(plans, hit[nb::int_(0)])) return copy(hit[nb::int_(1)]);
            if (waited || !waiting.contains(asked)) break;
            waiting[asked].attr("wait")();  // releases the interpreter while the other query runs
        }
        nb::object done = nb::none();
        if (!waiting.contains(asked)) {
            done = ql::imp("threading").attr("Event")();
            waiting[asked] = done;
        }
        Release release{waiting, {asked}, {done}};
        nb::object out = compute();
        memo_.put(self, key, nb::make_tuple(plans, copy(out)));
        return out;
    }

    // The answers to a question made of parts, each answered on its own
    // (one per item of `parts`, each the key of its part): those kept or
    // being asked by another caller are taken from there, and `compute` is
    // called with the positions of the rest only (once, with none left it
    // is not called) and gives their answers in that order. A caller first
    // asks its own missing parts, then waits for those others are asking,
    // so two callers that each wait on a part of the other never stall.
    template <class Compute>
    nb::list ask_parts(nb::handle self, std::initializer_list<nb::handle> frames, const nb::list &parts,
                       Compute compute) {
        const size_t n = parts.size();
        nb::list plans, hashes;
        if (!plans_of(frames, plans, hashes)) {
            std::vector<size_t> all(n);
            for (size_t i = 0; i < n; ++i) all[i] = i;
            return answered(compute(all), n);
        }
        nb::tuple frames_key = as_tuple(hashes);
        nb::dict waiting = in_flight();
        std::vector<nb::object> keys(n), out(n);
        std::vector<size_t> mine, theirs;
        nb::dict checked;  // id of a kept part's plans: whether they are this call's
        auto kept = [&](size_t i) {
            nb::object hit = memo_.get(self, keys[i]);
            if (!hit.is_valid()) return false;
            nb::handle was = hit[nb::int_(0)];
            nb::object id = nb::int_((intptr_t)was.ptr());
            if (!checked.contains(id)) checked[id] = nb::bool_(same(plans, was));
            if (!ql::truth(checked[id])) return false;
            out[i] = copy(hit[nb::int_(1)]);
            return true;
        };
        std::vector<nb::object> asked(n), owned, events;
        for (size_t i = 0; i < n; ++i) {
            keys[i] = nb::make_tuple(frames_key, parts[i]);
            asked[i] = nb::make_tuple(nb::int_((intptr_t)self.ptr()), keys[i]);
            if (kept(i)) continue;
            if (waiting.contains(asked[i])) {
                theirs.push_back(i);
                continue;
            }
            nb::object done = ql::imp("threading").attr("Event")();
            waiting[asked[i]] = done;
            owned.push_back(asked[i]);
            events.push_back(done);
            mine.push_back(i);
        }
        {
            Release release{waiting, owned, events};
            if (!mine.empty()) keep_answers(self, plans, keys, mine, compute(mine), out);
        }
        std::vector<size_t> left;
        for (size_t i : theirs) {
            nb::object event = waiting.contains(asked[i]) ? nb::object(waiting[asked[i]]) : nb::object();
            if (event.is_valid()) event.attr("wait")();  // releases the interpreter while the other query runs
            if (!kept(i)) left.push_back(i);  // the other query failed, or its answer is no longer kept
        }
        if (!left.empty()) keep_answers(self, plans, keys, left, compute(left), out);
        nb::list result;
        for (nb::object &o : out) result.append(o);
        return result;
    }

    // The answer kept for `question` about `frames`, or an invalid object
    // where none is (nothing is computed, and no one waited for).
    nb::object kept(nb::handle self, std::initializer_list<nb::handle> frames, nb::handle question) {
        nb::list plans, hashes;
        if (!plans_of(frames, plans, hashes)) return nb::object();
        nb::object hit = memo_.get(self, nb::make_tuple(as_tuple(hashes), question));
        if (hit.is_valid() && same(plans, hit[nb::int_(0)])) return copy(hit[nb::int_(1)]);
        return nb::object();
    }

private:
    // The analyzed plans of `frames` and their hashes; false when one is not
    // a classic frame Spark keeps cached (then nothing is remembered).
    static bool plans_of(std::initializer_list<nb::handle> frames, nb::list &plans, nb::list &hashes) {
        for (nb::handle frame : frames) {
            if (!is_classic(frame)) return false;
            nb::object level = frame.attr("storageLevel");
            if (!ql::truth(level.attr("useMemory")) && !ql::truth(level.attr("useDisk"))) return false;
            plans.append(frame.attr("_jdf").attr("queryExecution")().attr("analyzed")());
            hashes.append(plans[plans.size() - 1].attr("semanticHash")());
        }
        return true;
    }
    static bool same(const nb::list &plans, nb::handle kept) {
        for (size_t k = 0; k < plans.size(); ++k)
            if (!ql::truth(plans[k].attr("sameResult")(kept[nb::int_(k)]))) return false;
        return true;
    }
    nb::object copy(nb::handle answer) const {
        if (read_only_) return nb::borrow(answer);
        return ql::imp("copy").attr("deepcopy")(answer);
    }
    nb::dict in_flight() {
        if (!waiting_) waiting_ = nb::dict().release().ptr();
        return nb::borrow<nb::dict>(waiting_);  // ql: own (the dict made above)
    }
    static nb::list answered(nb::handle answers, size_t n) {
        nb::list out = ql::to_list(answers);
        if (out.size() != n) ql::fail_value("an answer per part asked");
        return out;
    }
    void keep_answers(nb::handle self, const nb::list &plans, const std::vector<nb::object> &keys,
                      const std::vector<size_t> &at, nb::handle answers, std::vector<nb::object> &out) {
        nb::list got = answered(answers, at.size());
        for (size_t j = 0; j < at.size(); ++j) {
            out[at[j]] = got[j];
            memo_.put(self, keys[at[j]], nb::make_tuple(plans, copy(got[j])));
        }
    }
    // The waiting callers go on, whether the query answered or failed.
    struct Release {
        nb::dict &waiting;
        std::vector<nb::object> asked, done;
        ~Release() {
            PyObject *type, *value, *trace;
            PyErr_Fetch(&type, &value, &trace);
            for (size_t i = 0; i < asked.size(); ++i) {
                if (done[i].is_none()) continue;
                if (PyDict_DelItem(waiting.ptr(), asked[i].ptr()) < 0) PyErr_Clear();
                PyObject *r = PyObject_CallMethod(done[i].ptr(), "set", nullptr);
                if (r) Py_DECREF(r);
                else PyErr_Clear();
            }
            PyErr_Restore(type, value, trace);
        }
    };

    IdentityMemo memo_;
    bool read_only_;
    PyObject *waiting_ = nullptr;  // {(dataset id, key): threading.Event}; never released, as the memo's table
};

// frame.dropna() (rows with a null, or NaN in a floating column, removed).
// Spark parses the names that dropna looks up on its own, so a column named
// with a dot or a backquote is refused unless each name is given quoted.
inline nb::object drop_missing(nb::handle frame) {
    nb::list names;
    for (nb::handle c : frame.attr("columns")) names.append(nb::str(quoted(c).c_str()));
    return frame.attr("dropna")(nb::arg("subset") = names);
}

// The first value of the first row of `frame` (None when no row comes back).
inline nb::object first_value(nb::handle frame) {
    nb::object row = frame.attr("first")();
    if (row.is_none()) return nb::none();
    return row[nb::int_(0)];
}

inline nb::object select_one(nb::handle frame, nb::handle name) { return frame.attr("select")(column(name)); }

// The bucket of a row for one node's column, as Spark SQL text over its
// candidates' conditions: `conditions` + 1 without a value, else the first
// condition met (a continuous column's: its ascending cuts), else
// `conditions` (split_tables.cpp).
std::string bucket_text(nb::handle name, bool continuous, nb::handle conditions);

// One per feature name of `columns` (node index, name, and the candidates'
// conditions and the continuous flag at `clauses_at` and `continuous_at`),
// in the order first met: a Spark SQL CASE over the node column `node` of
// each of its nodes' bucket_text (without its END), and the (node, position
// in `columns`) of its entries (split_tables.cpp).
struct FeatureBuckets {
    std::string name, bucket;
    std::vector<std::pair<long, size_t>> at;
};
std::vector<FeatureBuckets> feature_buckets(const nb::list &columns, const char *node, size_t clauses_at,
                                            size_t continuous_at);

// The continuous features of a depth's `columns` (as feature_buckets takes
// them) whose rows find their bucket by halving an array of their node's
// cuts, the same for every node, rather than through a CASE with a branch
// per node and cut: a numeric column of one type in every frame of
// `schemas` (a floating-point one, or a whole number with whole cuts),
// each of its clauses `<=` a number. Its bucket is the same as
// bucket_text's: each cut is the very number Spark reads out of the
// clause's text, compared with the column as the clause compares them. A
// depth of a few nodes, tens of columns and up to a hundred cuts each made
// plans of tens of thousands of branches, each parsed, analysed, optimised
// and compiled on the driver (hundreds of MB of its heap per query, and
// seconds of compiling), where the arrays are a literal each
// (split_tables.cpp).
struct CutArrays {
    struct Feature {
        std::string name;
        bool whole = false;                        // compared as whole numbers
        std::vector<std::pair<long, size_t>> at;   // (node, position in `columns`)
        std::vector<std::vector<std::string>> cuts;  // per entry of `at`, its cuts as Spark reads them back
        std::vector<std::vector<double>> numbers;    // and as numbers (a floating-point feature's)
        std::vector<std::vector<long long>> wholes;  // (a whole number's)
        size_t width = 0;                          // a node's place in the array: a power of two past its cuts
    };
    std::vector<Feature> features;
    std::vector<bool> taken;  // per column of `columns`
};
CutArrays cut_arrays(const nb::list &columns, size_t clauses_at, size_t continuous_at,
                     const std::vector<nb::object> &schemas);

// The rows of the depth's nodes `nodes` (ascending) of `frame`, the base
// frame of a drift search whose rows its drift tables hold on the driver,
// as the Arrow table a select of the node (`k`, a 32-bit whole number) and
// of `names` (`c0`, `c1`, ...) would give, their order aside; an invalid
// object where they are not held or a condition cannot be read there
// (drift_tables.cpp).
nb::object held_nodes_as_arrow(nb::handle self, nb::handle frame, nb::handle conditions, const std::vector<long> &nodes,
                               const std::vector<nb::object> &names);

// The number Spark reads out of a cut's text as the rule writer writes it:
// a double (or, with `whole`, a whole number of 64 bits), and whether the
// text was a whole number (split_tables.cpp).
bool cut_number(const std::string &t, bool whole, double &number, long long &integer, bool &plain);

// A value's bucket among a node's ascending cuts of CutArrays, as the
// halving in Spark finds it: the first cut it is at or below, compared as
// Spark compares them (a whole number as one; a double as a double, -0.0
// equal to 0.0, NaN above every cut, so one past the cuts). A row without a
// value is in the bucket after that (cuts + 1), which the caller gives it.
// A double's bits as a key whose unsigned order is the numbers' order, -0.0
// just below 0.0 (NaN has no place in it and is kept apart by the caller),
// and the double back from its key.
inline uint64_t ordered_key(double x) {
    constexpr uint64_t kSign = 0x8000000000000000ULL;
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u & kSign ? ~u : u | kSign;
}
inline double of_ordered_key(uint64_t k) {
    constexpr uint64_t kSign = 0x8000000000000000ULL;
    const uint64_t u = k & kSign ? k & ~kSign : ~k;
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

inline size_t cut_bucket(const std::vector<long long> &cuts, long long v) {
    return size_t(std::lower_bound(cuts.begin(), cuts.end(), v) - cuts.begin());
}
inline size_t cut_bucket(const std::vector<double> &cuts, double v) {
    return std::isnan(v) ? cuts.size() : size_t(std::lower_bound(cuts.begin(), cuts.end(), v) - cuts.begin());
}

// `rows` (with the node column `node`) with each feature of `arrays`
// bucketed in columns named from `prefix`, and per feature its
// FeatureBuckets (a CASE without its END, null where the row's node does
// not split on it) appended to `out`: a few projections, one per halving
// (split_tables.cpp).
nb::object with_cut_buckets(nb::handle rows, const CutArrays &arrays, const char *node, const std::string &prefix,
                            std::vector<FeatureBuckets> &out);

// Past this many candidates a text category's bucket is looked up in a
// broadcast table rather than written as a CASE over its clauses: a CASE's
// generated code grows with its clauses, and a depth of a column of
// thousands of values gives methods that the JVM runs uncompiled, or a
// driver out of heap compiling them; and each row compares its text with
// the clauses in turn, each comparison in a method of its own reading the
// text anew, where the lookup hashes it once (beside a text of 50 values the
// drift search's tables took about 0.6x the executor time). A clause of a
// text candidate is an equality with its value, so the bucket is the same
// (split_tables.cpp).
inline constexpr Py_ssize_t kLookedUp = 20;

// Whether every candidate of a column is a text (or None).
inline bool text_candidates(nb::handle candidates) {
    for (nb::handle v : candidates)
        if (!v.is_none() && !PyUnicode_Check(v.ptr())) return false;
    return true;
}

// Whether a column of a depth (its name, whether it is continuous, its
// candidates, or an invalid handle when none are given) is bucketed by a
// lookup: a text column of every frame of `schemas` whose candidates are
// texts (a missing one aside: a row without a value has a bucket of its
// own) and more than kLookedUp (split_tables.cpp).
bool looked_up(nb::handle name, bool continuous, nb::handle candidates, const std::vector<nb::object> &schemas);

// A text value as a Spark SQL literal that reads the same under every
// setting of the parser's escapes and that its variable substitution leaves
// alone: its UTF-8 bytes in hex, cast to text (split_tables.cpp).
std::string text_literal(nb::handle v);

// The Spark SQL text of the column `name` passed through an expression
// Spark generates no code for (a `zip_with` that keeps each value as it
// is), so that a projection holding it runs apart from the whole stage
// around it. Inside a whole stage Spark writes every bucket CASE of the
// projection inline in one method, which a depth of many cuts or nodes makes
// larger than the 8000 bytes the JVM compiles; the projection on its own has
// its CASEs split into methods of their own, each small enough to be
// compiled (split_tables.cpp).
std::string passed_through(const std::string &name);

// An array literal of numbers, `listed` comma-separated as Spark's cast of a
// text reads them, of the SQL element type `type`: one literal whose text
// holds its numbers once, which Spark folds into a constant, where an
// `array(...)` of them is an expression per element.
inline std::string number_array(const std::string &listed, const char *type) {
    return "CAST(split('" + listed + "', ',') AS ARRAY<" + type + ">)";
}

// A depth's node of each row, as Spark SQL text: the index of the first of
// `conditions` (the rule writer's texts, read by Spark's parser) that the row
// meets, null for a row of none; the one empty condition of the root is node
// 0 for every row. Each condition ends on a line of its own, so that a
// trailing comment in it cannot swallow the rest.
inline std::string node_text(nb::handle conditions) {
    nb::list conds = ql::to_list(conditions);
    if (conds.size() == 1 && nb::cast<std::string>(ql::to_str(conds[0])).empty()) return "0";
    if (conds.size() == 0) return "CAST(NULL AS INT)";
    std::string out = "CASE";
    for (size_t k = 0; k < conds.size(); ++k) {
        std::string text = nb::cast<std::string>(ql::to_str(conds[k]));
        out += " WHEN (" + (text.empty() ? std::string("true") : text) + "\n) THEN " + std::to_string(k);
    }
    return out + " END";
}

// The same as a column: one expression parsed by Spark, where a chain of
// `when` calls would cost a call into the JVM per node.
inline nb::object node_of(nb::handle conditions) { return F().attr("expr")(node_text(conditions)); }

inline Py_ssize_t row_count(nb::handle frame) { return ql::as_integer<Py_ssize_t>(frame.attr("count")()); }

inline nb::list column_names(nb::handle frame) { return ql::to_list(frame.attr("columns")); }

// Python's `x & (2**64 - 1)`: the low 64 bits of an integer of any size, as
// 16 lower-case hexadecimal digits.
inline nb::object hex16(nb::handle number) {
    nb::object mask = nb::steal(PyLong_FromUnsignedLongLong(0xFFFFFFFFFFFFFFFFull));
    return ql::builtin("format")(nb::borrow(number) & mask, "016x");
}

// Selects `names` from `frame` keeping each name once (a name listed twice
// would otherwise give the column twice).
inline nb::list distinct_names(nb::handle names) {
    nb::list out;
    nb::object seen = ql::builtin("set")();
    for (nb::handle n : names)
        if (!contains(seen, n)) {
            seen.attr("add")(n);
            out.append(n);
        }
    return out;
}

// Lets go of the broadcast tables the plan of `frame`, a query already run
// on a classic session, built: the driver keeps each (a page of Spark's
// memory, 16-32 MB however few its rows) until a collection of its heap
// finds the plan unreachable and Spark's cleaner removes it, and the many
// small queries of the trees of a wide table left more of them than a heap
// of 1 GB holds. The plan is the query's own, never run again; a cached
// table's plan (inside an in-memory scan) is not walked. Any failure leaves
// the tables to Spark's cleaner.
inline void drop_broadcasts(nb::handle frame) {
    try {
        if (!nb::hasattr(frame, "_jdf")) return;
        std::vector<nb::object> todo{frame.attr("_jdf").attr("queryExecution")().attr("executedPlan")()};
        while (!todo.empty()) {
            nb::object node = todo.back();
            todo.pop_back();
            const std::string kind = nb::cast<std::string>(ql::to_str(node.attr("getClass")().attr("getSimpleName")()));
            if (kind == "AdaptiveSparkPlanExec") {
                todo.push_back(node.attr("executedPlan")());
                continue;
            }
            // (a stage of a query that Spark adapted as it ran: its plan is a field, not a child)
            if (kind.size() >= 14 && kind.compare(kind.size() - 14, 14, "QueryStageExec") == 0) {
                todo.push_back(node.attr("plan")());
                continue;
            }
            if (kind == "BroadcastExchangeExec") {
                nb::object future = node.attr("relationFuture")();
                if (ql::truth(future.attr("isDone")())) {
                    try {
                        future.attr("get")().attr("destroy")();
                    } catch (nb::python_error &e) {  // already let go (a reused exchange)
                        if (!e.matches(PyExc_Exception)) throw;
                    }
                }
                continue;
            }
            nb::object children = node.attr("children")();
            const long n = ql::as_integer<long>(children.attr("size")());
            for (long i = 0; i < n; ++i) todo.push_back(children.attr("apply")(i));
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// Whether Spark's failure is one that a query alone in the process would
// likely not meet: a task's result lost from the block manager before the
// driver fetched it, a task that could not get execution memory, a
// broadcast table the driver had no room to build. A local session runs no
// failed task again (a cluster would, on another try), and these come from
// what the other trees' queries held at that moment, not from the query.
inline bool pressed_for_memory(const std::string &what) {
    for (const char *mark : {"TaskResultLost", "UNABLE_TO_ACQUIRE_MEMORY", "Not enough memory to build and broadcast"})
        if (what.find(mark) != std::string::npos) return true;
    return false;
}

// The depth queries of every tree of the process run while holding this gate
// shared; a query that failed for memory runs again holding it alone, once
// the queries in flight have ended and before any other starts (a waiting
// query to run alone goes before any new one, so the trees' many queries do
// not keep it waiting). Waits let the interpreter's lock go.
class QueryGate {
public:
    class Held {
    public:
        Held(QueryGate &gate, bool alone) : gate_(gate), alone_(alone) { gate_.enter(alone_); }
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;
        ~Held() { gate_.leave(alone_); }

    private:
        QueryGate &gate_;
        bool alone_;
    };
    static QueryGate &process() {
        static QueryGate *g = new QueryGate;  // outlives the threads that may still wait at exit
        return *g;
    }

private:
    void enter(bool alone) {
        nb::gil_scoped_release nogil;
        std::unique_lock<std::mutex> held(lock_);
        if (alone) {
            ++waiting_alone_;
            changed_.wait(held, [&] { return running_ == 0 && !alone_; });
            --waiting_alone_;
            alone_ = true;
        } else {
            changed_.wait(held, [&] { return !alone_ && waiting_alone_ == 0; });
            ++running_;
        }
    }
    void leave(bool alone) {
        {
            std::lock_guard<std::mutex> held(lock_);
            if (alone) alone_ = false;
            else --running_;
        }
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
    long running_ = 0, waiting_alone_ = 0;
    bool alone_ = false;
};

// What `how` (collect, toArrow) of `frame` gives, its broadcast tables let go
// after. A failure for memory (pressed_for_memory) runs the query once more,
// alone among the depth queries, as a new query of the same plan (a failed
// query's adaptive plan is not run twice); a second failure is raised.
inline nb::object run_and_drop(nb::handle frame, const char *how = "collect") {
    nb::object ran = nb::borrow(frame), out;
    bool again = false;
    {
        QueryGate::Held held(QueryGate::process(), false);
        try {
            out = ran.attr(how)();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception) || !pressed_for_memory(e.what())) throw;
            again = true;
        }
    }
    if (again) {
        drop_broadcasts(ran);
        ran = ran.attr("select")("*");
        QueryGate::Held held(QueryGate::process(), true);
        out = ran.attr(how)();
    }
    drop_broadcasts(ran);
    return out;
}

// The rows Spark counted as it cached `frame`, or -1 before it has (or
// where its plan tells no count).
inline long long cached_rows(nb::handle frame) {
    try {
        nb::object count =
            frame.attr("_jdf").attr("queryExecution")().attr("optimizedPlan")().attr("stats")().attr("rowCount")();
        if (!ql::truth(count.attr("isDefined")())) return -1;
        nb::object rows = count.attr("get")();  // a whole number as the gateway gives it, or the JVM's BigInt
        if (!PyLong_Check(rows.ptr())) rows = ql::builtin("int")(ql::to_str(rows.attr("toString")()));
        return ql::as_integer<long long>(rows);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return -1;
    }
}

// An amount the depth queries of every tree of the process (the trees of a
// search ask theirs on threads of their own) hold at once, counted in a
// pool of its own from a query's start until its answer is read: a query
// waits, the interpreter's lock let go, while its amount would take the
// pool's past `most`, and one alone never waits for itself, so what the
// driver holds for them is bounded whatever the number of trees at once.
// An amount of 0 or less is not counted.
class InFlight {
public:
    struct Pool {
        std::mutex lock;
        std::condition_variable changed;
        long long in_flight = 0;
    };
    InFlight(Pool &pool, long long amount, long long most) : pool_(pool), amount_(amount) {
        if (amount_ <= 0) return;
        nb::gil_scoped_release nogil;
        std::unique_lock<std::mutex> held(pool_.lock);
        pool_.changed.wait(held, [&] { return pool_.in_flight == 0 || pool_.in_flight + amount_ <= most; });
        pool_.in_flight += amount_;
    }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
    ~InFlight() { release(); }
    void release() {
        if (amount_ <= 0) return;
        {
            std::lock_guard<std::mutex> held(pool_.lock);
            pool_.in_flight -= amount_;
        }
        amount_ = 0;
        pool_.changed.notify_all();
    }

private:
    Pool &pool_;
    long long amount_;
};

}  // namespace quor::spark_ds

namespace quor::spark_ds {
// quor_lumbrel.spark.datasets.utils (utils.cpp).
nb::list numeric_type_names();
nb::object hash_df(nb::handle df);
nb::object guess_cont_cat_col(nb::handle data);
nb::object compute_numeric_histogram(nb::handle df, nb::handle value_col, long bins);
// (edges, counts) of `bins` equal-width buckets between lo and hi, the top
// bucket closed on both sides: one Spark job.
nb::object histogram_between(nb::handle df, nb::handle value_col, nb::handle lo, nb::handle hi, long bins);
}  // namespace quor::spark_ds
