// The two-sample Kolmogorov-Smirnov statistic on sorted keys, and its exact
// two-sided p-value.
//
// Drift scans run the test on every column of two large frames, where sorting
// dominates: the samples become order-preserving 64-bit keys (doubles by their
// bit pattern, integers by their offset value), are sorted by an LSD radix sort,
// and one merge of the two sorted key runs gives the largest gaps between the
// empirical distribution functions. Segment searches run it on many small
// samples, where the exact p-value (lattice paths between two diagonals,
// computed in the same order of operations as SciPy so that the values agree
// to the last bit) saves a round trip through SciPy per call.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace quor::kernels {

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

// The keys of one sample, each value read as Key (double or int64_t); false,
// with `out` incomplete, when a floating-point value is NaN. `values` is any
// typed view with size() and operator[] (a Strided<T>, the toolkit's column views).
template <typename Key, typename Values>
bool fill_keys(const Values &values, std::vector<uint64_t> &out) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(values[0])>>;
    out.resize((size_t)values.size());
    for (std::ptrdiff_t i = 0; i < (std::ptrdiff_t)values.size(); ++i) {
        const T x = values[i];
        if constexpr (std::is_floating_point_v<T>) {
            if (x != x) return false;
        }
        out[(size_t)i] = order_key((Key)x);
    }
    return true;
}

// Sorts keys in place: six passes of 11 bits, a pass skipped when every key
// has the same digit there (exponent bytes of data on one scale often do).
void radix_sort(std::vector<uint64_t> &keys);

// Sorts two large samples at once, the second on a thread of its own: the
// sorts share nothing.
void sort_both(std::vector<uint64_t> &a, std::vector<uint64_t> &b);

// The two-sided statistic of two sorted, non-empty key runs: the larger of
// the greatest positive and the greatest negative gap between the two
// distribution functions, evaluated after each run of equal values. The step
// heights are i * (1 / n) with the last step exactly 1, the values SciPy reads
// its distribution functions from, so the statistic equals SciPy's to the last bit.
double ks_statistic(const uint64_t *a, size_t n1, const uint64_t *b, size_t n2);
inline double ks_statistic(const std::vector<uint64_t> &a, const std::vector<uint64_t> &b) {
    return ks_statistic(a.data(), a.size(), b.data(), b.size());
}

// The exact two-sided p-value of statistic d for samples of n1 and n2
// values: d is first rounded to the lattice (a multiple of 1 / lcm(n1, n2)).
// Nothing when the result leaves [0, 1] (rounding in extreme cases), where
// SciPy warns and falls back to the asymptotic distribution. With a finite
// stop_log, +inf when the count stopped on showing the p-value above
// exp(stop_log): a search for the smallest p-value needs no more.
// `estimate`, where given, is ks_p_estimate's value for the same statistic
// and sizes, which the count then does not form again.
std::optional<double> ks_exact_p(double d, int64_t n1, int64_t n2, double stop_log = INFINITY,
                                 const std::optional<std::optional<double>> &estimate = std::nullopt);

// An estimate of the same p-value to a relative error below 1e-9 where it
// is above 1e-200 (never above it by more; below it, only lower), for up to
// 20,000 rows in all (1e-8 up to 2^17), from half the lattice and without
// divisions: enough to decide whether the p-value lies above a limit.
// Nothing past 2^17 rows.
std::optional<double> ks_p_estimate(double d, int64_t n1, int64_t n2);

// A value the exact p-value is sure not to exceed, from ks_p_estimate's
// value raised by its error margin; nothing where the estimate cannot vouch
// for it (none, or an estimate near 0 or near 1, where the count may be
// settled otherwise).
std::optional<double> ks_p_ceiling(const std::optional<double> &estimate);

}  // namespace quor::kernels
