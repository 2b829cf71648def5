// quor_lumbrel.core.algorithms.drift_decision_tree: the drift tree over two
// data frames. A segment is one condition evaluated on the base rows and on
// the comparison rows; its score is a drift measure of one column between
// the two. The measure is any callable; the library's own ones score all
// candidates of a column natively.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "quor_lumbrel/core/measures/kernels.h"
#include "ql/checked.h"
#include "quor_lumbrel/core/measures/two_sample_ks.h"
#include "ql/module.h"
#include "ql/state.h"

#include <atomic>
#include <thread>

namespace {
namespace nb = nanobind;
using namespace quor::trees;

constexpr const char *kAbstract = "quor_lumbrel.core.algorithms.abstract_decision_tree";

struct State {
    ql::Ref QuorBaseDecisionTree{"QuorBaseDecisionTree", kAbstract, "QuorBaseDecisionTree"};
    ql::Ref BaseDecisionTree{"BaseDecisionTree", kAbstract, "BaseDecisionTree"};
    ql::Ref get_calculation_handler{"get_calculation_handler", "quor_lumbrel.core.calculation_handlers",
                                    "get_calculation_handler"};
    // The library's measures with a native path, told apart by identity.
    ql::Ref psi{"psi", "quor_lumbrel.core.measures", "psi"};
    ql::Ref jensen_shannon{"jensen_shannon", "quor_lumbrel.core.measures", "jensen_shannon"};
    ql::Ref kolmogorov_smirnov{"kolmogorov_smirnov", "quor_lumbrel.core.measures", "kolmogorov_smirnov"};
    // The class this module made, set once by the module body: super() in its
    // methods binds to it as Python's __class__ cell would.
    nb::handle cls;
};
ql::ModuleState<State> S("quor_lumbrel.core.algorithms.drift_decision_tree");

bool bins_are_categories(nb::handle self) {
    nb::dict kwargs = ql::checked<nb::dict>(self.attr("kwargs"), "kwargs");
    return kwargs.contains("is_categorical") && ql::truth(kwargs["is_categorical"]);
}

void init(nb::handle self, nb::object x, nb::object y, nb::object score_feature, nb::object measure,
          nb::object continuous, nb::object categorical, nb::object maximize, nb::object threshold,
          nb::object min_samples, nb::object max_depth, nb::object find_most_granular, nb::object split_on_features,
          nb::kwargs kwargs) {
    init_base(S.cls, self,
              scored_frame_kwargs(x, y, continuous, categorical, threshold, min_samples, max_depth, maximize,
                                  find_most_granular, split_on_features),
              kwargs, false);
    self.attr("score_feature") = score_feature;
    self.attr("measure") = measure;
    self.attr("disjoint_mask") = true;
    keep_kwargs(self, kwargs);
}

bool is_split_feature(nb::handle self, nb::handle acolumn) {
    if (!ql::truth(super_attr(S.cls, self, "is_split_feature")(acolumn))) return false;
    return !compare(acolumn, self.attr("score_feature"), Py_EQ);
}

nb::object measured(nb::handle self, nb::handle first, nb::handle second) {
    nb::dict kwargs = ql::checked<nb::dict>(self.attr("kwargs"), "kwargs");
    return value_of(self.attr("measure")(first, second, **kwargs));
}

nb::object native_node_score(nb::handle self, nb::handle anode, nb::handle xs, nb::handle ys);

nb::object calculate_score(nb::handle self, nb::handle anode) {
    nb::object feature = self.attr("score_feature");
    nb::object xs = self.attr("get_x_masked_feature")(anode, feature), ys = self.attr("get_y_masked_feature")(anode, feature);
    nb::object native = native_node_score(self, anode, xs, ys);
    return native.is_valid() ? native : measured(self, xs, ys);
}

nb::object score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value, nb::handle split_symbol) {
    nb::object feature = self.attr("score_feature");
    nb::object xs = self.attr("get_x_masked_feature")(anode, feature);
    nb::object ys = self.attr("get_y_masked_feature")(anode, feature);
    nb::object xsplit = self.attr("get_x_masked_feature")(anode, split_feature);
    nb::object ysplit = self.attr("get_y_masked_feature")(anode, split_feature);
    nb::object x_lhs = np().attr("asarray")(split_function(xsplit, split_value), nb::arg("dtype") = ql::builtin("bool"));
    nb::object x_rhs = right_flags(xsplit, x_lhs, split_symbol);
    nb::object y_lhs = np().attr("asarray")(split_function(ysplit, split_value), nb::arg("dtype") = ql::builtin("bool"));
    nb::object y_rhs = right_flags(ysplit, y_lhs, split_symbol);
    const long long nl = count_true(x_lhs), nr = count_true(x_rhs);
    if (nl < 2 || nr < 2) return nb::none();
    nb::object left = measured(self, ys[y_lhs], xs[x_lhs]);
    nb::object right = measured(self, ys[y_rhs], xs[x_rhs]);
    log_split_scores(self, feature, split_feature, split_symbol, split_value, nl, nr, left, right, " members not ");
    return choose_side(left, right, nl, nr, min_samples_of(self), ql::truth(self.attr("maximize")));
}

// ---- native sweeps ------------------------------------------------------------------------------
//
// The library's own psi, jensen_shannon and kolmogorov_smirnov score every
// candidate of a column in one pass instead of one measure call per side.
// With fixed bins (given breakpoints, or categories) every side is a
// histogram: per-bucket bin counts of the base rows and of the comparison
// rows, summed, give both sides of every candidate, and psi and the
// Jensen-Shannon distance are the measures' own arithmetic on the shares.
// Kolmogorov-Smirnov takes its statistic from one sort of the node's values
// and cumulative counts per side, and its p-value from SciPy's own p-value
// function, called once for all candidates of the column: the values are
// those the measure reports. Any other measure is called per side.


enum class Native { None, Psi, Js, Ks };

Native native_measure(nb::handle self) {
    nb::object m = self.attr("measure");
    if (m.is(S.psi())) return Native::Psi;
    if (m.is(S.jensen_shannon())) return Native::Js;
    if (m.is(S.kolmogorov_smirnov())) return Native::Ks;
    return Native::None;
}

// Codes of two object columns whose cells are all texts, in order of first
// appearance over both, with the texts in code order; false for any other
// columns. Hashing the texts is much cheaper than sorting them.
bool text_codes(nb::handle xs, nb::handle ys, std::vector<int32_t> &cx, std::vector<int32_t> &cy,
                std::vector<nb::object> &levels) {
    nb::dict index;
    for (int side = 0; side < 2; ++side) {
        nb::object arr = np().attr("asarray")(side == 0 ? xs : ys);
        if (nb::cast<std::string>(arr.attr("dtype").attr("kind")) != "O" || ql::as_integer<int>(arr.attr("ndim")) != 1)
            return false;
        nb::object cells = nb::steal(PySequence_Fast(arr.attr("tolist")().ptr(), "a column"));
        if (!cells.is_valid()) throw nb::python_error();
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(cells.ptr());
        PyObject **item = PySequence_Fast_ITEMS(cells.ptr());
        auto &out = side == 0 ? cx : cy;
        out.resize(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!PyUnicode_CheckExact(item[i])) return false;
            PyObject *at = PyDict_GetItemWithError(index.ptr(), item[i]);
            if (at) {
                out[size_t(i)] = int32_t(PyLong_AsLong(at));
                continue;
            }
            if (PyErr_Occurred()) throw nb::python_error();
            out[size_t(i)] = int32_t(levels.size());
            index[nb::handle(item[i])] = nb::int_(levels.size());
            levels.push_back(nb::borrow(item[i]));
        }
    }
    return true;
}

