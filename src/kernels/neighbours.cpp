/*
 * Scales a table's columns in place and scores how a row's outcome compares with those of its
 * nearest rows. Standardisation comes first: certain_neighbour_means needs both the scaled values
 * and the divisors that standardise hands out. It picks a subset's neighbours from a reference
 * list and marks the rows where the list settles them. Its per-row means have the form
 * consistency_of_means takes, while neighbour_consistency and counterfactual_share read a
 * neighbour table directly.
 */
#include "kernels/neighbours.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace quor::kernels {

namespace {
// NumPy's pairwise sum of n values `stride` apart (blocks of at most 128
// summed in eight lanes, halves of larger runs summed apart).
double pairwise_sum(const double *a, size_t n, size_t stride) {
    if (n < 8) {
        double res = 0.;
        for (size_t i = 0; i < n; ++i) res += a[i * stride];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (size_t j = 0; j < 8; ++j) r[j] = a[j * stride];
        size_t i = 8;
        // The lanes take whole groups of eight: for n = 20 they cover 0 to 15, and the last four
        // values are added singly after the lanes are joined.
        for (; i < n - (n % 8); i += 8)
            for (size_t j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i * stride];
        return res;
    }
    size_t n2 = n / 2;
    // The left half is a multiple of eight: 200 values split into 96 and 104.
    n2 -= n2 % 8;
    return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

// Column sums of a row-major table, as np.sum(x, axis=0) adds them.
void column_sums(const double *x, size_t rows, size_t cols, std::vector<double> &out) {
    out.assign(cols, 0.0);
    if (cols == 1) {
        // Adding 0.0 turns a sum of -0.0 into +0.0, as starting from 0.0 does in the loop for
        // several columns.
        out[0] = 0.0 + pairwise_sum(x, rows, 1);
        return;
    }
    for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < cols; ++j) out[j] += x[r * cols + j];
}
}  // namespace

void standardise(double *x, size_t rows, size_t cols, std::vector<double> *scales) {
    const double n = double(rows), eps = std::numeric_limits<double>::epsilon();
    std::vector<double> sum, mean(cols), correction, squares;
    column_sums(x, rows, cols, sum);
    for (size_t j = 0; j < cols; ++j) mean[j] = (0.0 + sum[j]) / n;
    std::vector<double> temp(rows * cols), sq(rows * cols);
    for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < cols; ++j) {
            const double t = x[r * cols + j] - sum[j] / n;
            temp[r * cols + j] = t;
            sq[r * cols + j] = t * t;
        }
    column_sums(temp.data(), rows, cols, correction);
    column_sums(sq.data(), rows, cols, squares);
    std::vector<double> scale(cols);
    for (size_t j = 0; j < cols; ++j) {
        // Exact deviations would sum to zero; what rounding left in correction is taken out of the
        // squares.
        const double var = (squares[j] - correction[j] * correction[j] / n) / n;
        const double m = n * mean[j] * eps;
        // For 100 rows of mean 1000, m is about 2.2e-11, so a variance up to about 4.9e-22 counts
        // as constant. An all-zero column passes as 0 <= 0 and is divided by 1, not 0.
        const bool constant = var <= n * eps * var + m * m;
        scale[j] = constant ? 1.0 : std::sqrt(var);
    }
    for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < cols; ++j) {
            double &v = x[r * cols + j];
            v -= mean[j];
            v /= scale[j];
        }
    if (scales) *scales = std::move(scale);
}

double neighbour_consistency(const std::vector<double> &p, const std::vector<int64_t> &nbr, size_t k) {
    // k must be at least 1, being an integer divisor; an empty table ends in 0/0, so NaN.
    const size_t rows = nbr.size() / k;
    double gaps = 0;
    for (size_t i = 0; i < rows; ++i) {
        double mean = 0;
        // A negative position becomes a huge size_t in the cast, so at() throws for it too.
        for (size_t j = 0; j < k; ++j) mean += p.at((size_t)nbr[i * k + j]);
        mean /= (double)k;
        gaps += std::fabs(p.at(i) - mean);
    }
    return 1.0 - gaps / (double)rows;
}

double consistency_of_means(const std::vector<double> &p, const std::vector<double> &mean) {
    double gaps = 0;
    // One NaN in mean, as certain_neighbour_means leaves for an unknown row, makes the whole
    // result NaN.
    for (size_t i = 0; i < mean.size(); ++i) gaps += std::fabs(p.at(i) - mean[i]);
    return 1.0 - gaps / (double)mean.size();
}

