// Split kernels of the segment trees: typed columns in, plain numbers out.
// The tree engine (core/algorithms/tree_engine.h) reads the Python objects,
// releases the interpreter lock and calls these; nothing here may touch an
// interpreter object, so every function runs without the lock.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace quor::kernels {

// ---- candidate buckets --------------------------------------------------------------------
//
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

// std::lower_bound over n ascending numbers (none NaN) for a value that is
// not NaN, without a branch on the comparison: the rows of a node come in no
// order, so the search's branches were mispredicted about half the time and
// the sweep, run for every split column of every node, cost more than the
// scoring after it. Halving with a conditional move gives the same position.
inline size_t first_not_below(const double *a, size_t n, double v) {
    if (n == 0) return 0;
    const double *base = a;
    while (n > 1) {
        const size_t half = n / 2;
        base = base[half] < v ? base + half : base;
        n -= half;
    }
    return size_t(base - a) + size_t(*base < v);
}

// std::upper_bound likewise: the first position whose number is above v,
// advancing while !(v < number) as it does (so a NaN v gives n, as there).
inline size_t first_above(const double *a, size_t n, double v) {
    if (n == 0) return 0;
    const double *base = a;
    while (n > 1) {
        const size_t half = n / 2;
        base = !(v < base[half]) ? base + half : base;
        n -= half;
    }
    return size_t(base - a) + size_t(!(v < *base));
}

// The cuts' range [first cut, last cut] cut into equal cells: a value's cell
// is (v - lo) * scale clamped and truncated, and that is monotone in v (each
// step rounds monotonically), so every cut of a lower cell is below v and
// every cut of a higher cell above it; only the cuts of v's own cell are
// compared, usually none. The same count of cuts below v as the binary
// search, in a few instructions without a mispredicted branch for most rows.
// Not usable (cells == 0) for fewer than 8 cuts or a range that is not a
// finite, positive number. `per_cut` cells a cut, at most 65,536.
struct CutGrid {
    double lo = 0, scale = 0;
    size_t cells = 0;
    std::vector<uint32_t> first;  // first[c]: the cuts in the cells below c
    CutGrid() = default;
    CutGrid(const double *cut, size_t n, size_t per_cut = 64) {
        if (n < 8) return;
        const double range = cut[n - 1] - cut[0];
        if (!std::isfinite(cut[0]) || !std::isfinite(range) || !(range > 0)) return;
        const size_t want = std::min<size_t>(per_cut * n, size_t(1) << 16);
        scale = double(want) / range;
        if (!std::isfinite(scale)) return;
        lo = cut[0], cells = want;
        first.assign(cells + 1, 0);
        for (size_t k = 0; k < n; ++k) first[cell(cut[k]) + 1] += 1;
        for (size_t c = 0; c < cells; ++c) first[c + 1] += first[c];
    }
    size_t cell(double v) const {  // v not NaN
        const double t = (v - lo) * scale;
        return t > 0 ? (t < double(cells - 1) ? size_t(t) : cells - 1) : 0;
    }
    // The number of cuts below v.
    size_t below(const double *cut, double v) const {
        const size_t c = cell(v);
        size_t k = first[c];
        for (const size_t end = first[c + 1]; k < end && cut[k] < v;) ++k;
        return k;
    }
    // The number of values below v (`strict`) or at most v among many sorted
    // values, ties included: a search over v's own cell only. v not NaN.
    size_t count(const double *value, double v, bool strict) const;
};

inline size_t CutGrid::count(const double *value, double v, bool strict) const {
    const size_t c = cell(v), from = first[c], n = first[c + 1] - from;
    return from + (strict ? first_not_below(value + from, n, v) : first_above(value + from, n, v));
}

// Whether candidates can be swept: ascending, NaN candidates last.
inline bool cuts_ascending(const std::vector<double> &cand) {
    for (size_t i = 1; i < cand.size(); ++i)
        if (!(cand[i - 1] < cand[i]) && !std::isnan(cand[i])) return false;
    return true;
}