// Bin of each value: np.histogram's (last bin closed; outside the edges or
// missing: -1), or the category's code.
bool bins_of(nb::handle self, nb::handle xs, nb::handle ys, std::vector<int32_t> &bx, std::vector<int32_t> &by,
             size_t &bins) {
    if (bins_are_categories(self)) {
        std::vector<nb::object> levels;
        if (text_codes(xs, ys, bx, by, levels)) {
            bins = levels.size();
            return true;
        }
        bx.clear(), by.clear();
        nb::object both = np().attr("concatenate")(nb::make_tuple(xs, ys));
        nb::object parts = np().attr("unique")(both, nb::arg("return_inverse") = true);
        std::vector<double> codes;
        if (!as_doubles(parts[1], codes)) return false;
        bins = size_t(PyObject_Length(parts[0].ptr()));
        const size_t nx = size_t(PyObject_Length(xs.ptr()));
        for (size_t i = 0; i < codes.size(); ++i) (i < nx ? bx : by).push_back(int32_t(codes[i]));
        return true;
    }
    nb::dict kwargs = ql::checked<nb::dict>(self.attr("kwargs"), "kwargs");
    if (!kwargs.contains("breakpoints") || kwargs["breakpoints"].is_none()) return false;
    std::vector<double> edges, x, y;
    if (!as_doubles(kwargs["breakpoints"], edges) || edges.size() < 2 || !read_numbers(xs, x, false) ||
        !read_numbers(ys, y, false))
        return false;
    for (size_t i = 1; i < edges.size(); ++i)
        if (!(edges[i - 1] < edges[i])) return false;
    bins = edges.size() - 1;
    auto bin = [&](double v) -> int32_t {
        if (std::isnan(v) || v < edges.front() || v > edges.back()) return -1;
        if (v == edges.back()) return int32_t(bins - 1);
        return int32_t(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin() - 1);
    };
    for (double v : x) bx.push_back(bin(v));
    for (double v : y) by.push_back(bin(v));
    return true;
}

// Bin counts and row counts of every candidate's two sides for one row set.
struct BinSides {
    std::vector<std::vector<double>> left, right;  // per candidate: bins counts then the row count
};

BinSides bin_sides(const Sides &s, const std::vector<int32_t> &bin, size_t bins) {
    const size_t width = bins + 1, nb_ = s.candidates + 1;
    std::vector<std::vector<double>> acc(nb_ + 1, std::vector<double>(width, 0.0));
    for (size_t r = 0; r < s.bucket.size(); ++r) {
        auto &a = acc[s.bucket[r] < 0 ? nb_ : size_t(s.bucket[r])];
        if (bin[r] >= 0) a[size_t(bin[r])] += 1;
        a[bins] += 1;
    }
    std::vector<double> total(width, 0.0), present, below(width, 0.0);
    for (auto &a : acc)
        for (size_t k = 0; k < width; ++k) total[k] += a[k];
    present = total;
    for (size_t k = 0; k < width; ++k) present[k] -= acc[nb_][k];
    BinSides out;
    for (size_t i = 0; i < s.candidates; ++i) {
        std::vector<double> l(width), r(width);
        if (s.continuous) {
            for (size_t k = 0; k < width; ++k) below[k] += acc[i][k];
            l = below;
            for (size_t k = 0; k < width; ++k) r[k] = present[k] - l[k];
        } else {
            l = acc[i];
            for (size_t k = 0; k < width; ++k) r[k] = total[k] - l[k];
        }
        out.left.push_back(std::move(l));
        out.right.push_back(std::move(r));
    }
    return out;
}

// The measure of two histograms (expected first), none when either side has
// no rows, as the measure answers an empty sample. The shares are the
// histogram calculator's: bin count over the side's rows.
nb::object binned_score(Native kind, const std::vector<double> &e, const std::vector<double> &a, size_t bins,
                        bool categories) {
    if (e[bins] == 0 || a[bins] == 0) return nb::none();
    std::vector<double> pe, pa;
    for (size_t k = 0; k < bins; ++k) {
        if (categories && e[k] == 0 && a[k] == 0) continue;  // a category neither side holds is no bin
        pe.push_back(e[k] / e[bins]);
        pa.push_back(a[k] / a[bins]);
    }
    if (kind == Native::Js) return nb::float_(ql_measures::js_of_shares(pe.data(), pa.data(), pe.size()));
    double total = 0;
    for (size_t k = 0; k < pe.size(); ++k) total += ql_measures::psi_term(pe[k], pa[k]);
    return nb::float_(total);
}

