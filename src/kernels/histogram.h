// Histogram kernels of the drift measures' binning: numpy's linear
// percentile over a sorted sample, equal-width edges over two samples, the
// bin lookup of np.histogram and the bin counts of a typed column; and the
// counts of integer or hashed categories of two samples in order of first
// appearance.
#pragma once
#include "kernels/hash_count.h"
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace quor::kernels {

// The histogram's refusal of two samples without a value between them (no
// range to draw bins over); the segment searches tell it from other errors.
inline constexpr const char *kNoValuesToBin = "Cannot derive histogram bins from two empty samples.";

template <typename Values>
using value_t = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<const Values &>()[0])>>;

// Linear interpolation exactly as np.percentile computes it (method "linear")
// over an ascending, non-empty sample; q in [0, 1].
template <typename Values>
double lerp_at(const Values &sorted, double q) {
    using T = value_t<Values>;
    const std::ptrdiff_t n = (std::ptrdiff_t)sorted.size();
    const double virt = (double)(n - 1) * q;
    if (virt >= (double)(n - 1)) return (double)sorted[n - 1];
    const double prev = std::floor(virt);
    const std::ptrdiff_t i = (std::ptrdiff_t)prev;
    const double t = virt - prev;
    const T a = sorted[i], b = sorted[i + 1];
    const double diff = (double)(b - a);
    if (t >= 0.5) return (double)b - diff * (1.0 - t);
    return (double)a + diff * t;
}

// 0, 100 / bins, ..., 100: the percent scale of `bins` bins.
std::vector<double> percent_scale(int64_t bins);

// Equal-width edges over two samples read as T (double or int64_t), as the
// percent scale places them between the minimum and the maximum, with the
// last edge the maximum itself (the arithmetic can land one step below it,
// and the largest values would then go uncounted). Empty when a sample holds
// NaN; all zero when both samples are empty.
template <typename T, typename A, typename B>
std::vector<double> equal_width_edges(const A &a, const B &b, int64_t bins) {
    T mn = 0, mx = 0;
    bool any = false, nan = false;
    auto scan = [&](const auto &col) {
        for (std::ptrdiff_t i = 0; i < (std::ptrdiff_t)col.size(); ++i) {
            T x = (T)col[i];
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(x)) {
                    nan = true;
                    return;
                }
            }
            if (!any) {
                mn = mx = x;
                any = true;
            } else {
                mn = x < mn ? x : mn;
                mx = x > mx ? x : mx;
            }
        }
    };
    scan(a);
    if (!nan) scan(b);
    if (nan) return {};
    std::vector<double> scale = percent_scale(bins), edges;
    double span;
    if constexpr (std::is_floating_point_v<T>)
        span = mx - mn;
    else
        span = (double)(int64_t)((uint64_t)mx - (uint64_t)mn);  // int64 subtraction, wrapping as NumPy's does
    const double factor = span / scale.back();
    edges.reserve(scale.size());
    if (std::isinf(span)) {
        // a range beyond the largest float (values near both limits): laid out on halves, doubled back
        const double half = ((double)mx / 2 - (double)mn / 2) / scale.back();
        for (double p : scale) edges.push_back((p * half + (double)mn / 2) * 2);
    } else {
        for (double p : scale) edges.push_back(p * factor + (double)mn);
    }
    edges.back() = (double)mx;
    return edges;
}

