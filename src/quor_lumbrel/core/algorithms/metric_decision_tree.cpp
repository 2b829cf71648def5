// quor_lumbrel.core.algorithms.metric_decision_tree: the metric tree over
// data frames. The model predicts once, at construction; every score is the
// metric (or its privileged-minus-unprivileged difference) on a node's rows.
// With the library's accuracy the candidates of one column are swept in one
// pass over the node's rows, sorted once: prefix counts of correct
// predictions (per group for the difference) give both sides of every
// candidate; the rows of a text category find their value's candidate by
// hashing, so each value's side is the node less the value's own counts
// rather than a comparison of every row per value. The group difference of
// the library's individual fairness is scored for all the node's candidates
// at once: each distinct row set that a side and group make is standardised
// and searched once, the searches side by side on threads (scikit-learn's
// ball-tree queries run without the interpreter lock). Any other metric is
// called per side.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "kernels/tree_scores.h"
#include "ql/kernel_glue.h"
#include "ql/raise.h"
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/algorithms/tree_hints.h"
#include "quor_lumbrel/core/algorithms/rate_metrics.h"
#include "kernels/neighbours.h"
#include "kernels/xxh64.h"
#include "kernels/estimator_columns.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include "quor_lumbrel/core/models/model_rows.h"

namespace {
namespace nb = nanobind;
using namespace quor::trees;

constexpr const char *kAccuracy = "quor_lumbrel.core.metrics.accuracy.metrics";
constexpr const char *kBias = "quor_lumbrel.core.metrics.bias.metrics";

struct State {
    ql::Ref metric_diff{"metric_diff", "quor_lumbrel.core.metrics.metrics", "metric_diff"};
    ql::Ref get_calculation_handler{"get_calculation_handler", "quor_lumbrel.core.calculation_handlers",
                                    "get_calculation_handler"};
    ql::Ref accuracy_metrics{"accuracy_metrics", kAccuracy};
    ql::Ref bias_metrics{"bias_metrics", kBias};
    // The library's rate metrics, told apart by identity.
    ql::Ref accuracy{"accuracy", kAccuracy, "accuracy"};
    ql::Ref true_pos_rate{"true_pos_rate", kAccuracy, "true_pos_rate"};
    ql::Ref true_neg_rate{"true_neg_rate", kAccuracy, "true_neg_rate"};
    ql::Ref demographic_parity{"demographic_parity", kBias, "demographic_parity"};
    ql::Ref equal_odds_tpr{"equal_odds_tpr", kBias, "equal_odds_tpr"};
    ql::Ref equal_odds_tnr{"equal_odds_tnr", kBias, "equal_odds_tnr"};
    ql::Ref equal_opportunity{"equal_opportunity", kBias, "equal_opportunity"};
    ql::Ref individual_fairness_cf{"individual_fairness_cf", kBias, "individual_fairness_cf"};
    ql::Ref individual_fairness{"individual_fairness", kBias, "individual_fairness"};
    ql::Ref BallTree{"BallTree", "sklearn.neighbors", "BallTree"};
    ql::Ref config_context{"config_context", "sklearn", "config_context"};
    ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};
    ql::Ref pandas_types{"pandas_types", "pandas.api.types"};
    ql::Ref logging{"logging", "logging"};
    // The class this module made, set once by the module body: super() in its
    // methods binds to it as Python's __class__ cell would.
    nb::handle cls;
};
ql::ModuleState<State> S("quor_lumbrel.core.algorithms.metric_decision_tree");
const char *kConfigKeys[] = {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"};

const Constraints kSettings = {
    {"continuous", Rule::NamesOrNone}, {"categorical", Rule::NamesOrNone}, {"maximize", Rule::Flag},
    {"threshold", Rule::Real},         {"min_samples", Rule::MinSamples},  {"max_depth", Rule::MaxDepth},
    {"use_metric_diff", Rule::Flag},   {"find_most_granular", Rule::Flag}, {"split_on_features", Rule::NamesOrNone}};

void init(nb::handle self, nb::object x, nb::object y, nb::object metric, nb::object model, nb::object predictions,
          nb::object protected_, nb::object continuous, nb::object categorical, nb::object maximize,
          nb::object threshold, nb::object min_samples, nb::object max_depth, nb::object use_metric_diff,
          nb::object find_most_granular, nb::object split_on_features, nb::kwargs kwargs) {
    nb::dict kw = scored_frame_kwargs(x, y, continuous, categorical, threshold, min_samples, max_depth, maximize,
                                      find_most_granular, split_on_features);
    check_parameters(self, kSettings, kw, {{"use_metric_diff", use_metric_diff}});
    init_base(S.cls, self, kw, kwargs, true);
    self.attr("protected") = protected_;
    self.attr("metric") = metric;
    self.attr("model") = model;
    self.attr("predictions") = predictions;
    self.attr("use_metric_diff") = use_metric_diff;
    if (model.is_none() && predictions.is_none())
        throw nb::value_error("No model or model predictions provided in the config.");
    if (predictions.is_none()) self.attr("predictions") = quor::models::predict(model, x);
}

nb::object positions(nb::handle anode) {
    return np().attr("asarray")(anode.attr("x_int_mask"), nb::arg("dtype") = np().attr("intp"));
}

nb::object get_predictions(nb::handle self, nb::handle anode) {
    nb::object p = self.attr("predictions");
    if (p.is_none()) return p;
    return np().attr("asarray")(p)[positions(anode)];
}

nb::object get_protected(nb::handle self, nb::handle anode) {
    return np().attr("asarray")(self.attr("protected"))[positions(anode)];
}

nb::object get_target(nb::handle self, nb::handle anode) {
    return self.attr("get_y_masked")(anode)[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)];
}