// The node's values as the measure's Kolmogorov-Smirnov test orders them:
// numbers (None and NaN are missing values, which the test leaves out),
// or, when every cell is a text and none reads as a number, each text's rank
// among the sorted texts. Anything else: false, and the measure is called.
bool ks_values(nb::handle xs, nb::handle ys, std::vector<double> &vx, std::vector<double> &vy) {
    auto plain = [](nb::handle arr, std::vector<double> &out) {
        nb::object dtype = np().attr("asarray")(arr).attr("dtype");
        const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
        if (kind == "f" && ql::as_integer<int>(dtype.attr("itemsize")) != 8) return false;  // SciPy keeps narrow floats
        if (kind == "O") return read_numbers(arr, out, true);
        return as_doubles(arr, out);
    };
    if (plain(xs, vx) && plain(ys, vy)) return true;
    std::vector<int32_t> cx, cy;
    std::vector<nb::object> levels;
    if (!text_codes(xs, ys, cx, cy, levels)) return false;
    for (const nb::object &level : levels) {
        PyObject *number = PyFloat_FromString(level.ptr());
        if (number) {
            Py_DECREF(number);
            return false;  // the measure would read the texts as numbers
        }
        PyErr_Clear();
    }
    std::vector<size_t> by_text(levels.size());
    std::iota(by_text.begin(), by_text.end(), size_t(0));
    std::sort(by_text.begin(), by_text.end(), [&](size_t a, size_t b) {
        int lt = PyObject_RichCompareBool(levels[a].ptr(), levels[b].ptr(), Py_LT);
        if (lt < 0) throw nb::python_error();
        return lt == 1;
    });
    std::vector<double> rank(levels.size());
    for (size_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = double(r);
    vx.resize(cx.size()), vy.resize(cy.size());
    for (size_t i = 0; i < cx.size(); ++i) vx[i] = rank[size_t(cx[i])];
    for (size_t i = 0; i < cy.size(); ++i) vy[i] = rank[size_t(cy[i])];
    return true;
}

// What a node's scoring reads of its score column, kept for the next split
// column of the same node: the Kolmogorov-Smirnov values with their order,
// or the bin of every row.
struct NodeData {
    nb::object node;
    size_t nx = 0, ny = 0;
    bool ks = false, ok = false;
    std::vector<double> vx, vy;
    std::vector<uint32_t> order;  // present values of both row sets, ascending (comparison rows after nx)
    std::vector<uint8_t> last;    // per position in order: the last of a run of equal values
    std::vector<uint8_t> comparison;  // per position in order: a comparison row
    std::vector<int32_t> bx, by;
    size_t bins = 0;
};

// The data of `anode` in `self`, made by `fill` unless they are the last
// ones made. The node is held, so no other node can take its identity.
template <typename Fill>
NodeData &node_data(nb::handle self, nb::handle anode, bool ks, size_t nx, size_t ny, Fill &&fill) {
    static NodeData *data = new NodeData();
    static PyObject *tree = nullptr;
    if (tree != self.ptr() || !data->node.is_valid() || !data->node.is(anode) || data->ks != ks || data->nx != nx ||
        data->ny != ny) {
        *data = NodeData();
        tree = self.ptr();
        data->node = nb::borrow(anode);
        data->ks = ks, data->nx = nx, data->ny = ny;
        data->ok = fill(*data);
    }
    return *data;
}


// ---- lower bounds of the Kolmogorov-Smirnov p-value ----
//
// A search for the smallest p-value needs SciPy's p-value only for the
// candidates that can still win. Each bound below is a probability of an
// event that implies the test's event, so it never exceeds the p-value;
// candidates whose bound lies above the best p-value found are passed over.

double log_choose(double a, double b) { return std::lgamma(a + 1) - std::lgamma(b + 1) - std::lgamma(a - b + 1); }

// log of the sum of a run of terms: the first (log_first, at index k), then
// each the last times ratio(j) for j = k, k + step, ... up to `last`; a
// partial sum, stopped once the terms no longer count.
template <typename Ratio>
double log_tail(double log_first, long long k, long long last, long long step, Ratio &&ratio) {
    double sum = 1.0, term = 1.0;
    for (long long j = k; j != last; j += step) {
        term *= ratio(j);
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return log_first + std::log(sum);
}

double log_add(double a, double b) {
    if (a < b) std::swap(a, b);
    return a == -INFINITY ? a : a + std::log1p(std::exp(b - a));
}

// One sample of N: where the true distribution is u = k/N - d, a count of at
// least k puts the empirical one d above it, and a count below N(u - d) puts
// it d below. The two events are disjoint, so the sum of the binomial tails
// is a lower bound of P(D_N >= d).
double log_bound_one_sample(double d, double N) {
    if (!(N >= 1)) return -INFINITY;
    const double lo = std::floor(N * d) + 1, hi = N;
    if (lo > hi) return -INFINITY;
    double best = -INFINITY;
    auto at = [&](double k) {
        if (k < lo || k > hi) return;
        const double u = k / N - d;
        if (!(u > 0 && u < 1)) return;
        const double lu = std::log(u), lv = std::log1p(-u), odds = u / (1 - u);
        auto log_pmf = [&](double j) { return log_choose(N, j) + j * lu + (N - j) * lv; };
        double both = log_tail(log_pmf(k), (long long)k, (long long)N, 1,
                               [&](long long j) { return (N - double(j)) / double(j + 1) * odds; });
        const double below = std::ceil(N * (u - d)) - 1;  // counts strictly below N(u - d)
        if (below >= 0)
            both = log_add(both, log_tail(log_pmf(below), (long long)below, 0, -1,
                                          [&](long long j) { return double(j) / (N - double(j) + 1) / odds; }));
        best = std::max(best, both);
    };
    for (int j = 0; j < 16; ++j) at(std::floor(lo + (hi - lo) * j / 15.0));
    const double peak = std::nearbyint(N * (1 + d) / 2);
    for (int j = -2; j <= 2; ++j) at(peak + j);
    return best;
}

// Two samples of n1 and n2 (the orderings equally likely): among the first s
// values, x of the first sample with x * (n1 + n2) >= h * g + s * n1 puts its
// empirical distribution h/lcm above the other's, and x * (n1 + n2) <=
// s * n1 - h * g puts it as far below. The hypergeometric tails of the two
// disjoint events at one s sum to a lower bound of the test's p-value.
double log_bound_two_samples(long long h, long long g, long long n1, long long n2) {
    double best = -INFINITY;
    const long long total = n1 + n2, a = n1, b = n2;
    for (int j = 1; j < 16; ++j) {
        const long long s = total * j / 16, least = std::max(0LL, s - b), most = std::min(a, s);
        auto log_pmf = [&](long long x) {
            return log_choose(double(a), double(x)) + log_choose(double(b), double(s - x)) - log_choose(double(total), double(s));
        };
        double both = -INFINITY;
        const long long x0 = (h * g + s * a + total - 1) / total;
        if (x0 >= least && x0 <= most)
            both = log_tail(log_pmf(x0), x0, most, 1, [&](long long x) {
                return double(a - x) * double(s - x) / (double(x + 1) * double(b - s + x + 1));
            });
        const long long room = s * a - h * g;
        if (room >= 0) {
            const long long x1 = room / total;
            if (x1 >= least && x1 <= most)
                both = log_add(both, log_tail(log_pmf(x1), x1, least, -1, [&](long long x) {
                                   return double(x) * double(b - s + x) / (double(a - x + 1) * double(s - x + 1));
                               }));
        }
        best = std::max(best, both);
    }
    return best;
}

// A lower bound of log(SciPy's two-sided p-value) for a statistic d: for
// samples of at most 10000 the exact distribution (of d rounded to the
// lattice) or, when that fails, the one-sample distribution of the
// effective size that SciPy falls back on; otherwise the latter.
double log_p_bound(double d, long long n1, long long n2) {
    const double m = double(std::max(n1, n2)), n = double(std::min(n1, n2));
    const double N = std::nearbyint(m * n / (m + n));
    if (std::max(n1, n2) > 10000) return log_bound_one_sample(d, N);
    const long long g = std::gcd(n1, n2), lcm = (n1 / g) * n2;
    const long long h = (long long)std::nearbyint(d * double(lcm));
    if (h == 0) return 0.0;  // SciPy's p-value is then 1
    const double rounded = double(h) / double(lcm);
    return std::min(log_bound_one_sample(rounded, N), log_bound_two_samples(h, g, n1, n2));
}

// The exact p-values of a batch of sides, as SciPy's automatic mode computes
// them for samples of at most 10000 values: the lattice-path count per side,
// the batch spread over a few threads without the GIL (each count is a long
// serial recurrence, and the search needs many). Nothing for a side SciPy
// must settle.
struct ExactJob {
    double d;
    int64_t n1, n2;
    double stop_log = INFINITY;  // a count may stop once it shows the p-value above exp(stop_log)
    std::optional<double> p;     // +inf: stopped so
};

size_t exact_lanes() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::clamp<size_t>(hw ? hw / 2 : 1, 1, 4);
}

void exact_p_values(std::vector<ExactJob> &jobs, size_t lanes) {
    nb::gil_scoped_release nogil;
    auto run = [&](size_t j) {
        ExactJob &job = jobs[j];
        if (std::max(job.n1, job.n2) > 10000 || job.n1 <= 0 || job.n2 <= 0) return;
        try {
            job.p = ql_measures::ks_exact_p(job.d, job.n1, job.n2, job.stop_log);
        } catch (...) {
            job.p.reset();  // out of memory: SciPy settles it
        }
    };
    if (jobs.size() < 2 || lanes < 2) {
        for (size_t j = 0; j < jobs.size(); ++j) run(j);
        return;
    }
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t j; (j = next.fetch_add(1)) < jobs.size();) run(j);
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t < std::min(lanes, jobs.size()); ++t) threads.emplace_back(worker);
    worker();
    for (auto &t : threads) t.join();
}

