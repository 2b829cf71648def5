// quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan: columns of the base
// dataset whose values mix types or formats.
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
    if (snapshot.attr("dataset").is_none())
        throw nb::value_error("Unable to scan for mixed datatypes issues on this snapshot as it missing datasets to "
                              "run on.");
    return per_feature_execute(g_self, quor::scans::kMixedDatatypes, cls, o, "mixed datatypes", "mixed_datatypes_metric_functions",
                               "features");
}

}  // namespace

QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.mixed_datatypes_scan", m) {
    const quor::scans::ScanDecl &d = quor::scans::kMixedDatatypes;
    g_self = quor::scans::build_scan(m, d, &execute, threshold_members(d, &g_self, per_feature_calculate(d, "mixed_datatypes_metric_functions", false, "Calculated drift measure '"))).release();
}
