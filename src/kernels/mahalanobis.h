// Mahalanobis distances of rows from a mean under an inverse covariance.
#pragma once
#include <cstddef>
#include <vector>

namespace quor::kernels {

// sqrt((x - mean) inv (x - mean)^T) of every row: `cols` holds the k columns
// (each `rows` long, NaN where missing, which makes that row's distance NaN),
// `inv` the k x k inverse covariance row-major: diff times inv first, then
// the row-wise dot with diff.
std::vector<double> mahalanobis(const std::vector<std::vector<double>> &cols, const std::vector<double> &mean,
                                const double *inv, size_t rows);

}  // namespace quor::kernels
