// Per-bucket scorers of the segment trees: typed columns in, plain numbers out.
// Each tree kind's native scorer reads its node into vectors (with the
// interpreter lock), releases the lock and calls one of these; the rules that
// pick a split from two side scores stay in the tree engine
// (core/algorithms/tree_engine.h), since they compare the scores as Python
// objects. Nothing here touches an interpreter object.
#pragma once
#include "kernels/association.h"
#include "kernels/tree_splits.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace quor::kernels {

// ---- Pearson moment sweep (standalone proxy and correlation trees) ---------------------------
//
// The candidates of a continuous column are screened from prefix moments over
// one sort of the column; only those that can be the best (and those whose
// moments are too close to a constant side to judge) are computed exactly,
// with the measure's own kernel and the arguments in the measure's order, so
// scores and ties are the measure's.

struct Moments {
    double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    void add(double a, double b) { n += 1, sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b; }
    Moments minus(const Moments &o) const { return {n - o.n, sa - o.sa, sb - o.sb, saa - o.saa, sbb - o.sbb, sab - o.sab}; }
    // Approximate r; NaN under two rows; `shaky` when a side looks constant.
    double r(bool &shaky) const {
        if (n < 2) return std::numeric_limits<double>::quiet_NaN();
        const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
        if (va <= 1e-9 * saa || vb <= 1e-9 * sbb || va <= 0 || vb <= 0) {
            shaky = true;
            return std::numeric_limits<double>::quiet_NaN();
        }
        return (sab - sa * sb / n) / std::sqrt(va * vb);
    }
};

// A node's rows for the Pearson scores: the split feature's values do not
// enter; `feat` is the scored feature, `target` the tree's target.
struct PearsonRows {
    std::vector<double> feat, target;   // node rows, no missing value
    std::vector<uint8_t> priv, unpriv;  // group flags: the correlation-difference score only
    double mf = 0, mt = 0;              // node means (the moments are taken around them)
    bool feature_first = false;         // the measure's argument order
    bool groups = false;                // score |r(priv) - r(unpriv)| rather than |r|
};

// Sets the node means; false when a value is missing or infinite (the
// measure itself then scores, on the pairs it can read).
inline bool centre(PearsonRows &r) {
    r.mf = r.mt = 0;
    for (size_t i = 0; i < r.feat.size(); ++i) {
        if (!std::isfinite(r.feat[i]) || !std::isfinite(r.target[i])) return false;
        r.mf += r.feat[i], r.mt += r.target[i];
    }
    if (!r.feat.empty()) r.mf /= double(r.feat.size()), r.mt /= double(r.feat.size());
    return true;
}

// The measure's value on the rows `pick` selects, exactly as the measure computes it.
inline double exact_r(const PearsonRows &r, const std::vector<size_t> &pick) {
    if (pick.size() < 2) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> f, t;
    f.reserve(pick.size()), t.reserve(pick.size());
    for (size_t i : pick) f.push_back(r.feat[i]), t.push_back(r.target[i]);
    return r.feature_first ? pearson(f.data(), t.data(), f.size()) : pearson(t.data(), f.data(), f.size());
}

// Exact split score of one threshold: the larger side score, a side counting
// only with more than `min_samples` rows (|r|) or at least `min_samples` rows
// (the group difference); 0.0 when a side has under two rows.
inline double pearson_split(const PearsonRows &r, const std::vector<double> &values, double c, long long min_samples) {
    std::vector<size_t> sides[2];
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] <= c) sides[0].push_back(i);
        else if (values[i] > c) sides[1].push_back(i);
    }
    if (sides[0].size() < 2 || sides[1].size() < 2) return 0.0;
    double split = 0.0;
    for (auto &side : sides) {
        double s;
        if (!r.groups) {
            if ((long long)side.size() <= min_samples) continue;
            s = std::fabs(exact_r(r, side));
        } else {
            std::vector<size_t> p, u;
            for (size_t i : side) {
                if (r.priv[i]) p.push_back(i);
                if (r.unpriv[i]) u.push_back(i);
            }
            s = std::fabs(exact_r(r, p) - exact_r(r, u));
            if ((long long)side.size() < min_samples) continue;
        }
        if (!std::isnan(s)) split = std::max(s, split);
    }
    return split;
}

