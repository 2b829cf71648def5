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

std::vector<uint32_t> by_rank(const Ranks &ranks) {
    std::vector<uint64_t> first(ranks.size + 1, 0);
    for (uint32_t r : ranks.rank)
        if (r != kNoRank) ++first[size_t(r) + 1];
    for (size_t k = 0; k < ranks.size; ++k) first[k + 1] += first[k];
    std::vector<uint32_t> out(first[ranks.size]);
    for (size_t i = 0; i < ranks.rank.size(); ++i)
        if (ranks.rank[i] != kNoRank) out[first[ranks.rank[i]]++] = uint32_t(i);
    return out;
}

BucketCells bucket_cells(const Ranks &ranks, const std::vector<uint32_t> &ordered, const std::vector<uint8_t> &frame,
                         const std::vector<uint32_t> &bucket, size_t buckets) {
    BucketCells out;
    out.buckets = buckets, out.numbers = ranks.numbers, out.size = ranks.size;
    out.values = ranks.values;
    const size_t cells = 2 * buckets;
    out.rows.assign(cells, 0);
    for (size_t i = 0; i < ranks.rank.size(); ++i) ++out.rows[size_t(frame[i]) * buckets + bucket[i]];
    // each cell's rows with a value, met in the order of their ranks, and its distinct ranks
    out.start.assign(cells + 1, 0);
    std::vector<uint64_t> distinct(cells + 1, 0);
    std::vector<uint32_t> seen(cells, kNoRank);
    for (uint32_t i : ordered) {
        const size_t at = size_t(frame[i]) * buckets + bucket[i];
        ++out.start[at + 1];
        if (seen[at] != ranks.rank[i]) seen[at] = ranks.rank[i], ++distinct[at + 1];
    }
    // a rank once per cell with its rows where that takes at most half the entries
    uint64_t entries = 0;
    for (size_t k = 0; k < cells; ++k) entries += distinct[k + 1];
    const bool counted = 2 * entries <= ordered.size();
    if (counted) out.start = std::move(distinct);
    for (size_t k = 0; k < cells; ++k) out.start[k + 1] += out.start[k];
    out.rank.resize(out.start[cells]);
    if (counted) out.count.assign(out.start[cells], 0);
    std::vector<uint64_t> next(out.start.begin(), out.start.end() - 1);
    seen.assign(cells, kNoRank);
    for (uint32_t i : ordered) {
        const size_t at = size_t(frame[i]) * buckets + bucket[i];
        if (!counted) {
            out.rank[next[at]++] = ranks.rank[i];
            continue;
        }
        if (seen[at] != ranks.rank[i]) seen[at] = ranks.rank[i], out.rank[next[at]++] = ranks.rank[i];
        ++out.count[next[at] - 1];
    }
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
    std::vector<int32_t> bin_of;
    return bucket_histograms(cells, wanted, lo, hi, n, bin_of);
}

