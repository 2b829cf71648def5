/*
 * Computes association statistics straight from the caller's arrays and keeps no state between
 * calls. count_table turns two coded columns into the dense row-major counts that cramers_v takes;
 * as unused levels get no row or column, expected counts from such a table stay above zero.
 * rank_biserial splits values by group, sorts each group once and runs mann_whitney_u on pairs of
 * groups.
 */
#include "kernels/association.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace quor::kernels {

double pearson(const double *x, const double *y, size_t n) {
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
    mx /= (double)n;
    my /= (double)n;
    double sxx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) {
        const double dx = x[i] - mx, dy = y[i] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    // Dividing by the two roots in turn avoids the product sxx * syy, which could overflow or
    // underflow while r itself is moderate.
    double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
    // Rounding can push r just past 1. A NaN, from no spread or n of 0, fails both comparisons and
    // is returned.
    if (r > 1.0) r = 1.0;
    if (r < -1.0) r = -1.0;
    return r;
}

double pearson_extended_values(const long double *x, const long double *y, size_t n) {
    long double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= n;
    my /= n;
    long double sxx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < n; ++i) {
        const long double dx = x[i] - mx, dy = y[i] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    const long double r = sxy / std::sqrt(sxx) / std::sqrt(syy);
    if (std::isnan((double)r)) return std::nan("");
    return (double)std::clamp(r, (long double)-1.0, (long double)1.0);
}

// For the 2 x 2 table {2, 0, 0, 2} each expected count is 2 * 2 / 4 = 1, so chi2 is 4, phi is 1
// and V is 1. A single row or column makes the final division 0 / 0, hence NaN.
double cramers_v(const double *c, size_t r, size_t k) {
    std::vector<double> row(r, 0.0), col(k, 0.0);
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < k; ++j) row[i] += c[i * k + j], col[j] += c[i * k + j];
    double n = 0;
    for (double v : col) n += v;
    double chi2 = 0;
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < k; ++j) {
            const double expected = row[i] * col[j] / n;
            const double d = c[i * k + j] - expected;
            chi2 += d * d / expected;
        }
    const double phi = chi2 / n;
    return std::sqrt(phi / (double)std::min(r - 1, k - 1));
}

// As a ascends, lo and hi only move forward, so the merge takes about na + nb steps. For a = {1,
// 2} and b = {1, 3}, x = 1 adds 0.5 and x = 2 adds 1, giving 1.5.
double mann_whitney_u(const double *a, size_t na, const double *b, size_t nb, bool nan) {
    if (nan) return std::nan("");
    double u = 0;
    size_t lo = 0, hi = 0;  // b[0..lo) < x, b[0..hi) <= x
    for (size_t i = 0; i < na; ++i) {
        const double x = a[i];
        while (lo < nb && b[lo] < x) ++lo;
        // Values before lo are known to be below x, so hi skips them without comparing again.
        if (hi < lo) hi = lo;
        while (hi < nb && b[hi] <= x) ++hi;
        u += (double)lo + 0.5 * (double)(hi - lo);
    }
    return u;
}

double kruskal_h(const double *y, const int32_t *code, size_t n, int32_t groups) {
    // (value, group) pairs sorted together: one cache-friendly sort
    std::vector<std::pair<double, int32_t>> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (code[i] >= 0) {
            // A NaN has to leave before the sort, whose comparator needs ordered values.
            if (std::isnan(y[i])) return std::nan("");
            v.emplace_back(y[i], code[i]);
        }
    std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    const double N = (double)v.size();
    std::vector<double> rank_sum((size_t)groups, 0.0), count((size_t)groups, 0.0);
    double ties = 0;
    for (size_t s = 0; s < v.size();) {
        size_t e = s;
        while (e < v.size() && v[e].first == v[s].first) ++e;
        const double mid = ((double)s + (double)e + 1.0) / 2.0;  // average of ranks s+1 .. e
        const double t = (double)(e - s);
        // A value without ties adds 0. With s = 1 and e = 3, ranks 2 and 3 share 2.5 and ties
        // grows by 8 - 2 = 6.
        ties += t * t * t - t;
        for (size_t j = s; j < e; ++j) rank_sum[(size_t)v[j].second] += mid, count[(size_t)v[j].second] += 1;
        s = e;
    }
    double ssbn = 0;
    for (int32_t g = 0; g < groups; ++g) ssbn += rank_sum[(size_t)g] * rank_sum[(size_t)g] / count[(size_t)g];
    double h = 12.0 / (N * (N + 1.0)) * ssbn - 3.0 * (N + 1.0);
    const double correction = 1.0 - ties / (N * N * N - N);
    return h / correction;
}

CountTable count_table(const int32_t *x, int32_t x_levels, const int32_t *y, int32_t y_levels, size_t n) {
    // Maps each code to its dense index, -1 until seen. For x = {2, 0, 2} and y = {1, 1, -1} the
    // last row is skipped, code 2 becomes row 0, code 0 row 1, and the table is 2 x 1.
    std::vector<int32_t> rows((size_t)x_levels, -1), cols((size_t)y_levels, -1);
    CountTable t;
    int32_t r = 0, k = 0;
    for (size_t i = 0; i < n; ++i) {
        if (x[i] < 0 || y[i] < 0) continue;
        if (rows[(size_t)x[i]] < 0) rows[(size_t)x[i]] = r++;
        if (cols[(size_t)y[i]] < 0) cols[(size_t)y[i]] = k++;
    }
    t.rows = (size_t)r;
    t.cols = (size_t)k;
    t.cells.assign(t.rows * t.cols, 0.0);
    for (size_t i = 0; i < n; ++i)
        if (x[i] >= 0 && y[i] >= 0) t.cells[(size_t)rows[(size_t)x[i]] * t.cols + (size_t)cols[(size_t)y[i]]] += 1.0;
    return t;
}

double rank_biserial(const int32_t *code, int32_t levels, const double *y, size_t n) {
    // Each group's values sorted, with a flag for a NaN inside.
    std::vector<std::vector<double>> values((size_t)levels);
    std::vector<char> nan((size_t)levels, 0);
    for (size_t i = 0; i < n; ++i) {
        const int32_t c = code[i];
        if (c < 0) continue;
        if (std::isnan(y[i])) nan[(size_t)c] = 1;
        values[(size_t)c].push_back(y[i]);
    }
    for (auto &v : values) std::sort(v.begin(), v.end());
    double best = 0;
    bool first = true;
    for (int32_t a = 0; a < levels; ++a)
        for (int32_t b = a + 1; b < levels; ++b) {
            const auto &ga = values[(size_t)a], &gb = values[(size_t)b];
            const double u = mann_whitney_u(ga.data(), ga.size(), gb.data(), gb.size(), nan[(size_t)a] || nan[(size_t)b]);
            // Maps U from 0 .. n_a n_b onto -1 .. 1; an empty group gives 0 / 0, a NaN.
            const double value = 2.0 * u / ((double)ga.size() * (double)gb.size()) - 1.0;
            // The earliest pair wins among equal absolute values.
            if (first || std::fabs(value) > std::fabs(best)) best = value;
            first = false;
        }
    return best;
}

}  // namespace quor::kernels