nb::object score_masked_segment(nb::handle self, nb::handle anode, nb::handle masked_segment) {
    nb::dict kw;
    const bool has_protected = !self.attr("protected").is_none();
    kw["data"] = self.attr("get_x_masked")(anode);
    kw["pred"] = self.attr("get_predictions")(anode);
    kw["label"] = self.attr("get_target")(anode);
    if (has_protected) kw["protected"] = self.attr("get_protected")(anode);
    if (!masked_segment.is_none()) {
        nb::object mask = np().attr("asarray")(masked_segment, nb::arg("dtype") = ql::builtin("bool"));
        for (const char *k : {"data", "pred", "label", "protected"})
            if (kw.contains(k) && !kw[k].is_none()) kw[k] = kw[k][mask];
    }
    nb::object config = self.attr("config");
    for (const char *k : kConfigKeys)
        if (ql::contains(config, k)) kw[k] = config[nb::str(k)];
    nb::object metric = self.attr("metric");
    if (ql::truth(self.attr("use_metric_diff"))) {
        kw["metric"] = metric;
        return S.metric_diff()(**kw)[metric.attr("__name__")];
    }
    return value_of(metric(**kw));
}

nb::object kept_score(nb::handle self, nb::handle anode);

nb::object calculate_score(nb::handle self, nb::handle anode) {
    nb::object kept = kept_score(self, anode);
    if (kept.is_valid()) return kept;
    return self.attr("_score_masked_segment")(anode);
}

nb::object score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value, nb::handle split_symbol) {
    nb::object values = self.attr("get_x_masked_feature")(anode, split_feature);
    nb::object lhs = np().attr("asarray")(split_function(values, split_value), nb::arg("dtype") = ql::builtin("bool"));
    nb::object rhs = right_flags(values, lhs, split_symbol);
    const long long nl = count_true(lhs), nr = count_true(rhs);
    if (nl < 2 || nr < 2) return nb::none();
    nb::object left = self.attr("_score_masked_segment")(anode, lhs);
    nb::object right = self.attr("_score_masked_segment")(anode, rhs);
    log_split_scores(self, nb::none(), split_feature, split_symbol, split_value, nl, nr, left, right, " members not ");
    return choose_side(left, right, nl, nr, min_samples_of(self), ql::truth(self.attr("maximize")));
}

// Group flags of the protected values, as NumPy's isin reads the groups.
std::vector<uint8_t> group_flags(nb::handle protected_values, nb::handle group) {
    nb::object flags = np().attr("isin")(protected_values, group);
    std::vector<double> d;
    as_doubles(flags, d);
    return std::vector<uint8_t>(d.begin(), d.end());
}

using quor::kernels::RateKind;
// The library's rate metrics (the kernel's kinds) or none of them.
using Rate = std::optional<RateKind>;

// The metric as a rate, when no handler registered for arrays stands in for
// it (the accuracy rates the bias ones use included).
Rate rate_of(nb::handle metric) {
    const Rate r = library_rate(metric);
    if (!r || r == RateKind::Counterfactual) return r;
    nb::object ndarray = np().attr("ndarray");
    const bool bias = !metric.is(S.accuracy()) && !metric.is(S.true_pos_rate()) && !metric.is(S.true_neg_rate());
    nb::object name = metric.attr("__name__");
    nb::object own = (bias ? S.bias_metrics() : S.accuracy_metrics()).attr("get_proxy_metric_handler")(name, ndarray);
    if (!own.is_none()) return std::nullopt;
    if (r == RateKind::TruePositive || r == RateKind::TrueNegative) {
        // the bias rates call the accuracy family's own
        nb::object inner = S.accuracy_metrics().attr("get_proxy_metric_handler")(r == RateKind::TruePositive ? "true_pos_rate" : "true_neg_rate", ndarray);
        if (!inner.is_none()) return std::nullopt;
    }
    return r;
}

// An outcome label the rates compare natively: a number (a flag reads as
// 0/1, as NumPy compares it), or none.
bool outcome_value(nb::handle v, double &out, bool &none) {
    none = v.is_none();
    if (none) return true;
    if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) return false;
    out = PyFloat_AsDouble(v.ptr());
    if (out == -1.0 && PyErr_Occurred()) { PyErr_Clear(); return false; }
    return true;
}

