// Z-scores of a column's present values against a given mean and standard
// deviation, their two-sided normal p-values, and the rows beyond a
// threshold. The scorers are called as f(row, value) for every present row
// (the toolkit's for_each_present) with any number type.
#pragma once
#include <cmath>
#include <cstddef>
#include <vector>

namespace quor::kernels {

struct ZScores {
    std::vector<double> z, p;         // per row; NaN where the value is missing
    std::vector<std::ptrdiff_t> hits;  // rows with |z| > threshold, ascending
};

// Fills the scores of row i from its present value x; `single` rounds each
// step to float32, as pandas computes the scores of a float32 column.
// 0/0 (a constant column) gives NaN, x/0 an infinite score.
struct ZScorer {
    double mean, sd, threshold;
    bool single;
    ZScores out;

    ZScorer(std::ptrdiff_t n, double mean, double sd, double threshold, bool single)
        : mean(mean), sd(sd), threshold(threshold), single(single) {
        out.z.assign(size_t(n), std::nan(""));
        out.p.assign(size_t(n), std::nan(""));
    }
    template <typename T>
    void operator()(std::ptrdiff_t i, T x) {
        const double zi = single ? double((float(x) - float(mean)) / float(sd)) : (double(x) - mean) / sd;
        out.z[size_t(i)] = zi;
        // 2 * (1 - Phi(|z|)), Phi(a) = erfc(-a / sqrt 2) / 2
        out.p[size_t(i)] = 2.0 * (1.0 - 0.5 * std::erfc(-std::fabs(zi) / std::sqrt(2.0)));
        if (std::fabs(zi) > threshold) out.hits.push_back(i);
    }
};

// Only the rows whose |(x - mean) / sd| exceeds the threshold, in double
// precision; 0/0 of a constant column is NaN, never above.
struct ZBeyond {
    double mean, sd, threshold;
    std::vector<std::ptrdiff_t> hits;

    template <typename T>
    void operator()(std::ptrdiff_t i, T x) {
        const double z = (double(x) - mean) / sd;
        if (std::fabs(z) > threshold) hits.push_back(i);
    }
};

}  // namespace quor::kernels