size_t certain_neighbour_means(const double *x, size_t rows, size_t cols, const std::vector<double> &scale,
                               const std::vector<size_t> &present, const NeighbourReference &ref,
                               const std::vector<int64_t> &place, const std::vector<int64_t> &subset_of,
                               const std::vector<double> &p, size_t k, std::vector<double> &mean,
                               std::vector<char> &known) {
    mean.assign(rows, std::nan(""));
    known.assign(rows, 0);
    if (k == 0 || ref.k < k || scale.size() != cols || ref.scale.size() != cols || present.size() != cols ||
        ref.present.size() != cols || place.size() != rows || p.size() != rows)
        return 0;
    double shrink = std::numeric_limits<double>::infinity(), lost = 0, largest = 0;
    for (size_t c = 0; c < cols; ++c) {
        // The negated tests also reject a NaN scale, and the last one keeps the unsigned
        // subtraction below from wrapping.
        if (!(scale[c] > 0) || !(ref.scale[c] > 0) || present[c] > ref.present[c]) return 0;
        shrink = std::min(shrink, ref.scale[c] / scale[c]);
        // Going from 5 categories to 3 with a reference scale of 2 gives g = 1.
        const double g = double(ref.present[c] - present[c]) / ref.scale[c];
        lost += g * g;
    }
    lost = std::sqrt(lost);
    for (size_t i = 0; i < rows * cols; ++i) largest = std::max(largest, std::fabs(x[i]));
    if (!std::isfinite(largest) || !std::isfinite(shrink)) return 0;
    // rounding moves a distance by about cols * 1e-16 * the largest value;
    // this margin is a million times that
    const double margin = 1e-10 * double(cols) * (1.0 + largest);
    const double inf = std::numeric_limits<double>::infinity();
    // One slot more than k, so that the runner-up's distance is at hand for the tie test.
    std::vector<std::pair<double, int64_t>> best(k + 1);
    size_t found = 0;
    for (size_t i = 0; i < rows; ++i) {
        const int64_t q = place[i];
        if (q < 0 || size_t(q) >= ref.beyond.size()) continue;
        const int64_t *listed = ref.nbr.data() + size_t(q) * ref.k;
        const double *xi = x + i * cols;
        size_t held = 0;  // the k + 1 nearest listed rows of the subset, nearest first
        for (size_t j = 0; j < ref.k; ++j) {
            const int64_t at = listed[j];
            if (at < 0 || size_t(at) >= subset_of.size()) continue;
            const int64_t s = subset_of[size_t(at)];
            if (s < 0 || size_t(s) >= rows) continue;
            const double *xs = x + size_t(s) * cols;
            double d = 0;
            for (size_t c = 0; c < cols; ++c) {
                const double t = xi[c] - xs[c];
                d += t * t;
            }
            // While slots are free the new row starts at the end; once full, it must beat the last
            // one. With k = 2 and squared distances 1, 4, 9 held, a 2 drops the 9 and leaves 1, 2,
            // 4.
            size_t pos = held < k + 1 ? held++ : k + 1;
            if (pos == k + 1) {
                if (!(d < best[k].first)) continue;
                pos = k;
            }
            for (; pos > 0 && best[pos - 1].first > d; --pos) best[pos] = best[pos - 1];
            best[pos] = {d, s};
        }
        if (held < k) continue;
        const double kth = std::sqrt(best[k - 1].first);
        const double next = held > k ? std::sqrt(best[k].first) : inf;
        const double beyond = ref.beyond[size_t(q)];
        // With beyond 5, lost 1 and shrink 0.9, unlisted rows lie at least 3.6 away. A bound at or
        // below zero can't pass the next test.
        const double bound = std::isinf(beyond) ? inf : shrink * (beyond - lost);
        // A tie between the k-th and the next row fails here, since the search order would decide
        // which of them counts.
        if (!(kth + margin < next) || !(kth + margin < bound)) continue;
        double sum = 0;
        for (size_t j = 0; j < k; ++j) sum += p[size_t(best[j].second)];
        mean[i] = sum / (double)k;
        known[i] = 1;
        ++found;
    }
    return found;
}

double counterfactual_share(const std::vector<char> &negative, const std::vector<char> &unprivileged,
                            const std::vector<char> &privileged, const std::vector<char> &positive,
                            const std::vector<int64_t> &nbr, size_t k) {
    const size_t rows = nbr.size() / k;
    double selected = 0, found = 0;
    for (size_t i = 0; i < rows; ++i) {
        if (!(negative.at(i) && unprivileged.at(i))) continue;
        selected += 1;
        for (size_t j = 0; j < k; ++j) {
            const size_t n = (size_t)nbr[i * k + j];
            if (privileged.at(n) && positive.at(n)) {
                found += 1;
                // A row counts once, however many of its neighbours match.
                break;
            }
        }
    }
    return selected > 0 ? found / selected : std::nan("");
}

}  // namespace quor::kernels