// Every candidate of one column at once, when the score is one of the
// library's rate metrics (or its group difference) and no scoring hook is
// replaced.
nb::object score_candidates(nb::handle self, nb::handle anode, nb::handle, nb::handle values, nb::handle candidates,
                            const char *symbol) {
    if (!sweepable(self, S.cls, {"score_split", "_score_masked_segment", "get_predictions", "get_target", "get_protected"}))
        return nb::none();
    quor::kernels::RateRows rows;
    rows.diff = ql::truth(self.attr("use_metric_diff"));
    const Rate kind = rate_of(self.attr("metric"));
    if (!kind || (*kind == RateKind::Counterfactual && !rows.diff)) return nb::none();
    rows.kind = *kind;
    nb::object config = self.attr("config");
    if (rows.diff) {
        if (rows.kind != RateKind::Counterfactual &&
            !S.get_calculation_handler()("metric_diff", np().attr("ndarray")).is_none())
            return nb::none();
        if (self.attr("protected").is_none() || !ql::contains(config, "privileged") || !ql::contains(config, "unprivileged"))
            return nb::none();
    }
    if (rows.kind == RateKind::Positive || rows.kind == RateKind::TruePositive || rows.kind == RateKind::TrueNegative) {
        const char *key = rows.kind == RateKind::TrueNegative ? "negative_outcome_label" : "positive_outcome_label";
        nb::object label = ql::contains(config, key) ? nb::object(config[nb::str(key)]) : nb::object(nb::none());
        if (!outcome_value(label, rows.outcome, rows.no_outcome)) return nb::none();
    }
    if (!as_doubles(self.attr("get_predictions")(anode), rows.pred) || !as_doubles(self.attr("get_target")(anode), rows.label) ||
        rows.pred.size() != rows.label.size())
        return nb::none();
    if (rows.diff) {
        nb::object prot = self.attr("get_protected")(anode);
        rows.priv = group_flags(prot, config[nb::str("privileged")]);
        rows.unpriv = group_flags(prot, config[nb::str("unprivileged")]);
        if (rows.priv.size() != rows.pred.size()) return nb::none();
    }
    // a text category's values reach their candidates through hashing, as "==" compares them
    Sides s = sweep_any(values, candidates, std::string(symbol) == "<=");
    if (!s.ok || s.bucket.size() != rows.pred.size()) return nb::none();
    quor::kernels::SideRates sides;
    {
        ql::NoGilFor nogil(rows.pred.size());
        sides = quor::kernels::rate_sides(s, rows);
    }
    const long long m = min_samples_of(self);
    const bool larger = ql::truth(self.attr("maximize"));
    nb::list out;
    for (size_t i = 0; i < s.candidates; ++i) {
        const long long nl = sides.nl[i], nr = sides.nr[i];
        if (nl < 2 || nr < 2) out.append(nb::none());
        else out.append(choose_side(nb::float_(sides.left[i]), nb::float_(sides.right[i]), nl, nr, m, larger));
    }
    return out;
}

// ---- individual fairness of every candidate of a node ------------------------------------

constexpr size_t kNeighbours = 10;      // the metric's neighbourhood
constexpr long kLeafSize = 30;          // NearestNeighbors' default leaf size
namespace prep = quor::kernels;

// The node's features as the metric reads any subset of its rows: per column
// either numbers (float64, NaN where missing) or the sorted category codes of
// a text or flag column (NaN where missing); the metric's preparation
// (codes of the categories present, medians, finite bounds, scaling) is then
// made per subset as it makes it, so each subset's standardised table is the
// metric's own to the last bit.
struct NodeTable {
    std::vector<double> values;  // row-major
    size_t rows = 0, cols = 0;
    std::vector<size_t> codes;       // per column: a coded column's number of categories, 0 for numbers
    std::vector<std::string> names;  // the columns as the metric's log names them
};

// What an object column holds in every row, as the metric's table of a
// subset infers its type: numbers (floats, missing as NaN, and integers small
// enough to be exact as floats), text (missing as None or NaN), or flags.
// Anything else (mixed kinds, other objects) gives false: a subset's type
// could then depend on which rows it holds.
enum class Cells { None, Numbers, Text, Flags };

bool object_columns(nb::handle array, NodeTable &t) {
    if (ql::to_long(array.attr("ndim")) != 2) return false;
    nb::object rows_list = array.attr("tolist")();
    if (!PyList_Check(rows_list.ptr())) return false;
    t.rows = size_t(PyList_GET_SIZE(rows_list.ptr()));
    t.cols = size_t(ql::to_long(array.attr("shape")[1]));
    if (t.cols == 0) return false;
    t.values.assign(t.rows * t.cols, std::nan(""));
    t.codes.assign(t.cols, 0);
    std::vector<Cells> kind(t.cols, Cells::None);
    std::vector<char> missing(t.cols, 0);
    std::vector<std::unordered_map<std::string, size_t>> text(t.cols);
    for (size_t r = 0; r < t.rows; ++r) {
        PyObject *row = PyList_GET_ITEM(rows_list.ptr(), Py_ssize_t(r));  // ql: checked (a list of t.rows)
        if (!PyList_Check(row) || size_t(PyList_GET_SIZE(row)) != t.cols) return false;
        for (size_t j = 0; j < t.cols; ++j) {
            PyObject *v = PyList_GET_ITEM(row, Py_ssize_t(j));  // ql: checked (a list of t.cols)
            double &out = t.values[r * t.cols + j];
            Cells k;
            if (v == Py_None) {
                k = Cells::Text;  // missing text (a number column holds NaN)
            } else if (PyBool_Check(v)) {
                k = Cells::Flags;
                out = v == Py_True ? 1.0 : 0.0;
            } else if (PyFloat_Check(v)) {
                out = PyFloat_AS_DOUBLE(v);
                k = std::isnan(out) ? Cells::None : Cells::Numbers;  // NaN: missing in any kind
            } else if (PyLong_Check(v)) {
                int overflow = 0;
                const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
                if (overflow || (i == -1 && PyErr_Occurred()) || i > (1LL << 53) || i < -(1LL << 53)) {
                    PyErr_Clear();
                    return false;
                }
                out = double(i);
                k = Cells::Numbers;
            } else if (PyUnicode_Check(v)) {
                Py_ssize_t size = 0;
                const char *utf8 = PyUnicode_AsUTF8AndSize(v, &size);
                if (!utf8) {  // not text the table's string type holds
                    PyErr_Clear();
                    return false;
                }
                k = Cells::Text;
                auto [it, added] = text[j].emplace(std::string(utf8, size_t(size)), text[j].size());
                out = double(it->second);  // first-seen number, made a sorted code below
            } else {
                return false;
            }
            if (k == Cells::None || v == Py_None) missing[j] = 1;
            if (k == Cells::None) continue;
            if (kind[j] == Cells::None) kind[j] = k;
            else if (kind[j] != k) return false;
        }
    }
    for (size_t j = 0; j < t.cols; ++j) {
        if (kind[j] == Cells::Text && text[j].empty()) kind[j] = Cells::None;  // None alone: all missing
        if (kind[j] == Cells::Flags && missing[j]) return false;               // flags beside gaps: objects
        if (kind[j] == Cells::Text) {
            // sorted by the UTF-8 bytes: the order of the code points, as the text is sorted
            std::vector<std::pair<const std::string *, size_t>> seen;
            for (const auto &[word, first] : text[j]) seen.emplace_back(&word, first);
            std::sort(seen.begin(), seen.end(), [](const auto &a, const auto &b) { return *a.first < *b.first; });
            std::vector<double> code(seen.size());
            for (size_t c = 0; c < seen.size(); ++c) code[seen[c].second] = double(c);
            for (size_t r = 0; r < t.rows; ++r) {
                double &x = t.values[r * t.cols + j];
                if (!std::isnan(x)) x = code[size_t(x)];
            }
            t.codes[j] = seen.size();
        } else if (kind[j] == Cells::Flags) {
            t.codes[j] = 2;  // False 0, True 1
        }
    }
    return true;
}