// SciPy's p-value function of the two-sample test, unless a calculation
// handler stands in for the test on arrays (then the measure is called).
nb::handle ks_probability() {
    static nb::handle probability = [] {
        nb::object f = nb::steal(PyObject_GetAttrString(ql::imp("scipy.stats._stats_py").ptr(), "_ks_2samp_prob"));
        if (!f.is_valid()) PyErr_Clear();
        return f.is_valid() ? f.release() : nb::handle();
    }();
    nb::object ndarray = np().attr("ndarray");
    if (!S.get_calculation_handler()("ks_2samp", ndarray).is_none())
        return nb::handle();
    return probability;
}

bool fill_ks(NodeData &n, nb::handle xs, nb::handle ys) {
    const size_t nx = n.nx, ny = n.ny;
    if (!ks_values(xs, ys, n.vx, n.vy) || n.vx.size() != nx || n.vy.size() != ny) return false;
    for (size_t r = 0; r < nx; ++r)
        if (!std::isnan(n.vx[r])) n.order.push_back(uint32_t(r));
    for (size_t r = 0; r < ny; ++r)
        if (!std::isnan(n.vy[r])) n.order.push_back(uint32_t(nx + r));
    auto value = [&](uint32_t p) { return p < nx ? n.vx[p] : n.vy[p - nx]; };
    std::sort(n.order.begin(), n.order.end(), [&](uint32_t a, uint32_t b) { return value(a) < value(b); });
    n.last.resize(n.order.size());
    n.comparison.resize(n.order.size());
    for (size_t k = 0; k < n.order.size(); ++k) {
        n.last[k] = k + 1 == n.order.size() || value(n.order[k]) != value(n.order[k + 1]);
        n.comparison[k] = n.order[k] >= nx;
    }
    return true;
}

// The statistic as SciPy forms it over the rows `in` takes: both empirical
// distributions at every value, k/n as k * (1/n) (NumPy's linspace), the
// larger of the two one-sided differences. n1 counts the comparison rows.
template <typename In>
double ks_statistic(const NodeData &data, long long n1, long long n2, In &&in) {
    const double s1 = 1.0 / double(n1), s2 = 1.0 / double(n2);
    long long c1 = 0, c2 = 0;
    double hi = -INFINITY, lo = INFINITY;
    const uint8_t *comparison = data.comparison.data(), *last = data.last.data();
    for (size_t k = 0, n = data.order.size(); k < n; ++k) {
        const long long take = in(k);
        c1 += take & comparison[k];
        c2 += take & (1 - comparison[k]);
        if (!last[k]) continue;
        const double diff = (c1 == n1 ? 1.0 : double(c1) * s1) - (c2 == n2 ? 1.0 : double(c2) * s2);
        hi = std::max(hi, diff);
        lo = std::min(lo, diff);
    }
    const double minus = std::clamp(-lo, 0.0, 1.0);
    return minus > hi ? minus : hi;
}

// The statistics of two disjoint row sets at once: side_of(k) is 1 or 2 for
// a row of the first or second set, 0 for neither.
template <typename SideOf>
std::array<double, 2> ks_two_sides(const NodeData &data, const std::array<long long, 2> &n1,
                                   const std::array<long long, 2> &n2, SideOf &&side_of) {
    // Counts kept in registers, without branches on the row's set.
    long long l1 = 0, l2 = 0, r1 = 0, r2 = 0;  // comparison and base rows of each set so far
    const double a1 = n1[0] > 0 ? 1.0 / double(n1[0]) : 0.0, a2 = n2[0] > 0 ? 1.0 / double(n2[0]) : 0.0;
    const double b1 = n1[1] > 0 ? 1.0 / double(n1[1]) : 0.0, b2 = n2[1] > 0 ? 1.0 / double(n2[1]) : 0.0;
    double hi[2] = {-INFINITY, -INFINITY}, lo[2] = {INFINITY, INFINITY};
    const uint8_t *comparison = data.comparison.data(), *last = data.last.data();
    for (size_t k = 0, n = data.order.size(); k < n; ++k) {
        const int set = side_of(k);
        const long long c = comparison[k], l = set == 1, r = set == 2;
        l1 += l & c, l2 += l & (1 - c), r1 += r & c, r2 += r & (1 - c);
        if (!last[k]) continue;
        const double dl = (l1 == n1[0] ? 1.0 : double(l1) * a1) - (l2 == n2[0] ? 1.0 : double(l2) * a2);
        const double dr = (r1 == n1[1] ? 1.0 : double(r1) * b1) - (r2 == n2[1] ? 1.0 : double(r2) * b2);
        hi[0] = std::max(hi[0], dl), lo[0] = std::min(lo[0], dl);
        hi[1] = std::max(hi[1], dr), lo[1] = std::min(lo[1], dr);
    }
    std::array<double, 2> out;
    for (int j = 0; j < 2; ++j) {
        const double minus = std::clamp(-lo[j], 0.0, 1.0);
        out[j] = minus > hi[j] ? minus : hi[j];
    }
    return out;
}

bool fill_bins(nb::handle self, NodeData &n, nb::handle xs, nb::handle ys) {
    try {
        return bins_of(self, xs, ys, n.bx, n.by, n.bins) && n.bx.size() == n.nx && n.by.size() == n.ny;
    } catch (nb::python_error &) {
        return false;  // values NumPy cannot order: the measure per side
    }
}

// A candidate's side in the KS search: the index of its statistic, or one of
// these (a side that does not count; a side with no values present).
constexpr long long kNone = -1, kNan = -2;

// The p-values of the scored sides, computed as the search asks for them.
struct KsPValues {
    const std::vector<double> &d;
    const std::vector<int64_t> &n1s, &n2s;
    nb::handle probability;
    nb::object nan = np().attr("float64")(std::nan(""));
    nb::handle float64 = np().attr("float64");
    std::vector<nb::object> pvalue = std::vector<nb::object>(d.size());  // SciPy's p-value per scored side, once asked for
    // Sides whose count stopped on showing the p-value above the limit it was
    // asked with. Limits only fall as the search goes on (the best value only
    // falls), so such a side stays above every later limit.
    std::vector<uint8_t> above = std::vector<uint8_t>(d.size());
    // The sides the search may ask for next, in its order: computed along
    // with the one asked for, on the other threads.
    std::vector<size_t> ahead;
    size_t ahead_at = 0;
    const size_t lanes = exact_lanes();

