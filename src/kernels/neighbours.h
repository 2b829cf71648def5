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
// The values are finite (no missing value).
void standardise(double *x, size_t rows, size_t cols);

// 1 - mean over rows of |p[i] - mean of p over the row's k neighbours|.
double neighbour_consistency(const std::vector<double> &p, const std::vector<int64_t> &nbr, size_t k);

// Among the rows with a negative outcome in the unprivileged group, the share
// that has a neighbour with a positive outcome in the privileged group; NaN
// when no row qualifies. The masks hold 0/1 per row.
double counterfactual_share(const std::vector<char> &negative, const std::vector<char> &unprivileged,
                            const std::vector<char> &privileged, const std::vector<char> &positive,
                            const std::vector<int64_t> &nbr, size_t k);

}  // namespace quor::kernels