bool node_table(nb::handle frame, NodeTable &t) {
    nb::object whole;
    if (nb::isinstance(frame, S.DataFrame())) {
        nb::object types = S.pandas_types.get();
        for (nb::handle dtype : frame.attr("dtypes"))
            if (!ql::truth(types.attr("is_numeric_dtype")(dtype)) || ql::truth(types.attr("is_bool_dtype")(dtype)))
                return false;
        for (nb::handle label : frame.attr("columns")) t.names.push_back(nb::cast<std::string>(ql::builtin("str")(label)));
        whole = frame.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np().attr("nan"));
    } else if (nb::isinstance(frame, np().attr("ndarray"))) {
        // an array's columns are named by position
        const std::string kind = nb::cast<std::string>(frame.attr("dtype").attr("kind"));
        if (kind == "O") {
            if (!object_columns(frame, t)) return false;
            for (size_t j = 0; j < t.cols; ++j) t.names.push_back(std::to_string(j));
            return true;
        }
        if ((kind != "f" && kind != "i" && kind != "u") || ql::to_long(frame.attr("ndim")) != 2) return false;
        whole = frame.attr("astype")("float64");
        for (Py_ssize_t j = 0; j < ql::to_long(frame.attr("shape")[1]); ++j) t.names.push_back(std::to_string(j));
    } else {
        return false;
    }
    whole = np().attr("ascontiguousarray")(whole);
    Buffer b(whole, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    if (!b.ok || b.view.ndim != 2 || !b.view.format || std::string(b.view.format) != "d") return false;
    t.rows = size_t(b.view.shape[0]), t.cols = size_t(b.view.shape[1]);
    if (t.cols == 0) return false;
    const double *d = static_cast<const double *>(b.view.buf);
    t.values.assign(d, d + t.rows * t.cols);
    t.codes.assign(t.cols, 0);
    return true;
}

// One distinct row set of a node (positions ascending), its value, and what
// the metric's preparation changed in it. A set whose value the tree kept
// already is done from the start. Every set lies within the node's rows of
// one group (`group`: 0 privileged, 1 unprivileged).
struct FairnessJob {
    std::vector<int32_t> rows;
    int group = 0;
    double value = std::nan("");
    bool done = false;
    nb::bytes key;  // the set's key among the tree's kept values (none outside a whole search)
    prep::Changes changes;
};

struct RowsHash {
    size_t operator()(const std::vector<int32_t> &r) const {
        return size_t(quor::kernels::xxh64::hash(r.data(), r.size() * sizeof(int32_t), r.size()));
    }
};

// A row set's key among the tree's kept values: a flag per row of the tree's
// data (`total` rows), set for the rows in the set.
nb::bytes rows_key(const std::vector<int64_t> &rows, size_t total) {
    std::string flags((total + 7) / 8, '\0');
    for (int64_t r : rows)
        if (r < 0 || size_t(r) >= total) ql::fail(PyExc_IndexError, "a node's row lies outside the tree's data");
    for (int64_t r : rows) flags[size_t(r) >> 3] = char(uint8_t(flags[size_t(r) >> 3]) | (1u << (size_t(r) & 7)));
    return nb::bytes(flags.data(), flags.size());
}

// The distinct row sets, each scored once: those the tree's kept values hold
// are taken from there.
struct FairnessJobs {
    std::vector<FairnessJob> jobs;
    std::unordered_map<std::vector<int32_t>, size_t, RowsHash> index;
    nb::object kept;                   // the tree's kept values, or a null object
    const std::vector<int64_t> *tree_rows = nullptr;  // the node's positions in the tree's data
    size_t total = 0;
    // The job of a row set of `group`; -1 for a set too small for a neighbourhood (NaN).
    long add(std::vector<int32_t> &&rows, int group) {
        if (rows.size() < kNeighbours) return -1;
        auto it = index.find(rows);
        if (it != index.end()) return long(it->second);
        const size_t at = jobs.size();
        FairnessJob job;
        job.group = group;
        if (kept.is_valid()) {
            std::vector<int64_t> set(rows.size());
            for (size_t i = 0; i < set.size(); ++i) set[i] = (*tree_rows)[size_t(rows[i])];
            job.key = rows_key(set, total);
            PyObject *found = PyDict_GetItemWithError(kept.ptr(), job.key.ptr());  // borrowed
            if (!found && PyErr_Occurred()) throw nb::python_error();
            if (found) job.value = PyFloat_AsDouble(found), job.done = true;
        }
        index.emplace(rows, at);
        if (!job.done) job.rows = std::move(rows);
        jobs.push_back(std::move(job));
        return long(at);
    }
    double value(long at) const { return at < 0 ? std::nan("") : jobs[size_t(at)].value; }
};

