// Moments of one column's present values, as the data differential compares
// them: the mean and central moments are numpy-style pairwise sums, a column
// whose second moment is lost in the precision of its mean has NaN skewness
// and kurtosis, and the bias corrections keep the biased value for n <= 2
// (skew) and n <= 3 (kurtosis), as scipy.stats does. Also the Pearson
// correlation over the rows where both columns have a value.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace quor::kernels {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Moments {
    std::ptrdiff_t n = 0;
    double mean = kNaN, var = kNaN;          // var with divisor n - 1
    double m2 = kNaN, m3 = kNaN, m4 = kNaN;  // biased central moments
    bool flat = false;                       // second moment lost in the mean's precision
    // bias-corrected skewness
    double skew() const {
        if (n < 2 || flat) return kNaN;
        double g = m3 / std::pow(m2, 1.5);
        if (n > 2) g = std::sqrt(double(n - 1) * double(n)) / double(n - 2) * g;
        return g;
    }
    // bias-corrected kurtosis, Pearson's form (normal ~ 3)
    double kurt() const {
        if (n < 2 || flat) return kNaN;
        double k = m4 / (m2 * m2);
        if (n > 3) {
            double nn = double(n);
            k = 1.0 / (nn - 2) / (nn - 3) * ((nn * nn - 1.0) * k - 3 * (nn - 1) * (nn - 1)) + 3.0;
        }
        return k;
    }
};

// Whether every value equals the first. The mean of equal values need not be
// that value exactly, so their computed deviations may be rounding noise.
bool all_equal(const double *v, size_t n);
inline bool all_equal(const std::vector<double> &v) { return all_equal(v.data(), v.size()); }

// Moments of `n` present (non-NaN) values; without `higher`, only the count,
// mean and variance. `scratch` is reused between calls.
Moments moments(const double *vals, size_t n, std::vector<double> &scratch, bool higher = true);

// Moments of a typed column (any view with size() and operator[]) with its
// NaN values skipped; `vals` and `scratch` are reused between columns.
template <typename Values>
Moments column_moments(const Values &col, std::vector<double> &vals, std::vector<double> &scratch, bool higher = true) {
    vals.clear();
    for (std::ptrdiff_t i = 0; i < (std::ptrdiff_t)col.size(); ++i) {
        double v = double(col[i]);
        if (!std::isnan(v)) vals.push_back(v);
    }
    return moments(vals.data(), vals.size(), scratch, higher);
}

// Pearson's r of paired values, with its pair count; NaN when fewer than two
// pairs or a side is constant.
struct PairedPearson {
    double r = kNaN;
    std::ptrdiff_t n = 0;
};
PairedPearson paired_pearson(const double *x, const double *y, size_t n);

// The same over the rows where both typed columns have a value (NaN skipped);
// `xs` and `ys` are reused between calls.
template <typename A, typename B>
PairedPearson complete_pearson(const A &x, const B &y, std::vector<double> &xs, std::vector<double> &ys) {
    xs.clear();
    ys.clear();
    for (std::ptrdiff_t i = 0; i < (std::ptrdiff_t)x.size(); ++i) {
        double a = double(x[i]), b = double(y[i]);
        if (std::isnan(a) || std::isnan(b)) continue;
        xs.push_back(a);
        ys.push_back(b);
    }
    return paired_pearson(xs.data(), ys.data(), xs.size());
}

}  // namespace quor::kernels
