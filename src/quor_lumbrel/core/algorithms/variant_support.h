// Private helpers of the scored tree variants: the side choice every variant
// applies to a candidate split, the right-hand rows of a split, debug texts,
// the depth limit the callers pass as max_tree_depth, and the prefix-sum
// sweeps that score all candidates of one column in one pass.
#pragma once
#include "quor_lumbrel/core/algorithms/tree_support.h"
#include "ql/checked.h"
#include "ql/columns.h"

#include <algorithm>
#include <numeric>
#include <optional>

namespace ql_variant {
namespace nb = nanobind;
using ql_tree::compare;
using ql_tree::is_nan;

inline nb::handle numpy() {
    static nb::handle np = ql::imp("numpy").release();
    return np;
}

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
    nb::object np = nb::borrow(numpy());
    nb::object right = np.attr("logical_not")(left);
    if (nb::cast<std::string>(ql::to_str(split_symbol)) == "<=")
        right = np.attr("logical_and")(right, np.attr("logical_not")(ql_tree::pandas_isna(values)));
    return right;
}

inline long long count_true(nb::handle flags) {
    return ql::to_long(numpy().attr("count_nonzero")(flags));
}

// Concatenation of the pieces' text forms (str()).
inline nb::str cat(std::initializer_list<nb::handle> pieces) {
    std::string out;
    for (nb::handle p : pieces) out += nb::cast<std::string>(ql::to_str(p));
    return nb::str(out.c_str(), out.size());
}

inline void debug(nb::handle self, const nb::str &text) { self.attr("logger").attr("debug")(text); }

inline bool debugging(nb::handle self) { return ql_tree::debug_enabled(self.attr("logger")); }

// The three debug records of a scored candidate: the side sizes, then each
// side's score ("Score for feature F where ..." when `feature` is given,
// "Score where ..." otherwise; the right one leaves its parenthesis open).
inline void log_split_scores(nb::handle self, nb::handle feature, nb::handle split_feature, nb::handle split_symbol,
                             nb::handle split_value, long long nl, long long nr, nb::handle left, nb::handle right,
                             const char *members_not) {
    if (!debugging(self)) return;
    nb::str sp(" ");
    debug(self, cat({split_feature, sp, split_symbol, sp, split_value, nb::str(" = "), nb::int_(nl), nb::str(members_not),
                     split_feature, sp, split_symbol, sp, split_value, nb::str(" = "), nb::int_(nr),
                     nb::str(" members")}));
    nb::str head = feature.is_none() ? nb::str("Score where ") : cat({nb::str("Score for feature "), feature, nb::str(" where ")});
    nb::str head_not =
        feature.is_none() ? nb::str("Score where not (") : cat({nb::str("Score for feature "), feature, nb::str(" where not (")});
    debug(self, cat({head, split_feature, sp, split_symbol, sp, split_value, nb::str(" is "), left}));
    debug(self, cat({head_not, split_feature, sp, split_symbol, sp, split_value, nb::str(" is "), right}));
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
    nb::object theirs = ql::checked<nb::dict>(owner.attr("__dict__").attr("copy")(), "copy()").attr("get")(name);
    for (nb::handle cls : nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__mro__")) {
        nb::object entry = ql::checked<nb::dict>(cls.attr("__dict__").attr("copy")(), "copy()").attr("get")(name);
        if (!entry.is_none()) return entry.is(theirs);
    }
    return false;
}

inline nb::object value_of(nb::handle record) { return record.attr("value"); }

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

// The left and right conditions of a candidate, each the node's condition
// and the clause its child will carry.
inline std::pair<nb::str, nb::str> side_conditions(nb::handle anode, nb::handle split_feature, nb::handle split_value,
                                            nb::handle split_symbol) {
    std::string symbol = nb::cast<std::string>(ql::to_str(split_symbol));
    const char *complement = symbol == "==" ? "!=" : symbol == "<=" ? ">" : symbol == "!=" ? "==" : "<=";
    nb::str lhs = ql_tree::condition_clause(split_feature, symbol.c_str(), split_value);
    nb::str rhs = ql_tree::condition_clause(split_feature, complement, split_value);
    nb::object parent = anode.attr("x_mask");
    if (parent.is_none()) parent = nb::str("");
    return {ql_tree::join_rule(parent, lhs), ql_tree::join_rule(parent, rhs)};
}

