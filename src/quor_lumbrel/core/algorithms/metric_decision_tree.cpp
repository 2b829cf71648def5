// quor_lumbrel.core.algorithms.metric_decision_tree: the metric tree over
// data frames. The model predicts once, at construction; every score is the
// metric (or its privileged-minus-unprivileged difference) on a node's rows.
// With the library's accuracy the candidates of one column are swept in one
// pass over the node's rows, sorted once: prefix counts of correct
// predictions (per group for the difference) give both sides of every
// candidate. Any other metric is called per side.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "ql/module.h"

namespace {
namespace nb = nanobind;
using namespace quor::trees;

nb::handle g_cls, g_accuracy, g_metric_diff;
const char *kConfigKeys[] = {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"};

void init(nb::handle self, nb::object x, nb::object y, nb::object metric, nb::object model, nb::object predictions,
          nb::object protected_, nb::object continuous, nb::object categorical, nb::object maximize,
          nb::object threshold, nb::object min_samples, nb::object max_depth, nb::object use_metric_diff,
          nb::object find_most_granular, nb::object split_on_features, nb::kwargs kwargs) {
    nb::dict kw = frame_base_kwargs(x, y, continuous, categorical, threshold, min_samples, max_depth);
    kw["maximize"] = maximize, kw["find_most_granular"] = find_most_granular;
    kw["split_on_features"] = split_on_features;
    merge_kwargs(kw, kwargs);
    super_attr(g_cls, self, "__init__")(**kw);
    self.attr("protected") = protected_;
    self.attr("metric") = metric;
    self.attr("model") = model;
    self.attr("predictions") = predictions;
    self.attr("use_metric_diff") = use_metric_diff;
    apply_max_tree_depth(self, self.attr("config"));
    if (model.is_none() && predictions.is_none())
        throw nb::value_error("No model or model predictions provided in the config.");
    if (predictions.is_none()) self.attr("predictions") = model.attr("predict")(self.attr("x"));
}

nb::object positions(nb::handle anode) {
    return np().attr("asarray")(anode.attr("x_int_mask"), nb::arg("dtype") = np().attr("intp"));
}

nb::object get_predictions(nb::handle self, nb::handle anode) {
    nb::object p = self.attr("predictions");
    if (p.is_none()) return p;
    return np().attr("asarray")(p)[positions(anode)];
}

nb::object get_protected(nb::handle self, nb::handle anode) {
    return np().attr("asarray")(self.attr("protected"))[positions(anode)];
}

nb::object get_target(nb::handle self, nb::handle anode) {
    return self.attr("get_y_masked")(anode)[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)];
}

nb::object score_masked_segment(nb::handle self, nb::handle anode, nb::handle masked_segment) {
    nb::dict kw;
    const bool has_protected = !self.attr("protected").is_none();
    kw["data"] = self.attr("get_x_masked")(anode);
    kw["pred"] = self.attr("get_predictions")(anode);
    kw["label"] = self.attr("get_target")(anode);
    if (has_protected) kw["protected"] = self.attr("get_protected")(anode);
    if (!masked_segment.is_none()) {
        nb::object mask = np().attr("asarray")(masked_segment, nb::arg("dtype") = ql::builtin("bool"));
        for (const char *k : {"data", "pred", "label", "protected"})
            if (kw.contains(k) && !kw[k].is_none()) kw[k] = kw[k][mask];
    }
    nb::object config = self.attr("config");
    for (const char *k : kConfigKeys)
        if (ql::contains(config, k)) kw[k] = config[nb::str(k)];
    nb::object metric = self.attr("metric");
    if (ql::truth(self.attr("use_metric_diff"))) {
        kw["metric"] = metric;
        return g_metric_diff(**kw)[metric.attr("__name__")];
    }
    return value_of(metric(**kw));
}

nb::object calculate_score(nb::handle self, nb::handle anode) {
    return self.attr("_score_masked_segment")(anode);
}

nb::object score_split(nb::handle self, nb::handle anode, nb::handle split_feature, nb::handle split_function,
                       nb::handle split_value, nb::handle split_symbol) {
    nb::object values = self.attr("get_x_masked_feature")(anode, split_feature);
    nb::object lhs = np().attr("asarray")(split_function(values, split_value), nb::arg("dtype") = ql::builtin("bool"));
    nb::object rhs = right_flags(values, lhs, split_symbol);
    const long long nl = count_true(lhs), nr = count_true(rhs);
    if (nl < 2 || nr < 2) return nb::none();
    nb::object left = self.attr("_score_masked_segment")(anode, lhs);
    nb::object right = self.attr("_score_masked_segment")(anode, rhs);
    log_split_scores(self, nb::none(), split_feature, split_symbol, split_value, nl, nr, left, right, " members not ");
    return choose_side(left, right, nl, nr, min_samples_of(self), ql::truth(self.attr("maximize")));
}

// Group flags of the protected values, as NumPy's isin reads the groups.
std::vector<uint8_t> group_flags(nb::handle protected_values, nb::handle group) {
    nb::object flags = np().attr("isin")(protected_values, group);
    std::vector<double> d;
    as_doubles(flags, d);
    return std::vector<uint8_t>(d.begin(), d.end());
}

// The library's rate metrics whose value on a row set is hits / counted rows
// (NaN without counted rows): which rows count and which are hits.
enum class Rate { None, Accuracy, Positive, TruePositive, TrueNegative, Counterfactual };

nb::handle g_rates[6];  // accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_odds_tpr, equal_odds_tnr
nb::handle g_opportunity, g_counterfactual;

// The metric as a rate, when no handler registered for arrays stands in for
// it (the accuracy rates the bias ones use included).
Rate rate_of(nb::handle metric) {
    Rate r = Rate::None;
    if (metric.is(g_rates[0])) r = Rate::Accuracy;
    else if (metric.is(g_rates[1]) || metric.is(g_rates[4]) || metric.is(g_opportunity)) r = Rate::TruePositive;
    else if (metric.is(g_rates[2]) || metric.is(g_rates[5])) r = Rate::TrueNegative;
    else if (metric.is(g_rates[3])) r = Rate::Positive;
    else if (metric.is(g_counterfactual)) r = Rate::Counterfactual;
    if (r == Rate::None || r == Rate::Counterfactual) return r;
    nb::object ndarray = np().attr("ndarray");
    const bool bias = !metric.is(g_rates[0]) && !metric.is(g_rates[1]) && !metric.is(g_rates[2]);
    nb::object name = metric.attr("__name__");
    nb::object own = ql::imp(bias ? "quor_lumbrel.core.metrics.bias.metrics" : "quor_lumbrel.core.metrics.accuracy.metrics")
                         .attr("get_proxy_metric_handler")(name, ndarray);
    if (!own.is_none()) return Rate::None;
    if (r == Rate::TruePositive || r == Rate::TrueNegative) {
        // the bias rates call the accuracy family's own
        nb::object inner = ql::imp("quor_lumbrel.core.metrics.accuracy.metrics")
                               .attr("get_proxy_metric_handler")(r == Rate::TruePositive ? "true_pos_rate" : "true_neg_rate", ndarray);
        if (!inner.is_none()) return Rate::None;
    }
    return r;
}

// An outcome label the rates compare natively: a number (a flag reads as
// 0/1, as NumPy compares it), or none.
bool outcome_value(nb::handle v, double &out, bool &none) {
    none = v.is_none();
    if (none) return true;
    if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) return false;
    out = PyFloat_AsDouble(v.ptr());
    if (out == -1.0 && PyErr_Occurred()) { PyErr_Clear(); return false; }
    return true;
}

