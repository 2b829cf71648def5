// quor_lumbrel.core.algorithms.drift_decision_tree: the drift tree over two
// data frames. A segment is one condition evaluated on the base rows and on
// the comparison rows; its score is a drift measure of one column between
// the two. The measure is any callable, so every score is one call of it.
#include "quor_lumbrel/core/algorithms/variant_support.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
using namespace ql_variant;

nb::handle g_cls, g_accessors;

bool bins_are_categories(nb::handle self) {
    nb::dict kwargs = nb::borrow<nb::dict>(self.attr("kwargs"));
    return kwargs.contains("is_categorical") && ql::truth(kwargs["is_categorical"]);
}

void init(nb::handle self, nb::object x, nb::object y, nb::object score_feature, nb::object measure,
          nb::object continuous, nb::object categorical, nb::object maximize, nb::object threshold,
          nb::object min_samples, nb::object max_depth, nb::object find_most_granular, nb::object split_on_features,
          nb::kwargs kwargs) {
    nb::dict kw = frame_base_kwargs(x, y, continuous, categorical, threshold, min_samples, max_depth);
    kw["maximize"] = maximize, kw["find_most_granular"] = find_most_granular;
    kw["split_on_features"] = split_on_features;
    merge_kwargs(kw, kwargs);
    super_attr(g_cls, self, "__init__")(**kw);
    self.attr("score_feature") = score_feature;
    self.attr("measure") = measure;
    self.attr("disjoint_mask") = true;
    nb::dict own;
    for (auto [k, v] : kwargs) own[k] = v;
    self.attr("kwargs") = own;
    apply_max_tree_depth(self, own);
}

bool is_split_feature(nb::handle self, nb::handle acolumn) {
    if (!ql::truth(super_attr(g_cls, self, "is_split_feature")(acolumn))) return false;
    return !compare(acolumn, self.attr("score_feature"), Py_EQ);
}

nb::object measured(nb::handle self, nb::handle first, nb::handle second) {
    nb::dict kwargs = nb::borrow<nb::dict>(self.attr("kwargs"));
    return value_of(self.attr("measure")(first, second, **kwargs));
}

nb::object calculate_score(nb::handle self, nb::handle anode) {
    nb::object feature = self.attr("score_feature");
    return measured(self, self.attr("get_x_masked_feature")(anode, feature),
                    self.attr("get_y_masked_feature")(anode, feature));
}

nb::object score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value, nb::handle split_symbol) {
    nb::object feature = self.attr("score_feature");
    nb::object xs = self.attr("get_x_masked_feature")(anode, feature);
    nb::object ys = self.attr("get_y_masked_feature")(anode, feature);
    nb::object xsplit = self.attr("get_x_masked_feature")(anode, split_feature);
    nb::object ysplit = self.attr("get_y_masked_feature")(anode, split_feature);
    nb::object x_lhs = numpy().attr("asarray")(split_function(xsplit, split_value), nb::arg("dtype") = ql::builtin("bool"));
    nb::object x_rhs = right_flags(xsplit, x_lhs, split_symbol);
    nb::object y_lhs = numpy().attr("asarray")(split_function(ysplit, split_value), nb::arg("dtype") = ql::builtin("bool"));
    nb::object y_rhs = right_flags(ysplit, y_lhs, split_symbol);
    const long long nl = count_true(x_lhs), nr = count_true(x_rhs);
    if (nl < 2 || nr < 2) return nb::none();
    nb::object left = measured(self, ys[y_lhs], xs[x_lhs]);
    nb::object right = measured(self, ys[y_rhs], xs[x_rhs]);
    log_split_scores(self, feature, split_feature, split_symbol, split_value, nl, nr, left, right, " members not ");
    return choose_side(left, right, nl, nr, min_samples_of(self), ql::truth(self.attr("maximize")));
}

// ---- binned sweeps -----------------------------------------------------------------------------
//
// With the library's psi and fixed bins (given breakpoints, or categories)
// every side is a histogram of bin counts: per-bucket counts of each bin, for
// the base rows and the comparison rows, give both sides of every candidate.
// The shares and the sum are psi's own (a zero share counts as 0.0001).

nb::handle g_psi;

