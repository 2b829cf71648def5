// quor_lumbrel.core.snapshots.snapshot_scans.categorical_data_metrics_scan: categorical
// columns of the base dataset compared with the comparison dataset, feature by feature.
#include "ql/module.h"
#include "threshold_scan.h"

namespace {
namespace nb = nanobind;
using namespace ql_scan;

constexpr const char *kMod = "quor_lumbrel.core.snapshots.snapshot_scans.categorical_data_metrics_scan";
nb::handle g_self;

const Spec kSpec{kMod, "CategoricalDataMetricsScan", "scan_categorical_data_metrics", "DATA_ISSUES",
                 "Scan for categorical data issues. This scan analyzes categorical features in the dataset for issues "
                 "such as missing categories.",
                 0.0, 1.0, true};

nb::object registry() {
    return ql::imp("quor_lumbrel.core.metrics.categorical_data.metrics").attr("CATEGORICAL_DATA_METRICS_REGISTRY");
}

nb::object execute(nb::handle cls, const Options &o) {
    nb::object snapshot = o.get("snapshot");
    o.get("features");  // required, though it may be None
    cls.attr("log").attr("info")("Starting scan execution.");
    if (snapshot.attr("dataset").is_none() || snapshot.attr("comparison_dataset").is_none())
        throw nb::value_error("Unable to scan for categorical data issues on this snapshot as it missing datasets to "
                              "run on.");
    return per_feature_execute(g_self, kSpec, cls, o, registry(), "categorical data", "categorical_data_metric_functions",
                               "categorical_features");
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.categorical_data_metrics_scan", m) {
    build_scan(m, kSpec, &g_self, per_feature_options(true, false), &execute,
               [] {
                   nb::dict p = base_parameters(registry(), nb::make_tuple(0, 1), false, true);
                   p["features"] = nb::none();
                   p["comparison_dataset"] = nb::none();
                   return p;
               },
               per_feature_calculate(kSpec, "categorical_data_metric_functions", true, "Categorical data metric '"));
}