    // `stop_log` limits the sides asked for, `ahead_log` those computed ahead
    // (the limit of the best value so far: no later limit is higher).
    void ask(const std::vector<size_t> &asked, double stop_log = INFINITY, double ahead_log = INFINITY);
    nb::object score(long long at) const {
        if (at == kNone) return nb::none();
        if (at == kNan) return nan;
        return pvalue[size_t(at)];
    }
};

void KsPValues::ask(const std::vector<size_t> &asked, double stop_log, double ahead_log) {
    auto open = [&](size_t k) { return !pvalue[k].is_valid() && !above[k]; };
    std::vector<size_t> sides;
    for (size_t k : asked)
        if (open(k)) sides.push_back(k);
    if (sides.empty()) return;
    const size_t asked_now = sides.size();
    // Before any value is known a count ahead would have no limit to stop at,
    // and would most often run in full for a side that loses.
    while (ahead_log < INFINITY && sides.size() < lanes && ahead_at < ahead.size()) {
        const size_t k = ahead[ahead_at++];
        if (open(k) && std::find(sides.begin(), sides.end(), k) == sides.end()) sides.push_back(k);
    }
    std::vector<ExactJob> jobs;
    for (size_t j = 0; j < sides.size(); ++j)
        jobs.push_back({d[sides[j]], n1s[sides[j]], n2s[sides[j]], j < asked_now ? stop_log : ahead_log});
    exact_p_values(jobs, lanes);
    // SciPy for what the exact count does not settle (large samples, or
    // a count that leaves [0, 1], where SciPy falls back and warns).
    std::vector<size_t> rest;
    for (size_t j = 0; j < sides.size(); ++j) {
        if (jobs[j].p && *jobs[j].p == INFINITY) above[sides[j]] = 1;
        else if (jobs[j].p) pvalue[sides[j]] = float64(*jobs[j].p);
        else rest.push_back(sides[j]);
    }
    if (rest.empty()) return;
    std::vector<double> dd;
    std::vector<int64_t> a, b;
    for (size_t k : rest) dd.push_back(d[k]), a.push_back(n1s[k]), b.push_back(n2s[k]);
    nb::object p = probability(ql::to_numpy(std::move(dd)), ql::to_numpy(std::move(a)), ql::to_numpy(std::move(b)),
                               "auto", 10000, "two-sided");
    for (size_t j = 0; j < rest.size(); ++j) pvalue[rest[j]] = p[nb::int_(j)];
}

// Smallest p-value first (a minimising search with the default
// comparison): only the candidates whose bound can still reach the best
// value are scored; the others stay null (passed over).
void ks_smallest_first(KsPValues &pv, const BinSides &cx, const std::vector<std::array<long long, 2>> &slot,
                       const std::vector<size_t> &scored, long long m, std::vector<nb::object> &result) {
    const std::vector<double> &d = pv.d;
    const std::vector<int64_t> &n1s = pv.n1s, &n2s = pv.n2s;
    std::vector<nb::object> &pvalue = pv.pvalue;
    std::vector<uint8_t> &above = pv.above;
    std::vector<size_t> &ahead = pv.ahead;
    const nb::object &nan = pv.nan;
    const size_t candidates = result.size();
    auto ask = [&](const std::vector<size_t> &asked, double stop_log, double ahead_log) {
        pv.ask(asked, stop_log, ahead_log);
    };
    auto score = [&](long long at) { return pv.score(at); };
    // Smallest p-value first: candidates in the order of their bounds,
    // until a bound exceeds the best value found (or, that being 0,
    // until no p-value could underflow to 0 as well). Of a candidate
    // whose two sides count, the side with the smaller bound is asked
    // first, and the other only when it could still be smaller than
    // both the first and the best.
    auto limit_of = [](double v) { return v > 0 ? std::log(v) + 1e-6 * (1 + std::fabs(std::log(v))) : -700.0; };
    std::vector<double> side_bound(d.size());
    for (size_t k = 0; k < d.size(); ++k) side_bound[k] = log_p_bound(d[k], n1s[k], n2s[k]);
    // A candidate without a p-value to ask for is NaN (its counting side,
    // or a left side that counts with the right): first, and cheap.
    std::vector<double> bound(candidates, -INFINITY);
    for (size_t i : scored) {
        const auto [l, r] = slot[i];
        if (l == kNan && r != kNone) continue;
        double b = INFINITY;
        for (long long at : {l, r})
            if (at >= 0) b = std::min(b, side_bound[size_t(at)]);
        if (b != INFINITY) bound[i] = b;
    }
    std::vector<size_t> queue(scored);
    std::stable_sort(queue.begin(), queue.end(), [&](size_t a, size_t b) { return bound[a] < bound[b]; });
    for (size_t i : queue) {
        const auto [l, r] = slot[i];
        if (l == kNan && r != kNone) continue;
        if (l >= 0 && r >= 0) {
            const bool left_first = side_bound[size_t(l)] <= side_bound[size_t(r)];
            ahead.push_back(size_t(left_first ? l : r));
            ahead.push_back(size_t(left_first ? r : l));
        } else if (l >= 0 || r >= 0) {
            ahead.push_back(size_t(l >= 0 ? l : r));
        }
    }
    // A count asked with a limit may stop once it shows its p-value above
    // it (`above`): such a side cannot give the best value, nor tie it.
    double best = NAN;
    auto best_log = [&] { return std::isnan(best) ? INFINITY : limit_of(best); };
    for (size_t i : queue) {
        if (!std::isnan(best) && bound[i] > limit_of(best)) break;
        const auto [l, r] = slot[i];
        const long long nl = (long long)cx.left[i][1], nr = (long long)cx.right[i][1];
        nb::object res;
        if (l == kNan && r != kNone) {
            res = nan;
        } else if (l >= 0 && r >= 0) {
            const long long first = side_bound[size_t(l)] <= side_bound[size_t(r)] ? l : r, second = l + r - first;
            ask({size_t(first)}, best_log(), best_log());
            if (above[size_t(first)]) {
                // The first side exceeds the best: the candidate's score (the
                // smaller side) can reach the best only through the second.
                if (side_bound[size_t(second)] > best_log()) continue;
                ask({size_t(second)}, best_log(), best_log());
                if (above[size_t(second)]) continue;
                // A NaN left side is kept over any right one (see choose_side).
                const double ps = ql::to_double(pvalue[size_t(second)]);
                if (!(ps <= best) && !(std::isnan(ps) && second == l)) continue;
                res = pvalue[size_t(second)];
            } else {
                const double pf = ql::to_double(pvalue[size_t(first)]);
                const double cap = std::isnan(best) ? pf : std::min(pf, best);
                if (std::isnan(cap) || side_bound[size_t(second)] <= limit_of(cap)) {
                    ask({size_t(second)}, std::isnan(cap) ? INFINITY : limit_of(cap), best_log());
                    if (!above[size_t(second)]) res = choose_side(score(l), score(r), nl, nr, m, false);
                    else if (!(pf > best)) res = pvalue[size_t(first)];  // the second exceeds the first
                    // else both sides exceed the best: passed over
                } else if (side_bound[size_t(second)] > limit_of(pf)) {
                    res = pvalue[size_t(first)];  // the other side is larger: the first is the score
                }  // else both sides exceed the best: passed over
            }
        } else {
            const long long k = l >= 0 ? l : r;
            if (k >= 0) {
                if (!std::isnan(best) && side_bound[size_t(k)] > limit_of(best)) continue;
                ask({size_t(k)}, best_log(), best_log());
                if (above[size_t(k)]) continue;  // exceeds the best: passed over
            }
            res = choose_side(score(l), score(r), nl, nr, m, false);
        }
        if (!res.is_valid()) continue;
        const double v = ql::to_double(res);
        if (!std::isnan(v) && !(v >= best)) best = v;
        result[i] = res;
    }
}

