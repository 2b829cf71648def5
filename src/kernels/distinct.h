// Distinct-value tests over typed columns (any view with size() and
// operator[]): whether a column holds fewer than two distinct values, and
// whether its distinct values reach a share of a row count. NaN counts as
// one value, 0.0 and -0.0 as one.
#pragma once
#include "kernels/hash_count.h"
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quor::kernels {

template <typename Values>
bool fewer_than_two_distinct(const Values &col) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(col[0])>>;
    const std::ptrdiff_t n = (std::ptrdiff_t)col.size();
    if (n == 0) return true;
    const T first = col[0];
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        const T x = col[i];
        if (x == first) continue;
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(x) && std::isnan(first)) continue;
        }
        return false;
    }
    return true;
}

// False as soon as the distinct values seen reach `ratio` of `rows`: a
// column with many values stops early.
template <typename Values>
bool distinct_below_share(const Values &col, std::ptrdiff_t rows, double ratio) {
    using T = std::remove_cv_t<std::remove_reference_t<decltype(col[0])>>;
    HashCounter seen;
    for (std::ptrdiff_t i = 0; i < (std::ptrdiff_t)col.size(); ++i) {
        uint64_t key = std::is_floating_point_v<T> ? double_key((double)col[i]) : (uint64_t)(int64_t)col[i];
        if (seen.slot(key) + 1 == seen.size() && (double)seen.size() / (double)rows >= ratio) return false;
    }
    return true;
}

}  // namespace quor::kernels
