// quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan: columns of the base
// dataset whose values mix types or formats.
#include "ql/module.h"
#include "declarations.h"
#include "threshold_scan.h"

namespace {
// Sets up the mixed datatypes scan by configuring a shared per-feature builder instead of defining
// scan logic here. The module body passes that builder the class reference held in S, together
// with the options for this scan.
struct State {
    ql::Ref self{"MixedDatatypesMetricScan"};  // the scan's operations call each other through its class
};
ql::ModuleState<State> S("quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan");
}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan", m) {
    // Designated initializers must follow the declaration order of the options' fields, so a new
    // option goes in at its declared place.
    quor::scans::build_per_feature_scan(m, quor::scans::kMixedDatatypes, S.self,
                                    {.family = "mixed datatypes",
                                     .functions_arg = "mixed_datatypes_metric_functions",
                                     .default_features = "features",
                                     .comparison = false,
                                     .missing_datasets = "Unable to scan for mixed datatypes issues on this snapshot as it "
                                                         "missing datasets to run on.",
                                     .debug = "Calculated drift measure '",
                                     .present_only = true});
}