// A row set's table as the metric prepares a table of these rows alone
// (codes of the categories present, then medians, bounds and scaling),
// standardised as the metric's scaler does. Runs without the interpreter lock.
struct Prepared {
    std::unique_ptr<std::vector<double>> x;  // rows x columns, row-major
    std::vector<double> scale;               // the scaler's divisors
    std::vector<size_t> present;             // per coded column, the categories present
};

Prepared prepared(const std::vector<int32_t> &rows, const NodeTable &t, prep::Changes &changes) {
    const size_t n = rows.size(), m = t.cols;
    Prepared out;
    out.x = std::make_unique<std::vector<double>>(n * m);
    out.present.assign(m, 0);
    std::vector<double> column(n);
    for (size_t j = 0; j < m; ++j) {
        for (size_t i = 0; i < n; ++i) column[i] = t.values[size_t(rows[i]) * m + j];
        if (t.codes[j]) {
            prep::codes_of_present(column, t.codes[j]);
            changes.coded.push_back(t.names[j]);
            for (double v : column)
                if (!std::isnan(v)) out.present[j] = std::max(out.present[j], size_t(v) + 1);
        }
        prep::repaired_column(column, out.x->data() + j, m, t.names[j], changes);
    }
    quor::kernels::standardise(out.x->data(), n, m, &out.scale);
    return out;
}

// A NumPy view of rows x cols values that owns them.
nb::object owned_array(std::unique_ptr<std::vector<double>> values, size_t rows, size_t cols) {
    double *data = values->data();
    nb::capsule owner(values.release(), [](void *p) noexcept { delete static_cast<std::vector<double> *>(p); });
    size_t shape[2] = {rows, cols};
    return nb::cast(nb::ndarray<nb::numpy, double, nb::ndim<2>>(data, 2, shape, owner));
}

