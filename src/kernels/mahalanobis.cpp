/*
 * Carries each row's deviations from the mean through the inverse covariance, then dots the
 * product with the same deviations, reusing two k-long buffers for every row.
 */
#include "kernels/mahalanobis.h"

#include <cmath>

namespace quor::kernels {

std::vector<double> mahalanobis(const std::vector<std::vector<double>> &cols, const std::vector<double> &mean,
                                const double *inv, size_t rows) {
    const size_t k = cols.size();
    std::vector<double> out(rows);
    std::vector<double> diff(k), left(k);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t j = 0; j < k; ++j) diff[j] = cols[j][r] - mean[j];
        double sum = 0;
        for (size_t l = 0; l < k; ++l) {
            double s = 0;
            for (size_t j = 0; j < k; ++j) s += diff[j] * inv[j * k + l];
            left[l] = s;
        }
        for (size_t l = 0; l < k; ++l) sum += left[l] * diff[l];
        // A negative sum, possible when inv is not positive semidefinite, gives NaN here.
        out[r] = std::sqrt(sum);
    }
    return out;
}

}  // namespace quor::kernels