nb::object ks_scores(nb::handle self, nb::handle anode, nb::handle xs, nb::handle ys, const Sides &sx,
                     const Sides &sy) {
    nb::handle probability = ks_probability();
    if (!probability.is_valid()) return nb::none();
    const size_t nx = sx.bucket.size(), ny = sy.bucket.size();
    NodeData &data = node_data(self, anode, true, nx, ny, [&](NodeData &n) { return fill_ks(n, xs, ys); });
    if (!data.ok) return nb::none();
    const std::vector<double> &vx = data.vx, &vy = data.vy;
    // Row counts and missing values of every side: the test takes the values
    // present, as the measure does; a side without any is NaN.
    std::vector<int32_t> fx(nx), fy(ny);
    for (size_t r = 0; r < nx; ++r) fx[r] = std::isnan(vx[r]) ? 0 : -1;
    for (size_t r = 0; r < ny; ++r) fy[r] = std::isnan(vy[r]) ? 0 : -1;
    BinSides cx = bin_sides(sx, fx, 1), cy = bin_sides(sy, fy, 1);
    const size_t n = data.order.size();
    std::vector<int32_t> bucket(n);
    for (size_t k = 0; k < n; ++k) {
        const uint32_t p = data.order[k];
        bucket[k] = p < nx ? sx.bucket[p] : sy.bucket[p - nx];
    }
    // The statistic as SciPy forms it: both empirical distributions at every
    // value, k/n as k * (1/n) (NumPy's linspace), the larger of the two
    // one-sided differences.
    // Both sides' statistics in one pass over the node's order.
    auto statistics = [&](size_t i, const std::array<long long, 2> &n1, const std::array<long long, 2> &n2) {
        const int32_t at = int32_t(i);
        const int32_t *b = bucket.data();
        if (sx.continuous)
            return ks_two_sides(data, n1, n2, [&](size_t k) { return b[k] < 0 ? 0 : b[k] <= at ? 1 : 2; });
        return ks_two_sides(data, n1, n2, [&](size_t k) { return b[k] == at ? 1 : 2; });
    };
    const long long m = min_samples_of(self);
    const bool larger = ql::truth(self.attr("maximize"));
    std::vector<std::array<long long, 2>> slot(sx.candidates, {kNone, kNone});
    std::vector<double> d;
    std::vector<int64_t> n1s, n2s;
    for (size_t i = 0; i < sx.candidates; ++i) {
        const long long nl = (long long)cx.left[i][1], nr = (long long)cx.right[i][1];
        if (nl < 2 || nr < 2) continue;
        const bool both = (nl >= m && nr >= m) || (nl < m && nr < m);
        std::array<long long, 2> n1{}, n2{};
        bool any = false;
        for (int side = 0; side < 2; ++side) {
            if (!(both || (side == 0) == (nl >= m))) continue;  // a side that does not count is not scored
            const auto &x = side == 0 ? cx.left[i] : cx.right[i];
            const auto &y = side == 0 ? cy.left[i] : cy.right[i];
            // the values present: the comparison rows are the first sample
            n1[side] = (long long)(y[1] - y[0]), n2[side] = (long long)(x[1] - x[0]);
            if (n1[side] == 0 || n2[side] == 0) {
                slot[i][side] = kNan;
                continue;
            }
            slot[i][side] = 0;
            any = true;
        }
        if (!any) continue;
        const std::array<double, 2> both_d = statistics(i, n1, n2);
        for (int side = 0; side < 2; ++side) {
            if (slot[i][side] != 0) continue;
            slot[i][side] = (long long)d.size();
            d.push_back(both_d[side]);
            n1s.push_back(n1[side]);
            n2s.push_back(n2[side]);
        }
    }
    KsPValues pv{d, n1s, n2s, probability};
    std::vector<size_t> scored;  // candidates with both sides large enough
    for (size_t i = 0; i < sx.candidates; ++i)
        if (cx.left[i][1] >= 2 && cx.right[i][1] >= 2) scored.push_back(i);
    auto sides_of = [&](size_t i, std::vector<size_t> &out) {
        for (long long at : slot[i])
            if (at >= 0) out.push_back(size_t(at));
    };
    std::vector<nb::object> result(sx.candidates);  // null: passed over
    if (!larger && own_method(self, S.QuorBaseDecisionTree(), "better_split_score")) {
        ks_smallest_first(pv, cx, slot, scored, m, result);
    } else {
        std::vector<size_t> sides;
        for (size_t i : scored) sides_of(i, sides);
        pv.ask(sides);
        for (size_t i : scored)
            result[i] = choose_side(pv.score(slot[i][0]), pv.score(slot[i][1]), (long long)cx.left[i][1],
                                    (long long)cx.right[i][1], m, larger);
    }
    // A passed-over candidate's p-value exceeds the best one: None, which never wins.
    nb::list out;
    for (size_t i = 0; i < sx.candidates; ++i) out.append(result[i].is_valid() ? result[i] : nb::none());
    return out;
}

// ---- sides binned on their own rows ----
//
// Given no breakpoints, psi and Jensen-Shannon bin a pair of samples as the
// histogram calculator does: the missing values left out, equal-width bins
// over the range of both samples' present values, as many as
// max(10, round(1 + 3.322 log10(values))). A segment's score is then the
// measure called on the segment's own rows. Each side of a candidate has its
// own range and bin count, so its bin counts are counted per candidate from
// the node's values sorted once: a bin's count is the side's values below
// its right edge less those below its left one, found by binary search (the
// rows of the candidates taken so far in a Fenwick tree).

bool bins_per_side(nb::handle self) {
    if (bins_are_categories(self)) return false;
    nb::dict kwargs = ql::checked<nb::dict>(self.attr("kwargs"), "kwargs");
    for (const char *k : {"breakpoints", "number_of_bins", "bucket_type"})
        if (kwargs.contains(k) && !kwargs[k].is_none()) return false;
    return true;
}

// A numeric score column (floats or integers, or object cells that are all
// numbers or None, as the mask base hands out columns of mixed tables) as
// doubles, missing as NaN.
bool plain_numbers(nb::handle arr, std::vector<double> &out) {
    const std::string kind = nb::cast<std::string>(np().attr("asarray")(arr).attr("dtype").attr("kind"));
    if (kind != "f" && kind != "i" && kind != "u" && kind != "O") return false;
    if (!read_numbers(arr, out, true)) return false;
    if (kind == "O")  // True and False would read as numbers: the measure would not bin them so
        for (nb::handle v : arr)
            if (PyBool_Check(v.ptr())) return false;
    return true;
}

