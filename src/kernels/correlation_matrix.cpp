/*
 * Reduces correlation to dot products: unit_centred prepares a column once, optionally after
 * average_ranks, and pair_correlations then multiplies prepared columns pair by pair.
 */
#include "kernels/correlation_matrix.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quor::kernels {

std::vector<double> average_ranks(const double *v, size_t n) {
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
    std::vector<double> rank(n);
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        while (j + 1 < order.size() && v[order[j + 1]] == v[order[i]]) ++j;
        // Positions are 0-based, ranks 1-based: for {5, 3, 5} the two fives sit at i = 1 and j = 2
        // and both get 2.5.
        double r = (double(i) + double(j)) / 2.0 + 1.0;
        for (size_t k = i; k <= j; ++k) rank[order[k]] = r;
        i = j + 1;
    }
    return rank;
}

std::vector<double> unit_centred(std::vector<double> v) {
    double mean = 0;
    for (double x : v) mean += x;
    mean /= double(v.size());
    double norm = 0;
    for (double &x : v) x -= mean, norm += x * x;
    norm = std::sqrt(norm);
    // Written as a negation so that a NaN norm is caught along with 0.
    if (!(norm > 0)) return {};
    for (double &x : v) x /= norm;
    return v;
}

std::vector<double> pair_correlations(const std::vector<std::vector<double>> &cols) {
    const size_t n = cols.size();
    std::vector<double> r(n * n, 0.0);
    if (n == 0) return r;
    // The first column sets the length for all, so the empty result of unit_centred must not be
    // among them.
    const size_t rows = cols[0].size();
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            double s = 0;
            for (size_t k = 0; k < rows; ++k) s += cols[i][k] * cols[j][k];
            r[i * n + j] = std::clamp(s, -1.0, 1.0);
        }
    return r;
}

}  // namespace quor::kernels
