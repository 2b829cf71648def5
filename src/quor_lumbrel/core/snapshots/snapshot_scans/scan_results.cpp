// quor_lumbrel.core.snapshots.snapshot_scans.scan_results: what one run of a snapshot scan found.
#include "ql/classes.h"
#include "ql/module.h"
#include "quor_lumbrel/core/registry.h"

// Builds the ScanResult class as a typing.NamedTuple when the module is initialised, then places
// it in the module and declares its members to the registry. The scan headers create it by
// keyword, so the field names here must match the ones they pass.
QL_MODULE("quor_lumbrel.core.snapshots.snapshot_scans.scan_results", m) {
    namespace nb = nanobind;
    nb::object typing = ql::imp("typing");
    nb::object issues = ql::imp("quor_lumbrel.core.issues");
    nb::object list_t = ql::builtin("list"), dict_t = ql::builtin("dict");
    nb::list spec;
    // The order of these entries is the tuple's positional order, so moving one changes what
    // indexing and unpacking give.
    spec.append(nb::make_tuple("segments", list_t[issues.attr("Segment")]));
    spec.append(nb::make_tuple("issues", list_t[issues.attr("Issue")]));
    spec.append(nb::make_tuple("aggregate_issues", list_t[issues.attr("IssueAggregate")]));
    spec.append(nb::make_tuple("metrics", dict_t[nb::make_tuple(ql::builtin("str"), ql::builtin("float"))]));
    nb::object cls = typing.attr("NamedTuple")("ScanResult", spec);
    cls.attr("__doc__") = "What one run of a snapshot scan found: its segments, issues and aggregate issues, and "
                          "the metric values it computed (by name).";
    ql::place(cls, m, "ScanResult");
    quor::registry::declare_record_members(cls);
    m.attr("ScanResult") = cls;
}