// Bin lookup with np.histogram's rule: bin j holds [e_j, e_j+1), the last bin
// also its right edge. A table of equal-width cells gives a starting bin that
// the edge comparisons then correct, so the result is the exact comparison's.
// `edges` (at least two, ascending) must outlive the binner.
class Binner {
public:
    // The cell table pays for itself only over many values: small samples
    // (the per-segment calls) walk the few edges instead.
    Binner(const std::vector<double> &edges, std::ptrdiff_t values);
    // Bin of x, or -1 when x lies outside the edges (NaN included).
    std::ptrdiff_t bin(double x) const {
        if (!(x >= lo_) || x > hi_) return -1;
        if (x == hi_) return (std::ptrdiff_t)nb_ - 1;
        size_t j;
        if (!start_.empty()) {
            size_t c = (size_t)((x - lo_) * scale_);
            j = start_[std::min(c, kCells - 1)];
        } else {
            size_t up = std::upper_bound(e_.begin(), e_.end(), x) - e_.begin();
            j = std::min(nb_ - 1, up == 0 ? 0 : up - 1);
        }
        while (j > 0 && x < e_[j]) --j;
        while (j + 1 < nb_ && x >= e_[j + 1]) ++j;
        return (std::ptrdiff_t)j;
    }

private:
    static constexpr size_t kCells = 4096;
    const std::vector<double> &e_;
    size_t nb_;
    double lo_, hi_, scale_ = 0;
    std::vector<uint32_t> start_;
};

// The count of each bin over a typed column (values outside the edges and
// NaN uncounted).
template <typename Values>
std::vector<int64_t> bin_counts(const Values &col, const Binner &binner, size_t bins) {
    std::vector<int64_t> counts(bins, 0);
    for (std::ptrdiff_t i = 0; i < (std::ptrdiff_t)col.size(); ++i) {
        std::ptrdiff_t j = binner.bin((double)col[i]);
        if (j >= 0) ++counts[(size_t)j];
    }
    return counts;
}

// Category counts of two samples: ca[k] and cb[k] count category k, numbered
// in order of first appearance in a, then b.
struct CategoryCounts {
    std::vector<int64_t> a, b;
    void add(size_t slot, int which) {
        if (slot >= a.size()) {
            a.push_back(0);
            b.push_back(0);
        }
        ++(which == 0 ? a : b)[slot];
    }
};

// Integer categories over a small range, counted in a table indexed by
// value; false (nothing counted) when the range is wider than the larger of
// 65536 and the two samples' total size.
template <typename A, typename B>
bool dense_int_categories(const A &a, const B &b, CategoryCounts &out) {
    int64_t mn = INT64_MAX, mx = INT64_MIN;
    auto range = [&](const auto &col) {
        for (std::ptrdiff_t i = 0; i < (std::ptrdiff_t)col.size(); ++i) {
            int64_t x = (int64_t)col[i];
            mn = x < mn ? x : mn;
            mx = x > mx ? x : mx;
        }
    };
    range(a);
    range(b);
    const std::ptrdiff_t total = (std::ptrdiff_t)a.size() + (std::ptrdiff_t)b.size();
    if (total == 0 || (uint64_t)mx - (uint64_t)mn >= (uint64_t)std::max<std::ptrdiff_t>(1 << 16, total)) return false;
    const size_t width = (size_t)((uint64_t)mx - (uint64_t)mn) + 1;
    std::vector<uint32_t> order(width, UINT32_MAX);
    auto count = [&](const auto &col, int which) {
        for (std::ptrdiff_t i = 0; i < (std::ptrdiff_t)col.size(); ++i) {
            uint32_t &slot = order[(size_t)((uint64_t)(int64_t)col[i] - (uint64_t)mn)];
            if (slot == UINT32_MAX) slot = (uint32_t)out.a.size();
            out.add(slot, which);
        }
    };
    count(a, 0);
    count(b, 1);
    return true;
}

// Categories of any width by hashed keys: doubles by value (every NaN one
// category, 0.0 and -0.0 one) when `as_double`, else as int64.
template <typename A, typename B>
void hashed_categories(const A &a, const B &b, bool as_double, CategoryCounts &out) {
    HashCounter index;
    auto count = [&](const auto &col, int which) {
        for (std::ptrdiff_t i = 0; i < (std::ptrdiff_t)col.size(); ++i) {
            uint64_t key = as_double ? double_key((double)col[i]) : (uint64_t)(int64_t)col[i];
            out.add(index.slot(key), which);
        }
    };
    count(a, 0);
    count(b, 1);
}

}  // namespace quor::kernels
