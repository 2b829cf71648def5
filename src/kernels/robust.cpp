/*
 * Finds medians by partial selection instead of a full sort, the deviation one through the plain
 * one.
 */
#include "kernels/robust.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quor::kernels {

double median_of(std::vector<double> &v) {
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    double hi = v[mid];
    if (v.size() % 2) return hi;
    // nth_element leaves nothing above hi before mid: 4 1 3 2 gives hi 3, lo 2, median 2.5.
    double lo = *std::max_element(v.begin(), v.begin() + mid);
    return (lo + hi) / 2.0;
}

double median_deviation(std::vector<double> dev, double center) {
    for (double &d : dev) {
        d = std::fabs(d - center);
        // NaN would break the ordering nth_element needs.
        if (std::isnan(d)) return std::numeric_limits<double>::quiet_NaN();
    }
    return median_of(dev);
}

}  // namespace quor::kernels
