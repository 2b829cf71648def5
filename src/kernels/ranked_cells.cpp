#include "kernels/ranked_cells.h"
#include "kernels/two_sample_ks.h"

#include <algorithm>
#include <cmath>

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

}  // namespace quor::kernels
