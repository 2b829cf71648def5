// quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan: columns of the base
// dataset whose values mix types or formats.
#include "ql/module.h"
#include "declarations.h"
#include "threshold_scan.h"

namespace {
nanobind::handle g_self;
}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan", m) {
    ql_scan::build_per_feature_scan(m, quor::scans::kMixedDatatypes, &g_self,
                                    {.family = "mixed datatypes",
                                     .functions_arg = "mixed_datatypes_metric_functions",
                                     .default_features = "features",
                                     .comparison = false,
                                     .missing_datasets = "Unable to scan for mixed datatypes issues on this snapshot as it "
                                                         "missing datasets to run on.",
                                     .debug = "Calculated drift measure '"});
}