// Buckets of `rows` values, row r's value at(r), over ascending candidates
// `cand` (NaN candidates last); not ok when the candidates are not ascending.
// (`storage`: a buffer to write the buckets into, where the caller has one)
template <typename At>
Sides sweep_rows(At &&at_row, size_t rows, const std::vector<double> &cand, bool continuous,
                 std::vector<int32_t> &&storage = {}) {
    Sides s;
    if (!cuts_ascending(cand)) return s;
    size_t present = cand.size();
    while (present > 0 && std::isnan(cand[present - 1])) --present;  // nothing equals NaN
    s.candidates = cand.size();
    s.continuous = continuous;
    s.bucket = std::move(storage);
    s.bucket.resize(rows);
    const double *lo = cand.data();
    const CutGrid grid(lo, present);
    auto sweep = [&](auto &&below) {
        for (size_t r = 0; r < rows; ++r) {
            const double v = at_row(r);
            int32_t b = -1;
            if (!std::isnan(v)) {
                const size_t at = below(v);
                if (continuous) b = int32_t(at);  // == present: above every cut
                else if (at != present && lo[at] == v) b = int32_t(at);
            }
            s.bucket[r] = b;
        }
    };
    if (grid.cells) sweep([&](double v) { return grid.below(lo, v); });
    else sweep([&](double v) { return first_not_below(lo, present, v); });
    s.ok = true;
    return s;
}
inline Sides sweep_values(const double *col, size_t rows, const std::vector<double> &cand, bool continuous) {
    return sweep_rows([col](size_t r) { return col[r]; }, rows, cand, continuous);
}
inline Sides sweep_values(const std::vector<double> &col, const std::vector<double> &cand, bool continuous) {
    return sweep_values(col.data(), col.size(), cand, continuous);
}
// The values of a table column at the given rows (each within the column).
inline Sides sweep_at(const double *col, const std::ptrdiff_t *rows, size_t n, const std::vector<double> &cand,
                      bool continuous, std::vector<int32_t> &&storage = {}) {
    return sweep_rows([col, rows](size_t r) { return col[rows[r]]; }, n, cand, continuous, std::move(storage));
}

// Per-candidate sums of K row statistics over the left and the right side;
// the last statistic of every side is its row count.
template <size_t K>
struct SideSums {
    std::vector<std::array<double, K + 1>> left, right;
};

// Sums of K row statistics and the row count per bucket: buckets
// 0..candidates, then the rows in no bucket (no candidate's, or no value).
template <size_t K>
using BucketSums = std::vector<std::array<double, K + 1>>;

template <size_t K, typename RowStat>
BucketSums<K> bucket_sums(const Sides &s, RowStat &&stat) {
    const size_t nb_ = s.candidates + 1;
    BucketSums<K> acc(nb_ + 1);
    for (auto &a : acc) a.fill(0.0);
    for (size_t r = 0; r < s.bucket.size(); ++r) {
        std::array<double, K> row = stat(std::ptrdiff_t(r));
        auto &a = acc[s.bucket[r] < 0 ? nb_ : size_t(s.bucket[r])];
        for (size_t k = 0; k < K; ++k) a[k] += row[k];
        a[K] += 1;
    }
    return acc;
}

