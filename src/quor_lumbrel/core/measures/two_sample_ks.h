// The two-sample Kolmogorov-Smirnov statistic on sorted keys, and its exact
// two-sided p-value.
//
// Drift scans run the test on every column of two large frames, where sorting
// dominates: the samples become order-preserving 64-bit keys (doubles by their
// bit pattern, integers by their offset value), are sorted by an LSD radix sort
// with the GIL released, and one merge of the two sorted key runs gives the
// largest gaps between the empirical distribution functions. Segment searches
// run it on many small samples, where the exact p-value (lattice paths between
// two diagonals, computed in the same order of operations as SciPy so that the
// values agree to the last bit) saves a round trip through SciPy per call.
#pragma once
#include "ql/columns.h"
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace ql_measures {

// Key of a double whose unsigned order is the numeric order; -0.0 is read as
// 0.0 so that equal numbers get equal keys. NaN has no place in the order and
// must be excluded before.
inline uint64_t order_key(double x) {
    if (x == 0) x = 0.0;
    uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return (u & 0x8000000000000000ULL) ? ~u : (u | 0x8000000000000000ULL);
}

inline uint64_t order_key(int64_t x) { return (uint64_t)x ^ 0x8000000000000000ULL; }

// Sorts keys in place: six passes of 11 bits, a pass skipped when every key
// has the same digit there (exponent bytes of data on one scale often do).
inline void radix_sort(std::vector<uint64_t> &keys) {
    const size_t n = keys.size();
    if (n < 256 || n > UINT32_MAX) {  // bucket counts are 32-bit
        std::sort(keys.begin(), keys.end());
        return;
    }
    constexpr int kBits = 11, kPasses = 6, kBuckets = 1 << kBits;
    std::vector<std::array<uint32_t, kBuckets>> counts(kPasses);
    for (auto &c : counts) c.fill(0);
    for (uint64_t k : keys)
        for (int p = 0; p < kPasses; ++p) ++counts[p][(k >> (p * kBits)) & (kBuckets - 1)];
    std::vector<uint64_t> buffer(n);
    uint64_t *src = keys.data(), *dst = buffer.data();
    for (int p = 0; p < kPasses; ++p) {
        auto &c = counts[p];
        if (c[(src[0] >> (p * kBits)) & (kBuckets - 1)] == n) continue;
        uint32_t offset[kBuckets], sum = 0;
        for (int b = 0; b < kBuckets; ++b) offset[b] = sum, sum += c[b];
        for (size_t i = 0; i < n; ++i) dst[offset[(src[i] >> (p * kBits)) & (kBuckets - 1)]++] = src[i];
        std::swap(src, dst);
    }
    if (src != keys.data()) std::memcpy(keys.data(), src, n * sizeof(uint64_t));
}

// Sorts two large samples at once, the second on a thread of its own: the
// sorts touch no Python object and share nothing.
inline void sort_both(std::vector<uint64_t> &a, std::vector<uint64_t> &b) {
    constexpr size_t kWorthAThread = size_t(1) << 16;
    if (std::min(a.size(), b.size()) < kWorthAThread) {
        radix_sort(a);
        radix_sort(b);
        return;
    }
    std::exception_ptr failed;
    std::thread other([&] {
        try {
            radix_sort(b);
        } catch (...) {
            failed = std::current_exception();
        }
    });
    try {
        radix_sort(a);
    } catch (...) {
        other.join();
        throw;
    }
    other.join();
    if (failed) std::rethrow_exception(failed);
}

// The samples of one test as keys. `ok` is false when a sample cannot take the
// native path (a missing value, a dtype whose comparison differs from float64
// or int64 order), and the caller then lets SciPy decide.
struct KsKeys {
    std::vector<uint64_t> a, b;
    bool ok = false;
};

// Whether a column's numbers convert to float64 exactly as NumPy promotes
// them when the two samples are pooled.
inline bool ks_native_dtype(const ql::Column &c) {
    if (c.has_missing_mask()) return false;
    switch (c.kind) {
    case ql::ColKind::Float: return c.itemsize == 8;
    case ql::ColKind::Int: return true;
    case ql::ColKind::UInt: return c.itemsize < 8;
    default: return false;
    }
}

template <typename Key, typename Col>
bool fill_keys(const Col &c, std::vector<uint64_t> &out) {
    bool clean = true;
    ql::dispatch(c, [&](auto v) {
        using T = std::remove_cv_t<std::remove_reference_t<decltype(v[0])>>;
        out.resize((size_t)v.size());
        for (Py_ssize_t i = 0; i < v.size(); ++i) {
            const T x = v[i];
            if constexpr (std::is_floating_point_v<T>) {
                if (x != x) { clean = false; return; }
            }
            out[(size_t)i] = order_key((Key)x);
        }
    });
    return clean;
}

// Reads both samples; integers pooled with integers compare as int64, any
// float64 in the pool makes every value a double, as NumPy's promotion does.
inline KsKeys ks_keys(const ql::Column &a, const ql::Column &b) {
    KsKeys k;
    if (!ks_native_dtype(a) || !ks_native_dtype(b) || a.size() == 0 || b.size() == 0) return k;
    const bool ints = a.kind != ql::ColKind::Float && b.kind != ql::ColKind::Float;
    nanobind::gil_scoped_release nogil;
    const bool clean = ints ? fill_keys<int64_t>(a, k.a) && fill_keys<int64_t>(b, k.b)
                            : fill_keys<double>(a, k.a) && fill_keys<double>(b, k.b);
    if (!clean) return k;
    sort_both(k.a, k.b);
    k.ok = true;
    return k;
}

// The two-sided statistic: the larger of the greatest positive and the
// greatest negative gap between the two distribution functions, evaluated
// after each run of equal values. The step heights are i * (1 / n) with the
// last step exactly 1, the values SciPy reads its distribution functions from,
// so the statistic equals SciPy's to the last bit.
inline double ks_statistic(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b) {
    const size_t n1 = a.size(), n2 = b.size();
    const double s1 = 1.0 / (double)n1, s2 = 1.0 / (double)n2;
    auto height = [](size_t i, size_t n, double step) { return i == n ? 1.0 : (double)i * step; };
    size_t i = 0, j = 0;
    double hi = 0, lo = 0;
    while (i < n1 || j < n2) {
        const uint64_t x = j == n2 ? a[i] : i == n1 ? b[j] : std::min(a[i], b[j]);
        while (i < n1 && a[i] == x) ++i;
        while (j < n2 && b[j] == x) ++j;
        const double d = height(i, n1, s1) - height(j, n2, s2);
        hi = std::max(hi, d);
        lo = std::min(lo, d);
    }
    const double down = std::clamp(-lo, 0.0, 1.0);
    return down > hi ? down : hi;
}

// Share of the lattice paths from (0, 0) to (n, n) that leave the band
// |x - y| < h: 2 * (A0 - A0 A1 + A0 A1 A2 - ...), each Ai a ratio of binomial
// coefficients, evaluated from the innermost term outwards.
inline double prob_outside_square(int64_t n, int64_t h) {
    double p = 0.0;
    for (int64_t k = (int64_t)std::floor((double)n / (double)h); k >= 0; --k) {
        double term = 1.0;
        for (int64_t j = 0; j < h; ++j) term = (double)(n - k * h - j) * term / (double)(n + k * h + j + 1);
        p = term * (1.0 - p);
    }
    return 2 * p;
}

// For m != n: the share of lattice paths to (m, n) kept by the recurrence
// A(x, y) = A(x, y - 1) + A(x - 1, y) inside the band |n x - m y| < h g,
// one column at a time, each column scaled by the binomial coefficient so far
// so that the values stay in range; past its end a column reads as 1.
// Each value waits on a division by the value before it in its column, and
// column i needs column i - 1 only up to a few places past its own: so
// several columns advance together, a few places apart, and their chains of
// divisions overlap. Every value is formed by the same operations in the same
// order as one column after the other (and as SciPy), so the result is the
// same to the last bit.
inline double outer_prob_inside(int64_t m, int64_t n, int64_t g, int64_t h) {
    if (m < n) std::swap(m, n);
    const int64_t mg = m / g, ng = n / g;
    constexpr int K = 4;  // columns in flight
    auto lo_of = [&](int64_t i) {
        return std::min(std::max((int64_t)std::floor((double)(ng * i - h) / (double)mg) + 1, int64_t(0)), n);
    };
    auto hi_of = [&](int64_t i) { return std::min((int64_t)std::ceil((double)(ng * i + h) / (double)mg), n + 1); };
    const int64_t first_hi = std::min((int64_t)std::ceil((double)h / (double)mg), n + 1);
    const int64_t size = n + 2;  // a column reads at most up to place n + 1
    // K + 1 columns in a ring; beyond its length a column reads as 1.
    std::vector<double> ring((size_t)((K + 1) * size), 1.0);
    int64_t len[K + 1] = {0}, low[K + 1] = {0};
    double *col[K + 1];
    for (int c = 0; c <= K; ++c) col[c] = ring.data() + c * size;
    int src = 0;
    len[0] = first_hi;
    std::fill(col[0], col[0] + first_hi, 0.0);
    for (int64_t i0 = 1; i0 <= m; i0 += K) {
        const int cols = (int)std::min<int64_t>(K, m - i0 + 1);
        int at[K];
        int64_t pos[K], delta[K], cur[K];
        double val[K];
        int64_t prevlow = low[src];
        int prev = src;
        for (int c = 0; c < cols; ++c) {
            const int64_t i = i0 + c, lo = lo_of(i), hi = hi_of(i);
            if (hi <= lo) return 1.0;
            at[c] = (prev + 1) % (K + 1);
            const int b = at[c];
            cur[c] = hi - lo;
            if (len[b] > cur[c]) std::fill(col[b] + cur[c], col[b] + len[b], 1.0);
            len[b] = cur[c];
            low[b] = lo;
            delta[c] = lo - prevlow;
            val[c] = lo == 0 ? 0.0 : 1.0;
            pos[c] = 0;
            prevlow = lo;
            prev = b;
        }
        int srcs[K];
        for (int c = 0; c < cols; ++c) srcs[c] = c == 0 ? src : at[c - 1];
        for (bool busy = true; busy;) {
            busy = false;
            for (int c = 0; c < cols; ++c) {
                const int64_t jj = pos[c];
                if (jj >= cur[c]) continue;
                busy = true;
                const int64_t need = jj + delta[c];
                if (c > 0 && need < cur[c - 1] && pos[c - 1] <= need) continue;
                const double *s = col[srcs[c]];
                const int64_t i = i0 + c, j = jj + low[at[c]];
                val[c] = (s[need] * (double)i + val[c] * (double)j) / (double)(i + j);
                col[at[c]][jj] = val[c];
                pos[c] = jj + 1;
            }
        }
        src = at[cols - 1];
    }
    return col[src][len[src] - 1];
}

// The exact two-sided p-value of statistic d for samples of n1 and n2
// values: d is first rounded to the lattice (a multiple of 1 / lcm(n1, n2)).
// Nothing when the result leaves [0, 1] (rounding in extreme cases), where
// SciPy warns and falls back to the asymptotic distribution.
inline std::optional<double> ks_exact_p(double d, int64_t n1, int64_t n2) {
    const int64_t g = std::gcd(n1, n2);
    const int64_t h = (int64_t)std::nearbyint(d * (double)((n1 / g) * n2));
    if (h == 0) return 1.0;
    const double p = n1 == n2 ? prob_outside_square(n1, h) : outer_prob_inside(n1, n2, g, h);
    if (!(0 <= p && p <= 1)) return std::nullopt;
    return p;
}

}  // namespace ql_measures