// Copies a query's answer (an array of rows x k) into `out`.
template <typename T>
void read_table(nb::handle array, const char *dtype, std::vector<T> &out) {
    nb::object a = np().attr("ascontiguousarray")(array, nb::arg("dtype") = dtype);
    Buffer b(a, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
    if (!b.ok || size_t(b.view.len) != out.size() * sizeof(T)) throw nb::value_error("unexpected neighbour table");
    std::memcpy(out.data(), b.view.buf, out.size() * sizeof(T));
}

// scikit-learn's ball tree over the standardised table, as the metric's
// NearestNeighbors builds it (Euclidean distance, its default leaf size).
nb::object ball_tree(nb::handle scaled) {
    return S.BallTree()(scaled, kLeafSize, nb::arg("metric") = "euclidean");
}

// The rows listed per row of a node's group for the candidates' sides.
constexpr size_t kReferenceNeighbours = 20;

// A node's group, searched once for its nearest rows, so that a side's set
// of those rows (a subset, standardised on its own) reads the neighbours
// that are certain from it and searches only the others.
struct Reference : prep::NeighbourReference {
    bool ok = false;
    std::vector<int32_t> rows;   // node positions, ascending
    std::vector<int64_t> place;  // per node position, its place in rows (-1 outside)
};

// Called with the interpreter lock, which it lets go but for the tree. A
// group whose table the preparation repairs (filled in, bounded or divided)
// is left without a reference: a subset's repairs differ from it.
void make_reference(Reference &ref, const NodeTable &t) {
    const size_t n = ref.rows.size();
    if (n <= kNeighbours) return;
    Prepared x;
    {
        nb::gil_scoped_release nogil;
        prep::Changes changes;
        x = prepared(ref.rows, t, changes);
        if (!changes.imputed.empty() || !changes.empty.empty() || !changes.infinite.empty() || !changes.scaled.empty())
            return;
    }
    ref.k = std::min(kReferenceNeighbours, n);
    ref.scale = std::move(x.scale);
    ref.present = std::move(x.present);
    ref.nbr.assign(n * ref.k, 0);
    std::vector<double> dist(n * ref.k);
    nb::object scaled = owned_array(std::move(x.x), n, t.cols);
    nb::object answer = ball_tree(scaled).attr("query")(scaled, nb::arg("k") = ref.k, nb::arg("return_distance") = true);
    read_table(answer[0], "float64", dist);
    read_table(answer[1], "int64", ref.nbr);
    ref.beyond.assign(n, std::numeric_limits<double>::infinity());
    if (ref.k < n)
        for (size_t i = 0; i < n; ++i) ref.beyond[i] = dist[i * ref.k + ref.k - 1];
    ref.place.assign(t.rows, -1);
    for (size_t i = 0; i < n; ++i) ref.place[size_t(ref.rows[i])] = int64_t(i);
    ref.ok = true;
}

// Prepares the row set, finds every row's ten neighbours and scores the
// predictions. The rows whose neighbours are certain from their group's
// reference (whole-number predictions only, whose sums are exact in any
// order) take them from there; the others are queried from scikit-learn's
// ball tree over the set, as the metric's NearestNeighbors finds them.
// Called with the interpreter lock, which it lets go but for the tree.
void score_job(FairnessJob &job, const NodeTable &t, const std::vector<double> &pred, const Reference *ref) {
    const size_t n = job.rows.size(), m = t.cols;
    Prepared x;
    std::vector<double> p(n), mean;
    std::vector<char> known;
    std::vector<size_t> asked;
    {
        nb::gil_scoped_release nogil;
        x = prepared(job.rows, t, job.changes);
        for (size_t i = 0; i < n; ++i) p[i] = pred[size_t(job.rows[i])];
        if (ref && ref->ok) {
            std::vector<int64_t> place(n), subset_of(ref->rows.size(), -1);
            bool inside = true;
            for (size_t i = 0; i < n && inside; ++i) {
                place[i] = ref->place[size_t(job.rows[i])];
                if (place[i] < 0) inside = false;
                else subset_of[size_t(place[i])] = int64_t(i);
            }
            if (inside)
                quor::kernels::certain_neighbour_means(x.x->data(), n, m, x.scale, x.present, *ref, place, subset_of, p,
                                                       kNeighbours, mean, known);
        }
        if (known.size() != n) mean.assign(n, 0.0), known.assign(n, 0);
        for (size_t i = 0; i < n; ++i)
            if (!known[i]) asked.push_back(i);
    }
    if (!asked.empty()) {
        std::vector<int64_t> nbr(asked.size() * kNeighbours);
        std::unique_ptr<std::vector<double>> points;
        if (asked.size() < n) {
            points = std::make_unique<std::vector<double>>(asked.size() * m);
            for (size_t a = 0; a < asked.size(); ++a)
                std::memcpy(points->data() + a * m, x.x->data() + asked[a] * m, m * sizeof(double));
        }
        nb::object scaled = owned_array(std::move(x.x), n, m);
        nb::object queried = points ? owned_array(std::move(points), asked.size(), m) : scaled;
        read_table(ball_tree(scaled).attr("query")(queried, nb::arg("k") = kNeighbours, nb::arg("return_distance") = false),
                   "int64", nbr);
        nb::gil_scoped_release nogil;
        for (size_t a = 0; a < asked.size(); ++a) {
            double sum = 0;
            for (size_t j = 0; j < kNeighbours; ++j) sum += p.at(size_t(nbr[a * kNeighbours + j]));
            mean[asked[a]] = sum / double(kNeighbours);
        }
    }
    job.value = quor::kernels::consistency_of_means(p, mean);
}

// Runs task(i) for i < count on as many threads as the machine has (the
// queries release the interpreter lock). Each worker keeps one interpreter
// thread state for all its tasks, and scikit-learn's checks for missing and
// infinite values are left out in it (its own setting, in a context of that
// thread): the tables are finite by construction, so they would find
// nothing. The first error, a Python one included, is raised here once every
// thread has stopped.
template <typename Task>
void run_threads(size_t count, Task &&task) {
    if (count == 0) return;
    S.BallTree.get(), S.config_context.get();  // resolved before the threads ask for them
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex guard;
    std::exception_ptr error;
    PyObject *python_error = nullptr;
    auto work = [&] {
        nb::gil_scoped_acquire gil;
        try {
            nb::object finite = S.config_context()(nb::arg("assume_finite") = true);
            finite.attr("__enter__")();
            struct Leave {  // the thread's setting as it was, whatever happens (the caller's thread works too)
                nb::handle context;
                ~Leave() {
                    PyObject *r = PyObject_CallMethod(context.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
                    if (r) Py_DECREF(r);
                    else PyErr_Clear();
                }
            } leave{finite};
            for (size_t k; !failed && (k = next.fetch_add(1)) < count;) task(k);
        } catch (nb::python_error &e) {
            std::lock_guard<std::mutex> lock(guard);
            if (!failed.exchange(true)) {
                e.restore();
                python_error = PyErr_GetRaisedException();
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(guard);
            if (!failed.exchange(true)) error = std::current_exception();
        }
    };
    const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), count);
    {
        nb::gil_scoped_release nogil;
        std::vector<std::thread> pool;
        for (size_t i = 1; i < threads; ++i) pool.emplace_back(work);
        work();
        for (std::thread &th : pool) th.join();
    }
    if (python_error) {
        PyErr_SetRaisedException(python_error);
        throw nb::python_error();
    }
    if (error) std::rethrow_exception(error);
}

// Whether the predictions are whole numbers whose sums of ten are exact.
bool whole_predictions(const std::vector<double> &pred) {
    for (double v : pred)
        if (!(std::fabs(v) <= 0x1p49) || v != std::floor(v)) return false;  // ten of them sum exactly
    return true;
}

// Scores every job, the largest first. `groups` holds each group's rows of
// the node (positions ascending): when the predictions allow it, a group with
// several sets to search is searched once for its references first.
void score_jobs(FairnessJobs &all, const NodeTable &t, const std::vector<double> &pred,
                std::vector<int32_t> (&groups)[2]) {
    std::vector<FairnessJob> &jobs = all.jobs;
    std::vector<size_t> order;
    size_t per_group[2] = {0, 0};
    for (size_t i = 0; i < jobs.size(); ++i)
        if (!jobs[i].done) order.push_back(i), ++per_group[jobs[i].group];
    if (order.empty()) return;
    Reference refs[2];
    std::vector<int> searched;
    if (whole_predictions(pred))
        for (int g = 0; g < 2; ++g)
            if (per_group[g] >= 2 && groups[g].size() > kNeighbours) {
                refs[g].rows = groups[g];
                searched.push_back(g);
            }
    run_threads(searched.size(), [&](size_t i) { make_reference(refs[searched[i]], t); });
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return jobs[a].rows.size() > jobs[b].rows.size(); });
    run_threads(order.size(), [&](size_t k) {
        FairnessJob &job = jobs[order[k]];
        score_job(job, t, pred, &refs[job.group]);
    });
}

// The tree's values of the row sets it searched, by rows_key: a child's own
// score is the difference on rows that its parent's search scored already,
// and a set met again (in another node, or in another tree over the same
// data and predictions that holds the same dictionary) is not searched again.
constexpr const char *kKept = "_fairness_of_rows";

