// The drift tree's split scores on typed columns: the two-sample
// Kolmogorov-Smirnov test of every candidate's sides (statistics, exact
// p-values, the search for the smallest p-value with its rigorous lower
// bounds), and the bin counts of every candidate's sides for the binned
// measures.
//
// The tree's glue (core/algorithms/drift_decision_tree.cpp) reads the Python
// objects, releases the interpreter lock and calls these; nothing here touches
// an interpreter object. The one thing the glue must still do under the lock,
// SciPy's p-value for samples the exact count does not settle, is handed in
// as a callback.
#pragma once
#include "kernels/tree_splits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace quor::kernels {

// ---- lower bounds of the two-sided p-value ------------------------------------------------
//
// A search for the smallest p-value needs the exact p-value only for the
// candidates that can still win. Each bound below is the probability of an
// event that implies the test's event, so it never exceeds the p-value.

double log_choose(double a, double b);
double log_add(double a, double b);

// One sample of N: log of a lower bound of P(D_N >= d). Once the bound
// reaches `enough` it may return any value at least that large (a caller
// taking the smaller of it and `enough` gets the same). With a `floor`:
// the larger of it and the bound, to the bit (the positions that cannot
// beat it are not summed). `quick`: at the one position where the largest
// tail mostly is (the bounds below too): a lower bound still, at a fraction
// of the cost.
double log_bound_one_sample(double d, double N, double enough = INFINITY, double floor = -INFINITY,
                            bool quick = false);

// Two samples of n1 and n2 values, statistic h / lcm(n1, n2) with g = gcd:
// log of a lower bound of the two-sided p-value.
double log_bound_two_samples(long long h, long long g, long long n1, long long n2, bool quick = false);

// The samples SciPy's automatic mode counts exactly: at most this many values a side.
inline constexpr int64_t kExactMaxRows = 10000;

// A lower bound of log(SciPy's automatic two-sided p-value) for statistic d:
// up to kExactMaxRows a side the exact distribution (of d rounded to the
// lattice) or, when that fails, the one-sample distribution of the effective
// size that SciPy falls back on; otherwise the latter (whatever `quick`).
double log_p_bound(double d, long long n1, long long n2, bool quick = false);

// ---- SciPy's asymptotic p-value of large samples -----------------------------------------

// log(2 * P(D_N^+ >= d)), the value SciPy's p-value takes over kExactMaxRows
// a side where it is twice its `smirnov` (N over 140, d below 0.5, N d^2 in
// [2.2, 370)), to a relative error below 1e-8; nothing elsewhere.
std::optional<double> log_twice_smirnov(double d, double N);

// log of SciPy's value over kExactMaxRows a side where it is one less the
// Pelz-Good series (N over 140, d below 0.5, N d^2 below 2.2, past the
// range SciPy gives to Durbin's matrix), to a relative error below 1e-10;
// nothing elsewhere.
std::optional<double> log_pelz_good_sf(double d, double N);

// The first of the two estimates above that holds at (d, N), if any: the
// log of SciPy's large-sample p-value to a relative error below 1e-8.
std::optional<double> log_asymptotic_estimate(double d, double N);

// SciPy's compiled one-sided tail `smirnov(n, x)` (its signature as compiled:
// n, x and Cython's dispatch flag), handed in by the glue, which finds it.
using Smirnov = double (*)(long n, double x, int skip_dispatch);

// The one-sample size SciPy's asymptotic p-value of two samples of n1 and n2
// values takes: their effective size m n / (m + n) (m the larger, as floats)
// rounded half to even, as NumPy rounds it.
inline double ks_asymptotic_size(int64_t n1, int64_t n2) {
    const double m = double(std::max(n1, n2)), n = double(std::min(n1, n2));
    return std::nearbyint(m * n / (m + n));
}

// SciPy's automatic two-sided p-value of statistic d for samples of n1 and n2
// values over kExactMaxRows a side, where SciPy gives it by a constant or by
// 2 * smirnov(N, d) (N the rounded effective size): the same branches on the
// same operations, so the same value to the last bit. Nothing where SciPy
// forms the value in Python (and always up to kExactMaxRows a side, or
// without `smirnov`): SciPy must settle it.
std::optional<double> ks_asymptotic_p(double d, int64_t n1, int64_t n2, Smirnov smirnov);

// Whether SciPy's automatic p-value of statistic d for samples of n1 and n2
// values over kExactMaxRows a side is one less Durbin's matrix (N d^2 below
// 2.2 and N d^1.5 at most 1.4, N the rounded effective size up to 100,000):
// a power of a matrix of a few dozen rows, milliseconds a side under the
// interpreter lock, where SciPy's other branches take microseconds.
bool ks_durbin_matrix(double d, int64_t n1, int64_t n2);

