#include "kernels/neighbours.h"

#include <cmath>
#include <limits>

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
        for (; i < n - (n % 8); i += 8)
            for (size_t j = 0; j < 8; ++j) r[j] += a[(i + j) * stride];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i * stride];
        return res;
    }
    size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2, stride) + pairwise_sum(a + n2 * stride, n - n2, stride);
}

// Column sums of a row-major table, as np.sum(x, axis=0) adds them.
void column_sums(const double *x, size_t rows, size_t cols, std::vector<double> &out) {
    out.assign(cols, 0.0);
    if (cols == 1) {
        out[0] = 0.0 + pairwise_sum(x, rows, 1);
        return;
    }
    for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < cols; ++j) out[j] += x[r * cols + j];
}
}  // namespace

void standardise(double *x, size_t rows, size_t cols) {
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
        const double var = (squares[j] - correction[j] * correction[j] / n) / n;
        const double m = n * mean[j] * eps;
        const bool constant = var <= n * eps * var + m * m;
        scale[j] = constant ? 1.0 : std::sqrt(var);
    }
    for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < cols; ++j) {
            double &v = x[r * cols + j];
            v -= mean[j];
            v /= scale[j];
        }
}

double neighbour_consistency(const std::vector<double> &p, const std::vector<int64_t> &nbr, size_t k) {
    const size_t rows = nbr.size() / k;
    double gaps = 0;
    for (size_t i = 0; i < rows; ++i) {
        double mean = 0;
        for (size_t j = 0; j < k; ++j) mean += p.at((size_t)nbr[i * k + j]);
        mean /= (double)k;
        gaps += std::fabs(p.at(i) - mean);
    }
    return 1.0 - gaps / (double)rows;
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
                break;
            }
        }
    }
    return selected > 0 ? found / selected : std::nan("");
}

}  // namespace quor::kernels