size_t tree_rows(nb::handle self) { return size_t(quor::trees::table_length(self, false)); }

std::vector<int64_t> node_rows(nb::handle anode) {
    std::vector<double> d;
    if (!as_doubles(positions(anode), d)) return {};
    return std::vector<int64_t>(d.begin(), d.end());
}

// Whether the node's scores are the library's individual-fairness difference
// computed by its own body: the hooks and the metric are the library's
// (fairness_tree) and no handler stands in for it on the node's table
// (own_fairness).
bool fairness_tree(nb::handle self) {
    if (!self.attr("metric").is(S.individual_fairness()) || !ql::truth(self.attr("use_metric_diff"))) return false;
    if (!sweepable(self, S.cls, {"score_split", "_score_masked_segment", "get_predictions", "get_target", "get_protected"}))
        return false;
    nb::object config = self.attr("config");
    if (self.attr("protected").is_none() || !ql::contains(config, "privileged") || !ql::contains(config, "unprivileged"))
        return false;
    return true;
}
bool own_fairness(nb::handle frame) {
    nb::handle frame_type((PyObject *)Py_TYPE(frame.ptr()));
    return S.bias_metrics().attr("get_proxy_metric_handler")("individual_fairness", frame_type).is_none() &&
           S.get_calculation_handler()("metric_diff", frame_type).is_none();
}

// The node's own score from the kept values of its groups' rows, or a null
// object when either was not searched.
nb::object kept_score(nb::handle self, nb::handle anode) {
    nb::object kept = nb::steal(PyObject_GetAttrString(self.ptr(), kKept));
    if (!kept.is_valid()) {
        PyErr_Clear();
        return nb::object();
    }
    if (!fairness_tree(self) || !own_fairness(self.attr("get_x_masked")(anode))) return nb::object();
    std::vector<int64_t> rows = node_rows(anode);
    nb::object config = self.attr("config"), prot = self.attr("get_protected")(anode);
    double value[2];
    const char *groups[2] = {"privileged", "unprivileged"};
    for (int g = 0; g < 2; ++g) {
        std::vector<uint8_t> in = group_flags(prot, config[nb::str(groups[g])]);
        if (in.size() != rows.size()) return nb::object();
        std::vector<int64_t> set;
        for (size_t r = 0; r < rows.size(); ++r)
            if (in[r]) set.push_back(rows[r]);
        PyObject *found = PyDict_GetItemWithError(kept.ptr(), rows_key(set, tree_rows(self)).ptr());  // borrowed
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nb::object();
        }
        value[g] = PyFloat_AsDouble(found);
    }
    return nb::float_(value[0] - value[1]);
}

// The metric's group difference on every candidate of the node's columns:
// per column a score per candidate (None for a side of fewer than two rows),
// or None for a column whose sides cannot be swept; None for the whole node
// when the metric is not the library's individual fairness computed by its
// own body on these inputs.
nb::object score_columns(nb::handle self, nb::handle anode, nb::handle asked) {
    if (!fairness_tree(self)) return nb::none();
    nb::object frame = self.attr("get_x_masked")(anode);
    if (!own_fairness(frame)) return nb::none();
    nb::object config = self.attr("config");
    NodeTable table;
    std::vector<double> pred;
    if (!node_table(frame, table) || !as_doubles(self.attr("get_predictions")(anode), pred) || pred.size() != table.rows)
        return nb::none();
    nb::object prot = self.attr("get_protected")(anode);
    std::vector<uint8_t> priv = group_flags(prot, config[nb::str("privileged")]);
    std::vector<uint8_t> unpriv = group_flags(prot, config[nb::str("unprivileged")]);
    if (priv.size() != table.rows || unpriv.size() != table.rows) return nb::none();

    // Per candidate: its side counts and the jobs of its four side-and-group sets.
    struct Candidate {
        long long nl = 0, nr = 0;
        long job[4] = {-1, -1, -1, -1};  // left privileged, left unprivileged, right privileged, right unprivileged
    };
    FairnessJobs jobs;
    std::vector<int64_t> rows = node_rows(anode);
    if (rows.size() == table.rows) {
        jobs.kept = nb::steal(PyObject_GetAttrString(self.ptr(), kKept));
        if (!jobs.kept.is_valid() || !PyDict_Check(jobs.kept.ptr())) {
            PyErr_Clear();
            jobs.kept = nb::dict();
            self.attr(kKept) = jobs.kept;
        }
        jobs.tree_rows = &rows;
        jobs.total = tree_rows(self);
    }
    const long long m = min_samples_of(self);
    std::vector<std::optional<std::vector<Candidate>>> columns;
    for (nb::handle item : asked) {
        nb::object values = item[1], candidates = item[2];
        const bool continuous = nb::cast<std::string>(ql::to_str(item[3])) == "<=";
        // a text category's values reach their candidates through hashing, as "==" compares them
        Sides s = sweep_any(values, candidates, continuous);
        if (!s.ok || s.bucket.size() != table.rows) {
            columns.emplace_back();
            continue;
        }
        std::vector<Candidate> cands(s.candidates);
        for (size_t i = 0; i < s.candidates; ++i) {
            std::vector<int32_t> sets[4];
            Candidate &c = cands[i];
            for (size_t r = 0; r < table.rows; ++r) {
                const int32_t b = s.bucket[r];
                const bool left = continuous ? (b >= 0 && size_t(b) <= i) : b == int32_t(i);
                const bool right = continuous ? (b >= 0 && size_t(b) > i) : b != int32_t(i);
                if (!left && !right) continue;
                (left ? c.nl : c.nr) += 1;
                const int side = left ? 0 : 2;
                if (priv[r]) sets[side].push_back(int32_t(r));
                if (unpriv[r]) sets[side + 1].push_back(int32_t(r));
            }
            if (c.nl < 2 || c.nr < 2) continue;
            // a side that the choice of side passes over is not searched
            const bool both = (c.nl >= m && c.nr >= m) || (c.nl < m && c.nr < m);
            const bool used[2] = {both || c.nl >= m, both || c.nl < m};
            for (int g = 0; g < 4; ++g)
                if (used[g / 2]) c.job[g] = jobs.add(std::move(sets[g]), g % 2);
        }
        columns.emplace_back(std::move(cands));
    }
    std::vector<int32_t> groups[2];
    for (size_t r = 0; r < table.rows; ++r) {
        if (priv[r]) groups[0].push_back(int32_t(r));
        if (unpriv[r]) groups[1].push_back(int32_t(r));
    }
    score_jobs(jobs, table, pred, groups);
    // what the metric's preparation changed in the searched sets, said once for the node
    prep::Changes changed;
    {
        std::unordered_map<std::string, size_t> place;
        for (size_t j = 0; j < table.names.size(); ++j) place.emplace(table.names[j], j);
        using Kind = std::vector<std::string> prep::Changes::*;
        for (Kind kind : {&prep::Changes::coded, &prep::Changes::imputed, &prep::Changes::empty,
                          &prep::Changes::infinite, &prep::Changes::scaled}) {
            std::vector<char> seen(table.names.size(), 0);
            for (const FairnessJob &job : jobs.jobs)
                for (const std::string &name : job.changes.*kind) seen[place[name]] = 1;
            for (size_t j = 0; j < seen.size(); ++j)
                if (seen[j]) (changed.*kind).push_back(table.names[j]);
        }
    }
    nb::object log = S.logging().attr("getLogger")("quor_lumbrel.core.metrics.bias");
    for (const std::string &line : prep::change_lines(changed, "individual fairness neighbours")) log.attr("info")(line.c_str());
    if (jobs.kept.is_valid())
        for (const FairnessJob &job : jobs.jobs)
            if (!job.done) jobs.kept[job.key] = nb::float_(job.value);
    const bool larger = ql::truth(self.attr("maximize"));
    nb::list out;
    for (const auto &column : columns) {
        if (!column) {
            out.append(nb::none());
            continue;
        }
        nb::list scores;
        for (const Candidate &c : *column) {
            if (c.nl < 2 || c.nr < 2) {
                scores.append(nb::none());
                continue;
            }
            const double left = jobs.value(c.job[0]) - jobs.value(c.job[1]);
            const double right = jobs.value(c.job[2]) - jobs.value(c.job[3]);
            scores.append(choose_side(nb::float_(left), nb::float_(right), c.nl, c.nr, m, larger));
        }
        out.append(scores);
    }
    return out;
}

