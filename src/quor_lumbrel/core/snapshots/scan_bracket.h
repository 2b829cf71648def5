// The stored scan bracket shared by the snapshots' pipeline scans.
#pragma once
#include <functional>

#include "ql/classes.h"
#include "ql/convert.h"

namespace ql_snapshots {
namespace nb = nanobind;

// Start event (the handler creates the record), `body` (builds and runs the
// pipelines, filling `pipelines` with the ones to store), finished event.
// A body that raises marks the record failed before the error reaches the
// caller, so no record stays "started".
inline void scan_run(nb::handle self, const char *scan_type, const std::function<void()> &body, nb::list pipelines,
                     const char *method) {
    ql::imp("quor_lumbrel.core.db");
    nb::object ev = ql::imp("quor_lumbrel.core.db.events");
    nb::object handle_event = ev.attr("handle_event"), Events = ev.attr("Events");
    nb::dict scan_ref;
    handle_event(Events.attr("SCAN_STARTED"), self, scan_ref,
                 ql::imp("quor_lumbrel.core.snapshots.types").attr("SnapshotScanType").attr(scan_type));
    nb::object record = scan_ref["scan"];
    try {
        body();
    } catch (...) {  // Python errors and the C++ ones that become Python errors
        {
            nb::error_scope keep;
            try {
                ql::imp("quor_lumbrel.core.db.handlers").attr("scan_failed")(self, record);
            } catch (nb::python_error &failed) {
                failed.discard_as_unraisable("marking a failed scan in the library database");
            }
        }
        throw;
    }
    // Some scans name no method: the handler then stores the whole configuration.
    if (method)
        handle_event(Events.attr("SCAN_FINISHED"), self, record, pipelines, method);
    else
        handle_event(Events.attr("SCAN_FINISHED"), self, record, pipelines);
}

// Three record lists to the three result frames.
inline nb::object result_frames(nb::handle segments, nb::handle issues, nb::handle aggregates) {
    return ql::imp("quor_lumbrel.core.snapshots.snapshot_scans.abstract_scan")
        .attr("output_to_dataframe")(ql::imp("types").attr("SimpleNamespace")(
            nb::arg("segments") = segments, nb::arg("issues") = issues, nb::arg("aggregate_issues") = aggregates));
}

// The whole bracket: run the pipelines, store them, and the frames of `reported`.
inline nb::object scan_bracket(nb::handle self, const char *scan_type, nb::list pipelines, nb::handle reported,
                               const char *method) {
    scan_run(self, scan_type, [&] { for (nb::handle p : pipelines) p.attr("run")(); }, pipelines, method);
    nb::object segments = reported.attr("get_segments")();
    nb::object issues = reported.attr("get_issues_output")();
    nb::object aggregates = reported.attr("get_aggregate_issues")();
    return result_frames(segments, issues, aggregates);
}

}  // namespace ql_snapshots