// Equal-width edges over [mn, mx] as the histogram calculator makes them.
std::vector<double> own_edges(double mn, double mx, size_t values) {
    const int64_t bins = std::max<int64_t>(10, (int64_t)std::nearbyint(1.0 + 3.322 * std::log10((double)values)));
    std::vector<double> scale, edges;
    for (int64_t i = 0; i <= bins; ++i) scale.push_back((double)i / (double)bins * 100.0);
    const double factor = (mx - mn) / scale.back();
    for (double p : scale) edges.push_back(p * factor + mn);
    edges.back() = mx;
    return edges;
}

struct Range {
    double mn = INFINITY, mx = -INFINITY;
    size_t n = 0;
    void add(double v) { mn = std::min(mn, v), mx = std::max(mx, v), ++n; }
    void add(const Range &r) { mn = std::min(mn, r.mn), mx = std::max(mx, r.mx), n += r.n; }
};

// One sample's present values in ascending order with each row's slot, so a
// side's values below (or at most) a bound are counted by binary search: the
// rows of one slot from that slot's own sorted values, the rows of the slots
// taken so far from a Fenwick tree over the sorted positions.
struct SortedSample {
    std::vector<double> vals;                  // ascending
    std::vector<std::vector<uint32_t>> at;     // per slot: its positions in vals
    std::vector<std::vector<double>> of_slot;  // per slot: its values, ascending
    std::vector<uint32_t> valid;               // valid[p]: positions before p outside the missing slot
    std::vector<uint32_t> tree;                // Fenwick tree over positions
    size_t taken = 0;

    SortedSample(const std::vector<double> &v, const Sides &sides, size_t slots, size_t missing) {
        std::vector<std::pair<double, uint32_t>> pairs;
        for (size_t r = 0; r < v.size(); ++r) {
            if (std::isnan(v[r])) continue;
            const int32_t b = sides.bucket[r];
            pairs.emplace_back(v[r], uint32_t(b < 0 || size_t(b) >= missing ? missing : size_t(b)));
        }
        std::sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        at.resize(slots), of_slot.resize(slots);
        valid.assign(pairs.size() + 1, 0);
        for (size_t p = 0; p < pairs.size(); ++p) {
            vals.push_back(pairs[p].first);
            at[pairs[p].second].push_back(uint32_t(p));
            of_slot[pairs[p].second].push_back(pairs[p].first);
            valid[p + 1] = valid[p] + (pairs[p].second != missing);
        }
        tree.assign(vals.size() + 1, 0);
    }
    void take(size_t slot) {
        for (uint32_t p : at[slot])
            for (size_t i = p + 1; i < tree.size(); i += i & (~i + 1)) tree[i] += 1;
    }
    uint32_t taken_before(size_t p) const {
        uint32_t n = 0;
        for (size_t i = p; i > 0; i -= i & (~i + 1)) n += tree[i];
        return n;
    }
    size_t below(double e) const { return size_t(std::lower_bound(vals.begin(), vals.end(), e) - vals.begin()); }
    size_t upto(double e) const { return size_t(std::upper_bound(vals.begin(), vals.end(), e) - vals.begin()); }
};

// Counts per bin of one side as np.histogram makes them (each bin closed on
// the left, the last also on the right), from `lt(e)` and `le(e)`, the side's
// values below and at most e; the side's count after the bins.
template <typename Lt, typename Le>
void side_counts(const std::vector<double> &edges, Lt &&lt, Le &&le, size_t n, std::vector<double> &into) {
    const size_t bins = edges.size() - 1;
    into.assign(bins + 1, 0.0);
    double prev = double(lt(edges[0]));
    for (size_t k = 0; k < bins; ++k) {
        const double next = double(k + 1 == bins ? le(edges[k + 1]) : lt(edges[k + 1]));
        into[k] = next - prev;
        prev = next;
    }
    into[bins] = double(n);
}

nb::object own_bin_scores(Native kind, nb::handle self, nb::handle xs, nb::handle ys, const Sides &sx,
                          const Sides &sy) {
    std::vector<double> vx, vy;
    if (!plain_numbers(xs, vx) || !plain_numbers(ys, vy) || vx.size() != sx.bucket.size() ||
        vy.size() != sy.bucket.size())
        return nb::none();
    for (const auto *v : {&vx, &vy})
        for (double d : *v)
            if (std::isinf(d)) return nb::none();  // the measure's own arithmetic decides
    // Buckets 0..candidates (the last: above every cut point), then one slot
    // for the rows of no bucket; present values per slot, for each sample.
    const size_t nb_ = sx.candidates + 1;
    std::vector<Range> bx(nb_ + 1), by(nb_ + 1);
    std::vector<long long> rows_x(nb_ + 1, 0);
    auto slot = [&](int32_t b) { return b < 0 || size_t(b) >= nb_ ? nb_ : size_t(b); };
    for (size_t r = 0; r < vx.size(); ++r) {
        rows_x[slot(sx.bucket[r])] += 1;
        if (!std::isnan(vx[r])) bx[slot(sx.bucket[r])].add(vx[r]);
    }
    for (size_t r = 0; r < vy.size(); ++r)
        if (!std::isnan(vy[r])) by[slot(sy.bucket[r])].add(vy[r]);
    long long all_rows = 0, present_rows = 0;
    for (size_t k = 0; k <= nb_; ++k) all_rows += rows_x[k];
    present_rows = all_rows - rows_x[nb_];
    SortedSample ox(vx, sx, nb_ + 1, nb_), oy(vy, sy, nb_ + 1, nb_);
    const long long m = min_samples_of(self);
    const bool larger = ql::truth(self.attr("maximize"));
    std::vector<double> ce, ca;  // counts per bin, base and comparison
    // The side's values below / at most e in one sample: the left side of
    // candidate i, or the right side (its complement among the rows the
    // split puts on a side).
    auto counter = [&](const SortedSample &o, size_t i, bool left, bool below) {
        return [&o, i, left, below, continuous = sx.continuous](double e) -> size_t {
            const size_t p = below ? o.below(e) : o.upto(e);
            if (continuous) {
                const size_t l = o.taken_before(p);
                return left ? l : size_t(o.valid[p]) - l;
            }
            const auto &own = o.of_slot[i];
            const size_t l = size_t((below ? std::lower_bound(own.begin(), own.end(), e)
                                           : std::upper_bound(own.begin(), own.end(), e)) - own.begin());
            return left ? l : p - l;
        };
    };
    auto score_side = [&](const Range &rx, const Range &ry, size_t i, bool left) -> nb::object {
        if (rx.n == 0 || ry.n == 0) return nb::none();
        const std::vector<double> edges = own_edges(std::min(rx.mn, ry.mn), std::max(rx.mx, ry.mx), rx.n + ry.n);
        side_counts(edges, counter(ox, i, left, true), counter(ox, i, left, false), rx.n, ce);
        side_counts(edges, counter(oy, i, left, true), counter(oy, i, left, false), ry.n, ca);
        return binned_score(kind, ca, ce, edges.size() - 1, false);  // comparison values first, as the split scores them
    };
    nb::list out;
    Range below_x, below_y;
    long long below_rows = 0;
    for (size_t i = 0; i < sx.candidates; ++i) {
        Range lx, ly, rx, ry;
        long long nl, nr;
        if (sx.continuous) {
            ox.take(i), oy.take(i);
            below_x.add(bx[i]), below_y.add(by[i]);
            below_rows += rows_x[i];
            lx = below_x, ly = below_y;
            for (size_t k = i + 1; k < nb_; ++k) rx.add(bx[k]), ry.add(by[k]);
            nl = below_rows, nr = present_rows - below_rows;
        } else {
            lx = bx[i], ly = by[i];
            for (size_t k = 0; k <= nb_; ++k)
                if (k != i) rx.add(bx[k]), ry.add(by[k]);
            nl = rows_x[i], nr = all_rows - rows_x[i];
        }
        if (nl < 2 || nr < 2) {
            out.append(nb::none());
            continue;
        }
        const bool both = (nl >= m && nr >= m) || (nl < m && nr < m);
        nb::object l = both || nl >= m ? score_side(lx, ly, i, true) : nb::object(nb::none());
        nb::object r = both || nr >= m ? score_side(rx, ry, i, false) : nb::object(nb::none());
        out.append(choose_side(l, r, nl, nr, m, larger));
    }
    return out;
}

