// Pairwise correlations of a set of columns without missing values: each
// column centred and scaled to unit length once (ranked first for Spearman's
// rho), then one dot product per pair.
#pragma once
#include <cstddef>
#include <vector>

namespace quor::kernels {

// Ranks 1..n with ties given their average rank.
std::vector<double> average_ranks(const double *v, size_t n);

// The values centred and scaled to unit length; empty when they are constant
// (or hold a NaN or an infinite value).
std::vector<double> unit_centred(std::vector<double> v);

// The correlation of every pair i < j of unit centred columns of one length,
// clipped to [-1, 1], at r[i * k + j] of a k x k row-major matrix (the rest 0).
std::vector<double> pair_correlations(const std::vector<std::vector<double>> &unit_columns);

}  // namespace quor::kernels
