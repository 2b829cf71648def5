// Individual-fairness kernels over a nearest-neighbour table: `nbr` holds k
// row positions per row (row-major, rows x k), as a neighbour search returns
// them. A neighbour position outside the per-row inputs throws
// std::out_of_range.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quor::kernels {

// Standardises a table of `rows` x `cols` values (row-major) in place as
// scikit-learn's StandardScaler at its defaults does when fitted on that
// table, to the last bit: a column's mean, then the corrected two-pass
// variance, a scale of 1 for a column indistinguishable from a constant, and
// (x - mean) / scale. The column sums are added in the order NumPy adds the
// columns of a C-ordered table (row after row; pairwise for a single column),
// since neighbours at equal distances are told apart by those last bits.
// The values are finite (no missing value). `scales`, when given, receives
// each column's divisor.
void standardise(double *x, size_t rows, size_t cols, std::vector<double> *scales = nullptr);

// 1 - mean over rows of |p[i] - mean of p over the row's k neighbours|.
double neighbour_consistency(const std::vector<double> &p, const std::vector<int64_t> &nbr, size_t k);

// The same from each row's neighbour mean: 1 - mean over rows of |p[i] - mean[i]|.
double consistency_of_means(const std::vector<double> &p, const std::vector<double> &mean);

// A standardised table's nearest rows, from which those of a subset of its
// rows standardised on their own can be read wherever they are certain.
struct NeighbourReference {
    size_t k = 0;                 // rows listed per row
    std::vector<int64_t> nbr;     // rows x k places in the table, nearest first
    std::vector<double> beyond;   // per row: a distance no unlisted row is nearer than (infinity: all listed)
    std::vector<double> scale;    // per column: the standardisation's divisor
    std::vector<size_t> present;  // per column: the categories present in a coded column, 0 for numbers
};

// A subset of a reference's rows, prepared and standardised as a table of its
// own: row i is the reference's row place[i], and subset_of maps each place
// of the reference to its subset row (-1 outside). A coded column is
// renumbered among the `present` categories of the subset; other columns hold
// the reference's values (nothing filled in or bounded).
//
// Between the two standardisations a difference along column c is scaled by
// a_c = ref.scale[c] / scale[c], and along a coded column shrinks by at most
// as many codes as categories went missing (g_c in the reference's units).
// So a row the reference does not list lies at least
// min_c a_c * (beyond - |g|) away in the subset. Where the subset's k-th
// nearest among the listed rows is nearer than both the next listed one and
// that bound, by a margin far above rounding, the k nearest rows are certain:
// every exact search finds those rows, in whatever order it visits them.
// For those rows mean[i] is the mean of p over them (the sum added nearest
// first, exact for the whole numbers the caller gives) and known[i] is set.
// Returns how many rows are known.
size_t certain_neighbour_means(const double *x, size_t rows, size_t cols, const std::vector<double> &scale,
                               const std::vector<size_t> &present, const NeighbourReference &ref,
                               const std::vector<int64_t> &place, const std::vector<int64_t> &subset_of,
                               const std::vector<double> &p, size_t k, std::vector<double> &mean,
                               std::vector<char> &known);

// Among the rows with a negative outcome in the unprivileged group, the share
// that has a neighbour with a positive outcome in the privileged group; NaN
// when no row qualifies. The masks hold 0/1 per row.
double counterfactual_share(const std::vector<char> &negative, const std::vector<char> &unprivileged,
                            const std::vector<char> &privileged, const std::vector<char> &positive,
                            const std::vector<int64_t> &nbr, size_t k);

}  // namespace quor::kernels
