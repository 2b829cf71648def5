// quor_lumbrel._toolkit_tree_kernels: the segment trees' split kernels
// (src/kernels/tree_splits.h) over NumPy arrays, so they can be tested
// against NumPy and SciPy on their own. Not part of the public package.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "kernels/drift_ks.h"
#include "ql/function.h"
#include "ql/kernel_glue.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
namespace k = quor::kernels;

std::vector<uint8_t> flags(nb::handle a) { return quor::trees::bools(a); }
std::vector<double> numbers(nb::handle a) { return quor::trees::floats(a); }

nb::list list_of(const std::vector<double> &v) { return quor::trees::float_list(v); }

// Each row's bucket (-1: none), as the trees' glue sweeps it; None when the
// candidates are not ascending.
nb::object buckets(nb::handle column, nb::handle candidates, bool continuous) {
    k::Sides s = quor::trees::sweep_values(numbers(column), numbers(candidates), continuous);
    if (!s.ok) return nb::none();
    nb::list out;
    for (int32_t b : s.bucket) out.append(b);
    return out;
}

// (left weight sums, left counts, right weight sums, right counts) per candidate.
nb::tuple side_weights(nb::handle column, nb::handle candidates, bool continuous, nb::handle weights) {
    k::Sides s = quor::trees::sweep_values(numbers(column), numbers(candidates), continuous);
    if (!s.ok) throw nb::value_error("the candidates are not ascending");
    std::vector<double> w = numbers(weights);
    ql::require_length(Py_ssize_t(w.size()), Py_ssize_t(s.bucket.size()), "weights");
    k::SideSums<1> sums;
    {
        nb::gil_scoped_release nogil;
        sums = k::side_sums<1>(s, [&](std::ptrdiff_t r) { return std::array<double, 1>{w[size_t(r)]}; });
    }
    std::vector<double> lw, ln, rw, rn;
    for (size_t i = 0; i < s.candidates; ++i) {
        lw.push_back(sums.left[i][0]), ln.push_back(double(k::left_count(sums, i)));
        rw.push_back(sums.right[i][0]), rn.push_back(double(k::right_count(sums, i)));
    }
    return nb::make_tuple(list_of(lw), list_of(ln), list_of(rw), list_of(rn));
}

// The threshold candidates of a column at a quantile step (see quantile_cuts).
nb::list cuts(nb::handle column, double step) {
    k::Sorted s = k::sorted_present(numbers(column));
    std::vector<double> c = k::quantile_candidates(s.values, step);
    if (c.empty() && !s.values.empty()) c.push_back(k::median_sorted(s.values));
    return list_of(c);
}

k::SkewRows skew_rows(nb::handle priv, nb::handle unpriv, nb::handle pos) {
    k::SkewRows r{flags(priv), flags(unpriv), flags(pos)};
    ql::require_length(Py_ssize_t(r.unpriv.size()), Py_ssize_t(r.priv.size()), "unprivileged");
    ql::require_length(Py_ssize_t(r.pos.size()), Py_ssize_t(r.priv.size()), "positive");
    return r;
}

nb::list skew_sweep(nb::handle priv, nb::handle unpriv, nb::handle pos, nb::handle column, nb::handle candidates) {
    k::SkewRows r = skew_rows(priv, unpriv, pos);
    std::vector<double> values = numbers(column), cands = numbers(candidates);
    ql::require_length(Py_ssize_t(values.size()), Py_ssize_t(r.priv.size()), "column");
    std::vector<double> out;
    {
        nb::gil_scoped_release nogil;
        out = k::skew_sweep(r, values, k::sorted_present(values).order, cands);
    }
    return list_of(out);
}

double skew_by_code(nb::handle priv, nb::handle unpriv, nb::handle pos, nb::handle codes, int32_t levels) {
    k::SkewRows r = skew_rows(priv, unpriv, pos);
    std::vector<int32_t> code;
    for (double c : numbers(codes)) code.push_back(int32_t(c));
    ql::require_length(Py_ssize_t(code.size()), Py_ssize_t(r.priv.size()), "codes");
    nb::gil_scoped_release nogil;
    return k::skew_by_code(r, code, levels);
}

