// quor_lumbrel._toolkit_tree_kernels: the segment trees' split kernels
// (src/kernels/tree_splits.h) over NumPy arrays, so they can be tested
// against NumPy and SciPy on their own. Not part of the public package.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "ql/function.h"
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
}
