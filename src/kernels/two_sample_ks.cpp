#include "kernels/two_sample_ks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <numeric>
#include <thread>

namespace quor::kernels {

void radix_sort(std::vector<uint64_t> &keys) {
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

void sort_both(std::vector<uint64_t> &a, std::vector<uint64_t> &b) {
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

double ks_statistic(const uint64_t *a, size_t n1, const uint64_t *b, size_t n2) {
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

namespace {

// Share of the lattice paths from (0, 0) to (n, n) that leave the band
// |x - y| < h: 2 * (A0 - A0 A1 + A0 A1 A2 - ...), each Ai a ratio of binomial
// coefficients, evaluated from the innermost term outwards.
double prob_outside_square(int64_t n, int64_t h) {
    double p = 0.0;
    for (int64_t k = (int64_t)std::floor((double)n / (double)h); k >= 0; --k) {
        double term = 1.0;
        for (int64_t j = 0; j < h; ++j) term = (double)(n - k * h - j) * term / (double)(n + k * h + j + 1);
        p = term * (1.0 - p);
    }
    return 2 * p;
}

// log of the share of the lattice paths to (m, n) that have left the band
// before they step from column i to column i + 1 (i < m), given column i of
// the recurrence below: the value a at row j (1 outside the band, below `lo`
// or from `lo + len` on) is the share of the paths to (i, j) that have left,
// and the paths to (m, n) cross to the next column at row j in the share
// C(i + j, i) C(m - i - 1 + n - j, n - j) / C(m + n, n). The weights are
// formed outwards from the most likely row, so terms only fall (an underflow
// only lowers the sum).
double log_left_by(int64_t m, int64_t n, int64_t i, const double *a, int64_t lo, int64_t len) {
    const int64_t hi = lo + len;
    auto value = [&](int64_t j) { return j < lo || j >= hi ? 1.0 : a[j - lo]; };
    // weight(j + 1) / weight(j)
    auto up = [&](int64_t j) {
        return ((double)(i + j + 1) * (double)(n - j)) / ((double)(j + 1) * (double)(m - i - 1 + n - j));
    };
    const int64_t c = std::clamp<int64_t>((int64_t)std::nearbyint((double)n * (double)(i + 1) / (double)(m + 1)), 0, n);
    // lgamma_r: the counts run on several threads, and lgamma writes a global
    auto lg = [](double v) {
        int sign;
        return ::lgamma_r(v, &sign);
    };
    auto lchoose = [&](double top, double k) { return lg(top + 1) - lg(k + 1) - lg(top - k + 1); };
    const double log_c = lchoose((double)(i + c), (double)i) + lchoose((double)(m - i - 1 + n - c), (double)(n - c)) -
                         lchoose((double)(m + n), (double)n);
    double sum = value(c), w = 1.0;
    for (int64_t j = c; j < n; ++j) {
        w *= up(j);
        sum += w * value(j + 1);
        if (j + 1 >= hi && w < 1e-17 * sum) break;
    }
    w = 1.0;
    for (int64_t j = c; j > 0; --j) {
        w /= up(j - 1);
        sum += w * value(j - 1);
        if (j - 1 < lo && w < 1e-17 * sum) break;
    }
    if (!(sum > 0 && sum < INFINITY && std::isfinite(log_c))) return -INFINITY;  // no evidence: no stop
    return log_c + std::log(sum);
}

// For m != n: the share of lattice paths to (m, n) kept by the recurrence
// A(x, y) = A(x, y - 1) + A(x - 1, y) inside the band |n x - m y| < h g,
// one column at a time, each column scaled by the binomial coefficient so far
// so that the values stay in range; past its end a column reads as 1.
//
// Each value waits on a division by the value before it in its column, a
// chain of divisions that leaves the divider idle most of the time. Column i
// needs column i - 1 only up to one place past its own (the band's lower
// edge moves by at most one place a column, as m >= n), so kLanes columns
// advance together in the lanes of vectors, each `lag` places behind the one
// before: at every step each lane reads what the lane before wrote at an
// earlier step, and the lanes' divisions go to the divider together. Vectors
// of two doubles are the baseline instruction set's, so no per-CPU build is
// needed; each lane does the same operations in the same order as one column
// after the other (and as SciPy), so the result is the same to the last bit.
//
// A search for the smallest p-value needs no more of a count than the
// knowledge that it lies above a limit: given a finite stop_log, the count
// returns +inf as soon as the share of paths that have left the band before
// stepping past some column already exceeds exp(stop_log) by more than the
// rounding of that share and of the count (lgamma of up to m + n, sums of
// ratios: far below kSlack). That share only grows towards the p-value,
// so the stop never hides a smaller one; near the end it is the p-value less
// the last exits, so without the margin a limit within rounding of the
// p-value could be taken as passed.
// Relative margin of a decision "above the limit": far above the rounding
// of the count, of its stop's share and of the estimate below.
constexpr double kSlack = 1e-7;

double outer_prob_inside(int64_t m, int64_t n, int64_t g, int64_t h, double stop_log) {
    typedef double v2d __attribute__((vector_size(16)));
    typedef long long v2l __attribute__((vector_size(16)));
    if (m < n) std::swap(m, n);
    const int64_t mg = m / g, ng = n / g;
    constexpr int K = 8, V = K / 2;  // columns in flight, vectors of two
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
    const int64_t check_every = std::max<int64_t>(8, m / 64);
    int64_t next_check = check_every;
    len[0] = first_hi;
    std::fill(col[0], col[0] + first_hi, 0.0);
    for (int64_t i0 = 1; i0 <= m; i0 += K) {
        const int cols = (int)std::min<int64_t>(K, m - i0 + 1);
        int at[K];
        int64_t delta[K], cur[K];
        const double *from[K];
        double *to[K];
        alignas(16) double ib[K], jb[K], vb[K];
        int64_t prevlow = low[src], lag = 1;
        int prev = src;
        for (int c = 0; c < K; ++c) {
            if (c >= cols) {  // an idle lane: no places
                at[c] = at[c - 1], delta[c] = 0, cur[c] = 0, from[c] = to[c] = col[at[c]];
                ib[c] = 1.0, jb[c] = 0.0, vb[c] = 1.0;
                continue;
            }
            const int64_t i = i0 + c, lo = lo_of(i), hi = hi_of(i);
            if (hi <= lo) return 1.0;
            at[c] = (prev + 1) % (K + 1);
            const int b = at[c];
            cur[c] = hi - lo;
            if (len[b] > cur[c]) std::fill(col[b] + cur[c], col[b] + len[b], 1.0);
            len[b] = cur[c];
            low[b] = lo;
            delta[c] = lo - prevlow;
            lag = std::max(lag, delta[c] + 1);
            from[c] = col[prev], to[c] = col[b];
            ib[c] = (double)i, jb[c] = (double)lo, vb[c] = lo == 0 ? 0.0 : 1.0;
            prevlow = lo;
            prev = b;
        }
        // Lane c works on place t - lag c at step t: j = that place + its low.
        v2d iv[V], jv[V], val[V];
        for (int c = 0; c < K; ++c) jb[c] -= (double)(lag * c);
        std::memcpy(iv, ib, sizeof iv);
        std::memcpy(jv, jb, sizeof jv);
        std::memcpy(val, vb, sizeof val);
        int64_t steps = 0, steady_from = lag * (cols - 1), steady_to = INT64_MAX;
        for (int c = 0; c < cols; ++c) {
            steps = std::max(steps, lag * c + cur[c]);
            steady_to = std::min(steady_to, lag * c + cur[c]);
        }
        if (cols < K) steady_to = 0;  // idle lanes: every step checks
        const v2d one = {1.0, 1.0};
        alignas(16) double sb[K];
        alignas(16) long long mb[K];
        auto step = [&](int64_t t, auto checked_t) {
            constexpr bool checked = decltype(checked_t)::value;
            for (int c = 0; c < K; ++c) {
                const int64_t jj = t - lag * c;
                const bool on = !checked || (jj >= 0 && jj < cur[c]);
                sb[c] = on ? from[c][jj + delta[c]] : 1.0;
                mb[c] = on ? -1 : 0;
            }
            for (int v = 0; v < V; ++v) {
                v2d s, ijv = iv[v] + jv[v];
                std::memcpy(&s, sb + 2 * v, sizeof s);
                const v2d next = (s * iv[v] + val[v] * jv[v]) / ijv;
                if constexpr (checked) {
                    v2l on;
                    std::memcpy(&on, mb + 2 * v, sizeof on);
                    val[v] = on ? next : val[v];
                } else {
                    val[v] = next;
                }
                jv[v] += one;
            }
            std::memcpy(sb, val, sizeof sb);
            for (int c = 0; c < K; ++c)
                if (mb[c]) to[c][t - lag * c] = sb[c];
        };
        int64_t t = 0;
        for (; t < std::min(steady_from, steps); ++t) step(t, std::true_type{});
        for (; t < steady_to; ++t) step(t, std::false_type{});
        for (; t < steps; ++t) step(t, std::true_type{});
        src = at[cols - 1];
        const int64_t i = i0 + cols - 1;
        if (stop_log < INFINITY && i >= next_check && i < m) {
            next_check = i + check_every;
            if (log_left_by(m, n, i, col[src], low[src], len[src]) > stop_log + kSlack) return INFINITY;
        }
    }
    return col[src][len[src] - 1];
}

}  // namespace

// ---- a fast estimate of the p-value, for deciding "above a limit" ----------------------------
//
// The count above follows SciPy's operations to give its bits, and each of
// its values waits on a division. A search that only asks whether a p-value
// lies above a limit needs no bits, only the value to a small relative error:
// this estimate gives it from half the lattice, with one multiply and one
// multiply-add a point and no division.
//
// Read the uniform paths to (m, n) as a walk of independent steps, right with
// probability q = m / (m + n), up with r = n / (m + n), conditioned on ending
// at (m, n): every path to (m, n) has the same probability. The mass U(i, j) of
// the walks through (i, j) is the binomial probability C(i + j, i) q^i r^j; the
// mass E(i, j) of those that have been outside the band on their way there is
// U(i, j) outside the band and q E(i - 1, j) + r E(i, j - 1) inside it. All
// terms are positive: no cancellation, so a tiny p-value keeps its relative
// accuracy. The points (i, t - i) of one anti-diagonal t depend only on the
// diagonal before, so a diagonal is one elementwise pass (no chain of
// dependent operations), and the band meets it in one run of points.
//
// Every path crosses the diagonal s = (m + n) / 2 at one point P, and the band
// is symmetric under (i, j) -> (m - i, n - j), which maps the walks from P to
// (m, n), reversed, onto the walks from (0, 0) to the mirrored point P' on
// diagonal m + n - s. So
//   p U(m, n) = sum over P of E(P) U(P') + (U(P) - E(P)) E(P'),
// the paths that left before P, plus those that stayed inside up to P and
// leave after it. The difference U - E loses accuracy where E is close to U,
// but its error is relative to U(P), and the sum of U(P) E(P') is the mass of
// the paths that leave after P, at most p U(m, n): the estimate's relative
// error stays of the order of the rounding of the recurrence.
//
// Error bound. Each value carries a relative error below ~3 u per diagonal
// (u = 2^-53), the binomial probabilities one of a few units in the last
// place of lgamma(m + n + 1) (the starting points of the ratio walks) plus ~4 u
// per ratio: below 1e-9 up to 20,000 rows in all (measured: 4e-11), 1e-8 up
// to 2^17. Values that underflow (edge values below 2^-896, subnormals,
// which are flushed to zero while the estimate runs: at the band's edges on
// the first diagonals they would slow the passes down a hundredfold) only
// lower the estimate, by less than 1e-260 in absolute terms: relative to
// p-values above 1e-200, nothing. So do the tails of the sums outside the
// band, left out from a term below 1e-20 of the sum on (the terms fall from
// there on). At every size the estimate is quicker than the count (20 x 12
// rows: a third of its time).

namespace {

// p-values below this are left to the exact count: the absolute bound above
// is no longer small against them
constexpr double kEstimateLeast = 1e-200;
const double kEstimateLeastLog = std::log(kEstimateLeast);
// the estimate's size limit (bound above)
constexpr int64_t kEstimateMostRows = int64_t(1) << 17;

double log_choose_r(double top, double k) {
    int sign;
    return ::lgamma_r(top + 1, &sign) - ::lgamma_r(k + 1, &sign) - ::lgamma_r(top - k + 1, &sign);
}

// A probability followed along a band's edge by ratios, kept as v 2^(-256 e)
// so that it can pass through values a double cannot hold; below 2^-896 it
// reads as 0.
struct Scaled {
    double v = 0;
    int64_t e = 0;
    void set_log(double lv) {
        constexpr double step = 256 * 0.69314718055994530942;
        e = lv < 0 ? (int64_t)std::floor(-lv / step) : 0;
        v = std::exp(lv + (double)e * step);
    }
    void times(double ratio) {
        v *= ratio;
        if (v < 0x1p-128) v *= 0x1p256, ++e;
        else if (v > 0x1p128 && e > 0) v *= 0x1p-256, --e;
    }
    double value() const {
        static constexpr double scale[4] = {1.0, 0x1p-256, 0x1p-512, 0x1p-768};
        return e < 4 ? v * scale[e] : 0.0;
    }
};

// Flushes subnormal results and operands to zero while it lives.
// (the control word's flush-to-zero and denormals-are-zero bits)
struct FlushSubnormals {
#if defined(__SSE2__)
    unsigned saved = __builtin_ia32_stmxcsr();
    FlushSubnormals() { __builtin_ia32_ldmxcsr(saved | 0x8040); }
    ~FlushSubnormals() { __builtin_ia32_ldmxcsr(saved); }
#endif
};

// The binomial probabilities C(t, k) q^k r^(t - k) for k in [a, b], from
// the one nearest the mode outwards.
void binomial_run(int64_t t, int64_t a, int64_t b, double q, double r, double lq, double lr, double *out) {
    const int64_t c = std::clamp<int64_t>((int64_t)std::nearbyint((double)t * q), a, b);
    out[c - a] = std::exp(log_choose_r((double)t, (double)c) + (double)c * lq + (double)(t - c) * lr);
    const double up = q / r, down = r / q;
    for (int64_t k = c; k < b; ++k) out[k + 1 - a] = out[k - a] * (up * (double)(t - k) / (double)(k + 1));
    for (int64_t k = c; k > a; --k) out[k - 1 - a] = out[k - a] * (down * (double)k / (double)(t - k + 1));
}

// The estimate for m != n or m == n alike; nothing where it does not apply
// (sizes past its bound, or the band leaves the mirrored diagonals unequal,
// which it cannot). Built for three instruction sets (AVX-512, AVX2 with FMA,
// the baseline), the best the processor has chosen once at load time: the
// value differs between them only by rounding, far inside the margin of a
// decision.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
std::optional<double> estimate_outer(int64_t m, int64_t n, int64_t g, int64_t h) {
    if (m < n) std::swap(m, n);
    const int64_t mg = m / g, ng = n / g, D = mg + ng, N = m + n, s = N / 2, s2 = N - s;
    if (N > kEstimateMostRows) return std::nullopt;
    const double q = (double)m / (double)N, r = (double)n / (double)N, lq = std::log(q), lr = std::log(r);
    auto log_pmf = [&](int64_t t, int64_t k) {
        return log_choose_r((double)t, (double)k) + (double)k * lq + (double)(t - k) * lr;
    };
    // Two diagonals, indexed by i from -8 to m + 7 on 64-byte lines, kept by
    // the thread between counts. A pass writes whole aligned blocks of eight
    // (a vector store that splits a cache line costs two) from the block of
    // its first point to the block of its last; of what it writes, the next
    // pass reads only its run and the two places beside it, which are set
    // before (the values around them, stale or from places outside the run,
    // are finite, and only feed places outside the next run).
    const int64_t stride = (m + 16 + 7) / 8 * 8;
    thread_local std::vector<double> ring;
    if (ring.size() < 2 * (size_t)stride + 8) ring.resize(2 * (size_t)stride + 8);
    double *const base = ring.data() + (8 - ((uintptr_t)ring.data() / sizeof(double)) % 8) % 8;
    std::vector<double> kept;
    FlushSubnormals flushed;
    double *prev = base + 8, *cur = base + stride + 8;
    // The band meets diagonal t at D i in (mg t - h, mg t + h): i from
    // floor((mg t - h) / D) + 1 to floor((mg t + h - 1) / D), each numerator
    // kept as quotient and remainder. It is the count's band: the count forms
    // its edges in floating point, exactly for these sizes (numerators below
    // 2^35, so a quotient's rounding never reaches the next whole number).
    auto floor_div = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    int64_t qa = floor_div(-h, D), ra = -h - qa * D, qb = floor_div(h - 1, D), rb = h - 1 - qb * D;
    // The walks' mass just outside either end of the run on the diagonal
    // before, followed by ratios along the edges (from lgamma where an edge
    // starts or jumps).
    struct Edge {
        Scaled u;
        int64_t t = -1, k = 0;
    } edge[2];
    auto edge_value = [&](Edge &e, int64_t t, int64_t k) {
        if (e.t == t - 1 && e.k == k) e.u.times(r * (double)t / (double)(t - k));
        else if (e.t == t - 1 && e.k == k - 1) e.u.times(q * (double)t / (double)k);
        else e.u.set_log(log_pmf(t, k));
        e.t = t, e.k = k;
        return e.u.value();
    };
    int64_t L = 0, R = 0, Ls = 0, Rs = 0;
    double below = 0, above = 0;  // diagonal 0: only (0, 0), inside
    prev[0] = 0.0;
    for (int64_t t = 1; t <= s2; ++t) {
        prev[L - 1] = below, prev[R + 1] = above;
        ra += mg, rb += mg;
        if (ra >= D) ra -= D, ++qa;
        if (rb >= D) rb -= D, ++qb;
        const int64_t lo = std::max<int64_t>(0, t - n), hi = std::min(t, m);
        L = std::max(qa + 1, lo), R = std::min(qb, hi);
        if (L > R) return 1.0;  // every path leaves the band
        // Aligned loads only (a load that spans two recent stores waits for
        // both): the places i - 1 come from two neighbouring vectors. A block
        // is two vectors of four: vectors of eight, which AVX2 does not have,
        // were compiled for it through the stack.
        typedef double quad __attribute__((vector_size(32)));
        const quad qq = quad{} + q, rr = quad{} + r;
        int64_t i = L & ~int64_t(7);
        quad before = *(const quad *)(prev + i - 4);
        for (; i <= R; i += 8) {
            const quad low = *(const quad *)(prev + i), high = *(const quad *)(prev + i + 4);
            *(quad *)(cur + i) = qq * __builtin_shufflevector(before, low, 3, 4, 5, 6) + rr * low;
            *(quad *)(cur + i + 4) = qq * __builtin_shufflevector(low, high, 3, 4, 5, 6) + rr * high;
            before = high;
        }
        below = L - 1 >= lo ? edge_value(edge[0], t, L - 1) : 0.0;
        above = R + 1 <= hi ? edge_value(edge[1], t, R + 1) : 0.0;
        if (t == s) kept.assign(cur + L, cur + R + 1), Ls = L, Rs = R;
        std::swap(prev, cur);
    }
    // prev holds diagonal s2, on [L, R]; kept diagonal s, on [Ls, Rs]
    if (L != m - Rs || R != m - Ls) return std::nullopt;
    const int64_t len = Rs - Ls + 1;
    std::vector<double> us((size_t)len), u2((size_t)len);
    binomial_run(s, Ls, Rs, q, r, lq, lr, us.data());
    binomial_run(s2, L, R, q, r, lq, lr, u2.data());
    // The mirror of point i on diagonal s is point m - i on s2, at m - i - L in its runs.
    double left = 0, late = 0;
    for (int64_t x = 0; x < len; ++x) {
        const double mirrored_u = u2[(size_t)(len - 1 - x)], mirrored_e = prev[R - x];
        left += kept[(size_t)x] * mirrored_u;
        late += std::max(us[(size_t)x] - kept[(size_t)x], 0.0) * mirrored_e;
    }
    // Points of diagonal s outside the band: every path through them has left.
    double outside = 0;
    const double total = left + late;
    {
        double term = us[0] * u2[(size_t)(len - 1)];
        for (int64_t i = Ls; i > std::max<int64_t>(0, s - n); --i) {
            const int64_t k = m - i;
            term *= (double)i * (double)(s2 - k) / ((double)(s - i + 1) * (double)(k + 1));
            outside += term;
            if (!(term > 1e-20 * (total + outside))) break;
        }
        term = us[(size_t)(len - 1)] * u2[0];
        for (int64_t i = Rs; i < std::min(s, m); ++i) {
            const int64_t k = m - i;
            term *= (double)(s - i) * (double)k / ((double)(i + 1) * (double)(s2 - k + 1));
            outside += term;
            if (!(term > 1e-20 * (total + outside))) break;
        }
    }
    return (total + outside) / std::exp(log_pmf(N, m));
}

}  // namespace

std::optional<double> ks_p_estimate(double d, int64_t n1, int64_t n2) {
    if (!(d >= 0 && d <= 1) || n1 < 1 || n2 < 1) return std::nullopt;
    const int64_t g = std::gcd(n1, n2);
    const int64_t h = (int64_t)std::nearbyint(d * (double)((n1 / g) * n2));
    if (h == 0) return 1.0;
    return estimate_outer(n1, n2, g, h);
}

std::optional<double> ks_p_ceiling(const std::optional<double> &estimate) {
    // At or above 1e-199 the value is above kEstimateLeast too, where the
    // relative bound holds; far below 1 no count leaves [0, 1].
    if (!estimate || !(*estimate >= 1e-199 && *estimate <= 0.999)) return std::nullopt;
    return *estimate * (1 + kSlack);
}

std::optional<double> ks_exact_p(double d, int64_t n1, int64_t n2, double stop_log,
                                 const std::optional<std::optional<double>> &estimate) {
    if (!(d >= 0 && d <= 1) || n1 < 1 || n2 < 1) return std::nullopt;  // no statistic of two samples
    const int64_t g = std::gcd(n1, n2);
    const int64_t h = (int64_t)std::nearbyint(d * (double)((n1 / g) * n2));
    if (h == 0) return 1.0;
    // A count with a limit first asks the estimate: above the limit by more
    // than the estimate's error and the count's own (SciPy's recurrence, a
    // convex combination per point: below 4 u (n1 + n2) relative), the count
    // is not needed; clearly below it, the count needs no stop checks. Near
    // the limit, and where the estimate does not apply, the count decides.
    if (n1 != n2 && stop_log < 0 && stop_log >= kEstimateLeastLog) {
        if (const std::optional<double> e = estimate ? *estimate : estimate_outer(n1, n2, g, h)) {
            const double limit = std::exp(stop_log);
            if (*e * (1 - kSlack) > limit) return INFINITY;
            if (*e * (1 + kSlack) < limit) stop_log = INFINITY;
        }
    }
    const double p = n1 == n2 ? prob_outside_square(n1, h) : outer_prob_inside(n1, n2, g, h, stop_log);
    if (p == INFINITY) return p;
    if (!(0 <= p && p <= 1)) return std::nullopt;
    return p;
}

}  // namespace quor::kernels
