// quor_lumbrel.core.snapshots.snapshot_scans.categorical_data_metrics_scan: categorical
// columns of the base dataset compared with the comparison dataset, feature by feature.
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
        throw nb::value_error("Unable to scan for categorical data issues on this snapshot as it missing datasets to "
                              "run on.");
    return per_feature_execute(g_self, quor::scans::kCategoricalData, cls, o, "categorical data", "categorical_data_metric_functions",
                               "categorical_features");
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.categorical_data_metrics_scan", m) {
    const quor::scans::ScanDecl &d = quor::scans::kCategoricalData;
    g_self = quor::scans::build_scan(m, d, &execute, threshold_members(d, &g_self, per_feature_calculate(d, "categorical_data_metric_functions", true, "Categorical data metric '"))).release();
}
