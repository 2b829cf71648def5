#include "kernels/histogram.h"

namespace quor::kernels {

std::vector<double> percent_scale(int64_t bins) {
    std::vector<double> scale;
    // All at once: a count of bins that cannot be held fails here (bad_alloc),
    // rather than after growing through the machine's memory.
    scale.reserve(size_t(bins) + 1);
    for (int64_t i = 0; i <= bins; ++i) scale.push_back((double)i / (double)bins * 100.0);
    return scale;
}

Binner::Binner(const std::vector<double> &edges, std::ptrdiff_t values) : e_(edges), nb_(edges.size() - 1) {
    lo_ = e_.front();
    hi_ = e_.back();
    if (values >= (std::ptrdiff_t)kCells && hi_ > lo_ && std::isfinite(hi_ - lo_)) {
        scale_ = (double)kCells / (hi_ - lo_);
        start_.resize(kCells);
        for (size_t c = 0; c < kCells; ++c) {
            double x = lo_ + (hi_ - lo_) * ((double)c / kCells);
            size_t j = std::upper_bound(e_.begin(), e_.end(), x) - e_.begin();
            start_[c] = (uint32_t)std::min(nb_ - 1, j == 0 ? 0 : j - 1);
        }
    }
}

}  // namespace quor::kernels