// Every candidate of one column at once, when the score is one of the
// library's rate metrics (or its group difference) and no scoring hook is
// replaced.
nb::object score_candidates(nb::handle self, nb::handle anode, nb::handle, nb::handle values, nb::handle candidates,
                            const char *symbol) {
    if (!own_method(self, g_cls, "score_split") || !own_method(self, g_cls, "_score_masked_segment") || debugging(self))
        return nb::none();
    for (const char *name : {"get_predictions", "get_target", "get_protected"})
        if (!own_method(self, g_cls, name)) return nb::none();
    const bool diff = ql::truth(self.attr("use_metric_diff"));
    const Rate kind = rate_of(self.attr("metric"));
    if (kind == Rate::None || (kind == Rate::Counterfactual && !diff)) return nb::none();
    nb::object config = self.attr("config");
    if (diff) {
        if (kind != Rate::Counterfactual &&
            !ql::imp("quor_lumbrel.core.calculation_handlers").attr("get_calculation_handler")("metric_diff", np().attr("ndarray")).is_none())
            return nb::none();
        if (self.attr("protected").is_none() || !ql::contains(config, "privileged") || !ql::contains(config, "unprivileged"))
            return nb::none();
    }
    double outcome = 0;
    bool no_outcome = false;
    if (kind == Rate::Positive || kind == Rate::TruePositive || kind == Rate::TrueNegative) {
        const char *key = kind == Rate::TrueNegative ? "negative_outcome_label" : "positive_outcome_label";
        nb::object label = ql::contains(config, key) ? nb::object(config[nb::str(key)]) : nb::object(nb::none());
        if (!outcome_value(label, outcome, no_outcome)) return nb::none();
    }
    std::vector<double> pred, label;
    if (!as_doubles(self.attr("get_predictions")(anode), pred) || !as_doubles(self.attr("get_target")(anode), label) ||
        pred.size() != label.size())
        return nb::none();
    std::vector<uint8_t> priv, unpriv;
    if (diff) {
        nb::object prot = self.attr("get_protected")(anode);
        priv = group_flags(prot, config[nb::str("privileged")]);
        unpriv = group_flags(prot, config[nb::str("unprivileged")]);
        if (priv.size() != pred.size()) return nb::none();
    }
    Sides s = sweep_sides(values, candidates, std::string(symbol) == "<=");
    if (!s.ok || s.bucket.size() != pred.size()) return nb::none();
    // hit and counted per row, as the metric reads the row
    auto row = [&](size_t r) -> std::array<double, 2> {
        const double p = pred[r], l = label[r];
        switch (kind) {
        case Rate::Accuracy: return {double(p == l), 1.0};
        case Rate::Positive: return {double(!no_outcome && p == outcome), 1.0};
        default: {
            const double counted = double(!no_outcome && l == outcome);
            return {counted * double(p == l), counted};
        }
        }
    };
    auto rate = [](double hits, double total) { return total != 0 ? hits / total : std::nan(""); };
    const long long m = min_samples_of(self);
    const bool larger = ql::truth(self.attr("maximize"));
    nb::list out;
    auto emit = [&](long long nl, long long nr, double l, double r) {
        if (nl < 2 || nr < 2) out.append(nb::none());
        else out.append(choose_side(nb::float_(l), nb::float_(r), nl, nr, m, larger));
    };
    if (!diff) {
        auto sums = side_sums<2>(s, [&](Py_ssize_t r) { return row(size_t(r)); });
        for (size_t i = 0; i < s.candidates; ++i)
            emit(left_count(sums, i), right_count(sums, i), rate(sums.left[i][0], sums.left[i][1]),
                 rate(sums.right[i][0], sums.right[i][1]));
    } else {
        auto sums = side_sums<4>(s, [&](Py_ssize_t r) {
            const auto [hit, counted] = row(size_t(r));
            const double p = priv[size_t(r)], u = unpriv[size_t(r)];
            return std::array<double, 4>{hit * p, counted * p, hit * u, counted * u};
        });
        const double nan = std::nan("");
        for (size_t i = 0; i < s.candidates; ++i) {
            const auto &l = sums.left[i], &r = sums.right[i];
            if (kind == Rate::Counterfactual) emit(left_count(sums, i), right_count(sums, i), nan, nan);
            else emit(left_count(sums, i), right_count(sums, i), rate(l[0], l[1]) - rate(l[2], l[3]),
                      rate(r[0], r[1]) - rate(r[2], r[3]));
        }
    }
    return out;
}

