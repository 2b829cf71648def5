#include "kernels/ranked_cells.h"
#include "kernels/two_sample_ks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quor::kernels {

Ranks rank_values(const std::vector<double> &values, const std::vector<uint8_t> &missing) {
    Ranks out;
    const size_t n = values.size();
    std::vector<uint64_t> keys;
    keys.reserve(n);
    bool nan = false;
    for (size_t i = 0; i < n; ++i) {
        if (missing[i]) continue;
        if (std::isnan(values[i])) nan = true;
        else keys.push_back(order_key(values[i]));
    }
    radix_sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    auto distinct = std::make_shared<std::vector<double>>(keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
        // order_key's inverse: a key with the top bit set was a number of sign 0
        const uint64_t u = (keys[k] & 0x8000000000000000ULL) ? (keys[k] ^ 0x8000000000000000ULL) : ~keys[k];
        std::memcpy(&(*distinct)[k], &u, sizeof u);
    }
    out.values = std::move(distinct);
    out.numbers = keys.size();
    out.size = out.numbers + (nan ? 1 : 0);
    out.rank.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (missing[i]) out.rank[i] = kNoRank;
        else if (std::isnan(values[i])) out.rank[i] = uint32_t(out.numbers);
        else out.rank[i] = uint32_t(std::lower_bound(keys.begin(), keys.end(), order_key(values[i])) - keys.begin());
    }
    return out;
}

BucketCells bucket_cells(const Ranks &ranks, const std::vector<uint8_t> &frame, const std::vector<uint32_t> &bucket,
                         size_t buckets) {
    BucketCells out;
    out.buckets = buckets, out.numbers = ranks.numbers, out.size = ranks.size;
    out.values = ranks.values;
    out.rows.assign(2 * buckets, 0);
    out.start.assign(2 * buckets + 1, 0);
    const size_t n = ranks.rank.size();
    for (size_t i = 0; i < n; ++i) {
        const size_t at = size_t(frame[i]) * buckets + bucket[i];
        ++out.rows[at];
        if (ranks.rank[i] != kNoRank) ++out.start[at + 1];
    }
    for (size_t k = 0; k < 2 * buckets; ++k) out.start[k + 1] += out.start[k];
    out.rank.resize(out.start[2 * buckets]);
    std::vector<uint64_t> next(out.start.begin(), out.start.end() - 1);
    for (size_t i = 0; i < n; ++i)
        if (ranks.rank[i] != kNoRank) out.rank[next[size_t(frame[i]) * buckets + bucket[i]]++] = ranks.rank[i];
    return out;
}

namespace {

// A double to a long as the JVM converts it: NaN to 0, past the range to its ends.
int64_t jvm_long(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return int64_t(x);
}

}  // namespace

int64_t histogram_bin(double v, double lo, double hi, int64_t n) {
    if (v == hi || v == INFINITY) return n;
    if (v == -INFINITY) return lo == hi ? n : 1;
    // width_bucket: none for NaN or equal bounds; below the bounds 0, at or past the upper n + 1
    if (std::isnan(v) || !(lo < hi) || !std::isfinite(lo) || !std::isfinite(hi) || n <= 0) return 0;
    if (v < lo || v >= hi) return 0;
    const int64_t bin = jvm_long(double(n) * (v - lo) / (hi - lo)) + 1;  // the JVM's operations, in its order
    return bin >= 1 && bin <= n ? bin : 0;
}

std::vector<int64_t> bucket_histograms(const BucketCells &cells, const std::vector<uint8_t> &wanted, double lo,
                                       double hi, int64_t n) {
    std::vector<int64_t> out(2 * cells.buckets * size_t(n), 0);
    const std::vector<double> &values = *cells.values;
    // every row of one value falls in one bin: each distinct value's bin is found once
    std::vector<int32_t> bin_of(cells.numbers, -1);
    for (int d = 0; d < 2; ++d)
        for (size_t b = 0; b < cells.buckets; ++b) {
            if (!wanted[b]) continue;
            int64_t *counts = out.data() + (size_t(d) * cells.buckets + b) * size_t(n);
            for (const uint32_t *k = cells.begin(d, b), *e = cells.end(d, b); k != e; ++k) {
                if (*k >= cells.numbers) continue;  // NaN
                int32_t &bin = bin_of[*k];
                if (bin < 0) bin = int32_t(histogram_bin(values[*k], lo, hi, n));
                if (bin > 0) ++counts[bin - 1];
            }
        }
    return out;
}

}  // namespace quor::kernels
