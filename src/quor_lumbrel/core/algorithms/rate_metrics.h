// The library's rate metrics told apart by identity: the metrics whose value
// on a set of rows is hits over counted rows (or its difference between two
// groups), which the trees may count per candidate bucket instead of calling
// the metric on every side.
#pragma once
#include "kernels/tree_scores.h"
#include "ql/state.h"

#include <optional>

namespace quor::trees {

struct RateMetricRefs {
    ql::Ref accuracy{"accuracy", "quor_lumbrel.core.metrics.accuracy.metrics", "accuracy"};
    ql::Ref true_pos_rate{"true_pos_rate", "quor_lumbrel.core.metrics.accuracy.metrics", "true_pos_rate"};
    ql::Ref true_neg_rate{"true_neg_rate", "quor_lumbrel.core.metrics.accuracy.metrics", "true_neg_rate"};
    ql::Ref demographic_parity{"demographic_parity", "quor_lumbrel.core.metrics.bias.metrics", "demographic_parity"};
    ql::Ref equal_odds_tpr{"equal_odds_tpr", "quor_lumbrel.core.metrics.bias.metrics", "equal_odds_tpr"};
    ql::Ref equal_odds_tnr{"equal_odds_tnr", "quor_lumbrel.core.metrics.bias.metrics", "equal_odds_tnr"};
    ql::Ref equal_opportunity{"equal_opportunity", "quor_lumbrel.core.metrics.bias.metrics", "equal_opportunity"};
    ql::Ref individual_fairness_cf{"individual_fairness_cf", "quor_lumbrel.core.metrics.bias.metrics",
                                   "individual_fairness_cf"};
};
inline ql::ModuleState<RateMetricRefs> rate_metric_refs("quor_lumbrel.core.algorithms");

// The kernel's kind of a library rate metric, or none for any other metric.
inline std::optional<quor::kernels::RateKind> library_rate(nb::handle metric) {
    using quor::kernels::RateKind;
    auto &R = rate_metric_refs;
    if (metric.is(R.accuracy())) return RateKind::Accuracy;
    if (metric.is(R.true_pos_rate()) || metric.is(R.equal_odds_tpr()) || metric.is(R.equal_opportunity()))
        return RateKind::TruePositive;
    if (metric.is(R.true_neg_rate()) || metric.is(R.equal_odds_tnr())) return RateKind::TrueNegative;
    if (metric.is(R.demographic_parity())) return RateKind::Positive;
    if (metric.is(R.individual_fairness_cf())) return RateKind::Counterfactual;
    return std::nullopt;
}

}  // namespace quor::trees
