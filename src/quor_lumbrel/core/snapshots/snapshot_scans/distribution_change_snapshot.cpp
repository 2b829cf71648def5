// quor_lumbrel.core.snapshots.snapshot_scans.distribution_change_snapshot: two-sample
// tests of each feature in the base and comparison datasets.
//
// The tests return p-values, so drift shows as a small value: a feature is
// reported when its p-value falls below the significance level, the lower
// bound of the default interval (0.05, 1.0), which is tested by default.
// A test that cannot be computed for one feature (constant or missing
// values) is logged and left out; the other features are still tested.
#include "ql/module.h"
#include "declarations.h"
#include "threshold_scan.h"

namespace {
struct State {
    ql::Ref self{"DistributionChangeMetricScan"};  // the scan's operations call each other through its class
};
ql::ModuleState<State> S("quor_lumbrel.core.snapshots.snapshot_scans.distribution_change_snapshot");
}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.distribution_change_snapshot", m) {
    quor::scans::build_per_feature_scan(m, quor::scans::kDistributionChange, S.self,
                                    {.family = "distribution change",
                                     .functions_arg = "distribution_change_metric_functions",
                                     .default_features = "continuous_features",
                                     .comparison = true,
                                     .missing_datasets = "Unable to scan for distribution change issues on this snapshot as "
                                                         "it missing datasets to run on.",
                                     .debug = "Calculated drift measure '",
                                     .tolerant = true});
}
