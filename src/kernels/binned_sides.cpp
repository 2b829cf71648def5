#include "kernels/binned_sides.h"

#include <algorithm>

namespace quor::kernels {
namespace {

// One sample's row bins grouped by slot: slot s holds bin[start[s] .. start[s + 1]).
struct BinsBySlot {
    std::vector<uint32_t> start;
    std::vector<int32_t> bin;
    template <typename Slot>
    BinsBySlot(const Sides &s, const std::vector<int32_t> &row_bin, size_t slots, Slot &&slot)
        : start(slots + 1, 0), bin(row_bin.size()) {
        for (int32_t b : s.bucket) start[slot(b) + 1] += 1;
        for (size_t k = 0; k < slots; ++k) start[k + 1] += start[k];
        std::vector<uint32_t> at(start.begin(), start.end() - 1);
        for (size_t r = 0; r < row_bin.size(); ++r) bin[at[slot(s.bucket[r])]++] = row_bin[r];
    }
    size_t rows(size_t s) const { return start[s + 1] - start[s]; }
    // the sample's values among a slot's rows (the shares' denominator)
    size_t values(size_t s) const {
        size_t n = 0;
        for (uint32_t r = start[s]; r < start[s + 1]; ++r) n += bin[r] != kMissingBin;
        return n;
    }
};

}  // namespace

SideValues side_values(BinnedMeasure kind, const std::vector<int32_t> &bx, const std::vector<int32_t> &by,
                       size_t bins, bool dense, const Sides &sx, const Sides &sy, long long m) {
    const size_t c = sx.candidates;
    // A category split's rows of no candidate's value (missing, or a value
    // not searched) are one more slot, on every right side. A cut point
    // split's buckets run to c (above every cut point); its rows without a
    // split value are on neither side.
    const size_t slots = sx.continuous ? c + 2 : c + 1, none = slots - 1;
    auto slot = [&](int32_t b) { return b < 0 || size_t(b) >= none ? none : size_t(b); };
    const BinsBySlot gx(sx, bx, slots, slot), gy(sy, by, slots, slot);
    // the counts of the rows on either side of every candidate
    std::vector<uint32_t> tx(bins, 0), ty(bins, 0);
    const size_t counted = sx.continuous ? none : slots;
    for (auto [g, t] : {std::pair{&gx, &tx}, std::pair{&gy, &ty}})
        for (uint32_t r = 0; r < g->start[counted]; ++r)
            if (g->bin[r] >= 0) (*t)[size_t(g->bin[r])] += 1;
    std::vector<uint32_t> held;  // the bins either sample holds there, ascending
    for (size_t k = 0; k < bins; ++k)
        if (tx[k] | ty[k]) held.push_back(uint32_t(k));
    const long long all_x = gx.start[counted];
    long long values_x = 0, values_y = 0;  // the samples' values on either side
    for (size_t k = 0; k < counted; ++k) values_x += (long long)gx.values(k), values_y += (long long)gy.values(k);
    // a category's counts in the bins its rows touch (marked by candidate);
    // of a cut point, the counts of the buckets up to it
    std::vector<uint32_t> cx(bins, 0), cy(bins, 0), mark(bins, 0), touched;
    long long below_x = 0, below_vx = 0, below_vy = 0;
    BinnedSide side(kind);
    SideValues out;
    out.left.assign(c, std::nullopt), out.right.assign(c, std::nullopt);
    out.rows_left.assign(c, 0), out.rows_right.assign(c, 0);
    for (size_t i = 0; i < c; ++i) {
        const uint32_t stamp = uint32_t(i + 1);
        if (sx.continuous) {
            for (auto [g, count] : {std::pair{&gx, &cx}, std::pair{&gy, &cy}})
                for (uint32_t r = g->start[i]; r < g->start[i + 1]; ++r)
                    if (g->bin[r] >= 0) (*count)[size_t(g->bin[r])] += 1;
            below_x += (long long)gx.rows(i);
            below_vx += (long long)gx.values(i), below_vy += (long long)gy.values(i);
        }
        const long long nl = sx.continuous ? below_x : (long long)gx.rows(i), nr = all_x - nl;
        // the sides' values of each sample
        const long long lvx = sx.continuous ? below_vx : (long long)gx.values(i);
        const long long lvy = sx.continuous ? below_vy : (long long)gy.values(i);
        out.rows_left[i] = nl, out.rows_right[i] = nr;
        if (nl < 2 || nr < 2) continue;
        const bool both = (nl >= m && nr >= m) || (nl < m && nr < m);
        if (!sx.continuous) {
            touched.clear();
            for (auto [g, count] : {std::pair{&gx, &cx}, std::pair{&gy, &cy}})
                for (uint32_t r = g->start[i]; r < g->start[i + 1]; ++r) {
                    const int32_t b = g->bin[r];
                    if (b < 0) continue;
                    if (mark[size_t(b)] != stamp) {
                        mark[size_t(b)] = stamp, cx[size_t(b)] = cy[size_t(b)] = 0;
                        touched.push_back(uint32_t(b));
                    }
                    (*count)[size_t(b)] += 1;
                }
            std::sort(touched.begin(), touched.end());
        }
        // the left side: the value's bins, or every bin up to the cut point
        if (both || nl >= m)
            out.left[i] = side.value(double(lvy), double(lvx), bins, dense, [&](auto &&visit) {
                if (sx.continuous)
                    for (uint32_t k : held) visit(cy[k], cx[k]);
                else
                    for (uint32_t k : touched) visit(cy[k], cx[k]);
            });
        // the right side: the node's counts less the left side's
        if (both || nr >= m)
            out.right[i] = side.value(double(values_y - lvy), double(values_x - lvx), bins, dense, [&](auto &&visit) {
                if (sx.continuous)
                    for (uint32_t k : held) visit(ty[k] - cy[k], tx[k] - cx[k]);
                else
                    for (uint32_t k : held) {
                        if (mark[k] == stamp) visit(ty[k] - cy[k], tx[k] - cx[k]);
                        else visit(ty[k], tx[k]);
                    }
            });
    }
    return out;
}

}  // namespace quor::kernels