// One candidate of a dataset tree: both sides counted on their own
// conditions, and scored by score_condition unless a side is too small to
// count beside a large one.
inline nb::tuple dataset_score_split(nb::handle self, nb::handle anode, nb::handle split_value,
                                     nb::handle split_feature, nb::handle split_symbol, bool filter_texts) {
    if (ql_tree::unquotable_column(split_feature))
        throw nb::value_error(("a column name with a backtick cannot be written into a condition: " +
                               nb::cast<std::string>(ql::to_str(split_feature))).c_str());
    auto [full_lhs, full_rhs] = side_conditions(anode, split_feature, split_value, split_symbol);
    nb::object ds = anode.attr("x_dataset"), segment = self.attr("dataset_segment");
    const long long nl = ql::to_long(ds.attr("filter_count")(full_lhs, segment));
    const long long nr = ql::to_long(ds.attr("filter_count")(full_rhs, segment));
    nb::object counts = nb::make_tuple(nl, nr);
    if (nl < 2 || nr < 2) return nb::make_tuple(counts, nb::none(), nb::make_tuple(nb::none(), nb::none()), nb::none());
    const bool dbg = debugging(self);
    nb::str sp(" ");
    if (dbg)
        debug(self, cat({split_feature, sp, split_symbol, sp, split_value, nb::str(" = "), nb::int_(nl),
                         nb::str(" members not "), split_feature, sp, split_symbol, sp, split_value, nb::str(" = "),
                         nb::int_(nr), nb::str(" members")}));
    const long long m = min_samples_of(self);
    nb::object left = nb::none(), right = nb::none();
    const bool both = (nl >= m && nr >= m) || (nl < m && nr < m);
    if (both || nl >= m) {
        left = self.attr("score_condition")(full_lhs);
        if (dbg) {
            debug(self, cat({nb::str("Score where "), split_feature, sp, split_symbol, sp, split_value, nb::str(" is "), left}));
            if (filter_texts) debug(self, cat({nb::str("Filter = "), full_lhs}));
        }
    }
    if (both || nl < m) {
        right = self.attr("score_condition")(full_rhs);
        if (dbg) {
            debug(self, cat({nb::str("Score where not ("), split_feature, sp, split_symbol, sp, split_value,
                             nb::str(filter_texts ? ") is " : " is "), right}));
            if (filter_texts) debug(self, cat({nb::str("Filter = "), full_rhs}));
        }
    }
    nb::object score = choose_side(left, right, nl, nr, m, ql::truth(self.attr("maximize")));
    return nb::make_tuple(counts, nb::none(), nb::make_tuple(left, right), score);
}

// ---- candidate sweeps ----------------------------------------------------------------------

// The sides of every candidate of one column of a node, without sorting: each
// row falls into one bucket, the candidate it equals ("==") or the first cut
// at or above it ("<="), and per-bucket sums give every candidate's sides.
// The left side of "==" is its bucket and the right side the rest of the node
// ("!="); the left side of "<= cut i" is buckets 0..i and the right side the
// buckets above i, so rows without a value are on neither side (">").
struct Sides {
    std::vector<int32_t> bucket;  // per row; -1: no candidate's bucket (or no value)
    size_t candidates = 0;
    bool continuous = false;
    bool ok = false;
};