// The larger KS statistic of the two sides (1 left, 2 right, 0 neither) of
// the masked rows against the whole target.
double ks_split(nb::handle target, nb::handle mask, nb::handle side) {
    k::TargetRanks t = k::rank_target(numbers(target));
    std::vector<uint8_t> m = flags(mask), sd;
    ql::require_length(Py_ssize_t(m.size()), Py_ssize_t(t.n), "mask");
    for (double v : numbers(side)) sd.push_back(uint8_t(v));
    k::NodeRows rows = k::node_rows(t, m);
    ql::require_length(Py_ssize_t(sd.size()), Py_ssize_t(rows.rows.size()), "side");
    nb::gil_scoped_release nogil;
    return k::split_statistic(t, rows, sd);
}

// tick() before and after the glue sweeps a column: the two differ only when
// another thread ran while the sweep held no interpreter lock.
nb::tuple ticks_around_sweep(nb::handle column, nb::handle candidates, nb::handle tick) {
    std::vector<double> col = numbers(column), cand = numbers(candidates);
    nb::object before = tick();
    k::Sides s = quor::trees::sweep_values(col, cand, true);
    nb::object after = tick();
    return nb::make_tuple(before, after, nb::bool_(s.ok));
}


// ---- the drift tree's KS and bin-count kernels (src/kernels/drift_ks.h) ----

k::Sides sides_of(nb::handle split, nb::handle candidates, bool continuous) {
    k::Sides s = quor::trees::sweep_values(numbers(split), numbers(candidates), continuous);
    if (!s.ok) throw nb::value_error("the candidates are not ascending");
    return s;
}

struct KsInput {
    std::vector<double> vx, vy;
    k::Sides sx, sy;
    k::KsOrder order;
};

// Base values x and comparison values y (NaN missing), each with its split
// column's values.
KsInput ks_input(nb::handle x, nb::handle y, nb::handle x_split, nb::handle y_split, nb::handle candidates,
                 bool continuous) {
    KsInput in{numbers(x), numbers(y), sides_of(x_split, candidates, continuous),
               sides_of(y_split, candidates, continuous), {}};
    ql::require_length(Py_ssize_t(in.sx.bucket.size()), Py_ssize_t(in.vx.size()), "x_split");
    ql::require_length(Py_ssize_t(in.sy.bucket.size()), Py_ssize_t(in.vy.size()), "y_split");
    k::ks_order(in.vx, in.vy, in.order);
    return in;
}

// (per candidate the two sides' slots, then per scored side its statistic
// and its comparison and base value counts).
nb::tuple ks_sides(nb::handle x, nb::handle y, nb::handle x_split, nb::handle y_split, nb::handle candidates,
                   bool continuous, long long min_samples) {
    KsInput in = ks_input(x, y, x_split, y_split, candidates, continuous);
    k::KsSides s;
    {
        ql::NoGilFor nogil(in.order.order.size());
        s = k::ks_sides(in.order, in.vx, in.vy, in.sx, in.sy, min_samples);
    }
    nb::list slots, n1, n2;
    for (const auto &sl : s.slot) slots.append(nb::make_tuple(sl[0], sl[1]));
    for (size_t j = 0; j < s.d.size(); ++j) n1.append(s.n1[j]), n2.append(s.n2[j]);
    return nb::make_tuple(slots, list_of(s.d), n1, n2);
}

// Every candidate's score as the drift tree's KS sweep gives it (None: not
// scored, or passed over by the smallest-first search); SciPy's automatic
// p-value for the sides the exact count leaves.
nb::list ks_split_scores(nb::handle x, nb::handle y, nb::handle x_split, nb::handle y_split, nb::handle candidates,
                         bool continuous, long long min_samples, bool larger, bool smallest_first) {
    KsInput in = ks_input(x, y, x_split, y_split, candidates, continuous);
    nb::object probability = ql::imp("scipy.stats._stats_py").attr("_ks_2samp_prob");
    k::KsSettle settle = [&](const std::vector<double> &d, const std::vector<int64_t> &n1,
                             const std::vector<int64_t> &n2, std::vector<double> &p) {
        nb::gil_scoped_acquire gil;
        nb::object got = probability(ql::to_numpy(std::vector<double>(d)), ql::to_numpy(std::vector<int64_t>(n1)),
                                     ql::to_numpy(std::vector<int64_t>(n2)), "auto", k::kExactMaxRows, "two-sided");
        for (size_t j = 0; j < d.size(); ++j) p.push_back(ql::to_double(got[nb::int_(j)]));
    };
    std::vector<std::optional<double>> scores;
    {
        ql::NoGilFor nogil(in.order.order.size());
        scores = k::ks_scores(k::ks_sides(in.order, in.vx, in.vy, in.sx, in.sy, min_samples), min_samples, larger,
                              smallest_first, settle);
    }
    nb::list out;
    for (const auto &v : scores) out.append(v ? nb::object(nb::float_(*v)) : nb::none());
    return out;
}

