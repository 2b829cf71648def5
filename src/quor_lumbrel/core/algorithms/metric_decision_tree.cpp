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
#include "ql/module.h"
#include "ql/state.h"
#include "quor_lumbrel/core/algorithms/tree_hints.h"
#include "quor_lumbrel/core/algorithms/rate_metrics.h"
#include "kernels/neighbours.h"
#include "kernels/xxh64.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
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
    ql::Ref DataFrame{"DataFrame", "pandas", "DataFrame"};
    ql::Ref pandas_types{"pandas_types", "pandas.api.types"};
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
// Above this magnitude the preparation for distance estimators divides a
// column by its largest value (core/pipelines/estimator_input.h).
constexpr double kLargestSafe = 1e150;

// The node's features as every subset of its rows reaches the neighbour
// search: a frame of numbers alone (no flags, no text) or an array of
// numbers, every value finite
// and small enough to square, so the preparation for distance estimators
// changes no subset and each is its rows' float64 values as they stand.
struct NodeTable {
    std::vector<double> values;  // row-major
    size_t rows = 0, cols = 0;
};

bool node_table(nb::handle frame, NodeTable &t) {
    nb::object whole;
    if (nb::isinstance(frame, S.DataFrame())) {
        nb::object types = S.pandas_types.get();
        for (nb::handle dtype : frame.attr("dtypes"))
            if (!ql::truth(types.attr("is_numeric_dtype")(dtype)) || ql::truth(types.attr("is_bool_dtype")(dtype)))
                return false;
        whole = frame.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np().attr("nan"));
    } else if (nb::isinstance(frame, np().attr("ndarray"))) {
        // an array's columns keep its one dtype in any subset
        const std::string kind = nb::cast<std::string>(frame.attr("dtype").attr("kind"));
        if ((kind != "f" && kind != "i" && kind != "u") || ql::to_long(frame.attr("ndim")) != 2) return false;
        whole = frame.attr("astype")("float64");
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
    for (double v : t.values)
        if (!std::isfinite(v) || std::fabs(v) > kLargestSafe) return false;
    return true;
}

// One distinct row set of a node (positions ascending) and its value.
struct FairnessJob {
    std::vector<int32_t> rows;
    double value = std::nan("");
};

struct RowsHash {
    size_t operator()(const std::vector<int32_t> &r) const {
        return size_t(quor::kernels::xxh64::hash(r.data(), r.size() * sizeof(int32_t), r.size()));
    }
};

// The distinct row sets, each scored once.
struct FairnessJobs {
    std::vector<FairnessJob> jobs;
    std::unordered_map<std::vector<int32_t>, size_t, RowsHash> index;
    // The job of a row set; -1 for a set too small for a neighbourhood (NaN).
    long add(std::vector<int32_t> &&rows) {
        if (rows.size() < kNeighbours) return -1;
        auto it = index.find(rows);
        if (it != index.end()) return long(it->second);
        const size_t at = jobs.size();
        index.emplace(rows, at);
        jobs.push_back(FairnessJob{std::move(rows)});
        return long(at);
    }
    double value(long at) const { return at < 0 ? std::nan("") : jobs[size_t(at)].value; }
};

// Standardises the row set as the metric's scaler does, finds every row's ten
// neighbours with scikit-learn's ball tree as the metric's NearestNeighbors
// (Euclidean distance, its default leaf size) and scores the predictions.
// Runs on a worker thread without the interpreter lock, taking it for the
// tree only.
void score_job(FairnessJob &job, const NodeTable &t, const std::vector<double> &pred) {
    const size_t n = job.rows.size(), m = t.cols;
    auto *x = new std::vector<double>(n * m);
    for (size_t i = 0; i < n; ++i)
        std::copy_n(t.values.data() + size_t(job.rows[i]) * m, m, x->data() + i * m);
    quor::kernels::standardise(x->data(), n, m);
    std::vector<int64_t> nbr(n * kNeighbours);
    {
        nb::gil_scoped_acquire gil;
        nb::capsule owner(x, [](void *p) noexcept { delete static_cast<std::vector<double> *>(p); });
        size_t shape[2] = {n, m};
        nb::object scaled = nb::cast(nb::ndarray<nb::numpy, double, nb::ndim<2>>(x->data(), 2, shape, owner));
        nb::object tree = S.BallTree()(scaled, kLeafSize, nb::arg("metric") = "euclidean");
        nb::object idx = np().attr("ascontiguousarray")(
            tree.attr("query")(scaled, nb::arg("k") = kNeighbours, nb::arg("return_distance") = false),
            nb::arg("dtype") = "int64");
        Buffer b(idx, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT);
        if (!b.ok || size_t(b.view.len) != nbr.size() * sizeof(int64_t)) throw nb::value_error("unexpected neighbour table");
        std::memcpy(nbr.data(), b.view.buf, nbr.size() * sizeof(int64_t));
    }
    std::vector<double> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = pred[size_t(job.rows[i])];
    job.value = quor::kernels::neighbour_consistency(p, nbr, kNeighbours);
}

