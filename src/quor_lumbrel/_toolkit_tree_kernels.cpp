// quor_lumbrel._toolkit_tree_kernels: the segment trees' split kernels
// (src/kernels/tree_splits.h) and per-bucket scorers (src/kernels/tree_scores.h)
// over NumPy arrays, so they can be tested against NumPy and SciPy on their
// own. Not part of the public package.
#include "quor_lumbrel/core/algorithms/ks_settle.h"
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "kernels/drift_ks.h"
#include "ql/function.h"
#include "ql/kernel_glue.h"
#include "ql/module.h"
#include "kernels/shares.h"
#include "kernels/tree_scores.h"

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
    if (levels < 0) throw nb::value_error("levels must not be negative");
    std::vector<int32_t> code;
    // The kernel counts into one slot per level: a code is a whole number
    // below `levels`, or negative for a missing value.
    for (double c : numbers(codes)) {
        if (!(c == std::floor(c)) || c >= double(levels))
            throw nb::value_error("codes must be whole numbers below levels (negative for a missing value)");
        code.push_back(c < 0 ? -1 : int32_t(c));
    }
    ql::require_length(Py_ssize_t(code.size()), Py_ssize_t(r.priv.size()), "codes");
    nb::gil_scoped_release nogil;
    return k::skew_by_code(r, code, levels);
}

k::Sides column_sides(nb::handle column, nb::handle candidates, bool continuous, size_t rows) {
    k::Sides s = quor::trees::sweep_values(numbers(column), numbers(candidates), continuous);
    if (!s.ok) throw nb::value_error("the candidates are not ascending");
    ql::require_length(Py_ssize_t(s.bucket.size()), Py_ssize_t(rows), "column");
    return s;
}

// The Pearson sweep of the standalone trees: per candidate the split score,
// NaN where the candidate cannot be the best.
nb::list pearson_sweep(nb::handle feat, nb::handle target, nb::handle column, nb::handle candidates,
                       long long min_samples, bool feature_first, nb::handle priv, nb::handle unpriv) {
    k::PearsonRows r;
    r.feat = numbers(feat), r.target = numbers(target);
    ql::require_length(Py_ssize_t(r.target.size()), Py_ssize_t(r.feat.size()), "target");
    if (!k::centre(r)) throw nb::value_error("missing values");
    r.feature_first = feature_first;
    r.groups = !priv.is_none();
    if (r.groups) {
        r.priv = flags(priv), r.unpriv = flags(unpriv);
        ql::require_length(Py_ssize_t(r.priv.size()), Py_ssize_t(r.feat.size()), "priv");
        ql::require_length(Py_ssize_t(r.unpriv.size()), Py_ssize_t(r.feat.size()), "unpriv");
    }
    std::vector<double> values = numbers(column), cands = numbers(candidates);
    ql::require_length(Py_ssize_t(values.size()), Py_ssize_t(r.feat.size()), "column");
    std::vector<double> out;
    {
        ql::NoGilFor nogil(values.size());
        out = k::pearson_sweep(r, values, k::sorted_present(values).order, cands, min_samples);
    }
    return list_of(out);
}

// Per candidate (r of the left side, r of the right side) from the side sums,
// over the rows `weights` selects (every row when None).
nb::tuple pearson_sides(nb::handle column, nb::handle candidates, bool continuous, nb::handle x, nb::handle y,
                        nb::handle weights) {
    std::vector<double> xv = numbers(x), yv = numbers(y), w;
    ql::require_length(Py_ssize_t(yv.size()), Py_ssize_t(xv.size()), "y");
    if (!weights.is_none()) {
        w = numbers(weights);
        ql::require_length(Py_ssize_t(w.size()), Py_ssize_t(xv.size()), "weights");
    }
    k::Sides s = column_sides(column, candidates, continuous, xv.size());
    k::SideSums<6> sums;
    {
        ql::NoGilFor nogil(xv.size());
        sums = k::pearson_sums(s, xv, yv, w.empty() ? nullptr : w.data());
    }
    std::vector<double> l, r;
    for (size_t i = 0; i < s.candidates; ++i)
        l.push_back(k::pearson_from_sums(sums.left[i])), r.push_back(k::pearson_from_sums(sums.right[i]));
    return nb::make_tuple(list_of(l), list_of(r));
}

