/*
 * Averages both lists' relative entropies against their midpoint, scaling each share as it goes.
 */
#include "kernels/shares.h"

namespace quor::kernels {

double js_of_shares(const double *p, const double *q, size_t n) {
    double sp = 0, sq = 0;
    for (size_t i = 0; i < n; ++i) sp += p[i], sq += q[i];
    double left = 0, right = 0;
    for (size_t i = 0; i < n; ++i) {
        // An all-zero list gives 0 / 0, a NaN that rel_entr passes on.
        const double pi = p[i] / sp, qi = q[i] / sq, m = (pi + qi) / 2.0;
        left += rel_entr(pi, m);
        right += rel_entr(qi, m);
    }
    return std::sqrt((left + right) / 2.0);
}

}  // namespace quor::kernels