// Scores of every candidate (ascending cuts of `values`, whose ascending
// order is `order`): exact ones, and NaN for the candidates that cannot win.
inline std::vector<double> pearson_sweep(const PearsonRows &r, const std::vector<double> &values,
                                         const std::vector<size_t> &order, const std::vector<double> &cands,
                                         long long min_samples) {
    // moments of the whole, of the privileged and of the unprivileged rows
    Moments total[3], left[3];
    auto add = [&](Moments *m, size_t i) {
        const double a = r.feat[i] - r.mf, b = r.target[i] - r.mt;
        m[0].add(a, b);
        if (r.groups && r.priv[i]) m[1].add(a, b);
        if (r.groups && r.unpriv[i]) m[2].add(a, b);
    };
    for (size_t i : order) add(total, i);
    std::vector<double> approx(cands.size(), 0.0);
    std::vector<uint8_t> shaky(cands.size(), 0);
    size_t k = 0;
    for (size_t c = 0; c < cands.size(); ++c) {
        while (k < order.size() && values[order[k]] <= cands[c]) add(left, order[k++]);
        const Moments right[3] = {total[0].minus(left[0]), total[1].minus(left[1]), total[2].minus(left[2])};
        if (std::isnan(cands[c]) || left[0].n < 2 || right[0].n < 2) continue;  // exactly 0.0
        bool sh = false;
        double split = 0.0;
        for (const Moments *side : {(const Moments *)left, (const Moments *)right}) {
            double s;
            if (!r.groups) {
                if (side[0].n <= double(min_samples)) continue;
                s = std::fabs(side[0].r(sh));
            } else {
                if (side[0].n < double(min_samples)) continue;
                s = std::fabs(side[1].r(sh) - side[2].r(sh));
            }
            if (!std::isnan(s)) split = std::max(s, split);
        }
        approx[c] = split, shaky[c] = sh;
    }
    double top = 0.0;
    for (size_t c = 0; c < cands.size(); ++c)
        if (!shaky[c]) top = std::max(top, approx[c]);
    std::vector<double> out(cands.size(), std::numeric_limits<double>::quiet_NaN());
    for (size_t c = 0; c < cands.size(); ++c) {
        if (!shaky[c] && approx[c] == 0.0 && top == 0.0) out[c] = 0.0;
        else if (shaky[c] || approx[c] >= top - 1e-7) out[c] = pearson_split(r, values, cands[c], min_samples);
    }
    return out;
}

// ---- side sums of the mask trees' bias scores ------------------------------------------------

// r from centred sums of one side (x, y, x², y², xy, n), as np.corrcoef gives
// it; NaN below two rows or when a side is constant.
inline double pearson_from_sums(const std::array<double, 7> &s) {
    const double n = s[5];
    if (n < 2) return std::nan("");
    const double sxx = s[2] - s[0] * s[0] / n, syy = s[3] - s[1] * s[1] / n, sxy = s[4] - s[0] * s[1] / n;
    // prefix differences leave rounding residue where a side is constant
    if (!(sxx > 1e-12 * std::max(s[2], 1e-300)) || !(syy > 1e-12 * std::max(s[3], 1e-300))) return std::nan("");
    double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
    return std::clamp(r, -1.0, 1.0);
}