// Per candidate (left rows, right rows, left rate, right rate) of a rate
// metric: kind is accuracy, positive, true_positive, true_negative or
// counterfactual; with group flags the rates are privileged - unprivileged.
nb::tuple rate_sides(nb::handle column, nb::handle candidates, bool continuous, nb::handle pred, nb::handle label,
                     const std::string &kind, nb::handle outcome, nb::handle priv, nb::handle unpriv) {
    k::RateRows rr;
    rr.pred = numbers(pred), rr.label = numbers(label);
    ql::require_length(Py_ssize_t(rr.label.size()), Py_ssize_t(rr.pred.size()), "label");
    if (kind == "accuracy") rr.kind = k::RateKind::Accuracy;
    else if (kind == "positive") rr.kind = k::RateKind::Positive;
    else if (kind == "true_positive") rr.kind = k::RateKind::TruePositive;
    else if (kind == "true_negative") rr.kind = k::RateKind::TrueNegative;
    else if (kind == "counterfactual") rr.kind = k::RateKind::Counterfactual;
    else throw nb::value_error("unknown rate");
    rr.no_outcome = outcome.is_none();
    if (!rr.no_outcome) rr.outcome = ql::to_double(outcome);
    rr.diff = !priv.is_none();
    if (rr.diff) {
        rr.priv = flags(priv), rr.unpriv = flags(unpriv);
        ql::require_length(Py_ssize_t(rr.priv.size()), Py_ssize_t(rr.pred.size()), "priv");
        ql::require_length(Py_ssize_t(rr.unpriv.size()), Py_ssize_t(rr.pred.size()), "unpriv");
    }
    k::Sides s = column_sides(column, candidates, continuous, rr.pred.size());
    k::SideRates out;
    {
        ql::NoGilFor nogil(rr.pred.size());
        out = k::rate_sides(s, rr);
    }
    nb::list nl, nr;
    for (size_t i = 0; i < out.nl.size(); ++i) nl.append(out.nl[i]), nr.append(out.nr[i]);
    return nb::make_tuple(nl, nr, list_of(out.left), list_of(out.right));
}

// The concept-drift score of one pair of count tables (T x F, rows are target
// classes): measure "kl" or "js"; None when nothing can be compared.
nb::object concept_table_score(nb::handle cx, nb::handle cy, size_t T, size_t F, bool target_cat,
                               const std::string &measure) {
    std::vector<double> a = numbers(cx), b = numbers(cy);
    ql::require_length(Py_ssize_t(a.size()), Py_ssize_t(T * F), "cx");
    ql::require_length(Py_ssize_t(b.size()), Py_ssize_t(T * F), "cy");
    if (measure != "kl" && measure != "js") throw nb::value_error("unknown measure");
    const bool kl = measure == "kl";
    auto v = k::table_score(a.data(), b.data(), T, F, target_cat, [&](const std::vector<double> &p, const std::vector<double> &q) {
        return kl ? k::kl_value(p, q) : k::js_of_shares(p.data(), q.data(), p.size());
    });
    return v ? nb::object(nb::float_(*v)) : nb::object(nb::none());
}

std::vector<int32_t> codes_of(nb::handle a, size_t rows, const char *what) {
    std::vector<int32_t> out;
    for (double v : numbers(a)) out.push_back(int32_t(v));
    ql::require_length(Py_ssize_t(out.size()), Py_ssize_t(rows), what);
    return out;
}