double ks_p_bound(double d, long long n1, long long n2) { return k::log_p_bound(d, n1, n2); }

// The batch's exact p-values (None: SciPy settles it; inf: stopped above its limit).
nb::list ks_exact_batch(nb::handle d, nb::handle n1, nb::handle n2, nb::handle stop_log) {
    std::vector<double> dd = numbers(d), a = numbers(n1), b = numbers(n2), stop = numbers(stop_log);
    ql::require_length(Py_ssize_t(a.size()), Py_ssize_t(dd.size()), "n1");
    ql::require_length(Py_ssize_t(b.size()), Py_ssize_t(dd.size()), "n2");
    ql::require_length(Py_ssize_t(stop.size()), Py_ssize_t(dd.size()), "stop_log");
    std::vector<k::ExactJob> jobs;
    size_t work = 0;
    for (size_t j = 0; j < dd.size(); ++j) {
        jobs.push_back({dd[j], int64_t(a[j]), int64_t(b[j]), stop[j], {}});
        work += size_t(std::max(a[j], 0.0) + std::max(b[j], 0.0));
    }
    {
        ql::NoGilFor nogil(work);
        k::exact_p_values(jobs);
    }
    nb::list out;
    for (const auto &job : jobs) out.append(job.p ? nb::object(nb::float_(*job.p)) : nb::none());
    return out;
}

// (left, right) per candidate: the bin counts then the row count of the
// rows of each side, `bins` the rows' bins (-1: none).
nb::tuple bin_side_counts(nb::handle split, nb::handle candidates, bool continuous, nb::handle bins, size_t count) {
    k::Sides s = sides_of(split, candidates, continuous);
    std::vector<int32_t> bin;
    for (double v : numbers(bins)) bin.push_back(int32_t(v));
    ql::require_length(Py_ssize_t(bin.size()), Py_ssize_t(s.bucket.size()), "bins");
    for (int32_t b : bin)
        if (b >= int32_t(count)) throw nb::value_error("a bin past the last");
    const k::BinSides out = k::bin_sides(s, bin, count);
    nb::list left, right;
    for (size_t i = 0; i < s.candidates; ++i) left.append(list_of(out.left[i])), right.append(list_of(out.right[i]));
    return nb::make_tuple(left, right);
}

nb::list own_edges(double mn, double mx, size_t values) { return list_of(k::own_edges(mn, mx, values)); }

// Per candidate, the histogram counts (on `edges`) of the values of its
// left and right sides, from one sort of the values.
nb::tuple sorted_side_counts(nb::handle values, nb::handle split, nb::handle candidates, bool continuous,
                             nb::handle edges) {
    std::vector<double> v = numbers(values), e = numbers(edges);
    k::Sides s = sides_of(split, candidates, continuous);
    ql::require_length(Py_ssize_t(s.bucket.size()), Py_ssize_t(v.size()), "split");
    if (e.size() < 2) throw nb::value_error("two edges or more");
    const size_t slots = s.candidates + 1;
    k::SortedSample o(v, s, slots + 1, slots);
    std::vector<size_t> present(slots + 1, 0);
    for (size_t r = 0; r < v.size(); ++r)
        if (!std::isnan(v[r])) present[s.bucket[r] < 0 || size_t(s.bucket[r]) >= slots ? slots : size_t(s.bucket[r])]++;
    nb::list left, right;
    size_t below = 0, all = 0;
    for (size_t n : present) all += n;
    std::vector<double> counts;
    for (size_t i = 0; i < s.candidates; ++i) {
        size_t nl, nr;
        if (s.continuous) {
            o.take(i);
            below += present[i];
            nl = below, nr = all - present[slots] - below;
        } else {
            nl = present[i], nr = all - present[i];
        }
        for (bool is_left : {true, false}) {
            k::side_counts(e, [&](double x) { return o.side_below(i, is_left, true, x, s.continuous); },
                           [&](double x) { return o.side_below(i, is_left, false, x, s.continuous); },
                           is_left ? nl : nr, counts);
            (is_left ? left : right).append(list_of(counts));
        }
    }
    return nb::make_tuple(left, right);
}

}  // namespace