// Per side sums (x, y, x², y², xy, n) over the rows weighted by `weight`
// (1.0 for every row, or a group's 0/1 flags), with x and y centred on the
// node's means to keep the differences accurate.
inline SideSums<6> pearson_sums(const Sides &s, const std::vector<double> &x, const std::vector<double> &y,
                                const double *weight) {
    double mx = 0, my = 0;
    for (size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
    if (!x.empty()) mx /= double(x.size()), my /= double(y.size());
    return side_sums<6>(s, [&](std::ptrdiff_t r) {
        const double w = weight ? weight[r] : 1.0;
        const double dx = x[size_t(r)] - mx, dy = y[size_t(r)] - my;
        return std::array<double, 6>{w * dx, w * dy, w * dx * dx, w * dy * dy, w * dx * dy, w};
    });
}

// A rate of hits among rows; 0.0 without rows (the skew score's convention).
inline double share_or_zero(double hits, double rows) { return rows > 0.0 ? hits / rows : 0.0; }

// |positive rate of the unprivileged - that of the privileged|.
inline double rate_gap(double up, double un, double pp, double pn) {
    return std::fabs(share_or_zero(up, un) - share_or_zero(pp, pn));
}

// Per side (positive unprivileged, unprivileged, positive privileged, privileged, n).
inline SideSums<4> skew_sums(const Sides &s, const std::vector<double> &pos, const std::vector<double> &priv,
                             const std::vector<double> &unpriv) {
    return side_sums<4>(s, [&](std::ptrdiff_t r) {
        const double hit = pos[size_t(r)], pr = priv[size_t(r)], ur = unpriv[size_t(r)];
        return std::array<double, 4>{hit * ur, ur, hit * pr, pr};
    });
}

// ---- rate metrics (mask metric tree) ----------------------------------------------------------
//
// The library's rate metrics whose value on a row set is hits / counted rows
// (NaN without counted rows): which rows count and which are hits.
enum class RateKind { Accuracy, Positive, TruePositive, TrueNegative, Counterfactual };

struct RateRows {
    std::vector<double> pred, label;
    RateKind kind = RateKind::Accuracy;
    double outcome = 0;       // the outcome label the rate counts
    bool no_outcome = false;  // no outcome label: nothing is counted
    std::vector<uint8_t> priv, unpriv;  // group flags: the group difference only
    bool diff = false;
};

// Both sides of every candidate: row counts and the rate (or its
// privileged - unprivileged difference; NaN for the counterfactual metric).
struct SideRates {
    std::vector<long long> nl, nr;
    std::vector<double> left, right;
};

inline double rate_or_nan(double hits, double total) {
    return total != 0 ? hits / total : std::numeric_limits<double>::quiet_NaN();
}

// Both sides' counts and rates from their sums: K = 2 sums (hits, counted
// rows) give the rate; K = 4 (the privileged group's hits and counted rows,
// then the unprivileged group's) give the privileged rate less the
// unprivileged one (NaN for the counterfactual metric). The sums may come
// from rows read here or from a table another back end counted.
template <size_t K>
SideRates rates_of_sides(const SideSums<K> &sums, size_t candidates, RateKind kind) {
    static_assert(K == 2 || K == 4);
    SideRates out;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    auto value = [&](const std::array<double, K + 1> &v) {
        if constexpr (K == 2) return rate_or_nan(v[0], v[1]);
        else return kind == RateKind::Counterfactual ? nan : rate_or_nan(v[0], v[1]) - rate_or_nan(v[2], v[3]);
    };
    for (size_t i = 0; i < candidates; ++i) {
        out.nl.push_back(left_count(sums, i)), out.nr.push_back(right_count(sums, i));
        out.left.push_back(value(sums.left[i])), out.right.push_back(value(sums.right[i]));
    }
    return out;
}

inline SideRates rate_sides(const Sides &s, const RateRows &rr) {
    // hit and counted per row, as the metric reads the row
    auto row = [&](size_t r) -> std::array<double, 2> {
        const double p = rr.pred[r], l = rr.label[r];
        switch (rr.kind) {
        case RateKind::Accuracy: return {double(p == l), 1.0};
        case RateKind::Positive: return {double(!rr.no_outcome && p == rr.outcome), 1.0};
        default: {
            const double counted = double(!rr.no_outcome && l == rr.outcome);
            return {counted * double(p == l), counted};
        }
        }
    };
    if (!rr.diff)
        return rates_of_sides<2>(side_sums<2>(s, [&](std::ptrdiff_t r) { return row(size_t(r)); }), s.candidates, rr.kind);
    return rates_of_sides<4>(side_sums<4>(s, [&](std::ptrdiff_t r) {
                                 const auto [hit, counted] = row(size_t(r));
                                 const double p = rr.priv[size_t(r)], u = rr.unpriv[size_t(r)];
                                 return std::array<double, 4>{hit * p, counted * p, hit * u, counted * u};
                             }),
                             s.candidates, rr.kind);
}

// ---- concept-drift count tables ---------------------------------------------------------------
//
// A row set of the concept-drift tree is two count tables (target class x
// feature class, T x F, one per frame). Its score is the largest distance,
// over the feature classes both frames hold, between the two lists
// P(target class | feature class).

// SciPy's entropy(p, q): both normalised, then the sum of rel_entr.
inline double kl_value(const std::vector<double> &p, const std::vector<double> &q) {
    double sp = 0, sq = 0;
    for (double v : p) sp += v;
    for (double v : q) sq += v;
    double total = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        const double a = p[i] / sp, b = q[i] / sq;
        if (std::isnan(a) || std::isnan(b)) total += std::nan("");
        else if (a > 0 && b > 0) total += a * std::log(a / b);
        else if (a == 0 && b >= 0) total += 0;
        else total += INFINITY;
    }
    return total;
}

