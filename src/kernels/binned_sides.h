// psi and the Jensen-Shannon distance of many histograms that share most of
// their bins: the sides of a drift tree's candidate splits. A category
// split's larger side is the node less one value's few rows, so its counts
// are the node's counts except in the few bins those rows fall in; and the
// counts of a bin are small whole numbers, so most bins of one side repeat
// a few (comparison, base) pairs. Each pair's term is formed once per side
// and looked up for the others; the sums still run over the bins in bin
// order, so every value is the one the per-bin arithmetic gives.
#pragma once
#include "kernels/shares.h"
#include "kernels/tree_splits.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quor::kernels {

enum class BinnedMeasure { Psi, Js };

// One side's value from its bins, each bin's comparison count e and base
// count a handed over in bin order by `each(visit)` as visit(e, a); E and A
// are the side's values (the shares' denominators, which may count values
// in no bin); none when either is 0, as the measure answers an empty sample. A bin neither sample holds adds nothing (its psi term and its
// Jensen-Shannon terms are exact zeros), so it may be left out. `dense`:
// the measure reads every one of the `bins` bins (fixed breakpoints), not
// only those either sample holds (categories); it tells the one case where
// leaving out the empty bins shows: Jensen-Shannon with no bin held at all.
class BinnedSide {
  public:
    explicit BinnedSide(BinnedMeasure kind) : kind_(kind), stamp_(kMemo * kMemo, 0), memo_(kMemo * kMemo * 2) {}

    template <typename Each>
    std::optional<double> value(double E, double A, size_t bins, bool dense, Each &&each) {
        if (E == 0 || A == 0) return std::nullopt;
        next_stamp();
        if (kind_ == BinnedMeasure::Psi) {
            double total = 0;
            each([&](uint32_t e, uint32_t a) {
                if ((e | a) == 0) return;
                total += memo(e, a, [&](double *out) { out[0] = psi_term(double(e) / E, double(a) / A); })[0];
            });
            return total;
        }
        // the shares' sums first, then each bin's two relative entropies to the middle
        double sp = 0, sq = 0;
        size_t held = 0;
        each([&](uint32_t e, uint32_t a) {
            if ((e | a) == 0) return;
            ++held;
            sp += double(e) / E, sq += double(a) / A;
        });
        if (held == 0) return dense && bins > 0 ? std::nan("") : 0.0;
        next_stamp();
        double left = 0, right = 0;
        each([&](uint32_t e, uint32_t a) {
            if ((e | a) == 0) return;
            const double *t = memo(e, a, [&](double *out) {
                const double pi = (double(e) / E) / sp, qi = (double(a) / A) / sq, m = (pi + qi) / 2.0;
                out[0] = rel_entr(pi, m), out[1] = rel_entr(qi, m);
            });
            left += t[0], right += t[1];
        });
        return std::sqrt((left + right) / 2.0);
    }

  private:
    static constexpr uint32_t kMemo = 64;  // pairs of counts below this are formed once per side
    BinnedMeasure kind_;
    std::vector<uint32_t> stamp_;
    std::vector<double> memo_;
    uint32_t current_ = 0;
    double spill_[2] = {0, 0};

    void next_stamp() {
        if (++current_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0u);
            current_ = 1;
        }
    }
    template <typename Form>
    const double *memo(uint32_t e, uint32_t a, Form &&form) {
        if (e >= kMemo || a >= kMemo) {
            form(spill_);
            return spill_;
        }
        const size_t at = size_t(e) * kMemo + a;
        double *slot = memo_.data() + 2 * at;
        if (stamp_[at] != current_) {
            form(slot);
            stamp_[at] = current_;
        }
        return slot;
    }
};

// A row whose value is missing: in no bin, and no value of its sample (a
// row of bin -1 is a value outside the bins, which the shares count).
inline constexpr int32_t kMissingBin = -2;

// Every candidate's sides of a split as the drift tree scores them: `bx`,
// `by` each row's bin (-1: none; kMissingBin) in `bins` bins, of the base and the
// comparison rows; `sx`, `sy` their buckets. A category split (one value
// against the rest) has the value's rows on the left and all others on the
// right; a cut point split the buckets up to the cut point on the left and
// the rest on the right, the rows without a split value on neither. A
// candidate with fewer than 2 base rows a side has no values; of the others
// each side that counts under the minimum size `m` (both, or the one with m
// rows or more) is scored, the comparison counts first. The right side's
// counts are the node's less the left side's: for a category only the bins
// the value's rows touch change, so a candidate costs its value's rows and
// one pass over the node's bins, and no candidate's histogram is kept.
struct SideValues {
    std::vector<std::optional<double>> left, right;
    std::vector<long long> rows_left, rows_right;  // base rows a side
};

SideValues side_values(BinnedMeasure kind, const std::vector<int32_t> &bx, const std::vector<int32_t> &by,
                       size_t bins, bool dense, const Sides &sx, const Sides &sy, long long m);

}  // namespace quor::kernels