// Bin of each value: np.histogram's (last bin closed; outside the edges or
// missing: -1), or the category's code.
bool bins_of(nb::handle self, nb::handle xs, nb::handle ys, std::vector<int32_t> &bx, std::vector<int32_t> &by,
             size_t &bins) {
    nb::dict kwargs = nb::borrow<nb::dict>(self.attr("kwargs"));
    const bool categorical = kwargs.contains("is_categorical") && ql::truth(kwargs["is_categorical"]);
    if (categorical) {
        nb::object both = numpy().attr("concatenate")(nb::make_tuple(xs, ys));
        nb::object parts = numpy().attr("unique")(both, nb::arg("return_inverse") = true);
        std::vector<double> codes;
        if (!as_doubles(parts[1], codes)) return false;
        bins = size_t(PyObject_Length(parts[0].ptr()));
        const size_t nx = size_t(PyObject_Length(xs.ptr()));
        for (size_t i = 0; i < codes.size(); ++i) (i < nx ? bx : by).push_back(int32_t(codes[i]));
        return true;
    }
    if (!kwargs.contains("breakpoints") || kwargs["breakpoints"].is_none()) return false;
    std::vector<double> edges, x, y;
    if (!as_doubles(kwargs["breakpoints"], edges) || edges.size() < 2 || !as_doubles(xs, x) || !as_doubles(ys, y))
        return false;
    for (size_t i = 1; i < edges.size(); ++i)
        if (!(edges[i - 1] < edges[i])) return false;
    bins = edges.size() - 1;
    auto bin = [&](double v) -> int32_t {
        if (std::isnan(v) || v < edges.front() || v > edges.back()) return -1;
        if (v == edges.back()) return int32_t(bins - 1);
        return int32_t(std::upper_bound(edges.begin(), edges.end(), v) - edges.begin() - 1);
    };
    for (double v : x) bx.push_back(bin(v));
    for (double v : y) by.push_back(bin(v));
    return true;
}

// Bin counts and row counts of every candidate's two sides for one row set.
struct BinSides {
    std::vector<std::vector<double>> left, right;  // per candidate: bins counts then the row count
};

BinSides bin_sides(const Sides &s, const std::vector<int32_t> &bin, size_t bins) {
    const size_t width = bins + 1, nb_ = s.candidates + 1;
    std::vector<std::vector<double>> acc(nb_ + 1, std::vector<double>(width, 0.0));
    for (size_t r = 0; r < s.bucket.size(); ++r) {
        auto &a = acc[s.bucket[r] < 0 ? nb_ : size_t(s.bucket[r])];
        if (bin[r] >= 0) a[size_t(bin[r])] += 1;
        a[bins] += 1;
    }
    std::vector<double> total(width, 0.0), present, below(width, 0.0);
    for (auto &a : acc)
        for (size_t k = 0; k < width; ++k) total[k] += a[k];
    present = total;
    for (size_t k = 0; k < width; ++k) present[k] -= acc[nb_][k];
    BinSides out;
    for (size_t i = 0; i < s.candidates; ++i) {
        std::vector<double> l(width), r(width);
        if (s.continuous) {
            for (size_t k = 0; k < width; ++k) below[k] += acc[i][k];
            l = below;
            for (size_t k = 0; k < width; ++k) r[k] = present[k] - l[k];
        } else {
            l = acc[i];
            for (size_t k = 0; k < width; ++k) r[k] = total[k] - l[k];
        }
        out.left.push_back(std::move(l));
        out.right.push_back(std::move(r));
    }
    return out;
}

// psi of two histograms (expected first), none when either side has no rows.
nb::object psi_of(const std::vector<double> &e, const std::vector<double> &a, size_t bins, bool skip_empty) {
    if (e[bins] == 0 || a[bins] == 0) return nb::none();
    double total = 0;
    for (size_t k = 0; k < bins; ++k) {
        if (skip_empty && e[k] == 0 && a[k] == 0) continue;  // a category neither side holds is no bin
        double pe = e[k] / e[bins], pa = a[k] / a[bins];
        if (pa == 0) pa = 0.0001;
        if (pe == 0) pe = 0.0001;
        total += (pe - pa) * std::log(pe / pa);
    }
    return nb::float_(total);
}