// The two share lists of feature class c over the seen target classes, formed
// as the tree's calculate_conditionals forms them.
inline void class_shares(const double *cx, const double *cy, const double *fx, const double *fy, const uint8_t *seen,
                         size_t T, size_t F, size_t c, double nx, double ny, std::vector<double> &pv,
                         std::vector<double> &qv) {
    pv.clear(), qv.clear();
    for (size_t t = 0; t < T; ++t) {
        if (!seen[t]) continue;
        pv.push_back((cx[t * F + c] / nx) / (fx[c] / nx));
        qv.push_back((cy[t * F + c] / ny) / (fy[c] / ny));
    }
}

// The score of one row set from its two tables; nothing when either table is
// empty or no feature class has rows in both. Categorical targets keep every
// target class, binned ones the classes either side holds. `distance(p, q)`
// is the measure on two share lists.
template <typename Distance>
std::optional<double> table_score(const double *cx, const double *cy, size_t T, size_t F, bool target_cat,
                                  Distance &&distance) {
    std::vector<double> fx(F, 0), fy(F, 0);
    std::vector<uint8_t> seen(T, 0);
    double nx = 0, ny = 0;
    for (size_t t = 0; t < T; ++t)
        for (size_t c = 0; c < F; ++c) {
            const double a = cx[t * F + c], b = cy[t * F + c];
            fx[c] += a, fy[c] += b, nx += a, ny += b;
            if (a > 0 || b > 0) seen[t] = 1;
        }
    if (nx == 0 || ny == 0) return std::nullopt;
    if (target_cat) std::fill(seen.begin(), seen.end(), 1);
    std::optional<double> score;
    std::vector<double> pv, qv;
    for (size_t c = 0; c < F; ++c) {
        if (fx[c] == 0 || fy[c] == 0) continue;
        class_shares(cx, cy, fx.data(), fy.data(), seen.data(), T, F, c, nx, ny, pv, qv);
        const double d = distance(pv, qv);
        if (!score || !(*score > d)) score = d;
    }
    return score;
}

// Row classes of both frames: feature and target class per row of x and y.
struct ClassRows {
    const int32_t *fx, *tx, *fy, *ty;
    size_t F, T;
};

// Every candidate's two sides as count tables, from per-bucket tables filled
// in one pass over the node's rows (`rx`, `ry`: the node's row positions, in
// the order of the buckets of `sx`, `sy`). `visit(i, nl, nr, lx, ly, rx, ry)`
// gets the left and right tables of both frames (T x F each) and the row
// counts of the x frame. For "<=" the left side is the buckets up to i and the
// right side the present rows above it; for "==" the right side is the rest of
// the node.
template <typename Visit>
void concept_sides(const Sides &sx, const Sides &sy, const std::vector<std::ptrdiff_t> &rx,
                   const std::vector<std::ptrdiff_t> &ry, const ClassRows &rc, bool continuous, Visit &&visit) {
    const size_t T = rc.T, F = rc.F, TF = T * F, C = sx.candidates;
    std::vector<double> ax((C + 2) * TF, 0), ay((C + 2) * TF, 0);
    std::vector<double> nbx(C + 2, 0);
    for (size_t k = 0; k < rx.size(); ++k) {
        const size_t b = sx.bucket[k] < 0 ? C + 1 : size_t(sx.bucket[k]);
        const size_t r = size_t(rx[k]);
        ax[b * TF + size_t(rc.tx[r]) * F + size_t(rc.fx[r])] += 1;
        nbx[b] += 1;
    }
    for (size_t k = 0; k < ry.size(); ++k) {
        const size_t b = sy.bucket[k] < 0 ? C + 1 : size_t(sy.bucket[k]);
        const size_t r = size_t(ry[k]);
        ay[b * TF + size_t(rc.ty[r]) * F + size_t(rc.fy[r])] += 1;
    }
    std::vector<double> totx(TF, 0), toty(TF, 0), presx(TF, 0), presy(TF, 0), belowx(TF, 0), belowy(TF, 0);
    for (size_t b = 0; b < C + 2; ++b)
        for (size_t j = 0; j < TF; ++j) {
            totx[j] += ax[b * TF + j], toty[j] += ay[b * TF + j];
            if (b <= C) presx[j] += ax[b * TF + j], presy[j] += ay[b * TF + j];
        }
    double all_x = 0, present_x = 0, below_n = 0;
    for (size_t b = 0; b < C + 2; ++b) all_x += nbx[b];
    for (size_t b = 0; b <= C; ++b) present_x += nbx[b];
    std::vector<double> lx(TF), ly(TF), rxt(TF), ryt(TF);
    for (size_t i = 0; i < C; ++i) {
        double nl, nr;
        if (continuous) {
            for (size_t j = 0; j < TF; ++j) {
                belowx[j] += ax[i * TF + j], belowy[j] += ay[i * TF + j];
                lx[j] = belowx[j], ly[j] = belowy[j];
                rxt[j] = presx[j] - lx[j], ryt[j] = presy[j] - ly[j];
            }
            below_n += nbx[i];
            nl = below_n, nr = present_x - below_n;
        } else {
            for (size_t j = 0; j < TF; ++j) {
                lx[j] = ax[i * TF + j], ly[j] = ay[i * TF + j];
                rxt[j] = totx[j] - lx[j], ryt[j] = toty[j] - ly[j];
            }
            nl = nbx[i], nr = all_x - nbx[i];
        }
        visit(i, (long long)nl, (long long)nr, lx.data(), ly.data(), rxt.data(), ryt.data());
    }
}

