// quor_lumbrel.core.snapshots.snapshot_scans.accuracy_scans: accuracy metrics of the
// validation rows tested against threshold intervals.
#include "ql/module.h"
#include "declarations.h"
#include "threshold_scan.h"
#include "quor_lumbrel/core/pipelines/outcome_settings.h"

namespace {
namespace nb = nanobind;
using namespace quor::scans;

// Values for the accuracy metrics are computed over all validation rows at once, without splitting
// them into groups, and then handed to the shared interval testing. The `execute` function checks
// that predictions can be had, settles the outcome labels and passes control to `overall_execute`.
// The `calculate_metrics` function is registered next to it by `build_overall_scan` and yields one
// number per metric name. Predictions come from the dataset when it has them and from the model
// otherwise.
struct State {
    ql::Ref self{"AccuracyMetricScan"};  // the scan's operations call each other through its class
    ql::Ref BiasParams{"BiasParams", "quor_lumbrel.core.biasparams", "BiasParams"};
};
ql::ModuleState<State> S("quor_lumbrel.core.snapshots.snapshot_scans.accuracy_scans");

nb::dict calculate_metrics(nb::handle snapshot, nb::handle bias_params, nb::handle functions) {
    nb::object dataset = snapshot.attr("dataset");
    auto [features, pred_o, target, exclude] = [&] {
        nb::list p = ql::to_list(dataset.attr("get_metric_calculation_params")());
        // The four values are picked by position (features, predictions, target, excluded
        // columns), so a list of any other length is rejected before it is indexed.
        if (PyList_GET_SIZE(p.ptr()) != 4) throw nb::value_error("expected 4 metric calculation parameters");
        return std::tuple<nb::object, nb::object, nb::object, nb::object>(p[0], p[1], p[2], p[3]);
    }();
    nb::object data = nb::none(), pred = pred_o;
    if (!pred.is_none()) {
        data = features;
    } else {
        Predicted p = model_predictions(snapshot, dataset, features, target, exclude);
        // Rows and predictions are both taken from the same model result, so the metrics see them
        // as a matching pair.
        data = p.data;
        pred = p.pred;
    }
    // Predictions shaped (n, 1) are flattened to (n,). A value without `ndim`, such as a plain
    // list, is passed on as it is.
    if (nb::hasattr(pred, "ndim") && ql::to_long(pred.attr("ndim")) != 1) pred = pred.attr("ravel")();
    nb::dict values;
    // The group arguments are None because these metrics cover the whole population. Results are
    // keyed by function name, so a second function with the same `__name__` would replace the
    // first one's value.
    for (nb::handle f : functions) {
        nb::object record = f(nb::arg("data") = data, nb::arg("pred") = pred, nb::arg("label") = target,
                              nb::arg("positive_outcome_label") = bias_params.attr("positive_outcome_label"),
                              nb::arg("negative_outcome_label") = bias_params.attr("negative_outcome_label"),
                              nb::arg("protected") = nb::none(), nb::arg("privileged") = nb::none(),
                              nb::arg("unprivileged") = nb::none());
        values[f.attr("__name__")] = record.attr("value");
    }
    return values;
}

nb::object execute(nb::handle cls, nb::dict &o) {
    nb::object log = cls.attr("log");
    nb::object snapshot = arg(o, "snapshot");
    log.attr("info")("Starting scan execution.");
    // Either source of predictions is enough; the scan stops here only when both are absent,
    // before any metric is computed.
    if (!ql::truth(snapshot.attr("dataset").attr("has_predictions")) && snapshot.attr("model").is_none())
        throw nb::value_error("Unable to scan for accuracy issues on this snapshot as it has no model and the dataset "
                              "does not provide predictions.");
    nb::object bias_params = nb::getattr(snapshot, "bias_params", nb::none());
    // Parameters held by the snapshot win. The two label options are read only when there are
    // none, and then the group fields stay None.
    if (bias_params.is_none())
        bias_params = S.BiasParams()(
            nb::arg("protected") = nb::none(), nb::arg("privileged") = nb::none(), nb::arg("unprivileged") = nb::none(),
            nb::arg("positive_outcome_label") = arg(o, "positive_outcome_label"),
            nb::arg("negative_outcome_label") = arg(o, "negative_outcome_label"));
    quor::outcome_settings::check_outcome_labels(snapshot.attr("dataset"), bias_params);
    return overall_execute(S.self(), quor::scans::kAccuracyMetrics, log, o, "accuracy", "accuracy_metric_functions",
                           snapshot, bias_params);
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.accuracy_scans", m) {
    // The declaration, class reference and option name given here are the same ones `execute`
    // passes to `overall_execute`, so they have to change together.
    build_overall_scan(m, quor::scans::kAccuracyMetrics, S.self, &execute, &calculate_metrics, "accuracy_metric_functions",
                       "The value of each accuracy metric of `accuracy_metric_functions` on the snapshot's validation "
                       "rows, by metric name; the dataset's predictions or else the model's are used.");
}
