// A feature table's columns made ready, one by one, for a scikit-learn
// estimator that measures distances (core/pipelines/estimator_input.h reads
// the columns of a table; these are the repairs it makes to each): missing
// values become the column's median, infinities its finite extremes, and a
// column whose squares would overflow is divided by its largest magnitude.
// Plain C++ over vectors of float64, so the same repairs can be made to
// subsets of a table's rows away from the interpreter.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace quor::kernels {

// Squares of values above this (and sums of a few thousand of them) stay
// finite in float64.
constexpr double kLargestSafe = 1e150;

// What a column needs: its finite range, the median of its finite values for
// the missing ones, and whether it has missing or infinite values.
struct ColumnRepair {
    double lo = 0, hi = 0, fill = 0;
    bool missing = false, inf = false, any_finite = false;
};

inline ColumnRepair column_repair(const std::vector<double> &v) {
    ColumnRepair c;
    std::vector<double> finite;
    finite.reserve(v.size());
    for (double x : v) {
        if (std::isnan(x)) c.missing = true;
        else if (std::isinf(x)) c.inf = true;
        else finite.push_back(x);
    }
    c.any_finite = !finite.empty();
    if (!finite.empty()) {
        auto [mn, mx] = std::minmax_element(finite.begin(), finite.end());
        c.lo = *mn, c.hi = *mx;
        if (c.missing) {
            size_t mid = finite.size() / 2;
            std::nth_element(finite.begin(), finite.begin() + (long)mid, finite.end());
            c.fill = finite[mid];
            if (finite.size() % 2 == 0) {
                double below = *std::max_element(finite.begin(), finite.begin() + (long)mid);
                c.fill = below / 2 + c.fill / 2;  // halves first: no overflow near the limits
            }
        }
    }
    return c;
}

// The changes made to a table, by kind, each with the names of the columns
// it touched, in the table's order.
struct Changes {
    std::vector<std::string> coded, imputed, empty, infinite, scaled, timed;
};

// Writes column `v` repaired (missing values filled, infinities bounded, a
// column too large to square divided by its largest magnitude) to out[0],
// out[stride], ..., and notes under `name` what it changed.
inline void repaired_column(const std::vector<double> &v, double *out, size_t stride, const std::string &name,
                            Changes &changes) {
    ColumnRepair c = column_repair(v);
    if (c.missing) (c.any_finite ? changes.imputed : changes.empty).push_back(name);
    if (c.inf) changes.infinite.push_back(name);
    double largest = std::max(std::fabs(c.lo), std::fabs(c.hi));
    double scale = largest > kLargestSafe ? largest : 1.0;
    if (scale != 1.0) changes.scaled.push_back(name);
    for (size_t r = 0; r < v.size(); ++r) {
        double x = v[r];
        if (std::isnan(x)) x = c.fill;
        else if (std::isinf(x)) x = x > 0 ? c.hi : c.lo;
        out[r * stride] = x / scale;
    }
}

// Category codes 0..codes-1 (missing as NaN) renumbered as a table of these
// rows alone numbers them: by rank among the codes present, which is what
// sorting the present categories gives wherever the categories' order is the
// same on every subset of the rows (text, flags).
inline void codes_of_present(std::vector<double> &v, size_t codes) {
    std::vector<double> rank(codes, 0.0);
    for (double x : v)
        if (!std::isnan(x)) rank[size_t(x)] = 1.0;
    double next = 0;
    for (double &r : rank) {
        const double present = r;
        r = next;
        next += present;
    }
    for (double &x : v)
        if (!std::isnan(x)) x = rank[size_t(x)];
}

inline std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// One line per kind of change, naming its columns; `who` names the estimator.
inline std::vector<std::string> change_lines(const Changes &changes, const std::string &who) {
    std::vector<std::string> out;
    auto say = [&](const std::vector<std::string> &names, const char *what) {
        if (!names.empty()) out.push_back(who + ": " + what + ": " + joined(names));
    };
    say(changes.coded, "text and categorical columns given as their category codes");
    say(changes.imputed, "missing values replaced by the column's median in columns");
    say(changes.empty, "columns without any value taken as 0");
    say(changes.infinite, "infinite values replaced by the column's largest or smallest finite value in columns");
    say(changes.scaled, "columns divided by their largest absolute value, whose squares would overflow");
    say(changes.timed, "date and duration columns left out");
    return out;
}

}  // namespace quor::kernels