// The scores of every "==" candidate's two sides, each the value
// table_score gives the tables concept_sides makes for it (the same share
// lists, in the same order, so the same distances), without those tables:
// the left side is the candidate's own rows, and the right side, the node
// less them, holds the node's own counts in every feature class the
// candidate's rows do not touch. Such a class's share lists depend only on
// the side's row counts and seen target classes, which the candidates of a
// many-valued column share by the thousand: the candidates are taken by
// those, and each class's distance is formed once for them. Each candidate's
// rows are laid out once, for both its sides. `distance(p, q)` is the measure
// on two share lists; it is asked in an order that depends only on the
// inputs. Per candidate: the row counts of x (left, right) and the two scores
// (nothing where table_score gives nothing).
template <typename Distance>
void concept_category_scores(const Sides &sx, const Sides &sy, const std::vector<std::ptrdiff_t> &rx,
                             const std::vector<std::ptrdiff_t> &ry, const ClassRows &rc, bool target_cat,
                             Distance &&distance, std::vector<long long> &nls, std::vector<long long> &nrs,
                             std::vector<std::optional<double>> &lefts, std::vector<std::optional<double>> &rights) {
    const size_t T = rc.T, F = rc.F, TF = T * F, C = sx.candidates;
    // a candidate's row as its (target class, feature class)
    struct Cell {
        uint32_t t, c;
    };
    // the node's counts, and each candidate's rows as cells
    std::vector<double> node_x(TF, 0), node_y(TF, 0), fx_node(F, 0), fy_node(F, 0), tx_node(T, 0), ty_node(T, 0);
    std::vector<uint32_t> start_x(C + 1, 0), start_y(C + 1, 0);
    std::vector<Cell> cells_x, cells_y;
    auto lay_out = [&](const Sides &s, const std::vector<std::ptrdiff_t> &rows, const int32_t *fc, const int32_t *tc,
                       std::vector<double> &node, std::vector<double> &f_node, std::vector<double> &t_node,
                       std::vector<uint32_t> &start, std::vector<Cell> &cells) {
        for (size_t k = 0; k < rows.size(); ++k) {
            const size_t r = size_t(rows[k]), t = size_t(tc[r]), c = size_t(fc[r]);
            node[t * F + c] += 1, f_node[c] += 1, t_node[t] += 1;
            const int32_t b = s.bucket[k];
            if (b >= 0 && size_t(b) < C) start[size_t(b) + 1] += 1;
        }
        for (size_t i = 0; i < C; ++i) start[i + 1] += start[i];
        cells.resize(start[C]);
        std::vector<uint32_t> next(start.begin(), start.end() - 1);
        for (size_t k = 0; k < rows.size(); ++k) {
            const int32_t b = s.bucket[k];
            if (b < 0 || size_t(b) >= C) continue;
            const size_t r = size_t(rows[k]);
            cells[next[size_t(b)]++] = Cell{uint32_t(tc[r]), uint32_t(fc[r])};
        }
    };
    lay_out(sx, rx, rc.fx, rc.tx, node_x, fx_node, tx_node, start_x, cells_x);
    lay_out(sy, ry, rc.fy, rc.ty, node_y, fy_node, ty_node, start_y, cells_y);
    const double all_x = double(rx.size()), all_y = double(ry.size());
    nls.assign(C, 0), nrs.assign(C, 0), lefts.assign(C, std::nullopt), rights.assign(C, std::nullopt);

    // The candidates by their right sides' row counts and seen target
    // classes, a flat key of W words each: the two counts, then (binned
    // targets) one bit a target class, the first class the highest bit, so
    // the keys compare as those lists do.
    const size_t W = 2 + (target_cat ? 0 : (T + 63) / 64);
    std::vector<uint64_t> keys(C * W, 0);
    {
        std::vector<uint64_t> node_seen(W, 0);
        for (size_t t = 0; !target_cat && t < T; ++t)
            if (tx_node[t] + ty_node[t] > 0) node_seen[2 + t / 64] |= uint64_t(1) << (63 - t % 64);
        std::vector<double> held(T, 0);  // the candidate's rows per target class, both frames
        std::vector<uint32_t> held_t;
        for (size_t i = 0; i < C; ++i) {
            uint64_t *key = &keys[i * W];
            key[0] = start_x[i + 1] - start_x[i], key[1] = start_y[i + 1] - start_y[i];
            if (target_cat) continue;
            std::copy(node_seen.begin() + 2, node_seen.end(), key + 2);
            for (const auto *cells : {&cells_x, &cells_y}) {
                const std::vector<uint32_t> &start = cells == &cells_x ? start_x : start_y;
                for (uint32_t j = start[i]; j < start[i + 1]; ++j) {
                    const uint32_t t = (*cells)[j].t;
                    if (held[t] == 0) held_t.push_back(t);
                    held[t] += 1;
                }
            }
            // a target class the candidate holds every row of leaves the right side's seen classes
            for (uint32_t t : held_t) {
                if (!(tx_node[t] + ty_node[t] - held[t] > 0)) key[2 + t / 64] &= ~(uint64_t(1) << (63 - t % 64));
                held[t] = 0;
            }
            held_t.clear();
        }
    }
    std::vector<uint32_t> order(C);
    // in key order, equal keys by candidate; a key of small counts and at most
    // 16 target classes packed into one word that compares as it does
    bool packed = W == 2 || T <= 16;
    for (size_t i = 0; packed && i < C; ++i)
        packed = keys[i * W] < (uint64_t(1) << 24) && keys[i * W + 1] < (uint64_t(1) << 24);
    if (packed) {
        std::vector<std::pair<uint64_t, uint32_t>> by(C);
        for (size_t i = 0; i < C; ++i) {
            const uint64_t *k = &keys[i * W];
            by[i] = {k[0] << 40 | k[1] << 16 | (W > 2 ? k[2] >> 48 : 0), uint32_t(i)};
        }
        std::sort(by.begin(), by.end());
        for (size_t i = 0; i < C; ++i) order[i] = by[i].second;
    } else {
        for (size_t i = 0; i < C; ++i) order[i] = uint32_t(i);
        std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            const uint64_t *ka = &keys[size_t(a) * W], *kb = &keys[size_t(b) * W];
            for (size_t w = 0; w < W; ++w)
                if (ka[w] != kb[w]) return ka[w] < kb[w];
            return a < b;
        });
    }

    // A candidate's own counts, sparse: per touched cell its counts on x and y.
    std::vector<double> own_x(TF, 0), own_y(TF, 0), fx_own(F, 0), fy_own(F, 0), tx_own(T, 0), ty_own(T, 0);
    std::vector<size_t> touched_cells, touched, touched_t;
    std::vector<uint8_t> is_touched(F, 0), seen(T, 0);
    std::vector<double> pv, qv;
    // the share lists of class c over the seen target classes, from its column of counts
    auto shares = [&](const double *cx, const double *cy, size_t c, double fxc, double fyc, double nx, double ny) {
        pv.clear(), qv.clear();
        for (size_t t = 0; t < T; ++t) {
            if (!seen[t]) continue;
            pv.push_back((cx[t * F + c] / nx) / (fxc / nx));
            qv.push_back((cy[t * F + c] / ny) / (fyc / ny));
        }
    };
    auto fold = [](std::optional<double> &score, double d) {
        if (!score || !(*score > d)) score = d;
    };
    auto take_own = [&](size_t i) {
        touched_cells.clear(), touched.clear(), touched_t.clear();
        auto add = [&](const std::vector<uint32_t> &start, const std::vector<Cell> &cells, std::vector<double> &own,
                       std::vector<double> &f_own, std::vector<double> &t_own) {
            for (uint32_t j = start[i]; j < start[i + 1]; ++j) {
                const size_t t = cells[j].t, c = cells[j].c, cell = t * F + c;
                if (own_x[cell] == 0 && own_y[cell] == 0) touched_cells.push_back(cell);
                if (tx_own[t] == 0 && ty_own[t] == 0) touched_t.push_back(t);
                own[cell] += 1, f_own[c] += 1, t_own[t] += 1;
                if (!is_touched[c]) is_touched[c] = 1, touched.push_back(c);
            }
        };
        add(start_x, cells_x, own_x, fx_own, tx_own);
        add(start_y, cells_y, own_y, fy_own, ty_own);
        std::sort(touched.begin(), touched.end());
    };
    auto drop_own = [&] {
        for (size_t cell : touched_cells) own_x[cell] = own_y[cell] = 0;
        for (size_t c : touched) fx_own[c] = fy_own[c] = 0, is_touched[c] = 0;
        for (size_t t : touched_t) tx_own[t] = ty_own[t] = 0;
    };

    // Per candidate, in the order of the keys: the left side, where only the
    // touched classes hold rows; then the right side, the node's own classes'
    // distances formed once per key.
    std::vector<double> kept(F, 0);
    std::vector<uint8_t> known(F, 0);
    const uint64_t *group = nullptr;
    for (uint32_t i : order) {
        const uint64_t *key = &keys[size_t(i) * W];
        if (!group || !std::equal(key, key + W, group)) {
            group = key;
            std::fill(known.begin(), known.end(), uint8_t(0));
        }
        take_own(i);
        const double lnx = double(key[0]), lny = double(key[1]);
        nls[i] = (long long)lnx, nrs[i] = (long long)(all_x - lnx);
        if (lnx != 0 && lny != 0) {
            for (size_t t = 0; t < T; ++t) seen[t] = target_cat || tx_own[t] > 0 || ty_own[t] > 0;
            std::optional<double> score;
            for (size_t c : touched) {
                if (fx_own[c] == 0 || fy_own[c] == 0) continue;
                shares(own_x.data(), own_y.data(), c, fx_own[c], fy_own[c], lnx, lny);
                fold(score, distance(pv, qv));
            }
            lefts[i] = score;
        }
        const double nx = all_x - lnx, ny = all_y - lny;
        if (nx != 0 && ny != 0) {
            for (size_t t = 0; t < T; ++t)
                seen[t] = target_cat || tx_node[t] - tx_own[t] > 0 || ty_node[t] - ty_own[t] > 0;
            std::optional<double> score;
            for (size_t c = 0; c < F; ++c) {
                if (is_touched[c]) {
                    const double fxc = fx_node[c] - fx_own[c], fyc = fy_node[c] - fy_own[c];
                    if (fxc == 0 || fyc == 0) continue;
                    pv.clear(), qv.clear();
                    for (size_t t = 0; t < T; ++t) {
                        if (!seen[t]) continue;
                        const size_t cell = t * F + c;
                        pv.push_back(((node_x[cell] - own_x[cell]) / nx) / (fxc / nx));
                        qv.push_back(((node_y[cell] - own_y[cell]) / ny) / (fyc / ny));
                    }
                    fold(score, distance(pv, qv));
                    continue;
                }
                if (fx_node[c] == 0 || fy_node[c] == 0) continue;
                if (!known[c]) {
                    shares(node_x.data(), node_y.data(), c, fx_node[c], fy_node[c], nx, ny);
                    kept[c] = distance(pv, qv), known[c] = 1;
                }
                fold(score, kept[c]);
            }
            rights[i] = score;
        }
        drop_own();
    }
}

}  // namespace quor::kernels
