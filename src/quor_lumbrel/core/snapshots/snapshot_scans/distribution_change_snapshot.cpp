// quor_lumbrel.core.snapshots.snapshot_scans.distribution_change_snapshot: two-sample
// tests of each feature in the base and comparison datasets.
//
// The tests return p-values, so drift shows as a small value: a feature is
// reported when its p-value falls below the significance level, the lower
// bound of the default interval (0.05, 1.0), which is tested by default.
// A test that cannot be computed for one feature (constant or missing
// values) is logged and left out; the other features are still tested.
#include "ql/module.h"
#include "threshold_scan.h"

namespace {
namespace nb = nanobind;
using namespace ql_scan;

constexpr const char *kMod = "quor_lumbrel.core.snapshots.snapshot_scans.distribution_change_snapshot";
nb::handle g_self;

const Spec kSpec{kMod, "DistributionChangeMetricScan", "scan_distribution_change_metrics", "DISTRIBUTION_CHANGE",
                 "Scan for distribution chanage issues. This scans the base dataset (more specifically the validation "
                 "samples of the dataset) for issues where the value of the specified accuracy metrics are below and/or "
                 "above the specified thresholds.",
                 0.05, 1.0, true};

nb::object registry() {
    return ql::imp("quor_lumbrel.core.metrics.distribution_change.metrics").attr("DISTRIBUTION_CHANGE_METRICS_REGISTRY");
}

nb::object execute(nb::handle cls, const Options &o) {
    nb::object snapshot = o.get("snapshot");
    o.get("features");  // required, though it may be None
    cls.attr("log").attr("info")("Starting scan execution.");
    if (snapshot.attr("dataset").is_none() || snapshot.attr("comparison_dataset").is_none())
        throw nb::value_error("Unable to scan for distribution change issues on this snapshot as it missing datasets "
                              "to run on.");
    return per_feature_execute(g_self, kSpec, cls, o, registry(), "distribution change",
                               "distribution_change_metric_functions",
                               "continuous_features");
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.distribution_change_snapshot", m) {
    build_scan(m, kSpec, &g_self, per_feature_options(false, true), &execute,
               [] { return parameters_with_labels(registry(), nb::make_tuple(kSpec.lower, kSpec.upper), false, true); },
               per_feature_calculate(kSpec, "distribution_change_metric_functions", true, "Calculated drift measure '",
                                     true));
}
