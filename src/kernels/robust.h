// Robust location and spread: numpy's median and the median absolute deviation.
#pragma once
#include <cstddef>
#include <vector>

namespace quor::kernels {

// numpy's median of the values (mean of the two middle values for an even
// count); NaN for none. Reorders `v`.
double median_of(std::vector<double> &v);

// The median of |x - center| over the values; NaN when a deviation is NaN
// (an infinite value against an infinite centre), as numpy's median gives.
// Takes the values by value: it works in place.
double median_deviation(std::vector<double> values, double center);

}  // namespace quor::kernels