namespace {

// Past this many entries a cell of a row each is counted by its runs.
constexpr size_t kRunsPast = 512;

// The ranks of the `size` numbers `values` (ascending, the distinct numbers of a node) as runs
// that histogram_bin gives one bin each: (first rank, bin), the last run
// ending at `size`. The bins of the values from lo up to below hi
// do not decrease (each of width_bucket's operations is monotone), so each
// bin there is one run, found by halving; below lo, at hi and past it the
// runs follow the function's own cases.
std::vector<std::pair<uint32_t, int64_t>> bin_runs(const double *values, uint32_t size, double lo, double hi, int64_t n) {
    std::vector<std::pair<uint32_t, int64_t>> runs;
    auto bin = [&](uint32_t r) { return histogram_bin(values[r], lo, hi, n); };
    auto run = [&](uint32_t from, int64_t b) {
        if (runs.empty() || runs.back().second != b) runs.push_back({from, b});
    };
    const uint32_t from = uint32_t(std::lower_bound(values, values + size, lo) - values);
    const uint32_t to = uint32_t(std::lower_bound(values, values + size, hi) - values);
    for (uint32_t r = 0; r < from; ++r) {
        // -inf, then the numbers below lo: at most two runs
        run(r, bin(r));
        if (values[r] != -INFINITY) break;
    }
    // from lo up to below hi: a bin past n (none) at the top, where the rounding reaches n
    auto raw = [&](uint32_t r) {
        const int64_t b = bin(r);
        return b == 0 ? n + 1 : b;
    };
    for (uint32_t r = from; r < to;) {
        const int64_t b = raw(r);
        run(r, b == n + 1 ? 0 : b);
        // the first rank past this bin
        uint32_t a = r + 1, z = to;
        while (a < z) {
            const uint32_t mid = a + (z - a) / 2;
            if (raw(mid) > b) z = mid;
            else a = mid + 1;
        }
        r = a;
    }
    // hi itself, the numbers past it and +inf
    for (uint32_t r = to; r < size; ++r) {
        run(r, bin(r));
        if (values[r] == hi || values[r] == INFINITY) continue;
        // past hi and below +inf every number is in none; +inf, if held, is the last value
        if (values[size - 1] == INFINITY && r < size - 1) {
            run(size - 1, bin(size - 1));
        }
        break;
    }
    return runs;
}

}  // namespace

std::vector<int64_t> bucket_histograms(const BucketCells &cells, const std::vector<uint8_t> &wanted, double lo,
                                       double hi, int64_t n, std::vector<int32_t> &bin_of) {
    std::vector<int64_t> out(2 * cells.buckets * size_t(n), 0);
    const std::vector<double> &values = *cells.values;
    // A cell of a row per entry and many rows counts its bins by halving its ranks at the runs' ends
    // rather than by binning each entry: a side of a column of many cuts holds most of the node's rows,
    // and each of a column's groups of sides read them all.
    std::vector<std::pair<uint32_t, int64_t>> runs;
    bool ran = false;
    auto by_runs = [&](size_t first, size_t last, int64_t *counts) {
        if (!ran) runs = bin_runs(values.data(), uint32_t(cells.numbers), lo, hi, n), ran = true;
        const uint32_t *begin = cells.rank.data() + first, *end = cells.rank.data() + last;
        const uint32_t *at = begin;
        for (size_t k = 0; k < runs.size(); ++k) {
            const uint32_t stop = k + 1 < runs.size() ? runs[k + 1].first : uint32_t(cells.numbers);
            const uint32_t *past = std::lower_bound(at, end, stop);
            if (runs[k].second > 0) counts[runs[k].second - 1] += int64_t(past - at);
            at = past;
        }
    };
    // every row of one value falls in one bin: each distinct value's bin is found once; the values met are
    // unmarked again at the end, so that the scratch serves the next call in the time of its rows
    if (bin_of.size() < cells.numbers) bin_of.resize(cells.numbers, -1);
    std::vector<uint32_t> met;
    for (int d = 0; d < 2; ++d)
        for (size_t b = 0; b < cells.buckets; ++b) {
            if (!wanted[b]) continue;
            int64_t *counts = out.data() + (size_t(d) * cells.buckets + b) * size_t(n);
            const size_t first = cells.start[size_t(d) * cells.buckets + b], last = cells.start[size_t(d) * cells.buckets + b + 1];
            if (cells.count.empty() && last - first > kRunsPast) {
                by_runs(first, last, counts);
                continue;
            }
            cells.each(d, b, [&](uint32_t k, int64_t rows) {
                if (k >= cells.numbers) return;  // NaN
                int32_t &bin = bin_of[k];
                if (bin < 0) {
                    bin = int32_t(histogram_bin(values[k], lo, hi, n));
                    met.push_back(k);
                }
                if (bin > 0) counts[bin - 1] += rows;
            });
        }
    for (uint32_t k : met) bin_of[k] = -1;
    return out;
}

}  // namespace quor::kernels
