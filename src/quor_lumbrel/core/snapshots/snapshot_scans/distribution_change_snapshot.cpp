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
namespace nb = nanobind;
using namespace ql_scan;

nb::handle g_self;

nb::object execute(nb::handle cls, nb::dict &o) {
    nb::object snapshot = arg(o, "snapshot");
    arg(o, "features");  // required, though it may be None
    cls.attr("log").attr("info")("Starting scan execution.");
    if (snapshot.attr("dataset").is_none() || snapshot.attr("comparison_dataset").is_none())
        throw nb::value_error("Unable to scan for distribution change issues on this snapshot as it missing datasets "
                              "to run on.");
    return per_feature_execute(g_self, quor::scans::kDistributionChange, cls, o, "distribution change",
                               "distribution_change_metric_functions",
                               "continuous_features");
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.distribution_change_snapshot", m) {
    const quor::scans::ScanDecl &d = quor::scans::kDistributionChange;
    g_self = quor::scans::build_scan(m, d, &execute, threshold_members(d, &g_self, per_feature_calculate(d, "distribution_change_metric_functions", true,
                                                                                  "Calculated drift measure '", true))).release();
}