nb::str get_title(nb::handle self) {
    return cat({self.attr("metric").attr("__name__"), nb::str(" metric RCA Decision Tree")});
}

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.metric_decision_tree", m) {
    nb::object base = ql::imp("quor_lumbrel.core.algorithms.abstract_decision_tree").attr("QuorBaseDecisionTree");
    nb::object lru = ql::imp("functools").attr("lru_cache")(nb::arg("maxsize") = 32);
    ql::Class c("QuorMetricDecisionTree", m);
    c.bases({base}).doc(
        "Mask tree that finds the segments where a model's `metric` (by default `accuracy`) passes `threshold`.\n\n"
        "The model predicts once on `x` (or `predictions` are given); a segment scores `metric` on its rows "
        "against the target `y`, or with `use_metric_diff` the difference of the metric between the privileged "
        "and the unprivileged rows of `protected`.");
    c.method("__init__", &init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("metric") = S.accuracy(),
             nb::arg("model") = nb::none(), nb::arg("predictions") = nb::none(), nb::arg("protected") = nb::none(),
             nb::arg("continuous") = nb::none(), nb::arg("categorical") = nb::none(), nb::arg("maximize") = true,
             nb::arg("threshold") = 0.5, nb::arg("min_samples") = 2, nb::arg("max_depth") = -1,
             nb::arg("use_metric_diff") = false, nb::arg("find_most_granular") = false,
             nb::arg("split_on_features") = nb::none(), nb::arg("kwargs"));
    auto memo = [&](const char *name, auto fn, const char *doc) {
        c.attr(name, lru(ql::function(name, c.qn(name), c.module_name(), fn, nb::arg("self"), nb::arg("anode"), doc)));
    };
    memo("get_predictions", &get_predictions,
        "The model's predictions on the rows of node `anode` (None without any).");
    memo("get_protected", &get_protected, "The protected attribute's values on the rows of node `anode`.");
    memo("get_target", &get_target, "The target values (the first column of y) on the rows of node `anode`.");
    c.method("calculate_score", &calculate_score, nb::arg("self"), nb::arg("anode"));
    declare_split_hook(c, &score_split);
    c.method("_score_masked_segment", &score_masked_segment, nb::arg("self"), nb::arg("anode"),
             nb::arg("masked_segment") = nb::none());
    declare_candidate_scorer(c, &score_candidates);
    c.method("_score_columns", &score_columns, nb::arg("self"), nb::arg("anode"), nb::arg("columns"));
    c.method("get_title", &get_title, nb::arg("self"), docs::kMetricTitle);
    c.attr("_parameter_constraints", constraints_table(kSettings));
    S.cls = c.build().release();
    m.attr("QuorMetricDecisionTree") = S.cls;
    quor::trees::fill_mask_tree_hints(m);
}