// The score of a candidate from its sides' values (nothing: a side that
// does not count, or None): of two that count the larger or smaller one, the
// left one unless the right one is strictly better (so a NaN keeps the left),
// as the tree's glue chooses between two Python floats.
inline std::optional<double> choose_side(std::optional<double> left, std::optional<double> right, long long nl,
                                         long long nr, long long m, bool larger) {
    const bool both = (nl >= m && nr >= m) || (nl < m && nr < m);
    if (both) {
        if (!left) return right;
        if (!right) return left;
        return (larger ? *right > *left : *right < *left) ? right : left;
    }
    return nl >= m ? left : right;
}

// ---- work on several threads --------------------------------------------------------------

// task(k) for every k < n, on up to `workers` threads (this one among them),
// each thread taking the next k when it is free, so a long task holds up no
// other. The first exception a task throws is thrown here once all threads
// are done (the tasks not yet begun are left).
void on_workers(size_t n, unsigned workers, const std::function<void(size_t)> &task);

// The machine's cores (at least one), asked of the system once: the asking
// reads a file, and the searches ask it for every node.
unsigned cores();

// To be called in a child made by fork (from a fork handler: it only sets a
// flag): the next on_workers starts helper threads of the child's own.
void forget_helpers_after_fork();

// ---- exact p-values of a batch ------------------------------------------------------------

struct ExactJob {
    double d;
    int64_t n1, n2;
    double stop_log = INFINITY;  // a count may stop once it shows the p-value above exp(stop_log)
    std::optional<double> p;     // +inf: stopped so; nothing: SciPy must settle it
    // ks_p_estimate's value for this job, when already formed (not formed again)
    std::optional<std::optional<double>> estimate = std::nullopt;
};

// The exact p-value of each job whose samples SciPy's automatic mode counts
// exactly, one after the other: a search asks for one side at a time, each
// with the limit the sides before it set.
void exact_p_values(std::vector<ExactJob> &jobs);

// ---- the node's values in test order ------------------------------------------------------

// The present values of a node's two row sets (base `vx`, comparison `vy`;
// NaN is missing), ascending, with per position whether it ends a run of
// equal values and whether it is a comparison row.
struct KsOrder {
    std::vector<uint32_t> order;      // positions: base rows, then comparison rows after nx
    std::vector<uint8_t> last;        // per position in order: the last of a run of equal values
    std::vector<uint8_t> comparison;  // per position in order: a comparison row
};

void ks_order(const std::vector<double> &vx, const std::vector<double> &vy, KsOrder &out);