nb::object score_candidates(nb::handle self, nb::handle anode, nb::handle feature, nb::handle values,
                            nb::handle candidates, const char *symbol) {
    if (debugging(self) || !self.attr("measure").is(g_psi) || !own_method(self, g_cls, "score_split")) return nb::none();
    for (const char *name : {"get_x_masked_feature", "get_y_masked_feature"})
        if (!own_method(self, g_accessors, name)) return nb::none();
    nb::object sf = self.attr("score_feature");
    nb::object xs = self.attr("get_x_masked_feature")(anode, sf), ys = self.attr("get_y_masked_feature")(anode, sf);
    std::vector<int32_t> bx, by;
    size_t bins = 0;
    try {
        if (!bins_of(self, xs, ys, bx, by, bins)) return nb::none();
    } catch (nb::python_error &) {
        return nb::none();  // values NumPy cannot order: psi per side
    }
    const bool continuous = std::string(symbol) == "<=";
    Sides sx = sweep_sides(values, candidates, continuous);
    Sides sy = sweep_sides(self.attr("get_y_masked_feature")(anode, feature), candidates, continuous);
    if (!sx.ok || !sy.ok || sx.bucket.size() != bx.size() || sy.bucket.size() != by.size()) return nb::none();
    BinSides hx = bin_sides(sx, bx, bins), hy = bin_sides(sy, by, bins);
    const bool categorical = bins_are_categories(self);
    const long long m = min_samples_of(self);
    const bool larger = ql::truth(self.attr("maximize"));
    nb::list out;
    for (size_t i = 0; i < sx.candidates; ++i) {
        const long long nl = (long long)hx.left[i][bins], nr = (long long)hx.right[i][bins];
        if (nl < 2 || nr < 2) {
            out.append(nb::none());
            continue;
        }
        // split sides: comparison values first
        nb::object l = psi_of(hy.left[i], hx.left[i], bins, categorical);
        nb::object r = psi_of(hy.right[i], hx.right[i], bins, categorical);
        out.append(choose_side(l, r, nl, nr, m, larger));
    }
    return out;
}

nb::str get_title(nb::handle self) {
    return cat({nb::str("Feature ["), self.attr("score_feature"), nb::str("] Drift RCA Decision Tree")});
}

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.drift_decision_tree", m) {
    nb::object base = ql::imp("quor_lumbrel.core.algorithms.abstract_decision_tree").attr("QuorBaseDecisionTree");
    nb::object psi = ql::imp("quor_lumbrel.core.measures").attr("psi");
    g_psi = psi.ptr();
    g_accessors = nb::object(ql::imp("quor_lumbrel.core.algorithms.abstract_decision_tree").attr("BaseDecisionTree")).release();
    m.attr("QuorBaseDecisionTree") = base;
    ql::Class c("QuorDriftDecisionTree", m);
    c.bases({base});
    c.method("__init__", &init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("score_feature"),
             nb::arg("measure") = psi, nb::arg("continuous") = nb::none(), nb::arg("categorical") = nb::none(),
             nb::arg("maximize") = true, nb::arg("threshold") = 0.5, nb::arg("min_samples") = 2,
             nb::arg("max_depth") = -1, nb::arg("find_most_granular") = false,
             nb::arg("split_on_features") = nb::none(), nb::arg("kwargs"));
    c.method("is_split_feature", &is_split_feature, nb::arg("self"), nb::arg("acolumn"));
    c.method("calculate_score", &calculate_score, nb::arg("self"), nb::arg("anode"));
    c.method("score_split", &score_split, nb::arg("self"), nb::arg("anode"), nb::arg("split_feature"),
             nb::arg("split_function"), nb::arg("split_value"), nb::arg("split_symbol"));
    c.method("_score_candidates", &score_candidates, nb::arg("self"), nb::arg("anode"), nb::arg("feature"),
             nb::arg("values"), nb::arg("candidates"), nb::arg("symbol"));
    c.method("get_title", &get_title, nb::arg("self"));
    g_cls = c.build().release();
    nb::getattr(g_cls, "calculate_score").attr("__doc__") = "Returns a score for this node.";
    m.attr("QuorDriftDecisionTree") = g_cls;
}