nb::object score_candidates(nb::handle self, nb::handle anode, nb::handle feature, nb::handle values,
                            nb::handle candidates, const char *symbol) {
    const Native kind = native_measure(self);
    if (kind == Native::None || !sweepable(self, S.cls, {"score_split"}) || !keeps_accessors(self, S.BaseDecisionTree()))
        return nb::none();
    const bool continuous = std::string(symbol) == "<=";
    nb::object sf = self.attr("score_feature");
    nb::object xs = self.attr("get_x_masked_feature")(anode, sf), ys = self.attr("get_y_masked_feature")(anode, sf);
    Sides sx = sweep_any(values, candidates, continuous);
    if (!sx.ok) return nb::none();
    Sides sy = sweep_any(self.attr("get_y_masked_feature")(anode, feature), candidates, continuous);
    if (!sy.ok) return nb::none();
    if (kind == Native::Ks) return ks_scores(self, anode, xs, ys, sx, sy);
    if (bins_per_side(self)) return own_bin_scores(kind, self, xs, ys, sx, sy);
    NodeData &data = node_data(self, anode, false, sx.bucket.size(), sy.bucket.size(),
                               [&](NodeData &n) { return fill_bins(self, n, xs, ys); });
    if (!data.ok) return nb::none();
    const std::vector<int32_t> &bx = data.bx, &by = data.by;
    const size_t bins = data.bins;
    BinSides hx = bin_sides(sx, bx, bins), hy = bin_sides(sy, by, bins);
    const bool categories = bins_are_categories(self);
    const long long m = min_samples_of(self);
    const bool larger = ql::truth(self.attr("maximize"));
    nb::list out;
    for (size_t i = 0; i < sx.candidates; ++i) {
        const long long nl = (long long)hx.left[i][bins], nr = (long long)hx.right[i][bins];
        if (nl < 2 || nr < 2) {
            out.append(nb::none());
            continue;
        }
        // split sides: comparison values first
        nb::object l = binned_score(kind, hy.left[i], hx.left[i], bins, categories);
        nb::object r = binned_score(kind, hy.right[i], hx.right[i], bins, categories);
        out.append(choose_side(l, r, nl, nr, m, larger));
    }
    return out;
}

// The score of a node (base values first) from the same node data, or a
// null object to have the measure called.
nb::object native_node_score(nb::handle self, nb::handle anode, nb::handle xs, nb::handle ys) {
    const Native kind = native_measure(self);
    if (kind == Native::None || !keeps_accessors(self, S.BaseDecisionTree())) return nb::object();
    const Py_ssize_t lx = PyObject_Length(xs.ptr()), ly = PyObject_Length(ys.ptr());
    if (lx < 0 || ly < 0) {
        PyErr_Clear();
        return nb::object();
    }
    const size_t nx = size_t(lx), ny = size_t(ly);
    if (kind == Native::Ks) {
        nb::handle probability = ks_probability();
        if (!probability.is_valid()) return nb::object();
        NodeData &data = node_data(self, anode, true, nx, ny, [&](NodeData &n) { return fill_ks(n, xs, ys); });
        if (!data.ok) return nb::object();
        // the values present, as the measure tests them
        size_t px = 0;
        for (double v : data.vx) px += !std::isnan(v);
        const size_t py = data.order.size() - px;
        if (px == 0 || py == 0) return np().attr("float64")(std::nan(""));
        const double d = ks_statistic(data, (long long)py, (long long)px, [](size_t) { return true; });
        nb::object p = probability(ql::to_numpy(std::vector<double>{d}), ql::to_numpy(std::vector<int64_t>{(int64_t)px}),
                                   ql::to_numpy(std::vector<int64_t>{(int64_t)py}), "auto", 10000, "two-sided");
        return p[nb::int_(0)];
    }
    NodeData &data = node_data(self, anode, false, nx, ny, [&](NodeData &n) { return fill_bins(self, n, xs, ys); });
    if (!data.ok) return nb::object();
    std::vector<double> e(data.bins + 1, 0.0), a(data.bins + 1, 0.0);
    for (int32_t b : data.bx)
        if (b >= 0) e[size_t(b)] += 1;
    for (int32_t b : data.by)
        if (b >= 0) a[size_t(b)] += 1;
    e[data.bins] = double(nx), a[data.bins] = double(ny);
    return binned_score(kind, e, a, data.bins, bins_are_categories(self));
}

nb::str get_title(nb::handle self) {
    return cat({nb::str("Feature ["), self.attr("score_feature"), nb::str("] Drift RCA Decision Tree")});
}

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.drift_decision_tree", m) {
    nb::object base = ql::imp(kAbstract).attr("QuorBaseDecisionTree");
    nb::object psi = ql::imp("quor_lumbrel.core.measures").attr("psi");
    m.attr("QuorBaseDecisionTree") = base;
    ql::Class c("QuorDriftDecisionTree", m);
    c.bases({base});
    c.method("__init__", &init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("score_feature"),
             nb::arg("measure") = psi, nb::arg("continuous") = nb::none(), nb::arg("categorical") = nb::none(),
             nb::arg("maximize") = true, nb::arg("threshold") = 0.5, nb::arg("min_samples") = 2,
             nb::arg("max_depth") = -1, nb::arg("find_most_granular") = false,
             nb::arg("split_on_features") = nb::none(), nb::arg("kwargs"));
    c.method("is_split_feature", &is_split_feature, nb::arg("self"), nb::arg("acolumn"));
    c.method("calculate_score", &calculate_score, nb::arg("self"), nb::arg("anode"));
    declare_split_hook(c, &score_split);
    declare_candidate_scorer(c, &score_candidates);
    c.method("get_title", &get_title, nb::arg("self"));
    S.cls = c.build().release();
    nb::getattr(S.cls, "calculate_score").attr("__doc__") = "Returns a score for this node.";
    m.attr("QuorDriftDecisionTree") = S.cls;
}