// Scores every job, the largest first, on as many threads as the machine has
// (the queries release the interpreter lock). The first error, a Python one
// included, is raised here once every thread has stopped.
void score_jobs(FairnessJobs &all, const NodeTable &t, const std::vector<double> &pred) {
    std::vector<FairnessJob> &jobs = all.jobs;
    if (jobs.empty()) return;
    S.BallTree.get();  // resolved before the threads ask for it
    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return jobs[a].rows.size() > jobs[b].rows.size(); });
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex guard;
    std::exception_ptr error;
    PyObject *python_error = nullptr;
    auto work = [&] {
        for (size_t k; !failed && (k = next.fetch_add(1)) < order.size();) {
            try {
                score_job(jobs[order[k]], t, pred);
            } catch (nb::python_error &e) {
                nb::gil_scoped_acquire gil;
                std::lock_guard<std::mutex> lock(guard);
                if (!failed.exchange(true)) {
                    e.restore();
                    python_error = PyErr_GetRaisedException();
                }
            } catch (...) {
                std::lock_guard<std::mutex> lock(guard);
                if (!failed.exchange(true)) error = std::current_exception();
            }
        }
    };
    const size_t threads = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), jobs.size());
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

// A row set's key among the tree's kept values: its size and two hashes of
// its rows' positions in the tree's data.
nb::bytes rows_key(const std::vector<int64_t> &rows) {
    uint64_t key[3] = {uint64_t(rows.size()), quor::kernels::xxh64::hash(rows.data(), rows.size() * sizeof(int64_t), 0),
                       quor::kernels::xxh64::hash(rows.data(), rows.size() * sizeof(int64_t), 0x5bd1e995)};
    return nb::bytes(reinterpret_cast<const char *>(key), sizeof key);
}

// The tree's values of the row sets it searched, by rows_key: a child's own
// score is the difference on rows that its parent's search scored already.
constexpr const char *kKept = "_fairness_of_rows";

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
        PyObject *found = PyDict_GetItemWithError(kept.ptr(), rows_key(set).ptr());  // borrowed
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
    const long long m = min_samples_of(self);
    std::vector<std::optional<std::vector<Candidate>>> columns;
    for (nb::handle item : asked) {
        nb::object values = item[1], candidates = item[2];
        const bool continuous = nb::cast<std::string>(ql::to_str(item[3])) == "<=";
        Sides s = sweep_sides(values, candidates, continuous);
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
                if (used[g / 2]) c.job[g] = jobs.add(std::move(sets[g]));
        }
        columns.emplace_back(std::move(cands));
    }
    score_jobs(jobs, table, pred);
    std::vector<int64_t> rows = node_rows(anode);
    if (rows.size() == table.rows) {
        nb::object kept = nb::steal(PyObject_GetAttrString(self.ptr(), kKept));
        if (!kept.is_valid()) {
            PyErr_Clear();
            kept = nb::dict();
            self.attr(kKept) = kept;
        }
        for (const FairnessJob &job : jobs.jobs) {
            std::vector<int64_t> set(job.rows.size());
            for (size_t i = 0; i < set.size(); ++i) set[i] = rows[size_t(job.rows[i])];
            kept[rows_key(set)] = nb::float_(job.value);
        }
    }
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