nb::str get_title(nb::handle self) {
    return cat({self.attr("metric").attr("__name__"), nb::str(" metric RCA Decision Tree")});
}

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.metric_decision_tree", m) {
    nb::object base = ql::imp("quor_lumbrel.core.algorithms.abstract_decision_tree").attr("QuorBaseDecisionTree");
    g_accuracy = nb::object(ql::imp("quor_lumbrel.core.metrics.accuracy.metrics").attr("accuracy")).release();
    g_metric_diff = nb::object(ql::imp("quor_lumbrel.core.metrics.metrics").attr("metric_diff")).release();
    {
        nb::object acc = ql::imp("quor_lumbrel.core.metrics.accuracy.metrics");
        nb::object bias = ql::imp("quor_lumbrel.core.metrics.bias.metrics");
        g_rates[0] = g_accuracy;
        g_rates[1] = nb::object(acc.attr("true_pos_rate")).release();
        g_rates[2] = nb::object(acc.attr("true_neg_rate")).release();
        g_rates[3] = nb::object(bias.attr("demographic_parity")).release();
        g_rates[4] = nb::object(bias.attr("equal_odds_tpr")).release();
        g_rates[5] = nb::object(bias.attr("equal_odds_tnr")).release();
        g_opportunity = nb::object(bias.attr("equal_opportunity")).release();
        g_counterfactual = nb::object(bias.attr("individual_fairness_cf")).release();
    }
    nb::object lru = ql::imp("functools").attr("lru_cache")(nb::arg("maxsize") = 32);
    ql::Class c("QuorMetricDecisionTree", m);
    c.bases({base});
    c.method("__init__", &init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("metric") = g_accuracy,
             nb::arg("model") = nb::none(), nb::arg("predictions") = nb::none(), nb::arg("protected") = nb::none(),
             nb::arg("continuous") = nb::none(), nb::arg("categorical") = nb::none(), nb::arg("maximize") = true,
             nb::arg("threshold") = 0.5, nb::arg("min_samples") = 2, nb::arg("max_depth") = -1,
             nb::arg("use_metric_diff") = false, nb::arg("find_most_granular") = false,
             nb::arg("split_on_features") = nb::none(), nb::arg("kwargs"));
    auto memo = [&](const char *name, auto fn) {
        c.attr(name, lru(ql::function(name, c.qn(name), c.module_name(), fn, nb::arg("self"), nb::arg("anode"))));
    };
    memo("get_predictions", &get_predictions);
    memo("get_protected", &get_protected);
    memo("get_target", &get_target);
    c.method("calculate_score", &calculate_score, nb::arg("self"), nb::arg("anode"));
    c.method("score_split", &score_split, nb::arg("self"), nb::arg("anode"), nb::arg("split_feature"),
             nb::arg("split_function"), nb::arg("split_value"), nb::arg("split_symbol"));
    c.method("_score_masked_segment", &score_masked_segment, nb::arg("self"), nb::arg("anode"),
             nb::arg("masked_segment") = nb::none());
    c.method("_score_candidates", &score_candidates, nb::arg("self"), nb::arg("anode"), nb::arg("feature"),
             nb::arg("values"), nb::arg("candidates"), nb::arg("symbol"));
    c.method("get_title", &get_title, nb::arg("self"));
    g_cls = c.build().release();
    m.attr("QuorMetricDecisionTree") = g_cls;
}
