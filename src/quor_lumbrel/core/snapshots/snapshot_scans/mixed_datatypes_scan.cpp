// quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan: columns of the base
// dataset whose values mix types or formats.
#include "ql/module.h"
#include "threshold_scan.h"

namespace {
namespace nb = nanobind;
using namespace ql_scan;

constexpr const char *kMod = "quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan";
nb::handle g_self;

const Spec kSpec{kMod, "MixedDatatypesMetricScan", "scan_mixed_datatypes_metrics", "MIXED_DATATYPES",
                 "Scan for mixed datatypes issues. This scans the base dataset (more specifically the validation samples "
                 "of the dataset) for issues where the value of the specified accuracy metrics are below and/or above "
                 "the specified thresholds.",
                 0.0, 1.0, true};

nb::object registry() {
    return ql::imp("quor_lumbrel.core.metrics.mixed_datatypes.metrics").attr("MIXED_DATATYPES_METRICS_REGISTRY");
}

nb::object execute(nb::handle cls, const Options &o) {
    nb::object snapshot = o.get("snapshot");
    o.get("features");  // required, though it may be None
    cls.attr("log").attr("info")("Starting scan execution.");
    if (snapshot.attr("dataset").is_none())
        throw nb::value_error("Unable to scan for mixed datatypes issues on this snapshot as it missing datasets to "
                              "run on.");
    return per_feature_execute(g_self, kSpec, cls, o, registry(), "mixed datatypes", "mixed_datatypes_metric_functions",
                               "features");
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan", m) {
    build_scan(m, kSpec, &g_self, per_feature_options(false, true), &execute,
               [] { return parameters_with_labels(registry(), nb::make_tuple(0, 1), false, true); },
               per_feature_calculate(kSpec, "mixed_datatypes_metric_functions", false, "Calculated drift measure '"));
}
