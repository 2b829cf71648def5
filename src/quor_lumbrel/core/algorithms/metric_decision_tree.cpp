// quor_lumbrel.core.algorithms.metric_decision_tree: the metric tree over
// data frames. The model predicts once, at construction; every score is the
// metric (or its privileged-minus-unprivileged difference) on a node's rows.
// With the library's accuracy the candidates of one column are swept in one
// pass over the node's rows, sorted once: prefix counts of correct
// predictions (per group for the difference) give both sides of every
// candidate. Any other metric is called per side.
#include "quor_lumbrel/core/algorithms/tree_engine.h"
#include "kernels/tree_scores.h"
#include "ql/kernel_glue.h"
#include "ql/module.h"
#include "ql/state.h"

namespace {
namespace nb = nanobind;
using namespace quor::trees;

constexpr const char *kAccuracy = "quor_lumbrel.core.metrics.accuracy.metrics";
constexpr const char *kBias = "quor_lumbrel.core.metrics.bias.metrics";

struct State {
    ql::Ref metric_diff{"metric_diff", "quor_lumbrel.core.metrics.metrics", "metric_diff"};
    ql::Ref get_calculation_handler{"get_calculation_handler", "quor_lumbrel.core.calculation_handlers",
                                    "get_calculation_handler"};
    ql::Ref accuracy_metrics{"accuracy_metrics", kAccuracy};
    ql::Ref bias_metrics{"bias_metrics", kBias};
    // The library's rate metrics, told apart by identity.
    ql::Ref accuracy{"accuracy", kAccuracy, "accuracy"};
    ql::Ref true_pos_rate{"true_pos_rate", kAccuracy, "true_pos_rate"};
    ql::Ref true_neg_rate{"true_neg_rate", kAccuracy, "true_neg_rate"};
    ql::Ref demographic_parity{"demographic_parity", kBias, "demographic_parity"};
    ql::Ref equal_odds_tpr{"equal_odds_tpr", kBias, "equal_odds_tpr"};
    ql::Ref equal_odds_tnr{"equal_odds_tnr", kBias, "equal_odds_tnr"};
    ql::Ref equal_opportunity{"equal_opportunity", kBias, "equal_opportunity"};
    ql::Ref individual_fairness_cf{"individual_fairness_cf", kBias, "individual_fairness_cf"};
    // The class this module made, set once by the module body: super() in its
    // methods binds to it as Python's __class__ cell would.
    nb::handle cls;
};
ql::ModuleState<State> S("quor_lumbrel.core.algorithms.metric_decision_tree");
const char *kConfigKeys[] = {"positive_outcome_label", "negative_outcome_label", "privileged", "unprivileged"};

const Constraints kSettings = {
    {"continuous", Rule::NamesOrNone}, {"categorical", Rule::NamesOrNone}, {"maximize", Rule::Flag},
    {"threshold", Rule::Real},         {"min_samples", Rule::MinSamples},  {"max_depth", Rule::MaxDepth},
    {"use_metric_diff", Rule::Flag},   {"find_most_granular", Rule::Flag}, {"split_on_features", Rule::NamesOrNone}};

void init(nb::handle self, nb::object x, nb::object y, nb::object metric, nb::object model, nb::object predictions,
          nb::object protected_, nb::object continuous, nb::object categorical, nb::object maximize,
          nb::object threshold, nb::object min_samples, nb::object max_depth, nb::object use_metric_diff,
          nb::object find_most_granular, nb::object split_on_features, nb::kwargs kwargs) {
    nb::dict kw = scored_frame_kwargs(x, y, continuous, categorical, threshold, min_samples, max_depth, maximize,
                                      find_most_granular, split_on_features);
    check_parameters(self, kSettings, kw, {{"use_metric_diff", use_metric_diff}});
    init_base(S.cls, self, kw, kwargs, true);
    self.attr("protected") = protected_;
    self.attr("metric") = metric;
    self.attr("model") = model;
    self.attr("predictions") = predictions;
    self.attr("use_metric_diff") = use_metric_diff;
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
        return S.metric_diff()(**kw)[metric.attr("__name__")];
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

using quor::kernels::RateKind;
// The library's rate metrics (the kernel's kinds) or none of them.
using Rate = std::optional<RateKind>;

// The metric as a rate, when no handler registered for arrays stands in for
// it (the accuracy rates the bias ones use included).
Rate rate_of(nb::handle metric) {
    Rate r;
    if (metric.is(S.accuracy())) r = RateKind::Accuracy;
    else if (metric.is(S.true_pos_rate()) || metric.is(S.equal_odds_tpr()) || metric.is(S.equal_opportunity()))
        r = RateKind::TruePositive;
    else if (metric.is(S.true_neg_rate()) || metric.is(S.equal_odds_tnr())) r = RateKind::TrueNegative;
    else if (metric.is(S.demographic_parity())) r = RateKind::Positive;
    else if (metric.is(S.individual_fairness_cf())) r = RateKind::Counterfactual;
    if (!r || r == RateKind::Counterfactual) return r;
    nb::object ndarray = np().attr("ndarray");
    const bool bias = !metric.is(S.accuracy()) && !metric.is(S.true_pos_rate()) && !metric.is(S.true_neg_rate());
    nb::object name = metric.attr("__name__");
    nb::object own = (bias ? S.bias_metrics() : S.accuracy_metrics()).attr("get_proxy_metric_handler")(name, ndarray);
    if (!own.is_none()) return std::nullopt;
    if (r == RateKind::TruePositive || r == RateKind::TrueNegative) {
        // the bias rates call the accuracy family's own
        nb::object inner = S.accuracy_metrics().attr("get_proxy_metric_handler")(r == RateKind::TruePositive ? "true_pos_rate" : "true_neg_rate", ndarray);
        if (!inner.is_none()) return std::nullopt;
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
    if (!sweepable(self, S.cls, {"score_split", "_score_masked_segment", "get_predictions", "get_target", "get_protected"}))
        return nb::none();
    quor::kernels::RateRows rows;
    rows.diff = ql::truth(self.attr("use_metric_diff"));
    const Rate kind = rate_of(self.attr("metric"));
    if (!kind || (*kind == RateKind::Counterfactual && !rows.diff)) return nb::none();
    rows.kind = *kind;
    nb::object config = self.attr("config");
    if (rows.diff) {
        if (rows.kind != RateKind::Counterfactual &&
            !S.get_calculation_handler()("metric_diff", np().attr("ndarray")).is_none())
            return nb::none();
        if (self.attr("protected").is_none() || !ql::contains(config, "privileged") || !ql::contains(config, "unprivileged"))
            return nb::none();
    }
    if (rows.kind == RateKind::Positive || rows.kind == RateKind::TruePositive || rows.kind == RateKind::TrueNegative) {
        const char *key = rows.kind == RateKind::TrueNegative ? "negative_outcome_label" : "positive_outcome_label";
        nb::object label = ql::contains(config, key) ? nb::object(config[nb::str(key)]) : nb::object(nb::none());
        if (!outcome_value(label, rows.outcome, rows.no_outcome)) return nb::none();
    }
    if (!as_doubles(self.attr("get_predictions")(anode), rows.pred) || !as_doubles(self.attr("get_target")(anode), rows.label) ||
        rows.pred.size() != rows.label.size())
        return nb::none();
    if (rows.diff) {
        nb::object prot = self.attr("get_protected")(anode);
        rows.priv = group_flags(prot, config[nb::str("privileged")]);
        rows.unpriv = group_flags(prot, config[nb::str("unprivileged")]);
        if (rows.priv.size() != rows.pred.size()) return nb::none();
    }
    Sides s = sweep_sides(values, candidates, std::string(symbol) == "<=");
    if (!s.ok || s.bucket.size() != rows.pred.size()) return nb::none();
    quor::kernels::SideRates sides;
    {
        ql::NoGilFor nogil(rows.pred.size());
        sides = quor::kernels::rate_sides(s, rows);
    }
    const long long m = min_samples_of(self);
    const bool larger = ql::truth(self.attr("maximize"));
    nb::list out;
    for (size_t i = 0; i < s.candidates; ++i) {
        const long long nl = sides.nl[i], nr = sides.nr[i];
        if (nl < 2 || nr < 2) out.append(nb::none());
        else out.append(choose_side(nb::float_(sides.left[i]), nb::float_(sides.right[i]), nl, nr, m, larger));
    }
    return out;
}

nb::str get_title(nb::handle self) {
    return cat({self.attr("metric").attr("__name__"), nb::str(" metric RCA Decision Tree")});
}

}  // namespace

QL_MODULE("quor_lumbrel.core.algorithms.metric_decision_tree", m) {
    nb::object base = ql::imp("quor_lumbrel.core.algorithms.abstract_decision_tree").attr("QuorBaseDecisionTree");
    nb::object lru = ql::imp("functools").attr("lru_cache")(nb::arg("maxsize") = 32);
    ql::Class c("QuorMetricDecisionTree", m);
    c.bases({base});
    c.method("__init__", &init, nb::arg("self"), nb::arg("x"), nb::arg("y"), nb::arg("metric") = S.accuracy(),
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
    declare_split_hook(c, &score_split);
    c.method("_score_masked_segment", &score_masked_segment, nb::arg("self"), nb::arg("anode"),
             nb::arg("masked_segment") = nb::none());
    declare_candidate_scorer(c, &score_candidates);
    c.method("get_title", &get_title, nb::arg("self"));
    c.attr("_parameter_constraints", constraints_table(kSettings));
    S.cls = c.build().release();
    m.attr("QuorMetricDecisionTree") = S.cls;
}