// Reads a numeric column natively as doubles; false for anything else.
inline bool as_doubles(nb::handle arr, std::vector<double> &out) {
    nb::object a = numpy().attr("asarray")(arr);
    std::string kind = nb::cast<std::string>(a.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u" && kind != "b") return false;
    if (ql::as_integer<int>(a.attr("ndim")) != 1) return false;
    nb::object c = numpy().attr("ascontiguousarray")(a.attr("astype")(numpy().attr("float64")));
    ql::Column col = ql::column(c);
    const double *d = static_cast<const double *>(col.data());
    out.assign(d, d + col.size());
    return true;
}

inline Sides sweep_values(const std::vector<double> &col, const std::vector<double> &cand, bool continuous) {
    Sides s;
    for (size_t i = 1; i < cand.size(); ++i)
        if (!(cand[i - 1] < cand[i]) && !std::isnan(cand[i])) return s;  // the base gives them ascending
    size_t present = cand.size();
    while (present > 0 && std::isnan(cand[present - 1])) --present;  // nothing equals NaN
    s.candidates = cand.size();
    s.continuous = continuous;
    s.bucket.resize(col.size());
    const double *lo = cand.data(), *hi = cand.data() + present;
    for (size_t r = 0; r < col.size(); ++r) {
        const double v = col[r];
        int32_t b = -1;
        if (!std::isnan(v)) {
            const double *at = std::lower_bound(lo, hi, v);
            if (continuous) b = int32_t(at - lo);  // == present: above every cut
            else if (at != hi && *at == v) b = int32_t(at - lo);
        }
        s.bucket[r] = b;
    }
    s.ok = true;
    return s;
}

inline Sides sweep_sides(nb::handle column, nb::handle values, bool continuous) {
    std::vector<double> col, cand;
    if (!as_doubles(column, col) || !as_doubles(values, cand)) return Sides{};
    return sweep_values(col, cand, continuous);
}

// Reads a column as doubles: numeric arrays natively, object arrays cell by
// cell when every cell is a number (None is a missing value when
// `none_missing`, otherwise it refuses the column, as comparisons would).
inline bool read_numbers(nb::handle arr, std::vector<double> &out, bool none_missing) {
    if (as_doubles(arr, out)) return true;
    nb::object a = numpy().attr("asarray")(arr);
    if (nb::cast<std::string>(a.attr("dtype").attr("kind")) != "O" || ql::as_integer<int>(a.attr("ndim")) != 1) return false;
    nb::object cells = nb::steal(PySequence_Fast(a.attr("tolist")().ptr(), "a column"));
    if (!cells.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(cells.ptr());
    PyObject **item = PySequence_Fast_ITEMS(cells.ptr());
    out.resize(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = item[i];
        double d;
        if (v == Py_None) {
            if (!none_missing) return false;
            d = std::nan("");
        } else if (PyFloat_Check(v)) {
            d = PyFloat_AS_DOUBLE(v);
        } else if (PyLong_Check(v)) {
            d = PyLong_AsDouble(v);
            if (d == -1.0 && PyErr_Occurred()) { PyErr_Clear(); return false; }
        } else {
            return false;
        }
        out[size_t(i)] = d;
    }
    return true;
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
        if (!ql_tree::is_nan(c) && PyDict_SetItem(index.ptr(), c.ptr(), nb::int_(i).ptr()) < 0) {
            PyErr_Clear();
            return s;
        }
        ++i;
    }
    nb::object cells = nb::steal(PySequence_Fast(numpy().attr("asarray")(column).attr("tolist")().ptr(), "a column"));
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

// Per-candidate sums of K row statistics over the left and the right side;
// the last statistic of every side is its row count.
template <size_t K>
struct SideSums {
    std::vector<std::array<double, K + 1>> left, right;
};

template <size_t K, typename RowStat>
SideSums<K> side_sums(const Sides &s, RowStat &&stat) {
    using Row = std::array<double, K + 1>;
    const size_t nb_ = s.candidates + 1;
    std::vector<Row> acc(nb_ + 1);  // buckets 0..candidates, then rows in no bucket
    for (auto &a : acc) a.fill(0.0);
    for (size_t r = 0; r < s.bucket.size(); ++r) {
        std::array<double, K> row = stat(Py_ssize_t(r));
        Row &a = acc[s.bucket[r] < 0 ? nb_ : size_t(s.bucket[r])];
        for (size_t k = 0; k < K; ++k) a[k] += row[k];
        a[K] += 1;
    }
    SideSums<K> out;
    Row total, below;
    total.fill(0.0), below.fill(0.0);
    for (const Row &a : acc)
        for (size_t k = 0; k <= K; ++k) total[k] += a[k];
    Row present = total;
    for (size_t k = 0; k <= K; ++k) present[k] -= acc[nb_][k];
    for (size_t i = 0; i < s.candidates; ++i) {
        Row l, r;
        if (s.continuous) {
            for (size_t k = 0; k <= K; ++k) below[k] += acc[i][k];
            l = below;
            for (size_t k = 0; k <= K; ++k) r[k] = present[k] - l[k];
        } else {
            l = acc[i];
            for (size_t k = 0; k <= K; ++k) r[k] = total[k] - l[k];
        }
        out.left.push_back(l);
        out.right.push_back(r);
    }
    return out;
}

template <size_t K>
long long left_count(const SideSums<K> &s, size_t i) { return (long long)s.left[i][K]; }
template <size_t K>
long long right_count(const SideSums<K> &s, size_t i) { return (long long)s.right[i][K]; }

inline nb::object score_or_none(const std::optional<double> &v) {
    return v ? nb::object(nb::float_(*v)) : nb::object(nb::none());
}

}  // namespace ql_variant
