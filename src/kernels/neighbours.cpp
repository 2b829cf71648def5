#include "kernels/neighbours.h"

#include <cmath>

namespace quor::kernels {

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
