// quor_lumbrel.core.snapshots.snapshot_scans.bias_metrics_scans: the gap of each bias
// metric between the privileged and the unprivileged group, tested against an interval.
//
// A gap is a problem when it is large, so by default the upper bound of the
// interval (0.0, 0.5) is tested and the lower one ignored: a metric whose
// absolute difference exceeds 0.5 is reported (declarations.h).
#include "ql/module.h"
#include "declarations.h"
#include "threshold_scan.h"
#include "quor_lumbrel/core/pipelines/outcome_settings.h"

namespace {
namespace nb = nanobind;
using namespace quor::scans;

// Each bias metric is reduced to the absolute difference between two groups, and those differences
// are tested against an interval by the shared overall-scan code. The `execute` function verifies
// predictions, bias parameters and dataset type in that order, then checks the settings and
// delegates to `overall_execute`. The `calculate_metrics` function obtains predictions, from the
// dataset or the model, and calls `metric_diff` once per metric. Unlike the accuracy scan, there
// is no fallback for absent bias parameters, since the groups to compare are defined there.
struct State {
    ql::Ref self{"BiasMetricScan"};  // the scan's operations call each other through its class
    ql::Ref BiasDataset{"BiasDataset", "quor_lumbrel.core.datasets.bias_dataset", "BiasDataset"};
    ql::Ref metric_diff{"metric_diff", "quor_lumbrel.core.metrics.metrics", "metric_diff"};
};
ql::ModuleState<State> S("quor_lumbrel.core.snapshots.snapshot_scans.bias_metrics_scans");

const char *kNotBias = "Unable to scan for bias issues on this snapshot as it does not contain a bias dataset.";

bool is_bias_dataset(nb::handle dataset) {
    // PyObject_IsInstance answers -1 when the check itself raised, which must become a C++
    // exception and not be read as true or false.
    int r = PyObject_IsInstance(dataset.ptr(), S.BiasDataset().ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::dict calculate_metrics(nb::handle snapshot, nb::handle bias_params, nb::handle functions) {
    nb::object dataset = snapshot.attr("dataset");
    nb::list p = ql::to_list(dataset.attr("get_metric_calculation_params")());
    if (PyList_GET_SIZE(p.ptr()) != 4) throw nb::value_error("expected 4 metric calculation parameters");
    nb::object data = p[0], pred = p[1], target = p[2];
    // The model is asked only when the dataset carries no predictions of its own.
    if (pred.is_none()) {
        Predicted got = model_predictions(snapshot, dataset, data, target, p[3]);
        // The feature rows are swapped for the returned ones only when `from_handler` is set;
        // otherwise the dataset's own rows stay paired with the new predictions.
        if (got.from_handler) data = got.data;
        pred = got.pred;
    }
    // Repeated from `execute` because this operation is registered separately and can be called
    // directly, and the protected attribute read next is needed by every metric.
    if (!is_bias_dataset(dataset)) throw nb::value_error(kNotBias);
    nb::object protected_ = dataset.attr("get_protected_metric_calculation_params")();
    nb::object metric_diff = S.metric_diff.get();
    nb::object abs = ql::builtin("abs");
    nb::dict values;
    for (nb::handle f : functions) {
        nb::object diff = metric_diff(nb::arg("metric") = f, nb::arg("data") = data, nb::arg("pred") = pred,
                                      nb::arg("label") = target,
                                      nb::arg("positive_outcome_label") = bias_params.attr("positive_outcome_label"),
                                      nb::arg("negative_outcome_label") = bias_params.attr("negative_outcome_label"),
                                      nb::arg("protected") = protected_,
                                      nb::arg("privileged") = bias_params.attr("privileged"),
                                      nb::arg("unprivileged") = bias_params.attr("unprivileged"));
        nb::object name = f.attr("__name__");
        // `metric_diff` gives a result indexed by the metric's own name. Taking the absolute value
        // drops the direction of the gap: -0.6 is stored as 0.6, so the default upper bound of 0.5
        // catches it whichever group is ahead.
        values[name] = abs(diff[name]);
    }
    return values;
}

nb::object execute(nb::handle cls, nb::dict &o) {
    nb::object log = cls.attr("log");
    nb::object snapshot = arg(o, "snapshot");
    log.attr("info")("Starting scan execution.");
    nb::object dataset = snapshot.attr("dataset");
    if (!ql::truth(dataset.attr("has_predictions")) && snapshot.attr("model").is_none())
        throw nb::value_error("Unable to scan for bias issues on this snapshot as it has no model and the dataset does "
                              "not provide predictions.");
    nb::object bias_params = nb::getattr(snapshot, "bias_params", nb::none());
    // The privileged and unprivileged groups cannot be derived from the scan's options, so a
    // snapshot without parameters is refused.
    if (bias_params.is_none())
        throw nb::value_error("Unable to scan for bias issues on this snapshot as it has no bias paramaters.");
    if (!is_bias_dataset(dataset)) throw nb::value_error(kNotBias);
    // Runs after the checks above because it needs both a bias dataset and parameters that are not
    // None.
    quor::outcome_settings::check_bias_settings(dataset, bias_params, log);
    return overall_execute(S.self(), quor::scans::kBiasMetrics, log, o, "bias", "bias_metric_functions", snapshot,
                           bias_params);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.bias_metrics_scans", m) {
    // `calculate_metrics` is registered with the same option name that `execute` hands to
    // `overall_execute`; keep the two equal.
    build_overall_scan(m, quor::scans::kBiasMetrics, S.self, &execute, &calculate_metrics, "bias_metric_functions",
                       "The absolute gap of each bias metric of `bias_metric_functions` between the privileged and the "
                       "unprivileged group of the snapshot's bias dataset, by metric name, with the groups and labels "
                       "of `bias_params`.");
}