// Every candidate's side tables of the concept-drift tree: per candidate
// (left rows of x, right rows of x, left x table, left y table, right x
// table, right y table), tables flat T x F. The node is every row of both frames.
nb::list concept_sides(nb::handle column_x, nb::handle column_y, nb::handle candidates, bool continuous, nb::handle fx,
                       nb::handle tx, nb::handle fy, nb::handle ty, size_t F, size_t T) {
    std::vector<double> cand = numbers(candidates);
    k::Sides sx = quor::trees::sweep_values(numbers(column_x), cand, continuous);
    k::Sides sy = quor::trees::sweep_values(numbers(column_y), cand, continuous);
    if (!sx.ok || !sy.ok) throw nb::value_error("the candidates are not ascending");
    std::vector<int32_t> fxv = codes_of(fx, sx.bucket.size(), "fx"), txv = codes_of(tx, sx.bucket.size(), "tx");
    std::vector<int32_t> fyv = codes_of(fy, sy.bucket.size(), "fy"), tyv = codes_of(ty, sy.bucket.size(), "ty");
    for (auto *v : {&fxv, &fyv})
        for (int32_t c : *v)
            if (c < 0 || size_t(c) >= F) throw nb::value_error("a feature class out of range");
    for (auto *v : {&txv, &tyv})
        for (int32_t c : *v)
            if (c < 0 || size_t(c) >= T) throw nb::value_error("a target class out of range");
    std::vector<std::ptrdiff_t> rx(sx.bucket.size()), ry(sy.bucket.size());
    for (size_t i = 0; i < rx.size(); ++i) rx[i] = std::ptrdiff_t(i);
    for (size_t i = 0; i < ry.size(); ++i) ry[i] = std::ptrdiff_t(i);
    const k::ClassRows rc{fxv.data(), txv.data(), fyv.data(), tyv.data(), F, T};
    struct Side {
        long long nl, nr;
        std::vector<double> lx, ly, rx, ry;
    };
    std::vector<Side> got;
    {
        ql::NoGilFor nogil(rx.size() + ry.size());
        k::concept_sides(sx, sy, rx, ry, rc, continuous,
                         [&](size_t, long long nl, long long nr, const double *lx, const double *ly, const double *r1,
                             const double *r2) {
                             const size_t n = T * F;
                             got.push_back({nl, nr, {lx, lx + n}, {ly, ly + n}, {r1, r1 + n}, {r2, r2 + n}});
                         });
    }
    nb::list out;
    for (auto &g : got) out.append(nb::make_tuple(g.nl, g.nr, list_of(g.lx), list_of(g.ly), list_of(g.rx), list_of(g.ry)));
    return out;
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
// `method`: "auto", "lanes" or "runs" (how category candidates are measured).
nb::tuple ks_sides(nb::handle x, nb::handle y, nb::handle x_split, nb::handle y_split, nb::handle candidates,
                   bool continuous, long long min_samples, const std::string &method) {
    const k::KsMethod how = method == "auto"    ? k::KsMethod::Auto
                            : method == "lanes" ? k::KsMethod::Lanes
                            : method == "runs"  ? k::KsMethod::Runs
                                                : throw nb::value_error("method must be 'auto', 'lanes' or 'runs'");
    KsInput in = ks_input(x, y, x_split, y_split, candidates, continuous);
    k::KsSides s;
    {
        ql::NoGilFor nogil(in.order.order.size());
        s = k::ks_sides(in.order, in.vx, in.vy, in.sx, in.sy, min_samples, how);
    }
    nb::list slots, n1, n2;
    for (const auto &sl : s.slot) slots.append(nb::make_tuple(sl[0], sl[1]));
    for (size_t j = 0; j < s.d.size(); ++j) n1.append(s.n1[j]), n2.append(s.n2[j]);
    return nb::make_tuple(slots, list_of(s.d), n1, n2);
}

// SciPy's automatic p-values of the sides given: its compiled function where
// SciPy's value is that, SciPy's p-value function under the lock otherwise.
k::KsSettle scipy_settle() {
    return quor::trees::ks_settle(ql::imp("scipy.stats._stats_py").attr("_ks_2samp_prob"));
}

nb::list optional_floats(const std::vector<std::optional<double>> &scores) {
    nb::list out;
    for (const auto &v : scores) out.append(v ? nb::object(nb::float_(*v)) : nb::none());
    return out;
}

// Every candidate's score as the drift tree's KS sweep gives it (None: not
// scored, or passed over by the smallest-first search); SciPy's automatic
// p-value for the sides the exact count leaves.
nb::list ks_split_scores(nb::handle x, nb::handle y, nb::handle x_split, nb::handle y_split, nb::handle candidates,
                         bool continuous, long long min_samples, bool larger, bool smallest_first) {
    KsInput in = ks_input(x, y, x_split, y_split, candidates, continuous);
    const k::KsSettle settle = scipy_settle();
    std::vector<std::optional<double>> scores;
    {
        ql::NoGilFor nogil(in.order.order.size());
        scores = k::ks_scores(k::ks_sides(in.order, in.vx, in.vy, in.sx, in.sy, min_samples), min_samples, larger,
                              smallest_first, settle);
    }
    return optional_floats(scores);
}

// The scores of every candidate of several split columns of one node as the
// node's one smallest-first search gives them, on `workers` threads: per
// column (x_split, y_split, candidates, continuous). `shuffle`, when not 0,
// seeds the order in which the threads take the candidates.
nb::list ks_node_split_scores(nb::handle x, nb::handle y, nb::handle columns, long long min_samples, long long workers,
                              uint64_t shuffle) {
    if (workers < 1) throw nb::value_error("workers must be at least 1");
    std::vector<KsInput> ins;
    for (nb::handle c : columns) {
        nb::tuple t = ql::checked<nb::tuple>(c, "a column");
        if (t.size() != 4) throw nb::value_error("a column is (x_split, y_split, candidates, continuous)");
        ins.push_back(ks_input(x, y, t[0], t[1], t[2], ql::truth(t[3])));
    }
    const k::KsSettle settle = scipy_settle();
    std::vector<std::vector<std::optional<double>>> scores;
    {
        // The workers take the lock for SciPy: it is not held meanwhile.
        nb::gil_scoped_release nogil;
        // the columns measured together, as the tree measures a node's columns
        std::vector<std::pair<const k::Sides *, const k::Sides *>> split;
        for (const KsInput &in : ins) split.push_back({&in.sx, &in.sy});
        std::vector<k::KsSides> sides;
        if (!ins.empty()) {
            k::KsNodeRuns runs(ins[0].order);  // shared by the columns, as a node's tasks share it
            sides = k::ks_sides_of_columns(ins[0].order, ins[0].vx, ins[0].vy, split, min_samples,
                                           k::KsMethod::Auto, &runs);
        }
        scores = k::ks_node_scores(sides, min_samples, settle, unsigned(std::min(workers, 16LL)), nullptr, shuffle);
    }
    nb::list out;
    for (const auto &column : scores) out.append(optional_floats(column));
    return out;
}

void check_ks_sizes(double d, double n1, double n2) {
    if (!(d >= 0 && d <= 1)) throw nb::value_error("the statistic lies in [0, 1]");
    if (!(n1 >= 1 && n2 >= 1 && n1 <= 1e12 && n2 <= 1e12 && n1 == std::floor(n1) && n2 == std::floor(n2)))
        throw nb::value_error("sample sizes must be positive whole numbers");
}

double ks_p_bound(double d, long long n1, long long n2, bool quick) {
    check_ks_sizes(d, double(n1), double(n2));
    return k::log_p_bound(d, n1, n2, quick);
}

// The rows of a node's values in ascending order, NaN left out (-0.0
// before 0.0, equal values in row order), as the node searches sort them.
nb::list ascending_order(nb::handle values) {
    k::Ascending sorted;
    k::ascending_values(numbers(values), sorted);
    nb::list out;
    for (uint32_t r : sorted.order) out.append(r);
    return out;
}

// The estimate of log(2 smirnov(N, d)) the large sides' bounds use (None
// outside the range where SciPy's p-value is that).
nb::object ks_twice_smirnov_log(double d, double N) {
    const std::optional<double> v = k::log_twice_smirnov(d, N);
    return v ? nb::object(nb::float_(*v)) : nb::none();
}

// The estimate of log(SciPy's large-sample p-value) the large sides' bounds
// and the search's first limit use (None where there is none).
nb::object ks_asymptotic_log(double d, double N) {
    const std::optional<double> v = k::log_asymptotic_estimate(d, N);
    return v ? nb::object(nb::float_(*v)) : nb::none();
}

// SciPy's asymptotic p-value where SciPy's compiled function gives it (None:
// SciPy's p-value function settles it).
nb::object ks_asymptotic_p(double d, long long n1, long long n2) {
    check_ks_sizes(d, double(n1), double(n2));
    const std::optional<double> p = k::ks_asymptotic_p(d, n1, n2, quor::trees::scipy_smirnov());
    return p ? nb::object(nb::float_(*p)) : nb::none();
}

// SciPy's automatic p-values of the sides given, from one call of the settle
// step the searches use (as they settle the sides no count settles).
nb::list ks_settled(nb::handle d, nb::handle n1, nb::handle n2) {
    std::vector<double> dd = numbers(d), a = numbers(n1), b = numbers(n2);
    ql::require_length(Py_ssize_t(a.size()), Py_ssize_t(dd.size()), "n1");
    ql::require_length(Py_ssize_t(b.size()), Py_ssize_t(dd.size()), "n2");
    std::vector<int64_t> ia, ib;
    for (size_t j = 0; j < dd.size(); ++j) {
        check_ks_sizes(dd[j], a[j], b[j]);
        ia.push_back(int64_t(a[j])), ib.push_back(int64_t(b[j]));
    }
    std::vector<double> p;
    scipy_settle()(dd, ia, ib, p);
    return list_of(p);
}

// The batch's exact p-values (None: SciPy settles it; inf: stopped above its limit).
nb::list ks_exact_batch(nb::handle d, nb::handle n1, nb::handle n2, nb::handle stop_log) {
    std::vector<double> dd = numbers(d), a = numbers(n1), b = numbers(n2), stop = numbers(stop_log);
    ql::require_length(Py_ssize_t(a.size()), Py_ssize_t(dd.size()), "n1");
    ql::require_length(Py_ssize_t(b.size()), Py_ssize_t(dd.size()), "n2");
    ql::require_length(Py_ssize_t(stop.size()), Py_ssize_t(dd.size()), "stop_log");
    std::vector<k::ExactJob> jobs;
    size_t work = 0;
    for (size_t j = 0; j < dd.size(); ++j) {
        check_ks_sizes(dd[j], a[j], b[j]);
        jobs.push_back({dd[j], int64_t(a[j]), int64_t(b[j]), stop[j], {}});
        work += size_t(a[j] + b[j]);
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

nb::list own_edges(double mn, double mx, long long values) {
    if (values < 1) throw nb::value_error("one value or more");
    return list_of(k::own_edges(mn, mx, size_t(values)));
}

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
    ql::def(m, "buckets", &buckets, nb::arg("column"), nb::arg("candidates"), nb::arg("continuous"));
    ql::def(m, "side_weights", &side_weights, nb::arg("column"), nb::arg("candidates"), nb::arg("continuous"),
            nb::arg("weights"));
    ql::def(m, "cuts", &cuts, nb::arg("column"), nb::arg("step"));
    ql::def(m, "skew_sweep", &skew_sweep, nb::arg("priv"), nb::arg("unpriv"), nb::arg("pos"), nb::arg("column"),
            nb::arg("candidates"));
    ql::def(m, "skew_by_code", &skew_by_code, nb::arg("priv"), nb::arg("unpriv"), nb::arg("pos"), nb::arg("codes"),
            nb::arg("levels"));
    ql::def(m, "pearson_sweep", &pearson_sweep, nb::arg("feat"), nb::arg("target"), nb::arg("column"),
            nb::arg("candidates"), nb::arg("min_samples"), nb::arg("feature_first"),
            nb::arg("priv").none() = nb::none(), nb::arg("unpriv").none() = nb::none());
    ql::def(m, "pearson_sides", &pearson_sides, nb::arg("column"), nb::arg("candidates"), nb::arg("continuous"),
            nb::arg("x"), nb::arg("y"), nb::arg("weights").none() = nb::none());
    ql::def(m, "rate_sides", &rate_sides, nb::arg("column"), nb::arg("candidates"), nb::arg("continuous"),
            nb::arg("pred"), nb::arg("label"), nb::arg("kind"), nb::arg("outcome").none() = nb::none(),
            nb::arg("priv").none() = nb::none(), nb::arg("unpriv").none() = nb::none());
    ql::def(m, "concept_table_score", &concept_table_score, nb::arg("cx"), nb::arg("cy"), nb::arg("T"), nb::arg("F"),
            nb::arg("target_cat"), nb::arg("measure"));
    ql::def(m, "concept_sides", &concept_sides, nb::arg("column_x"), nb::arg("column_y"), nb::arg("candidates"),
            nb::arg("continuous"), nb::arg("fx"), nb::arg("tx"), nb::arg("fy"), nb::arg("ty"), nb::arg("F"),
            nb::arg("T"));
    ql::def(m, "ks_split", &ks_split, nb::arg("target"), nb::arg("mask"), nb::arg("side"));
    ql::def(m, "ticks_around_sweep", &ticks_around_sweep, nb::arg("column"), nb::arg("candidates"), nb::arg("tick"));
    ql::def(m, "ks_sides", &ks_sides, nb::arg("x"), nb::arg("y"), nb::arg("x_split"), nb::arg("y_split"),
            nb::arg("candidates"), nb::arg("continuous"), nb::arg("min_samples") = 2, nb::arg("method") = "auto");
    ql::def(m, "ks_split_scores", &ks_split_scores, nb::arg("x"), nb::arg("y"), nb::arg("x_split"), nb::arg("y_split"),
            nb::arg("candidates"), nb::arg("continuous"), nb::arg("min_samples") = 2, nb::arg("larger") = false,
            nb::arg("smallest_first") = true);
    ql::def(m, "ks_node_split_scores", &ks_node_split_scores, nb::arg("x"), nb::arg("y"), nb::arg("columns"),
            nb::arg("min_samples") = 2, nb::arg("workers") = 1, nb::arg("shuffle") = 0);
    ql::def(m, "ascending_order", &ascending_order, nb::arg("values"));
    ql::def(m, "ks_p_bound", &ks_p_bound, nb::arg("d"), nb::arg("n1"), nb::arg("n2"), nb::arg("quick") = false);
    ql::def(m, "ks_asymptotic_p", &ks_asymptotic_p, nb::arg("d"), nb::arg("n1"), nb::arg("n2"));
    ql::def(m, "ks_twice_smirnov_log", &ks_twice_smirnov_log, nb::arg("d"), nb::arg("N"));
    ql::def(m, "ks_asymptotic_log", &ks_asymptotic_log, nb::arg("d"), nb::arg("N"));
    ql::def(m, "ks_settled", &ks_settled, nb::arg("d"), nb::arg("n1"), nb::arg("n2"));
    ql::def(m, "ks_exact_batch", &ks_exact_batch, nb::arg("d"), nb::arg("n1"), nb::arg("n2"), nb::arg("stop_log"));
    ql::def(m, "bin_side_counts", &bin_side_counts, nb::arg("split"), nb::arg("candidates"), nb::arg("continuous"),
            nb::arg("bins"), nb::arg("count"));
    ql::def(m, "own_edges", &own_edges, nb::arg("mn"), nb::arg("mx"), nb::arg("values"));
    ql::def(m, "sorted_side_counts", &sorted_side_counts, nb::arg("values"), nb::arg("split"), nb::arg("candidates"),
            nb::arg("continuous"), nb::arg("edges"));
}