// Both sides of every candidate from the bucket sums (`candidates` + 2 of
// them, as bucket_sums leaves them). A continuous cut's left side is every
// bucket up to its own and its right side the rest of the rows with a value;
// a category's left side is its bucket, its right side every other row (a
// missing value is unequal to every category).
template <size_t K>
SideSums<K> sides_of_buckets(const BucketSums<K> &acc, size_t candidates, bool continuous) {
    using Row = std::array<double, K + 1>;
    const size_t nb_ = candidates + 1;
    SideSums<K> out;
    Row total, below;
    total.fill(0.0), below.fill(0.0);
    for (const Row &a : acc)
        for (size_t k = 0; k <= K; ++k) total[k] += a[k];
    Row present = total;
    for (size_t k = 0; k <= K; ++k) present[k] -= acc[nb_][k];
    for (size_t i = 0; i < candidates; ++i) {
        Row l, r;
        if (continuous) {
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

template <size_t K, typename RowStat>
SideSums<K> side_sums(const Sides &s, RowStat &&stat) {
    return sides_of_buckets<K>(bucket_sums<K>(s, std::forward<RowStat>(stat)), s.candidates, s.continuous);
}

template <size_t K>
long long left_count(const SideSums<K> &s, size_t i) { return (long long)s.left[i][K]; }
template <size_t K>
long long right_count(const SideSums<K> &s, size_t i) { return (long long)s.right[i][K]; }

// ---- sorted values and quantile candidates -------------------------------------------------

// The sorted non-missing values of a node's column, their row positions, and
// whether any value is missing.
struct Sorted {
    std::vector<double> values;
    std::vector<size_t> order;  // row positions, ascending value
    bool has_nan = false;
    std::ptrdiff_t distinct() const {  // pandas' count: a missing value counts once
        std::ptrdiff_t d = has_nan ? 1 : 0;
        for (size_t i = 0; i < values.size(); ++i)
            if (i == 0 || values[i] != values[i - 1]) ++d;
        return d;
    }
};

inline Sorted sorted_present(const std::vector<double> &v) {
    Sorted s;
    s.order.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(v[i])) s.has_nan = true;
        else s.order.push_back(i);
    }
    std::stable_sort(s.order.begin(), s.order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
    s.values.reserve(s.order.size());
    for (size_t i : s.order) s.values.push_back(v[i]);
    return s;
}

// The mean of two finite numbers, (a + b) / 2 as NumPy takes it, or where
// their sum passes the largest float a / 2 + b / 2 (each halving exact for
// numbers that large), so that the middle of two values near the limits is
// a number between them and not an infinity.
inline double middle_of(double a, double b) {
    const double sum = a + b;
    return std::isinf(sum) && std::isfinite(a) && std::isfinite(b) ? a / 2 + b / 2 : sum / 2.0;
}

// numpy.quantile (linear method) of sorted values at probability q; two
// neighbours farther apart than the largest float are interpolated on halves
// and doubled back.
inline double quantile_sorted(const std::vector<double> &a, double q) {
    const std::ptrdiff_t n = std::ptrdiff_t(a.size());
    const double virt = double(n - 1) * q;
    std::ptrdiff_t prev = std::ptrdiff_t(std::floor(virt)), next = prev + 1;
    if (virt >= double(n - 1)) prev = next = n - 1;
    else if (virt < 0) prev = next = 0;
    const double lo = a[size_t(prev)], hi = a[size_t(next)];
    const double gamma = virt - double(std::ptrdiff_t(std::floor(virt)));
    const double diff = hi - lo;
    if (std::isinf(diff) && std::isfinite(lo) && std::isfinite(hi)) {
        const double half = hi / 2 - lo / 2;
        return (gamma >= 0.5 ? hi / 2 - half * (1 - gamma) : lo / 2 + half * gamma) * 2;
    }
    return gamma >= 0.5 ? hi - diff * (1 - gamma) : lo + diff * gamma;
}

// numpy.median of sorted values.
inline double median_sorted(const std::vector<double> &a) {
    const size_t n = a.size();
    if (n % 2) return a[n / 2];
    return middle_of(a[n / 2 - 1], a[n / 2]);
}

// The step between quantile probabilities: min_samples rows apart, at least 1%.
inline double quantile_step(long long min_samples, long long rows) {
    return std::max(double(min_samples) / double(rows), 0.01);
}

// Fractions i * step for i = 1 .. floor(1 / step) - 1: none once the step passes one half.
inline std::vector<double> quantile_fractions(double step) {
    std::vector<double> out;
    const long long k = (long long)std::floor(1.0 / step);
    for (long long i = 1; i < k; ++i) out.push_back(double(i) * step);
    return out;
}

// The rows a cut at fraction q of n values keeps at or below it, as a count
// of the smallest values: the interpolated quantile lies at or above the
// value at position floor(q x (n - 1)) (0-based) and below the next larger
// one, so a cut there keeps that value's rank.
inline long long cut_rank(double q, long long n) {
    if (n <= 0) return 0;
    const double virt = double(n - 1) * q;
    if (virt < 0) return 1;
    if (virt >= double(n - 1)) return n;
    return (long long)std::floor(virt) + 1;
}

// The fraction at which a quantile that reads the value of rank ceil(f x n)
// (an order statistic, never interpolated) reads rank cut_rank(q, n): such a
// cut then keeps the same rows as the interpolated one.
inline double rank_fraction(double q, long long n) {
    if (n <= 0) return q;
    return (double(cut_rank(q, n)) - 0.5) / double(n);
}

// Sorted distinct quantiles at k * step, k = 1 .. floor(1 / step) - 1.
inline std::vector<double> quantile_candidates(const std::vector<double> &sorted, double step) {
    std::vector<double> out;
    if (sorted.empty()) return out;
    for (double q : quantile_fractions(step)) out.push_back(quantile_sorted(sorted, q));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// ---- positive-rate skew between two groups -----------------------------------------------

struct SkewCounts {
    long long priv = 0, priv_pos = 0, unpriv = 0, unpriv_pos = 0;
    double skew() const {
        const double u = unpriv > 0 ? double(unpriv_pos) / double(unpriv) : 0.0;
        const double p = priv > 0 ? double(priv_pos) / double(priv) : 0.0;
        return std::fabs(u - p);
    }
    void add(uint8_t pr, uint8_t up, uint8_t pos) {
        priv += pr;
        unpriv += up;
        priv_pos += pr & pos;
        unpriv_pos += up & pos;
    }
    SkewCounts minus(const SkewCounts &o) const {
        return {priv - o.priv, priv_pos - o.priv_pos, unpriv - o.unpriv, unpriv_pos - o.unpriv_pos};
    }
};

// The per-row group and outcome flags of a node (0 or 1 each, one length).
struct SkewRows {
    std::vector<uint8_t> priv, unpriv, pos;
};

// Skew of the rows `sel` picks (one flag per row of `r`).
inline double skew_of(const SkewRows &r, const std::vector<uint8_t> &sel) {
    SkewCounts c;
    for (size_t i = 0; i < sel.size(); ++i)
        if (sel[i]) c.add(r.priv[i], r.unpriv[i], r.pos[i]);
    return c.skew();
}

// Split scores of every threshold of one column (values by row, `order` the
// present rows by ascending value): the larger side skew, at least 0; a NaN
// threshold scores 0.
inline std::vector<double> skew_sweep(const SkewRows &r, const std::vector<double> &values,
                                      const std::vector<size_t> &order, const std::vector<double> &cands) {
    SkewCounts total;
    for (size_t i : order) total.add(r.priv[i], r.unpriv[i], r.pos[i]);
    std::vector<double> out;
    SkewCounts left;
    size_t k = 0;
    for (double c : cands) {
        if (std::isnan(c)) { out.push_back(0.0); continue; }
        while (k < order.size() && values[order[k]] <= c) {
            size_t i = order[k++];
            left.add(r.priv[i], r.unpriv[i], r.pos[i]);
        }
        out.push_back(std::max({0.0, left.skew(), total.minus(left).skew()}));
    }
    return out;
}

// Largest skew over the categories of a coded column (-1: missing, in no category).
inline double skew_by_code(const SkewRows &r, const std::vector<int32_t> &code, int32_t levels) {
    std::vector<SkewCounts> per(size_t(std::max(levels, 0)));
    for (size_t i = 0; i < code.size(); ++i)
        if (code[i] >= 0) per[size_t(code[i])].add(r.priv[i], r.unpriv[i], r.pos[i]);
    double best = 0.0;
    for (const SkewCounts &c : per) best = std::max(best, c.skew());
    return best;
}

// ---- two-sample Kolmogorov-Smirnov statistic against the whole target -----------------------

// A target sorted once: for each row, how many values are below it and how
// many are at most it.
struct TargetRanks {
    std::ptrdiff_t n = 0;
    std::vector<double> values;
    std::vector<std::ptrdiff_t> lt, le;
};

inline TargetRanks rank_target(std::vector<double> values) {
    TargetRanks r;
    r.values = std::move(values);
    r.n = std::ptrdiff_t(r.values.size());
    std::vector<double> sorted = r.values;
    std::sort(sorted.begin(), sorted.end());
    r.lt.resize(r.values.size());
    r.le.resize(r.values.size());
    for (size_t i = 0; i < r.values.size(); ++i) {
        r.lt[i] = std::lower_bound(sorted.begin(), sorted.end(), r.values[i]) - sorted.begin();
        r.le[i] = std::upper_bound(sorted.begin(), sorted.end(), r.values[i]) - sorted.begin();
    }
    return r;
}

// The empirical distribution value k/n as SciPy tabulates it (linspace).
inline double cdf_step(std::ptrdiff_t k, std::ptrdiff_t n) { return k == n ? 1.0 : double(k) * (1.0 / double(n)); }

// Two-sided KS statistic of all target values against the rows `rows`
// (indices into the target, sorted by value, at least one), as
// scipy.stats.ks_2samp gives it.
inline double ks_statistic(const TargetRanks &t, const std::vector<std::ptrdiff_t> &rows) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::ptrdiff_t n1 = t.n, m = std::ptrdiff_t(rows.size());
    double maxS = -inf, minS = inf;
    std::ptrdiff_t c = 0;
    size_t j = 0;
    if (t.lt[size_t(rows[0])] > 0) maxS = cdf_step(t.lt[size_t(rows[0])], n1) - 0.0;
    while (j < rows.size()) {
        const double v = t.values[size_t(rows[j])];
        const std::ptrdiff_t le = t.le[size_t(rows[j])];
        while (j < rows.size() && t.values[size_t(rows[j])] == v) ++j, ++c;
        const double f2 = cdf_step(c, m);
        minS = std::min(minS, cdf_step(le, n1) - f2);
        const std::ptrdiff_t next_lt = j < rows.size() ? t.lt[size_t(rows[j])] : n1;
        maxS = std::max(maxS, cdf_step(next_lt, n1) - f2);
    }
    minS = std::clamp(-minS, 0.0, 1.0);
    return minS > maxS ? minS : maxS;
}

// A node's rows for the split search: positions into the target, and their
// order by target value.
struct NodeRows {
    std::vector<std::ptrdiff_t> rows;  // in row order
    std::vector<size_t> by_value;      // positions into `rows`, ascending target value
};

inline NodeRows node_rows(const TargetRanks &t, const std::vector<uint8_t> &mask) {
    NodeRows s;
    for (size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) s.rows.push_back(std::ptrdiff_t(i));
    s.by_value.resize(s.rows.size());
    for (size_t i = 0; i < s.rows.size(); ++i) s.by_value[i] = i;
    std::stable_sort(s.by_value.begin(), s.by_value.end(),
                     [&](size_t a, size_t b) { return t.values[size_t(s.rows[a])] < t.values[size_t(s.rows[b])]; });
    return s;
}

// Split score of one side selection over the node's rows (1: left, 2: right,
// 0: neither): the larger side statistic, 0 when a side has under two rows.
inline double split_statistic(const TargetRanks &t, const NodeRows &s, const std::vector<uint8_t> &side) {
    std::ptrdiff_t nl = 0, nr = 0;
    for (uint8_t v : side) nl += v == 1, nr += v == 2;
    if (nr < 2 || nl < 2) return 0.0;
    double best = 0.0;
    std::vector<std::ptrdiff_t> rows;
    for (uint8_t want : {uint8_t(1), uint8_t(2)}) {
        rows.clear();
        for (size_t p : s.by_value)
            if (side[p] == want) rows.push_back(s.rows[p]);
        const double a = ks_statistic(t, rows);
        best = best > a ? best : a;
    }
    return best;
}

}  // namespace quor::kernels