QL_MODULE("quor_lumbrel._toolkit_tree_kernels", m) {
    const char *mod = "quor_lumbrel._toolkit_tree_kernels";
    m.attr("buckets") = ql::function("buckets", "buckets", mod, &buckets, nb::arg("column"), nb::arg("candidates"),
                                     nb::arg("continuous"));
    m.attr("side_weights") = ql::function("side_weights", "side_weights", mod, &side_weights, nb::arg("column"),
                                          nb::arg("candidates"), nb::arg("continuous"), nb::arg("weights"));
    m.attr("cuts") = ql::function("cuts", "cuts", mod, &cuts, nb::arg("column"), nb::arg("step"));
    m.attr("skew_sweep") = ql::function("skew_sweep", "skew_sweep", mod, &skew_sweep, nb::arg("priv"),
                                        nb::arg("unpriv"), nb::arg("pos"), nb::arg("column"), nb::arg("candidates"));
    m.attr("skew_by_code") = ql::function("skew_by_code", "skew_by_code", mod, &skew_by_code, nb::arg("priv"),
                                          nb::arg("unpriv"), nb::arg("pos"), nb::arg("codes"), nb::arg("levels"));
    m.attr("ks_split") = ql::function("ks_split", "ks_split", mod, &ks_split, nb::arg("target"), nb::arg("mask"),
                                      nb::arg("side"));
    m.attr("ticks_around_sweep") = ql::function("ticks_around_sweep", "ticks_around_sweep", mod, &ticks_around_sweep,
                                                nb::arg("column"), nb::arg("candidates"), nb::arg("tick"));
    m.attr("ks_sides") = ql::function("ks_sides", "ks_sides", mod, &ks_sides, nb::arg("x"), nb::arg("y"),
                                      nb::arg("x_split"), nb::arg("y_split"), nb::arg("candidates"),
                                      nb::arg("continuous"), nb::arg("min_samples") = 2);
    m.attr("ks_split_scores") = ql::function(
        "ks_split_scores", "ks_split_scores", mod, &ks_split_scores, nb::arg("x"), nb::arg("y"), nb::arg("x_split"),
        nb::arg("y_split"), nb::arg("candidates"), nb::arg("continuous"), nb::arg("min_samples") = 2,
        nb::arg("larger") = false, nb::arg("smallest_first") = true);
    m.attr("ks_p_bound") = ql::function("ks_p_bound", "ks_p_bound", mod, &ks_p_bound, nb::arg("d"), nb::arg("n1"),
                                        nb::arg("n2"));
    m.attr("ks_exact_batch") = ql::function("ks_exact_batch", "ks_exact_batch", mod, &ks_exact_batch, nb::arg("d"),
                                            nb::arg("n1"), nb::arg("n2"), nb::arg("stop_log"));
    m.attr("bin_side_counts") = ql::function("bin_side_counts", "bin_side_counts", mod, &bin_side_counts,
                                             nb::arg("split"), nb::arg("candidates"), nb::arg("continuous"),
                                             nb::arg("bins"), nb::arg("count"));
    m.attr("own_edges") = ql::function("own_edges", "own_edges", mod, &own_edges, nb::arg("mn"), nb::arg("mx"),
                                       nb::arg("values"));
    m.attr("sorted_side_counts") = ql::function("sorted_side_counts", "sorted_side_counts", mod, &sorted_side_counts,
                                                nb::arg("values"), nb::arg("split"), nb::arg("candidates"),
                                                nb::arg("continuous"), nb::arg("edges"));
}
