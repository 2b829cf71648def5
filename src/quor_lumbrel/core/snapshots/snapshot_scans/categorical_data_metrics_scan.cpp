// quor_lumbrel.core.snapshots.snapshot_scans.categorical_data_metrics_scan: categorical
// columns of the base dataset compared with the comparison dataset, feature by feature.
#include "ql/module.h"
#include "declarations.h"
#include "threshold_scan.h"

namespace {
struct State {
    ql::Ref self{"CategoricalDataMetricsScan"};  // the scan's operations call each other through its class
};
ql::ModuleState<State> S("quor_lumbrel.core.snapshots.snapshot_scans.categorical_data_metrics_scan");
}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.categorical_data_metrics_scan", m) {
    quor::scans::build_per_feature_scan(m, quor::scans::kCategoricalData, S.self,
                                    {.family = "categorical data",
                                     .functions_arg = "categorical_data_metric_functions",
                                     .default_features = "categorical_features",
                                     .comparison = true,
                                     .missing_datasets = "Unable to scan for categorical data issues on this snapshot as it "
                                                         "missing datasets to run on.",
                                     .debug = "Categorical data metric '"});
}
