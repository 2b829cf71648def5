// A node's score values ranked once for every column split there, and each
// column's rows per bucket and frame as the ranks of their values.
//
// The drift tree over two Spark frames takes, per node and frame, each row's
// score value and its bucket in every column of the node (not the value once
// per column). A floating-point score holds about as many values as rows, so
// its rows per value are the rows themselves: the values are ordered once per
// node, and a side's rows per value in a column are then counted from the
// ranks of its buckets' rows. Nothing here touches an interpreter object.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quor::kernels {

// The name of the capsule a column's BucketCells travel in, from the Spark
// dataset that counts them to the drift tree that reads them.
inline constexpr const char *kBucketCellsCapsule = "quor_lumbrel.drift_bucket_cells";

// The rank of a row without a value (null): it counts in its bucket's rows,
// not among the values.
inline constexpr uint32_t kNoRank = UINT32_MAX;

// Each value's position among the distinct values, ordered as doubles (-0.0
// and 0.0 one value), every NaN at `numbers`, past all of them; a missing
// value (`missing[i]` set) kNoRank. `size` counts NaN as one more value when
// there is one. `values` holds the distinct numbers in that order (a zero as
// 0.0), shared by the columns' cells that point into it.
struct Ranks {
    std::vector<uint32_t> rank;
    size_t numbers = 0, size = 0;
    std::shared_ptr<const std::vector<double>> values;
};
Ranks rank_values(const std::vector<double> &values, const std::vector<uint8_t> &missing);

// One column's rows of a node by frame (0 the base, 1 the other) and bucket
// (0 to buckets - 1), each row's bucket given: the rows of each (frame,
// bucket), those without a value too, and the ranks of those with one, the
// entries of (d, b) at [start[d * buckets + b], start[d * buckets + b + 1]).
// A cell's entries are its ranks in increasing order; where the rows hold
// few values (a whole number, a rounded one) each entry is a rank once with
// its rows in `count`, so that a cell holds at most as many entries as
// values rather than a rank per row; else `count` is empty and each entry
// is one row.
struct BucketCells {
    size_t buckets = 0, numbers = 0, size = 0;
    std::vector<int64_t> rows;     // per (d, b): d * buckets + b
    std::vector<uint64_t> start;   // 2 * buckets + 1 offsets into `rank`
    std::vector<uint32_t> rank;
    std::vector<uint32_t> count;   // the rows of each entry of `rank`, or empty: one each
    std::shared_ptr<const std::vector<double>> values;  // the node's Ranks::values

    int64_t rows_of(int d, size_t b) const { return rows[size_t(d) * buckets + b]; }
    int64_t rows_at(size_t e) const { return count.empty() ? 1 : int64_t(count[e]); }
    // visit(rank, rows) for each entry of (d, b)
    template <class Visit>
    void each(int d, size_t b, Visit &&visit) const {
        for (size_t e = start[size_t(d) * buckets + b], z = start[size_t(d) * buckets + b + 1]; e < z; ++e)
            visit(rank[e], rows_at(e));
    }
};

// The rows of `ranks` with a rank, in increasing order of their ranks.
std::vector<uint32_t> by_rank(const Ranks &ranks);

// `frame` and `bucket` per row of `ranks` (a bucket below `buckets`);
// `ordered` is by_rank(ranks).
BucketCells bucket_cells(const Ranks &ranks, const std::vector<uint32_t> &ordered, const std::vector<uint8_t> &frame,
                         const std::vector<uint32_t> &bucket, size_t buckets);

// The buckets of a numeric histogram without given edges or count: a
// Sturges-like rule over the values both samples hold (a null or NaN is
// none), at least 10, and 10 for no values.
inline int64_t histogram_bins(long long values) {
    return values > 0 ? std::max<int64_t>(10, int64_t(std::nearbyint(1 + 3.322 * std::log10(double(values))))) : 10;
}

// The bucket (1 to n) a Spark histogram of n equal buckets between lo and
// hi (finite, lo <= hi) gives a value, or 0 for none (NaN, or past the
// bounds): the largest value and +inf in the last bucket, -inf in the first
// (the last where lo is hi), the rest as Spark's width_bucket computes it,
// in the same double operations, so that the counts are the ones its query
// would give.
int64_t histogram_bin(double v, double lo, double hi, int64_t n);

// The rows of each (frame, bucket) of `cells` in the n histogram buckets
// between lo and hi, for the buckets `wanted` marks (one flag per bucket):
// counts[(d * cells.buckets + b) * n + bin - 1]. Rows without a value or with
// NaN are in none.
std::vector<int64_t> bucket_histograms(const BucketCells &cells, const std::vector<uint8_t> &wanted, double lo,
                                       double hi, int64_t n);
// The same with a scratch of one bin per distinct value, all -1 (resized to
// fit), left all -1 again: calls one after the other over the same cells
// then cost their wanted buckets' rows, not the node's distinct values.
std::vector<int64_t> bucket_histograms(const BucketCells &cells, const std::vector<uint8_t> &wanted, double lo,
                                       double hi, int64_t n, std::vector<int32_t> &bin_of);

}  // namespace quor::kernels