// The statistic as SciPy forms it over the rows `in(k)` takes (1 or 0 per
// position in order): both empirical distributions at every value, k/n as
// k * (1/n) (NumPy's linspace), the larger of the two one-sided differences.
// n1 counts the comparison rows taken, n2 the base rows.
template <typename In>
double ks_statistic(const KsOrder &data, long long n1, long long n2, In &&in) {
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

// ---- bin counts of every candidate's sides ------------------------------------------------

// Bin counts and row counts of every candidate's two sides for one row set.
struct BinSides {
    std::vector<std::vector<double>> left, right;  // per candidate: bins counts then the row count
};

// `bin` per row (-1: no bin), `bins` bins.
BinSides bin_sides(const Sides &s, const std::vector<int32_t> &bin, size_t bins);

// Equal-width edges over [mn, mx] as the histogram calculator makes them for
// `values` values: max(10, round(1 + 3.322 log10(values))) bins.
std::vector<double> own_edges(double mn, double mx, size_t values);

struct Range {
    double mn = INFINITY, mx = -INFINITY;
    size_t n = 0;
    void add(double v) { mn = std::min(mn, v), mx = std::max(mx, v), ++n; }
    void add(const Range &r) { mn = std::min(mn, r.mn), mx = std::max(mx, r.mx), n += r.n; }
};

// The rows of the values present (not NaN), in ascending order of value.
std::vector<uint32_t> ascending_present(const std::vector<double> &v);

// The same order with the values along it, as a node's split columns share
// them, and a grid over the values for the counts below a bound.
struct Ascending {
    std::vector<uint32_t> order;
    std::vector<double> values;
    CutGrid grid;
};
void ascending_values(const std::vector<double> &v, Ascending &out, bool with_grid = true);

// One sample's present values in ascending order with each row's slot, so a
// side's values below (or at most) a bound are counted by binary search: the
// rows of one slot from that slot's own sorted values, the rows of the slots
// taken so far from a bit per sorted position with running counts per word.
struct SortedSample {
    const double *vals = nullptr;    // ascending, `count` values (the node's, shared by its split columns)
    size_t count = 0;
    const CutGrid *grid = nullptr;   // over vals, when usable
    std::vector<uint32_t> start;     // slot s holds start[s + 1] - start[s] of the values
    // Of a continuous split of fewer than kNoSlot slots, each position's slot
    // (whole words of them, the last one padded with kNoSlot) with the first
    // and last position of each slot: a slot is taken by comparing the slots
    // of its words, and no positions are laid out.
    static constexpr uint8_t kNoSlot = 255;
    bool by_position = false;
    std::vector<uint8_t> slot_of;
    std::vector<uint32_t> first, last;  // per slot, where it holds values
    std::vector<uint32_t> missing_at;   // the positions of the missing slot, ascending
    // Otherwise the slots laid out one after another: slot s owns
    // [start[s], start[s + 1]) of `pos` and `own`.
    std::vector<uint32_t> pos;       // per slot: its positions in vals, ascending
    std::vector<double> own;         // per slot: its values, ascending (category splits only)
    size_t missing = 0;              // the slot of the rows on neither side
    std::vector<uint64_t> bits;      // positions of the slots taken so far
    std::vector<uint32_t> before;    // before[w]: taken positions in the words before w
    Ascending kept;                  // the values, when the sample sorts them itself

    SortedSample() = default;
    SortedSample(const SortedSample &) = delete;
    SortedSample &operator=(const SortedSample &) = delete;
    // Sorts v itself; rows of bucket b < 0 or >= missing go to slot `missing`.
    SortedSample(const std::vector<double> &v, const Sides &sides, size_t slots, size_t missing);
    // The slots of one split column over values sorted once for the node
    // (`sorted`: ascending_values of the node's values), reusing this
    // sample's buffers from the column before.
    void assign(const Ascending &sorted, const Sides &sides, size_t slots, size_t missing);
    // Its buffers let go where they were sized for more than `values`
    // values (a large node's), so that a thread does not keep them for the
    // rest of the search; smaller ones stay for the next column.
    void let_go_above(size_t values);
    // A slot's values: the smallest, the largest and how many.
    Range range(size_t slot) const {
        Range r;
        const size_t n = start[slot + 1] - start[slot];
        if (n == 0) return r;
        r.mn = vals[by_position ? first[slot] : pos[start[slot]]];
        r.mx = vals[by_position ? last[slot] : pos[start[slot + 1] - 1]];
        r.n = n;
        return r;
    }
    // Slots are taken one at a time, in order, then counted many times: the
    // running counts are redone from the first word the slot changes (a word
    // in 64 positions), so a count is one word's population.
    void take(size_t slot);
    uint32_t taken_before(size_t p) const {
        const size_t w = p >> 6, b = p & 63;
        return before[w] + (b ? uint32_t(__builtin_popcountll(bits[w] << (64 - b))) : 0u);
    }
    // (in the bound's cell of the grid, without branches on the comparisons:
    // the edges fall anywhere among the values)
    size_t below(double e) const {
        return grid && !std::isnan(e) ? grid->count(vals, e, true) : first_not_below(vals, count, e);
    }
    size_t upto(double e) const {
        return grid && !std::isnan(e) ? grid->count(vals, e, false) : first_above(vals, count, e);
    }
    // The values below e (`strict`) or at most e on one side of candidate i:
    // of a continuous split the left side is the slots taken so far (slot i
    // the last), the right side the rest of the slots outside the missing
    // one; of a category split the left side is slot i, the right side the
    // rest of the values.
    // Positions before p outside the missing slot (whose rows are few, mostly none).
    size_t valid_before(size_t p) const {
        const uint32_t *a = by_position ? missing_at.data() : pos.data() + start[missing];
        const uint32_t *z = by_position ? a + missing_at.size() : pos.data() + start[missing + 1];
        return a == z ? p : p - size_t(std::lower_bound(a, z, uint32_t(p)) - a);
    }
    size_t side_below(size_t i, bool left, bool strict, double e, bool continuous) const {
        const size_t p = strict ? below(e) : upto(e);
        if (continuous) {
            const size_t l = taken_before(p);
            return left ? l : valid_before(p) - l;
        }
        const double *a = own.data() + start[i], *z = own.data() + start[i + 1];
        const size_t l = size_t((strict ? std::lower_bound(a, z, e) : std::upper_bound(a, z, e)) - a);
        return left ? l : p - l;
    }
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

// ---- Kolmogorov-Smirnov scores of every candidate -----------------------------------------

// A candidate's side: the index of its statistic, or one of these (a side
// that does not count; a side with no values present).
inline constexpr long long kKsNone = -1, kKsNan = -2;

// Every candidate's sides as the split scores them: the comparison values
// are the first sample, missing values are left out, a side without values
// in either sample is NaN; a side that does not count under min_samples `m`
// is not scored. Only candidates with at least 2 base rows a side are scored.
struct KsSides {
    std::vector<std::array<long long, 2>> slot;  // per candidate: index into d, or kKsNone / kKsNan
    std::vector<double> d;                       // statistic per scored side
    std::vector<int64_t> n1, n2;                 // its comparison and base values
    std::vector<long long> rows_left, rows_right;  // per candidate: base rows a side
    std::vector<size_t> scored;                  // candidates with both sides of 2 rows or more
};

// How the statistics of a category split's candidates are formed: a pass
// over the node's rows per few candidates, or from the runs between each
// candidate's own rows (less work for the small categories of a many-valued
// column); Auto chooses per candidate by an estimate of the work. The
// statistics are the same doubles whichever way.
enum class KsMethod { Auto, Lanes, Runs };

// `vx`, `vy`: the node's score values (NaN missing) in row order, `sx`, `sy`
// the candidates' buckets of the same rows, `data` their order.
KsSides ks_sides(const KsOrder &data, const std::vector<double> &vx, const std::vector<double> &vy, const Sides &sx,
                 const Sides &sy, long long m, KsMethod method = KsMethod::Auto);

// What the category candidates of every split column of one node read of
// the node's order alone (its run ends, their ascending differences, the hull
// tree over them): made once, by whichever column asks first, and shared by
// the columns measured on other threads at the same time, where each column
// would hold a copy of its own, each as large as the node. Safe to ask from
// several threads at once; `data` must outlive it.
class KsNodeRuns {
public:
    explicit KsNodeRuns(const KsOrder &data);
    ~KsNodeRuns();
    KsNodeRuns(const KsNodeRuns &) = delete;
    KsNodeRuns &operator=(const KsNodeRuns &) = delete;
    struct Impl;
    Impl &impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// The same of several split columns of one node, (sx, sy) per column: the
// candidates of several columns are measured in one pass over the node.
// `shared`, when given, is the node's KsNodeRuns (for the same `data`).
std::vector<KsSides> ks_sides_of_columns(const KsOrder &data, const std::vector<double> &vx,
                                         const std::vector<double> &vy,
                                         const std::vector<std::pair<const Sides *, const Sides *>> &columns,
                                         long long m, KsMethod method = KsMethod::Auto,
                                         KsNodeRuns *shared = nullptr);

// SciPy's p-values of the sides the exact count does not settle: given their
// statistics and sizes, fills p (one per side).
using KsSettle = std::function<void(const std::vector<double> &d, const std::vector<int64_t> &n1,
                                    const std::vector<int64_t> &n2, std::vector<double> &p)>;

// Each candidate's score: the p-value of the side that counts (of both when
// both count, the smaller one for a minimising search, the larger
// otherwise, the left one on a tie or NaN). With `smallest_first`, a
// minimising search with the default comparison: only candidates that can
// still reach the smallest p-value are scored, the others are passed over
// (nothing), each p-value above the best one found. Unscored candidates are
// nothing too.
std::vector<std::optional<double>> ks_scores(const KsSides &sides, long long m, bool larger, bool smallest_first,
                                             const KsSettle &settle);

// The scores of every candidate of a node's split columns, for a minimising
// search with the default comparison that offers the columns in order and
// keeps the first smallest score: each candidate whose score is NaN or at
// most the smallest score of all the columns has its score, the others
// (which can neither win nor tie) are nothing.
//
// The counts run on `workers` threads that share the best value so far as
// their limit; SciPy's settle is then called on them, so the caller must not
// hold the interpreter lock.
//
// `counted`, when given, receives the sides of the candidates holding that
// smallest score whose exact count ran to the end (a count's value does not
// depend on the limit it was asked with): the children's own scores are
// these sides' p-values.
struct CountedSide {
    double d;
    int64_t n1, n2;  // comparison and base values
    double p;
};
//
// `shuffle`, when not 0, seeds a shuffle of the order in which the threads
// take the candidates (the answer is the same in any order, and on any
// number of threads: tests show it so).
std::vector<std::vector<std::optional<double>>> ks_node_scores(const std::vector<KsSides> &columns, long long m,
                                                               const KsSettle &settle, unsigned workers = 1,
                                                               std::vector<CountedSide> *counted = nullptr,
                                                               uint64_t shuffle = 0);

}  // namespace quor::kernels
