// Kernels of the drift distances between two share (histogram) lists: the
// population stability index and the Jensen-Shannon distance. The per-bin
// terms are inline: segment searches call them per bin of every candidate.
#pragma once
#include <cmath>
#include <cstddef>

namespace quor::kernels {

// One bin's term of psi (expected share first); an empty share counts as 0.0001.
inline double psi_term(double e, double a) {
    if (a == 0) a = 0.0001;
    if (e == 0) e = 0.0001;
    return (e - a) * std::log(e / a);
}

// The population stability index of two share lists of one length: the sum
// of the bins' terms in bin order.
inline double psi(const double *expected, const double *actual, size_t n) {
    double total = 0;
    for (size_t i = 0; i < n; ++i) total += psi_term(expected[i], actual[i]);
    return total;
}

// scipy.special.rel_entr
inline double rel_entr(double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return std::nan("");
    if (x > 0 && y > 0) return x * std::log(x / y);
    if (x == 0 && y >= 0) return 0;
    return INFINITY;
}

// The Jensen-Shannon distance of two share lists of one length as
// scipy.spatial.distance.jensenshannon computes it with the natural
// logarithm: each list scaled to sum 1 first.
double js_of_shares(const double *p, const double *q, size_t n);

}  // namespace quor::kernels
