#include "kernels/moments.h"

#include "kernels/pairwise_sum.h"
#include <algorithm>
#include <cfloat>

namespace quor::kernels {

bool all_equal(const double *v, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (v[i] != v[0]) return false;
    return true;
}

Moments moments(const double *vals, size_t count, std::vector<double> &scratch, bool higher) {
    Moments s;
    s.n = std::ptrdiff_t(count);
    if (s.n == 0) return s;
    const double n = double(s.n);
    if (s.n > 1 && std::isfinite(vals[0]) && all_equal(vals, count)) {
        // Exactly no dispersion: the summed mean of equal values can miss the
        // value by an ulp, and its deviations would then pass for a variance
        // (a CV, a t statistic) that depends on the row count.
        s.mean = vals[0];
        s.var = s.m2 = s.m3 = s.m4 = 0.0;
        s.flat = true;
        return s;
    }
    s.mean = pairwise_sum(vals, s.n) / n;
    if (s.n == 1) return s;
    scratch.resize(count);
    for (size_t i = 0; i < count; ++i) {
        double d = vals[i] - s.mean;
        scratch[i] = d * d;
    }
    double ss = pairwise_sum(scratch.data(), s.n);
    s.var = ss / (n - 1);
    s.m2 = ss / n;
    double lim = DBL_EPSILON * s.mean;
    s.flat = s.m2 <= lim * lim;
    if (!higher) return s;
    for (size_t i = 0; i < count; ++i) {
        double d = vals[i] - s.mean;
        scratch[i] = d * d * d;
    }
    s.m3 = pairwise_sum(scratch.data(), s.n) / n;
    for (size_t i = 0; i < count; ++i) {
        double d = vals[i] - s.mean;
        scratch[i] = (d * d) * (d * d);
    }
    s.m4 = pairwise_sum(scratch.data(), s.n) / n;
    return s;
}

PairedPearson paired_pearson(const double *xs, const double *ys, size_t count) {
    PairedPearson out;
    out.n = std::ptrdiff_t(count);
    // A constant side has no correlation (NaN), whatever rounding noise its
    // mean leaves in the deviations.
    if (out.n < 2 || all_equal(xs, count) || all_equal(ys, count)) return out;
    double mx = pairwise_sum(xs, out.n) / double(out.n);
    double my = pairwise_sum(ys, out.n) / double(out.n);
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < count; ++i) {
        double dx = xs[i] - mx, dy = ys[i] - my;
        sxy += dx * dy;
        sxx += dx * dx;
        syy += dy * dy;
    }
    double r = sxy / std::sqrt(sxx * syy);
    if (!std::isnan(r)) r = std::max(-1.0, std::min(1.0, r));
    out.r = r;
    return out;
}

}  // namespace quor::kernels
