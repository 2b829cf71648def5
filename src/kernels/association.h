// Association kernels of the correlation measures: Pearson's coefficient,
// Cramér's V of a count table, Mann-Whitney U by merge counts and the
// Kruskal-Wallis H with tie correction. Segment searches call them per
// candidate segment and feature, so they are cheap on small inputs and stream
// on large ones.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quor::kernels {

// Pearson's r as np.corrcoef gives it (centred sums, clipped to [-1, 1]); NaN
// when either sample has no spread or n is 0.
double pearson(const double *x, const double *y, size_t n);

// The same summed in extended precision (the variant the column-pair
// correlation helpers report), from any two typed views of n values.
double pearson_extended_values(const long double *x, const long double *y, size_t n);
template <typename X, typename Y>
double pearson_extended(const X &x, const Y &y, size_t n) {
    std::vector<long double> a(n), b(n);
    for (size_t i = 0; i < n; ++i) a[i] = (long double)x[(std::ptrdiff_t)i], b[i] = (long double)y[(std::ptrdiff_t)i];
    return pearson_extended_values(a.data(), b.data(), n);
}

// Cramér's V of an r x k count table (row-major), without any correction.
double cramers_v(const double *counts, size_t r, size_t k);

// Mann-Whitney U of the first group: pairs where a's value is larger, ties
// one half. Both groups sorted ascending; `nan` (a NaN in either group) gives
// NaN, as SciPy's default policy does.
double mann_whitney_u(const double *a, size_t na, const double *b, size_t nb, bool nan);

// Kruskal-Wallis H over groups given by codes (0 .. groups-1, negative for a
// row in no group), with SciPy's tie correction; NaN when a grouped value is NaN.
double kruskal_h(const double *y, const int32_t *code, size_t n, int32_t groups);

// The count table of two coded columns (codes 0 .. levels-1, negative for a
// missing value): rows whose either code is missing are left out, and levels
// that occur only beside a missing value get no row or column. Rows and
// columns are numbered in order of first appearance.
struct CountTable {
    std::vector<double> cells;  // rows x cols, row-major
    size_t rows = 0, cols = 0;
};
CountTable count_table(const int32_t *x, int32_t x_levels, const int32_t *y, int32_t y_levels, size_t n);

// The rank-biserial correlation of y between groups given by codes: for
// every pair of groups (a < b, in code order) 2 U / (n_a n_b) - 1 with U the
// Mann-Whitney U of group a; the value of largest magnitude, the earliest pair
// among equals. NaN for a pair with a NaN in either group; 0 with fewer than
// two groups.
double rank_biserial(const int32_t *code, int32_t levels, const double *y, size_t n);

}  // namespace quor::kernels
