// quor_lumbrel.core.snapshots.snapshot_scans.categorical_data_metrics_scan: categorical
// columns of the base dataset compared with the comparison dataset, feature by feature.
#include "ql/module.h"
#include "declarations.h"
#include "threshold_scan.h"

namespace {
nanobind::handle g_self;
}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.categorical_data_metrics_scan", m) {
    ql_scan::build_per_feature_scan(m, quor::scans::kCategoricalData, &g_self,
                                    {.family = "categorical data",
                                     .functions_arg = "categorical_data_metric_functions",
                                     .default_features = "categorical_features",
                                     .comparison = true,
                                     .missing_datasets = "Unable to scan for categorical data issues on this snapshot as it "
                                                         "missing datasets to run on.",
                                     .debug = "Categorical data metric '"});
}
